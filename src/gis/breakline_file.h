#pragma once

// A breakline file: breaklines, boundaries and holes drawn in any vector data set that GDAL
// opens (a DXF of 3-D polylines, a GeoPackage, a Shapefile or a folder of them, GeoJSON).
//
// The line and polygon features of every layer are read, in the data set's order of layers and
// each layer's order of features; a multi-geometry (or a collection) gives its parts in order.
// Points and other geometries are skipped without a word. What each feature makes:
//   - A line is a breakline. It needs a height at every vertex (a 3-D line); a 2-D line is
//     refused. A line whose last vertex repeats its first (X, Y and Z) and that has at least
//     three others is a closed breakline, its repeated vertex dropped.
//   - A polygon's outer ring is a hole, unless the feature's `kind` field says "boundary", or
//     the feature has no `kind` (no such field, an empty or null value) and its layer is named
//     "boundary"; a `kind` of "hole" makes a hole whatever the layer's name. Field and values
//     are compared without regard to ASCII case; any other `kind` is refused. Each inner ring
//     is a hole. A ring is closed, its repeated last vertex dropped, and needs 3 vertices. A
//     vertex without a height (a 2-D polygon, or a Z that is NaN) has a NaN Z: the run takes
//     its height from the triangulation.
//   - A curved geometry (arcs) is refused: it has no vertices to take as they stand.
// Coordinates are the doubles GDAL reads, unchanged; X and Y must be finite numbers, and so
// must every Z that is given, but for the NaN of a polygon's vertex.
//
// A DXF: GDAL gives one layer, "entities", whose `Layer` field holds each entity's own layer;
// that is the layer a feature belongs to here, so a DXF layer named boundary makes boundaries.
// A drawing has no polygon with heights of its own, and closed polylines are how it draws an
// area: a DXF line whose last vertex repeats its first and that has at least three others is
// read as a polygon, a hole or a boundary by the rules above. Hatches and other areas GDAL
// reads as polygons are polygons too.
//
// A feature's number, in messages and in FileString: GDAL's FID where the layer has a FID
// column (a GeoPackage's fid, from 1); otherwise its position from 1 among the features of its
// layer, skipped ones counted (Shapefile, GeoJSON, and a DXF, where the layer is the entity's
// own).

#include <string>
#include <vector>

#include "strings/file_strings.h"

namespace morvex::gis {

using morvex::FileString;
using morvex::FileStringKind;

std::vector<FileString> ReadBreaklineFile(const std::string& path);

// Whether this build reads breakline files (it is built with GDAL).
bool CanReadBreaklineFiles();

}  // namespace morvex::gis
