// The maximum triangle edge: which triangles stay, in which order, what the contours do where
// the network then ends, and that a maximum above every edge changes nothing.

#include "tin/trim_long_edges.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "cad/recording.h"
#include "contour/generate_contours.h"
#include "run/generate_run.h"
#include "run/session.h"
#include "support/batch_process.h"
#include "support/error_of.h"
#include "support/recording_ui.h"
#include "support/scratch_folder.h"
#include "support/synthetic.h"
#include "tin/triangulation.h"

namespace morvex {
namespace {

using testing::ErrorOf;
using testing::FillStore;

std::vector<Triangle> Kept(const std::vector<PointXYZ>& xyz, double max_edge) {
    PointStore points;
    FillStore(points, xyz);
    TinState tin;
    Triangulate(points, tin);
    TrimLongEdges(points, tin, max_edge);
    return tin.Triangles;
}

TEST(TrimLongEdges, KeepsTheTrianglesWithNoEdgeLongerThanTheMaximumInOrder) {
    // The square and its centre:   4 ---- 3     edges 10 (sides) and 7.07 (to the centre);
    //                              |  \  / |    the triangles are (1,2,5) (2,3,5) (3,4,5)
    //                              |   5   |    (4,1,5), each with one side.
    //                              1 ---- 2
    const std::vector<PointXYZ> square{{0, 0, 1}, {10, 0, 2}, {10, 10, 3}, {0, 10, 4}, {5, 5, 9}};
    const std::vector<Triangle> all{{1, 2, 5}, {2, 3, 5}, {3, 4, 5}, {4, 1, 5}};
    // A row of shots along y = 0 and one far shot: the row's neighbours make short triangles
    // with (5, 3), the ends long ones with (30, 1) and (-20, 1).
    //   6 (-20,1)   1(0,0) 2(5,0) 3(10,0)  7(30,1)      with 4 (5, 3) above, 5 (5, -3) below
    const std::vector<PointXYZ> row{{0, 0, 1},  {5, 0, 2},   {10, 0, 3}, {5, 3, 4},
                                    {5, -3, 5}, {-20, 1, 6}, {30, 1, 7}};
    // The 3-4-5 right triangle: its hypotenuse is exactly 5.
    const std::vector<PointXYZ> right{{0, 0, 1}, {4, 0, 2}, {0, 3, 3}};
    struct Case {
        const char* name;
        const std::vector<PointXYZ>* points;
        double max_edge;
        std::vector<Triangle> kept;
    };
    const Case cases[] = {
        {"all edges shorter", &square, 100.0, all},
        {"a maximum equal to the longest edge keeps it", &square, 10.0, all},
        {"every triangle has a side longer", &square, 9.999, {}},
        {"hypotenuse equal", &right, 5.0, {{1, 2, 3}}},
        {"hypotenuse just longer", &right, std::nextafter(5.0, 0.0), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Kept(*c.points, c.max_edge), c.kept);
    }

    // The row: the kept list is the untrimmed one with the long triangles left out.
    PointStore points;
    FillStore(points, row);
    TinState tin;
    Triangulate(points, tin);
    std::vector<Triangle> want;
    for (const Triangle& t : tin.Triangles) {
        const bool far = t.P1 >= 6 || t.P2 >= 6 || t.P3 >= 6;
        if (!far) want.push_back(t);
    }
    ASSERT_FALSE(want.empty());
    ASSERT_LT(want.size(), tin.Triangles.size());
    const auto removed = static_cast<int32_t>(tin.Triangles.size() - want.size());
    EXPECT_EQ(TrimLongEdges(points, tin, 6.0), removed);
    EXPECT_EQ(tin.Triangles, want);
}

TEST(TrimLongEdges, RefusesAMaximumThatIsNoLength) {
    PointStore points;
    FillStore(points, {{0, 0, 1}, {4, 0, 2}, {0, 3, 3}});
    TinState tin;
    Triangulate(points, tin);
    struct Case {
        double value;
        const char* message;
    };
    const Case cases[] = {
        {0.0, "maximum triangle edge \"0\" must be a length greater than 0"},
        {-2.5, "maximum triangle edge \"-2.5\" must be a length greater than 0"},
        {std::numeric_limits<double>::infinity(),
         "maximum triangle edge \"inf\" must be a length greater than 0"},
        {std::numeric_limits<double>::quiet_NaN(),
         "maximum triangle edge \"nan\" must be a length greater than 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(ErrorOf([&] { TrimLongEdges(points, tin, c.value); }), c.message);
        EXPECT_EQ(tin.TriangleCount(), 1);
    }
}

TEST(AutoMaxEdge, TheLargerOfTheEdgeAndTheSpacingRule) {
    // A 5 m grid: the sides (5 m) outnumber the diagonals (7.07 m) two to one, so the 90th
    // percentile of the edges is a diagonal (twice it: 14.1 m), and every point's second-shortest
    // edge is a side (2.5 times it: 12.5 m). The larger trims nothing.
    PointStore points;
    FillStore(points, testing::GridPoints(11, 11, 5.0, 0.0, 1));
    TinState tin;
    Triangulate(points, tin);
    EXPECT_EQ(AutoMaxEdge(points, tin), 2.0 * std::sqrt(50.0));
    const int32_t before = tin.TriangleCount();
    EXPECT_EQ(TrimLongEdges(points, tin, AutoMaxEdge(points, tin)), 0);
    EXPECT_EQ(tin.TriangleCount(), before);

    // Shots 2 m apart on the west half and 12 m apart on the east half of a 96 m square: few
    // edges are long, so the edge rule alone (twice its 90th percentile, under 12 m) would cut
    // the east half away; its shots' spacing keeps it.
    std::vector<PointXYZ> mixed;
    for (const PointXYZ& p : testing::GridPoints(49, 25, 2.0, 0.0, 1, 0.0, 0.0)) mixed.push_back(p);
    for (const PointXYZ& p : testing::GridPoints(9, 5, 12.0, 0.0, 1, 48.0, 0.0)) {
        if (p.X > 48.0) mixed.push_back(p);
    }
    FillStore(points, mixed);
    Triangulate(points, tin);
    const int32_t east = [&] {
        int32_t n = 0;
        for (const Triangle& t : tin.Triangles) n += points[t.P1].X > 50.0 ? 1 : 0;
        return n;
    }();
    ASSERT_GT(east, 20);
    EXPECT_GE(AutoMaxEdge(points, tin), 2.5 * 12.0);
    TrimLongEdges(points, tin, AutoMaxEdge(points, tin));
    int32_t east_kept = 0;
    for (const Triangle& t : tin.Triangles) east_kept += points[t.P1].X > 50.0 ? 1 : 0;
    EXPECT_EQ(east_kept, east);

    TinState empty;
    EXPECT_EQ(AutoMaxEdge(points, empty), 0.0);
}

// Two networks small enough to work out by hand, each where one slip of the rule changes the
// length. A quantile q of n values is the one at rank floor(q * (n - 1)) from the shortest.
TEST(AutoMaxEdge, LengthsWorkedOutByHand) {
    struct Case {
        const char* name;
        std::vector<PointXYZ> points;
        int32_t triangles;
        double expected;
    };
    const Case cases[] = {
        // A point whose two shortest edges differ:
        //   3 (0, 3)
        //   |    \            edges 1-3 = 3, 1-2 = 4, 2-3 = 5
        //   1 (0, 0) ---- 2 (4, 0)
        // The edge rule: rank 1 of (3, 4, 5) is 4, twice it 8. The second-shortest edges are 4
        // at 1 and 5 at 2 and at 3; rank 1 of (4, 5, 5) is 5, 2.5 times it 12.5. Each point's
        // shortest edge instead (3, 4, 3) would give 7.5, and the edge rule's 8 would win.
        {"a point whose two shortest edges differ", {{0, 0, 1}, {4, 0, 2}, {0, 3, 3}}, 1, 12.5},
        // An interior edge longer than every boundary edge:
        //            2 (20, 21)
        //   1 (0, 0) ---------- 3 (40, 0)    sides of 29 (20-21-29); the diagonal 1-3 (40) is
        //            4 (20, -21)             shorter than 2-4 (42), so the triangles share it
        // The five edges once: rank 3 of (29, 29, 29, 29, 40) is 29, twice it 58; every point's
        // second-shortest edge is a side: 2.5 * 29 = 72.5. The diagonal counted once for each
        // of its triangles would make six edges, whose rank 4 is 40: 80.
        {"an interior edge counted once",
         {{0, 0, 1}, {20, 21, 2}, {40, 0, 3}, {20, -21, 4}},
         2,
         72.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointStore points;
        FillStore(points, c.points);
        TinState tin;
        Triangulate(points, tin);
        ASSERT_EQ(tin.TriangleCount(), c.triangles);
        EXPECT_EQ(AutoMaxEdge(points, tin), c.expected);
    }
}

// A triangle left out is nobody's neighbour: an edge at a level whose two triangles both lie
// below makes no piece, but once one of them is trimmed the edge is on the boundary and the
// piece comes once, from the other.
TEST(TrimLongEdges, RemovedNeighbourCountsAsNone) {
    //        3 (5, 8, 0)
    //  1 (0, 0, 1) ---- 2 (10, 0, 1)     the edge 1-2 lies at level 1, both thirds below
    //        4 (5, -40, 0)
    PointStore points;
    FillStore(points, {{0, 0, 1}, {10, 0, 1}, {5, 8, 0}, {5, -40, 0}});
    TinState tin;
    Triangulate(points, tin);
    ASSERT_EQ(tin.TriangleCount(), 2);
    std::vector<ContourSegment> segments;
    GenerateContours(points, tin, 1.0, segments);
    const auto at_one = [&segments] {
        int n = 0;
        for (const auto& s : segments) n += s.Z == 1.0 ? 1 : 0;
        return n;
    };
    EXPECT_EQ(at_one(), 0);
    EXPECT_EQ(TrimLongEdges(points, tin, 20.0), 1);
    GenerateContours(points, tin, 1.0, segments);
    EXPECT_EQ(at_one(), 1);
}

// An L-shaped site: 5 m shots on 100 m by 100 m without its north-east quarter. The network
// reaches across the notch to the convex hull, and so do the contours; with the maximum edge
// (given or automatic) no contour enters the notch beyond the shots along its sides.
TEST(TrimLongEdges, ContoursOnAnLShapedSiteStayOutOfTheNotch) {
    constexpr double kX0 = 512000.0, kY0 = 4123000.0;
    std::vector<PointXYZ> shots;
    for (const PointXYZ& p : testing::GridPoints(21, 21, 5.0, 1.5, 7, kX0, kY0)) {
        if (p.X - kX0 > 52.0 && p.Y - kY0 > 52.0) continue;
        shots.push_back({p.X, p.Y, std::round(p.Z * 100.0) / 100.0});
    }
    testing::ScratchFolder folder;
    std::string csv;
    for (const PointXYZ& p : shots) {
        char line[96];
        std::snprintf(line, sizeof line, "%.3f,%.3f,%.2f\n", p.X, p.Y, p.Z);
        csv += line;
    }
    const std::string path = folder.Write("l-site.csv", csv);
    // Any piece of contour beyond 62 m east and north lies in a triangle with an edge of more
    // than 29 m: one bridging the notch.
    const auto crossings = [&](const std::string& max_edge) {
        Session session;
        RunInputs inputs;
        inputs.csv_path = path;
        inputs.max_edge_text = max_edge;
        inputs.output_path = folder.File("l-site.dxf");
        testing::RecordingUi ui;
        cad::RecordingSystem system;
        system.AnswerAttach("AutoCAD.Application");
        EXPECT_EQ(GenerateRun(session, inputs, ui, system), RunOutcome::kFinished);
        int inside = 0;
        for (const auto& polyline : session.Polylines) {
            for (const Vertex2D& v : polyline.Pts) {
                inside += v.X - kX0 > 62.0 && v.Y - kY0 > 62.0 ? 1 : 0;
            }
        }
        return inside;
    };
    EXPECT_GT(crossings(""), 0);
    EXPECT_EQ(crossings("auto"), 0);
    EXPECT_EQ(crossings("15"), 0);
}

// On the sample: a maximum above every edge gives the very same drawing as no maximum, the
// automatic one leaves out 71 of its 5,796 triangles and says so, and --dump tin with a maximum
// lists the kept triangles, in their order.
TEST(TrimLongEdges, BatchToolOnTheSample) {
    testing::ScratchFolder folder;
    using testing::RunBatch;
    EXPECT_EQ(RunBatch({MORVEX_SAMPLE, "--max-edge", "auto", "-o", folder.File("auto.dxf")}).out,
              "Number of points 2914\n"
              "Triangles kept 5725 of 5796 (maximum edge 23.693950836337162, automatic)\n"
              "Finished\n");
    ASSERT_EQ(RunBatch({MORVEX_SAMPLE, "--tin", "-o", folder.File("plain.dxf")}).status, 0);
    ASSERT_EQ(
        RunBatch({MORVEX_SAMPLE, "--tin", "--max-edge", "100000", "-o", folder.File("wide.dxf")})
            .status,
        0);
    const std::string plain = testing::ReadWhole(folder.File("plain.dxf"));
    ASSERT_GT(plain.size(), 100000u);
    EXPECT_TRUE(plain == testing::ReadWhole(folder.File("wide.dxf")));

    const testing::BatchResult all_run = RunBatch({MORVEX_SAMPLE, "--dump", "tin"});
    ASSERT_EQ(all_run.status, 0);
    const testing::BatchResult kept_run =
        RunBatch({MORVEX_SAMPLE, "--dump", "tin", "--max-edge", "20"});
    ASSERT_EQ(kept_run.status, 0);
    PointStore points;
    {
        Session session;
        RunInputs inputs;
        inputs.csv_path = MORVEX_SAMPLE;
        testing::RecordingUi ui;
        cad::RecordingSystem system;
        system.AnswerAttach("AutoCAD.Application");
        RunHooks hooks;
        hooks.after_stage = [](Stage stage) { return stage != Stage::kPoints; };
        GenerateRun(session, inputs, ui, system, hooks);
        points = session.Points;
    }
    std::string want;
    const std::string& all = all_run.out;
    size_t removed = 0;
    for (size_t at = 0; at < all.size();) {
        const size_t end = all.find('\n', at);
        const std::string line = all.substr(at, end - at);
        Triangle t;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d,%d,%d", &t.P1, &t.P2, &t.P3), 3);
        if (LongestEdge(points, t) <= 20.0) {
            want += line + "\n";
        } else {
            ++removed;
        }
        at = end + 1;
    }
    EXPECT_GT(removed, 10u);
    EXPECT_EQ(kept_run.out, want);
}

}  // namespace
}  // namespace morvex
