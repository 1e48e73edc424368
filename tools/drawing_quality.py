#!/usr/bin/python3
"""Measures what a surveyor would see wrong in a contour drawing: crossings, stray vertices,
fragments, crowded labels and texts.

Reads one run's drawing (the DXF that morvex-batch writes) and its stage dumps, or makes them
itself by running morvex-batch (--batch and --csv), and prints the figures below as a table, or
as JSON with --json. --combine prints the figures of several JSON files side by side.

    drawing_quality.py --batch BIN --csv POINTS --interval I [--major M] [-- BATCH-OPTIONS]
    drawing_quality.py --dxf D --points P --tin T --interval I [--joined J] [--smoothed S]
                       [--site-tin T2]
    drawing_quality.py --combine A.json B.json ...

The dumps are morvex-batch's --dump points, tin and joined (standard output saved to a file);
--site-tin is --dump tin with --max-edge auto, the ground the survey covers. The contours are
the DXF's polylines on MAJOR_CONTOUR and MINOR_CONTOUR (or those of --smoothed), in drawing
order, which is the order of the joined polylines. Figures:

  crossings      points where a drawn contour crosses or touches one of another level (and of
                 those, how many meet at a vertex or along a piece rather than across the inside
                 of both pieces, and how many lie on the site: in a triangle of --site-tin, else
                 of --tin);
                 the same for the joined polylines (the network's own, which never cross);
                 drawn polylines that cross themselves where their joined polyline does not
                 (pieces next to each other along the line are not compared);
  off level      drawn vertices over ground (the TIN's plane at the vertex) more than half an
                 interval from their level, with the worst, and the vertices over no triangle;
  fragments      open polylines shorter than 1 cm, those of them with an end inside the network
                 (on no edge of one triangle only), every polyline shorter than 1 cm (also those
                 whose ends are within the 1 mm join tolerance), and closed loops left open: an
                 open polyline of at least 1 cm whose ends are less than 1 cm apart;
  labels         TEXT on CONTOUR_TEXT: the share of contours with a label (a label belongs to
                 the contour of its elevation nearest to its alignment point), labels whose box
                 overlaps another label's, whose box crosses a contour of another level, or any
                 contour but its own, labels on a contour shorter than their text;
  seams          closed contours (ends within 1 mm) whose direction turns by more than 30
                 degrees at the seam, between the last piece and the first;
  point texts    texts on POINT_ELEV whose box overlaps another's, or a contour label's.

A text's box is 0.8 x height per character long and one height high, placed by its justification
(group codes 72 and 73) about its alignment point (11, 21), or from its insertion point (10, 20)
when it is left-justified on the baseline, and turned by its rotation (50); a middle-centred
label's box is centred on its alignment point. Boxes that only touch do not overlap, and a
contour that only touches a box does not cross it.

Crossing tests are exact: each orientation is evaluated in doubles and, when the result lies
within Shewchuk's error bound of zero (orient2d's ccwerrboundA), again in rational arithmetic on
the coordinates as read. A crossing that falls on a vertex of a polyline is counted once. Every
search goes through a grid index (segments, triangles and boxes by their bounding boxes), so a
survey of 10^5 points takes seconds.

Needs Debian's python3 and python3-numpy.
"""
import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
from fractions import Fraction

import numpy as np

CONTOUR_LAYERS = ("MAJOR_CONTOUR", "MINOR_CONTOUR")
LABEL_LAYER = "CONTOUR_TEXT"
POINT_TEXT_LAYER = "POINT_ELEV"
CHAR_WIDTH = 0.8      # text length per character, in text heights
SHORT = 0.01          # a fragment: shorter than 1 cm
JOIN_TOLERANCE = 0.001
SEAM_LIMIT = 30.0     # degrees
ON_EDGE = 1e-6        # a polyline end this close to a boundary edge lies on it
PAIR_CHUNK = 4_000_000

# Shewchuk's error bound of orient2d's first, floating-point stage.
_EPS = 2.0 ** -53
CCW_BOUND = (3.0 + 16.0 * _EPS) * _EPS


# ---------------------------------------------------------------------------------------------
# Reading

class Text:
    __slots__ = ("x", "y", "z", "height", "rotation", "h_just", "v_just", "text", "layer")


def read_dxf(path):
    """Returns (contours, texts): contours as [(layer, elevation, xy array)], texts as [Text],
    in the order of the ENTITIES section."""
    contours, texts = [], []
    kind, fields = None, None

    def finish():
        if kind == "LWPOLYLINE" and fields["8"] in CONTOUR_LAYERS:
            xy = np.array([fields["10"], fields["20"]], dtype=float).T.reshape(-1, 2)
            contours.append((fields["8"], float(fields["38"] or 0.0), xy))
        elif kind == "TEXT":
            t = Text()
            t.layer = fields["8"]
            t.height = float(fields["40"] or 0.0)
            t.rotation = math.radians(float(fields["50"] or 0.0))
            t.h_just = int(fields["72"] or 0)
            t.v_just = int(fields["73"] or 0)
            justified = t.h_just != 0 or t.v_just != 0
            if justified and fields["11"]:
                t.x, t.y = float(fields["11"][0]), float(fields["21"][0])
                t.z = float(fields["31"] or fields["30"] or 0.0)
            else:
                t.x, t.y = float(fields["10"][0]), float(fields["20"][0])
                t.z = float(fields["30"] or 0.0)
            t.text = fields["1"]
            texts.append(t)

    in_entities = False
    with open(path, encoding="cp1252", errors="replace", newline=None) as f:
        lines = iter(f)
        for code_line in lines:
            try:
                value = next(lines).rstrip("\r\n")
            except StopIteration:
                break
            code = code_line.strip()
            if code == "0":
                if in_entities:
                    finish()
                    if value == "ENDSEC":
                        in_entities = False
                        kind = None
                        continue
                    kind = value
                    fields = {"8": "", "10": [], "20": [], "11": [], "21": [], "30": "",
                              "31": "", "38": "", "40": "", "50": "", "72": "", "73": "",
                              "1": ""}
                continue
            if not in_entities:
                if code == "2" and value.strip() == "ENTITIES":
                    in_entities = True
                    kind = None
                continue
            if kind is None:
                continue
            if code in ("10", "20", "11", "21"):
                fields[code].append(value)
            elif code in fields:
                fields[code] = value.strip() if code == "8" else value
    return contours, texts


def read_polyline_dump(path):
    """--dump joined or smoothed: [(z, xy array)]."""
    out = []
    with open(path) as f:
        for line in f:
            if not line.strip():
                continue
            values = np.array(line.split(","), dtype=float)
            n = int(values[1])
            out.append((values[0], values[2:2 + 2 * n].reshape(n, 2)))
    return out


def read_points_dump(path):
    """--dump points: an (N + 1) x 3 array of X, Y, Z, row 0 unused (the network counts from 1)."""
    rows = [(0.0, 0.0, 0.0)]
    with open(path, encoding="cp1252", errors="replace") as f:
        for line in f:
            p = line.rstrip("\r\n").split(",")
            if len(p) >= 5:
                rows.append((float(p[2]), float(p[3]), float(p[4])))
    return np.array(rows, dtype=float)


def read_tin_dump(path):
    """--dump tin: a T x 3 array of point numbers."""
    with open(path) as f:
        rows = [tuple(int(v) for v in line.split(",")) for line in f if line.strip()]
    return np.array(rows, dtype=np.int64).reshape(-1, 3)


# ---------------------------------------------------------------------------------------------
# Exact orientation

def _orient_exact(ax, ay, bx, by, cx, cy):
    d = ((Fraction(ax) - Fraction(cx)) * (Fraction(by) - Fraction(cy))
         - (Fraction(ay) - Fraction(cy)) * (Fraction(bx) - Fraction(cx)))
    return (d > 0) - (d < 0)


def orient(ax, ay, bx, by, cx, cy):
    """Sign (+1 left turn, -1 right turn, 0 collinear) of the triangle a, b, c, exact, per
    element of the arrays."""
    left = (ax - cx) * (by - cy)
    right = (ay - cy) * (bx - cx)
    det = left - right
    sign = np.sign(det).astype(np.int8)
    unsure = np.nonzero(np.abs(det) <= CCW_BOUND * (np.abs(left) + np.abs(right)))[0]
    for k in unsure:
        sign[k] = _orient_exact(float(ax[k]), float(ay[k]), float(bx[k]), float(by[k]),
                                float(cx[k]), float(cy[k]))
    return sign


# ---------------------------------------------------------------------------------------------
# Grid index

class Grid:
    """Cells of side `cell` from the origin (x0, y0); boxes are given by their corners."""

    def __init__(self, x0, y0, cell):
        self.x0, self.y0, self.cell = x0, y0, cell

    def span(self, lo_x, lo_y, hi_x, hi_y):
        c = self.cell
        return (np.floor((lo_x - self.x0) / c).astype(np.int64),
                np.floor((lo_y - self.y0) / c).astype(np.int64),
                np.floor((hi_x - self.x0) / c).astype(np.int64),
                np.floor((hi_y - self.y0) / c).astype(np.int64))

    @staticmethod
    def key(ix, iy):
        return ix * (1 << 31) + iy

    def expand(self, boxes):
        """(cell key, box index) for every cell that each box covers."""
        ix0, iy0, ix1, iy1 = self.span(*boxes)
        wx, wy = ix1 - ix0 + 1, iy1 - iy0 + 1
        n = wx * wy
        owner = np.repeat(np.arange(len(ix0)), n)
        start = np.cumsum(n) - n
        local = np.arange(int(n.sum())) - np.repeat(start, n)
        kx = ix0[owner] + local % wx[owner]
        ky = iy0[owner] + local // wx[owner]
        return self.key(kx, ky), owner


def box_pairs(a, b=None, cell=None):
    """Index pairs (i of a, j of b) of boxes whose closed bounding boxes meet, each pair once;
    with b None, the pairs i < j of a with itself. A box is (x_lo, y_lo, x_hi, y_hi) as four
    arrays. Yields them in chunks, as two arrays."""
    same = b is None
    if same:
        b = a
    if len(a[0]) == 0 or len(b[0]) == 0:
        return
    x_lo, y_lo = min(a[0].min(), b[0].min()), min(a[1].min(), b[1].min())
    x_hi, y_hi = max(a[2].max(), b[2].max()), max(a[3].max(), b[3].max())
    if cell is None:
        sizes = np.concatenate([a[2] - a[0], a[3] - a[1], b[2] - b[0], b[3] - b[1]])
        cell = float(np.median(sizes)) * 2.0
    # Keep the cell within reason: not below a micrometre, and at most 4096 cells a side.
    cell = max(cell, 1e-6, (x_hi - x_lo) / 4096.0, (y_hi - y_lo) / 4096.0)
    grid = Grid(x_lo, y_lo, cell)
    key_b, own_b = grid.expand(b)
    order = np.argsort(key_b, kind="stable")
    key_b, own_b = key_b[order], own_b[order]
    key_a, own_a = grid.expand(a)
    lo = np.searchsorted(key_b, key_a, side="left")
    hi = np.searchsorted(key_b, key_a, side="right")
    counts = hi - lo
    # Work through a's cell entries in chunks whose pairs fit in memory.
    cum = np.cumsum(counts)
    begin = 0
    while begin < len(key_a):
        base = cum[begin - 1] if begin > 0 else 0
        end = int(np.searchsorted(cum, base + PAIR_CHUNK, side="right"))
        end = max(end, begin + 1)
        c = counts[begin:end]
        if c.sum() > 0:
            entry = np.repeat(np.arange(begin, end), c)
            start = np.cumsum(c) - c
            offset = np.arange(int(c.sum())) - np.repeat(start, c)
            i = own_a[entry]
            j = own_b[lo[entry] + offset]
            keep = (i < j) if same else np.ones(len(i), dtype=bool)
            i, j, cell_key = i[keep], j[keep], key_a[entry][keep]
            # Both boxes must meet, and the pair is reported only from the cell that holds the
            # low corner of their common box.
            meet = ((a[0][i] <= b[2][j]) & (b[0][j] <= a[2][i]) &
                    (a[1][i] <= b[3][j]) & (b[1][j] <= a[3][i]))
            i, j, cell_key = i[meet], j[meet], cell_key[meet]
            cx, cy, _, _ = grid.span(np.maximum(a[0][i], b[0][j]), np.maximum(a[1][i], b[1][j]),
                                     0.0, 0.0)
            first = grid.key(cx, cy) == cell_key
            yield i[first], j[first]
        begin = end


# ---------------------------------------------------------------------------------------------
# Segments of polylines

class Segments:
    """The pieces of a list of polylines, with exact repeats of a vertex dropped."""

    def __init__(self, polylines):
        """polylines: [(z, xy array)]."""
        parts, owner, index, count = [], [], [], []
        self.closed = np.zeros(len(polylines), dtype=bool)
        for p, (_, xy) in enumerate(polylines):
            if len(xy) >= 2:
                self.closed[p] = same_point(xy[0], xy[-1])
            keep = np.ones(len(xy), dtype=bool)
            if len(xy) > 1:
                keep[1:] = np.any(xy[1:] != xy[:-1], axis=1)
            v = xy[keep]
            m = max(len(v) - 1, 0)
            count.append(m)
            if m:
                parts.append(np.hstack([v[:-1], v[1:]]))
                owner.append(np.full(m, p))
                index.append(np.arange(m))
        seg = np.vstack(parts) if parts else np.zeros((0, 4))
        self.x1, self.y1, self.x2, self.y2 = seg[:, 0], seg[:, 1], seg[:, 2], seg[:, 3]
        self.poly = np.concatenate(owner) if owner else np.zeros(0, dtype=np.int64)
        self.index = np.concatenate(index) if index else np.zeros(0, dtype=np.int64)
        self.count = np.array(count, dtype=np.int64)
        self.level = np.array([z for z, _ in polylines], dtype=float)
        self.last = (self.index == self.count[self.poly] - 1 if len(self.poly)
                     else np.zeros(0, dtype=bool))

    def boxes(self, pad=0.0):
        return (np.minimum(self.x1, self.x2) - pad, np.minimum(self.y1, self.y2) - pad,
                np.maximum(self.x1, self.x2) + pad, np.maximum(self.y1, self.y2) + pad)


def same_point(p, q):
    return abs(p[0] - q[0]) < JOIN_TOLERANCE and abs(p[1] - q[1]) < JOIN_TOLERANCE


def length(xy):
    if len(xy) < 2:
        return 0.0
    d = np.diff(xy, axis=0)
    return float(np.sum(np.hypot(d[:, 0], d[:, 1])))


def crossings(s, i, j, touching=None):
    """Of the segment pairs (i, j), those that meet, as a boolean array; a meeting at a
    segment's second end is left to the next segment of its polyline (counted once). With a
    list `touching`, appends to it which of the meeting pairs meet at an end of a piece or
    along a piece (some orientation zero) rather than across the inside of both."""
    ax1, ay1, ax2, ay2 = s.x1[i], s.y1[i], s.x2[i], s.y2[i]
    bx1, by1, bx2, by2 = s.x1[j], s.y1[j], s.x2[j], s.y2[j]
    o1 = orient(ax1, ay1, ax2, ay2, bx1, by1)
    o2 = orient(ax1, ay1, ax2, ay2, bx2, by2)
    o3 = orient(bx1, by1, bx2, by2, ax1, ay1)
    o4 = orient(bx1, by1, bx2, by2, ax2, ay2)
    # The bounding boxes meet (box_pairs), so four zeros mean collinear pieces that overlap.
    meet = (o1 * o2 <= 0) & (o3 * o4 <= 0)
    at_b2 = (o2 == 0) & (o1 != 0) & ~s.last[j]
    at_a2 = (o4 == 0) & (o3 != 0) & ~s.last[i]
    hit = meet & ~at_b2 & ~at_a2
    if touching is not None:
        touching.append(((o1 == 0) | (o2 == 0) | (o3 == 0) | (o4 == 0))[hit])
    return hit


def meeting_points(s, i, j):
    """Approximate meeting points of the segment pairs (i, j) (for locating them)."""
    ax, ay = s.x1[i], s.y1[i]
    rx, ry = s.x2[i] - ax, s.y2[i] - ay
    qx, qy = s.x1[j] - ax, s.y1[j] - ay
    sx, sy = s.x2[j] - s.x1[j], s.y2[j] - s.y1[j]
    den = rx * sy - ry * sx
    rr = rx * rx + ry * ry
    with np.errstate(divide="ignore", invalid="ignore"):
        t = (qx * sy - qy * sx) / den
        # Collinear pieces: the start of their common stretch along the first.
        t1 = (qx * rx + qy * ry) / rr
        t2 = ((qx + sx) * rx + (qy + sy) * ry) / rr
    t = np.where(den != 0, t, np.maximum(np.minimum(t1, t2), 0.0))
    t = np.clip(np.nan_to_num(t), 0.0, 1.0)
    return ax + t * rx, ay + t * ry


def level_crossings(s):
    """Where polylines of different levels meet: segment pairs i, j, one for each meeting
    point of two polylines, and whether they meet at a vertex or along a piece."""
    out_i, out_j, touching = [], [], []
    for i, j in box_pairs(s.boxes()):
        k = s.level[s.poly[i]] != s.level[s.poly[j]]
        i, j = i[k], j[k]
        hit = crossings(s, i, j, touching)
        out_i.append(i[hit])
        out_j.append(j[hit])
    i, j, touch = _cat(out_i), _cat(out_j), _cat(touching, bool)
    # Pieces that lie along each other meet at a vertex from more than one pair.
    x, y = meeting_points(s, i, j)
    a, b = np.minimum(s.poly[i], s.poly[j]), np.maximum(s.poly[i], s.poly[j])
    keys = np.stack([a, b, np.round(x * 1e6), np.round(y * 1e6)], axis=1)
    _, first = np.unique(keys, axis=0, return_index=True)
    first.sort()
    return i[first], j[first], touch[first]


def self_crossings(s):
    """Number of self-crossings per polyline: pieces of the same polyline that meet and are not
    next to each other (also across a closed polyline's seam)."""
    per = np.zeros(len(s.count), dtype=np.int64)
    for i, j in box_pairs(s.boxes()):
        p = s.poly[i]
        k = p == s.poly[j]
        i, j, p = i[k], j[k], p[k]
        gap = np.abs(s.index[i] - s.index[j])
        seam = s.closed[p] & (gap == s.count[p] - 1)
        k = (gap > 1) & ~seam
        i, j, p = i[k], j[k], p[k]
        hit = crossings(s, i, j)
        np.add.at(per, p[hit], 1)
    return per


def _cat(parts, dtype=np.int64):
    return np.concatenate(parts) if parts else np.zeros(0, dtype=dtype)


# ---------------------------------------------------------------------------------------------
# The network

class Network:
    """The TIN of the dumps: point location, the ground's plane, the boundary edges."""

    def __init__(self, xyz, triangles):
        self.xyz = xyz
        self.tri = triangles
        p = [xyz[triangles[:, k]] for k in range(3)]
        self.p = p
        self.box = (np.minimum(np.minimum(p[0][:, 0], p[1][:, 0]), p[2][:, 0]),
                    np.minimum(np.minimum(p[0][:, 1], p[1][:, 1]), p[2][:, 1]),
                    np.maximum(np.maximum(p[0][:, 0], p[1][:, 0]), p[2][:, 0]),
                    np.maximum(np.maximum(p[0][:, 1], p[1][:, 1]), p[2][:, 1]))

    def locate(self, x, y):
        """For each point (x, y), the first triangle that holds it (on its border counts), or
        -1; and the ground's elevation there (nan off the network)."""
        found = np.full(len(x), -1, dtype=np.int64)
        z = np.full(len(x), np.nan)
        if len(self.tri) == 0 or len(x) == 0:
            return found, z
        pad = ON_EDGE
        queries = (x - pad, y - pad, x + pad, y + pad)
        cell = float(np.median(np.concatenate([self.box[2] - self.box[0],
                                               self.box[3] - self.box[1]]))) * 2.0
        for q, t in box_pairs(queries, self.box, cell=max(cell, 1e-6)):
            a, b, c = self.p[0][t], self.p[1][t], self.p[2][t]
            px, py = x[q], y[q]
            # Barycentric coordinates in doubles. A point on an edge may be held by either
            # triangle, and both give the same ground to rounding; a point within ON_EDGE of an
            # edge counts as on it (a tolerance in length, as a sliver's barycentric coordinates
            # round far above a long edge's point).
            ab = np.hypot(b[:, 0] - a[:, 0], b[:, 1] - a[:, 1])
            bc = np.hypot(c[:, 0] - b[:, 0], c[:, 1] - b[:, 1])
            ca = np.hypot(a[:, 0] - c[:, 0], a[:, 1] - c[:, 1])
            det = ((b[:, 0] - a[:, 0]) * (c[:, 1] - a[:, 1])
                   - (b[:, 1] - a[:, 1]) * (c[:, 0] - a[:, 0]))
            su = (b[:, 0] - px) * (c[:, 1] - py) - (b[:, 1] - py) * (c[:, 0] - px)
            sv = (c[:, 0] - px) * (a[:, 1] - py) - (c[:, 1] - py) * (a[:, 0] - px)
            sw = det - su - sv
            # The network's triangles turn counter-clockwise; others are taken as they come.
            turn = np.where(det < 0, -1.0, 1.0)
            su, sv, sw, det = su * turn, sv * turn, sw * turn, det * turn
            inside = ((det > 0) & (su >= -ON_EDGE * bc) & (sv >= -ON_EDGE * ca)
                      & (sw >= -ON_EDGE * ab))
            with np.errstate(divide="ignore", invalid="ignore"):
                u, v = su / det, sv / det
            w = 1.0 - u - v
            q, t = q[inside], t[inside]
            u, v, w = u[inside], v[inside], w[inside]
            fresh = found[q] < 0
            q, t, u, v, w = q[fresh], t[fresh], u[fresh], v[fresh], w[fresh]
            # Within the chunk, a point may be held by two triangles: take the first.
            q, first = np.unique(q, return_index=True)
            found[q] = t[first]
            z[q] = (u[first] * self.p[0][t[first], 2] + v[first] * self.p[1][t[first], 2]
                    + w[first] * self.p[2][t[first], 2])
        return found, z

    def boundary_segments(self):
        """The edges that belong to one triangle only, as x1, y1, x2, y2 arrays."""
        e = np.vstack([self.tri[:, [0, 1]], self.tri[:, [1, 2]], self.tri[:, [2, 0]]])
        e = np.sort(e, axis=1)
        uniq, counts = np.unique(e, axis=0, return_counts=True)
        b = uniq[counts == 1]
        return (self.xyz[b[:, 0], 0], self.xyz[b[:, 0], 1],
                self.xyz[b[:, 1], 0], self.xyz[b[:, 1], 1])

    def on_boundary(self, x, y):
        """Whether each point lies within ON_EDGE of a boundary edge."""
        out = np.zeros(len(x), dtype=bool)
        bx1, by1, bx2, by2 = self.boundary_segments()
        if len(bx1) == 0 or len(x) == 0:
            return out
        edges = (np.minimum(bx1, bx2), np.minimum(by1, by2),
                 np.maximum(bx1, bx2), np.maximum(by1, by2))
        queries = (x - ON_EDGE, y - ON_EDGE, x + ON_EDGE, y + ON_EDGE)
        for q, e in box_pairs(queries, edges):
            dx, dy = bx2[e] - bx1[e], by2[e] - by1[e]
            s = ((x[q] - bx1[e]) * dx + (y[q] - by1[e]) * dy) / (dx * dx + dy * dy)
            s = np.clip(s, 0.0, 1.0)
            d = np.hypot(bx1[e] + s * dx - x[q], by1[e] + s * dy - y[q])
            out[q[d < ON_EDGE]] = True
        return out


# ---------------------------------------------------------------------------------------------
# Text boxes

class Boxes:
    """Oriented text boxes: centre, unit direction, half length and half height."""

    def __init__(self, texts):
        n = len(texts)
        self.cx, self.cy = np.zeros(n), np.zeros(n)
        self.ux, self.uy = np.ones(n), np.zeros(n)
        self.hw, self.hh = np.zeros(n), np.zeros(n)
        self.width = np.zeros(n)
        for k, t in enumerate(texts):
            h = t.height
            w = CHAR_WIDTH * h * len(t.text)
            x0 = 0.0
            if t.h_just in (1, 4):
                x0 = -w / 2.0
            elif t.h_just == 2:
                x0 = -w
            y0 = 0.0
            if t.v_just == 2 or t.h_just == 4:
                y0 = -h / 2.0
            elif t.v_just == 3:
                y0 = -h
            c, s = math.cos(t.rotation), math.sin(t.rotation)
            mx, my = x0 + w / 2.0, y0 + h / 2.0
            self.cx[k] = t.x + mx * c - my * s
            self.cy[k] = t.y + mx * s + my * c
            self.ux[k], self.uy[k] = c, s
            self.hw[k], self.hh[k] = w / 2.0, h / 2.0
            self.width[k] = w

    def __len__(self):
        return len(self.cx)

    def bounds(self):
        ex = np.abs(self.ux) * self.hw + np.abs(self.uy) * self.hh
        ey = np.abs(self.uy) * self.hw + np.abs(self.ux) * self.hh
        return (self.cx - ex, self.cy - ey, self.cx + ex, self.cy + ey)


def boxes_overlap(a, i, b, j):
    """Whether the oriented boxes a[i] and b[j] share interior (separating axis test)."""
    dx, dy = b.cx[j] - a.cx[i], b.cy[j] - a.cy[i]
    overlap = np.ones(len(i), dtype=bool)
    for ux, uy in ((a.ux[i], a.uy[i]), (-a.uy[i], a.ux[i]), (b.ux[j], b.uy[j]),
                   (-b.uy[j], b.ux[j])):
        reach = (a.hw[i] * np.abs(ux * a.ux[i] + uy * a.uy[i])
                 + a.hh[i] * np.abs(-ux * a.uy[i] + uy * a.ux[i])
                 + b.hw[j] * np.abs(ux * b.ux[j] + uy * b.uy[j])
                 + b.hh[j] * np.abs(-ux * b.uy[j] + uy * b.ux[j]))
        slack = 1e-9 * (a.hh[i] + b.hh[j])
        overlap &= np.abs(dx * ux + dy * uy) < reach - slack
    return overlap


def overlapping(a, b=None):
    """Per box of a: whether it overlaps another box of a (b None) or a box of b."""
    out = np.zeros(len(a), dtype=bool)
    if len(a) == 0 or (b is not None and len(b) == 0):
        return out
    for i, j in box_pairs(a.bounds(), None if b is None else b.bounds()):
        hit = boxes_overlap(a, i, a if b is None else b, j)
        out[i[hit]] = True
        if b is None:
            out[j[hit]] = True
    return out


def box_crosses_segment(a, i, s, j):
    """Whether segment s[j] passes through the interior of box a[i] (Liang-Barsky clipping
    in the box's frame)."""
    def local(x, y):
        dx, dy = x - a.cx[i], y - a.cy[i]
        return dx * a.ux[i] + dy * a.uy[i], -dx * a.uy[i] + dy * a.ux[i]

    p1x, p1y = local(s.x1[j], s.y1[j])
    p2x, p2y = local(s.x2[j], s.y2[j])
    t0, t1 = np.zeros(len(i)), np.ones(len(i))
    ok = np.ones(len(i), dtype=bool)
    for p, d, half in ((p1x, p2x - p1x, a.hw[i]), (p1y, p2y - p1y, a.hh[i])):
        for sign in (1.0, -1.0):
            # Strictly inside this side where num - t * den > 0.
            num = half - sign * p
            den = sign * d
            with np.errstate(divide="ignore", invalid="ignore"):
                t = num / den
            ok &= ~((den == 0) & (num <= 0))
            t1 = np.where((den > 0) & (t < t1), t, t1)
            t0 = np.where((den < 0) & (t > t0), t, t0)
    eps = 1e-12
    return ok & (t1 - t0 > eps)


# ---------------------------------------------------------------------------------------------
# The figures

def measure(contours, texts, joined, network, site, interval, examples=0):
    """Every figure as an ordered dict of name -> value (and 'examples' when asked)."""
    fig = {}
    ex = {}
    polylines = [(z, xy) for z, xy in contours]
    drawn = Segments(polylines)
    n_poly = len(polylines)
    fig["contours drawn"] = n_poly
    fig["contour vertices drawn"] = int(sum(len(xy) for _, xy in polylines))

    # Crossings between levels.
    i, j, touch = level_crossings(drawn)
    fig["crossings between levels, drawn"] = int(len(i))
    fig["  of them at a vertex or along a piece"] = int(np.sum(touch))
    mx, my = meeting_points(drawn, i, j)
    where = site if site is not None else network
    if where is not None:
        tri, _ = where.locate(mx, my)
        fig["  of them on the site"] = int(np.sum(tri >= 0))
    if examples:
        ex["crossings"] = [[round(float(x), 3), round(float(y), 3),
                            float(drawn.level[drawn.poly[a]]), float(drawn.level[drawn.poly[b]])]
                           for x, y, a, b in list(zip(mx, my, i, j))[:examples]]
    pair_poly = set(zip(drawn.poly[i].tolist(), drawn.poly[j].tolist()))
    fig["  contour pairs that cross"] = len(pair_poly)

    joined_segments = None
    if joined is not None:
        joined_segments = Segments(joined)
        ji, _, _ = level_crossings(joined_segments)
        fig["crossings between levels, joined"] = int(len(ji))
        drawn_self = self_crossings(drawn)
        joined_self = self_crossings(joined_segments)
        if len(joined) == n_poly and all(joined[k][0] == polylines[k][0] for k in range(n_poly)):
            new = (drawn_self > 0) & (joined_self == 0)
            fig["contours crossing themselves, not joined"] = int(np.sum(new))
            fig["  their self-crossings"] = int(np.sum(drawn_self[new]))
        else:
            fig["contours crossing themselves, not joined"] = "n/a (joined and drawn differ)"
        fig["joined polylines crossing themselves"] = int(np.sum(joined_self > 0))

    # Vertices over ground off their level.
    if network is not None:
        vx = np.concatenate([xy[:, 0] for _, xy in polylines]) if polylines else np.zeros(0)
        vy = np.concatenate([xy[:, 1] for _, xy in polylines]) if polylines else np.zeros(0)
        vz = (np.concatenate([np.full(len(xy), z) for z, xy in polylines])
              if polylines else np.zeros(0))
        tri, ground = network.locate(vx, vy)
        off = np.abs(ground - vz)
        on = tri >= 0
        bad = on & (off > interval / 2.0)
        fig["vertices off level > interval/2"] = int(np.sum(bad))
        worst = int(np.argmax(np.where(on, off, -1.0))) if np.any(on) else -1
        fig["  worst off level, m"] = round(float(off[worst]), 3) if worst >= 0 else 0.0
        fig["vertices over no triangle"] = int(np.sum(~on))
        if examples and worst >= 0:
            ex["worst off level"] = [round(float(vx[worst]), 3), round(float(vy[worst]), 3),
                                     float(vz[worst]), round(float(ground[worst]), 3)]

    # Fragments and loops left open.
    lengths = np.array([length(xy) for _, xy in polylines])
    opened = np.array([len(xy) >= 2 and not same_point(xy[0], xy[-1]) for _, xy in polylines],
                      dtype=bool)
    short_open = opened & (lengths < SHORT)
    fig["open contours < 1 cm"] = int(np.sum(short_open))
    if network is not None:
        idx = np.nonzero(short_open)[0]
        ends_x = np.array([polylines[k][1][e, 0] for k in idx for e in (0, -1)])
        ends_y = np.array([polylines[k][1][e, 1] for k in idx for e in (0, -1)])
        on_edge = network.on_boundary(ends_x, ends_y).reshape(-1, 2)
        fig["  with an end inside the network"] = int(np.sum(~np.all(on_edge, axis=1)))
    fig["contours < 1 cm (open or within 1 mm)"] = int(np.sum(lengths < SHORT))
    gaps = np.array([math.hypot(xy[0, 0] - xy[-1, 0], xy[0, 1] - xy[-1, 1]) if len(xy) else 0.0
                     for _, xy in polylines])
    left_open = opened & (lengths >= SHORT) & (gaps < SHORT)
    fig["loops left open by a gap < 1 cm"] = int(np.sum(left_open))
    if examples:
        ex["open contours < 1 cm"] = [[round(float(polylines[k][1][0, 0]), 3),
                                       round(float(polylines[k][1][0, 1]), 3),
                                       float(polylines[k][0])]
                                      for k in np.nonzero(short_open)[0][:examples]]

    # Labels.
    labels = [t for t in texts if t.layer == LABEL_LAYER]
    lb = Boxes(labels)
    owner = label_owners(labels, drawn, lb)
    fig["labels"] = len(labels)
    labelled = len(set(owner[owner >= 0].tolist()))
    fig["contours labelled"] = labelled
    fig["  share of contours labelled, %"] = round(100.0 * labelled / n_poly, 1) if n_poly else 0.0
    fig["labels on no contour of their level"] = int(np.sum(owner < 0))
    over = overlapping(lb)
    fig["labels overlapping a label"] = int(np.sum(over))
    fig["  share of labels overlapping, %"] = _share(over)
    other_level, other_any = labels_over_contours(lb, owner, drawn)
    fig["labels over a contour of another level"] = int(np.sum(other_level))
    fig["  share of labels over another level, %"] = _share(other_level)
    fig["labels over any other contour"] = int(np.sum(other_any))
    fig["  share of labels over another contour, %"] = _share(other_any)
    too_long = (owner >= 0) & (lengths[np.maximum(owner, 0)] < lb.width)
    fig["labels on a contour shorter than the text"] = int(np.sum(too_long))

    # Seams.
    closed = np.nonzero(~opened & (lengths >= SHORT))[0]
    turns = [seam_turn(polylines[k][1]) for k in closed]
    turns = [t for t in turns if t is not None]
    fig["closed contours"] = len(turns)
    fig["  seam turning > 30 deg"] = int(sum(1 for t in turns if t > SEAM_LIMIT))

    # Point texts.
    point_texts = [t for t in texts if t.layer == POINT_TEXT_LAYER]
    pb = Boxes(point_texts)
    fig["point texts"] = len(point_texts)
    over_points = overlapping(pb)
    fig["point texts overlapping a point text"] = int(np.sum(over_points))
    fig["  share of point texts overlapping, %"] = _share(over_points)
    fig["point texts overlapping a label"] = int(np.sum(overlapping(pb, lb)))
    if examples:
        fig["examples"] = ex
    return fig


def _share(mask):
    return round(100.0 * float(np.mean(mask)), 1) if len(mask) else 0.0


def label_owners(labels, s, boxes):
    """For each label, the contour of its elevation whose line passes nearest to its alignment
    point, within half a text height; -1 when there is none."""
    n = len(labels)
    owner = np.full(n, -1, dtype=np.int64)
    if n == 0 or len(s.x1) == 0:
        return owner
    x = np.array([t.x for t in labels])
    y = np.array([t.y for t in labels])
    z = np.array([t.z for t in labels])
    r = np.array([max(t.height, 1e-6) * 0.5 for t in labels])
    best = np.full(n, np.inf)
    for q, k in box_pairs((x - r, y - r, x + r, y + r), s.boxes()):
        k_level = s.level[s.poly[k]]
        m = k_level == z[q]
        q, k = q[m], k[m]
        dx, dy = s.x2[k] - s.x1[k], s.y2[k] - s.y1[k]
        dd = dx * dx + dy * dy
        with np.errstate(divide="ignore", invalid="ignore"):
            t = np.where(dd > 0, ((x[q] - s.x1[k]) * dx + (y[q] - s.y1[k]) * dy) / dd, 0.0)
        t = np.clip(t, 0.0, 1.0)
        d = np.hypot(s.x1[k] + t * dx - x[q], s.y1[k] + t * dy - y[q])
        order = np.lexsort((d, q))
        q, k, d = q[order], k[order], d[order]
        q, first = np.unique(q, return_index=True)
        k, d = k[first], d[first]
        better = (d < best[q]) & (d <= r[q])
        best[q[better]] = d[better]
        owner[q[better]] = s.poly[k[better]]
    return owner


def labels_over_contours(boxes, owner, s):
    """Per label: whether its box is crossed by a contour of another level, and by any contour
    other than its own."""
    n = len(boxes)
    other_level = np.zeros(n, dtype=bool)
    other_any = np.zeros(n, dtype=bool)
    if n == 0 or len(s.x1) == 0:
        return other_level, other_any
    own_level = np.where(owner >= 0, s.level[np.maximum(owner, 0)], np.nan)
    for i, j in box_pairs(boxes.bounds(), s.boxes()):
        foreign = s.poly[j] != owner[i]
        i, j = i[foreign], j[foreign]
        hit = box_crosses_segment(boxes, i, s, j)
        i, j = i[hit], j[hit]
        other_any[i] = True
        other_level[i[s.level[s.poly[j]] != own_level[i]]] = True
    return other_level, other_any


def seam_turn(xy):
    """The turn in degrees at a closed polyline's seam, from the last piece of some length to
    the first; None when the polyline has no two such pieces."""
    tiny = 1e-9
    n = len(xy)
    a = 1
    while a < n and math.hypot(xy[a, 0] - xy[0, 0], xy[a, 1] - xy[0, 1]) <= tiny:
        a += 1
    b = n - 2
    while b >= 0 and math.hypot(xy[b, 0] - xy[-1, 0], xy[b, 1] - xy[-1, 1]) <= tiny:
        b -= 1
    if a >= n or b < 0 or a > b + 1:
        return None
    ix, iy = xy[-1, 0] - xy[b, 0], xy[-1, 1] - xy[b, 1]
    ox, oy = xy[a, 0] - xy[0, 0], xy[a, 1] - xy[0, 1]
    return math.degrees(math.atan2(abs(ix * oy - iy * ox), ix * ox + iy * oy))


# ---------------------------------------------------------------------------------------------
# Running

def run_batch(batch, csv, interval, major, extra, folder):
    """Runs morvex-batch for the drawing and the dumps; returns the paths."""
    base = [batch, csv, "--interval", str(interval), "--major", str(major)] + extra
    paths = {"dxf": os.path.join(folder, "drawing.dxf")}
    subprocess.run(base + ["-o", paths["dxf"]], check=True, stdout=subprocess.DEVNULL)
    for stage in ("points", "tin", "joined"):
        paths[stage] = os.path.join(folder, stage + ".txt")
        with open(paths[stage], "w") as out:
            subprocess.run(base + ["--dump", stage], check=True, stdout=out,
                           stderr=subprocess.DEVNULL)
    paths["site_tin"] = os.path.join(folder, "site_tin.txt")
    with open(paths["site_tin"], "w") as out:
        subprocess.run(base + ["--max-edge", "auto", "--dump", "tin"], check=True, stdout=out,
                       stderr=subprocess.DEVNULL)
    return paths


def analyse(paths, interval, examples):
    contours, texts = read_dxf(paths["dxf"])
    contours = [(z, xy) for _, z, xy in contours]
    if paths.get("smoothed"):
        contours = read_polyline_dump(paths["smoothed"])
    joined = read_polyline_dump(paths["joined"]) if paths.get("joined") else None
    network = site = None
    if paths.get("points") and paths.get("tin"):
        xyz = read_points_dump(paths["points"])
        network = Network(xyz, read_tin_dump(paths["tin"]))
        if paths.get("site_tin"):
            site = Network(xyz, read_tin_dump(paths["site_tin"]))
    return measure(contours, texts, joined, network, site, interval, examples)


def print_table(columns, names):
    """columns: [(title, figures)]."""
    keys = []
    for _, fig in columns:
        for k in fig:
            if k != "examples" and k not in keys:
                keys.append(k)
    width = max(len(k.rstrip()) for k in keys) + 2
    heads = [title for title, _ in columns]
    col = [max(12, len(h) + 2) for h in heads]
    print("figure".ljust(width) + "".join(h.rjust(c) for h, c in zip(heads, col)))
    for k in keys:
        cells = []
        for (_, fig), c in zip(columns, col):
            v = fig.get(k, "")
            cells.append(str(v).rjust(c))
        print(k.rstrip().ljust(width) + "".join(cells))
    for title, fig in columns:
        if fig.get("examples"):
            print(f"examples, {title}: {json.dumps(fig['examples'])}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--batch", help="morvex-batch, to make the drawing and dumps")
    ap.add_argument("--csv", help="the points file to run --batch on")
    ap.add_argument("--interval", type=float, help="the contour interval of the run")
    ap.add_argument("--major", default="5", help="the major interval of the run (with --batch)")
    ap.add_argument("--dxf")
    ap.add_argument("--points", help="--dump points of the run")
    ap.add_argument("--tin", help="--dump tin of the run")
    ap.add_argument("--joined", help="--dump joined of the run")
    ap.add_argument("--smoothed", help="--dump smoothed: the contours instead of the DXF's")
    ap.add_argument("--site-tin", help="--dump tin with --max-edge auto: the site")
    ap.add_argument("--json", action="store_true", help="print the figures as JSON")
    ap.add_argument("--title", help="the column's title (default: the points file's name)")
    ap.add_argument("--examples", type=int, default=0, help="list up to N places of each fault")
    ap.add_argument("--combine", nargs="+", metavar="JSON", help="print these runs side by side")
    ap.add_argument("extra", nargs="*", help="more options for morvex-batch (after --)")
    args = ap.parse_args()

    if args.combine:
        columns = []
        for path in args.combine:
            with open(path) as f:
                data = json.load(f)
            columns.append((data["title"], data["figures"]))
        print_table(columns, None)
        return 0
    if args.interval is None:
        ap.error("--interval is needed")
    if args.batch:
        if not args.csv:
            ap.error("--batch needs --csv")
        with tempfile.TemporaryDirectory() as folder:
            paths = run_batch(args.batch, args.csv, args.interval, args.major, args.extra,
                              folder)
            fig = analyse(paths, args.interval, args.examples)
        title = args.title or os.path.basename(args.csv)
    else:
        if not args.dxf:
            ap.error("give --dxf (and the dumps), or --batch and --csv")
        paths = {"dxf": args.dxf, "points": args.points, "tin": args.tin, "joined": args.joined,
                 "smoothed": args.smoothed, "site_tin": args.site_tin}
        fig = analyse(paths, args.interval, args.examples)
        title = args.title or os.path.basename(args.dxf)
    if args.json:
        json.dump({"title": title, "interval": args.interval, "figures": fig}, sys.stdout,
                  indent=1)
        print()
    else:
        print_table([(title, fig)], None)
    return 0


if __name__ == "__main__":
    sys.exit(main())
