#pragma once

// Writing a run's results as a GIS vector data set through GDAL: contours, points, labels and,
// when asked, the triangles (see gis_layers.h for what each layer holds).
//
// The format follows the path's extension:
//   .gpkg     GeoPackage: one file holding every layer;
//   .shp      Shapefile: the path is a folder holding contours.shp, points.shp, ...;
//   .geojson  GeoJSON and .fgb FlatGeobuf: one layer a file, the path's stem followed by the
//             layer name ("site.geojson" -> site-contours.geojson, site-points.geojson, ...).
// The spatial reference, when given, is set on every layer; the coordinates are never
// reprojected.
//
// Replacing: every file is written under a new hidden name in its target's folder and flushed
// to disk, and only then renamed into place, so a failure leaves the previous data set (or no
// data set) and no partial one. A Shapefile folder that already exists is swapped for the new
// one in one step; it is refused when it holds anything but the layers' own files, which would
// otherwise be lost.
//
// A build without GDAL (the Windows cross build) keeps this interface: constructing a GisExport
// throws an error saying that the build has no GIS export.

#include <memory>
#include <string>

#include "app/generate_run.h"
#include "gis/gis_layers.h"

namespace morvex::gis {

enum class GisFormat { kGeoPackage, kShapefile, kGeoJson, kFlatGeobuf };

// The format of a path's extension, ASCII case ignored. Throws morvex::Error naming the path
// and the extensions it may have.
GisFormat GisFormatOf(const std::string& path);

// A format's extension (".gpkg") and the name of its GDAL driver ("GPKG").
const char* ExtensionOf(GisFormat format);
const char* DriverOf(GisFormat format);

struct GisOptions {
    // A spatial reference in any form GDAL reads ("EPSG:32611", WKT, a PROJ string, a .prj
    // file); empty: the data set has none.
    std::string crs;
    // Also write the tin layer.
    bool tin = false;
};

// One export, usable as the Generate run's extra output: Prepare writes the data set under
// temporary names from the finished run, Commit renames it into place, Discard (also on
// destruction) removes whatever Prepare left.
class GisExport : public RunOutputs {
  public:
    // Checks the path's extension and the spatial reference. Throws morvex::Error for either,
    // and when this build has no GIS export.
    GisExport(std::string path, GisOptions options);
    ~GisExport() override;
    GisExport(const GisExport&) = delete;
    GisExport& operator=(const GisExport&) = delete;

    const char* StepName() const override { return "writing the GIS data set"; }

    // Writes the layers of the run in `session`, whose major interval is the inputs'. Throws
    // morvex::Error `cannot write the GIS data set "PATH": REASON`; nothing is left behind then.
    void Prepare(const Session& session, const RunInputs& inputs) override;
    // Renames the prepared files into place. Throws morvex::Error as Prepare does.
    void Commit() override;
    void Discard() noexcept override;

    // The files (or, for a Shapefile, the folder) a commit puts in place, in layer order.
    std::vector<std::string> Targets() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace morvex::gis
