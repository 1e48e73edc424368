#!/usr/bin/env python3
"""Writes data/SampleG-stockpile.csv, a second survey of the bundled sample's site after a
stockpile was tipped on it, from data/SampleG.scv (which stays as it is). It is the base of the
README's volume example.

The pile stands on flat ground in the west of the site, away from the road and the stream: a
round heap whose toe is a circle of 25 m radius about (511840, 4123000), whose sides rise
straight to a crest circle of 8 m radius at 124.00 m and whose top is a shallow dome 0.30 m
high. The second survey keeps every shot of the first outside the toe (25.5 m, so that none is
left between the toe and the sides) as it stands, line for line, and shoots the pile after
them: rings at the toe, on the sides and at the crest, and the top on a 3 m grid. A toe shot
lies on the old ground: its height is the inverse-distance mean (power 2) of the first survey's
shots within 12 m. The pile shots are numbered from 9001 and described as "PILE toe", "PILE",
"PILE crest" and "PILE top".

The heap above the old ground is some 6,500 m3: a little less than the truncated cone of 25 m
and 8 m radii and about 7.4 m height (6,900 m3), since the survey's triangles are chords of its
round sides.

Usage: tools/make_stockpile_sample.py [SOURCE [TARGET]]
"""
import math
import sys

CENTRE = (511840.0, 4123000.0)
TOE_RADIUS = 25.0
CREST_RADIUS = 8.0
CREST_LEVEL = 124.0
DOME = 0.30
KEEP_BEYOND = 25.5
# The rings: radius and shots a ring, from the toe in; the sides between toe and crest.
RINGS = ((25.0, 40), (21.0, 36), (16.5, 32), (12.0, 28), (8.0, 24))
TOP_SPACING = 3.0
GROUND_REACH = 12.0
FIRST_NAME = 9001


def read_points(path):
    """The header, the lines (without their CR LF) and each point as (x, y, z)."""
    with open(path, "rb") as f:
        text = f.read().decode("ascii")
    assert text.endswith("\r\n")
    lines = text[:-2].split("\r\n")
    points = []
    for line in lines[1:]:
        _, x, y, z, _ = line.split(",")
        points.append((float(x), float(y), float(z)))
    return lines[0], lines[1:], points


def ground(points, x, y):
    """The old ground's height at (x, y): the inverse-distance mean of the shots near it."""
    weights = 0.0
    total = 0.0
    for px, py, pz in points:
        d2 = (px - x) ** 2 + (py - y) ** 2
        if d2 > GROUND_REACH**2:
            continue
        if d2 == 0.0:
            return pz
        weights += 1.0 / d2
        total += pz / d2
    assert weights > 0.0, "no shot near the toe"
    return total / weights


def pile_shots(points):
    """(x, y, z, description) of the pile's shots, ring by ring from the toe, then the top."""
    cx, cy = CENTRE
    shots = []
    toe_count = RINGS[0][1]
    toe = []
    for i in range(toe_count):
        angle = 2.0 * math.pi * i / toe_count
        x = cx + TOE_RADIUS * math.cos(angle)
        y = cy + TOE_RADIUS * math.sin(angle)
        toe.append((angle, ground(points, x, y)))
        shots.append((x, y, toe[-1][1], "PILE toe"))

    def toe_level(angle):
        """The toe's height at an angle, between the toe shots either side."""
        step = 2.0 * math.pi / toe_count
        i = int(angle // step) % toe_count
        f = (angle - i * step) / step
        return toe[i][1] * (1.0 - f) + toe[(i + 1) % toe_count][1] * f

    for radius, count in RINGS[1:]:
        for i in range(count):
            # Each ring turned by half a step, so that the sides are not shot in spokes.
            angle = 2.0 * math.pi * (i + 0.5 * (count % 2 == 0)) / count
            f = (radius - CREST_RADIUS) / (TOE_RADIUS - CREST_RADIUS)
            z = CREST_LEVEL + (toe_level(angle) - CREST_LEVEL) * f
            description = "PILE crest" if radius == CREST_RADIUS else "PILE"
            shots.append((cx + radius * math.cos(angle), cy + radius * math.sin(angle), z,
                          description))
    steps = int(CREST_RADIUS // TOP_SPACING)
    for j in range(-steps, steps + 1):
        for i in range(-steps, steps + 1):
            r = math.hypot(i * TOP_SPACING, j * TOP_SPACING)
            if r >= CREST_RADIUS - 1.0:
                continue
            z = CREST_LEVEL + DOME * (1.0 - (r / CREST_RADIUS) ** 2)
            shots.append((cx + i * TOP_SPACING, cy + j * TOP_SPACING, z, "PILE top"))
    return shots


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else "data/SampleG.scv"
    target = sys.argv[2] if len(sys.argv) > 2 else "data/SampleG-stockpile.csv"
    header, lines, points = read_points(source)
    cx, cy = CENTRE
    kept = [line for line, (x, y, _) in zip(lines, points)
            if math.hypot(x - cx, y - cy) > KEEP_BEYOND]
    out = [header] + kept
    for n, (x, y, z, description) in enumerate(pile_shots(points), start=FIRST_NAME):
        out.append(f"{n},{x:.3f},{y:.3f},{z:.3f},{description}")
    with open(target, "wb") as f:
        f.write(("\r\n".join(out) + "\r\n").encode("ascii"))
    print(f"{target}: {len(kept)} of {len(lines)} shots kept, {len(out) - 1 - len(kept)} "
          f"pile shots added")


if __name__ == "__main__":
    main()
