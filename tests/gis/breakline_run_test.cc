// The batch tool with --breaklines end to end: a GeoJSON of a kerb line with heights, a boundary
// and a pond without heights, over a sloping site.

#include <gtest/gtest.h>

#include <string>

#include "support/batch_process.h"
#include "support/scratch_folder.h"

namespace {

using morvex::testing::BatchResult;
using morvex::testing::RunBatch;
using morvex::testing::ScratchFolder;

// A plane z = 10 + x / 10 + y / 20 sampled on a 10 m grid over 100 m by 100 m.
std::string Site() {
    std::string csv = "Name,X,Y,Z\n";
    int name = 1;
    for (int iy = 0; iy <= 10; ++iy) {
        for (int ix = 0; ix <= 10; ++ix) {
            const double x = ix * 10.0 + (iy % 2) * 0.5, y = iy * 10.0;
            csv += std::to_string(name++) + "," + std::to_string(x) + "," + std::to_string(y) +
                   "," + std::to_string(10 + x / 10 + y / 20) + "\n";
        }
    }
    return csv;
}

constexpr const char* kFeatures = R"({"type": "FeatureCollection", "features": [
 {"type": "Feature", "properties": {"kind": null},
  "geometry": {"type": "LineString", "coordinates": [[12, 33, 20.5], [88, 37, 21.5]]}},
 {"type": "Feature", "properties": {"kind": "boundary"},
  "geometry": {"type": "Polygon", "coordinates": [[[5, 5], [95, 5], [95, 95], [5, 95], [5, 5]]]}},
 {"type": "Feature", "properties": {"kind": "hole"},
  "geometry": {"type": "Polygon", "coordinates": [[[40, 60], [60, 60], [50, 75], [40, 60]]]}}
]})";

TEST(BreaklineRun, AGeoJsonOfAKerbABoundaryAndAPondBecomesTheTinsStrings) {
    const ScratchFolder folder;
    const std::string site = folder.Write("site.csv", Site());
    const std::string lines = folder.Write("lines.geojson", kFeatures);

    BatchResult r = RunBatch({site, "--breaklines", lines, "--dump", "strings"});
    ASSERT_EQ(r.status, 0) << r.err;
    // 121 points; then the kerb's 2 vertices, the boundary's 4 and the pond's 3.
    EXPECT_EQ(r.out,
              "breakline,lines,open,2,122,123\n"
              "boundary,lines,closed,4,124,125,126,127\n"
              "hole,lines,closed,3,128,129,130\n");
    EXPECT_NE(r.err.find("strings: 1 breakline, 1 boundary, 1 hole, 8 segments (breakline file " +
                         lines + ")"),
              std::string::npos)
        << r.err;

    // The boundary's and the pond's vertices take the plane's heights; the kerb keeps its own.
    r = RunBatch({site, "--breaklines", lines, "--dump", "points"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\n122,,12,33,20.5,added\n123,,88,37,21.5,added\n124,,5,5,10.75,added\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\n128,,40,60,17,added\n"), std::string::npos) << r.out;

    // A line without heights is refused with its layer and feature, and nothing is written.
    const std::string flat = folder.Write(
        "flat.geojson",
        R"({"type": "FeatureCollection", "features": [{"type": "Feature", "properties": {},
            "geometry": {"type": "LineString", "coordinates": [[12, 33], [88, 37]]}}]})");
    r = RunBatch({site, "--breaklines", flat});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("layer \"flat\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("feature 1"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "site.dxf"));
}

}  // namespace
