#pragma once

// Breaklines, boundaries and holes as a vector data set gives them (gis/breakline_file.h reads
// them through GDAL): each a line or ring of vertices with their own coordinates, not points of
// the survey. The run appends their vertices to the point store as added vertices and makes
// them strings like those of the points' codes.

#include <cstdint>
#include <string>
#include <vector>

#include "survey/point_store.h"

namespace morvex {

enum class FileStringKind : uint8_t { kBreakline, kBoundary, kHole };

struct FileString {
    FileStringKind Kind = FileStringKind::kBreakline;
    std::string Layer;    // the layer's name in the data set
    int64_t Feature = 0;  // the feature's number in its layer
    bool Closed = false;  // a polygon's ring: the last vertex joins the first (not repeated)
    // Z is NaN where a polygon's vertex has no height: the run takes the ground's.
    std::vector<PointXYZ> Vertices;
};

}  // namespace morvex
