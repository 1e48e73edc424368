#!/usr/bin/python3
"""Tests of tools/drawing_quality.py and tools/make_terrains.py on hand-made fixtures whose
figures are known: tiny drawings and dumps written here, run through the tool's command line.

Exits with 77 (skipped, for CTest) when numpy is missing.
"""
import json
import math
import os
import subprocess
import sys
import tempfile
import unittest
from fractions import Fraction

try:
    import numpy as np
except ImportError:
    print("numpy is missing (Debian's python3-numpy): skipped")
    sys.exit(77)

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(SOURCE, "tools", "drawing_quality.py")
TERRAINS = os.path.join(SOURCE, "tools", "make_terrains.py")
sys.path.insert(0, os.path.join(SOURCE, "tools"))
import drawing_quality  # noqa: E402


def dxf_text(contours=(), texts=()):
    """A drawing as morvex-batch writes it, cut down to the ENTITIES section.
    contours: (z, [(x, y), ...]); texts: dicts of layer, x, y, z, height, text, and optionally
    rotation (degrees), h (72) and v (73)."""
    out = ["  0", "SECTION", "  2", "ENTITIES"]
    for z, pts in contours:
        out += ["  0", "LWPOLYLINE", "  8", "MINOR_CONTOUR", "100", "AcDbPolyline",
                " 90", str(len(pts)), " 70", "0", " 38", repr(float(z))]
        for x, y in pts:
            out += [" 10", repr(float(x)), " 20", repr(float(y))]
    for t in texts:
        out += ["  0", "TEXT", "  8", t["layer"], "100", "AcDbText",
                " 10", repr(t["x"]), " 20", repr(t["y"]), " 30", repr(t.get("z", 0.0)),
                " 40", repr(t["height"]), "  1", t["text"]]
        if t.get("rotation"):
            out += [" 50", repr(t["rotation"])]
        if t.get("h"):
            out += [" 72", str(t["h"])]
        if t.get("h") or t.get("v"):
            out += [" 11", repr(t["x"]), " 21", repr(t["y"]), " 31", repr(t.get("z", 0.0))]
        out += ["100", "AcDbText"]
        if t.get("v"):
            out += [" 73", str(t["v"])]
    out += ["  0", "ENDSEC", "  0", "EOF"]
    return "\n".join(out) + "\n"


def label(x, y, z, rotation=0.0, height=1.0, text=None):
    """A middle-centred contour label (alignment 10: 72 = 1, 73 = 2)."""
    return {"layer": "CONTOUR_TEXT", "x": x, "y": y, "z": z, "height": height,
            "text": text if text is not None else "%.2f" % z, "rotation": rotation,
            "h": 1, "v": 2}


def polyline_dump(polylines):
    return "".join("%r,%d,%s\n" % (float(z), len(pts),
                                   ",".join("%r,%r" % (float(x), float(y)) for x, y in pts))
                   for z, pts in polylines)


# A square network 0..10 by 0..10, two triangles, the ground rising 1 per unit eastwards:
#
#   4 (0,10)---3 (10,10)
#     |      / |
#     |    /   |
#     |  /     |
#   1 (0,0)----2 (10,0)
POINTS = [(0.0, 0.0, 0.0), (10.0, 0.0, 10.0), (10.0, 10.0, 10.0), (0.0, 10.0, 0.0)]
TRIANGLES = [(1, 2, 3), (1, 3, 4)]


class Fixture:
    def __init__(self, folder, contours, texts=(), joined=None, points=POINTS,
                 triangles=TRIANGLES):
        self.paths = {"dxf": os.path.join(folder, "drawing.dxf")}
        with open(self.paths["dxf"], "w") as f:
            f.write(dxf_text(contours, texts))
        self.paths["points"] = os.path.join(folder, "points.txt")
        with open(self.paths["points"], "w") as f:
            for k, (x, y, z) in enumerate(points, start=1):
                f.write("%d,P%d,%r,%r,%r,\n" % (k, k, x, y, z))
        self.paths["tin"] = os.path.join(folder, "tin.txt")
        with open(self.paths["tin"], "w") as f:
            f.writelines("%d,%d,%d\n" % t for t in triangles)
        self.paths["joined"] = os.path.join(folder, "joined.txt")
        with open(self.paths["joined"], "w") as f:
            f.write(polyline_dump(joined if joined is not None else contours))

    def figures(self, interval=1.0):
        args = [sys.executable, TOOL, "--json", "--interval", repr(interval)]
        for option in ("dxf", "points", "tin", "joined"):
            args += ["--" + option, self.paths[option]]
        out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
        return json.loads(out)["figures"]


class DrawingQualityTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def figures(self, contours, texts=(), joined=None, interval=1.0, **network):
        return Fixture(self.folder.name, contours, texts, joined, **network).figures(interval)

    def test_crossings_between_levels(self):
        cases = [
            # name, drawn contours, crossings between levels, of them at a vertex or along
            ("an X of two levels", [(2, [(1, 1), (9, 9)]), (3, [(1, 9), (9, 1)])], 1, 0),
            ("an X of one level", [(2, [(1, 1), (9, 9)]), (2, [(1, 9), (9, 1)])], 0, 0),
            # The two meet at (5, 5), a vertex of both: once, not four times.
            ("touching at a shared vertex",
             [(2, [(1, 1), (5, 5), (9, 2)]), (3, [(1, 9), (5, 5), (9, 7)])], 1, 1),
            # Two pieces of one run along a piece of the other, up to its vertex.
            ("touching along a piece",
             [(2, [(1, 1), (5, 5), (9, 1)]), (3, [(1, 9), (5, 5), (9, 9)])], 1, 1),
            # A vertex of one lies on a piece of the other, which passes through it.
            ("a vertex on a piece",
             [(2, [(1, 1), (5, 5), (9, 1)]), (3, [(2, 9), (6.5, 3)])], 1, 1),
            ("apart", [(2, [(1, 1), (9, 1)]), (3, [(1, 2), (9, 2)])], 0, 0),
            ("a level crossing twice",
             [(2, [(1, 5), (5, 1), (9, 5)]), (3, [(1, 3), (9, 3)])], 2, 0),
        ]
        for name, contours, expected, touching in cases:
            with self.subTest(name):
                f = self.figures(contours, joined=[(2, [(1, 1), (2, 1)]), (3, [(1, 3), (2, 3)])])
                self.assertEqual(f["crossings between levels, drawn"], expected)
                self.assertEqual(f["  of them at a vertex or along a piece"], touching)
                self.assertEqual(f["  of them on the site"], expected)
                self.assertEqual(f["crossings between levels, joined"], 0)

    def test_crossing_off_the_site_is_not_on_it(self):
        f = self.figures([(2, [(11, 11), (19, 19)]), (3, [(11, 19), (19, 11)])])
        self.assertEqual(f["crossings between levels, drawn"], 1)
        self.assertEqual(f["  of them on the site"], 0)

    def test_self_crossing_counted_where_the_joined_line_has_none(self):
        loop = [(1, 1), (8, 1), (8, 8), (4, 8), (4, 0.5)]   # its last piece cuts its first
        straight = [(1, 1), (8, 1), (8, 8), (4, 8), (4, 2)]
        f = self.figures([(2, loop)], joined=[(2, straight)])
        self.assertEqual(f["contours crossing themselves, not joined"], 1)
        self.assertEqual(f["joined polylines crossing themselves"], 0)
        f = self.figures([(2, loop)], joined=[(2, loop)])
        self.assertEqual(f["contours crossing themselves, not joined"], 0)
        self.assertEqual(f["joined polylines crossing themselves"], 1)
        # Neither neighbouring pieces, nor the seam of a closed line, nor a repeated vertex
        # count as crossing.
        square = [(1, 1), (5, 1), (5, 1), (5, 5), (1, 5), (1, 1)]
        f = self.figures([(2, square)])
        self.assertEqual(f["joined polylines crossing themselves"], 0)

    def test_vertices_over_ground_off_their_level(self):
        # The ground's elevation is x: at level 4, x = 4.4 is 0.4 off, 4.6 is 0.6 off and
        # 2.9 is 1.1 off; (12, 5) lies off the network.
        f = self.figures([(4, [(4, 1), (4.4, 2), (4.6, 3), (2.9, 4), (12, 5)])])
        self.assertEqual(f["vertices off level > interval/2"], 2)
        self.assertAlmostEqual(f["  worst off level, m"], 1.1)
        self.assertEqual(f["vertices over no triangle"], 1)
        f = self.figures([(4, [(4, 1), (4.4, 2), (4.6, 3)])], interval=2.0)
        self.assertEqual(f["vertices off level > interval/2"], 0)

    def test_vertex_on_a_slivers_long_edge_lies_on_the_network(self):
        # A sliver of the sample's convex hull, 285 m long and 3 cm across. A contour's end
        # on its long edge, interpolated as the cut does, lies on the network although its
        # barycentric coordinate rounds to -8e-9.
        points = [(511902.178, 4122839.36, 115.442), (511883.439, 4122839.261, 115.252),
                  (512167.984, 4122840.328, 120.818)]
        t = (116.0 - 115.252) / (120.818 - 115.252)
        end = ((points[2][0] - points[1][0]) * t + points[1][0],
               (points[2][1] - points[1][1]) * t + points[1][1])
        f = self.figures([(116, [end, (511921.6, 4122839.43)])], points=points,
                         triangles=[(1, 2, 3)])
        self.assertEqual(f["vertices over no triangle"], 0)

    def test_fragments_and_loops_left_open(self):
        cases = [
            # name, contour, open < 1 cm, of them with an end inside, all < 1 cm, loops open
            ("an open fragment inside", [(5, 5), (5.004, 5.002)], 1, 1, 1, 0),
            ("an open fragment on the border", [(5, 0), (5.005, 0)], 1, 0, 1, 0),
            ("a fragment within the join tolerance", [(5, 5), (5.0004, 5.0002)], 0, 0, 1, 0),
            ("a long open line", [(5, 5), (6, 6)], 0, 0, 0, 0),
            ("a loop left open by 3 mm",
             [(2, 2), (8, 2), (8, 8), (2, 8), (2, 2.003)], 0, 0, 0, 1),
            ("a closed loop", [(2, 2), (8, 2), (8, 8), (2, 8), (2, 2.0005)], 0, 0, 0, 0),
        ]
        for name, pts, short_open, inside, short, loops in cases:
            with self.subTest(name):
                f = self.figures([(5, pts)])
                self.assertEqual(f["open contours < 1 cm"], short_open)
                self.assertEqual(f["  with an end inside the network"], inside)
                self.assertEqual(f["contours < 1 cm (open or within 1 mm)"], short)
                self.assertEqual(f["loops left open by a gap < 1 cm"], loops)

    def test_labels(self):
        line2 = (2, [(0, 2), (10, 2)])
        line3 = (3, [(0, 3.2), (10, 3.2)])
        tiny = (4, [(1, 9), (2, 9)])
        # A label "2.00" of height 1 is 3.2 long: its box is 3.2 by 1 about its centre.
        crowded = [(2, [(0, 2.8), (10, 2.8)]), line3, (3, [(0, 3.6), (10, 3.6)])]
        cases = [
            # name, contours, labels, labelled, overlapping, over another level,
            # over any other contour, on a line shorter than its text
            ("alone", [line2, line3], [label(2, 2, 2)], 1, 0, 0, 0, 0),
            # The box on the line at 3.2 reaches from 2.7 to 3.7 (over the level 2 line at 2.8
            # and the other level 3 line at 3.6), the one on the line at 3.6 from 3.1 to 4.1.
            ("over another level and another line of its own", crowded,
             [label(5, 3.2, 3), label(5, 3.6, 3)], 2, 2, 1, 2, 0),
            # Turned a quarter, the box of the label at x 5 reaches y 0.4 to 3.6 and so
            # crosses the level 3 line; unturned it would not.
            ("turned", [line2, line3], [label(5, 2, 2, rotation=90.0)], 1, 0, 1, 1, 0),
            ("boxes side by side, touching", [line2],
             [label(2, 2, 2), label(5.2, 2, 2)], 1, 0, 0, 0, 0),
            ("boxes overlapping", [line2], [label(2, 2, 2), label(5, 2, 2)], 1, 2, 0, 0, 0),
            ("on a line shorter than the text", [tiny], [label(1.5, 9, 4)], 1, 0, 0, 0, 1),
            ("a label of no line", [line2], [label(5, 6, 2)], 0, 0, 0, 0, 0),
        ]
        for name, contours, labels, labelled, over, level, other, too_long in cases:
            with self.subTest(name):
                f = self.figures(contours, labels)
                self.assertEqual(f["labels"], len(labels))
                self.assertEqual(f["contours labelled"], labelled)
                self.assertEqual(f["labels overlapping a label"], over)
                self.assertEqual(f["labels over a contour of another level"], level)
                self.assertEqual(f["labels over any other contour"], other)
                self.assertEqual(f["labels on a contour shorter than the text"], too_long)
        f = self.figures([line2, line3], [label(5, 6, 2)])
        self.assertEqual(f["labels on no contour of their level"], 1)

    def test_label_box_follows_its_justification(self):
        # Middle-left (72 = 0, 73 = 2): the box runs from the alignment point to the right,
        # so a line 1 to the left of it is clear and one 1 to the right is not.
        left = {"layer": "CONTOUR_TEXT", "x": 5.0, "y": 2.0, "z": 2.0, "height": 1.0,
                "text": "2.00", "v": 2}
        vertical = [(2, [(0, 2), (10, 2)]), (3, [(4, 1), (4, 3)])]
        self.assertEqual(self.figures(vertical, [left])["labels over any other contour"], 0)
        vertical = [(2, [(0, 2), (10, 2)]), (3, [(6, 1), (6, 3)])]
        self.assertEqual(self.figures(vertical, [left])["labels over any other contour"], 1)

    def test_seam_turns(self):
        square = [(2, 2), (8, 2), (8, 8), (2, 8), (2, 2)]
        circle = [(5 + 3 * math.cos(2 * math.pi * k / 36), 5 + 3 * math.sin(2 * math.pi * k / 36))
                  for k in range(37)]
        f = self.figures([(4, square), (5, circle), (6, [(1, 1), (2, 1)])])
        self.assertEqual(f["closed contours"], 2)
        self.assertEqual(f["  seam turning > 30 deg"], 1)

    def test_point_texts(self):
        def text(x, y):  # left-justified on the baseline, "1.00" 3.2 long and 1 high
            return {"layer": "POINT_ELEV", "x": x, "y": y, "height": 1.0, "text": "1.00"}

        cases = [
            ("overlapping along", [text(0, 0), text(3.1, 0)], 2),
            ("touching ends", [text(0, 0), text(3.2, 0)], 0),
            ("one above the other, overlapping", [text(0, 0), text(1, 0.9)], 2),
            ("one above the other, clear", [text(0, 0), text(1, 1.1)], 0),
            ("three in a row, the middle one overlapping both",
             [text(0, 0), text(3, 0), text(6, 0)], 3),
        ]
        for name, texts, expected in cases:
            with self.subTest(name):
                f = self.figures([(4, [(1, 1), (2, 2)])], texts)
                self.assertEqual(f["point texts"], len(texts))
                self.assertEqual(f["point texts overlapping a point text"], expected)

    def test_orientation_is_exact_near_collinear_points(self):
        # Points within a few units in the last place of the line through (12, 12) and
        # (24, 24), where orientation in doubles alone gets signs wrong.
        u = 2.0 ** -53
        ax, ay, bx, by, cx, cy = [], [], [], [], [], []
        for i in range(64):
            for j in range(64):
                ax.append(0.5 + i * u)
                ay.append(0.5 + j * u)
                bx.append(12.0)
                by.append(12.0)
                cx.append(24.0)
                cy.append(24.0)
        got = drawing_quality.orient(*(np.array(v) for v in (ax, ay, bx, by, cx, cy)))
        for k in range(len(ax)):
            d = ((Fraction(ax[k]) - Fraction(cx[k])) * (Fraction(by[k]) - Fraction(cy[k]))
                 - (Fraction(ay[k]) - Fraction(cy[k])) * (Fraction(bx[k]) - Fraction(cx[k])))
            self.assertEqual(int(got[k]), (d > 0) - (d < 0), (ax[k], ay[k]))

    def test_grid_pairs_match_every_pair(self):
        # Boxes of mixed sizes at survey-size coordinates: the grid gives exactly the pairs
        # that a test of every pair gives, each once.
        rng = np.random.default_rng(7)
        n = 400
        x = 512000.0 + rng.uniform(0, 100, n)
        y = 4123000.0 + rng.uniform(0, 100, n)
        w = rng.choice([0.0, 0.5, 3.0, 40.0], n)
        boxes = (x, y, x + w, y + rng.uniform(0, 2, n))
        got = set()
        for i, j in drawing_quality.box_pairs(boxes):
            for pair in zip(i.tolist(), j.tolist()):
                self.assertNotIn(pair, got)
                got.add(pair)
        expected = {(i, j) for i in range(n) for j in range(i + 1, n)
                    if boxes[0][i] <= boxes[2][j] and boxes[0][j] <= boxes[2][i]
                    and boxes[1][i] <= boxes[3][j] and boxes[1][j] <= boxes[3][i]}
        self.assertEqual(got, expected)


class MakeTerrainsTest(unittest.TestCase):
    def make(self, *args):
        return subprocess.run([sys.executable, TERRAINS] + list(args), check=True,
                              capture_output=True, text=True).stdout

    def test_same_seed_same_file(self):
        for kind, options in (("lidar", ["--size", "20"]), ("quarry", []),
                              ("dense", ["--points", "2000"])):
            with self.subTest(kind):
                first = self.make(kind, "--seed", "5", *options)
                self.assertEqual(first, self.make(kind, "--seed", "5", *options))
                self.assertNotEqual(first, self.make(kind, "--seed", "6", *options))

    def test_lidar_heights_are_whole_metres(self):
        rows = self.make("lidar", "--size", "20").splitlines()[1:]
        self.assertEqual(len(rows), 21 * 21)
        heights = [float(r.split(",")[2]) for r in rows]
        self.assertTrue(all(z == round(z) for z in heights))
        self.assertGreater(len(set(heights)), 1)

    def test_quarry_has_shots_just_off_a_level(self):
        rows = [r.split(",") for r in self.make("quarry").splitlines()[1:]]
        off = [float(r[3]) for r in rows if len(r[3].split(".")[1]) == 3]
        self.assertTrue(off)
        for z in off:
            self.assertTrue(0.0009 < abs(z - round(z)) < 0.0022, z)


if __name__ == "__main__":
    unittest.main()
