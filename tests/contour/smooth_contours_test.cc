#include "contour/smooth_contours.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <numbers>
#include <utility>
#include <vector>

#include "contour/contour_checks.h"
#include "contour/contour_fixtures.h"
#include "contour/generate_contours.h"
#include "contour/join_segments.h"
#include "contour/smooth_polylines.h"
#include "support/synthetic.h"
#include "tin/triangulation.h"

namespace morvex {
namespace {

using testing::Identical;
using testing::Vertices;

// Polylines with pieces of their own and no place in a network: every hull is compared with
// everything near it, and no ground is under them.
struct Drawn {
    std::vector<ContourPolyline> lines;
    PolylinePieces pieces;
    std::vector<SegmentPlace> places;
    PointStore points;
    TinState tin;
};

Drawn Draw(std::vector<ContourPolyline> lines) {
    Drawn d;
    d.lines = std::move(lines);
    int32_t next = 0;
    for (const ContourPolyline& line : d.lines) {
        std::vector<int32_t>& of = d.pieces.Of.emplace_back();
        for (size_t k = 0; k + 1 < line.Pts.size(); ++k) {
            of.push_back(next++);
            SegmentPlace p;
            p.End1 = p.End2 = kNoPlace;
            d.places.push_back(p);
        }
    }
    return d;
}

std::vector<ContourPolyline> Specified(std::vector<ContourPolyline> lines) {
    SmoothAll(lines, 3);
    return lines;
}

std::vector<ContourPolyline> Mended(Drawn d, double interval, SmoothContoursReport* report,
                                    bool around_seam = false) {
    SmoothContoursOptions options;
    options.around_seam = around_seam;
    SmoothContours(d.lines, d.pieces, d.places, d.points, d.tin, interval, options, report);
    return d.lines;
}

bool SameVertices(const std::vector<Vertex2D>& a, size_t a0, const std::vector<Vertex2D>& b,
                  size_t b0, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (!testing::SameBits(a[a0 + i].X, b[b0 + i].X) ||
            !testing::SameBits(a[a0 + i].Y, b[b0 + i].Y)) {
            return false;
        }
    }
    return true;
}

// A sharp peak in the 1 m contour, the 2 m contour close inside it: cutting the peak's corner
// pulls the 1 m line through the 2 m one. The arcs far from the peak keep their bits.
TEST(SmoothContours, TwoLevelsThatCrossAfterSmoothingAreMended) {
    const ContourPolyline outer{1.0, Vertices({{-60, -10},
                                               {-40, 0},
                                               {-20, 0},
                                               {0, 0},
                                               {10, 10},
                                               {20, 0},
                                               {40, 0},
                                               {60, 0},
                                               {80, -10}})};
    const ContourPolyline inner{2.0, Vertices({{6, 5.9}, {10, 9.5}, {14, 5.9}})};
    const std::vector<ContourPolyline> specified = Specified({outer, inner});
    ASSERT_GT(testing::CountCrossings(specified).between, 0);

    SmoothContoursReport report;
    const std::vector<ContourPolyline> mended = Mended(Draw({outer, inner}), 1.0, &report);
    EXPECT_EQ(testing::CountCrossings(mended).between, 0);
    EXPECT_GT(report.crossings, 0);
    EXPECT_EQ(testing::CountCrossings({outer, inner}).between, 0);  // the joined lines
    // The start part and the arc at (-40, 0), and the arc at (60, 0) and the end part: 16
    // vertices at each end, outside the stretch around the peak.
    const auto& a = mended[0].Pts;
    const auto& b = specified[0].Pts;
    EXPECT_TRUE(SameVertices(a, 0, b, 0, 16));
    EXPECT_TRUE(SameVertices(a, a.size() - 16, b, b.size() - 16, 16));
    EXPECT_LT(a.size(), b.size());
    EXPECT_EQ(a.front(), outer.Pts.front());
    EXPECT_EQ(a.back(), outer.Pts.back());
}

// The same peak with the inner line made part of the outer one by a detour that crosses
// nothing: the smoothed polyline crosses itself where the joined one does not.
TEST(SmoothContours, APolylineThatCrossesItselfAfterSmoothingIsMended) {
    const ContourPolyline line{1.0, Vertices({{-20, 0},
                                              {0, 0},
                                              {10, 10},
                                              {20, 0},
                                              {40, 0},
                                              {40, -30},
                                              {14, -30},
                                              {14, 5.9},
                                              {10, 9.5},
                                              {6, 5.9},
                                              {6, -10}})};
    ASSERT_EQ(testing::CountCrossings({line}).self, 0);
    ASSERT_GT(testing::CountCrossings(Specified({line})).self, 0);
    SmoothContoursReport report;
    const std::vector<ContourPolyline> mended = Mended(Draw({line}), 1.0, &report);
    EXPECT_EQ(testing::CountCrossings(mended).self, 0);
    EXPECT_GT(report.self_crossings, 0);
}

// Where the joined polyline passes twice through one vertex (the four arms of a saddle at the
// level), the smoothed one crosses itself there, as the ground's contour does: no fault.
TEST(SmoothContours, CrossingWhereTheJoinedLineMeetsItselfIsNoFault) {
    const ContourPolyline saddle{
        1.0, Vertices({{0, 0}, {10, 10}, {20, 20}, {30, 10}, {20, 0}, {10, 10}, {0, 20}})};
    const std::vector<ContourPolyline> specified = Specified({saddle});
    ASSERT_GT(testing::CountCrossings(specified).self, 0);
    SmoothContoursReport report;
    EXPECT_TRUE(Identical(Mended(Draw({saddle}), 1.0, &report), specified));
    EXPECT_EQ(report.self_crossings, 0);

    // The same arms joined into two polylines of the level.
    const ContourPolyline first{1.0, Vertices({{0, 0}, {10, 10}, {20, 20}, {30, 10}})};
    const ContourPolyline second{1.0, Vertices({{20, 0}, {10, 10}, {0, 20}})};
    const std::vector<ContourPolyline> apart = Specified({first, second});
    bool cross = false;
    for (size_t i = 0; i + 1 < apart[0].Pts.size(); ++i) {
        for (size_t j = 0; j + 1 < apart[1].Pts.size(); ++j) {
            cross = cross || testing::ProperlyCross(apart[0].Pts[i], apart[0].Pts[i + 1],
                                                    apart[1].Pts[j], apart[1].Pts[j + 1]);
        }
    }
    ASSERT_TRUE(cross);
    EXPECT_TRUE(Identical(Mended(Draw({first, second}), 1.0, &report), apart));
    EXPECT_EQ(report.self_crossings, 0);
}

// A narrow spike on flat ground: every ring around it is convex, and cutting its corners moves
// the vertices up the spike's steep flanks, more than half an interval above their level. After
// the mend no vertex is more than half an interval off, and every ring still closes.
TEST(SmoothContours, NoVertexOverGroundMoreThanHalfAnIntervalOff) {
    std::vector<PointXYZ> xyz = {{0, 0, 10}};
    for (int k = 0; k < 7; ++k) {
        const double a = 2 * std::numbers::pi * k / 7 + 0.1;
        xyz.push_back({std::cos(a), std::sin(a), 0});
        xyz.push_back({5 * std::cos(a + 0.3), 5 * std::sin(a + 0.3), 0});
    }
    PointStore points;
    testing::FillStore(points, xyz);
    TinState tin;
    Triangulate(points, tin);
    std::vector<ContourSegment> segments;
    std::vector<SegmentPlace> places;
    GenerateContours(points, tin, 1.0, segments, &places);
    std::vector<ContourPolyline> joined;
    PolylinePieces pieces;
    JoinSegments(segments, places, joined, &pieces);
    ASSERT_EQ(joined.size(), 9u);  // the rings at 1 to 9 (10 only touches the spike's top)
    const std::vector<ContourPolyline> specified = Specified(joined);
    const testing::OffGround before = testing::CountOffGround(points, tin, specified, 0.5);
    ASSERT_GT(before.vertices, 0);

    std::vector<ContourPolyline> mended = joined;
    SmoothContoursReport report;
    SmoothContours(mended, pieces, places, points, tin, 1.0, {}, &report);
    const testing::OffGround after = testing::CountOffGround(points, tin, mended, 0.5);
    EXPECT_EQ(after.vertices, 0) << "worst " << after.worst;
    EXPECT_GT(report.off_ground, 0);
    for (const ContourPolyline& ring : mended) {
        EXPECT_TRUE(SamePoint(ring.Pts.front().X, ring.Pts.front().Y, ring.Pts.back().X,
                              ring.Pts.back().Y));
    }
}

// With nothing to mend the result is SmoothAll's, bit for bit; smoothing around the seam cuts a
// closed line's seam corner too and leaves it closed.
TEST(SmoothContours, WithoutFaultsTheSpecifiedSmoothingAndTheSeamStyle) {
    const ContourPolyline square{3.0, Vertices({{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}})};
    const ContourPolyline open{4.0, Vertices({{10, 0}, {14, 0}, {14, 4}, {20, 6}})};
    SmoothContoursReport report;
    EXPECT_TRUE(Identical(Mended(Draw({square, open}), 1.0, &report), Specified({square, open})));
    EXPECT_EQ(report.units_reduced, 0);

    const std::vector<ContourPolyline> seam = Mended(Draw({square, open}), 1.0, nullptr, true);
    const std::vector<Vertex2D>& ring = seam[0].Pts;
    EXPECT_EQ(ring.size(), 4u * 8u + 1u);
    EXPECT_EQ(ring.front(), ring.back());
    // No vertex stays at the seam's corner, and the ring is as round there as at (4, 4).
    for (const Vertex2D& v : ring) EXPECT_FALSE(v.X == 0 && v.Y == 0);
    double nearest_seam = INFINITY, nearest_far = INFINITY;
    for (const Vertex2D& v : ring) {
        nearest_seam = std::min(nearest_seam, std::hypot(v.X, v.Y));
        nearest_far = std::min(nearest_far, std::hypot(v.X - 4, v.Y - 4));
    }
    EXPECT_NEAR(nearest_seam, nearest_far, 1e-9);
    // An open line is smoothed as before.
    EXPECT_TRUE(Identical({seam[1]}, Specified({open})));
}

}  // namespace
}  // namespace morvex
