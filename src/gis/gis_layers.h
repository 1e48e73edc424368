#pragma once

// What a GIS data set of a run holds, gathered from the run's results without GDAL: the
// contours as drawn (each polyline with its elevation, major flag and CAD layer), the survey
// points with their names and descriptions, the contour labels exactly as the label stage
// places them, the kept triangles and, when the run has them, its strings: the breaklines as
// lines, the boundaries and holes as polygons, each vertex its store entry's X, Y and Z.
//
// The contours are read from the polyline list itself, so a feature's vertices are the very
// doubles of the drawing's polyline; the labels come from running the label stage against a
// document that only collects texts, so their positions, rotations and heights are the
// drawing's.

#include <string>
#include <vector>

#include "run/run_results.h"

namespace morvex::gis {

// The layer names of every data set.
inline constexpr const char* kContoursLayer = "contours";
inline constexpr const char* kPointsLayer = "points";
inline constexpr const char* kLabelsLayer = "labels";
inline constexpr const char* kTinLayer = "tin";
inline constexpr const char* kBreaklinesLayer = "breaklines";
inline constexpr const char* kBoundariesLayer = "boundaries";

// One contour label: its text, where it stands (the text's alignment point), its rotation in
// degrees counter-clockwise from east, its height in drawing units and its CAD layer.
struct GisLabel {
    std::string text;
    double x = 0.0;
    double y = 0.0;
    double rotation = 0.0;
    double height = 0.0;
    std::string layer;
};

// A run's layers. Contours and triangles refer to the run's results, which must outlive this.
struct GisLayers {
    const RunResults* results = nullptr;
    // The CAD layer of each polyline, in list order ("MAJOR_CONTOUR" or "MINOR_CONTOUR").
    std::vector<const char*> contour_layers;
    std::vector<GisLabel> labels;
    // Whether the data set gets the tin layer.
    bool tin = false;
    // The run's strings when it has any, for the breaklines and boundaries layers; nullptr: the
    // data set gets neither layer.
    const Strings* strings = nullptr;
};

// Gathers the layers of a run from its results (major interval, label height, end labels,
// style).
// Throws what the drawing stages throw for the same values (a major interval that rounds to 0).
GisLayers CollectGisLayers(const RunResults& results, bool tin);

}  // namespace morvex::gis
