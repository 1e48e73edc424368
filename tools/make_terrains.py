#!/usr/bin/python3
"""Writes test surveys that the bundled sample does not cover, as points files for morvex-batch.

    make_terrains.py KIND [-o OUTPUT] [--seed N] [options of the kind]

Kinds:
  lidar    a LiDAR-like grid: a shot every --spacing metres (1) over --size metres square
           (200), gently rolling ground with a stream in a channel 2.5 m deep and noise of up
           to --noise metres (0.35), heights rounded to whole metres; written as X,Y,Z with a
           header line, the points shuffled as a scan gives them (--rows: row by row);
  quarry   a benched open pit: --benches faces (4) of --face-height metres (6), each near
           vertical (about --face-width metres in plan, 0.6), with flat benches of
           --bench-width metres (9) between them at whole-metre levels, cut into gently sloping
           ground. Crest and toe of every face are shot every 2 m, the faces themselves at
           three heights between; a share of these shots (--off-level, 0.25) lie 1 to 2 mm off
           a whole-metre level (elevations to the millimetre there, to the centimetre
           everywhere else);
  dense    a dense topographic survey of about --points shots (100000) on a jittered grid:
           hills, a valley, a terrace scarp and a road embankment, centimetre elevations.

Coordinates are in metres, eastings near 512000 and northings near 4123000 (millimetre
decimals), in the shape Name,X,Y,Z,Description unless said otherwise. The output depends only
on the arguments: the same file on every machine and Python version (the noise comes from
random.Random(seed).random() alone). OUTPUT defaults to standard output.
"""
import argparse
import math
import random
import sys

E0, N0 = 512000.0, 4123000.0


class Noise:
    """Uniform and smooth noise from random.Random.random() only (stable across versions)."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        # A few random plane waves make a smooth, repeatable ripple.
        self.waves = [(self.uniform(0.0, 2 * math.pi), self.uniform(25.0, 70.0),
                       self.uniform(0.0, 2 * math.pi)) for _ in range(6)]

    def uniform(self, lo, hi):
        return lo + (hi - lo) * self.rng.random()

    def ripple(self, x, y):
        """Smooth ground ripple in [-1, 1]."""
        s = 0.0
        for angle, wavelength, phase in self.waves:
            u = x * math.cos(angle) + y * math.sin(angle)
            s += math.sin(2 * math.pi * u / wavelength + phase)
        return s / len(self.waves)


def lidar(args, out):
    noise = Noise(args.seed)
    n = int(round(args.size / args.spacing))
    rows = []
    for j in range(n + 1):
        for i in range(n + 1):
            x, y = i * args.spacing, j * args.spacing
            z = (104.0 + 0.025 * x - 0.015 * y
                 + 3.5 * math.exp(-((x - 0.6 * args.size) ** 2 + (y - 0.55 * args.size) ** 2)
                                  / (2 * (0.22 * args.size) ** 2))
                 + 1.6 * noise.ripple(x, y)
                 + noise.uniform(-args.noise, args.noise))
            # A stream meanders across in a channel 2.5 m deep, its banks about 1:1.
            off = abs(y - 0.45 * args.size - 18.0 * math.sin(x / 31.0))
            z -= 2.5 * min(1.0, max(0.0, (5.0 - off) / 1.7))
            rows.append("%.3f,%.3f,%.2f\r\n" % (E0 + x, N0 + y, round(z)))
    if not args.rows:
        # A LiDAR tile's ground points come in the order of the scan, not row by row. The order
        # matters on a grid: its squares are cocircular, and the order in which their corners
        # are inserted picks their diagonals.
        for k in range(len(rows) - 1, 0, -1):
            m = int(noise.rng.random() * (k + 1))
            rows[k], rows[m] = rows[m], rows[k]
    out.write("Easting,Northing,Elevation\r\n")
    out.writelines(rows)
    return len(rows)


def quarry(args, out):
    noise = Noise(args.seed)
    b = args.benches
    rim_a, rim_b = 70.0, 50.0  # the rim's half-axes: a rounded rectangle
    margin = 25.0
    width, height = 2 * (rim_a + margin), 2 * (rim_b + margin)
    cx, cy = width / 2, height / 2

    def natural(x, y):
        return 152.0 + 0.03 * x + 0.012 * y + 0.4 * noise.ripple(x, y)

    # Benches are laid out at whole-metre levels: the crest of the first face lies level all
    # round, a whole metre below the ground at the pit's centre.
    rim_z = float(round(natural(cx, cy) - 1.0))

    def inset(x, y):
        """How far inside the rim (x, y) lies (negative outside), in metres across the short
        axis: the rim is a superellipse and the point at inset d lies on the rim's shape shrunk
        by the factor 1 - d / min(rim_a, rim_b)."""
        u, v = abs(x - cx) / rim_a, abs(y - cy) / rim_b
        r = (u ** 4 + v ** 4) ** 0.25
        return (1.0 - r) * min(rim_a, rim_b)

    step = args.face_width + args.bench_width

    def ground(x, y):
        d = inset(x, y)
        if d < 0.0:
            # Outside the pit the ground falls to the rim over 5 m.
            return natural(x, y) + (rim_z - natural(x, y)) * max(0.0, 1.0 + d / 5.0)
        k = min(int(d // step), b - 1)
        top = rim_z - k * args.face_height
        into = d - k * step
        if into < args.face_width:
            return top - args.face_height * into / args.face_width
        toe = top - args.face_height
        if k == b - 1:
            return toe - 0.01 * (into - args.face_width)  # the floor, falling 1 % inward
        # A bench lies at its crest's level and falls 5 cm towards the drain along the foot of
        # the face behind it.
        return toe - 0.05 * (1.0 - (into - args.face_width) / args.bench_width)

    points = []

    def add(x, y, z, code):
        points.append((x, y, z, code))

    def ring_point(d, t):
        """The point at inset d and angle t: the rim's shape shrunk by d."""
        a, bb = rim_a - d * rim_a / min(rim_a, rim_b), rim_b - d * rim_b / min(rim_a, rim_b)
        c, s = math.cos(t), math.sin(t)
        # Superellipse of exponent 4 through its parametric form.
        return (cx + a * math.copysign(abs(c) ** 0.5, c), cy + bb * math.copysign(abs(s) ** 0.5, s))

    def shot_z(z, level):
        """A shot on a crest, toe or face at about z: some (--off-level) 1 to 2 mm off the
        whole-metre level next to it, written to the millimetre; the rest to the centimetre,
        within 2 cm of z."""
        if noise.rng.random() < args.off_level:
            return round(level + noise.uniform(0.001, 0.0021) * (
                1 if noise.rng.random() < 0.5 else -1), 3)
        return round(z + noise.uniform(-0.02, 0.02), 2)

    for k in range(b):
        top = rim_z - k * args.face_height
        crest, toe = k * step, k * step + args.face_width
        perimeter = 2 * math.pi * max(rim_a, rim_b) * (1.0 - crest / max(rim_a, rim_b))
        count = max(24, int(perimeter / 2.0))
        for i in range(count):
            t = 2 * math.pi * (i + 0.5 * noise.rng.random()) / count
            x, y = ring_point(crest + 0.02, t)
            add(x, y, shot_z(top, top), "CREST")
            x, y = ring_point(toe + 0.02, t)
            add(x, y, shot_z(top - args.face_height, top - args.face_height), "TOE")
            # Three shots down the face.
            for frac in (0.25, 0.5, 0.75):
                z = top - frac * args.face_height + noise.uniform(-0.3, 0.3)
                z = shot_z(z, round(z))
                d = crest + (top - z) / args.face_height * args.face_width
                x, y = ring_point(d, t + 0.5 * 2 * math.pi / count)
                add(x, y, z, "FACE")

    # Benches, floor and the ground round the pit: a jittered grid, no shot on a face.
    spacing = 4.0
    y = spacing / 2
    while y < height:
        x = spacing / 2
        while x < width:
            px = x + noise.uniform(-0.35, 0.35) * spacing
            py = y + noise.uniform(-0.35, 0.35) * spacing
            d = inset(px, py)
            m = d % step
            # Keep half a metre off every crest and toe: those are shot along their lines.
            near_face = -0.5 < d < b * step and (m < args.face_width + 0.5 or m > step - 0.5)
            if not near_face:
                add(px, py, round(ground(px, py) + noise.uniform(-0.02, 0.02), 2),
                    "BENCH" if d >= 0.0 else "TOPO")
            x += spacing
        y += spacing

    out.write("Name,Easting,Northing,Elevation,Description\r\n")
    for number, (x, y, z, code) in enumerate(points, start=1):
        digits = 3 if round(z, 2) != z else 2
        out.write("Q%d,%.3f,%.3f,%.*f,%s\r\n" % (number, E0 + x, N0 + y, digits, z, code))
    return len(points)


def dense(args, out):
    noise = Noise(args.seed)
    # A square site with one shot every `step` metres (jittered) gives about args.points shots.
    side = 1.9 * math.sqrt(args.points)
    step = side / math.sqrt(args.points)

    def ground(x, y):
        z = 118.0 + 0.02 * x + 0.01 * y
        z += 16.0 * math.exp(-((x - 0.7 * side) ** 2 + (y - 0.65 * side) ** 2)
                             / (2 * (0.16 * side) ** 2))
        z += 9.0 * math.exp(-((x - 0.25 * side) ** 2 + (y - 0.3 * side) ** 2)
                            / (2 * (0.12 * side) ** 2))
        # A valley from the north-west corner to the south-east one.
        across = (x + y - side) / math.sqrt(2.0)
        z -= 6.0 * math.exp(-(across ** 2) / (2 * (0.06 * side) ** 2))
        # A terrace scarp 2.5 m high across the west half.
        z += 2.5 / (1.0 + math.exp(-(y - 0.45 * side - 0.1 * x) / 1.5)) * (x < 0.5 * side)
        z += 1.2 * noise.ripple(x, y)
        # A road on an embankment 1.5 m high along y = 0.8 side.
        road = abs(y - 0.8 * side - 0.05 * x)
        if road < 12.0:
            z += 1.5 * min(1.0, (12.0 - road) / 5.0)
        return z

    out.write("Name,Easting,Northing,Elevation,Description\r\n")
    count = 0
    n = int(side / step)
    for j in range(n):
        for i in range(n):
            x = (i + 0.5 + noise.uniform(-0.4, 0.4)) * step
            y = (j + 0.5 + noise.uniform(-0.4, 0.4)) * step
            count += 1
            out.write("D%d,%.3f,%.3f,%.2f,TOPO\r\n" % (count, E0 + x, N0 + y, ground(x, y)))
    return count


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("kind", choices=("lidar", "quarry", "dense"))
    ap.add_argument("-o", "--output", help="the points file to write (default: standard output)")
    ap.add_argument("--seed", type=int, default=1, help="seed of the noise (default 1)")
    ap.add_argument("--size", type=float, default=200.0, help="lidar: side of the square, m")
    ap.add_argument("--spacing", type=float, default=1.0, help="lidar: grid spacing, m")
    ap.add_argument("--noise", type=float, default=0.35,
                    help="lidar: largest noise on a height before it is rounded, m")
    ap.add_argument("--rows", action="store_true", help="lidar: write the grid row by row")
    ap.add_argument("--benches", type=int, default=4, help="quarry: number of faces")
    ap.add_argument("--face-height", type=float, default=6.0, help="quarry: face height, m")
    ap.add_argument("--face-width", type=float, default=0.6, help="quarry: face width in plan, m")
    ap.add_argument("--off-level", type=float, default=0.25,
                    help="quarry: share of face shots 1 to 2 mm off a whole-metre level")
    ap.add_argument("--bench-width", type=float, default=9.0, help="quarry: bench width, m")
    ap.add_argument("--points", type=int, default=100000, help="dense: about this many shots")
    args = ap.parse_args()

    out = open(args.output, "w", newline="") if args.output else sys.stdout
    try:
        count = {"lidar": lidar, "quarry": quarry, "dense": dense}[args.kind](args, out)
    finally:
        if args.output:
            out.close()
    print("wrote %d points%s" % (count, " to " + args.output if args.output else ""),
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
