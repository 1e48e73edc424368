#!/usr/bin/env python3
"""Independent check of a LandXML file written by Morvex.

    check_landxml.py FILE.xml [EXPECTED.json]

1. lxml (Debian's python3-lxml) parses the file: well-formed XML 1.0, UTF-8, every character one
   that XML allows.
2. The rules a surface of Morvex keeps, from LandXML 1.2:
   - the root is LandXML in the namespace http://www.landxml.org/schema/LandXML-1.2, with
     version "1.2", a date (YYYY-MM-DD, a real day) and a time (hh:mm:ss);
   - Units holds one Metric (linearUnit meter, areaUnit squareMeter, volumeUnit cubicMeter) or
     one Imperial (linearUnit foot or USSurveyFoot, areaUnit squareFoot, volumeUnit cubicFeet),
     each with its required temperatureUnit and pressureUnit among the schema's names;
   - at most one CoordinateSystem, with an epsgCode that is a positive integer or an ogcWktCode;
   - an Application with a name and a version;
   - Surfaces holds one Surface with a name; its Definition has surfType "TIN", Pnts of P whose
     id is a positive integer, each id once, with three finite numbers (northing, easting,
     elevation), and Faces of F with three distinct ids of those P, anticlockwise in plan
     (easting, northing), decided exactly; every P is a vertex of a face;
   - SourceData, when there, holds Breaklines of Breakline with brkType "standard" and a
     PntList3D of at least two points, and Boundaries of Boundary with bndType "outer" or
     "void", edgeTrim "true" and a closed PntList3D (its first point again at its end) of at
     least three distinct points.
3. With EXPECTED.json, an object of:
     "units"    "meters", "feet" or "us-feet": Metric with meter, Imperial with foot, Imperial
                with USSurveyFoot;
     "name"     the Surface's name;
     "epsg"     the epsgCode, or null for none; "wkt" a text the ogcWktCode must hold, or null
                for no ogcWktCode;
     "points"   a file of the batch tool's --dump points (with strings: its points and the
                vertices the strings added): every P is the entry of its id, northing easting
                elevation bit for bit against the entry's Y X Z;
     "tin"      a file of --dump tin: the faces are its triangles, in its order;
     "strings"  (optional) a file of --dump strings: the breaklines and boundaries are its
                strings, in its order within each kind, with their codes as names, kinds,
                and the coordinates of their entries (a closed one's first again at the end).

Exit status 0 when every check passes, printing a summary ("N points, M faces, B breaklines, A
boundaries"); otherwise the failures are printed and it is 1.
"""

import datetime
import json
import math
import re
import struct
import sys
from fractions import Fraction

from lxml import etree

NS = "http://www.landxml.org/schema/LandXML-1.2"
UNITS = {
    "meters": ("Metric", "meter"),
    "feet": ("Imperial", "foot"),
    "us-feet": ("Imperial", "USSurveyFoot"),
}
# The schema's names for each system's units.
METRIC = {
    "linearUnit": {"millimeter", "centimeter", "meter", "kilometer"},
    "areaUnit": {"hectare", "squareMeter", "squareMillimeter", "squareCentimeter"},
    "volumeUnit": {"cubicMeter", "liter", "hectareMeter"},
    "temperatureUnit": {"celsius", "kelvin"},
    "pressureUnit": {"HPA", "milliBars", "mmHG", "millimeterHG"},
}
IMPERIAL = {
    "linearUnit": {"foot", "USSurveyFoot", "inch", "mile"},
    "areaUnit": {"acre", "squareFoot", "squareInch", "squareMiles"},
    "volumeUnit": {"US_gallon", "IMP_gallon", "cubicInch", "cubicFeet", "cubicYard", "acreFeet"},
    "temperatureUnit": {"fahrenheit", "kelvin"},
    "pressureUnit": {"inchHG", "inHG"},
}
# What a surface's units must be: the unit the points are in and its square and cube.
WANTED_UNITS = {
    "Metric": {"areaUnit": "squareMeter", "volumeUnit": "cubicMeter"},
    "Imperial": {"areaUnit": "squareFoot", "volumeUnit": "cubicFeet"},
}

failures = []


def fail(message):
    if len(failures) < 20:
        failures.append(message)
    elif len(failures) == 20:
        failures.append("more failures left out")


def q(tag):
    return f"{{{NS}}}{tag}"


def children(element, tag):
    return element.findall(q(tag))


def one(element, tag, where):
    found = children(element, tag)
    if len(found) != 1:
        fail(f"{where}: {len(found)} {tag}, expected 1")
        return None
    return found[0]


def numbers(text, where):
    try:
        values = [float(word) for word in (text or "").split()]
    except ValueError:
        fail(f"{where}: {text!r} is not a list of numbers")
        return []
    if not all(math.isfinite(v) for v in values):
        fail(f"{where}: a number is not finite")
    return values


def bits(value):
    return struct.pack("<d", value)


def positive_integer(text):
    return re.fullmatch(r"[0-9]+", text or "") is not None and int(text) > 0


def check_root(root):
    if root.tag != q("LandXML"):
        fail(f"root {root.tag}, expected {q('LandXML')}")
    if root.get("version") != "1.2":
        fail(f"version {root.get('version')!r}, expected '1.2'")
    date, time = root.get("date"), root.get("time")
    try:
        if not re.fullmatch(r"\d{4}-\d\d-\d\d", date or ""):
            raise ValueError
        datetime.date.fromisoformat(date)
    except ValueError:
        fail(f"date {date!r} is not YYYY-MM-DD")
    match = re.fullmatch(r"(\d\d):(\d\d):(\d\d)", time or "")
    if not match or int(match[1]) > 23 or int(match[2]) > 59 or int(match[3]) > 60:
        fail(f"time {time!r} is not hh:mm:ss")


def check_units(root):
    units = one(root, "Units", "LandXML")
    if units is None:
        return None
    systems = [e for e in units if isinstance(e.tag, str)]
    if len(systems) != 1 or systems[0].tag not in (q("Metric"), q("Imperial")):
        fail(f"Units holds {[e.tag for e in systems]}, expected one Metric or Imperial")
        return None
    system = systems[0]
    name = etree.QName(system).localname
    names = METRIC if name == "Metric" else IMPERIAL
    for attribute, allowed in names.items():
        value = system.get(attribute)
        if value is None:
            fail(f"{name} without its required {attribute}")
        elif value not in allowed:
            fail(f"{name} {attribute} {value!r} is not one of the schema's")
    for attribute, wanted in WANTED_UNITS[name].items():
        if system.get(attribute) != wanted:
            fail(f"{name} {attribute} {system.get(attribute)!r}, expected {wanted!r}")
    return name, system.get("linearUnit")


def check_coordinate_system(root):
    systems = children(root, "CoordinateSystem")
    if len(systems) > 1:
        fail(f"{len(systems)} CoordinateSystem")
    if not systems:
        return None, None
    epsg, wkt = systems[0].get("epsgCode"), systems[0].get("ogcWktCode")
    if epsg is None and not wkt:
        fail("CoordinateSystem without epsgCode or ogcWktCode")
    if epsg is not None and not positive_integer(epsg):
        fail(f"epsgCode {epsg!r} is not a positive integer")
    return epsg, wkt


def check_application(root):
    application = one(root, "Application", "LandXML")
    if application is not None:
        for attribute in ("name", "version"):
            if not application.get(attribute):
                fail(f"Application without {attribute}")


def anticlockwise(a, b, c):
    """The sign of the plan area of a, b, c given as (northing, easting), decided exactly."""
    (an, ae), (bn, be), (cn, ce) = a, b, c
    value = (be - ae) * (cn - an) - (bn - an) * (ce - ae)
    scale = abs(be - ae) * abs(cn - an) + abs(bn - an) * abs(ce - ae)
    if abs(value) > 1e-12 * scale:
        return value > 0
    exact = (Fraction(be) - Fraction(ae)) * (Fraction(cn) - Fraction(an)) - (
        Fraction(bn) - Fraction(an)
    ) * (Fraction(ce) - Fraction(ae))
    return exact > 0


def check_definition(surface):
    definition = one(surface, "Definition", "Surface")
    if definition is None:
        return {}, []
    if definition.get("surfType") != "TIN":
        fail(f"surfType {definition.get('surfType')!r}, expected 'TIN'")
    points = {}
    pnts = one(definition, "Pnts", "Definition")
    for p in pnts if pnts is not None else []:
        if not isinstance(p.tag, str):
            continue
        if p.tag != q("P"):
            fail(f"Pnts holds {p.tag}")
            continue
        id = p.get("id")
        if not positive_integer(id):
            fail(f"P id {id!r} is not a positive integer")
            continue
        if int(id) in points:
            fail(f"P id {id} twice")
        values = numbers(p.text, f"P {id}")
        if len(values) != 3:
            fail(f"P {id} has {len(values)} numbers, expected 3")
            continue
        points[int(id)] = values
    faces = []
    used = set()
    face_lists = children(definition, "Faces")
    if not face_lists:
        fail("Definition without Faces")
    for faces_element in face_lists:
        for f in faces_element:
            if not isinstance(f.tag, str):
                continue
            if f.tag != q("F"):
                fail(f"Faces holds {f.tag}")
                continue
            words = (f.text or "").split()
            if len(words) != 3 or not all(positive_integer(w) for w in words):
                fail(f"F {f.text!r} is not three point ids")
                continue
            ids = [int(w) for w in words]
            faces.append(ids)
            if len(set(ids)) != 3:
                fail(f"F {f.text} repeats a point")
                continue
            missing = [i for i in ids if i not in points]
            if missing:
                fail(f"F {f.text} names {missing}, which no P has")
                continue
            used.update(ids)
            corners = [points[i][:2] for i in ids]
            if not anticlockwise(*corners):
                fail(f"F {f.text} is not anticlockwise in plan")
    unused = sorted(set(points) - used)
    if unused:
        fail(f"P {unused[:5]} in no face")
    return points, faces


def check_strings(surface):
    """The breaklines and boundaries: [(kind, name, [[n, e, z], ...]), ...] in file order."""
    strings = []
    sources = children(surface, "SourceData")
    if len(sources) > 1:
        fail(f"{len(sources)} SourceData")
    for source in sources:
        for group in source:
            if not isinstance(group.tag, str):
                continue
            if group.tag not in (q("Breaklines"), q("Boundaries")):
                fail(f"SourceData holds {group.tag}")
                continue
            breaklines = group.tag == q("Breaklines")
            members = [e for e in group if isinstance(e.tag, str)]
            if not members:
                fail(f"an empty {etree.QName(group).localname}")
            for member in members:
                if member.tag != q("Breakline" if breaklines else "Boundary"):
                    fail(f"{etree.QName(group).localname} holds {member.tag}")
                    continue
                name = member.get("name")
                if breaklines:
                    kind = "breakline"
                    if member.get("brkType") != "standard":
                        fail(f"Breakline {name}: brkType {member.get('brkType')!r}")
                else:
                    kind = {"outer": "boundary", "void": "hole"}.get(member.get("bndType"))
                    if kind is None:
                        fail(f"Boundary {name}: bndType {member.get('bndType')!r}")
                    if member.get("edgeTrim") != "true":
                        fail(f"Boundary {name}: edgeTrim {member.get('edgeTrim')!r}")
                lists = children(member, "PntList3D")
                if len(lists) != 1:
                    fail(f"{kind} {name}: {len(lists)} PntList3D")
                    continue
                values = numbers(lists[0].text, f"{kind} {name}")
                if len(values) % 3:
                    fail(f"{kind} {name}: {len(values)} numbers, not points of three")
                    continue
                coordinates = [values[i : i + 3] for i in range(0, len(values), 3)]
                if breaklines and len(coordinates) < 2:
                    fail(f"breakline {name}: {len(coordinates)} points")
                if not breaklines:
                    if len(coordinates) < 4 or coordinates[0] != coordinates[-1]:
                        fail(f"{kind} {name}: not a closed ring of three points or more")
                strings.append((kind, name, coordinates))
    return strings


def read_dump_points(path):
    entries = {}
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            fields = line.rstrip("\n").split(",")
            # number,name,X,Y,Z,description: the name holds no comma (the points file's field).
            entries[int(fields[0])] = [float(fields[2]), float(fields[3]), float(fields[4])]
    return entries


def read_dump_tin(path):
    with open(path) as f:
        return [[int(w) for w in line.split(",")] for line in f if line.strip()]


def read_dump_strings(path):
    strings = []
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f:
            fields = line.rstrip("\n").split(",")
            kind, code, closed, count = fields[0], fields[1], fields[2] == "closed", int(fields[3])
            entries = [int(e) for e in fields[4 : 4 + count]]
            strings.append((kind, code, closed, entries))
    return strings


def check_expected(expected, units, crs, name, points, faces, strings):
    if "units" in expected:
        wanted = UNITS[expected["units"]]
        if units != wanted:
            fail(f"units {units}, expected {wanted}")
    if "name" in expected and name != expected["name"]:
        fail(f"Surface name {name!r}, expected {expected['name']!r}")
    epsg, wkt = crs
    if "epsg" in expected and epsg != (None if expected["epsg"] is None else str(expected["epsg"])):
        fail(f"epsgCode {epsg!r}, expected {expected['epsg']!r}")
    if "wkt" in expected:
        if expected["wkt"] is None and wkt is not None:
            fail("an ogcWktCode, expected none")
        if expected["wkt"] is not None and (wkt is None or expected["wkt"] not in wkt):
            fail(f"ogcWktCode {wkt!r} does not hold {expected['wkt']!r}")
    entries = read_dump_points(expected["points"]) if "points" in expected else None
    if entries is not None:
        for id, (n, e, z) in points.items():
            if id not in entries:
                fail(f"P {id} is no entry of the store")
                continue
            x, y, want_z = entries[id]
            if (bits(n), bits(e), bits(z)) != (bits(y), bits(x), bits(want_z)):
                fail(f"P {id} is {n!r} {e!r} {z!r}, the entry N E Z {y!r} {x!r} {want_z!r}")
    if "tin" in expected:
        triangles = read_dump_tin(expected["tin"])
        if faces != triangles:
            fail(f"{len(faces)} faces, not the {len(triangles)} triangles of --dump tin in order")
            for k, (face, triangle) in enumerate(zip(faces, triangles)):
                if face != triangle:
                    fail(f"face {k + 1} is {face}, the triangle {triangle}")
                    break
        used = {i for t in triangles for i in t}
        if set(points) != used:
            fail(f"the P are not the triangles' vertices: {sorted(set(points) ^ used)[:5]}")
    if "strings" in expected:
        wanted = read_dump_strings(expected["strings"])
        # The file groups breaklines before boundaries and holes, each kind in the run's order.
        wanted = [s for s in wanted if s[0] == "breakline"] + [
            s for s in wanted if s[0] != "breakline"
        ]
        if len(strings) != len(wanted):
            fail(f"{len(strings)} breaklines and boundaries, expected {len(wanted)}")
        for (kind, name, coordinates), (want_kind, code, closed, ids) in zip(strings, wanted):
            if (kind, name) != (want_kind, code):
                fail(f"{kind} {name!r}, expected {want_kind} {code!r}")
                continue
            if entries is None:
                continue
            ring = ids + ids[:1] if closed else ids
            want = [[entries[i][1], entries[i][0], entries[i][2]] for i in ring]
            if [[bits(v) for v in c] for c in coordinates] != [[bits(v) for v in c] for c in want]:
                fail(f"{kind} {name}: vertices {coordinates[:2]}..., expected {want[:2]}...")


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__)
        return 2
    path = sys.argv[1]
    try:
        root = etree.parse(path, etree.XMLParser(huge_tree=True)).getroot()
    except etree.XMLSyntaxError as error:
        print(f"{path}: lxml cannot read it: {error}")
        return 1
    check_root(root)
    units = check_units(root)
    crs = check_coordinate_system(root)
    check_application(root)
    points, faces, strings, name = {}, [], [], None
    surfaces = one(root, "Surfaces", "LandXML")
    surface = one(surfaces, "Surface", "Surfaces") if surfaces is not None else None
    if surface is not None:
        name = surface.get("name")
        if not name:
            fail("Surface without a name")
        points, faces = check_definition(surface)
        strings = check_strings(surface)
    if len(sys.argv) == 3:
        with open(sys.argv[2], encoding="utf-8") as f:
            check_expected(json.load(f), units, crs, name, points, faces, strings)
    for message in failures:
        print(f"{path}: {message}")
    if failures:
        return 1
    breaklines = sum(1 for s in strings if s[0] == "breakline")
    print(
        f"{path}: {len(points)} points, {len(faces)} faces, {breaklines} breaklines, "
        f"{len(strings) - breaklines} boundaries"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
