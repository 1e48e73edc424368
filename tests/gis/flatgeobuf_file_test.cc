// The FlatGeobuf files the export writes itself, against the same layers written feature by
// feature through GDAL's own driver: every file alike, byte for byte (header, spatial index,
// features in the index's order), for every layer of a survey with and without a reference,
// for layers of one feature and of none, for features that share a place (equal keys of the
// sort), and for the strings' lines and rings.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "dxf/dxf_test_support.h"
#include "gdal_reference.h"
#include "gis/gis_export.h"
#include "gis/gis_layers.h"
#include "support/scratch_folder.h"
#include "support/synthetic.h"

namespace morvex {
namespace {

using testing::ReadFile;
using testing::ScratchFolder;

// A run made by hand: points (some on one spot), contours long enough for labels, triangles
// and strings.
struct HandRun {
    PointStore points;
    TinState tin;
    std::vector<ContourPolyline> polylines;
    Strings strings;
    std::string points_file;

    HandRun(const ScratchFolder& folder, int count) {
        const auto shots = testing::UniformPoints(count, 5, 512000.0, 4123000.0, 300.0, 200.0);
        for (int i = 0; i < count; ++i) {
            // Every fifth shot twice on one spot: features with equal keys.
            const PointXYZ p = i % 5 == 4 ? shots[i - 1] : shots[i];
            points.Append("P" + std::to_string(i + 1), p, i % 3 == 0 ? "" : "kerb");
        }
        points.SetPointCount(count);
        for (int t = 0; t + 2 < count; t += 3) tin.Triangles.push_back({t + 1, t + 2, t + 3});
        for (int level = 0; count > 10 && level < 5; ++level) {
            ContourPolyline& polyline = polylines.emplace_back();
            polyline.Z = 50.0 + level;
            for (int v = 0; v <= 80; ++v) {
                const double a = 0.04 * v + level;
                polyline.Pts.push_back({512100.0 + 4.0 * v * std::cos(a) + 10.0 * level,
                                        4123100.0 + 3.0 * v * std::sin(a)});
            }
        }
        if (count >= 12) {
            strings.List.push_back({CodeKind::kBreakline, "KERB", {1, 2, 3, 4}, false, 0});
            strings.List.push_back({CodeKind::kBreakline, "BANK", {5, 6, 7}, true, 0});
            strings.List.push_back({CodeKind::kBoundary, "BDY", {8, 9, 10, 11}, true, 0});
        }
        points_file = folder.Write("site.csv", "the points of the run\n");
    }

    RunResults Results() const {
        RunResults results{points, tin, polylines, 2.0, 1.2, false, points_file, ""};
        results.strings = strings.List.empty() ? nullptr : &strings;
        return results;
    }
};

TEST(FlatGeobufFile, EveryFileIsWhatGdalsOwnDriverWrites) {
    struct Case {
        const char* name;
        int points;
        const char* crs;
    };
    const Case cases[] = {
        {"a survey with a reference", 3000, "EPSG:32611"},
        {"without", 3000, ""},
        {"one point, no contours", 1, "EPSG:32611"},
        {"twelve points", 12, "EPSG:4326"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        const HandRun run(folder, c.points);
        const RunResults results = run.Results();
        gis::GisExport export_set(folder.File("site.fgb"), {c.crs, true, true});
        ASSERT_NO_THROW(export_set.Write(results));

        gis::GisLayers layers = gis::CollectGisLayers(results, true);
        const auto features = gis::FeaturesOf(layers);
        OGRSpatialReference srs;
        if (*c.crs != '\0') {
            srs.SetFromUserInput(c.crs);
            srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        }
        for (const auto& layer : features) {
            const std::string name = layer->Spec().name;
            SCOPED_TRACE(name);
            const std::string gdal = folder.File("gdal-" + name + ".fgb");
            testing::WriteThroughGdal("FlatGeobuf", gdal, {layer.get()},
                                      *c.crs != '\0' ? &srs : nullptr, {});
            const std::string ours = ReadFile(folder.File("site-" + name + ".fgb"));
            EXPECT_GT(ours.size(), 8u);
            EXPECT_EQ(ours, ReadFile(gdal));
        }
        EXPECT_EQ(features.size(), c.points >= 12 ? 6u : 4u);
    }
}

}  // namespace
}  // namespace morvex
