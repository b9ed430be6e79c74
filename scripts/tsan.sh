#!/usr/bin/env bash
# Builds the test programs of the folders whose code runs threads with ThreadSanitizer, in a build directory
# of its own, and runs them. A race report fails the test program that shows it, so the run ends non-zero on
# any report as on any failure. Run it after a change that touches threads.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

build=${VEK_TSAN_BUILD_DIR:-build/tsan}
jobs=${VEK_TSAN_JOBS:-$(nproc)}
folders=(
    support
    common/base common/log common/communication common/workflow common/schemaconfig common/audit common/rest
    common/update
    core/engine core/workflow core/postgres core/scan core/services core/agent core/agent/scanpref core/settings
)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEK_TSAN=ON -DVEK_BUILD_TESTS=ON
targets=()
for folder in "${folders[@]}"; do
    targets+=("tests/$folder/all")
done
cmake --build "$build" --parallel "$jobs" --target "${targets[@]}"

# The test registration sets TSAN_OPTIONS (suppressions of Qt's own frames, threads after fork).
export QT_QPA_PLATFORM=offscreen
status=0
for folder in "${folders[@]}"; do
    ctest --test-dir "$build/tests/$folder" --output-on-failure --parallel "$jobs" || status=1
done
exit $status
