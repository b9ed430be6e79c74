#!/usr/bin/env bash
# The evaluation pool against its floor: BM_PoolEvaluate/threads:1 ÷ (BM_HandOff + BM_CompiledCall), each
# ratio from one run of workflow_bench that samples the three rows in short slices in random order (their
# medians, so that a burst of load on the shared machine spoils no single row), in real time and in the
# process's CPU time; prints every run and the medians of the ratios with their ranges.
# Usage: run.sh [--baseline WORKFLOW_BENCH] [--pairs N]   (N defaults to 7)
# With --baseline, another build of workflow_bench is run the same way, alternating with this one.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)

baseline=
pairs=7
while [ $# -gt 0 ]; do
    case $1 in
    --baseline) baseline=$(realpath "$2"); shift 2 ;;
    --pairs) pairs=$2; shift 2 ;;
    -h | --help) sed -n '2,6p' "$0"; exit 0 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
    esac
done

. bench/common.sh
bench_build workflow_bench
programs=("$repo/$build/bench/workflow/workflow_bench")
[ -z "$baseline" ] || programs+=("$baseline")

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for pair in $(seq "$pairs"); do
    for index in "${!programs[@]}"; do
        QT_QPA_PLATFORM=offscreen "${programs[$index]}" --benchmark_format=json \
            --benchmark_min_time=0.1 --benchmark_repetitions="${VEK_BENCH_SLICES:-9}" \
            --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
            --benchmark_filter='^BM_(PoolEvaluate/.*/threads:1$|CompiledCall|HandOff)' \
            >"$out/$index-$pair.json" 2>/dev/null
    done
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$out" "$pairs" "${#programs[@]}" <<'EOF'
import json, statistics, sys
out, pairs, programs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
names = ["this build", "baseline"]
for index in range(programs):
    rows = {"real": [], "cpu": []}
    print(f"{names[index]}: per pair, µs per two evaluations (real time; process CPU)")
    for pair in range(1, pairs + 1):
        with open(f"{out}/{index}-{pair}.json") as f:
            runs = {b["name"].split("/")[0]: b for b in json.load(f)["benchmarks"]
                    if b.get("aggregate_name") == "median"}
        pool, call, handoff = runs["BM_PoolEvaluate"], runs["BM_CompiledCall"], runs["BM_HandOff"]
        for kind, key in (("real", "real_time"), ("cpu", "cpu_time")):
            rows[kind].append(pool[key] / (handoff[key] + call[key]))
        print(f"  pool {pool['real_time']:.1f}; {pool['cpu_time']:.1f}   hand-off {handoff['real_time']:.1f};"
              f" {handoff['cpu_time']:.1f}   compiled call {call['real_time']:.2f}; {call['cpu_time']:.2f}"
              f"   ratio {rows['real'][-1]:.2f}; {rows['cpu'][-1]:.2f}")
    for kind in ("real", "cpu"):
        values = rows[kind]
        print(f"  pool ÷ (hand-off + compiled call), {kind}: median {statistics.median(values):.2f}"
              f" (range {min(values):.2f}–{max(values):.2f})")
EOF
