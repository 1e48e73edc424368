#!/bin/sh
# Makes the README's picture of the window: builds morvex-screenshot, opens the window on Qt's
# offscreen platform, presses Generate on the bundled sample and saves the window and, beside
# it, the drawing viewer with the run's drawing as one PNG.
# Usage: tools/screenshot_window.sh [OUTPUT.png]   (default: docs/window.png)
set -eu
cd "$(dirname "$0")/.."

out=${1:-docs/window.png}
build=${MORVEX_SCREENSHOT_BUILD:-build-screenshot}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVEX_BUILD_GUI=ON \
    -DMORVEX_BUILD_TESTS=OFF -DMORVEX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target morvex-screenshot

mkdir -p "$(dirname "$out")"
export QT_QPA_PLATFORM=offscreen
# Chromium will not start its sandbox as root; only then is it turned off.
if [ "$(id -u)" -eq 0 ]; then
    export QTWEBENGINE_DISABLE_SANDBOX=1
fi
"$build/bin/morvex-screenshot" "$out" 2>/dev/null
