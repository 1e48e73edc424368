/*
 * Checks corner-cutting smoothing of contour polylines with small hand-computed results, inputs
 * that must come back unchanged, the errors raised when coordinates or vertex counts overflow, and
 * random data compared with a literal pass-by-pass version. SmoothOnce and SmoothPolyline change
 * one polyline of the vector in place, chosen by a number that counts from 1, while the tests
 * index the vector itself from 0. SmoothAll runs the given number of passes over the vector, and
 * errors carry the pass and the polyline number.
 */
#include "contour/smooth_polylines.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "contour/contour_fixtures.h"
#include "contour/literal_contours.h"
#include "support/error_of.h"
#include "util/error.h"

namespace morvex {
namespace {

using testing::ErrorOf;
using testing::Identical;
using testing::Vertices;

ContourPolyline Line(double z, std::initializer_list<std::pair<double, double>> xy) {
    return ContourPolyline{z, Vertices(xy)};
}

TEST(SmoothOnce, QuarterPointsAndKeptEnds) {
    std::vector<ContourPolyline> lines = {Line(3, {{0, 0}, {4, 0}, {4, 4}})};
    SmoothOnce(lines, 1);
    // A segment gives the points at 1/4 and 3/4 of its length, so (0,0)-(4,0) gives (1,0) and
    // (3,0). The inner corner (4,0) goes, and the two end vertices stay.
    EXPECT_EQ(lines[0], Line(3, {{0, 0}, {1, 0}, {3, 0}, {4, 1}, {4, 3}, {4, 4}}));
    SmoothPolyline(lines, 1, 2);
    // A pass turns n vertices into 2(n - 1) + 2 = 2n, so two more passes take 6 to 12 to 24.
    EXPECT_EQ(lines[0].Count(), 24);
    EXPECT_EQ(lines[0].Pts.front(), (Vertex2D{0, 0}));
    EXPECT_EQ(lines[0].Pts.back(), (Vertex2D{4, 4}));
    EXPECT_EQ(lines[0].Z, 3);
}

TEST(SmoothOnce, ClosedSquareKeepsItsSeam) {
    std::vector<ContourPolyline> lines = {Line(1, {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}})};
    SmoothOnce(lines, 1);
    // The closing vertex is handled as an ordinary end, so (0,0) stays a sharp corner while the
    // other three are cut, and 5 vertices become 10.
    EXPECT_EQ(
        lines[0],
        Line(1, {{0, 0}, {1, 0}, {3, 0}, {4, 1}, {4, 3}, {3, 4}, {1, 4}, {0, 3}, {0, 1}, {0, 0}}));
}

TEST(SmoothOnce, RepeatedVertexGivesTwoCoincidentPoints) {
    std::vector<ContourPolyline> lines = {Line(1, {{0, 0}, {2, 2}, {2, 2}, {4, 0}})};
    SmoothOnce(lines, 1);
    // The zero-length segment from (2,2) to (2,2) still gives its two quarter points, both at
    // (2,2), so the count stays 2n = 8.
    EXPECT_EQ(
        lines[0],
        Line(1, {{0, 0}, {0.5, 0.5}, {1.5, 1.5}, {2, 2}, {2, 2}, {2.5, 1.5}, {3.5, 0.5}, {4, 0}}));
}

TEST(SmoothPolyline, NothingToDo) {
    const std::vector<ContourPolyline> before = {Line(1, {{0, 0}, {5, 5}}),
                                                 Line(2, {{0, 0}, {1, 0}, {1, 1}})};
    std::vector<ContourPolyline> lines = before;
    SmoothPolyline(lines, 1, 5);  // two vertices
    // With two polylines the valid numbers are 1 and 2, so 0 and 3 lie just outside either end.
    SmoothOnce(lines, 0);         // no such polyline
    SmoothOnce(lines, 3);
    SmoothPolyline(lines, 2, 0);  // no pass
    SmoothPolyline(lines, 2, -4);
    SmoothAll(lines, 0);
    EXPECT_EQ(lines, before);
    std::vector<ContourPolyline> none;
    SmoothAll(none, 3);
    EXPECT_TRUE(none.empty());
}

TEST(SmoothPolyline, Errors) {
    std::vector<ContourPolyline> lines = {Line(1, {{0, 0}, {1, 0}, {1, 1}})};
    // 3 * 2^30 vertices do not fit a 32-bit signed count: refused before any pass.
    EXPECT_EQ(ErrorOf([&] { SmoothPolyline(lines, 1, 30); }),
              "overflow: contour polyline vertices would exceed 2147483647 entries");
    EXPECT_EQ(lines[0].Count(), 3);

    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<ContourPolyline> lines;
        std::string message;
    };
    const Case cases[] = {
        {{Line(1, {{0, 0}, {1, 1}, {2, 2}}), Line(1, {{0, 0}, {inf, 0}, {1, 1}})},
         "arithmetic overflow in smoothing pass 1 of contour polyline 2"},
        // The first new point is infinite and a later one NaN: the first one formed counts.
        {{Line(1, {{0, 0}, {inf, 0}, {-inf, 0}})},
         "arithmetic overflow in smoothing pass 1 of contour polyline 1"},
        {{Line(1, {{inf, 0}, {-inf, 0}, {0, 0}})},
         "invalid floating-point operation in smoothing pass 1 of contour polyline 1"},
    };
    // In the last case the first new point already mixes +inf with -inf, which gives NaN, so the
    // message is the invalid operation and not the overflow.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<ContourPolyline> copy = c.lines;
        EXPECT_EQ(ErrorOf([&] { SmoothAll(copy, 3); }), c.message);
    }
}

TEST(SmoothAll, SameAsCopyingPassByPass) {
    for (uint64_t seed = 1; seed <= 40; ++seed) {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> u(-50.0, 50.0);
        // Odd seeds move the lines to map-sized coordinates, where rounding differs from that near
        // the origin.
        const double x0 = seed % 2 ? 512000.0 : 0.0, y0 = seed % 2 ? 4123000.0 : 0.0;
        std::vector<ContourPolyline> lines;
        const int count = static_cast<int>(rng() % 12);
        for (int p = 0; p < count; ++p) {
            ContourPolyline line{u(rng), {}};
            // From 1 to 40 vertices, so lines too short to smooth are covered too.
            const int n = 1 + static_cast<int>(rng() % 40);
            for (int k = 0; k < n; ++k) {
                // Some repeated vertices, some closed lines.
                if (k > 0 && rng() % 8 == 0) {
                    line.Pts.push_back(line.Pts.back());
                } else {
                    line.Pts.push_back({x0 + u(rng), y0 + u(rng)});
                }
            }
            if (n > 3 && rng() % 3 == 0) line.Pts.back() = line.Pts.front();
            lines.push_back(line);
        }
        for (int passes = 0; passes <= 4; ++passes) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", passes " + std::to_string(passes));
            // Both copies start from the unsmoothed lines, so a pass count does not build on the
            // one before.
            std::vector<ContourPolyline> fast = lines, slow = lines;
            SmoothAll(fast, passes);
            literal::SmoothAll(slow, passes);
            EXPECT_TRUE(Identical(fast, slow));
        }
    }
}

}  // namespace
}  // namespace morvex
