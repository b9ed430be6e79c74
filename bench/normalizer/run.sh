#!/usr/bin/env bash
# Times the normalization over 1,000,000 scan.file rows of four instances in a fixture cluster:
#  (a) the tool, (b) the same UPDATE statements through psql, (c) rewriting every row unchanged,
#  (d) a second tool run over the normalized data. Prints the seconds and the ratios.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
rows=${VEK_BENCH_ROWS:-1000000}

build=${VEK_BENCH_BUILD_DIR:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_BUILD_TESTS=ON -DVEK_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target tarvex-data-normalizer vek-infofile normalizer-statement >/dev/null
tool="$repo/$build/src/tools/data_normalizer/tarvex-data-normalizer"
. scripts/lib/installation.sh
root=$(mktemp -d /var/tmp/tarvex-bench-XXXXXX)
pgdata="$root/data/pg_data"
trap 'pg_stop "$pgdata"; rm -rf "$root"' EXIT

port=$(free_port 54400)
password=bench
make_installation "$root" "$repo/$build/tests/support/vek-infofile" "$port" "$password" sentavia_core_bench
init_cluster "$pgdata" "$password"
pg_start "$pgdata" "$port" -c shared_buffers=512MB -c max_wal_size=4GB
export PGPASSWORD=$password
sql() { psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U tarvex -d sentavia_core_bench "$@"; }
psql -X -q -h 127.0.0.1 -p "$port" -U tarvex -d postgres -c "CREATE DATABASE sentavia_core_bench"

echo "seeding $rows rows"
sql -v rows="$rows" <<'SQL'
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

reset_data() {
    sql -c "TRUNCATE scan.file; INSERT INTO scan.file SELECT * FROM scan.seed;" >/dev/null
    sql -c "VACUUM ANALYZE scan.file;" -c "CHECKPOINT;" >/dev/null
}
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

reset_data
t0=$(now); (cd "$root/work" && "$tool" >/dev/null); t1=$(now)
a=$(elapsed "$t0" "$t1")
sql -c "CHECKPOINT;" >/dev/null
t0=$(now); (cd "$root/work" && "$tool" >/dev/null); t1=$(now)
d=$(elapsed "$t0" "$t1")

# The tool's own start-up and teardown, with no instance to normalize.
sql -c "CREATE TABLE warehouse.saved AS SELECT * FROM warehouse.control_refresh; DELETE FROM warehouse.control_refresh;" >/dev/null
t0=$(now); (cd "$root/work" && "$tool" >/dev/null); t1=$(now)
e=$(elapsed "$t0" "$t1")
sql -c "INSERT INTO warehouse.control_refresh SELECT * FROM warehouse.saved; DROP TABLE warehouse.saved;" >/dev/null

# (b): the tool's statements with the values written in, as psql takes them.
reset_data
statement=$("$repo/$build/bench/normalizer/normalizer-statement")
t0=$(now)
for i in 1 2 3 4; do
    s=${statement//@INSTANCE@/$i}
    sql -c "${s//@LAST@/0}" >/dev/null
done
t1=$(now)
b=$(elapsed "$t0" "$t1")

reset_data
t0=$(now); sql -c "UPDATE scan.file SET filetype_details = filetype_details" >/dev/null; t1=$(now)
c=$(elapsed "$t0" "$t1")

printf '(a) tool              %8.3f s\n(b) psql              %8.3f s\n(c) rewrite all rows  %8.3f s\n(d) second tool run   %8.3f s\n(e) tool, nothing to do %6.3f s\n' "$a" "$b" "$c" "$d" "$e"
echo "(a)/(b) = $(ratio "$a" "$b")   (a)/(c) = $(ratio "$a" "$c")   (d)/(c) = $(ratio "$d" "$c")"
