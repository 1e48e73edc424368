// A Shapefile whose points the export writes itself, against the same layers written feature
// by feature through GDAL's driver: every file of the folder alike, byte for byte, for points
// whose numbers are too wide for their fields, negative zero, texts empty, beyond ASCII and
// longer than a field may be (which GDAL writes), 2-D and 3-D points, and a layer of none.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "dxf/dxf_test_support.h"
#include "gdal_reference.h"
#include "gis/gis_export.h"
#include "gis/gis_layers.h"
#include "support/scratch_folder.h"

namespace morvex {
namespace {

using testing::ReadFile;
using testing::ScratchFolder;

// Points with hard numbers and texts, and contours long enough to carry labels (2-D points
// with rotations of every sign), or none (no labels either).
struct PointsRun {
    PointStore points;
    TinState tin;
    std::vector<ContourPolyline> polylines;
    std::string points_file;

    PointsRun(const ScratchFolder& folder, bool long_name, bool contours) {
        const double zs[] = {0.0,
                             -0.0,
                             0.1,
                             1e-20,
                             -1e-20,
                             109.182,
                             -2.5,
                             123456789.125,
                             -123456789.125,
                             1e9,
                             -1e15,
                             5e-16,
                             std::nextafter(100.0, 0.0),
                             4123005.545};
        const char* names[] = {"P1", "", "Böschung", "TOP BANK", "x"};
        int n = 0;
        for (const double z : zs) {
            for (int k = 0; k < 3; ++k, ++n) {
                const std::string name = long_name && n == 7 ? std::string(300, 'L') : names[n % 5];
                points.Append(name, {512000.0 + n * 7.123456789, 4123000.0 - n * 3.3, z},
                              names[(n + 2) % 5]);
            }
        }
        points.SetPointCount(points.Size());
        for (int level = 0; contours && level < 4; ++level) {
            ContourPolyline& polyline = polylines.emplace_back();
            polyline.Z = 100.0 + level;
            for (int v = 0; v <= 60; ++v) {
                const double a = v * 0.05 + level;
                polyline.Pts.push_back({512000.0 + 40.0 * level + 30.0 * std::cos(a) * v,
                                        4123000.0 + 30.0 * std::sin(a) * v});
            }
        }
        points_file = folder.Write("site.csv", "the points of the run\n");
    }

    RunResults Results() const {
        return RunResults{points, tin, polylines, 2.0, 1.5, true, points_file, ""};
    }
};

std::vector<std::string> Files(const std::filesystem::path& folder) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        files.push_back(entry.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(ShapefilePoints, TheFolderIsWhatGdalsOwnDriverWrites) {
    struct Case {
        const char* name;
        bool long_name;
        bool contours;
        const char* crs;
    };
    const Case cases[] = {
        {"with a reference", false, true, "EPSG:32611"},
        {"without", false, true, ""},
        {"a name longer than a field", true, true, "EPSG:32611"},
        {"no contours, no labels", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* crs = c.crs;
        ScratchFolder folder;
        const PointsRun run(folder, c.long_name, c.contours);
        const RunResults results = run.Results();
        gis::GisExport shapefile(folder.File("site.shp"), {crs, false, false});
        ASSERT_NO_THROW(shapefile.Write(results));

        const gis::GisLayers layers = gis::CollectGisLayers(results, false);
        EXPECT_EQ(layers.labels.size() > 3, c.contours);
        const auto features = gis::FeaturesOf(layers);
        std::vector<const gis::LayerFeatures*> all;
        for (const auto& layer : features) all.push_back(layer.get());
        OGRSpatialReference srs;
        if (*crs != '\0') {
            srs.SetFromUserInput(crs);
            srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        }
        testing::WriteThroughGdal("ESRI Shapefile", folder.File("gdal"), all,
                                  *crs != '\0' ? &srs : nullptr, {"ENCODING=UTF-8"});

        ASSERT_EQ(features[1]->Count(), 42);
        const auto files = Files(folder.File("site.shp"));
        ASSERT_EQ(files, Files(folder.File("gdal")));
        EXPECT_EQ(files.size(), *crs != '\0' ? 15u : 12u);
        for (const std::string& file : files) {
            SCOPED_TRACE(file);
            EXPECT_EQ(ReadFile(folder.File("site.shp/" + file)),
                      ReadFile(folder.File("gdal/" + file)));
        }
    }
}

}  // namespace
}  // namespace morvex
