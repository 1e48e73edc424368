// Spatial references as WKT through GDAL's OGRSpatialReference.

#include <cpl_conv.h>
#include <ogr_spatialref.h>

#include <memory>
#include <string>

#include "gis/gdal_support.h"
#include "gis/spatial_reference.h"
#include "util/error.h"

namespace morvex::gis {
namespace {

// The text of `srs` in a WKT dialect, "" when the reference cannot be written in it (WKT 1 has
// no place for some compound and dynamic references).
std::string WktOf(const OGRSpatialReference& srs, const char* format) {
    const char* const options[] = {format, nullptr};
    char* text = nullptr;
    GdalErrors errors("writing the spatial reference");
    const OGRErr result = srs.exportToWkt(&text, options);
    const std::unique_ptr<char, decltype(&CPLFree)> owned(text, CPLFree);
    if (result != OGRERR_NONE || text == nullptr || errors.Failed()) return {};
    return text;
}

}  // namespace

std::string SpatialReferenceWkt(const std::string& crs) {
    OGRSpatialReference srs;
    ReadSpatialReference(crs, srs);
    // WKT 1, the dialect the LandXML schema's ogcWktCode was written for, then WKT 2.
    for (const char* format : {"FORMAT=WKT1", "FORMAT=WKT2_2019"}) {
        std::string wkt = WktOf(srs, format);
        if (!wkt.empty()) return wkt;
    }
    throw Error("spatial reference \"" + crs + "\" cannot be written as WKT");
}

}  // namespace morvex::gis
