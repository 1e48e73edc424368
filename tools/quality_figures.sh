#!/bin/sh
# The drawing-quality figures of a morvex-batch on the sample and on our test terrains, as one
# table (tools/drawing_quality.py explains every figure). Run it before and after a change to
# the contours or labels and compare the two tables.
#
#   tools/quality_figures.sh BATCH [TABLE] [-- BATCH-OPTIONS...]
#
# BATCH is the morvex-batch to measure; TABLE, when given, gets a copy of the table; options
# after -- go to every run of BATCH (for instance -- --style map). The terrains are made by
# tools/make_terrains.py with their defaults (seed 1) in a folder under /tmp, removed at the end
# unless KEEP=1 is set; the runs use the default label height.
set -eu
cd "$(dirname "$0")/.."

[ "$#" -ge 1 ] || { echo "usage: $0 BATCH [TABLE] [-- BATCH-OPTIONS...]" >&2; exit 2; }
batch=$1
shift
table=""
if [ "$#" -ge 1 ] && [ "$1" != "--" ]; then
    table=$1
    shift
fi
[ "$#" -ge 1 ] && [ "$1" = "--" ] && shift
[ -x "$batch" ] || { echo "no morvex-batch at $batch" >&2; exit 2; }
case "$batch" in /*) ;; *) batch="$PWD/$batch" ;; esac

# Debian's python3 has python3-numpy; one earlier on the PATH may not.
python=/usr/bin/python3
[ -x "$python" ] || python=python3

work=$(mktemp -d /tmp/morvex_quality_XXXXXX)
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT

for kind in lidar quarry dense; do
    "$python" tools/make_terrains.py "$kind" -o "$work/$kind.csv"
done

# title, points file, interval, major interval
cases="sample-0.25/1 data/SampleG.scv 0.25 1
sample-0.5/2 data/SampleG.scv 0.5 2
sample-1/5 data/SampleG.scv 1 5
lidar-0.25/1 $work/lidar.csv 0.25 1
lidar-0.5/2 $work/lidar.csv 0.5 2
quarry-1/5 $work/quarry.csv 1 5
dense-1/5 $work/dense.csv 1 5"

results=""
n=0
echo "$cases" | while read -r title csv interval major; do
    n=$((n + 1))
    echo "measuring $title" >&2
    "$python" tools/drawing_quality.py --batch "$batch" --csv "$csv" --interval "$interval" \
        --major "$major" --title "$title" --examples 3 --json -- "$@" >"$work/$n.json"
done
for f in "$work"/[0-9]*.json; do results="$results $f"; done
# shellcheck disable=SC2086
"$python" tools/drawing_quality.py --combine $results >"$work/table.txt"
cat "$work/table.txt"
[ -z "$table" ] || cp "$work/table.txt" "$table"
