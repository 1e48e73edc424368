#!/usr/bin/env python3
"""Measures how readable a drawing's contour labels and point elevation texts are.

    label_stats.py DRAWING.dxf [DRAWING.dxf ...] [--json]

Reads each DXF (Debian's python3-ezdxf and python3-numpy) and reports, for its contour
polylines (layers MAJOR_CONTOUR and MINOR_CONTOUR) and its labels (CONTOUR_TEXT):

- polylines, and the share of them that carry at least one label;
- polylines at least three times as long as their text (plan length against the text's box
  width), and the share of those labelled;
- polylines with a clean label: one that overlaps no other label, is crossed by no other
  contour and stands on a polyline at least as long as its text;
- labels whose box overlaps another label's box;
- labels whose box is crossed by a polyline other than their own;
- labels on polylines shorter than their text, and shorter than three times it;
- point elevation texts (POINT_ELEV) kept, and those whose box overlaps another text or label;
- closed polylines whose seam (last piece into first) turns by more than 30 degrees.

A text's box is the one Morvex's map style uses: 0.8 text heights per character wide and one
height high, placed by the text's alignment (middle-centre labels centred on their alignment
point, middle-left and middle-right ones hanging off it, unaligned texts above and right of
their insertion) and turned with it. A label belongs to the polyline of its elevation nearest
its alignment point. Boxes that only touch do not overlap.
"""

import argparse
import json
import math
import sys

import numpy as np

import ezdxf

CHAR_WIDTH = 0.8
SEAM_DEGREES = 30.0


def polylines_of(msp):
    """(z, vertices as an n x 2 array) of every contour polyline, in drawing order."""
    out = []
    for e in msp.query("LWPOLYLINE"):
        if e.dxf.layer.upper() not in ("MAJOR_CONTOUR", "MINOR_CONTOUR"):
            continue
        pts = np.array([(p[0], p[1]) for p in e.get_points("xy")], dtype=float)
        out.append((float(e.dxf.elevation), pts))
    return out


def text_box(e):
    """The text's box: centre, unit direction, half width, half height."""
    h = float(e.dxf.height)
    w = CHAR_WIDTH * h * len(e.dxf.text)
    rot = math.radians(float(e.dxf.rotation))
    u = np.array([math.cos(rot), math.sin(rot)])
    v = np.array([-u[1], u[0]])
    halign = e.dxf.halign
    valign = e.dxf.valign
    if halign == 0 and valign == 0:
        base = np.array((e.dxf.insert.x, e.dxf.insert.y), dtype=float)
        centre = base + u * (w / 2) + v * (h / 2)
    else:
        at = np.array((e.dxf.align_point.x, e.dxf.align_point.y), dtype=float)
        along = {0: w / 2, 1: 0.0, 2: -w / 2}.get(halign, 0.0)
        up = {0: h / 2, 1: h / 2, 2: 0.0, 3: -h / 2}.get(valign, 0.0)
        centre = at + u * along + v * up
    return centre, u, w / 2, h / 2


def boxes_overlap(a, b):
    (ca, ua, wa, ha), (cb, ub, wb, hb) = a, b
    va = np.array([-ua[1], ua[0]])
    vb = np.array([-ub[1], ub[0]])
    d = cb - ca
    for n in (ua, va, ub, vb):
        ra = wa * abs(ua @ n) + ha * abs(va @ n)
        rb = wb * abs(ub @ n) + hb * abs(vb @ n)
        if abs(d @ n) >= ra + rb:
            return False
    return True


def segments_cross_box(box, p, q):
    """Which of the segments p[i]-q[i] (n x 2 arrays) have a point inside the box."""
    c, u, w, h = box
    v = np.array([-u[1], u[0]])
    px, py = (p - c) @ u, (p - c) @ v
    qx, qy = (q - c) @ u, (q - c) @ v
    clear = (np.minimum(px, qx) >= w) | (np.maximum(px, qx) <= -w)
    clear |= (np.minimum(py, qy) >= h) | (np.maximum(py, qy) <= -h)
    nx, ny = -(qy - py), qx - px
    d = nx * px + ny * py
    normal = (nx != 0) | (ny != 0)
    clear |= normal & (np.abs(d) >= w * np.abs(nx) + h * np.abs(ny))
    return ~clear


class SegmentGrid:
    """Every polyline piece, found by the cells its bounds touch."""

    def __init__(self, polylines, cell):
        starts, ends, owner = [], [], []
        for i, (_, pts) in enumerate(polylines):
            if len(pts) < 2:
                continue
            starts.append(pts[:-1])
            ends.append(pts[1:])
            owner.append(np.full(len(pts) - 1, i))
        self.p = np.concatenate(starts) if starts else np.zeros((0, 2))
        self.q = np.concatenate(ends) if ends else np.zeros((0, 2))
        self.owner = np.concatenate(owner) if owner else np.zeros(0, dtype=int)
        self.cell = cell
        lo = np.minimum(self.p, self.q)
        hi = np.maximum(self.p, self.q)
        self.origin = lo.min(axis=0) if len(lo) else np.zeros(2)
        c0 = np.floor((lo - self.origin) / cell).astype(np.int64)
        c1 = np.floor((hi - self.origin) / cell).astype(np.int64)
        keys, ids = [], []
        # Pieces are far shorter than a cell: most touch one, a few two or four.
        for dx in (0, 1):
            for dy in (0, 1):
                cx = c0[:, 0] + dx
                cy = c0[:, 1] + dy
                ok = (cx <= c1[:, 0]) & (cy <= c1[:, 1])
                big = (c1 - c0 > 1).any(axis=1)
                keys.append((cx[ok] << 32) + cy[ok])
                ids.append(np.nonzero(ok)[0])
                if dx == 0 and dy == 0 and big.any():
                    for i in np.nonzero(big)[0]:
                        for gx in range(c0[i, 0], c1[i, 0] + 1):
                            for gy in range(c0[i, 1], c1[i, 1] + 1):
                                if gx - c0[i, 0] > 1 or gy - c0[i, 1] > 1:
                                    keys.append(np.array([(gx << 32) + gy]))
                                    ids.append(np.array([i]))
        keys = np.concatenate(keys) if keys else np.zeros(0, dtype=np.int64)
        ids = np.concatenate(ids) if ids else np.zeros(0, dtype=np.int64)
        order = np.argsort(keys, kind="stable")
        self.keys = keys[order]
        self.ids = ids[order]

    def near(self, lo, hi):
        c0 = np.floor((lo - self.origin) / self.cell).astype(np.int64)
        c1 = np.floor((hi - self.origin) / self.cell).astype(np.int64)
        found = []
        for gx in range(c0[0], c1[0] + 1):
            for gy in range(c0[1], c1[1] + 1):
                key = (gx << 32) + gy
                a = np.searchsorted(self.keys, key, "left")
                b = np.searchsorted(self.keys, key, "right")
                found.append(self.ids[a:b])
        if not found:
            return np.zeros(0, dtype=np.int64)
        return np.unique(np.concatenate(found))


def box_bounds(box):
    c, u, w, h = box
    ex = w * abs(u[0]) + h * abs(u[1])
    ey = w * abs(u[1]) + h * abs(u[0])
    return c - (ex, ey), c + (ex, ey)


def pairs_overlapping(boxes, cell):
    """For each box, whether it overlaps another one."""
    hit = [False] * len(boxes)
    grid = {}
    for i, b in enumerate(boxes):
        lo, hi = box_bounds(b)
        for gx in range(int(math.floor(lo[0] / cell)), int(math.floor(hi[0] / cell)) + 1):
            for gy in range(int(math.floor(lo[1] / cell)), int(math.floor(hi[1] / cell)) + 1):
                grid.setdefault((gx, gy), []).append(i)
    for members in grid.values():
        for a in range(len(members)):
            for b in range(a + 1, len(members)):
                i, j = members[a], members[b]
                if (hit[i] and hit[j]) or not boxes_overlap(boxes[i], boxes[j]):
                    continue
                hit[i] = hit[j] = True
    return hit


def length_of(pts):
    if len(pts) < 2:
        return 0.0
    return float(np.hypot(*(pts[1:] - pts[:-1]).T).sum())


def seam_turns(pts):
    """The seam's turn in degrees of a closed polyline, or None for an open one."""
    if len(pts) < 4:
        return None
    if not (abs(pts[0][0] - pts[-1][0]) < 0.001 and abs(pts[0][1] - pts[-1][1]) < 0.001):
        return None
    a = pts[-1] - pts[-2]
    b = pts[1] - pts[0]
    na, nb = np.hypot(*a), np.hypot(*b)
    if na == 0 or nb == 0:
        return None
    cos = max(-1.0, min(1.0, float(a @ b) / (na * nb)))
    return math.degrees(math.acos(cos))


def measure(path):
    doc = ezdxf.readfile(path)
    msp = doc.modelspace()
    polylines = polylines_of(msp)
    labels = [e for e in msp.query("TEXT") if e.dxf.layer.upper() == "CONTOUR_TEXT"]
    point_texts = [e for e in msp.query("TEXT") if e.dxf.layer.upper() == "POINT_ELEV"]
    heights = [float(e.dxf.height) for e in labels] or [1.0]
    cell = max(max(heights) * 8, 1e-6)
    grid = SegmentGrid(polylines, cell)
    lengths = [length_of(pts) for _, pts in polylines]
    by_z = {}
    for i, (z, _) in enumerate(polylines):
        by_z.setdefault(z, []).append(i)

    boxes = [text_box(e) for e in labels]
    owners = []
    for e, box in zip(labels, boxes):
        anchor = e.dxf.align_point if (e.dxf.halign or e.dxf.valign) else e.dxf.insert
        at = np.array((anchor.x, anchor.y))
        z = float(e.dxf.insert[2])
        near = grid.near(at - cell, at + cell)
        best, best_d = -1, math.inf
        for i in near:
            if polylines[grid.owner[i]][0] != z:
                continue
            p, q = grid.p[i], grid.q[i]
            d = q - p
            t = 0.0 if not d.any() else max(0.0, min(1.0, float((at - p) @ d) / float(d @ d)))
            dist = float(np.hypot(*(p + t * d - at)))
            if dist < best_d:
                best, best_d = grid.owner[i], dist
        if best < 0 and by_z.get(z):
            # Far from every piece near it: the nearest polyline of its level, by its vertices.
            best = min(by_z[z], key=lambda k: np.hypot(*(polylines[k][1] - at).T).min())
        owners.append(best)

    over_label = pairs_overlapping(boxes, cell)
    crossed = []
    for box, owner in zip(boxes, owners):
        lo, hi = box_bounds(box)
        near = grid.near(lo, hi)
        near = near[grid.owner[near] != owner]
        crossed.append(bool(len(near)) and bool(segments_cross_box(box, grid.p[near],
                                                                    grid.q[near]).any()))
    over_contour = sum(crossed)
    widths = [CHAR_WIDTH * float(e.dxf.height) * len(e.dxf.text) for e in labels]
    # A clean label overlaps no label, is crossed by no other contour and stands on a line at
    # least as long as its text.
    cleanly = set(o for o, w, a, b in zip(owners, widths, over_label, crossed)
                  if o >= 0 and not a and not b and lengths[o] >= w)
    short = sum(1 for w, o in zip(widths, owners) if o >= 0 and lengths[o] < w)
    short3 = sum(1 for w, o in zip(widths, owners) if o >= 0 and lengths[o] < 3 * w)

    height = heights[0]
    texts_of = [f"{z:.2f}" for z, _ in polylines]
    eligible = [i for i in range(len(polylines))
                if lengths[i] >= 3 * CHAR_WIDTH * height * len(texts_of[i])]
    labelled = set(o for o in owners if o >= 0)

    text_boxes = [text_box(e) for e in point_texts]
    text_hit = pairs_overlapping(text_boxes + boxes, cell)[: len(text_boxes)]
    seams = [seam_turns(pts) for _, pts in polylines]
    closed = [s for s in seams if s is not None]
    return {
        "file": path,
        "polylines": len(polylines),
        "labelled": len(labelled),
        "labelled_share": len(labelled) / len(polylines) if polylines else 0.0,
        "long_enough": len(eligible),
        "long_enough_labelled": len(labelled & set(eligible)),
        "cleanly_labelled": len(cleanly),
        "labels": len(labels),
        "labels_over_label": sum(over_label),
        "labels_over_contour": over_contour,
        "labels_on_shorter_than_text": short,
        "labels_on_shorter_than_3_texts": short3,
        "point_texts": len(point_texts),
        "point_texts_overlapping": sum(text_hit),
        "closed": len(closed),
        "seams_over_30": sum(1 for s in closed if s > SEAM_DEGREES),
    }


def pct(part, whole):
    return f"{100.0 * part / whole:.1f}%" if whole else "-"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dxf", nargs="+")
    parser.add_argument("--json", action="store_true", help="one JSON object a drawing")
    args = parser.parse_args()
    for path in args.dxf:
        m = measure(path)
        if args.json:
            print(json.dumps(m))
            continue
        print(f"{m['file']}:")
        print(f"  polylines {m['polylines']}, labelled {m['labelled']} "
              f"({pct(m['labelled'], m['polylines'])}); at least 3 texts long {m['long_enough']}, "
              f"labelled {m['long_enough_labelled']} "
              f"({pct(m['long_enough_labelled'], m['long_enough'])}); with a clean label "
              f"{m['cleanly_labelled']}")
        print(f"  labels {m['labels']}: over another label {m['labels_over_label']} "
              f"({pct(m['labels_over_label'], m['labels'])}), over another contour "
              f"{m['labels_over_contour']} ({pct(m['labels_over_contour'], m['labels'])}), on a "
              f"polyline shorter than the text {m['labels_on_shorter_than_text']}, shorter than "
              f"3 texts {m['labels_on_shorter_than_3_texts']}")
        print(f"  point texts {m['point_texts']}, overlapping another text or a label "
              f"{m['point_texts_overlapping']} ({pct(m['point_texts_overlapping'], m['point_texts'])})")
        print(f"  closed polylines {m['closed']}, seam turning more than {SEAM_DEGREES:g} degrees "
              f"{m['seams_over_30']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
