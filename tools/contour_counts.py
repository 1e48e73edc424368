#!/usr/bin/env python3
"""Counts what a surveyor would see wrong in a run's contours, from the batch tool's dumps.

Runs morvex-batch on FILE with the given interval and major interval: the dumps of the points,
the network, the segments and the joined polylines, and the drawing itself. It then counts

  missing pieces   pieces that an independent per-triangle cut of the dumped network gives and
                   the run's segments lack (with their length), and the run's extra pieces;
  zero-length      joined polylines shorter than a micrometre, and in the drawing the contour
                   polylines of no length with the labels that stand on them;
  there-and-back   joined polylines that turn straight back along a piece they just drew;
  gaps             ends of open joined polylines that lie on no edge of the network's
                   boundary (a contour can only end there);
  majors           contour polylines on MAJOR_CONTOUR and on MINOR_CONTOUR in the drawing.

The independent cut follows these rules: a vertex at or above a level counts as above it; an
edge crosses when exactly one end is above, at (x2 - x1) * t + x1 with t = (level - z1) /
(z2 - z1) from its first end; a triangle with two crossings gives the piece between them, unless
its only vertex above lies exactly at the level, or its two vertices above both lie exactly at
the level and another triangle with that edge has its third vertex below as well. The levels
are formed as the run forms them (Int(MinZ / interval) * interval, then repeated addition).
Python's floats are IEEE doubles, so the pieces come out with the run's bits where both agree.

With --through X,Y,Z it also says whether the contour at Z goes on through the point (X, Y):
a joined polyline at Z has it as an inner vertex, with pieces of some length on both sides.

Usage: tools/contour_counts.py BATCH FILE [--interval 1] [--major 5] [--through X,Y,Z]
"""
import argparse
import math
import os
import subprocess
import sys
import tempfile
from collections import Counter, defaultdict


def dump(batch, csv, what, interval, major):
    out = subprocess.run([batch, csv, "--interval", interval, "--major", major, "--dump", what],
                         check=True, capture_output=True, text=True).stdout
    return [line.split(",") for line in out.splitlines() if line]


def levels(min_z, max_z, interval):
    level = math.floor(min_z / interval) * interval
    out = []
    while level <= max_z:
        out.append(level)
        level = level + interval
    return out


def crossing(p, q, level):
    (x1, y1, z1), (x2, y2, z2) = p, q
    if not ((z1 >= level and z2 < level) or (z1 < level and z2 >= level)):
        return None
    t = (level - z1) / (z2 - z1)
    return ((x2 - x1) * t + x1, (y2 - y1) * t + y1)


def reference_pieces(xyz, triangles, interval):
    by_edge = defaultdict(list)
    for i, tri in enumerate(triangles):
        for e in range(3):
            a, b = tri[e], tri[(e + 1) % 3]
            by_edge[(min(a, b), max(a, b))].append((i, tri[(e + 2) % 3]))
    zs = [xyz[i][2] for i in range(1, len(xyz))]
    all_levels = levels(min(zs), max(zs), interval)
    pieces = []
    for i, tri in enumerate(triangles):
        v = [xyz[k] for k in tri]
        lo = min(p[2] for p in v)
        hi = max(p[2] for p in v)
        for level in all_levels:
            if level < lo or level > hi:
                continue
            cuts = [crossing(v[e], v[(e + 1) % 3], level) for e in range(3)]
            cuts = [c for c in cuts if c is not None]
            if len(cuts) != 2:
                continue
            above = [k for k in range(3) if v[k][2] >= level]
            if len(above) == 1 and v[above[0]][2] == level:
                continue
            if len(above) == 2 and all(v[k][2] == level for k in above):
                a, b = tri[above[0]], tri[above[1]]
                others = by_edge[(min(a, b), max(a, b))]
                if any(j != i and xyz[third][2] < level for j, third in others):
                    continue
            pieces.append((level, cuts[0], cuts[1]))
    return pieces


def key(level, p, q):
    r = lambda c: (round(c[0], 6), round(c[1], 6))
    return (level, frozenset((r(p), r(q)))) if r(p) != r(q) else (level, r(p))


def length(pts):
    return sum(math.hypot(pts[k][0] - pts[k - 1][0], pts[k][1] - pts[k - 1][1])
               for k in range(1, len(pts)))


def near(a, b, tol):
    return abs(a[0] - b[0]) < tol and abs(a[1] - b[1]) < tol


def retraces(pts):
    return any(near(pts[k - 1], pts[k + 1], 0.001) and not near(pts[k - 1], pts[k], 0.001)
               for k in range(1, len(pts) - 1))


def open_ends_inside(xyz, triangles, joined):
    """Ends of open polylines that lie on no boundary edge (an edge of one triangle only)."""
    uses = Counter()
    for tri in triangles:
        for e in range(3):
            a, b = tri[e], tri[(e + 1) % 3]
            uses[(min(a, b), max(a, b))] += 1
    cell = 20.0
    buckets = defaultdict(list)
    for (a, b), n in uses.items():
        if n != 1:
            continue
        p, q = xyz[a], xyz[b]
        for i in range(int(math.floor(min(p[0], q[0]) / cell)), int(math.floor(max(p[0], q[0]) / cell)) + 1):
            for j in range(int(math.floor(min(p[1], q[1]) / cell)), int(math.floor(max(p[1], q[1]) / cell)) + 1):
                buckets[(i, j)].append((p, q))

    def on_boundary(pt):
        for p, q in buckets.get((int(math.floor(pt[0] / cell)), int(math.floor(pt[1] / cell))), []):
            dx, dy = q[0] - p[0], q[1] - p[1]
            s = ((pt[0] - p[0]) * dx + (pt[1] - p[1]) * dy) / (dx * dx + dy * dy)
            s = min(1.0, max(0.0, s))
            if math.hypot(p[0] + s * dx - pt[0], p[1] + s * dy - pt[1]) < 1e-6:
                return True
        return False

    count = 0
    for _, pts in joined:
        if len(pts) < 2 or near(pts[0], pts[-1], 0.001):
            continue
        count += (not on_boundary(pts[0])) + (not on_boundary(pts[-1]))
    return count


def read_dxf(path):
    """Contour polylines (layer, vertices) and contour label positions of a DXF drawing."""
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    pairs = [(lines[i].strip(), lines[i + 1]) for i in range(0, len(lines) - 1, 2)]
    polylines, labels = [], []
    entity = None
    for code, value in pairs + [("0", "EOF")]:
        if code == "0":
            if entity is not None:
                kind, fields = entity
                if kind == "LWPOLYLINE" and fields["8"] in ("MAJOR_CONTOUR", "MINOR_CONTOUR"):
                    polylines.append((fields["8"], list(zip(fields["x"], fields["y"])),
                                      fields["38"]))
                elif kind in ("TEXT", "MTEXT") and fields["8"] == "CONTOUR_TEXT":
                    labels.append(list(zip(fields["x"], fields["y"])))
            entity = (value, {"8": "", "x": [], "y": [], "38": 0.0})
        elif entity is not None:
            if code == "8":
                entity[1]["8"] = value.strip()
            elif code == "38":
                entity[1]["38"] = float(value)
            elif code in ("10", "11"):
                entity[1]["x"].append(float(value))
            elif code in ("20", "21"):
                entity[1]["y"].append(float(value))
    return polylines, labels


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("batch")
    ap.add_argument("file")
    ap.add_argument("--interval", default="1")
    ap.add_argument("--major", default="5")
    ap.add_argument("--through")
    args = ap.parse_args()

    points = dump(args.batch, args.file, "points", args.interval, args.major)
    xyz = [None] + [(float(p[-4]), float(p[-3]), float(p[-2])) for p in points]
    triangles = [tuple(int(v) for v in t) for t in
                 dump(args.batch, args.file, "tin", args.interval, args.major)]
    segments = [tuple(float(v) for v in s) for s in
                dump(args.batch, args.file, "segments", args.interval, args.major)]
    joined = []
    for row in dump(args.batch, args.file, "joined", args.interval, args.major):
        n = int(row[1])
        joined.append((float(row[0]), [(float(row[2 + 2 * k]), float(row[3 + 2 * k]))
                                       for k in range(n)]))

    reference = reference_pieces(xyz, triangles, float(args.interval))
    run = Counter(key(s[4], (s[0], s[1]), (s[2], s[3])) for s in segments)
    wanted = Counter(key(level, p, q) for level, p, q in reference)
    missing = wanted - run
    extra = run - wanted
    lengths = {key(level, p, q): math.hypot(q[0] - p[0], q[1] - p[1]) for level, p, q in reference}
    missing_length = sum(lengths[k] * n for k, n in missing.items())
    extra_zero = sum(n for k, n in extra.items() if not isinstance(k[1], frozenset))

    with tempfile.TemporaryDirectory() as work:
        dxf = os.path.join(work, "out.dxf")
        subprocess.run([args.batch, args.file, "--interval", args.interval, "--major", args.major,
                        "-o", dxf], check=True, capture_output=True)
        drawn, labels = read_dxf(dxf)
    zero_drawn = [pts for _, pts, _ in drawn if length(pts) < 1e-6]
    labels_on_zero = sum(1 for label in labels
                         if any(near(label[0], pts[0], 0.5) for pts in zero_drawn))

    print(f"file {args.file}, interval {args.interval}, major {args.major}: "
          f"{len(xyz) - 1} points, {len(triangles)} triangles, {len(segments)} pieces, "
          f"{len(joined)} polylines")
    print(f"  missing pieces: {sum(missing.values())} ({missing_length:.0f} m); extra pieces: "
          f"{sum(extra.values())} ({extra_zero} of no length)")
    print(f"  zero-length polylines: {sum(1 for _, p in joined if length(p) < 1e-6)} joined, "
          f"{len(zero_drawn)} drawn, {labels_on_zero} labels on them")
    print(f"  there-and-back polylines: {sum(1 for _, p in joined if retraces(p))}")
    print(f"  open polyline ends inside the network (gaps): "
          f"{open_ends_inside(xyz, triangles, joined)}")
    majors = sum(1 for layer, _, _ in drawn if layer == "MAJOR_CONTOUR")
    major_levels = {z for layer, _, z in drawn if layer == "MAJOR_CONTOUR"}
    all_levels = {z for _, _, z in drawn}
    print(f"  majors: {majors} of {len(drawn)} polylines on MAJOR_CONTOUR "
          f"({len(major_levels)} of {len(all_levels)} levels: "
          f"{', '.join(f'{z:g}' for z in sorted(major_levels)[:6])}"
          f"{' ...' if len(major_levels) > 6 else ''})")
    if args.through:
        x, y, z = (float(v) for v in args.through.split(","))
        inner = [i for i, (lz, p) in enumerate(joined) if lz == z and
                 any(near(p[k], (x, y), 1e-6) and not near(p[k - 1], (x, y), 0.001) and
                     not near(p[k + 1], (x, y), 0.001) for k in range(1, len(p) - 1))]
        ends = [min(math.hypot(q[0] - x, q[1] - y) for q in (p[0], p[-1]))
                for lz, p in joined if lz == z and length(p) >= 1e-6]
        gap = min(ends) if ends else float("nan")
        print(f"  contour {z:g} through ({x}, {y}): "
              + (f"yes, inner vertex of polyline {inner[0] + 1}" if inner else
                 f"NO; nearest end of a {z:g} polyline {gap:.2f} m away"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
