/*
 * Picks the format of a data set from the end of its path, and gives a format's extension and
 * driver name, all read from one table.
 */
#include <string>

#include "gis/gis_export.h"
#include "util/error.h"

namespace morvex::gis {
namespace {

struct FormatInfo {
    GisFormat format;
    const char* extension;
    const char* driver;
};

constexpr FormatInfo kFormats[] = {
    {GisFormat::kGeoPackage, ".gpkg", "GPKG"},
    {GisFormat::kShapefile, ".shp", "ESRI Shapefile"},
    {GisFormat::kGeoJson, ".geojson", "GeoJSON"},
    {GisFormat::kFlatGeobuf, ".fgb", "FlatGeobuf"},
};

const FormatInfo& InfoOf(GisFormat format) {
    for (const FormatInfo& info : kFormats) {
        if (info.format == format) return info;
    }
    // Reached only by a value without a row, so a new format needs its own row above.
    return kFormats[0];
}

}  // namespace

GisFormat GisFormatOf(const std::string& path) {
    // Stopping at a slash too keeps a dot in a folder name out: "runs.v2/site" finds the slash,
    // gets an empty extension and ends in the throw.
    const size_t dot = path.find_last_of("./");
    std::string extension = dot == std::string::npos || path[dot] != '.' ? "" : path.substr(dot);
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const FormatInfo& info : kFormats) {
        if (extension == info.extension) return info.format;
    }
    throw Error("GIS data set \"" + path +
                "\" must end in .gpkg (GeoPackage), .shp (a Shapefile folder), .geojson or .fgb");
}

const char* ExtensionOf(GisFormat format) { return InfoOf(format).extension; }
const char* DriverOf(GisFormat format) { return InfoOf(format).driver; }

}  // namespace morvex::gis
