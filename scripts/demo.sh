#!/usr/bin/env bash
# The main job on a fresh Debian 12 machine: installs what is needed, builds the tool, prepares a demo
# installation with a database holding sample scan data (as the server's migration leaves it), runs
# tarvex-data-normalizer, which starts PostgreSQL, normalizes and stops it again, and shows rows
# before and after. Leaves no server running.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

./scripts/install-deps.sh

build=${VEK_DEMO_BUILD_DIR:-build/demo}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_BUILD_TESTS=ON >/dev/null
echo "== Building"
cmake --build "$build" --parallel "$(nproc)" --target tarvex-data-normalizer vek-infofile >/dev/null
tool="$repo/$build/src/tools/data_normalizer/tarvex-data-normalizer"
infofile="$repo/$build/tests/support/vek-infofile"

demo=${VEK_DEMO_DIR:-/var/tmp/tarvex-demo}
pgdata="$demo/data/pg_data"
. scripts/lib/installation.sh
trap 'pg_stop "$pgdata"' EXIT

port=$(free_port 54329)
password="demo-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"

echo "== Preparing a demo installation in $demo"
pg_stop "$pgdata"
rm -rf "$demo"
make_installation "$demo" "$infofile" "$port" "$password" sentavia_core_demo

echo "== Creating the cluster and sample scan data, as the server's first start and migration would"
init_cluster "$pgdata" "$password"
pg_start "$pgdata" "$port"
export PGPASSWORD="$password"
psql_demo() { psql -X -q -h 127.0.0.1 -p "$port" -U tarvex "$@"; }
psql_demo -d postgres -c "CREATE DATABASE sentavia_core_demo"
psql_demo -d sentavia_core_demo <<'SQL'
CREATE SCHEMA scan;
CREATE SCHEMA warehouse;
CREATE TABLE warehouse.control_refresh(instance_id int, last_request_id bigint);
INSERT INTO warehouse.control_refresh VALUES (1, 100), (2, 10);
CREATE TABLE scan.file(request_id bigint, instance_id int, filetype_details text);
INSERT INTO scan.file VALUES
  (90,  1, '{"name":"old.bin","note":"\x41 before the last refresh"}'),
  (101, 1, '{"name":"a.exe","note":"lone high \ud83d here"}'),
  (102, 1, '{"name":"b.exe","note":"lone low \ude00 here"}'),
  (103, 1, '{"name":"c.txt","note":"pair \ud83d\ude00 stays"}'),
  (104, 1, '{"name":"d.bin","note":"nul \u0000 and hex \x7f"}'),
  (11,  2, '{"name":"e.doc","note":"upper \X41 and \U0000"}'),
  (12,  2, '{"name":"f.doc","note":"literal \\x41 stays, \\\x41 gets one more"}'),
  (13,  2, '{"name":"g.doc","note":"nothing to rewrite"}');
SQL
show_rows() {
    psql_demo -d sentavia_core_demo -c \
        "SELECT instance_id, request_id, filetype_details FROM scan.file ORDER BY instance_id, request_id"
}
echo "-- before:"
show_rows
pg_stop "$pgdata"

echo "== Running tarvex-data-normalizer (it starts PostgreSQL, normalizes and stops it)"
set +e
(cd "$demo/work" && "$tool")
rc=$?
set -e
echo "-- exit code: $rc"
[ "$rc" -eq 0 ] || exit "$rc"

echo "== Rows after the run"
pg_start "$pgdata" "$port"
show_rows
pg_stop "$pgdata"
echo "== The tool's log: $demo/data/logs"
cat "$demo"/data/logs/data_normalizer-*.log
if as_server "$pgbin/pg_ctl" status -D "$pgdata" >/dev/null; then
    echo "a server is still running" >&2
    exit 1
fi
echo "== Done: no server left running"
