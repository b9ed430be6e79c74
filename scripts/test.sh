#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs all tests. Fails as well when its own output floods (a line repeated more than 100 times, or
# more than 20,000 lines), as that hides the build's warnings and the test summary.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/outputcheck.sh

run_all() {
    ./scripts/install-deps.sh

    # Every message id names one call site. Checked first, as it takes a second; its result is kept until the end.
    ids=0
    ./scripts/check-message-ids.pl || ids=1

    # The common libraries sit below the core: none of their files includes a core header. Kept until the end too.
    layers=0
    if includes=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]core/' src/common); then
        sed -E 's/^([^:]+:[0-9]+):[[:space:]]*/\1: a file under src\/common includes a core header: /' <<<"$includes" >&2
        layers=1
    fi

    build=${VEK_TEST_BUILD_DIR:-build/test}
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEK_SANITIZE=ON -DVEK_BUILD_TESTS=ON
    cmake --build "$build" --parallel "$(nproc)"

    # The Release build installed into a prefix and used by a host project, and the Debian package. Its
    # result is kept until the end so that a failure here does not hide the test suite's.
    installed=0
    ./scripts/install-test.sh || installed=1

    # The channel frame fuzzer runs first so that the test runner's summary closes the output.
    ./scripts/fuzz.sh 60

    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    export QT_QPA_PLATFORM=offscreen
    ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"
    [ "$installed" -eq 0 ] || { echo "scripts/install-test.sh failed" >&2; return 1; }
    [ "$ids" -eq 0 ] || { echo "scripts/check-message-ids.pl failed" >&2; return 1; }
    [ "$layers" -eq 0 ] || { echo "src/common includes core headers (listed at the start)" >&2; return 1; }
}

output=$(mktemp)
trap 'rm -f "$output"' EXIT
set +e
(set -e; run_all) 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
set -e
check_output "$output" 100 20000 || status=1
exit "$status"
