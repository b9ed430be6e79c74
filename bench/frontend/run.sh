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
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
seconds=${VEK_BENCH_SECONDS:-10}
connections=${VEK_BENCH_CONNECTIONS:-32}

# wrk, and the account nginx's workers run as.
./scripts/install-deps.sh

build=${VEK_BENCH_BUILD_DIR:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_BUILD_TESTS=OFF -DVEK_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --parallel "${VEK_BENCH_JOBS:-3}" --target frontend-host >/dev/null
host="$repo/$build/bench/frontend/frontend-host"

root=$(mktemp -d /var/tmp/vek-frontend-bench-XXXXXX)
chmod 711 "$root" # nginx's unprivileged workers read the handlers and reopen the logs below it
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
reference_port=$(free_port)
fifo="$root/out"
mkfifo "$fifo"
"$host" serve "$root" "$port" "$reference_port" >"$fifo" &
server=$!
exec 3<"$fifo"
trap 'kill -TERM $server 2>/dev/null; wait $server 2>/dev/null || true; rm -rf "$root"' EXIT
read -r -t 30 ready backend nginx <&3
[ "$ready" = ready ] || { echo "server did not start" >&2; exit 1; }
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$port/plain" >/dev/null && break; sleep 0.1; done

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
nginx_pids() { pgrep -g "$nginx"; }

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
    python3 -c "print(f'{($2 - $1) / $ticks / ($3 - $4):.2f}')"
}
# Load on the URL; prints requests/s, p99, non-2xx, the cores of the back-end process and of nginx, their
# sum, and requests/s per that sum.
measured_load() { # url back-end-pid
    local backend_before nginx_before start end rps p99 bad backend_cores nginx_cores sum
    backend_before=$(cpu_ticks "$2")
    nginx_before=$(cpu_ticks $(nginx_pids))
    start=$(date +%s.%N)
    read -r rps p99 bad < <(load "$1")
    end=$(date +%s.%N)
    backend_cores=$(cores "$backend_before" "$(cpu_ticks "$2")" "$end" "$start")
    nginx_cores=$(cores "$nginx_before" "$(cpu_ticks $(nginx_pids))" "$end" "$start")
    sum=$(python3 -c "print(f'{$backend_cores + $nginx_cores:.2f}')")
    echo "requests/s $rps p99 $p99 non-2xx $bad; server cores $sum (back end $backend_cores, nginx $nginx_cores);" \
        "requests/s per core $(python3 -c "print(f'{$rps / max($sum, 0.01):.0f}')")"
}
echo "(a) nginx -> back end -> workflow: $(measured_load "http://127.0.0.1:$port/bench/two" $server)"

echo -n "(b) back end directly:             "
"$host" direct "$backend" "$connections" "$seconds"

read -r rps_c p99_c bad_c < <(load "http://127.0.0.1:$port/plain")
echo "(c) nginx return 200:              requests/s $rps_c p99 $p99_c non-2xx $bad_c"

for kind in epoll pool; do
    "$host" reference-$kind "$reference_port" >"$root/reference.out" &
    reference=$!
    for _ in $(seq 100); do [ -s "$root/reference.out" ] && break; sleep 0.1; done
    [ "$kind" = epoll ] && row="(d) nginx -> reference, 1 thread:" || row="(e) nginx -> reference, pooled:"
    printf "%-34s %s\n" "$row" "$(measured_load "http://127.0.0.1:$port/reference" $reference)"
    kill $reference
    wait $reference 2>/dev/null || true
done
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
