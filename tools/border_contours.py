#!/usr/bin/python3
"""How far Morvex's contours near the survey's border stray from GDAL's contours of the same points.

Runs morvex-batch on a points file (with any extra options, such as --max-edge auto), takes its
contours from the GeoPackage it writes, and builds GDAL's own contours of the same points:
gdal_grid -a linear (GDAL's Delaunay interpolation) to a 1 m grid, then gdal_contour at the same
interval. The border is the convex hull of the points; the border band is the part of the hull
within 10 m of its outline. Prints the share of Morvex's contour length inside the band that lies
more than 0.5 m from GDAL's contour of the same level, and the lengths it is formed from.

Usage: tools/border_contours.py POINTS.csv [--batch PATH] [--interval I] [--band M]
           [--tolerance M] [-- MORVEX-OPTIONS...]
(--band 200 covers the whole sample: the same share over all of its contours.)
Needs Debian's gdal-bin and python3-gdal.
"""
import argparse
import os
import subprocess
import sys
import tempfile

from osgeo import gdal, ogr

gdal.UseExceptions()
ogr.UseExceptions()


def morvex_contours(batch, points, interval, options, folder):
    """Runs the batch tool; returns {level: [LineString, ...]} and the points' geometry."""
    gpkg = os.path.join(folder, "morvex.gpkg")
    dxf = os.path.join(folder, "morvex.dxf")
    subprocess.run([batch, points, "-o", dxf, "--gis", gpkg, "--crs", "EPSG:32611",
                    "--interval", str(interval)] + options,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    data = ogr.Open(gpkg)
    contours = {}
    for feature in data.GetLayerByName("contours"):
        level = round(feature.GetField("elev"), 6)
        contours.setdefault(level, []).append(feature.GetGeometryRef().Clone())
    shots = ogr.Geometry(ogr.wkbMultiPoint)
    for feature in data.GetLayerByName("points"):
        point = feature.GetGeometryRef()
        shots.AddGeometry(ogr.CreateGeometryFromWkt("POINT (%r %r)" % (point.GetX(), point.GetY())))
    return gpkg, contours, shots


def gdal_contours(gpkg, hull, interval, folder):
    """GDAL's contours of the points: {level: MultiLineString}."""
    minx, maxx, miny, maxy = hull.GetEnvelope()
    grid = os.path.join(folder, "grid.tif")
    lines = os.path.join(folder, "gdal.gpkg")
    # A 1 m grid whose cells cover the hull's box; nodata outside the hull.
    width, height = int(maxx - minx) + 1, int(maxy - miny) + 1
    subprocess.run(["gdal_grid", "-q", "-a", "linear:nodata=-9999", "-zfield", "elev", "-l",
                    "points", "-txe", repr(minx), repr(minx + width), "-tye", repr(miny),
                    repr(miny + height), "-outsize", str(width), str(height), "-ot", "Float64",
                    gpkg, grid], check=True)
    subprocess.run(["gdal_contour", "-q", "-a", "elev", "-i", str(interval), "-snodata",
                    "-9999", grid, lines], check=True)
    levels = {}
    data = ogr.Open(lines)  # kept open while its layer is read
    for feature in data.GetLayer(0):
        level = round(feature.GetField("elev"), 6)
        levels.setdefault(level, ogr.Geometry(ogr.wkbMultiLineString))
        geometry = feature.GetGeometryRef()
        geometry.FlattenTo2D()
        levels[level].AddGeometry(geometry)
    return levels


def measure(contours, reference, band, tolerance):
    near = far = 0.0
    buffers = {level: lines.Buffer(tolerance) for level, lines in reference.items()}
    for level, lines in contours.items():
        for line in lines:
            line = line.Clone()
            line.FlattenTo2D()
            inside = line.Intersection(band)
            length = inside.Length()
            if length == 0.0:
                continue
            near += length
            if level in buffers:
                far += inside.Difference(buffers[level]).Length()
            else:
                far += length
    return near, far


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("points")
    parser.add_argument("--batch", default=os.path.join(os.path.dirname(__file__), "..", "build",
                                                        "bin", "morvex-batch"))
    parser.add_argument("--interval", type=float, default=1.0)
    parser.add_argument("--band", type=float, default=10.0)
    parser.add_argument("--tolerance", type=float, default=0.5)
    # What follows "--" goes to morvex-batch as it stands.
    argv = sys.argv[1:]
    extra = argv[argv.index("--") + 1:] if "--" in argv else []
    argv = argv[:argv.index("--")] if "--" in argv else argv
    args = parser.parse_args(argv)
    args.options = extra
    with tempfile.TemporaryDirectory() as folder:
        gpkg, contours, shots = morvex_contours(args.batch, args.points, args.interval,
                                                args.options, folder)
        hull = shots.ConvexHull()
        band = hull.Intersection(hull.Boundary().Buffer(args.band))
        reference = gdal_contours(gpkg, hull, args.interval, folder)
        near, far = measure(contours, reference, band, args.tolerance)
    options = " ".join(args.options) if args.options else "(no options)"
    share = far / near if near > 0 else 0.0
    print("%s %s: %.1f m of contour within %g m of the border, %.1f m of it more than %g m "
          "from GDAL's contours: %.1f%%" % (os.path.basename(args.points), options, near,
                                            args.band, far, args.tolerance, 100.0 * share))


if __name__ == "__main__":
    sys.exit(main())
