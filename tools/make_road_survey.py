#!/usr/bin/env python3
"""Writes a coded survey of a road corridor and its code table, for trying breaklines at size.

    make_road_survey.py POINTS.csv CODES.csv [--points N] [--seed S]

A road winds across rolling ground near easting 512000, northing 4123000. Its cross-section has
banks, ditches, footpaths, kerbs and a crowned carriageway; each line of the cross-section is a
string of points every 5 m along the road (codes TOB1, TOE1, ... with string numbers, in the
order a crew walks them: station by station, so the strings are shot interleaved). Between the
lines and around the road lie ground shots (TOPO), a closed boundary (BDY) round the surveyed
corridor and a pond (POND) beside the road as a hole. Coordinates to the centimetre, heights to
the centimetre, every seventh ground shot on a whole metre as a level survey's spot heights
are. --points sets the whole count (about); the strings take a tenth of it.
"""

import argparse
import math
import random

# Cross-section: offset from the centre line (m) and height above the centre line's (m), the
# line's code. Kerbs are 15 cm high over 15 cm.
SECTION = [
    (-14.0, 1.6, "TOB1"),
    (-9.0, -0.6, "TOE1"),
    (-7.5, -0.2, "FP1"),
    (-5.65, -0.02, "KT1"),
    (-5.5, -0.17, "KL1"),
    (0.0, 0.0, "CL"),
    (5.5, -0.17, "KL2"),
    (5.65, -0.02, "KT2"),
    (7.5, -0.2, "FP2"),
    (9.0, -0.6, "TOE2"),
    (14.0, 1.4, "TOB2"),
]


def centre(s):
    """The road's centre line at chainage s: position, unit direction, height."""
    x = 512000.0 + s
    y = 4123000.0 + 120.0 * math.sin(s / 400.0)
    dx, dy = 1.0, 0.3 * math.cos(s / 400.0)
    n = math.hypot(dx, dy)
    z = 100.0 + 8.0 * math.sin(s / 700.0) + 0.01 * s
    return x, y, dx / n, dy / n, z


def ground(x, y):
    return 100.0 + 6.0 * math.sin((x - 512000.0) / 300.0) + 5.0 * math.cos((y - 4123000.0) / 210.0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("points")
    parser.add_argument("codes")
    parser.add_argument("--points", dest="count", type=int, default=100000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rnd = random.Random(args.seed)

    string_points = args.count // 10
    stations = max(2, string_points // len(SECTION))
    length = 5.0 * (stations - 1)
    rows = ["Name,X,Y,Z,Description"]
    number = 1

    def add(x, y, z, desc):
        nonlocal number
        rows.append(f"{number},{x:.2f},{y:.2f},{z:.2f},{desc}")
        number += 1

    for i in range(stations):
        s = 5.0 * i
        x, y, dx, dy, z = centre(s)
        for offset, dz, code in SECTION:
            add(x - dy * offset, y + dx * offset, z + dz, code)
    # Ground shots in a corridor 60 m either side, off the road itself.
    while number <= args.count - 40:
        s = rnd.uniform(-3.0, length + 3.0)
        offset = rnd.uniform(-60.0, 60.0)
        if abs(offset) < 15.0:
            continue
        x, y, dx, dy, _ = centre(s)
        px, py = x - dy * offset, y + dx * offset
        z = ground(px, py)
        if number % 7 == 0:
            z = round(z)
        add(px, py, z, "TOPO")
    # The boundary round the corridor, 58 m out and 3 m past the road's ends, every 100 m
    # along it; a pond beside the road.
    ring = []
    chain = [-3.0] + [k * 100.0 for k in range(1, int(length // 100.0) + 1)] + [length + 3.0]
    for side in (58.0, -58.0):
        for s in chain if side > 0 else reversed(chain):
            x, y, dx, dy, _ = centre(s)
            ring.append((x - dy * side, y + dx * side))
    for k, (px, py) in enumerate(ring):
        add(px, py, ground(px, py), "BDY" if k else "BDY ST")
    x, y, dx, dy, _ = centre(length / 2)
    cx, cy = x - dy * 35.0, y + dx * 35.0
    for k in range(12):
        a = 2 * math.pi * k / 12
        add(cx + 8.0 * math.cos(a), cy + 5.0 * math.sin(a), ground(cx, cy) - 0.5,
            "POND")
    with open(args.points, "w", encoding="ascii") as out:
        out.write("\n".join(rows) + "\n")
    with open(args.codes, "w", encoding="ascii") as out:
        out.write("# the road survey's codes\ncode,kind\n")
        for stem in ("TOB", "TOE", "FP", "KT", "KL"):
            out.write(f"{stem},breakline\n")
        out.write("CL,breakline\nBDY,boundary\nPOND,hole\nTOPO,point\n")


if __name__ == "__main__":
    main()
