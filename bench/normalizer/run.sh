#!/usr/bin/env bash
# Times the normalization over scan.file rows of four instances in a fixture cluster, for each table size
# given (default 1000000 rows):
#  (a) the tool, (b) the same statements through one psql session, (c) rewriting every row unchanged,
#  (d) a second tool run over the normalized data, (e) the tool with no instance to normalize.
# VEK_BENCH_REPEAT sets the repetitions (default 3); the medians and their ratios end each size.
# VEK_BENCH_BASELINE names a folder with another build's tarvex-data-normalizer and normalizer-statement,
# timed in the same repetitions as "base" for a side-by-side comparison.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000000)
repeat=${VEK_BENCH_REPEAT:-3}
baseline=${VEK_BENCH_BASELINE:-}

build=${VEK_BENCH_BUILD_DIR:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_BUILD_TESTS=ON -DVEK_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --parallel "${VEK_BENCH_JOBS:-3}" --target tarvex-data-normalizer vek-infofile normalizer-statement >/dev/null
tool="$repo/$build/src/tools/data_normalizer/tarvex-data-normalizer"
. scripts/lib/installation.sh
root=$(mktemp -d /var/tmp/tarvex-bench-XXXXXX)
pgdata="$root/data/pg_data"
trap 'pg_stop "$pgdata"; rm -rf "$root"' EXIT

port=$(free_port 54400)
password=bench
make_installation "$root" "$repo/$build/tests/support/vek-infofile" "$port" "$password" sentavia_core_bench
init_cluster "$pgdata" "$password"
# Autovacuum off: each timing starts from an explicitly vacuumed table.
pg_start "$pgdata" "$port" -c shared_buffers=512MB -c max_wal_size=4GB -c autovacuum=off
export PGPASSWORD=$password
sql() { psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U tarvex -d sentavia_core_bench "$@"; }
psql -X -q -h 127.0.0.1 -p "$port" -U tarvex -d postgres -c "CREATE DATABASE sentavia_core_bench"

sql <<'SQL'
CREATE SCHEMA scan; CREATE SCHEMA warehouse;
CREATE TABLE warehouse.control_refresh(instance_id int, last_request_id bigint);
INSERT INTO warehouse.control_refresh VALUES (1, 0), (2, 0), (3, 0), (4, 0);
SQL

seed() {
    echo "seeding $1 rows"
    sql -v rows="$1" <<'SQL'
DROP TABLE IF EXISTS scan.seed, scan.file;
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

reset_data() {
    sql -c "TRUNCATE scan.file; INSERT INTO scan.file SELECT * FROM scan.seed;" >/dev/null
    sql -c "VACUUM ANALYZE scan.file;" -c "CHECKPOINT;" >/dev/null
}
now() { date +%s.%N; }
# time_of COMMAND...: runs the command, prints its wall-clock seconds.
time_of() {
    local t0 t1
    t0=$(now)
    "$@" >/dev/null
    t1=$(now)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
tool_in() { (cd "$root/work" && "$1"); }

# The peer: each instance's statements with the values written in, all through one psql session.
peer_script() {
    local template i s
    template=$("$1")
    for i in 1 2 3 4; do
        s=${template//@INSTANCE@/$i}
        printf '%s\n' "${s//@LAST@/0}"
    done
}

variants=(new)
declare -A tools=([new]="$tool") printers=([new]="$repo/$build/bench/normalizer/normalizer-statement")
if [ -n "$baseline" ]; then
    variants+=(base)
    tools[base]="$baseline/tarvex-data-normalizer"
    printers[base]="$baseline/normalizer-statement"
fi

echo "load before: $(uptime)"
for rows in "${sizes[@]}"; do
    seed "$rows"
    reset_data
    # The plan the first instance's read gets, with the tool's session setting.
    script=$("$repo/$build/bench/normalizer/normalizer-statement")
    read_plan=$(sql -At -c "$(head -1 <<<"$script")" \
        -c "EXPLAIN $(grep '^SELECT' <<<"$script" | sed 's/ \\gset$//; s/@LAST@/0/; s/@INSTANCE@/1/')" |
        grep -oE 'Gather|Workers Planned: [0-9]+|(Parallel )?Seq Scan' | paste -sd ' ')
    echo "read plan: $read_plan"
    declare -A runs=()
    cs=()
    for ((r = 1; r <= repeat; r++)); do
        for v in "${variants[@]}"; do
            reset_data
            a=$(time_of tool_in "${tools[$v]}")
            sql -c "CHECKPOINT;" >/dev/null
            d=$(time_of tool_in "${tools[$v]}")
            reset_data
            peer_script "${printers[$v]}" > "$root/peer.sql"
            b=$(time_of sql -f "$root/peer.sql")
            runs[$v.a]+=" $a"; runs[$v.b]+=" $b"; runs[$v.d]+=" $d"
            printf '%9d rows  run %d  %-4s  (a) %7.3f  (b) %7.3f  (d) %7.3f\n' "$rows" "$r" "$v" "$a" "$b" "$d"
        done
        reset_data
        c=$(time_of sql -c "UPDATE scan.file SET filetype_details = filetype_details")
        cs+=("$c")
        printf '%9d rows  run %d  (c) %7.3f\n' "$rows" "$r" "$c"
    done
    # The tool's own start-up and teardown, with no instance to normalize.
    sql -c "CREATE TABLE warehouse.saved AS SELECT * FROM warehouse.control_refresh; DELETE FROM warehouse.control_refresh;" >/dev/null
    for v in "${variants[@]}"; do
        runs[$v.e]=$(time_of tool_in "${tools[$v]}")
    done
    sql -c "INSERT INTO warehouse.control_refresh SELECT * FROM warehouse.saved; DROP TABLE warehouse.saved;" >/dev/null

    c=$(median "${cs[@]}")
    echo "medians of $repeat runs over $rows rows, (c) rewrite all rows $c s:"
    for v in "${variants[@]}"; do
        # shellcheck disable=SC2086 # each holds the figures of the repetitions, one word each
        a=$(median ${runs[$v.a]}) b=$(median ${runs[$v.b]}) d=$(median ${runs[$v.d]})
        printf '  %-4s (a) tool %7.3f s  (b) psql %7.3f s  (d) second run %7.3f s  (e) nothing to do %6.3f s' \
            "$v" "$a" "$b" "$d" "${runs[$v.e]}"
        echo "  (a)/(b) = $(ratio "$a" "$b")  (a)/(c) = $(ratio "$a" "$c")  (d)/(c) = $(ratio "$d" "$c")"
    done
    unset runs
done
echo "load after: $(uptime)"
