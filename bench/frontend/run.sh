#!/usr/bin/env bash
# Keep-alive load on loopback, 10 s each (VEK_BENCH_SECONDS), VEK_BENCH_CONNECTIONS connections (32):
#  (a) wrk → nginx → the REST back end → a two-block workflow of fake blocks,
#  (b) the same back end driven directly by frontend-host's C++ client (one connection per request, as
#      nginx's handler opens one),
#  (c) wrk → the same nginx answering "return 200" from a location of its own,
#  (d), (e) wrk → the same nginx and handler → a reference back end instead of ours, answering at once:
#      (d) one thread with an epoll loop, (e) the system's shape of an accepting thread and a pool of
#      threads making the channel's blocking calls (frontend-host reference-epoll / reference-pool).
# Prints requests/s and p99 of each, and for (a), (d) and (e) the CPU time of the server processes (back
# end and nginx) per second of load, i.e. the cores they used, and the requests/s per such core.
# (a) and (e) then run in N alternating pairs (--pairs, default 5), and the script prints the medians and
# ranges of the back end's CPU per request against (e)'s and of (a)'s requests/s per core against (e)'s.
# With --baseline FRONTEND_HOST, another build's back end (with an nginx of its own) is measured as (a')
# in every pair as well.
# Usage: run.sh [--baseline FRONTEND_HOST] [--pairs N]
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
baseline=
pairs=5
while [ $# -gt 0 ]; do
    case $1 in
    --baseline) baseline=$(realpath "$2"); shift 2 ;;
    --pairs) pairs=$2; shift 2 ;;
    -h | --help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
    esac
done
seconds=${VEK_BENCH_SECONDS:-10}
connections=${VEK_BENCH_CONNECTIONS:-32}

# wrk, and the account nginx's workers run as.
./scripts/install-deps.sh

. bench/common.sh
bench_build frontend-host
host="$repo/$build/bench/frontend/frontend-host"

root=$(mktemp -d /var/tmp/vek-frontend-bench-XXXXXX)
chmod 711 "$root" # nginx's unprivileged workers read the handlers and reopen the logs below it
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
reference_port=$(free_port)
servers=()
trap 'for pid in "${servers[@]}"; do kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null || true; done; rm -rf "$root"' EXIT
# Starts a back end with its nginx; sets port, server, backend (its port) and nginx (the master's pid).
start_server() { # frontend-host name
    local directory="$root/$2" fifo="$root/$2.out" ready fd
    mkdir -p "$directory"
    chmod 711 "$directory"
    mkfifo "$fifo"
    port=$(free_port)
    "$1" serve "$directory" "$port" "$reference_port" >"$fifo" &
    server=$!
    servers+=("$server")
    exec {fd}<"$fifo" # kept open: the server must not write into a closed pipe
    read -r -t 30 -u "$fd" ready backend nginx
    [ "$ready" = ready ] || { echo "server did not start" >&2; exit 1; }
    for _ in $(seq 100); do curl -fs "http://127.0.0.1:$port/plain" >/dev/null && break; sleep 0.1; done
}
if [ -n "$baseline" ]; then
    start_server "$baseline" baseline
    baseline_port=$port baseline_server=$server baseline_nginx=$nginx
fi
start_server "$host" this

ticks=$(getconf CLK_TCK)
# utime + stime of the given processes, in clock ticks (a process's entry covers all of its threads).
cpu_ticks() {
    local total=0 pid
    for pid in "$@"; do
        [ -r "/proc/$pid/stat" ] || continue
        total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
    done
    echo $total
}
# nginx runs in a process group of its own (ps -g would select a session).
nginx_pids() { pgrep -g "$1"; }

load() { # url
    wrk -t2 -c"$connections" -d"${seconds}s" --latency "$1" >"$root/wrk.txt"
    local rps p99
    rps=$(awk '/Requests\/sec/ {print $2}' "$root/wrk.txt")
    p99=$(awk '$1 == "99%" {print $2}' "$root/wrk.txt")
    local non2xx
    non2xx=$(awk '/Non-2xx/ {print $NF}' "$root/wrk.txt")
    echo "$rps $p99 ${non2xx:-0}"
}

cores() { # ticks-before ticks-after end start
    python3 -c "print(f'{($2 - $1) / $ticks / ($3 - $4):.3f}')"
}
# Load on the URL; prints requests/s, p99, non-2xx, the cores of the back-end process and of nginx, their
# sum, and requests/s per that sum; appends "row requests/s back-end-cores nginx-cores" to the pairs file.
measured_load() { # row url back-end-pid nginx-master-pid
    local backend_before nginx_before start end rps p99 bad backend_cores nginx_cores sum
    backend_before=$(cpu_ticks "$3")
    nginx_before=$(cpu_ticks $(nginx_pids "$4"))
    start=$(date +%s.%N)
    read -r rps p99 bad < <(load "$2")
    end=$(date +%s.%N)
    backend_cores=$(cores "$backend_before" "$(cpu_ticks "$3")" "$end" "$start")
    nginx_cores=$(cores "$nginx_before" "$(cpu_ticks $(nginx_pids "$4"))" "$end" "$start")
    sum=$(python3 -c "print(f'{$backend_cores + $nginx_cores:.2f}')")
    echo "$1 $rps $backend_cores $nginx_cores" >>"$root/pairs.txt"
    printf "%-34s %s %s\n" "$1" "requests/s $rps p99 $p99 non-2xx $bad; server cores $sum (back end $backend_cores," \
        "nginx $nginx_cores); requests/s per core $(python3 -c "print(f'{$rps / max($sum, 0.01):.0f}')")"
}
start_reference() { # kind
    "$host" reference-$1 "$reference_port" >"$root/reference.out" &
    reference=$!
    for _ in $(seq 100); do [ -s "$root/reference.out" ] && break; sleep 0.1; done
}
stop_reference() {
    kill $reference
    wait $reference 2>/dev/null || true
    rm -f "$root/reference.out"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
measured_load "(a) nginx -> back end -> workflow:" "http://127.0.0.1:$port/bench/two" $server $nginx

echo -n "(b) back end directly:             "
"$host" direct "$backend" "$connections" "$seconds"

read -r rps_c p99_c bad_c < <(load "http://127.0.0.1:$port/plain")
echo "(c) nginx return 200:              requests/s $rps_c p99 $p99_c non-2xx $bad_c"

start_reference epoll
measured_load "(d) nginx -> reference, 1 thread:" "http://127.0.0.1:$port/reference" $reference $nginx
stop_reference

start_reference pool
measured_load "(e) nginx -> reference, pooled:" "http://127.0.0.1:$port/reference" $reference $nginx
: >"$root/pairs.txt"
for pair in $(seq "$pairs"); do
    echo "pair $pair"
    measured_load "(a)" "http://127.0.0.1:$port/bench/two" $server $nginx
    [ -z "$baseline" ] ||
        measured_load "(a')" "http://127.0.0.1:$baseline_port/bench/two" $baseline_server $baseline_nginx
    measured_load "(e)" "http://127.0.0.1:$port/reference" $reference $nginx
done
stop_reference
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$root/pairs.txt" <<'EOF'
import statistics, sys
pairs, current = [], {}
for line in open(sys.argv[1]):
    row, rps, backend, nginx = line.split()
    if row == "(a)" and current:
        pairs.append(current)
        current = {}
    current[row] = (float(rps), float(backend), float(nginx))
pairs.append(current)

def show(name, values):
    print(f"  {name}: median {statistics.median(values):.2f} (range {min(values):.2f}–{max(values):.2f})")

def us(pair, row):  # back-end CPU µs per request
    return pair[row][1] / pair[row][0] * 1e6

def per_core(pair, row):  # requests/s per core of back end and nginx
    return pair[row][0] / max(pair[row][1] + pair[row][2], 0.01)

show("back-end CPU µs per request (e)", [us(p, "(e)") for p in pairs])
show("requests/s per core (e)", [per_core(p, "(e)") for p in pairs])
for row in [r for r in ("(a)", "(a')") if r in pairs[0]]:
    print(f"{row} against (e) of the same pair, {len(pairs)} pairs:")
    show(f"back-end CPU µs per request {row}", [us(p, row) for p in pairs])
    show(f"back-end CPU per request {row} ÷ (e)", [us(p, row) / us(p, "(e)") for p in pairs])
    show(f"requests/s per core {row}", [per_core(p, row) for p in pairs])
    show(f"requests/s per core {row} ÷ (e)", [per_core(p, row) / per_core(p, "(e)") for p in pairs])
EOF
echo "machine: $(nproc) cores"
