#pragma once

// The records of a Shapefile layer of points, written straight into the files GDAL made.
//
// GDAL's driver takes some 2 microseconds a point, most of it in the C library's formatting of
// the real fields and in the conversions of each feature; a layer of a million survey points
// took half as long as the rest of the run. So GDAL makes the layer empty (its .shp, .shx and
// .dbf with their headers, the .prj and .cpg) and the records are appended here as its driver
// writes them: a Point or PointZ record per feature (no measure) with its offset in the .shx,
// and a row of the table with each field as the table's header describes it: a text
// left-aligned and padded with spaces, a number right-aligned with the field's decimals
// (correctly rounded, as the C library's %f), cut to the field's width as the driver cuts it.
// The headers are then rewritten with the files' lengths, the bounds of the points (x, y and z;
// the measures' bounds stay 0) and the number of rows; the table's end-of-file mark is left to
// the caller.

#include <string>

#include "gis/gis_layers.h"

namespace morvex::gis {

// A failure to write a layer's files, with the reason.
struct ShapefileFailure {
    std::string reason;
};

// Whether AppendShapefilePoints writes `layer` as GDAL would: a layer of points whose texts all
// fit their fields' widths (GDAL cuts a longer text at a character's boundary, which is left to
// it).
bool CanAppendShapefilePoints(const LayerFeatures& layer);

// Appends the features of `layer` to the empty layer `base`.shp, .shx and .dbf (the path
// without extension), whose fields are the spec's. Throws ShapefileFailure.
void AppendShapefilePoints(const std::string& base, const LayerFeatures& layer);

}  // namespace morvex::gis
