#pragma once

// A spatial reference as OGC WKT, for the outputs written without GDAL that name it (the
// LandXML's CoordinateSystem). A build without GDAL (the Windows cross build) reads none.

#include <string>

namespace morvex::gis {

// The WKT of `crs`, in any form GDAL reads ("EPSG:32611", a PROJ string, WKT, a .prj file): OGC
// WKT 1 where the reference has one, else WKT 2. Throws morvex::Error as ReadSpatialReference
// does (gdal_support.h), and in a build without GDAL `spatial reference "TEXT" needs GDAL, which
// this build lacks: give it as EPSG:n`.
std::string SpatialReferenceWkt(const std::string& crs);

}  // namespace morvex::gis
