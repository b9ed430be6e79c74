# Shell helpers shared by the demo and the normalizer benchmark: a server installation in a folder
# of its own, and its PostgreSQL 15 cluster. Source this file; it defines functions only.

pgbin=/usr/lib/postgresql/15/bin

# PostgreSQL refuses to run as root: as root its programs run as the "postgres" account, from "/", since
# that account may not enter the caller's folder (a checkout under /root). Paths given must be absolute.
as_server() {
    if [ "$(id -u)" -eq 0 ]; then (cd / && runuser -u postgres -- "$@"); else "$@"; fi
}

# Prints the first port from $1 upwards that nothing listens on at 127.0.0.1.
free_port() {
    local port=$1
    while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
    echo "$port"
}

# make_installation ROOT INFOFILE_TOOL PORT PASSWORD DBNAME
# The working directory with the configuration file, the library directory with the PostgreSQL link
# and the encrypted connection record, the data directory with its logs folder, the runtime directory.
make_installation() {
    local root=$1 infofile=$2 port=$3 password=$4 dbname=$5
    mkdir -p "$root/work" "$root/lib" "$root/data/logs" "$root/run"
    chmod 755 "$root" "$root/data"
    chmod 700 "$root/run"
    ln -s /usr/lib/postgresql/15 "$root/lib/postgres"
    cat > "$root/work/HKEY_LOCAL_MACHINE\\Software\\Halvorn\\Kovrant" <<INI
[global]
restaddress=127.0.0.1
restport=8443

[internal]
library_path=$root/lib
data_directory=$root/data
runtime_directory=$root/run
INI
    "$infofile" "$root/lib" host=127.0.0.1 port="$port" user=tarvex password="$password" dbname="$dbname" \
        private_password="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
}

# init_cluster PGDATA PASSWORD: the cluster of user "tarvex", as the server's first start creates it.
init_cluster() {
    local pgdata=$1 password=$2 pwdir
    mkdir -p "$pgdata"
    chmod 700 "$pgdata"
    [ "$(id -u)" -ne 0 ] || chown postgres:postgres "$pgdata"
    pwdir=$(mktemp -d)
    chmod 755 "$pwdir"
    printf '%s' "$password" > "$pwdir/pw"
    chmod 644 "$pwdir/pw"
    as_server "$pgbin/initdb" -D "$pgdata" --username=tarvex --pwfile="$pwdir/pw" --encoding=UTF8 \
        -A scram-sha-256 >/dev/null
    rm -rf "$pwdir"
}

# pg_start PGDATA PORT [SERVER OPTIONS]; pg_stop PGDATA (no-op when nothing runs there).
pg_start() {
    local pgdata=$1 port=$2
    shift 2
    as_server "$pgbin/pg_ctl" start -w -D "$pgdata" -o "-p $port -k '$pgdata' $*" -l "$pgdata/start.log" >/dev/null
}
pg_stop() {
    if [ -f "$1/postmaster.pid" ]; then as_server "$pgbin/pg_ctl" stop -w -D "$1" -m fast >/dev/null || true; fi
}
