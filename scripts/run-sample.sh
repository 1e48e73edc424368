#!/bin/sh
# Sets up what is missing, builds Morvex and runs the main job on the bundled sample survey.
set -eu
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVEX_BUILD_TESTS=OFF \
    -DMORVEX_BUILD_BENCH=OFF >/dev/null
cmake --build build --target morvex-batch

# The build places the sample beside the executables; the drawing is written beside it.
./build/bin/morvex-batch build/bin/SampleG.scv -o build/SampleG.dxf
if [ -f build/SampleG.dxf ]; then
    echo "The drawing is in build/SampleG.dxf"
fi
