#!/bin/sh
# Makes the README's picture of the Windows window: morvex.exe of a cross build under Wine, in
# a Wine virtual desktop (which draws the window's frame and caption as Windows would) on a
# virtual X display, with the sample's path in its text box as the Load leaves it.
# Usage: tools/screenshot_window_windows.sh [BUILD] [OUTPUT.png]
#        (defaults: build-windows, docs/window-windows.png; BUILD must hold bin/morvex.exe)
set -eu
cd "$(dirname "$0")/.."

build=${1:-build-windows}
out=${2:-docs/window-windows.png}
[ -x "$build/bin/morvex.exe" ] || { echo "no $build/bin/morvex.exe: build the window first" >&2; exit 1; }
mkdir -p "$(dirname "$out")"
raw=$(mktemp --suffix=.png)
trap 'rm -f "$raw"' EXIT

export MORVEX_WINE_PREFIX="$PWD/$build/wineprefix-window" WINEPREFIX="$PWD/$build/wineprefix-window"
xvfb-run -a -s "-screen 0 1280x1024x24" sh -c '
    "$0/wine-run.sh" explorer /desktop=morvex,960x420 "$0/bin/morvex.exe" &
    for i in $(seq 1 60); do
        xdotool search --name "^Morvex\." >/dev/null 2>&1 && break
        sleep 1
    done
    sleep 3
    desktop=$(xdotool search --name "morvex - Wine desktop" | head -n 1)
    import -window "$desktop" "$1"
    wineserver -k' "$PWD/$build" "$raw"
# The desktop around the window is one colour; trimming it leaves the window and its frame.
convert "$raw" -trim +repage "$out"
echo "wrote $out"
