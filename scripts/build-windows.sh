#!/bin/sh
# Cross-builds the Windows edition with Debian's mingw-w64 and packs it:
#   dist/morvex-VERSION-windows-x64.zip  (morvex.exe, morvex-batch.exe, SampleG.scv,
#                                         LICENSE.txt, README.txt)
# Installs the Debian packages it needs when they are missing (as root, or through sudo).
#
#   scripts/build-windows.sh [--test]
#
# With --test the tests are built too and run under Wine in the build folder's own prefix
# (build-windows/wineprefix) before the zip is made, except the whole-survey ones (label long).
# The automation tests compare with a Linux build's recordings: build-ci/bin/morvex-batch when
# it exists, or MORVEX_HOST_BATCH. The window's tests run on a virtual display (Xvfb) in a
# prefix of their own (build-windows/wineprefix-window).
set -eu
cd "$(dirname "$0")/.."

run_tests=0
[ "${1:-}" = "--test" ] && run_tests=1

PACKAGES="cmake ninja-build g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
mingw-w64-tools libcli11-dev googletest wine wine64 zip qrencode xvfb xauth"

# shellcheck disable=SC2086
./scripts/install-deps.sh $PACKAGES

build=build-windows
host_batch=${MORVEX_HOST_BATCH:-}
if [ -z "$host_batch" ] && [ -x build-ci/bin/morvex-batch ]; then
    host_batch=$PWD/build-ci/bin/morvex-batch
fi
tests=OFF
[ "$run_tests" -eq 1 ] && tests=ON
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DMORVEX_WERROR=ON -DMORVEX_BUILD_TESTS="$tests" \
    ${host_batch:+-DMORVEX_HOST_BATCH="$host_batch"} >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"

if [ "$run_tests" -eq 1 ]; then
    # The whole-survey tests (label long) run in the Linux stage; under Wine they would only add
    # minutes to CI.
    (cd "$build" && ctest --output-on-failure -j "${JOBS:-$(nproc)}" -LE long)
fi

version=$(sed -n 's/^project(Morvex VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
name=morvex-$version-windows-x64
stage="$build/dist/$name"
rm -rf "$stage"
mkdir -p "$stage" dist
cp "$build/bin/morvex.exe" "$build/bin/morvex-batch.exe" data/SampleG.scv "$stage/"
# Notepad on older Windows shows only CR LF line ends.
sed 's/$/\r/' LICENSE >"$stage/LICENSE.txt"
sed "s/@VERSION@/$version/" scripts/windows-readme.txt | sed 's/$/\r/' >"$stage/README.txt"
rm -f "dist/$name.zip"
(cd "$build/dist" && zip -q -r -X "../../dist/$name.zip" "$name")
echo "wrote dist/$name.zip"
