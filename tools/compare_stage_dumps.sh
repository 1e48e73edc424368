#!/bin/sh
# Compares the stage dumps (--dump tin, segments, joined, smoothed; with a code table also
# points and strings) of two batch tools byte for byte on the bundled sample, its coded copy and
# on generated terrains: a scattered hilly survey at survey
# offsets (eastings near 5e5, northings near 4e6, centimetre coordinates, some elevations on
# whole metres), a regular grid (every square's corners cocircular, so the exact predicates
# decide), collinear rows with repeated points, and tiny and huge coordinates.
#
#   tools/compare_stage_dumps.sh "REFERENCE BATCH" "OTHER BATCH" [WORKDIR]
#
# Each BATCH is a command line (for the Windows build: "tests/windows/wine-run.sh
# build-windows/bin/morvex-batch.exe"). Paths handed to it are relative to the repository, so a
# Wine run finds them too. Exits 1 at the first difference, naming the case and the stage.
set -eu
cd "$(dirname "$0")/.."

reference=$1
other=$2
work=${3:-build-dumps}
rm -rf "$work"
mkdir -p "$work"

awk 'BEGIN {
    srand(7);
    for (i = 0; i < 6000; i++) {
        x = 512000 + rand() * 400; y = 4123000 + rand() * 300;
        z = 100 + 20 * sin(x / 60) + 15 * cos(y / 45) + rand() * 0.05;
        if (i % 7 == 0) z = int(z);
        printf "P%d,%.2f,%.2f,%.2f,shot\n", i, x, y, z;
    }
}' >"$work/scattered.csv"
awk 'BEGIN {
    for (i = 0; i < 70; i++) for (j = 0; j < 60; j++)
        printf "%.2f,%.2f,%.2f\n", 512000 + 2.5 * i, 4123000 + 2.5 * j, 100 + (i * j) % 17 * 0.25;
}' >"$work/grid.csv"
awk 'BEGIN {
    srand(11);
    for (i = 0; i < 1500; i++) {
        x = 300000 + (i % 50) * 0.7; y = 5000000 + int(i / 50) * 0.7 + (i % 3 == 0 ? 0 : 0.35);
        printf "%.3f,%.3f,%.3f\n", x, y, 50 + rand() * 3;
        if (i % 11 == 0) printf "%.3f,%.3f,%.3f\n", x, y, 49;
    }
}' >"$work/rows.csv"
awk 'BEGIN {
    srand(5);
    for (i = 0; i < 800; i++) printf "%.17g,%.17g,%.6f\n", rand() * 1e-6, rand() * 1e-6, rand();
}' >"$work/tiny.csv"
awk 'BEGIN {
    srand(9);
    for (i = 0; i < 800; i++) printf "%.17g,%.17g,%.3f\n", 1e14 + rand() * 1e6, 1e14 + rand() * 1e6, rand() * 100;
}' >"$work/huge.csv"

status=0
for csv in data/SampleG.scv "$work"/*.csv; do
    case $csv in
        */tiny.csv) args="--interval 0.1 --major 0.5" ;;
        */grid.csv | */rows.csv) args="--interval 0.25 --major 1" ;;
        *) args="--interval 1 --major 5" ;;
    esac
    for stage in tin segments joined smoothed; do
        name=$(basename "$csv").$stage
        # shellcheck disable=SC2086
        $reference --dump $stage $args "$csv" >"$work/$name.reference" 2>/dev/null
        # shellcheck disable=SC2086
        $other --dump $stage $args "$csv" >"$work/$name.other" 2>/dev/null
        if ! cmp -s "$work/$name.reference" "$work/$name.other"; then
            echo "differs: $csv --dump $stage ($work/$name.reference, $work/$name.other)"
            status=1
        elif [ ! -s "$work/$name.reference" ]; then
            echo "empty: $csv --dump $stage"
            status=1
        fi
    done
done
# Coded sites: the coded sample with its code table, and a scattered site with a boundary, a hole
# and two breaklines that cross at a common height.
awk 'BEGIN {
    srand(3);
    print "Name,X,Y,Z,Description";
    for (i = 0; i < 3000; i++) {
        x = 512000 + rand() * 200; y = 4123000 + rand() * 200;
        printf "P%d,%.2f,%.2f,%.2f,TOPO\n", i, x, y, 100 + 5 * sin(x / 30) + 4 * cos(y / 25);
    }
    split("512010 512190 512190 512010", bx, " "); split("4123010 4123010 4123190 4123190", by, " ");
    for (i = 1; i <= 4; i++) printf "B%d,%.2f,%.2f,100.00,BDY\n", i, bx[i], by[i];
    printf "H1,512080.00,4123080.00,101.00,POND\nH2,512120.00,4123080.00,101.00,POND\n";
    printf "H3,512100.00,4123120.00,101.00,POND CLO\n";
    printf "K1,512030.00,4123050.50,102.00,KERB1\nK2,512170.00,4123050.50,102.00,KERB1\n";
    printf "W1,512050.50,4123030.00,102.00,KERB2\nW2,512050.50,4123170.00,102.00,KERB2\n";
}' >"$work/coded-site.scv"
printf 'BDY,boundary\nPOND,hole\nKERB,breakline\nTOPO,point\n' >"$work/coded-site-codes.csv"
for csv in data/SampleG-coded.csv "$work/coded-site.scv"; do
    case $csv in
        *SampleG-coded.csv) codes=data/SampleG-codes.csv ;;
        *) codes=$work/coded-site-codes.csv ;;
    esac
    for stage in points strings tin joined smoothed; do
        name=$(basename "$csv").$stage
        $reference --dump $stage --codes "$codes" "$csv" >"$work/$name.reference" 2>/dev/null
        $other --dump $stage --codes "$codes" "$csv" >"$work/$name.other" 2>/dev/null
        if ! cmp -s "$work/$name.reference" "$work/$name.other"; then
            echo "differs: $csv --codes $codes --dump $stage ($work/$name.reference, $work/$name.other)"
            status=1
        elif [ ! -s "$work/$name.reference" ]; then
            echo "empty: $csv --codes $codes --dump $stage"
            status=1
        fi
    done
done

[ "$status" -eq 0 ] && echo "stage dumps identical ($(ls "$work"/*.reference | wc -l) dumps)"
exit "$status"
