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
pgbin=/usr/lib/postgresql/15/bin
pgdata="$demo/data/pg_data"

# PostgreSQL refuses to run as root: as root its programs run as the "postgres" account.
as_server() {
    if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

cleanup() {
    if [ -f "$pgdata/postmaster.pid" ]; then as_server "$pgbin/pg_ctl" stop -D "$pgdata" -m fast >/dev/null || true; fi
}
trap cleanup EXIT

# A free port on loopback.
port=54329
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done

echo "== Preparing a demo installation in $demo"
if [ -f "$pgdata/postmaster.pid" ]; then as_server "$pgbin/pg_ctl" stop -D "$pgdata" -m fast >/dev/null || true; fi
rm -rf "$demo"
mkdir -p "$demo/work" "$demo/lib" "$demo/data/logs" "$demo/run"
chmod 755 "$demo" "$demo/data"
chmod 700 "$demo/run"
ln -s /usr/lib/postgresql/15 "$demo/lib/postgres"
password="demo-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
cat > "$demo/work/HKEY_LOCAL_MACHINE\\Software\\Halvorn\\Kovrant" <<INI
[global]
restaddress=127.0.0.1
restport=8443

[internal]
library_path=$demo/lib
data_directory=$demo/data
runtime_directory=$demo/run
INI
"$infofile" "$demo/lib" host=127.0.0.1 port="$port" user=tarvex password="$password" \
    dbname=sentavia_core_demo private_password="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"

echo "== Creating the cluster and sample scan data, as the server's first start and migration would"
mkdir -p "$pgdata"
chmod 700 "$pgdata"
pwfile=$(mktemp -d)
chmod 755 "$pwfile"
printf '%s' "$password" > "$pwfile/pw"
chmod 644 "$pwfile/pw"
if [ "$(id -u)" -eq 0 ]; then chown -R postgres:postgres "$pgdata"; fi
as_server "$pgbin/initdb" -D "$pgdata" --username=tarvex --pwfile="$pwfile/pw" --encoding=UTF8 -A scram-sha-256 >/dev/null
rm -rf "$pwfile"
as_server "$pgbin/pg_ctl" start -w -D "$pgdata" -o "-p $port -k '$pgdata'" -l "$pgdata/demo-start.log" >/dev/null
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
as_server "$pgbin/pg_ctl" stop -w -D "$pgdata" -m fast >/dev/null

echo "== Running tarvex-data-normalizer (it starts PostgreSQL, normalizes and stops it)"
set +e
(cd "$demo/work" && "$tool")
rc=$?
set -e
echo "-- exit code: $rc"
[ "$rc" -eq 0 ] || exit "$rc"

echo "== Rows after the run"
as_server "$pgbin/pg_ctl" start -w -D "$pgdata" -o "-p $port -k '$pgdata'" -l "$pgdata/demo-start.log" >/dev/null
show_rows
as_server "$pgbin/pg_ctl" stop -w -D "$pgdata" -m fast >/dev/null
echo "== The tool's log: $demo/data/logs"
cat "$demo"/data/logs/data_normalizer-*.log
if as_server "$pgbin/pg_ctl" status -D "$pgdata" >/dev/null; then
    echo "a server is still running" >&2
    exit 1
fi
echo "== Done: no server left running"
