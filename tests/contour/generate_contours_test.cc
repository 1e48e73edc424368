#include "contour/generate_contours.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "contour/contour_fixtures.h"
#include "contour/literal_contours.h"
#include "support/error_of.h"
#include "util/error.h"
#include "util/numbers.h"

namespace morvex {
namespace {

using testing::ErrorOf;
using testing::GridSurface;
using ::testing::HasSubstr;
using testing::Identical;
using testing::MakeSurface;
using testing::Surface;

std::vector<ContourSegment> Contours(const Surface& s, double interval) {
    std::vector<ContourSegment> segments;
    GenerateContours(s.points, s.tin, interval, segments);
    return segments;
}

// (0,0,0.5), (10,0,2.5), (0,10,1.5), one triangle:
//
//   (0,10)
//     |   .
//   (0,5)----(5,5)        level 1 from (2.5, 0) to (0, 5), level 2 from (7.5, 0) to (5, 5)
//     |          .
//   (0,0)---------(10,0)
TEST(GenerateContours, WorkedExamples) {
    {
        SCOPED_TRACE("two crossings at levels 1 and 2");
        const Surface s = MakeSurface({{0, 0, 0.5}, {10, 0, 2.5}, {0, 10, 1.5}}, {{1, 2, 3}});
        EXPECT_EQ(ContourLevels(s.points.MinZ, s.points.MaxZ, 1.0), (std::vector<double>{0, 1, 2}));
        EXPECT_EQ(Contours(s, 1.0),
                  (std::vector<ContourSegment>{{2.5, 0, 0, 5, 1}, {7.5, 0, 5, 5, 2}}));
    }
    {
        // Level 0 touches vertex 1 and level 2 vertex 2 (nothing); level 1 passes through
        // vertex 3, from the crossing of edge P1-P2 to the vertex.
        SCOPED_TRACE("vertices at the levels");
        const Surface s = MakeSurface({{0, 0, 0}, {10, 0, 2}, {5, 8, 1}}, {{1, 2, 3}});
        EXPECT_EQ(Contours(s, 1.0), (std::vector<ContourSegment>{{5, 0, 5, 8, 1}}));
    }
    {
        // (5,8,2) above and (5,-8,0) below the edge (0,0)-(10,0) at level 1: the piece once,
        // from the triangle below; the top and bottom vertices only touch levels 2 and 0.
        SCOPED_TRACE("an edge at a level between a triangle above and one below");
        const Surface s =
            MakeSurface({{0, 0, 1}, {10, 0, 1}, {5, 8, 2}, {5, -8, 0}}, {{1, 2, 3}, {2, 1, 4}});
        EXPECT_EQ(Contours(s, 1.0), (std::vector<ContourSegment>{{0, 0, 10, 0, 1}}));
    }
    {
        SCOPED_TRACE("an edge at a level between two triangles below it");
        const Surface s =
            MakeSurface({{0, 0, 1}, {10, 0, 1}, {5, 8, 0}, {5, -8, 0}}, {{1, 2, 3}, {2, 1, 4}});
        EXPECT_TRUE(Contours(s, 1.0).empty());
    }
}

TEST(ContourLevels, FirstLevelInclusiveBoundAndRepeatedAddition) {
    EXPECT_EQ(ContourLevels(95.3, 98.0, 1.0), (std::vector<double>{95, 96, 97, 98}));
    EXPECT_EQ(ContourLevels(-2.5, -1.0, 1.0), (std::vector<double>{-3, -2, -1}));
    EXPECT_EQ(ContourLevels(5.0, 4.0, 1.0), std::vector<double>{});

    const std::vector<double> tenths = ContourLevels(0.0, 1.0, 0.1);
    ASSERT_EQ(tenths.size(), 11u);
    double level = 0.0;
    for (size_t k = 0; k < tenths.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(testing::SameBits(tenths[k], level));
        level = level + 0.1;
    }
    EXPECT_GT(tenths[3], 0.3);
    EXPECT_LT(tenths[10], 1.0);
}

TEST(GenerateContours, AccumulatedLevelIsNotTheNearestDouble) {
    // Vertex 2 lies at 0.3, just below the fourth level 0.1 + 0.1 + 0.1, so that level crosses
    // edges 2 and 3 instead of passing through the vertex (which would give nothing).
    const Surface s =
        MakeSurface({{0, 0, 0}, {10, 0, 0.3}, {0, 10, 0.6}, {20, 20, 1}}, {{1, 2, 3}});
    const double fourth = 0.1 + 0.1 + 0.1;
    int at_fourth = 0;
    for (const ContourSegment& seg : Contours(s, 0.1)) {
        EXPECT_NE(seg.Z, 0.3);
        if (seg.Z == fourth) {
            ++at_fourth;
            EXPECT_GT(seg.X1, 9.99);  // on edge 2, next to vertex 2
            EXPECT_EQ(seg.X2, 0.0);   // on edge 3
        }
    }
    EXPECT_EQ(at_fourth, 1);
}

TEST(GenerateContours, NoTrianglesAndFlatSurveys) {
    Surface none = MakeSurface({{0, 0, 95.3}, {1, 1, 98}}, {});
    std::vector<ContourSegment> segments(3);
    GenerateContours(none.points, none.tin, 1.0, segments);
    EXPECT_TRUE(segments.empty());

    const Surface flat = MakeSurface({{0, 0, 100}, {10, 0, 100}, {0, 10, 100}}, {{1, 2, 3}});
    EXPECT_EQ(ContourLevels(100, 100, 1.0), std::vector<double>{100});
    EXPECT_TRUE(Contours(flat, 1.0).empty());
}

std::vector<ContourSegment> OneLevel(const Surface& s, double level) {
    const EdgeNeighbours neighbours(s.tin);
    std::vector<ContourSegment> segments;
    for (int32_t t = 1; t <= s.tin.TriangleCount(); ++t) {
        TriangleContour(s.points, s.tin, neighbours, t, level, segments);
    }
    return segments;
}

// Level 0 against one triangle (0,0), (8,0), (0,8), and against two that share the edge from
// (0,0) to (8,0):
//
//             P3 (4,6)
//            /  \  .
//   (0,0) P1------P2 (8,0)
//            \  /  .
//             P4 (4,-6)
TEST(TriangleContour, VerticesAtTheLevel) {
    struct Case {
        const char* name;
        std::vector<double> z;  // of P1, P2, P3 (and P4)
        std::vector<ContourSegment> expected;
    };
    const Case one[] = {
        {"all above", {1, 2, 3}, {}},
        {"all below", {-1, -2, -3}, {}},
        {"two above, one below", {2, 2, -2}, {{4, 4, 0, 4, 0}}},
        {"one above, two below", {2, -2, -2}, {{4, 0, 0, 4, 0}}},
        {"one at, two above", {0, 2, 1}, {}},
        {"one at, two below: a touch", {0, -2, -1}, {}},
        {"through a vertex, found second", {0, 2, -2}, {{4, 4, 0, 0, 0}}},
        {"through a vertex, found first", {0, -2, 2}, {{0, 0, 4, 4, 0}}},
        {"two at, the third above", {0, 0, 2}, {}},
        {"two at, the third below, on the boundary", {0, -2, 0}, {{0, 0, 0, 8, 0}}},
        {"all at", {0, 0, 0}, {}},
        // A NaN elevation is on neither side: one crossing, no segment.
        {"a NaN elevation", {std::numeric_limits<double>::quiet_NaN(), 2, -2}, {}},
    };
    const Case two[] = {
        {"an edge at the level, one side above and one below", {0, 0, 2, -2}, {{0, 0, 8, 0, 0}}},
        {"an edge at the level, both sides below: a touch", {0, 0, -2, -2}, {}},
        {"an edge at the level, the other side flat at it", {0, 0, 0, -2}, {{0, 0, 8, 0, 0}}},
        {"an edge at the level, both sides above", {0, 0, 2, 2}, {}},
        {"through the shared vertex P1", {0, 2, 1, -2}, {{0, 0, 6, -3, 0}}},
    };
    const PointXYZ plan[4] = {{0, 0, 0}, {8, 0, 0}, {0, 8, 0}, {4, -6, 0}};
    for (const Case& c : one) {
        SCOPED_TRACE(c.name);
        const Surface s =
            MakeSurface({{0, 0, c.z[0]}, {8, 0, c.z[1]}, {0, 8, c.z[2]}}, {{1, 2, 3}});
        EXPECT_EQ(OneLevel(s, 0.0), c.expected);
    }
    for (const Case& c : two) {
        SCOPED_TRACE(c.name);
        const Surface s =
            MakeSurface({{0, 0, c.z[0]}, {8, 0, c.z[1]}, {4, 6, c.z[2]}, {4, -6, c.z[3]}},
                        {{1, 2, 3}, {2, 1, 4}});
        EXPECT_EQ(OneLevel(s, 0.0), c.expected);
    }
    // Every rotation of the vertices and both orders of the two triangles give the same pieces
    // as the reference (up to the order of their ends).
    for (const Case& c : one) {
        for (int turn = 0; turn < 3; ++turn) {
            SCOPED_TRACE(std::string(c.name) + ", turn " + std::to_string(turn));
            std::vector<PointXYZ> xyz;
            for (int v = 0; v < 3; ++v) xyz.push_back({plan[v].X, plan[v].Y, c.z[v]});
            Triangle tri{1, 2, 3};
            for (int k = 0; k < turn; ++k) tri = Triangle{tri.P2, tri.P3, tri.P1};
            const Surface s = MakeSurface(xyz, {tri});
            std::vector<ContourSegment> slow;
            literal::TriangleContour(s.points, s.tin, 1, 0.0, slow);
            EXPECT_TRUE(Identical(OneLevel(s, 0.0), slow));
            EXPECT_EQ(slow.size(), c.expected.size());
        }
    }
    for (const Case& c : two) {
        for (int order = 0; order < 2; ++order) {
            SCOPED_TRACE(std::string(c.name) + ", order " + std::to_string(order));
            Surface s =
                MakeSurface({{0, 0, c.z[0]}, {8, 0, c.z[1]}, {4, 6, c.z[2]}, {4, -6, c.z[3]}},
                            order == 0 ? std::vector<Triangle>{{2, 3, 1}, {1, 4, 2}}
                                       : std::vector<Triangle>{{4, 2, 1}, {3, 1, 2}});
            std::vector<ContourSegment> slow;
            for (int32_t t = 1; t <= 2; ++t)
                literal::TriangleContour(s.points, s.tin, t, 0.0, slow);
            EXPECT_TRUE(Identical(OneLevel(s, 0.0), slow));
            // Interval 2: the levels beside 0 only touch the highest or lowest vertices.
            EXPECT_TRUE(Identical(Contours(s, 2.0), slow));
            EXPECT_EQ(slow.size(), c.expected.size());
        }
    }
}

// A neighbour that is not in the list does not count: the edge is then on the boundary.
TEST(EdgeNeighbours, OnlyTrianglesInTheList) {
    const Surface both =
        MakeSurface({{0, 0, 0}, {8, 0, 0}, {4, 6, -2}, {4, -6, -2}}, {{1, 2, 3}, {2, 1, 4}});
    const EdgeNeighbours neighbours(both.tin);
    EXPECT_EQ(std::vector<int32_t>(neighbours.TrianglesOn(1, 2).begin(),
                                   neighbours.TrianglesOn(1, 2).end()),
              (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(neighbours.TrianglesOn(2, 3).size(), 1u);
    EXPECT_TRUE(neighbours.TrianglesOn(3, 4).empty());
    EXPECT_TRUE(OneLevel(both, 0.0).empty());

    Surface kept = both;
    kept.tin.Triangles.pop_back();
    EXPECT_EQ(OneLevel(kept, 0.0), (std::vector<ContourSegment>{{8, 0, 0, 0, 0}}));
    EXPECT_EQ(Contours(kept, 2.0), (std::vector<ContourSegment>{{8, 0, 0, 0, 0}}));
}

TEST(EdgeCrossing, ExactlyOneEndAtOrAboveTheLevel) {
    double x = -7, y = -7;
    EXPECT_FALSE(EdgeCrossing(0, 0, 1, 10, 0, 1, 1, x, y));    // a level edge at the level
    EXPECT_FALSE(EdgeCrossing(0, 0, 1, 10, 0, 2, 2.5, x, y));  // both below
    EXPECT_FALSE(EdgeCrossing(0, 0, 1, 10, 0, 2, 1, x, y));    // at and above
    EXPECT_EQ(x, -7);                                          // unwritten
    ASSERT_TRUE(EdgeCrossing(3, 4, 1, 10, 20, 0, 1, x, y));
    EXPECT_EQ(x, 3);  // t = 0 gives the first end exactly
    EXPECT_EQ(y, 4);
    ASSERT_TRUE(EdgeCrossing(3, 4, 0, 10, 20, 1, 1, x, y));
    EXPECT_EQ(x, 10);
    EXPECT_EQ(y, 20);
    ASSERT_TRUE(EdgeCrossing(0, 0, 0, 8, 4, 2, 0.5, x, y));
    EXPECT_EQ(x, 2);
    EXPECT_EQ(y, 1);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(EdgeCrossing(0, 0, nan, 8, 4, 2, 0.5, x, y));
    EXPECT_FALSE(EdgeCrossing(0, 0, 0, 8, 4, nan, 0.5, x, y));
}

TEST(GenerateContours, RefusesBadIntervalsBeforeAnyWork) {
    const double tiny = std::ldexp(1.0, -50);  // below half the spacing of doubles near 1024
    struct Case {
        double min_z, max_z, interval;
        std::string message;
    };
    const Case cases[] = {
        {80, 180, 0.0, "contour interval \"0\" must be greater than 0"},
        {80, 180, -1.0, "contour interval \"-1\" must be greater than 0"},
        {80, 180, -0.0, "contour interval \"-0\" must be greater than 0"},
        {1024, 1025, tiny,
         "contour interval \"" + ShortestDouble(tiny) +
             "\" is too small: adding it to the contour level 1024 leaves that level unchanged"},
        {80, 180, 1e-9,
         "contour interval \"1e-09\" would give more than 1000000 contour levels over the "
         "elevation range 80 to 180"},
        {0, 1e6, 0.999,
         "contour interval \"0.999\" would give more than 1000000 contour levels "
         "over the elevation range 0 to 1e+06"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(ErrorOf([&] { ContourLevels(c.min_z, c.max_z, c.interval); }), c.message);
        Surface run =
            MakeSurface({{0, 0, c.min_z}, {10, 0, c.max_z}, {0, 10, c.min_z}}, {{1, 2, 3}});
        std::vector<ContourSegment> segments(5);
        EXPECT_EQ(ErrorOf([&] { GenerateContours(run.points, run.tin, c.interval, segments); }),
                  c.message);
        EXPECT_TRUE(segments.empty());
    }
    EXPECT_THAT(ErrorOf([] { ContourLevels(0, 1, std::numeric_limits<double>::quiet_NaN()); }),
                HasSubstr("must be greater than 0"));
    // Exactly the limit is allowed: 0, 1, ..., 999999.
    EXPECT_EQ(ContourLevels(0, 999999, 1.0).size(), 1'000'000u);
}

TEST(GenerateContours, RefusesMorePiecesThanTheLimit) {
    const Surface s =
        MakeSurface({{0, 0, 0}, {10, 0, 10}, {0, 10, 5}, {10, 10, 0}}, {{1, 2, 3}, {2, 4, 3}});
    std::vector<ContourSegment> segments;
    GenerateContours(s.points, s.tin, 1.0, segments);
    const auto pieces = static_cast<int64_t>(segments.size());
    ASSERT_GT(pieces, 10);
    // Exactly the limit is allowed; one piece more is refused, and nothing is kept.
    GenerateContours(s.points, s.tin, 1.0, segments, pieces);
    EXPECT_EQ(static_cast<int64_t>(segments.size()), pieces);
    EXPECT_EQ(ErrorOf([&] { GenerateContours(s.points, s.tin, 1.0, segments, pieces - 1); }),
              "contour interval \"1\" would give more than " + std::to_string(pieces - 1) +
                  " contour pieces over the elevation range 0 to 10; choose a larger interval");
    EXPECT_TRUE(segments.empty());
}

// The edge (0,0)-(10,0) at level 1 between two triangles below it is a touch: its two candidate
// pieces are dropped and do not count against the limit; level 0.5 keeps its two pieces.
TEST(GenerateContours, LimitCountsOnlyThePiecesKept) {
    const Surface s =
        MakeSurface({{0, 0, 1}, {10, 0, 1}, {5, 8, 0}, {5, -8, 0}}, {{1, 2, 3}, {2, 1, 4}});
    std::vector<ContourSegment> segments;
    GenerateContours(s.points, s.tin, 0.5, segments, 2);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].Z, 0.5);
    EXPECT_EQ(segments[1].Z, 0.5);
    EXPECT_EQ(ErrorOf([&] { GenerateContours(s.points, s.tin, 0.5, segments, 1); }),
              "contour interval \"0.5\" would give more than 1 contour pieces over the elevation "
              "range 0 to 1; choose a larger interval");
}

// The limit a run meets is the real one, not the tests' parameter: a dense survey of three
// million pieces is cut, not refused with "choose a larger interval".
TEST(GenerateContours, ThreeMillionPiecesAreWithinTheDefaultLimit) {
    // Three triangles, each from 0.5 up to 999999.5: 999,999 levels cross each of them.
    const Surface s = MakeSurface(
        {{0, 0, 0.5}, {10, 0, 999999.5}, {10, 10, 0.5}, {0, 10, 999999.5}, {5, -5, 0.5}},
        {{1, 2, 3}, {1, 3, 4}, {1, 5, 2}});
    std::vector<ContourSegment> segments;
    GenerateContours(s.points, s.tin, 1.0, segments);
    EXPECT_EQ(segments.size(), 3u * 999'999u);
}

TEST(GenerateContours, ArithmeticFaults) {
    EXPECT_EQ(ErrorOf([] { ContourLevels(1e300, 1e301, 1e-10); }),
              "arithmetic overflow in the first contour level (MinZ / interval)");
    double x = 0, y = 0;
    EXPECT_EQ(ErrorOf([&] { EdgeCrossing(-1e308, 0, 0, 1e308, 0, 2, 1, x, y); }),
              "arithmetic overflow in the contour crossing x at level 1");
    EXPECT_EQ(ErrorOf([&] { EdgeCrossing(-1e308, 0, 0, 1e308, 0, -2, 0, x, y); }),
              "invalid floating-point operation in the contour crossing x at level 0");
    EXPECT_EQ(ErrorOf([&] { EdgeCrossing(0, 0, -1e308, 1, 0, 1e308, 0, x, y); }),
              "arithmetic overflow in the contour crossing parameter t at level 0");

    // Triangle 1 faults only at level 2 and triangle 2 only at level 1: level by level,
    // triangle 2's fault comes first.
    struct Case {
        const char* name;
        std::vector<PointXYZ> xyz;
        std::vector<Triangle> triangles;
        double interval;
        std::string message;
    };
    const Case cases[] = {
        {"the lowest level's fault first",
         {{-1e308, 0, 1.5},
          {1e308, 0, 2.5},
          {0, 1, 1.5},
          {-1e308, 5, 0.5},
          {1e308, 5, 1.5},
          {0, 6, 0.5}},
         {{1, 2, 3}, {4, 5, 6}},
         1.0,
         "arithmetic overflow in the contour crossing x on edge P1-P2 of triangle 2 at level 1"},
        {"y on the last edge, after a crossing on the first",
         {{0, -1e308, 0.5}, {1, 0, 1.5}, {2, 1e308, 2}},
         {{1, 2, 3}},
         1.0,
         "arithmetic overflow in the contour crossing y on edge P3-P1 of triangle 1 at level 1"},
        {"the addition after the last level",
         {{0, 0, 0}, {10, 0, 1.7e308}, {0, 10, 0}},
         {{1, 2, 3}},
         1e308,
         "arithmetic overflow in a contour level (level + interval)"},
        {"a crossing fault before the addition after the last level",
         {{0, 0, 0}, {10, 0, 1.7e308}, {0, 10, 0}, {-1e308, 0, 0.5e308}, {1e308, 0, 1.7e308}},
         {{1, 2, 3}, {4, 5, 1}},
         1e308,
         "arithmetic overflow in the contour crossing x on edge P1-P2 of triangle 2 at level "
         "1e+308"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Surface s = MakeSurface(c.xyz, c.triangles);
        std::vector<ContourSegment> fast, slow;
        EXPECT_EQ(ErrorOf([&] { GenerateContours(s.points, s.tin, c.interval, fast); }), c.message);
        EXPECT_EQ(ErrorOf([&] { literal::GenerateContours(s.points, s.tin, c.interval, slow); }),
                  c.message);
    }
}

// Elevations of the test surfaces: each makes a different kind of contact with the levels.
double QuarterSteps(std::mt19937_64& rng) {
    return static_cast<double>(static_cast<int>(rng() % 21) - 8) * 0.25;
}

TEST(GenerateContours, SameAsTestingEveryTriangleAtEveryLevel) {
    struct Kind {
        const char* name;
        int rows, cols;
        double spacing, x0, y0, jitter;
        std::function<double(std::mt19937_64&, int, int)> z;
        std::vector<double> intervals;
    };
    const std::vector<Kind> kinds = {
        // Integer elevations: vertices and whole edges at levels, duplicate and zero-length
        // segments.
        {"integer grid",
         14,
         13,
         1.0,
         0,
         0,
         0.0,
         [](std::mt19937_64& rng, int, int) { return static_cast<double>(rng() % 5); },
         {1.0, 0.5, 2.0, 3.0}},
        {"quarter steps",
         12,
         15,
         2.5,
         -40,
         17,
         0.0,
         [](std::mt19937_64& rng, int, int) { return QuarterSteps(rng); },
         {0.25, 0.5, 0.1, 0.3, 0.7}},
        {"plateaus",
         16,
         16,
         1.0,
         0,
         0,
         0.0,
         [](std::mt19937_64&, int r, int c) { return static_cast<double>((r / 4 + c / 5) % 3); },
         {1.0, 0.5}},
        {"terrain at survey offsets",
         25,
         25,
         1.7,
         512000,
         4123000,
         0.4,
         [](std::mt19937_64&, int r, int c) {
             return std::round(testing::TerrainZ(r * 17.0, c * 23.0) * 1000.0) / 1000.0;
         },
         {0.5, 0.1, 1.0, 2.5}},
        // Pads at exactly 100 in terrain to the centimetre: whole edges and triangles at the
        // level, next to triangles above and below.
        {"flat pads at a level",
         18,
         17,
         2.0,
         511800,
         4122900,
         0.0,
         [](std::mt19937_64& rng, int r, int c) {
             if ((r / 4 + c / 5) % 2 == 0) return 100.0;
             return 100.0 + static_cast<double>(static_cast<int>(rng() % 301) - 150) / 100.0;
         },
         {1.0, 0.5, 0.25}},
        // Every third column exactly at 5, the others below it (ridges) or above it (valleys):
        // edges at the level with both sides below, both above, or one of each.
        {"ridges and valleys at a level",
         14,
         19,
         1.5,
         0,
         0,
         0.3,
         [](std::mt19937_64& rng, int r, int c) {
             if (c % 3 == 0) return 5.0;
             const double d = 0.01 * static_cast<double>(1 + rng() % 150);
             const int kind = (r / 5) % 3;  // ridges, valleys, or alternating
             if (kind == 0) return 5.0 - d;
             if (kind == 1) return 5.0 + d;
             return (c / 3) % 2 == 0 ? 5.0 - d : 5.0 + d;
         },
         {1.0, 0.5, 5.0}},
        {"random doubles below sea level",
         15,
         18,
         3.0,
         -1e5,
         -2e5,
         1.0,
         [](std::mt19937_64& rng, int, int) {
             return -50.0 + std::uniform_real_distribution<double>(0.0, 10.0)(rng);
         },
         {0.37, 1.0, 0.05}},
    };
    for (const Kind& kind : kinds) {
        for (uint64_t seed = 1; seed <= 6; ++seed) {
            std::mt19937_64 rng(seed);
            Surface s = GridSurface(
                kind.rows, kind.cols, kind.spacing, [&](int r, int c) { return kind.z(rng, r, c); },
                [&](int, int) { return (rng() & 1) != 0; }, kind.x0, kind.y0);
            if (kind.jitter > 0) testing::Jitter(s.points, kind.jitter, seed);
            if (seed % 2 == 0) testing::Scramble(s.tin, seed);
            for (double interval : kind.intervals) {
                SCOPED_TRACE(std::string(kind.name) + ", seed " + std::to_string(seed) +
                             ", interval " + ShortestDouble(interval));
                std::vector<ContourSegment> fast = {{1, 2, 3, 4, 5}}, slow;
                GenerateContours(s.points, s.tin, interval, fast);
                literal::GenerateContours(s.points, s.tin, interval, slow);
                EXPECT_FALSE(slow.empty());
                EXPECT_TRUE(Identical(fast, slow));
            }
        }
    }
}

// An interval near the spacing of doubles at the elevations' size: each addition rounds by a
// large part of the interval, so the levels drift far from the multiples of the interval.
TEST(GenerateContours, SameAsTestingEveryLevelWhenLevelsDrift) {
    const double base = 1e6;
    const Surface s = MakeSurface({{0, 0, base},
                                   {10, 0, base + 0.0003},
                                   {0, 10, base + 0.00045},
                                   {10, 10, base + 0.0001},
                                   {5, 15, base + 0.0002}},
                                  {{1, 2, 3}, {2, 4, 3}, {3, 4, 5}});
    const double interval = 1.7e-9;
    const std::vector<double> levels = ContourLevels(s.points.MinZ, s.points.MaxZ, interval);
    ASSERT_GT(levels.size(), 100'000u);
    // The drift: the last level is far from its multiple of the interval.
    EXPECT_GT(std::fabs(levels.back() -
                        (levels.front() + interval * static_cast<double>(levels.size() - 1))),
              100 * interval);
    std::vector<ContourSegment> fast, slow;
    GenerateContours(s.points, s.tin, interval, fast);
    literal::GenerateContours(s.points, s.tin, interval, slow);
    EXPECT_FALSE(slow.empty());
    EXPECT_TRUE(Identical(fast, slow));
}

// A TIN whose triangles need not fit together: arbitrary triples of points, including
// degenerate ones (repeated vertices, collinear), so that every combination of vertex
// elevations against the levels occurs.
TEST(GenerateContours, SameAsTestingEveryTriangleAtEveryLevelOnArbitraryTriangles) {
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        std::vector<PointXYZ> xyz;
        for (int i = 0; i < 60; ++i) {
            xyz.push_back({static_cast<double>(rng() % 7), static_cast<double>(rng() % 7),
                           QuarterSteps(rng)});
        }
        std::vector<Triangle> triangles;
        for (int t = 0; t < 300; ++t) {
            triangles.push_back({static_cast<int32_t>(rng() % 60 + 1),
                                 static_cast<int32_t>(rng() % 60 + 1),
                                 static_cast<int32_t>(rng() % 60 + 1)});
        }
        const Surface s = MakeSurface(xyz, triangles);
        for (double interval : {0.25, 0.5, 1.0, 0.1}) {
            std::vector<ContourSegment> fast, slow;
            GenerateContours(s.points, s.tin, interval, fast);
            literal::GenerateContours(s.points, s.tin, interval, slow);
            EXPECT_TRUE(Identical(fast, slow)) << "interval " << interval;
        }
    }
}

}  // namespace
}  // namespace morvex
