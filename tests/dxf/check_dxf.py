#!/usr/bin/env python3
"""Independent check of a DXF file written by Morvex.

    check_dxf.py DRAWING.dxf [EXPECTED.json]

1. The raw file: sections in order, every object with a handle, handles unique and all below
   $HANDSEED, every owner handle naming an object of the file (or 0 for tables and the root
   dictionary), and every POLYLINE followed by its VERTEX objects and a SEQEND, each owned by
   it and on its layer (ezdxf's audit puts such strays right without a word).
2. ezdxf (Debian's python3-ezdxf) reads it and its audit reports neither errors nor fixes.
3. With EXPECTED.json: the layers (name and colour) and the model-space entities, in order,
   are the ones listed there. The list holds what was asked of the drawing: kinds, points,
   layer names, elevations, texts, heights, alignment codes (0-14), alignment points and
   rotations in radians, a 3-D polyline's vertices (x, y, z in turn) and whether it is closed;
   this script turns codes into justifications and radians into degrees itself.

Exit status 0 when every check passes; otherwise the failures are printed and it is 1.
"""

import json
import math
import sys

import ezdxf
from ezdxf.lldxf.encoding import decode_dxf_unicode
from ezdxf.tools.text import caret_decode

SECTIONS = ["HEADER", "CLASSES", "TABLES", "BLOCKS", "ENTITIES", "OBJECTS"]
# Alignment code -> (group 72, group 73).
JUSTIFICATION = {
    0: (0, 0), 1: (1, 0), 2: (2, 0), 3: (3, 0), 4: (4, 0), 5: (5, 0),
    6: (0, 3), 7: (1, 3), 8: (2, 3),
    9: (0, 2), 10: (1, 2), 11: (2, 2),
    12: (0, 1), 13: (1, 1), 14: (2, 1),
}

failures = []


def fail(message):
    failures.append(message)


def read_pairs(path):
    with open(path, "rb") as f:
        lines = f.read().decode("ascii").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if len(lines) % 2:
        fail("odd number of lines")
    return [(int(lines[i]), lines[i + 1]) for i in range(0, len(lines) - 1, 2)]


def check_raw(pairs):
    """Sections, handles and owners, from the tags alone."""
    names = [pairs[i + 1][1] for i, p in enumerate(pairs[:-1]) if p == (0, "SECTION")]
    if names != SECTIONS:
        fail(f"sections {names}, expected {SECTIONS}")
    if pairs[-1] != (0, "EOF"):
        fail("the file does not end with EOF")
    seed = None
    for i, (code, value) in enumerate(pairs[:-1]):
        if (code, value) == (9, "$HANDSEED"):
            seed = int(pairs[i + 1][1], 16)
    if seed is None:
        fail("no $HANDSEED")
        return

    objects = []  # (type, handle, owner, layer)
    section = None
    current = None
    for i, (code, value) in enumerate(pairs):
        if code == 0:
            if current is not None:
                objects.append(current)
                current = None
            if value == "SECTION":
                section = pairs[i + 1][1]
            elif value in ("ENDSEC", "EOF", "ENDTAB"):
                pass
            elif section in ("TABLES", "BLOCKS", "ENTITIES", "OBJECTS"):
                current = [value, None, None, None]
        elif current is not None:
            if code in (5, 105) and current[1] is None:
                current[1] = value
            elif code == 330 and current[2] is None:
                current[2] = value
            elif code == 8 and current[3] is None:
                current[3] = value
    handles = set()
    for kind, handle, owner, _ in objects:
        if handle is None:
            fail(f"{kind} without a handle")
            continue
        if handle in handles:
            fail(f"handle {handle} used twice")
        handles.add(handle)
        if int(handle, 16) >= seed:
            fail(f"handle {handle} of {kind} is not below $HANDSEED {seed:X}")
        if owner is None:
            fail(f"{kind} {handle} without an owner")
    for kind, handle, owner, _ in objects:
        if owner is None or owner in handles:
            continue
        if owner == "0" and kind in ("TABLE", "DICTIONARY"):
            continue
        fail(f"{kind} {handle} has owner {owner}, which is not in the file")
    polyline = None  # (handle, layer) of the POLYLINE whose sequence is open
    for kind, handle, owner, layer in objects:
        if kind in ("VERTEX", "SEQEND"):
            if polyline is None or owner != polyline[0]:
                fail(f"{kind} {handle} is not owned by the POLYLINE before it")
            elif layer != polyline[1]:
                fail(f"{kind} {handle} on layer {layer}, its POLYLINE on {polyline[1]}")
            if kind == "SEQEND":
                polyline = None
        elif polyline is not None:
            fail(f"POLYLINE {polyline[0]} has no SEQEND")
            polyline = None
        if kind == "POLYLINE":
            polyline = (handle, layer)
    if polyline is not None:
        fail(f"POLYLINE {polyline[0]} has no SEQEND")
    return len(objects)


def check_ezdxf(path):
    doc = ezdxf.readfile(path)
    if doc.dxfversion != "AC1015":
        fail(f"version {doc.dxfversion}, expected AC1015")
    auditor = doc.audit()
    for error in auditor.errors:
        fail(f"audit error: {error.message}")
    for fix in auditor.fixes:
        fail(f"audit fix: {fix.message}")
    return doc


def same(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


def close_point(actual, expected, what):
    actual = tuple(actual)
    if len(actual) != len(expected) or not all(same(a, e) for a, e in zip(actual, expected)):
        fail(f"{what}: {actual}, expected {tuple(expected)}")


def check_expected(doc, expected):
    layers = {layer.dxf.name: layer.dxf.color for layer in doc.layers}
    for name, color in expected["layers"].items():
        if name not in layers:
            fail(f"layer {name} missing")
        elif layers[name] != color:
            fail(f"layer {name} has colour {layers[name]}, expected {color}")
    for name in layers:
        if name not in expected["layers"] and name not in ("0", "Defpoints"):
            fail(f"unexpected layer {name}")

    entities = list(doc.modelspace())
    wanted = expected["entities"]
    if len(entities) != len(wanted):
        fail(f"{len(entities)} entities, expected {len(wanted)}")
    for index, (entity, want) in enumerate(zip(entities, wanted)):
        where = f"entity {index + 1} ({want['kind']})"
        kind = entity.dxftype()
        if kind != want["kind"]:
            fail(f"{where}: is {kind}")
            continue
        if entity.dxf.layer != want["layer"]:
            fail(f"{where}: layer {entity.dxf.layer}, expected {want['layer']}")
        if kind == "POINT":
            close_point(entity.dxf.location, want["point"], where + " location")
        elif kind == "LINE":
            close_point(entity.dxf.start, want["start"], where + " start")
            close_point(entity.dxf.end, want["end"], where + " end")
        elif kind == "LWPOLYLINE":
            xy = [c for p in entity.get_points("xy") for c in p]
            if xy != want["xy"]:
                fail(f"{where}: vertices {xy[:6]}..., expected {want['xy'][:6]}...")
            if entity.closed:
                fail(f"{where}: closed")
            if not same(entity.dxf.elevation, want["elevation"]):
                fail(f"{where}: elevation {entity.dxf.elevation}, expected {want['elevation']}")
        elif kind == "POLYLINE":
            if not entity.is_3d_polyline:
                fail(f"{where}: not a 3-D polyline (flags {entity.dxf.flags})")
            xyz = [c for v in entity.vertices for c in v.dxf.location]
            if xyz != want["xyz"]:
                fail(f"{where}: vertices {xyz[:6]}..., expected {want['xyz'][:6]}...")
            if entity.is_closed != want["closed"]:
                fail(f"{where}: closed {entity.is_closed}, expected {want['closed']}")
            flags = {vertex.dxf.flags for vertex in entity.vertices}
            if flags != {32}:
                fail(f"{where}: vertex flags {sorted(flags)}, expected 32")
        elif kind == "TEXT":
            text = decode_dxf_unicode(caret_decode(entity.dxf.text))
            if text != want["text"]:
                fail(f"{where}: text {text!r}, expected {want['text']!r}")
            close_point(entity.dxf.insert, want["insertion"], where + " insertion")
            if entity.dxf.height != want["height"]:
                fail(f"{where}: height {entity.dxf.height}, expected {want['height']}")
            degrees = math.degrees(want["rotation"])
            if entity.dxf.rotation != degrees:
                fail(f"{where}: rotation {entity.dxf.rotation}, expected {degrees}")
            halign, valign = JUSTIFICATION[want["alignment"]]
            if (entity.dxf.halign, entity.dxf.valign) != (halign, valign):
                fail(f"{where}: justification {entity.dxf.halign}/{entity.dxf.valign}, "
                     f"expected {halign}/{valign}")
            if want["alignment"] != 0:
                close_point(entity.dxf.align_point, want["alignment_point"],
                            where + " alignment point")
        if len(failures) > 20:
            fail("more failures left out")
            return


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__)
        return 2
    path = sys.argv[1]
    count = check_raw(read_pairs(path))
    try:
        doc = check_ezdxf(path)
    except ezdxf.DXFError as error:
        fail(f"ezdxf cannot read it: {error}")
        doc = None
    if doc is not None and len(sys.argv) == 3:
        with open(sys.argv[2]) as f:
            check_expected(doc, json.load(f))
    for message in failures:
        print(f"{path}: {message}")
    if not failures:
        print(f"{path}: {count} objects, audit clean")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
