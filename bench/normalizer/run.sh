#!/usr/bin/env bash
# Times the normalization of scan.file rows of four instances in a fixture cluster:
#  (a) the tool, (b) the tool's statements through one psql session, (c) rewriting every row unchanged,
#  (d) a second tool run over the normalized data, (e) the tool with no instance to normalize,
#  (f) the UPDATE's condition over the normalized data as SELECT count(*) through one psql session: the
#      floor of (d), a statement of the same shape that writes nothing,
#  (g) the floor of (e) in this design: a bare program with the application object, one QPSQL session and
#      the tool's SELECT, (h) the same SELECT through psql,
#  (i) the count of (f) without parallel workers, as the first scan after the statements of (b), which leave
#      the data as the first run does: the floor of (d). An UPDATE never runs in parallel, and the first scan
#      after a rewrite prunes the rewritten pages, which (f), timed after (d), finds done.
# The database holds what the server's migration leaves for the tool's upgrade check (the instance and
# every schema's version), so (e) is the fixed cost on an installation in use.
# Usage: run.sh [--baseline TOOL] [--runs N] [ROWS ...]   (rows default to 1000000)
# With --baseline, another build of the tool is timed the same way, alternating with this one, so the
# two are compared under the same machine load. Each figure is the median of N runs (default 3).
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)

baseline=
runs=3
sizes=()
while [ $# -gt 0 ]; do
    case $1 in
    --baseline) baseline=$(realpath "$2"); shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    -h | --help) sed -n '2,16p' "$0"; exit 0 ;;
    *) sizes+=("$1"); shift ;;
    esac
done
[ ${#sizes[@]} -gt 0 ] || sizes=("${VEK_BENCH_ROWS:-1000000}")

. bench/common.sh
bench_build tarvex-data-normalizer vek-infofile normalizer-statement normalizer-floor
tool="$repo/$build/src/tools/data_normalizer/tarvex-data-normalizer"
tools=("$tool")
[ -z "$baseline" ] || tools+=("$baseline")
. scripts/lib/installation.sh
root=$(mktemp -d /var/tmp/tarvex-bench-XXXXXX)
pgdata="$root/data/pg_data"
trap 'pg_stop "$pgdata"; rm -rf "$root"' EXIT

port=$(free_port 54400)
password=bench
make_installation "$root" "$repo/$build/tests/support/vek-infofile" "$port" "$password" sentavia_core_bench
sed -i '/^\[global\]$/a instance_name=bench' "$root/work/HKEY_LOCAL_MACHINE\\Software\\Halvorn\\Kovrant"
init_cluster "$pgdata" "$password"
pg_start "$pgdata" "$port" -c shared_buffers=512MB -c max_wal_size=4GB
export PGPASSWORD=$password
sql() { psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U tarvex -d sentavia_core_bench "$@"; }
psql -X -q -h 127.0.0.1 -p "$port" -U tarvex -d postgres -c "CREATE DATABASE sentavia_core_bench"
statement=$("$repo/$build/bench/normalizer/normalizer-statement")

seed() {
    sql -v rows="$1" <<'SQL'
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS scan CASCADE; DROP SCHEMA IF EXISTS warehouse CASCADE;
CREATE SCHEMA scan; CREATE SCHEMA warehouse;
CREATE TABLE warehouse.control_refresh(instance_id int, last_request_id bigint);
INSERT INTO warehouse.control_refresh VALUES (1, 0), (2, 0), (3, 0), (4, 0);
CREATE TABLE scan.seed(request_id bigint, instance_id int, filetype_details text);
-- A few hundred bytes of JSON detail text per row, with the backslashes JSON text carries: escaped paths
-- in a fifth of the rows, escaped quotes and non-ASCII \u escapes in some; about 6 % hold one of the
-- escapes the tool rewrites.
INSERT INTO scan.seed
SELECT g, 1 + g % 4,
       '{"type":"PE32+ executable (GUI) x86-64","mime":"application/x-dosexec","sha256":"' || md5(g::text)
       || md5((g + 1)::text) || '","sections":[".text",".rdata",".data",".pdata",".rsrc",".reloc"],'
       || CASE WHEN g % 5 = 0 THEN '"path":"C:\\Program Files\\App' || (g % 97) || '\\bin\\tool.exe",' ELSE '' END
       || '"signer":"' || md5((g * 7)::text) || '","note":"'
       || CASE g % 50 WHEN 0 THEN 'name \ud83d lone' WHEN 1 THEN 'ctl \x1b seq' WHEN 2 THEN 'nul \u0000 end'
                      WHEN 3 THEN 'caf\u00e9 menu' WHEN 4 THEN 'said \"hello\"' WHEN 5 THEN 'smile \ud83d\ude00'
                      ELSE 'plain text without escapes' END
       || '","entropy":' || (g % 8) || '.' || (g % 1000) || '}'
FROM generate_series(1, :rows) g;
CREATE TABLE scan.file (LIKE scan.seed);
SQL
}
# The upgrade check's tables, every schema at a version no check asks more of.
seed_migration() {
    local schema
    {
        echo "SET client_min_messages = warning;"
        for schema in auditlog av cached_scan cloud config db dlp engine privileges quarantine register sanitized \
            scan setup webhook yara; do
            printf 'CREATE SCHEMA IF NOT EXISTS %s; DROP TABLE IF EXISTS %s.schema_version;
CREATE TABLE %s.schema_version(instance_id int, version int); INSERT INTO %s.schema_version VALUES (1, 1000);\n' \
                "$schema" "$schema" "$schema" "$schema"
        done
    } | sql >/dev/null
    sql >/dev/null <<'SQL'
SET client_min_messages = warning;
DROP TABLE IF EXISTS register.instance;
CREATE TABLE register.instance(instance_id int, instance_name text);
INSERT INTO register.instance VALUES (1, 'bench');
CREATE TABLE warehouse.control_schema_version(instance_id int, version int);
INSERT INTO warehouse.control_schema_version VALUES (1, 3);
SQL
}
reset_data() {
    sql -c "TRUNCATE scan.file; INSERT INTO scan.file SELECT * FROM scan.seed;" >/dev/null
    sql -c "VACUUM ANALYZE scan.file;" -c "CHECKPOINT;" >/dev/null
}
now() { date +%s.%N; }
# timed VAR COMMAND...: runs the command and appends its seconds to the array VAR.
timed() {
    local -n into=$1
    shift
    local t0 t1
    t0=$(now)
    "$@" >/dev/null
    t1=$(now)
    into+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')")
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
run_tool() { (cd "$root/work" && "$1"); }
# Prints the statement $1 once for each of the four instances, with the values written in.
per_instance() {
    local i s
    for i in 1 2 3 4; do
        s=${1//@INSTANCE@/$i}
        printf '%s\n' "${s//@LAST@/0}"
    done
}
# (b): the tool's statements, sent through one session as the tool does.
peer() { per_instance "$statement" | sql; }
rewrite_all() { sql -c "UPDATE scan.file SET filetype_details = filetype_details"; }
# (f): the tool's WHERE clause, with the values written in, counted instead of updated.
condition=${statement#*WHERE}
condition=${condition%;}
counts() { per_instance "SELECT count(*) FROM scan.file WHERE $condition;"; }
floor() { counts | sql; }
# (i): the same counts without parallel workers.
floor_serial() { { echo "SET max_parallel_workers_per_gather = 0;"; counts; } | sql; }
bare_session() { "$repo/$build/bench/normalizer/normalizer-floor" 127.0.0.1 "$port" tarvex sentavia_core_bench; }
bare_psql() { sql -c "SELECT instance_id, last_request_id FROM warehouse.control_refresh ORDER BY instance_id;"; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for rows in "${sizes[@]}"; do
    echo "seeding $rows rows"
    seed "$rows"
    seed_migration
    declare -A first=() again=() idle=()
    b=() c=() f=() g=() h=() i=()
    for ((run = 0; run < runs; ++run)); do
        for t in "${!tools[@]}"; do
            reset_data
            one=()
            timed one run_tool "${tools[t]}"
            sql -c "CHECKPOINT;" >/dev/null
            timed one run_tool "${tools[t]}"
            timed f floor
            sql -c "CREATE TABLE warehouse.saved AS SELECT * FROM warehouse.control_refresh;
                    DELETE FROM warehouse.control_refresh;" >/dev/null
            timed one run_tool "${tools[t]}"
            if [ "$t" -eq 0 ]; then
                timed g bare_session
                timed h bare_psql
            fi
            sql -c "INSERT INTO warehouse.control_refresh SELECT * FROM warehouse.saved; DROP TABLE warehouse.saved;" \
                >/dev/null
            first[$t]+=" ${one[0]}" again[$t]+=" ${one[1]}" idle[$t]+=" ${one[2]}"
        done
        reset_data
        timed b peer
        sql -c "CHECKPOINT;" >/dev/null
        timed i floor_serial
        reset_data
        timed c rewrite_all
    done
    mb=$(median "${b[@]}")
    mc=$(median "${c[@]}")
    mf=$(median "${f[@]}")
    echo "rows $rows, medians of $runs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
    printf '  (b) psql, one session %8.3f s   [%s]\n  (c) rewrite all rows  %8.3f s   [%s]\n' \
        "$mb" "${b[*]}" "$mc" "${c[*]}"
    mg=$(median "${g[@]}")
    mh=$(median "${h[@]}")
    mi=$(median "${i[@]}")
    printf '  (f) condition, count  %8.3f s   [%s]\n' "$mf" "${f[*]}"
    printf '  (i) count, no workers %7.3f s   [%s]\n' "$mi" "${i[*]}"
    printf '  (g) bare QPSQL session %7.3f s   [%s]\n  (h) bare psql session  %7.3f s   [%s]\n' \
        "$mg" "${g[*]}" "$mh" "${h[*]}"
    for t in "${!tools[@]}"; do
        # shellcheck disable=SC2086
        ma=$(median ${first[$t]}) md=$(median ${again[$t]}) me=$(median ${idle[$t]})
        [ "$t" -eq 0 ] && echo "  this tool:" || echo "  baseline ${tools[t]}:"
        printf '    (a) first run        %8.3f s   [%s]\n' "$ma" "${first[$t]# }"
        printf '    (d) second run       %8.3f s   [%s]\n' "$md" "${again[$t]# }"
        printf '    (e) nothing to do    %8.3f s   [%s]\n' "$me" "${idle[$t]# }"
        echo "    (a)/(b) = $(ratio "$ma" "$mb")   (a)/(c) = $(ratio "$ma" "$mc")   (d)/(c) = $(ratio "$md" "$mc")" \
            "  (d)/(f) = $(ratio "$md" "$mf")   (d)/(i) = $(ratio "$md" "$mi")   (e)/(g) = $(ratio "$me" "$mg")"
    done
done
