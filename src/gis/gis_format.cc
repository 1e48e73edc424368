#include <string>

#include "gis/gis_export.h"
#include "util/error.h"

namespace morvex::gis {

GisFormat GisFormatOf(const std::string& path) {
    const size_t dot = path.find_last_of("./");
    std::string extension = dot == std::string::npos || path[dot] != '.' ? "" : path.substr(dot);
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (extension == ".gpkg") return GisFormat::kGeoPackage;
    if (extension == ".shp") return GisFormat::kShapefile;
    if (extension == ".geojson") return GisFormat::kGeoJson;
    if (extension == ".fgb") return GisFormat::kFlatGeobuf;
    throw Error("GIS data set \"" + path +
                "\" must end in .gpkg (GeoPackage), .shp (a Shapefile folder), .geojson or .fgb");
}

}  // namespace morvex::gis
