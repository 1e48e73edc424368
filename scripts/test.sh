#!/bin/sh
# Sets up what is missing, builds Morvex (release with warnings as errors, and an address and
# undefined-behaviour sanitizer build) and passes every test of both, fuzzes, cross-builds the
# Windows edition and passes its tests under Wine, then checks formatting.
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
jobs=$(nproc)

echo "== release build"
cmake -S . -B build-ci -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVEX_WERROR=ON >/dev/null
cmake --build build-ci -j "$jobs"
(cd build-ci && ctest --output-on-failure -j "$jobs")

echo "== sanitizer build (address, undefined, asserts on)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEX_WERROR=ON \
    -DMORVEX_SANITIZE=ON -DMORVEX_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$jobs")

echo "== fuzzing (${FUZZ_SECONDS:-60} s a target)"
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMORVEX_BUILD_FUZZ=ON -DMORVEX_BUILD_TESTS=OFF -DMORVEX_BUILD_BENCH=OFF \
    -DMORVEX_BUILD_GUI=OFF >/dev/null
cmake --build build-fuzz -j "$jobs"
for fuzzer in build-fuzz/fuzz/*_fuzzer; do
    name=$(basename "$fuzzer" _fuzzer)
    work=$(mktemp -d)
    # A crash, a sanitizer report or an input that runs longer than 10 s fails the run; the
    # offending input is left in build-fuzz/ for a regression test.
    status=0
    "$fuzzer" -max_total_time="${FUZZ_SECONDS:-60}" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix=build-fuzz/"$name"- -print_final_stats=1 \
        "$work" "fuzz/corpus/$name" >build-fuzz/"$name".log 2>&1 || status=$?
    tail -n 12 build-fuzz/"$name".log
    rm -rf "$work"
    if [ "$status" -ne 0 ]; then
        echo "fuzzer $name failed (status $status); see build-fuzz/$name.log"
        exit 1
    fi
done

echo "== Windows build (mingw-w64), its tests under Wine, the zip"
JOBS="$jobs" ./scripts/build-windows.sh --test
tools/compare_stage_dumps.sh build-ci/bin/morvex-batch \
    "build-windows/wine-run.sh build-windows/bin/morvex-batch.exe" build-windows/dumps

echo "== formatting"
git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror

echo "All tests passed."
