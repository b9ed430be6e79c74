#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs the channel frame fuzzer from its seeds,
# for $1 seconds (default 60). An input that fails is kept under tests/data/channel_frames/,
# where the ordinary test suite replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
# The package descriptor fuzzer (below) takes a third of the budget.
package_seconds=$((seconds / 3))
build=${VEK_FUZZ_BUILD_DIR:-build/fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_FUZZ=ON \
    -DVEK_BUILD_TESTS=OFF
cmake --build "$build" --parallel "$(nproc)" --target channel_frames

corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
# Inputs up to 200,000 bytes, so that frames above the REST channel's 64 KiB reads arrive in pieces.
"$build"/tests/fuzz/channel_frames/channel_frames -max_total_time="$((seconds - package_seconds))" \
    -max_len=200000 -print_final_stats=1 -artifact_prefix=tests/data/channel_frames/ "$corpus" tests/fuzz/channel_frames/seeds

# Package descriptors and archives: the descriptor loader with the signature check on and off, the archive
# check and the extracter. An input that fails is kept under tests/data/package_descriptor/, where the
# test suite replays it.
cmake --build "$build" --parallel "$(nproc)" --target package_descriptor
package_corpus=$(mktemp -d)
trap 'rm -rf "$corpus" "$package_corpus"' EXIT
"$build"/tests/fuzz/package_descriptor/package_descriptor -max_total_time="$package_seconds" \
    -print_final_stats=1 -artifact_prefix=tests/data/package_descriptor/ "$package_corpus" \
    tests/fuzz/package_descriptor/seeds
