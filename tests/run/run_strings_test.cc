#include "run/run_strings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cad/recording.h"
#include "run/generate_run.h"
#include "support/recording_ui.h"
#include "support/scratch_folder.h"

namespace morvex {
namespace {

using cad::CallKind;
using cad::RecordingSystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A road along X with kerbs, footpaths, ditches and banks: the ground is a plane between each
// two neighbouring break lines y = kBreakY[k], so a TIN that keeps the break lines as edges cuts
// contours on the ground itself.
constexpr double kBreakY[] = {-15, -9, -6, -5, -3.65, -3.5, 0, 3.5, 3.65, 5, 6, 9, 15};
constexpr double kBreakZ[] = {2.0,  2.2, -0.4, 0.25, 0.2, 0.05, 0.2,
                              0.05, 0.2, 0.25, -0.4, 1.8, 1.6};
constexpr int kBreaks = static_cast<int>(std::size(kBreakY));

double Ground(double x, double y) {
    double profile = kBreakZ[0];
    for (int k = 0; k + 1 < kBreaks; ++k) {
        if (y >= kBreakY[k] && y <= kBreakY[k + 1]) {
            const double t = (y - kBreakY[k]) / (kBreakY[k + 1] - kBreakY[k]);
            profile = kBreakZ[k] + t * (kBreakZ[k + 1] - kBreakZ[k]);
            break;
        }
    }
    return 50.0 + 0.02 * x + profile;
}

std::string Mm(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}

// The road's points, to the millimetre: each break line shot every 7 m, the lines staggered so
// that a plain TIN bridges them, and scattered shots between them. Break line k is coded BRKk.
std::string RoadPoints() {
    std::string csv = "Name,X,Y,Z,Description\n";
    int name = 1;
    const auto add = [&](double x, double y, const std::string& code) {
        // The point on its break line stays on it to the millimetre: y is exact there.
        csv += std::to_string(name++) + "," + Mm(1000 + x) + "," + Mm(2000 + y) + "," +
               Mm(Ground(x, y)) + "," + code + "\n";
    };
    // Shot along the road: at each station, every line's point near it (interleaved strings);
    // every line begins at x = 0 and ends at x = 100, the road's ends.
    for (int station = 0; station <= 15; ++station) {
        for (int k = 0; k < kBreaks; ++k) {
            const double x = station == 15 ? 100.0 : std::max(0.0, station * 7.0 - (k % 4) * 1.9);
            add(x, kBreakY[k], "BRK" + std::to_string(k + 1));
        }
    }
    std::mt19937 random(7);
    std::uniform_real_distribution<double> along(0.5, 99.5);
    for (int k = 0; k + 1 < kBreaks; ++k) {
        const double width = kBreakY[k + 1] - kBreakY[k];
        if (width < 1.0) continue;
        std::uniform_real_distribution<double> across(kBreakY[k] + 0.2 * width,
                                                      kBreakY[k + 1] - 0.2 * width);
        for (int i = 0; i < 12; ++i) add(along(random), across(random), "TOPO");
    }
    return csv;
}

constexpr const char* kRoadCodes =
    "# the road's break lines\n"
    "code,kind\n"
    "BRK,breakline\n"
    "TOPO,point\n";

class RunStringsTest : public ::testing::Test {
  protected:
    void SetUp() override { system_.AnswerAttach("AutoCAD.Application"); }

    RunOutcome Run(const RunHooks& hooks = {}) {
        return GenerateRun(session_, inputs_, ui_, system_, hooks);
    }
    // The largest distance in height of the polylines' vertices from the road's ground.
    static double WorstOffGround(const std::vector<ContourPolyline>& polylines,
                                 int64_t* over_5cm = nullptr) {
        double worst = 0.0;
        for (const ContourPolyline& p : polylines) {
            for (const Vertex2D& v : p.Pts) {
                const double off = std::fabs(Ground(v.X - 1000, v.Y - 2000) - p.Z);
                worst = std::max(worst, off);
                if (over_5cm != nullptr && off > 0.05) ++*over_5cm;
            }
        }
        return worst;
    }
    int64_t EntitiesOn(const std::string& layer) const {
        int64_t n = 0;
        for (const auto& e : system_.Entities()) n += e.layer == layer ? 1 : 0;
        return n;
    }
    static bool DrewAnything(const RecordingSystem& system) {
        for (const auto& call : system.Calls()) {
            if (call.entity != 0) return true;
        }
        return false;
    }

    const testing::ScratchFolder folder_;
    RunInputs inputs_;
    Session session_;
    testing::RecordingUi ui_;
    RecordingSystem system_;
};

// The joined and the smoothed contours of a road whose ground is a plane between its break
// lines lie on the ground when the lines are edges of the TIN; without the code table the TIN
// bridges the kerbs and banks and the contours cut across them.
TEST_F(RunStringsTest, ContoursOfARoadLieOnItsGroundBetweenItsBreakLines) {
    const std::string road = RoadPoints();
    const auto count = std::count(road.begin(), road.end(), '\n') - 1;
    inputs_.csv_path = folder_.Write("road.csv", road);
    inputs_.interval_text = "0.1";
    std::vector<ContourPolyline> joined, smoothed;
    RunHooks hooks;
    hooks.after_stage = [&](Stage stage) {
        if (stage == Stage::kJoined) joined = session_.Polylines;
        if (stage == Stage::kSmoothed) smoothed = session_.Polylines;
        return stage != Stage::kSmoothed;
    };

    ASSERT_EQ(Run(hooks), RunOutcome::kStopped);
    int64_t plain_over = 0;
    const double plain_worst = WorstOffGround(joined, &plain_over);
    EXPECT_GT(plain_over, 20) << "the plain TIN should cut across the breaks";
    EXPECT_GT(plain_worst, 0.1);

    inputs_.code_table_path = folder_.Write("codes.csv", kRoadCodes);
    ui_.events.clear();
    ASSERT_EQ(Run(hooks), RunOutcome::kStopped);
    EXPECT_THAT(ui_.events,
                Contains("message: Number of points " + std::to_string(count) +
                         "\nstrings: 13 breaklines, 0 boundaries, 0 holes, 195 segments (code "
                         "table " +
                         inputs_.code_table_path + ")"));
    ASSERT_GT(joined.size(), 50u);
    EXPECT_LE(WorstOffGround(joined), 0.002);
    // Smoothing turns at the break lines instead of cutting the corner.
    EXPECT_LE(WorstOffGround(smoothed), 0.002);
}

// The string of a code that runs along the road, its one-point string's note, and what the
// strings report and keep.
TEST_F(RunStringsTest, ReportAndNotesOfTheCodes) {
    inputs_.csv_path = folder_.Write("site.csv",
                                     "Name,X,Y,Z,Description\n"
                                     "1,0,0,10,KERB1\n"
                                     "2,10,0,11,KERB1\n"
                                     "3,10,10,12,BDY\n"
                                     "4,0,10,11,KERB2 lone\n"
                                     "5,5,5,13,TREE\n"
                                     "6,20,0,10,BDY\n"
                                     "7,20,20,10,BDY\n"
                                     "8,-5,20,10,BDY\n");
    inputs_.code_table_path = folder_.Write("codes.csv", "KERB,breakline\nBDY,boundary\n");
    EXPECT_EQ(Run(), RunOutcome::kFinished);
    EXPECT_THAT(ui_.events,
                ElementsAre("busy",
                            "message: Number of points 8\nstrings: 1 breakline, 1 boundary, 0 "
                            "holes, 5 segments (code table " +
                                inputs_.code_table_path + ")",
                            "note: breakline KERB2 has only one point (\"4\", line 5); it is left "
                            "out",
                            "default pointer", "message: Finished"));
    ASSERT_EQ(session_.TinStrings.List.size(), 2u);
    EXPECT_EQ(session_.Points.AddedCount(), 0);
    // Drawn as 3-D polylines right after the contours: the breakline open, the boundary closed.
    EXPECT_EQ(EntitiesOn("BREAKLINE"), 1);
    EXPECT_EQ(EntitiesOn("BOUNDARY"), 1);
    EXPECT_EQ(system_.CallCount(CallKind::kAdd3DPoly), 2);
    EXPECT_EQ(system_.CallCount(CallKind::kSetClosed), 1);
    std::vector<std::string> layers;
    for (const auto& e : system_.Entities()) {
        if (layers.empty() || layers.back() != e.layer) layers.push_back(e.layer);
    }
    EXPECT_THAT(layers, ElementsAre("MINOR_CONTOUR", "BREAKLINE", "BOUNDARY", "CONTOUR_TEXT",
                                    "POINT", "POINT_ELEV"));
}

// Every fault of the strings stops the run before anything is drawn, naming what is wrong.
TEST_F(RunStringsTest, FaultyStringsStopTheRunBeforeAnythingIsDrawn) {
    constexpr const char* kSquare =
        "Name,X,Y,Z,Description\n"
        "A,0,0,10,BDY\n"
        "B,100,0,10,BDY\n"
        "C,100,100,10,BDY\n"
        "D,0,100,10,BDY\n";
    struct Case {
        const char* name;
        std::string points;
        std::string codes;  // empty: the table's path is a folder
        const char* error;
    } cases[] = {
        {"unknown kind", kSquare, "BDY,boundry\n", "unknown kind \"boundry\" on line 1 of"},
        {"table is a folder", kSquare, "", "cannot open"},
        {"boundary of two points", "Name,X,Y,Z,Description\nA,0,0,1,BDY\nB,1,0,1,BDY\nC,0,1,1,X\n",
         "BDY,boundary\n", "boundary BDY has only 2 points"},
        {"hole outside the boundary",
         std::string(kSquare) + "P1,50,50,10,POND\nP2,150,50,10,POND\nP3,50,80,10,POND\n",
         "BDY,boundary\nPOND,hole\n", "hole POND reaches outside the boundary at \"P2\", line 7"},
        {"crossing at different heights",
         std::string(kSquare) + "K1,10,50,10,KERB1\nK2,90,50,10,KERB1\nW1,50,10,12,WALL\n"
                                "W2,50,90,12,WALL\n",
         "BDY,boundary\nKERB,breakline\nWALL,breakline\n",
         "breakline KERB1 (from \"K1\", line 6 to \"K2\", line 7) and breakline WALL (from "
         "\"W1\", line 8 to \"W2\", line 9) cross at X = 50.000, Y = 50.000 with heights 10.000 "
         "and 12.000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSystem system;
        system.AnswerAttach("AutoCAD.Application");
        ui_.events.clear();
        inputs_.csv_path = folder_.Write("site.csv", c.points);
        inputs_.code_table_path =
            c.codes.empty() ? folder_.path().string() : folder_.Write("codes.csv", c.codes);
        EXPECT_EQ(GenerateRun(session_, inputs_, ui_, system), RunOutcome::kFailed);
        ASSERT_FALSE(ui_.events.empty());
        EXPECT_THAT(ui_.events[ui_.events.size() - 1], HasSubstr(c.error));
        EXPECT_FALSE(DrewAnything(system));
        ASSERT_EQ(system.RunEnds().size(), 1u);
        EXPECT_TRUE(system.RunEnds()[0].failed);
    }
}

// Crossing strings whose heights agree meet at a vertex added at their mean height; the
// boundary and the hole leave the triangles outside and inside them out, before --max-edge
// trims the rest.
TEST_F(RunStringsTest, CrossingsBoundariesHolesAndMaxEdge) {
    std::string csv = "Name,X,Y,Z,Description\n";
    // A 10 m grid with a 1 m bump, a square boundary inside it and a hole in that.
    int name = 1;
    for (int iy = 0; iy <= 10; ++iy) {
        for (int ix = 0; ix <= 10; ++ix) {
            const double x = ix * 10.0 + 0.3 * (iy % 2), y = iy * 10.0;
            csv += std::to_string(name++) + "," + Mm(x) + "," + Mm(y) + "," +
                   Mm(20 + std::sin(x / 20) + std::cos(y / 25)) + ",TOPO\n";
        }
    }
    const auto z = [](double x, double y) { return Mm(20 + std::sin(x / 20) + std::cos(y / 25)); };
    csv += "B1,12,12," + z(12, 12) + ",BDY\nB2,88,12," + z(88, 12) + ",BDY\nB3,88,88," + z(88, 88) +
           ",BDY\nB4,12,88," + z(12, 88) + ",BDY\n";
    csv += "H1,40,40," + z(40, 40) + ",POND\nH2,60,40," + z(60, 40) + ",POND\nH3,50,60," +
           z(50, 60) + ",POND\n";
    csv +=
        "K1,20,35,21.000,KERB1\nK2,80,35,21.000,KERB1\nW1,35,20,21.000,KERB2\nW2,35,80,"
        "21.000,KERB2\n";
    inputs_.csv_path = folder_.Write("site.csv", csv);
    inputs_.code_table_path =
        folder_.Write("codes.csv", "BDY,boundary\nPOND,hole\nKERB,breakline\nTOPO,point\n");
    inputs_.max_edge_text = "80";
    RunHooks hooks;
    hooks.after_stage = [](Stage stage) { return stage != Stage::kTin; };
    ASSERT_EQ(Run(hooks), RunOutcome::kStopped) << ui_.events.back();

    // The crossing of KERB1 and KERB2 at (35, 35), at their common height.
    ASSERT_EQ(session_.Points.AddedCount(), 1);
    const PointXYZ& crossing = session_.Points[session_.Points.VertexCount()];
    EXPECT_EQ(crossing.X, 35.0);
    EXPECT_EQ(crossing.Y, 35.0);
    EXPECT_EQ(crossing.Z, 21.0);
    // Every triangle inside the boundary and outside the hole, by its centroid.
    ASSERT_FALSE(session_.Tin.Triangles.empty());
    double area = 0.0;
    for (const Triangle& t : session_.Tin.Triangles) {
        const PointXYZ& a = session_.Points[t.P1];
        const PointXYZ& b = session_.Points[t.P2];
        const PointXYZ& c = session_.Points[t.P3];
        const double cx = (a.X + b.X + c.X) / 3, cy = (a.Y + b.Y + c.Y) / 3;
        EXPECT_TRUE(cx > 12 && cx < 88 && cy > 12 && cy < 88);
        // Inside the hole's triangle (40,40), (60,40), (50,60)?
        const bool in_hole = cy > 40 && cy < 60 && std::fabs(cx - 50) < (60 - cy) / 2;
        EXPECT_FALSE(in_hole) << cx << "," << cy;
        area += 0.5 * ((b.X - a.X) * (c.Y - a.Y) - (c.X - a.X) * (b.Y - a.Y));
    }
    // The boundary's area less the hole's: no edge inside is over 80, and the clipping came
    // first, so the trimming counts only what the boundary and the hole kept.
    EXPECT_NEAR(area, 76.0 * 76.0 - 0.5 * 20 * 20, 1e-6);
    const std::string kept = std::to_string(session_.Tin.TriangleCount());
    EXPECT_THAT(ui_.events,
                Contains("message: Triangles kept " + kept + " of " + kept + " (maximum edge 80)"));
}

// A breakline file's vertices are added to the store after the points; a polygon vertex with
// no height takes the points' TIN's, and one outside that TIN is refused.
TEST_F(RunStringsTest, BreaklineFileVerticesAreAddedAfterThePoints) {
    inputs_.csv_path = folder_.Write("site.csv",
                                     "Name,X,Y,Z\n"
                                     "1,0,0,10\n2,100,0,20\n3,100,100,30\n4,0,100,20\n");
    inputs_.breaklines_path = "lines.gpkg";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<FileString> file = {
        {FileStringKind::kBreakline, "kerbs", 1, false, {{10, 50, 14}, {90, 50, 16}}},
        {FileStringKind::kHole, "ponds", 2, true, {{40, 20, nan}, {60, 20, nan}, {50, 30, nan}}},
    };
    RunHooks hooks;
    hooks.read_breaklines = [&](const std::string& path) {
        EXPECT_EQ(path, "lines.gpkg");
        return file;
    };
    hooks.after_stage = [](Stage stage) { return stage != Stage::kTin; };
    ASSERT_EQ(Run(hooks), RunOutcome::kStopped);
    EXPECT_EQ(session_.Points.PointCount(), 4);
    EXPECT_EQ(session_.Points.AddedCount(), 5);
    EXPECT_EQ(session_.Points[5].X, 10.0);
    EXPECT_EQ(session_.Points[5].Z, 14.0);
    // The plane z = 10 + x / 10 + y / 10 of the four corners' two triangles, either way.
    EXPECT_NEAR(session_.Points[7].Z, 10 + 4 + 2, 1e-9);
    EXPECT_THAT(ui_.events, Contains("message: strings: 1 breakline, 0 boundaries, 1 hole, 4 "
                                     "segments (breakline file lines.gpkg)"));
    ASSERT_EQ(session_.TinStrings.List.size(), 2u);
    EXPECT_EQ(session_.TinStrings.List[1].Points, (std::vector<int32_t>{7, 8, 9}));

    file[1].Vertices[1] = {160, 20, nan};
    ui_.events.clear();
    EXPECT_EQ(Run(hooks), RunOutcome::kFailed);
    EXPECT_THAT(
        ui_.events.back(),
        HasSubstr("vertex 2 (X = 160.000, Y = 20.000) of the hole of layer \"ponds\" feature 2 "
                  "in \"lines.gpkg\" has no height and lies outside the TIN"));

    // Without a reader (a build without GDAL) the file is refused.
    ui_.events.clear();
    hooks.read_breaklines = nullptr;
    EXPECT_EQ(Run(hooks), RunOutcome::kFailed);
    EXPECT_THAT(ui_.events.back(), HasSubstr("cannot be read"));
}

}  // namespace
}  // namespace morvex
