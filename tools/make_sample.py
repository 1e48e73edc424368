#!/usr/bin/env python3
"""Writes the bundled sample survey, data/SampleG.scv: a synthetic site of a few thousand points.

The site is 420 m by 320 m near easting 512000 and northing 4123000: a rounded hill in the
north-east, a valley with a stream running from north-west to south-east, and a road that
climbs across the site with a cross-section every 20 m (centre line, edges of pavement,
shoulders, toes of slope). Topographic shots are scattered irregularly, thicker near the
stream. Coordinates have millimetre decimals. The output is deterministic: the same file on
every machine and Python version (it uses only random.Random.random()).

Usage: tools/make_sample.py [OUTPUT]
"""
import math
import random
import sys

E0, N0 = 511790.0, 4122840.0
WIDTH, HEIGHT = 420.0, 320.0


def ground(x, y):
    """Natural ground elevation at site coordinates (x, y) in metres from the south-west."""
    z = 112.0 + 0.030 * x + 0.018 * y
    # Hill in the north-east.
    hx, hy = 300.0, 225.0
    z += 21.0 * math.exp(-((x - hx) ** 2 + (y - hy) ** 2) / (2 * 62.0 ** 2))
    # Valley along the line from (20, 300) to (400, 30): depth falls off across it.
    ax, ay, bx, by = 20.0, 300.0, 400.0, 30.0
    length = math.hypot(bx - ax, by - ay)
    across = ((x - ax) * (by - ay) - (y - ay) * (bx - ax)) / length
    along = ((x - ax) * (bx - ax) + (y - ay) * (by - ay)) / length
    z -= (7.5 - 0.006 * along) * math.exp(-(across ** 2) / (2 * 28.0 ** 2))
    # Gentle undulation.
    z += 0.8 * math.sin(x / 37.0) * math.cos(y / 29.0)
    return z


def road_centre(s):
    """Road centre line at chainage s (metres): a gentle S-curve across the site."""
    x = 10.0 + s * 0.96
    y = 60.0 + 110.0 * (1.0 - math.cos(s / 420.0 * math.pi)) / 2.0 + 12.0 * math.sin(s / 70.0)
    return x, y


def main():
    out_path = sys.argv[1] if len(sys.argv) > 1 else "data/SampleG.scv"
    rng = random.Random(20261218)
    points = []

    # Road cross-sections every 20 m.
    s = 0.0
    while s <= 410.0:
        cx, cy = road_centre(s)
        nx, ny = road_centre(s + 0.5)
        dx, dy = nx - cx, ny - cy
        d = math.hypot(dx, dy)
        px, py = -dy / d, dx / d  # left normal
        design = ground(cx, cy) * 0.6 + (113.0 + 0.028 * s) * 0.4
        for offset, code, dz in ((-11.0, "TOE", None), (-6.0, "SH", -0.12), (-3.5, "EP", -0.07),
                                 (0.0, "CL", 0.0), (3.5, "EP", -0.07), (6.0, "SH", -0.12),
                                 (11.0, "TOE", None)):
            x = cx + px * offset
            y = cy + py * offset
            z = ground(x, y) if dz is None else design + dz
            points.append((x, y, z, code))
        s += 20.0

    # Stream bed shots along the valley floor.
    for k in range(60):
        t = k / 59.0
        x = 20.0 + t * 380.0 + (rng.random() - 0.5) * 4.0
        y = 300.0 - t * 270.0 + (rng.random() - 0.5) * 4.0
        points.append((x, y, ground(x, y) - 0.6, "STREAM"))

    # Irregular topographic shots: a jittered grid with gaps, thicker near the stream.
    step = 7.0
    y = 2.0
    while y < HEIGHT - 2.0:
        x = 2.0
        while x < WIDTH - 2.0:
            if rng.random() < 0.88:
                jx = x + (rng.random() - 0.5) * step * 0.8
                jy = y + (rng.random() - 0.5) * step * 0.8
                points.append((jx, jy, ground(jx, jy), "TOPO"))
            x += step * (0.8 + 0.4 * rng.random())
        y += step * (0.85 + 0.3 * rng.random())
    for _ in range(300):
        t = rng.random()
        off = (rng.random() - 0.5) * 60.0
        x = 20.0 + t * 380.0 + off * 0.58
        y = 300.0 - t * 270.0 + off * 0.81
        if 0.0 < x < WIDTH and 0.0 < y < HEIGHT:
            points.append((x, y, ground(x, y), "TOPO"))

    # A few trees and spot heights.
    for _ in range(40):
        x, y = rng.random() * WIDTH, rng.random() * HEIGHT
        points.append((x, y, ground(x, y), "TREE"))

    with open(out_path, "w", newline="") as f:
        f.write("Name,Easting,Northing,Elevation,Description\r\n")
        for number, (x, y, z, code) in enumerate(points, start=1001):
            f.write("%d,%.3f,%.3f,%.3f,%s\r\n" % (number, E0 + x, N0 + y, z, code))
    print("wrote %d points to %s" % (len(points), out_path))


if __name__ == "__main__":
    main()
