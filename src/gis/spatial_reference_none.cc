// Spatial references in a build without GDAL: none is read.

#include "gis/spatial_reference.h"
#include "util/error.h"

namespace morvex::gis {

std::string SpatialReferenceWkt(const std::string& crs) {
    throw Error("spatial reference \"" + crs +
                "\" needs GDAL, which this build lacks: give it as EPSG:n");
}

}  // namespace morvex::gis
