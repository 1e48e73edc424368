#!/usr/bin/env python3
"""Writes the coded copy of the bundled sample, data/SampleG-coded.csv, and its code table,
data/SampleG-codes.csv, from data/SampleG.scv (which stays as it is).

The sample's descriptions are already field codes. The road was shot in cross-sections, one
line of points a section from the left toe of slope to the right one: TOE, SH (shoulder), EP
(edge of pavement), CL (centre line), EP, SH, TOE. EP, SH and TOE therefore run along two lines
each, one either side of the road; the copy numbers them by the side of the centre line they
lie on, looking along the road in the order of its sections: 1 on the left, 2 on the right
(EP1 and EP2, ...). CL runs along one line and stays as it is.

The stream bed (STREAM) runs under the road, where the sample has shots of it at the bed's
height between the road's toes. A breakline cannot pass under another one in a TIN, so the
stream stops at the road: STREAM1 up to the last shot before it meets a road line, STREAM2 from
the first shot after the last such meeting, and the shots in between become CULV (a culvert
invert), a plain point. The script checks that no two segments of the strings cross or touch
in plan, so that the copy triangulates with every string kept.

Only the description field changes; every other byte of each line is the original's.

Usage: tools/make_coded_sample.py [SOURCE [CODED [TABLE]]]
"""
import sys

ROAD_SIDES = ("TOE", "SH", "EP")  # the codes that run along both sides of the road
ROAD_CODES = ROAD_SIDES + ("CL",)

TABLE = """\
# What the codes of SampleG-coded.csv mean; see "Breaklines and boundaries from point codes"
# in the README. EP1, EP2, ... are strings of EP through their number.
code,kind
CL,breakline
EP,breakline
SH,breakline
TOE,breakline
STREAM,breakline
CULV,point
TOPO,point
TREE,point
"""


def read_points(path):
    """The lines of the file (without their CR LF) and, for each point line, (index, x, y, code)."""
    with open(path, "rb") as f:
        text = f.read().decode("ascii")
    assert text.endswith("\r\n")
    lines = text[:-2].split("\r\n")
    points = []
    for index, line in enumerate(lines[1:], start=1):
        name, x, y, z, code = line.split(",")
        points.append((index, float(x), float(y), code))
    return lines, points


def cross(ax, ay, bx, by):
    return ax * by - ay * bx


def side_of_centre_line(x, y, centre):
    """1 when (x, y) lies left of the centre line near it, looking along it, 2 when right."""
    k = min(range(len(centre)), key=lambda i: (centre[i][0] - x) ** 2 + (centre[i][1] - y) ** 2)
    a = centre[max(k - 1, 0)]
    b = centre[min(k + 1, len(centre) - 1)]
    c = centre[k]
    s = cross(b[0] - a[0], b[1] - a[1], x - c[0], y - c[1])
    assert abs(s) > 1e-6, "a point on the centre line"
    return 1 if s > 0 else 2


def segments_meet(p, q, r, s):
    """True when the closed segments pq and rs have a point in common (plan)."""
    def orient(a, b, c):
        v = cross(b[0] - a[0], b[1] - a[1], c[0] - a[0], c[1] - a[1])
        return (v > 0) - (v < 0)

    def within(a, b, c):  # c on the line of ab: within its box
        return min(a[0], b[0]) <= c[0] <= max(a[0], b[0]) and \
            min(a[1], b[1]) <= c[1] <= max(a[1], b[1])

    o1, o2, o3, o4 = orient(p, q, r), orient(p, q, s), orient(r, s, p), orient(r, s, q)
    if o1 != o2 and o3 != o4 and o1 * o2 <= 0 and o3 * o4 <= 0:
        return True
    return (o1 == 0 and within(p, q, r)) or (o2 == 0 and within(p, q, s)) or \
        (o3 == 0 and within(r, s, p)) or (o4 == 0 and within(r, s, q))


def string_segments(strings):
    """(string name, k, start, end) for every segment of every string."""
    out = []
    for name, pts in strings.items():
        for k in range(len(pts) - 1):
            out.append((name, k, pts[k], pts[k + 1]))
    return out


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else "data/SampleG.scv"
    coded_path = sys.argv[2] if len(sys.argv) > 2 else "data/SampleG-coded.csv"
    table_path = sys.argv[3] if len(sys.argv) > 3 else "data/SampleG-codes.csv"
    lines, points = read_points(source)
    codes = {index: code for index, _, _, code in points}
    xy = {index: (x, y) for index, x, y, _ in points}

    centre = [(x, y) for _, x, y, code in points if code == "CL"]
    road = {"CL": [index for index, _, _, code in points if code == "CL"]}
    for index, x, y, code in points:
        if code in ROAD_SIDES:
            name = code + str(side_of_centre_line(x, y, centre))
            codes[index] = name
            road.setdefault(name, []).append(index)
    for name, members in road.items():
        assert len(members) == len(centre), name

    # The stream, cut where it meets the road.
    stream = [index for index, _, _, code in points if code == "STREAM"]
    road_segments = string_segments({n: [xy[i] for i in m] for n, m in road.items()})
    meets = [k for k in range(len(stream) - 1)
             if any(segments_meet(xy[stream[k]], xy[stream[k + 1]], a, b)
                    for _, _, a, b in road_segments)]
    assert meets, "the stream does not meet the road"
    first, last = meets[0], meets[-1] + 1  # stream[first] and stream[last] are the last and
    # first shots off the road
    for k, index in enumerate(stream):
        codes[index] = "STREAM1" if k <= first else "STREAM2" if k >= last else "CULV"

    # No two segments of the strings may meet but at the points they share in one string.
    strings = dict(road)
    strings["STREAM1"] = stream[:first + 1]
    strings["STREAM2"] = stream[last:]
    segments = string_segments({n: [xy[i] for i in m] for n, m in strings.items()})
    for u in range(len(segments)):
        for v in range(u + 1, len(segments)):
            (n1, k1, p, q), (n2, k2, r, s) = segments[u], segments[v]
            if n1 == n2 and abs(k1 - k2) == 1:
                continue  # neighbours share a point
            assert not segments_meet(p, q, r, s), (n1, k1, n2, k2)

    out = [lines[0]]
    for index in range(1, len(lines)):
        fields = lines[index].split(",")
        fields[4] = codes[index]
        out.append(",".join(fields))
    with open(coded_path, "w", newline="") as f:
        f.write("\r\n".join(out) + "\r\n")
    with open(table_path, "w", newline="") as f:
        f.write(TABLE)
    print("wrote %d points to %s: %d strings, %d culvert shots; code table %s" % (
        len(points), coded_path, len(strings), last - first - 1, table_path))


if __name__ == "__main__":
    main()
