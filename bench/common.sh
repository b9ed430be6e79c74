# Sourced by the bench scripts from the repository's root: builds the named targets in a Release build
# dir of their own (VEK_BENCH_BUILD_DIR, build/bench) with VEK_BENCH_JOBS jobs (3) and sets $build.
bench_build() {
    build=${VEK_BENCH_BUILD_DIR:-build/bench}
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_BUILD_TESTS=ON -DVEK_BUILD_BENCH=ON >/dev/null
    cmake --build "$build" --parallel "${VEK_BENCH_JOBS:-3}" --target "$@" >/dev/null
}
