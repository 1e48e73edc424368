#!/bin/sh
# A big survey end to end: generates a points file of N points (5,000,000 unless given) over a
# smooth hilly site, runs morvex-batch on it under /usr/bin/time -v and reports the peak
# resident memory (in all and per point), the run time and the drawing's size. Not part of CI:
# it takes minutes and about 2 GB of disk for the drawing.
#
#   tools/big_survey.sh [POINTS] [BATCH] [WORKDIR]
#
# BATCH defaults to build/bin/morvex-batch, WORKDIR to a new folder under /tmp (removed at the
# end unless KEEP=1 is set in the environment).
set -eu
cd "$(dirname "$0")/.."

points=${1:-5000000}
batch=${2:-build/bin/morvex-batch}
work=${3:-$(mktemp -d /tmp/morvex_big_XXXXXX)}
mkdir -p "$work"
[ -x "$batch" ] || { echo "no morvex-batch at $batch (build first)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 2; }

# About one point every 2 m by 2 m, in a surveyor's order (row by row, back and forth), with
# eastings near 5e5 and northings near 4e6; elevations from 80 to 160 m, to the millimetre.
csv="$work/big_survey.csv"
echo "generating $points points in $csv"
awk -v n="$points" 'BEGIN {
    srand(20240601);
    side = int(sqrt(n)) + 1;
    printf "Name,Easting,Northing,Elevation,Description\n";
    for (i = 0; i < n; i++) {
        row = int(i / side); col = i % side;
        if (row % 2 == 1) col = side - 1 - col;
        x = col * 2.0 + (rand() - 0.5) * 1.6;
        y = row * 2.0 + (rand() - 0.5) * 1.6;
        z = 120 + 20 * sin(x / 173) * cos(y / 131) + 0.01 * x - 0.005 * y + 8 * sin((x + y) / 47);
        printf "P%d,%.3f,%.3f,%.3f,SHOT\n", i + 1, 500000 + x, 4100000 + y, z;
    }
}' >"$csv"
ls -l "$csv"

echo "running $batch"
status=0
/usr/bin/time -v "$batch" "$csv" -o "$work/big_survey.dxf" >"$work/out.txt" 2>"$work/time.txt" ||
    status=$?
cat "$work/out.txt"
grep -v -e '^	Command being timed' -e '^	Average' -e '^	Exit status' "$work/time.txt" |
    grep -e 'Maximum resident' -e 'Elapsed' -e 'User time' -e 'System time' || true
if [ "$status" -ne 0 ]; then
    grep -v '^	' "$work/time.txt" >&2 || true
    echo "morvex-batch failed with status $status" >&2
fi

peak_kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
if [ -n "$peak_kb" ]; then
    awk -v kb="$peak_kb" -v n="$points" 'BEGIN {
        printf "peak resident memory: %.0f MiB (%.2f GiB), %.0f bytes per point\n",
            kb / 1024, kb / 1048576, kb * 1024 / n;
        if (kb > 6 * 1048576) print "ABOVE the 6 GiB target";
    }'
fi
[ -f "$work/big_survey.dxf" ] && ls -l "$work/big_survey.dxf"

if [ "${KEEP:-0}" != 1 ]; then
    rm -rf "$work"
else
    echo "kept $work"
fi
exit "$status"
