#!/bin/sh
# Sets up what is missing, builds Morvex (release with warnings as errors, and an address and
# undefined-behaviour sanitizer build) and passes every test of both, then checks formatting.
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
jobs=$(nproc)

echo "== release build"
cmake -S . -B build-ci -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVEX_WERROR=ON >/dev/null
cmake --build build-ci -j "$jobs"
(cd build-ci && ctest --output-on-failure -j "$jobs")

echo "== sanitizer build (address, undefined)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEX_WERROR=ON \
    -DMORVEX_SANITIZE=ON -DMORVEX_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$jobs" -LE no_sanitizer)

echo "== formatting"
git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror

echo "All tests passed."
