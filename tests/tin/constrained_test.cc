// Breaklines as edges of the network: the rules on small drawn sites, the constrained Delaunay
// property where the triangulation is not unique (grids), crossings under load, the order of
// the list, what a throw leaves, and the trimming to boundaries and holes.

#include "tin/constrained.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/error_of.h"
#include "support/synthetic.h"
#include "tin/constrained_checks.h"
#include "tin/triangulation.h"

namespace morvex {
namespace {

using testing::ConstrainedFault;
using testing::ErrorOf;
using testing::FillStore;

struct Network {
    PointStore points;
    TinState tin;
    ConstraintReport report;
    std::vector<ConstraintSegment> segments;
};

// Triangulates the points and makes the segments (tag = position in the list, from 1, unless
// given) edges; the checks of constrained_checks.h must hold.
void Build(Network& net, const std::vector<PointXYZ>& points,
           const std::vector<ConstraintSegment>& segments) {
    FillStore(net.points, points);
    Triangulate(net.points, net.tin);
    net.segments = segments;
    InsertConstraints(net.points, net.tin, segments, &net.report);
    EXPECT_EQ(ConstrainedFault(net.points, net.tin, net.segments, net.report), "");
}

ConstraintSegment Seg(int32_t a, int32_t b, int32_t tag = 1) { return {a, b, tag}; }

std::string PathText(const std::vector<int32_t>& path) {
    std::string s;
    for (const int32_t v : path) s += (s.empty() ? "" : "-") + std::to_string(v);
    return s;
}

// Points around a site 10 by 10 so that segments inside it cross triangles: the corners and
// the middles of the sides, and a few shots inside.
std::vector<PointXYZ> Frame(std::vector<PointXYZ> points) {
    for (const auto& [x, y] : {std::pair{-1.0, -1.0},
                               {11.0, -1.0},
                               {11.0, 11.0},
                               {-1.0, 11.0},
                               {5.0, -1.5},
                               {11.5, 5.0},
                               {5.0, 11.5},
                               {-1.5, 5.0}}) {
        points.push_back({x, y, 100.0});
    }
    for (const auto& [x, y] : {std::pair{2.1, 3.3},
                               {7.7, 2.6},
                               {3.4, 7.9},
                               {8.3, 8.1},
                               {4.6, 1.2},
                               {1.2, 6.1},
                               {8.8, 4.4},
                               {6.1, 9.4}}) {
        points.push_back({x, y, 100.0});
    }
    return points;
}

TEST(InsertConstraints, SplitsSegmentsAtVerticesOnThem) {
    // 1 ---- 3 ---- 2 on y = 0 (3 exactly on 1-2), 4 ---- 5 on the diagonal y = x through 6,
    // 7 and 8 on the line x = 9 with 9 between them.
    const std::vector<PointXYZ> points = Frame({{0, 0, 100},
                                                {10, 0, 101},
                                                {5, 0, 107},
                                                {1, 1, 100},
                                                {9, 9, 100},
                                                {4.5, 4.5, 100},
                                                {9.5, 1, 100},
                                                {9.5, 7, 100},
                                                {9.5, 3, 100}});
    struct Case {
        const char* name;
        std::vector<ConstraintSegment> segments;
        std::vector<std::string> paths;
        int splits;
    };
    const Case cases[] = {
        {"through a point", {Seg(1, 2)}, {"1-3-2"}, 1},
        {"backwards", {Seg(2, 1)}, {"2-3-1"}, 1},
        {"diagonal through a point", {Seg(4, 5)}, {"4-6-5"}, 1},
        {"a segment ending on another's inside", {Seg(1, 2), Seg(3, 6)}, {"1-3-2", "3-6"}, 1},
        // The second overlaps the first from 3 on and runs on to 2.
        {"collinear overlapping", {Seg(1, 3), Seg(1, 2)}, {"1-3", "1-3-2"}, 1},
        {"collinear, one inside the other", {Seg(7, 8), Seg(7, 9)}, {"7-9-8", "7-9"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Network net;
        Build(net, points, c.segments);
        ASSERT_EQ(net.report.path_begin.size(), c.paths.size() + 1);
        for (size_t i = 0; i < c.paths.size(); ++i) {
            EXPECT_EQ(PathText(net.report.Path(i)), c.paths[i]);
        }
        EXPECT_EQ(net.report.splits, c.splits);
        EXPECT_TRUE(net.report.crossings.empty());
    }
}

TEST(InsertConstraints, CountsADuplicateOnceAndSkipsZeroLength) {
    // Point 4 repeats point 1's place (the triangulation leaves it out, and it stands for 1).
    const std::vector<PointXYZ> points =
        Frame({{1, 1, 100}, {9, 8, 100}, {2, 9, 100}, {1, 1, 150}});
    struct Case {
        const char* name;
        std::vector<ConstraintSegment> segments;
        std::vector<std::string> paths;
        int duplicates, zero_length;
        size_t edges;
    };
    const Case cases[] = {
        {"the same twice and reversed",
         {Seg(1, 2), Seg(2, 1), Seg(1, 2)},
         {"1-2", "2-1", "1-2"},
         2,
         0,
         1},
        {"through the repeat of an end", {Seg(1, 2), Seg(4, 2)}, {"1-2", "1-2"}, 1, 0, 1},
        {"zero length", {Seg(3, 3), Seg(1, 4), Seg(2, 3)}, {"", "", "2-3"}, 0, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Network net;
        Build(net, points, c.segments);
        for (size_t i = 0; i < c.paths.size(); ++i) {
            EXPECT_EQ(PathText(net.report.Path(i)), c.paths[i]);
        }
        EXPECT_EQ(net.report.duplicates, c.duplicates);
        EXPECT_EQ(net.report.zero_length, c.zero_length);
        EXPECT_EQ(net.report.edges.size(), c.edges);
    }
}

// Two strings crossing at (5, 5): 1 (0, 0) - 2 (10, 10) and 3 (0, 10) - 4 (10, 0), with the
// heights given; the frame's shots lie between them.
std::vector<PointXYZ> Cross(double z1, double z2, double z3, double z4) {
    return Frame({{0, 0, z1}, {10, 10, z2}, {0, 10, z3}, {10, 0, z4}});
}

TEST(InsertConstraints, ACrossingWhoseHeightsAgreeBecomesAVertexAtTheirMean) {
    // Along 1-2 the crossing is at 101, along 3-4 at 101.0009 (0.9 mm higher).
    Network net;
    const std::vector<PointXYZ> points = Cross(100, 102, 101.0009, 101.0009);
    PointStore before;
    FillStore(before, points);
    TinState plain;
    Triangulate(before, plain);
    Build(net, points, {Seg(1, 2, 7), Seg(3, 4, 9)});
    const int32_t m = static_cast<int32_t>(points.size());
    ASSERT_EQ(net.report.crossings.size(), 1u);
    const ConstraintCrossing& c = net.report.crossings[0];
    EXPECT_EQ(c.vertex, m + 1);
    EXPECT_EQ(c.string_a, 7);
    EXPECT_EQ(c.string_b, 9);
    EXPECT_EQ(c.x, 5.0);
    EXPECT_EQ(c.y, 5.0);
    EXPECT_NEAR(c.z_a, 101.0, 1e-12);
    EXPECT_NEAR(c.z_b, 101.0009, 1e-12);
    // The vertex follows the points, the super vertices follow it, and the file is unchanged.
    EXPECT_EQ(net.points.PointCount(), m);
    ASSERT_EQ(net.points.Size(), m + 4);
    EXPECT_EQ(net.points[m + 1].X, 5.0);
    EXPECT_EQ(net.points[m + 1].Y, 5.0);
    EXPECT_NEAR(net.points[m + 1].Z, 101.00045, 1e-12);
    EXPECT_EQ(net.points.Name(m + 1), "");
    EXPECT_EQ(net.tin.SuperV1, m + 2);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(net.points[m + 2 + k].X, before[m + 1 + k].X);
        EXPECT_EQ(net.points[m + 2 + k].Y, before[m + 1 + k].Y);
    }
    const std::string x = std::to_string(m + 1);
    EXPECT_EQ(PathText(net.report.Path(0)), "1-" + x + "-2");
    EXPECT_EQ(PathText(net.report.Path(1)), "3-" + x + "-4");
    EXPECT_EQ(net.report.edges.size(), 4u);
}

TEST(InsertConstraints, CrossingHeightsThatDisagreeStopWithBothStrings) {
    struct Case {
        const char* name;
        std::vector<PointXYZ> points;
        std::vector<ConstraintSegment> segments;
        std::string error;
    };
    const Case cases[] = {
        // Heights given to the millimetre, 1 mm apart at the crossing.
        {"1 mm apart",
         Cross(100, 102, 101.001, 101.001),
         {Seg(1, 2, 7), Seg(3, 4, 9)},
         "strings 7 and 9 cross at 5, 5 at heights 101 and 101.001, 0.001 or more apart"},
        {"the later one lower",
         Cross(100, 102, 100.5, 100.5),
         {Seg(1, 2, 7), Seg(4, 3, 9)},
         "strings 7 and 9 cross at 5, 5 at heights 101 and 100.5, 0.001 or more apart"},
        // One string 1 - 2 - 3 - 4 whose last segment crosses its first.
        {"a string crossing itself",
         Cross(100, 102, 101.5, 101.5),
         {Seg(1, 2, 5), Seg(2, 3, 5), Seg(3, 4, 5)},
         "strings 5 and 5 cross at 5, 5 at heights 101 and 101.5, 0.001 or more apart"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointStore points;
        FillStore(points, c.points);
        TinState tin;
        Triangulate(points, tin);
        const TinState before = tin;
        const std::vector<PointXYZ> coords(points.Coords().begin(), points.Coords().end());
        EXPECT_EQ(ErrorOf([&] { InsertConstraints(points, tin, c.segments); }), c.error);
        // Nothing changed.
        EXPECT_EQ(tin.Triangles, before.Triangles);
        EXPECT_EQ(tin.SuperTriangles, before.SuperTriangles);
        EXPECT_EQ(tin.SuperV1, before.SuperV1);
        ASSERT_EQ(points.Size() + 1, static_cast<int32_t>(coords.size()));
        try {
            InsertConstraints(points, tin, c.segments);
        } catch (const ConstraintCrossingError& e) {
            const ConstraintSegment& first = c.segments.front();
            const ConstraintSegment& last = c.segments.back();
            EXPECT_EQ(e.crossing.a1, first.A);
            EXPECT_EQ(e.crossing.b1, first.B);
            EXPECT_EQ(e.crossing.a2, last.A);
            EXPECT_EQ(e.crossing.b2, last.B);
            EXPECT_EQ(e.crossing.vertex, 0);
        }
    }
}

TEST(InsertConstraints, ThreeStringsThroughOneCrossingShareOneVertex) {
    // 1-2 and 3-4 cross at a point that no double holds exactly; 5-6 is drawn through that
    // point, so it meets their crossing only up to rounding.
    std::vector<PointXYZ> points =
        Frame({{0.3, 0.7, 100}, {9.7, 9.1, 100}, {0.9, 9.6, 100}, {9.4, 0.2, 100}});
    const double t = ((0.9 - 0.3) * (0.2 - 9.6) - (9.6 - 0.7) * (9.4 - 0.9)) /
                     ((9.7 - 0.3) * (0.2 - 9.6) - (9.1 - 0.7) * (9.4 - 0.9));
    const double cx = 0.3 + t * 9.4, cy = 0.7 + t * 8.4;
    points.push_back({cx - 4.1, cy + 0.37, 100});
    points.push_back({cx + 3.9, cy - 0.37 * 3.9 / 4.1, 100});
    Network net;
    Build(net, points, {Seg(1, 2, 1), Seg(3, 4, 2), Seg(21, 22, 3)});
    ASSERT_EQ(net.report.crossings.size(), 1u);
    const std::string x = std::to_string(net.report.crossings[0].vertex);
    EXPECT_EQ(PathText(net.report.Path(0)), "1-" + x + "-2");
    EXPECT_EQ(PathText(net.report.Path(1)), "3-" + x + "-4");
    EXPECT_EQ(PathText(net.report.Path(2)), "21-" + x + "-22");
}

// Point 1 lies within about a micrometre of the line from 3 to 8, so the triangle 3-8-1 is a
// sliver, and the rounded crossing of 2-7 with the breakline 3-8 falls beside it. The released
// edge 3-8 must not stay in the network as an edge that is neither a constraint nor Delaunay.
TEST(InsertConstraints, ACrossingBesideASliverLeavesNoEdgeThatIsNotDelaunay) {
    const int codes[8][2] = {{0x9c, 0x9c}, {0x9c, 0x08}, {0x02, 0x02}, {0xff, 0x02},
                             {0x08, 0x02}, {0x02, 0xff}, {0x00, 0x9c}, {0xff, 0xff}};
    std::vector<PointXYZ> xyz;
    for (const auto& [a, b] : codes) {
        const double x = a * 0.0371, y = b * 0.0419;
        xyz.push_back({512000 + x, 4123000 + y, 100 + 0.3 * x - 0.2 * y});
    }
    Network net;
    Build(net, xyz, {Seg(3, 8, 1), Seg(2, 7, 2), Seg(8, 4, 3)});
    EXPECT_EQ(net.report.crossings.size(), 1u);
}

// The segment 1-8 passes a vertex all of whose triangles it crosses, so the vertices on its
// side of it do not form a simple polygon: the chain runs out to that vertex and back. Found
// by the fuzzer.
TEST(InsertConstraints, ASegmentRoundAVertexWhoseTrianglesItCrossesAll) {
    const int codes[14][2] = {{1, 255},   {0, 9},    {0, 0},   {0, 253},   {0, 33},
                              {255, 254}, {0, 0},    {255, 0}, {255, 172}, {51, 237},
                              {222, 255}, {255, 35}, {1, 44},  {1, 0}};
    std::vector<PointXYZ> xyz;
    for (const auto& [a, b] : codes) {
        const double x = a * 0.0371, y = b * 0.0419;
        xyz.push_back({x, y, 100 + 0.3 * x - 0.2 * y});
    }
    Network net;
    Build(net, xyz,
          {Seg(10, 7, 1), Seg(3, 1, 1), Seg(8, 5, 1), Seg(1, 8, 1), Seg(1, 8, 2), Seg(5, 1, 2)});
    EXPECT_EQ(net.report.duplicates, 1);
}

// On a quarter-metre grid, 19-34 runs along 34-28, which a crossing has bent by a unit in the
// last place, and a crossing of its own bends 19-34 too: from there it runs beside 28 and along
// the bent piece, where no rounding can place a crossing. It must pass through 28 and the
// bend, not stop at a crossing of its own whose heights disagree (they all lie on one plane).
// Found by the fuzzer.
TEST(InsertConstraints, ASegmentAlongAnotherThatACrossingBent) {
    const int nodes[43][2] = {
        {2, 7},  {14, 14}, {15, 10}, {0, 9},   {14, 0}, {14, 2},  {4, 15}, {6, 14}, {0, 15},
        {13, 7}, {1, 4},   {7, 3},   {0, 3},   {0, 2},  {11, 14}, {4, 5},  {4, 0},  {5, 8},
        {13, 4}, {4, 8},   {11, 8},  {4, 4},   {10, 7}, {1, 9},   {10, 1}, {13, 1}, {14, 5},
        {12, 6}, {1, 14},  {6, 1},   {10, 13}, {3, 11}, {7, 14},  {9, 12}, {11, 0}, {4, 7},
        {7, 12}, {4, 12},  {13, 12}, {0, 5},   {0, 12}, {7, 12},  {7, 2}};
    std::vector<PointXYZ> xyz;
    for (const auto& [c, r] : nodes) {
        const double x = c * 0.25, y = r * 0.25;
        xyz.push_back({x, y, 100 + 0.3 * x - 0.2 * y});
    }
    const int32_t pairs[][2] = {
        {7, 4},   {21, 3},  {14, 33}, {3, 13},  {5, 31},  {34, 28}, {5, 41},  {34, 30}, {33, 40},
        {25, 42}, {36, 17}, {36, 5},  {43, 19}, {1, 32},  {29, 17}, {38, 11}, {21, 24}, {25, 39},
        {40, 14}, {1, 8},   {19, 34}, {31, 38}, {41, 33}, {41, 1},  {40, 1},  {22, 30}, {18, 1},
        {18, 35}, {34, 31}, {12, 21}, {26, 35}, {33, 15}, {22, 6}};
    std::vector<ConstraintSegment> segments;
    for (const auto& [a, b] : pairs)
        segments.push_back(Seg(a, b, static_cast<int32_t>(segments.size() + 1)));
    Network net;
    Build(net, xyz, segments);
    EXPECT_GT(net.report.crossings.size(), 5u);
}

TEST(InsertConstraints, KeepsSegmentsAlongTheHull) {
    // Bottom row 1 (0, 0), 2 (5, -0.001), 3 (10, 0): point 2 lies just outside 1-3, so the
    // circle of triangle 1-2-3 holds the super vertices and the network leaves it out; with
    // 1-3 a breakline the triangle below it can only be 1-2-3. Along the top, 4-5-6 are
    // collinear hull points.
    const std::vector<PointXYZ> points = {{0, 0, 1},  {5, -0.001, 2}, {10, 0, 3}, {0, 10, 4},
                                          {5, 10, 5}, {10, 10, 6},    {3, 4, 7},  {7, 6, 8}};
    const auto has = [](const std::vector<Triangle>& list, Triangle t) {
        const std::vector<Triangle> one = testing::Canonical({t});
        const std::vector<Triangle> all = testing::Canonical(list);
        return std::binary_search(
            all.begin(), all.end(), one[0], [](const Triangle& x, const Triangle& y) {
                return std::tie(x.P1, x.P2, x.P3) < std::tie(y.P1, y.P2, y.P3);
            });
    };
    Network plain;
    Build(plain, points, {});
    ASSERT_FALSE(has(plain.tin.Triangles, {1, 2, 3}));
    Network net;
    Build(net, points, {Seg(1, 3), Seg(4, 6), Seg(6, 3)});
    EXPECT_TRUE(has(net.tin.Triangles, {1, 2, 3}));
    EXPECT_EQ(PathText(net.report.Path(1)), "4-5-6");
    EXPECT_EQ(PathText(net.report.Path(2)), "6-3");
}

// Two rows of points one unit in the last place apart: rounding leaves points on the super
// triangle's edge, the triangulation falls back to the full scan, and its network is no
// triangulation that a segment could be walked through.
TEST(InsertConstraints, RefusesPointsOnlyUnitsInTheLastPlaceApart) {
    int refused = 0;
    for (const double y0 : {4123000.0, std::nextafter(4123000.0, 5e6), 4.0e6, 4.5e6}) {
        SCOPED_TRACE(y0);
        const double y1 = std::nextafter(y0, 5e6);
        const double step = (y1 - y0) / 8;
        std::vector<PointXYZ> xyz;
        for (int k = 0; k < 9; ++k) xyz.push_back({k * step, (k % 2) ? y1 : y0, 0.0});
        PointStore points;
        FillStore(points, xyz);
        TinState tin;
        TriangulationStats stats;
        Triangulate(points, tin, stats);
        if (!stats.full_scan) continue;
        ++refused;
        const TinState before = tin;
        EXPECT_EQ(ErrorOf([&] { InsertConstraints(points, tin, {Seg(1, 9)}); }),
                  "breaklines cannot be kept: the points lie within a few units in the last "
                  "place of each other");
        EXPECT_EQ(tin.Triangles, before.Triangles);
    }
    EXPECT_GT(refused, 0);
}

TEST(InsertConstraints, WithoutSegmentsOrWithOnlyEdgesNothingChanges) {
    const std::vector<PointXYZ> xyz = testing::UniformPoints(500, 21);
    PointStore points;
    FillStore(points, xyz);
    TinState tin;
    Triangulate(points, tin);
    const TinState today = tin;
    const int32_t size = points.Size();
    InsertConstraints(points, tin, {});
    EXPECT_EQ(tin.Triangles, today.Triangles);
    EXPECT_EQ(tin.SuperTriangles, today.SuperTriangles);
    EXPECT_EQ(points.Size(), size);
    // Segments that are edges already, and skipped ones, leave the very same list.
    std::vector<ConstraintSegment> edges;
    for (size_t t = 0; t < today.Triangles.size(); t += 7) {
        edges.push_back(Seg(today.Triangles[t].P1, today.Triangles[t].P2));
    }
    edges.push_back(Seg(5, 5));
    ConstraintReport report;
    InsertConstraints(points, tin, edges, &report);
    EXPECT_EQ(tin.Triangles, today.Triangles);
    EXPECT_EQ(tin.SuperTriangles, today.SuperTriangles);
    EXPECT_EQ(report.removed_triangles, 0);
    EXPECT_EQ(ConstrainedFault(points, tin, edges, report), "");
}

TEST(InsertConstraints, ListKeepsUntouchedTrianglesInOrderThenTheNewOnes) {
    // On a plane, so that the segments' crossings become vertices too.
    std::vector<PointXYZ> xyz = testing::UniformPoints(400, 4, 0, 0, 100, 100);
    for (PointXYZ& p : xyz) p.Z = 20.0 + 0.1 * p.X + 0.05 * p.Y;
    Network net;
    FillStore(net.points, xyz);
    Triangulate(net.points, net.tin);
    const std::vector<Triangle> today = net.tin.Triangles;
    std::vector<ConstraintSegment> segments;
    for (int32_t i = 1; i + 1 <= 40; i += 2) segments.push_back(Seg(i, i + 1, i));
    TinState first = net.tin;
    PointStore store = net.points;
    InsertConstraints(net.points, net.tin, segments, &net.report);
    ASSERT_EQ(ConstrainedFault(net.points, net.tin, segments, net.report), "");
    EXPECT_FALSE(net.report.crossings.empty());
    // The same input gives the same list.
    InsertConstraints(store, first, segments);
    EXPECT_EQ(first.Triangles, net.tin.Triangles);

    const std::set<std::tuple<int32_t, int32_t, int32_t>> old = [&] {
        std::set<std::tuple<int32_t, int32_t, int32_t>> s;
        for (const Triangle& t : today) s.insert({t.P1, t.P2, t.P3});
        return s;
    }();
    std::vector<Triangle> kept;
    for (const Triangle& t : today) {
        if (std::find(net.tin.Triangles.begin(), net.tin.Triangles.end(), t) !=
            net.tin.Triangles.end()) {
            kept.push_back(t);
        }
    }
    ASSERT_LT(kept.size(), today.size());
    const std::vector<Triangle> head(net.tin.Triangles.begin(),
                                     net.tin.Triangles.begin() + static_cast<long>(kept.size()));
    EXPECT_EQ(head, kept);
    for (size_t t = kept.size(); t < net.tin.Triangles.size(); ++t) {
        const Triangle& tri = net.tin.Triangles[t];
        EXPECT_FALSE(old.contains({tri.P1, tri.P2, tri.P3})) << "triangle " << t + 1;
    }
}

// Segments of a grid along its rows, columns and both diagonals, between random nodes (node
// (r, c) is point r * side + c + 1). Diagonals cross each other half-way between nodes.
std::vector<ConstraintSegment> GridSegments(int side, int count, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> node(0, side - 1), len(1, 5), dir(0, 3);
    std::vector<ConstraintSegment> out;
    const int dx[] = {1, 0, 1, 1}, dy[] = {0, 1, 1, -1};
    for (int k = 0; k < count; ++k) {
        const int r = node(rng), c = node(rng), d = dir(rng), l = len(rng);
        const int r2 = r + dy[d] * l, c2 = c + dx[d] * l;
        if (r2 < 0 || r2 >= side || c2 < 0 || c2 >= side) continue;
        out.push_back(Seg(r * side + c + 1, r2 * side + c2 + 1, k + 1));
    }
    return out;
}

// A vertex strictly inside a triangle's circle that the triangle's inside sees (tested from its
// centroid: no constraint edge between) breaks the constrained empty-circle property.
std::string HiddenOnlyFault(const PointStore& points, const TinState& tin,
                            const ConstraintReport& report) {
    PredicateMode exact = PredicateModeFor(points);
    exact.check_faults = false;
    for (size_t t = 0; t < tin.Triangles.size(); ++t) {
        const Triangle& tri = tin.Triangles[t];
        const PointXYZ& a = points[tri.P1];
        const PointXYZ& b = points[tri.P2];
        const PointXYZ& c = points[tri.P3];
        const PointXYZ centre{(a.X + b.X + c.X) / 3, (a.Y + b.Y + c.Y) / 3, 0};
        for (int32_t v = 1; v < tin.SuperV1; ++v) {
            if (!InCircle(a, b, c, points[v], exact)) continue;
            bool hidden = false;
            for (const ConstraintSegment& e : report.edges) {
                const PointXYZ& p = points[e.A];
                const PointXYZ& q = points[e.B];
                if (Orient2D(p, q, centre, exact) * Orient2D(p, q, points[v], exact) < 0 &&
                    Orient2D(centre, points[v], p, exact) * Orient2D(centre, points[v], q, exact) <
                        0) {
                    hidden = true;
                    break;
                }
            }
            if (!hidden) {
                return "vertex " + std::to_string(v) + " is in the circle of triangle " +
                       std::to_string(t + 1) + " and seen from it";
            }
        }
    }
    return {};
}

TEST(InsertConstraints, ConstrainedDelaunayOnGrids) {
    // Heights on a plane, so that crossing diagonals agree and add vertices, cocircular too.
    struct Case {
        const char* name;
        int side;
        double spacing, x0, y0;
        bool shuffle_segments;
    };
    const Case cases[] = {
        {"half-metre grid near the origin", 14, 0.5, 0.0, 0.0, false},
        {"quarter-metre grid, segments shuffled", 14, 0.25, 0.0, 0.0, true},
        {"metre grid at survey offsets, segments shuffled", 12, 1.0, 512000.0, 4123000.0, true},
    };
    for (const Case& c : cases) {
        for (const uint64_t seed : {1u, 2u}) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            std::vector<PointXYZ> xyz =
                testing::GridPoints(c.side, c.side, c.spacing, 0.0, 3, c.x0, c.y0);
            for (PointXYZ& p : xyz) p.Z = 50.0 + 0.25 * (p.X - c.x0) + 0.5 * (p.Y - c.y0);
            std::vector<ConstraintSegment> segments = GridSegments(c.side, 30, seed);
            if (c.shuffle_segments) {
                std::shuffle(segments.begin(), segments.end(), std::mt19937_64(seed));
            }
            Network net;
            Build(net, xyz, segments);
            EXPECT_EQ(HiddenOnlyFault(net.points, net.tin, net.report), "");
            EXPECT_GT(net.report.splits, 0);
        }
    }
}

TEST(InsertConstraints, CrossingsOnAPlaneBecomeVertices) {
    // Every point and so every breakline lies on one plane, so the heights agree at every
    // crossing: dozens of crossings, some of them near points and near each other.
    const auto plane = [](double x, double y) { return 100.0 + 0.02 * x - 0.03 * y; };
    for (const uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::vector<PointXYZ> xyz = testing::UniformPoints(600, seed, 512000.0, 4123000.0, 60, 60);
        for (PointXYZ& p : xyz) p.Z = plane(p.X - 512000.0, p.Y - 4123000.0);
        std::mt19937_64 rng(seed);
        std::uniform_int_distribution<int32_t> pick(1, 600);
        std::vector<ConstraintSegment> segments;
        for (int k = 0; k < 60; ++k) {
            const int32_t a = pick(rng);
            int32_t b = pick(rng);
            // Mostly short, some across the site.
            for (int tries = 0; tries < 30 && k % 5 != 0; ++tries) {
                const int32_t c = pick(rng);
                if (std::hypot(xyz[c - 1].X - xyz[a - 1].X, xyz[c - 1].Y - xyz[a - 1].Y) <
                    std::hypot(xyz[b - 1].X - xyz[a - 1].X, xyz[b - 1].Y - xyz[a - 1].Y)) {
                    b = c;
                }
            }
            segments.push_back(Seg(a, b, k + 1));
        }
        Network net;
        Build(net, xyz, segments);
        EXPECT_GT(net.report.crossings.size(), 10u);
        for (const ConstraintCrossing& c : net.report.crossings) {
            const PointXYZ& p = net.points[c.vertex];
            EXPECT_NEAR(p.Z, plane(p.X - 512000.0, p.Y - 4123000.0), 1e-9);
            EXPECT_GT(c.vertex, 600);
            EXPECT_LT(c.vertex, net.tin.SuperV1);
        }
        EXPECT_EQ(net.tin.SuperV1, 601 + static_cast<int32_t>(net.report.crossings.size()));
    }
}

// Where the centroid of each triangle lies against two squares, to check the trimming.
struct Square {
    double x0, y0, x1, y1;
    bool Holds(double x, double y) const { return x > x0 && x < x1 && y > y0 && y < y1; }
};

TEST(ClipToBoundaries, LeavesOutTrianglesOutsideTheBoundaryAndInsideTheHoles) {
    // Random shots over 0..10, the boundary square (2, 2)-(8, 8) and the hole (4, 4)-(6, 6),
    // their corners and a point on each side as points 1..16.
    std::vector<PointXYZ> xyz;
    for (const auto& [x, y] : {std::pair{2.0, 2.0},
                               {5.0, 2.0},
                               {8.0, 2.0},
                               {8.0, 5.0},
                               {8.0, 8.0},
                               {5.0, 8.0},
                               {2.0, 8.0},
                               {2.0, 5.0},
                               {4.0, 4.0},
                               {5.0, 4.0},
                               {6.0, 4.0},
                               {6.0, 5.0},
                               {6.0, 6.0},
                               {5.0, 6.0},
                               {4.0, 6.0},
                               {4.0, 5.0}}) {
        xyz.push_back({x, y, 10.0});
    }
    const std::vector<PointXYZ> shots = testing::UniformPoints(400, 6, 0, 0, 10, 10);
    xyz.insert(xyz.end(), shots.begin(), shots.end());
    const Square boundary{2, 2, 8, 8}, hole{4, 4, 6, 6};
    const std::vector<int32_t> outer{1, 3, 5, 7}, inner{9, 11, 13, 15};
    const auto reversed = [](std::vector<int32_t> v) {
        std::reverse(v.begin(), v.end());
        return v;
    };
    struct Case {
        const char* name;
        std::vector<int32_t> boundary, hole;
        bool with_boundary, with_hole, closed;
    };
    const Case cases[] = {
        {"both counter-clockwise", outer, inner, true, true, false},
        {"boundary clockwise, hole counter-clockwise", reversed(outer), inner, true, true, false},
        {"both clockwise, rings closed", reversed(outer), reversed(inner), true, true, true},
        {"boundary only", outer, {}, true, false, false},
        {"hole only", {}, inner, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ConstraintSegment> segments;
        const auto ring_segments = [&](const std::vector<int32_t>& ring, int32_t tag) {
            for (size_t j = 0; j < ring.size(); ++j) {
                segments.push_back(Seg(ring[j], ring[(j + 1) % ring.size()], tag));
            }
        };
        if (c.with_boundary) ring_segments(c.boundary, 1);
        if (c.with_hole) ring_segments(c.hole, 2);
        Network net;
        Build(net, xyz, segments);
        // The rings as network edges: the paths of their segments one after the other.
        std::vector<std::vector<int32_t>> boundaries, holes;
        size_t s = 0;
        for (const bool is_hole : {false, true}) {
            if (!(is_hole ? c.with_hole : c.with_boundary)) continue;
            std::vector<int32_t> ring;
            for (size_t j = 0; j < 4; ++j, ++s) {
                const std::vector<int32_t> path = net.report.Path(s);
                ring.insert(ring.end(), path.begin(), path.end() - 1);
            }
            if (c.closed) ring.push_back(ring.front());
            (is_hole ? holes : boundaries).push_back(ring);
        }
        const std::vector<Triangle> all = net.tin.Triangles;
        const int32_t removed = ClipToBoundaries(net.points, net.tin, boundaries, holes);
        EXPECT_EQ(static_cast<size_t>(removed), all.size() - net.tin.Triangles.size());
        size_t in_list = 0, kept_count = 0;
        for (const Triangle& t : all) {
            const PointXYZ &a = net.points[t.P1], &b = net.points[t.P2], &d = net.points[t.P3];
            const double x = (a.X + b.X + d.X) / 3, y = (a.Y + b.Y + d.Y) / 3;
            const bool keep =
                (!c.with_boundary || boundary.Holds(x, y)) && !(c.with_hole && hole.Holds(x, y));
            const bool kept = in_list < net.tin.Triangles.size() && net.tin.Triangles[in_list] == t;
            if (kept) ++in_list;
            EXPECT_EQ(kept, keep) << x << ", " << y;
            kept_count += keep;
        }
        EXPECT_EQ(in_list, net.tin.Triangles.size());
        EXPECT_GT(kept_count, 0u);
        EXPECT_LT(kept_count, all.size());
    }
}

}  // namespace
}  // namespace morvex
