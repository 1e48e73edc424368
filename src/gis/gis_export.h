#pragma once

// Writing a run's results as a GIS vector data set through GDAL: contours, points, labels, when
// asked the triangles, and when the run has strings its breaklines and boundaries (see
// gis_layers.h for what each layer holds). The fields of each layer:
//   contours    elev, major (1 or 0), layer (the CAD layer)    3-D lines
//   points      name, desc, elev                                3-D points
//   labels      text, rotation, height, layer                   points
//   tin         (none)                                          3-D polygons
//   breaklines  code                                            3-D lines, a closed string
//                                                               with its first vertex again
//   boundaries  kind ("boundary" or "hole"), code               3-D polygons
// Features are in the order of the run's lists (the strings' order for the last two); a
// FlatGeobuf file orders them along its spatial index instead. A Shapefile's outer rings go
// clockwise by its rule: GDAL turns a counter-clockwise boundary round, from the same vertex.
//
// The format follows the path's extension:
//   .gpkg     GeoPackage: one file holding every layer;
//   .shp      Shapefile: the path is a folder holding contours.shp, points.shp, ...;
//   .geojson  GeoJSON and .fgb FlatGeobuf: one layer a file, the path's stem followed by the
//             layer name ("site.geojson" -> site-contours.geojson, site-points.geojson, ...).
// The spatial reference, when given, is set on every layer; the coordinates are never
// reprojected.
//
// Replacing: every file goes through the writer (files/output_commit.h), as an output of the
// run's commit: written under a new hidden name in its target's folder, flushed, read back, and
// put in place together with the drawing, or not at all. A Shapefile folder that already exists
// is swapped for the new one in one step; it is refused when it holds anything but the layers'
// own files (a layer's name with an extension the export writes, .shp .shx .dbf .prj .cpg, or a
// known sidecar, .qix .sbn .sbx .shp.xml), which would otherwise be lost.
//
// A build without GDAL (the Windows cross build) keeps this interface: constructing a GisExport
// throws an error saying that the build has no GIS export.

#include <memory>
#include <string>

#include "gis/gis_layers.h"
#include "run/run_results.h"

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
    // The run may have strings: Check and Targets count the files of the breaklines and
    // boundaries layers too. Whether the layers are written follows the run's results alone.
    bool strings = false;
};

// One export, usable as the Generate run's extra output: Prepare writes the data set complete
// as outputs of the run's commit; Write does the same in a commit of its own and applies it.
class GisExport : public RunOutputs {
  public:
    // Checks the path's extension and the spatial reference. Throws morvex::Error for either,
    // and when this build has no GIS export.
    GisExport(std::string path, GisOptions options);
    ~GisExport() override;
    GisExport(const GisExport&) = delete;
    GisExport& operator=(const GisExport&) = delete;

    const char* StepName() const override { return "writing the GIS data set"; }

    // Writes the layers of a run's results as outputs of `commit`. Throws morvex::Error
    // `cannot write the GIS data set "PATH": REASON`; the commit then removes what was written
    // when it is discarded.
    void Prepare(const RunResults& results, files::OutputCommit& commit) override;
    // Adds the data set's targets to `commit` without writing them, for their checks: a run
    // that would be refused at its end is refused before it starts. Throws morvex::Error.
    void Check(files::OutputCommit& commit) const;
    // Writes the layers and puts them in place now, never over the run's points file or
    // drawing. Throws morvex::Error as Prepare does; nothing is replaced then.
    void Write(const RunResults& results);

    // The files (or, for a Shapefile, the folder) a commit puts in place, in layer order.
    std::vector<std::string> Targets() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace morvex::gis
