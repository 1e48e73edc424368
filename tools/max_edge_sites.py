#!/usr/bin/python3
"""How rules for an automatic maximum triangle edge fare on sites with concave borders and holes.

Writes synthetic surveys whose true outline is known (an L-shaped site, a field around a pond, a
curved road corridor of cross-sections only, a site shot densely in one half and thinly in the
other) and takes the bundled sample with its convex hull as outline. For each it triangulates
through morvex-batch (--dump tin, --dump points) and, for several rules of the form
FACTOR x QUANTILE of the edge lengths (each edge once), measures:

  holes    area of the triangles the rule leaves out that lie inside the outline, farther than
           the site's shot spacing from it (surveyed ground lost);
  bridges  area of the triangles the rule keeps that lie outside the outline by more than 1 m
           (ground never surveyed, across a notch, a hole or the inside of a bend).

An area is counted by the triangle's centroid. The rule marked "auto" is the batch tool's
--max-edge auto, run as such (its length is read from the tool's message).

Usage: tools/max_edge_sites.py [--batch PATH]
Needs Debian's python3-gdal (for the outline geometry).
"""
import argparse
import math
import os
import random
import re
import subprocess
import sys
import tempfile

from osgeo import ogr

ogr.UseExceptions()

E0, N0 = 512000.0, 4123000.0


def ground(x, y):
    return 120.0 + 6.0 * math.sin(x / 53.0) * math.cos(y / 41.0) + 0.02 * x - 0.01 * y


def shot(rng, x, y, points):
    z = round(ground(x, y), 2)
    if rng.random() < 0.1:
        z = float(round(z))
    points.append((round(E0 + x, 3), round(N0 + y, 3), z))


def polygon(coords):
    ring = ogr.Geometry(ogr.wkbLinearRing)
    for x, y in coords + [coords[0]]:
        ring.AddPoint_2D(E0 + x, N0 + y)
    poly = ogr.Geometry(ogr.wkbPolygon)
    poly.AddGeometry(ring)
    return poly


def scatter(rng, outline, spacing, box, points):
    """Shots about `spacing` apart (a jittered grid) inside `outline`."""
    x0, y0, x1, y1 = box
    y = y0 + spacing / 2
    while y < y1:
        x = x0 + spacing / 2
        while x < x1:
            px = x + (rng.random() - 0.5) * spacing * 0.8
            py = y + (rng.random() - 0.5) * spacing * 0.8
            p = ogr.CreateGeometryFromWkt("POINT (%r %r)" % (E0 + px, N0 + py))
            if outline.Contains(p):
                shot(rng, px, py, points)
            x += spacing
        y += spacing


def border_rows(rng, coords, step, points, closed=True):
    """Shots every `step` along the outline, nearly straight (a few centimetres off)."""
    pairs = list(zip(coords, coords[1:] + ([coords[0]] if closed else [])))
    for (ax, ay), (bx, by) in pairs:
        n = max(1, int(math.hypot(bx - ax, by - ay) / step))
        for i in range(n):
            t = i / n
            shot(rng, ax + (bx - ax) * t + rng.uniform(-0.03, 0.03),
                 ay + (by - ay) * t + rng.uniform(-0.03, 0.03), points)


def l_site(rng):
    coords = [(0, 0), (200, 0), (200, 100), (100, 100), (100, 200), (0, 200)]
    outline, points = polygon(coords), []
    border_rows(rng, coords, 3.0, points)
    scatter(rng, outline, 7.0, (0, 0, 200, 200), points)
    return "L-shaped site", outline, points, 7.0


def pond(rng):
    coords = [(0, 0), (240, 0), (240, 180), (0, 180)]
    ring = [(120 + 35 * math.cos(a / 40 * 2 * math.pi), 90 + 35 * math.sin(a / 40 * 2 * math.pi))
            for a in range(40)]
    outline = polygon(coords).Difference(polygon(ring))
    points = []
    border_rows(rng, coords, 3.0, points)
    border_rows(rng, ring, 4.0, points)
    scatter(rng, outline, 8.0, (0, 0, 240, 180), points)
    return "field around a pond", outline, points, 8.0


def corridor(rng):
    """Cross-sections every 20 m (7 shots over 22 m) along a quarter circle of radius 150 m."""
    points, left, right = [], [], []
    for k in range(0, 12):
        a = k / 11 * math.pi / 2
        for offset in (-11.0, -6.0, -3.5, 0.0, 3.5, 6.0, 11.0):
            r = 150.0 + offset
            shot(rng, r * math.cos(a), r * math.sin(a), points)
        left.append((139.0 * math.cos(a), 139.0 * math.sin(a)))
        right.append((161.0 * math.cos(a), 161.0 * math.sin(a)))
    outline = polygon(right + left[::-1])
    return "road corridor (sections only)", outline, points, 20.0


def two_densities(rng):
    coords = [(0, 0), (300, 0), (300, 150), (0, 150)]
    outline, points = polygon(coords), []
    border_rows(rng, coords, 3.0, points)
    scatter(rng, polygon([(0, 0), (150, 0), (150, 150), (0, 150)]), 3.0, (0, 0, 150, 150), points)
    scatter(rng, polygon([(150, 0), (300, 0), (300, 150), (150, 150)]), 15.0, (150, 0, 300, 150),
            points)
    return "dense half (3 m) and thin half (15 m)", outline, points, 15.0


def batch_run(batch, csv, *options):
    run = subprocess.run([batch, csv] + list(options), check=True, capture_output=True, text=True)
    return run.stdout, run.stderr


def network(batch, csv):
    points = {}
    out, _ = batch_run(batch, csv, "--dump", "points")
    for line in out.splitlines():
        f = line.split(",")
        points[int(f[0])] = (float(f[2]), float(f[3]))
    out, _ = batch_run(batch, csv, "--dump", "tin")
    tris = [tuple(map(int, line.split(","))) for line in out.splitlines()]
    return points, tris


def longest(points, t):
    a, b, c = (points[v] for v in t)
    return max(math.dist(a, b), math.dist(b, c), math.dist(c, a))


def rule_length(points, tris, factor, quantile):
    edges = set()
    for t in tris:
        for a, b in ((t[0], t[1]), (t[1], t[2]), (t[2], t[0])):
            edges.add((min(a, b), max(a, b)))
    lengths = sorted(math.dist(points[a], points[b]) for a, b in edges)
    return factor * lengths[int(quantile * (len(lengths) - 1))]


def local_rule(points, tris, factor, quantile):
    """factor x the quantile, over the points, of each point's second-shortest edge."""
    edges = set()
    for t in tris:
        for a, b in ((t[0], t[1]), (t[1], t[2]), (t[2], t[0])):
            edges.add((min(a, b), max(a, b)))
    incident = {}
    for a, b in edges:
        d = math.dist(points[a], points[b])
        incident.setdefault(a, []).append(d)
        incident.setdefault(b, []).append(d)
    seconds = sorted(sorted(ds)[min(1, len(ds) - 1)] for ds in incident.values())
    return factor * seconds[int(quantile * (len(seconds) - 1))]


def score(points, tris, outline, spacing, max_edge):
    boundary = outline.Boundary()
    holes = bridges = 0.0
    for t in tris:
        a, b, c = (points[v] for v in t)
        area = abs((b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1])) / 2
        centroid = ogr.CreateGeometryFromWkt(
            "POINT (%r %r)" % ((a[0] + b[0] + c[0]) / 3, (a[1] + b[1] + c[1]) / 3))
        kept = longest(points, t) <= max_edge
        inside = outline.Contains(centroid)
        depth = centroid.Distance(boundary)
        if not kept and inside and depth > spacing:
            holes += area
        if kept and not inside and depth > 1.0:
            bridges += area
    return holes, bridges


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--batch", default=os.path.join(os.path.dirname(__file__), "..", "build",
                                                        "bin", "morvex-batch"))
    args = parser.parse_args()
    rules = [(1.5, 0.9), (2.0, 0.9), (3.0, 0.9), (2.0, 0.95), (3.0, 0.5), (2.0, 0.99)]
    with tempfile.TemporaryDirectory() as folder:
        sites = []
        for make in (l_site, pond, corridor, two_densities):
            name, outline, points, spacing = make(random.Random(17))
            csv = os.path.join(folder, "site%d.csv" % len(sites))
            with open(csv, "w") as out:
                for i, (x, y, z) in enumerate(points):
                    out.write("P%d,%.3f,%.3f,%.2f\n" % (i + 1, x, y, z))
            sites.append((name, outline, csv, spacing))
        sample = os.path.join(os.path.dirname(__file__), "..", "data", "SampleG.scv")
        sites.append(("bundled sample (outline: its hull)", None, sample, 20.0))
        for name, outline, csv, spacing in sites:
            points, tris = network(args.batch, csv)
            if outline is None:
                multi = ogr.Geometry(ogr.wkbMultiPoint)
                for x, y in points.values():
                    multi.AddGeometry(ogr.CreateGeometryFromWkt("POINT (%r %r)" % (x, y)))
                outline = multi.ConvexHull()
            _, messages = batch_run(args.batch, csv, "--dump", "tin", "--max-edge", "auto")
            auto = float(re.search(r"maximum edge ([0-9.e+-]+)", messages).group(1))
            print("%s: %d shots, %d triangles" % (name, len(points), len(tris)))
            candidates = [("%.1f x q%02d" % (f, round(q * 100)), rule_length(points, tris, f, q))
                          for f, q in rules]
            for f, q in ((2.0, 0.99), (2.5, 0.99), (3.0, 0.99)):  # 2.5: the batch tool's rule
                local = local_rule(points, tris, f, q)
                candidates.append(("max(2 x q90, %.1f x local q99)" % f,
                                   max(rule_length(points, tris, 2.0, 0.9), local)))
            for label, length in candidates:
                marker = " (auto)" if abs(length - auto) < 1e-9 else ""
                holes, bridges = score(points, tris, outline, spacing, length)
                removed = sum(1 for t in tris if longest(points, t) > length)
                print("  %-30s = %7.2f m%-7s left out %5d  holes %8.0f m2  bridges "
                      "%8.0f m2" % (label, length, marker, removed, holes, bridges))
    return 0


if __name__ == "__main__":
    sys.exit(main())
