// The contour stages on triangulated terrains where many survey points lie exactly at levels,
// as they do with elevations to the centimetre or on whole metres, checked for what a surveyor
// would see: gaps, zero-length lines, doubled lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "contour/contour_checks.h"
#include "contour/contour_fixtures.h"
#include "contour/generate_contours.h"
#include "contour/join_segments.h"
#include "contour/literal_contours.h"
#include "contour/smooth_contours.h"
#include "contour/smooth_polylines.h"
#include "support/synthetic.h"
#include "survey/load_points.h"
#include "tin/triangulation.h"
#include "util/numbers.h"

namespace morvex {
namespace {

using testing::Identical;

struct Terrain {
    PointStore points;
    TinState tin;
};

// Uniform points over a 300 m square at survey offsets, elevations of the hilly terrain
// rounded to `step` (0.01 or 1), triangulated.
Terrain MakeTerrain(size_t n, uint64_t seed, double step) {
    std::vector<PointXYZ> xyz = testing::UniformPoints(n, seed, 512000.0, 4123000.0, 300.0, 300.0);
    for (PointXYZ& p : xyz) p.Z = std::round(p.Z / step) * step;
    Terrain terrain;
    testing::FillStore(terrain.points, xyz);
    Triangulate(terrain.points, terrain.tin);
    return terrain;
}

int64_t PointsAtLevels(const PointStore& points, double interval) {
    int64_t count = 0;
    for (int32_t i = 1; i <= points.PointCount(); ++i) {
        const double q = points[i].Z / interval;
        count += q == std::floor(q) ? 1 : 0;
    }
    return count;
}

// At intervals 1 and 0.5 the levels are exact, so a point at a level is exactly at it. (At 0.1
// a point can lie one rounding step off an accumulated level; a piece of almost no length there
// is then correct.)
TEST(ContoursOnTerrain, NoGapZeroLengthOrDoubledLineWherePointsLieAtLevels) {
    struct Kind {
        const char* name;
        double step;
    };
    for (const Kind& kind : {Kind{"centimetres", 0.01}, Kind{"whole metres", 1.0}}) {
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            const Terrain terrain = MakeTerrain(3000, seed, kind.step);
            for (const double interval : {1.0, 0.5}) {
                SCOPED_TRACE(std::string(kind.name) + ", seed " + std::to_string(seed) +
                             ", interval " + ShortestDouble(interval));
                ASSERT_GT(PointsAtLevels(terrain.points, interval), 10);
                std::vector<ContourSegment> fast, slow;
                GenerateContours(terrain.points, terrain.tin, interval, fast);
                literal::GenerateContours(terrain.points, terrain.tin, interval, slow);
                ASSERT_FALSE(slow.empty());
                EXPECT_TRUE(Identical(fast, slow));

                std::vector<ContourPolyline> polylines;
                JoinSegments(fast, polylines);
                EXPECT_EQ(testing::ZeroLengthPolylines(polylines), 0);
                EXPECT_EQ(testing::RetracingPolylines(polylines), 0);
                EXPECT_EQ(testing::OpenEndsInside(terrain.points, terrain.tin, polylines), 0);
            }
        }
    }
}

// The sample's point 2969 lies at (511940.26, 4123073.588, 117): the 117 contour goes on
// through it instead of stopping a triangle short on either side.
TEST(ContoursOnTerrain, SampleContourPassesThroughThePointOnItsLevel) {
    PointStore points;
    ParsePoints(ReadWholeFile(MORVEX_SAMPLE), "SampleG.scv", points);
    ComputeExtents(points);
    TinState tin;
    Triangulate(points, tin);
    std::vector<ContourSegment> segments;
    GenerateContours(points, tin, 1.0, segments);
    std::vector<ContourPolyline> polylines;
    JoinSegments(segments, polylines);
    const Vertex2D point{511940.26, 4123073.588};
    int through = 0;
    for (const ContourPolyline& line : polylines) {
        if (line.Z != 117.0) continue;
        for (size_t k = 1; k + 1 < line.Pts.size(); ++k) {
            // An inner vertex with pieces of some length on both sides (the zero-length
            // pieces that a point at a level used to leave are not a way through).
            through += testing::Near(line.Pts[k], point, 1e-9) &&
                               !testing::Near(line.Pts[k - 1], point, 0.001) &&
                               !testing::Near(line.Pts[k + 1], point, 0.001)
                           ? 1
                           : 0;
        }
    }
    EXPECT_EQ(through, 1);
    EXPECT_EQ(testing::ZeroLengthPolylines(polylines), 0);
    EXPECT_EQ(testing::RetracingPolylines(polylines), 0);
    EXPECT_EQ(testing::OpenEndsInside(points, tin, polylines), 0);
}

// A benched quarry: flat benches 6 m apart in height, joined by faces that rise 6 m over
// 0.6 m, shot on a jittered 0.5 m grid; shots on the faces are a millimetre or two off a whole
// metre, as a total station reads them.
Terrain Quarry(uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> jitter(-0.12, 0.12);
    std::vector<PointXYZ> xyz;
    for (int r = 0; r < 40; ++r) {
        for (int c = 0; c < 60; ++c) {
            const double x = c * 0.5 + jitter(rng);
            const double y = r * 0.5 + jitter(rng);
            // Benches 8 m wide; the last 0.6 m of each is the face up to the next one.
            const double along = std::fmod(x, 8.0);
            const double rise = along > 7.4 ? (along - 7.4) / 0.6 : 0.0;
            double z = 100.0 + 6.0 * (std::floor(x / 8.0) + rise) + 0.002 * y;
            if (rise > 0.0 && rise < 1.0) {
                const double off = (rng() % 2 == 0 ? 1.0 : -1.0) * (rng() % 2 == 0 ? 0.001 : 0.002);
                z = std::round(z) + off;
            }
            xyz.push_back({512000.0 + x, 4123000.0 + y, std::round(z * 1000.0) / 1000.0});
        }
    }
    Terrain terrain;
    testing::FillStore(terrain.points, xyz);
    Triangulate(terrain.points, terrain.tin);
    return terrain;
}

// On a steep face a shot a millimetre off a level makes pieces shorter than the join's
// tolerance; joined by the tolerance alone they leave open fragments inside the network. Joined
// through the TIN edges they cross, every contour is whole.
TEST(ContoursOnTerrain, QuarryFacesLeaveNoFragments) {
    int64_t tolerance_fragments = 0;
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        const Terrain quarry = Quarry(seed);
        std::vector<ContourSegment> segments;
        std::vector<SegmentPlace> places;
        GenerateContours(quarry.points, quarry.tin, 1.0, segments, &places);
        std::vector<ContourPolyline> by_place, by_tolerance;
        JoinSegments(segments, places, by_place);
        JoinSegments(segments, by_tolerance);
        EXPECT_EQ(testing::OpenEndsInside(quarry.points, quarry.tin, by_place), 0);
        EXPECT_EQ(testing::ShortFragmentsInside(quarry.points, quarry.tin, by_place, 0.01), 0);
        tolerance_fragments +=
            testing::ShortFragmentsInside(quarry.points, quarry.tin, by_tolerance, 0.01);
    }
    // The fixture shows the fault that the join mends.
    EXPECT_GT(tolerance_fragments, 0);
}

// Whether a polyline passes twice through one point (through a saddle vertex at the level).
bool MeetsItself(const ContourPolyline& line) {
    std::vector<std::pair<double, double>> seen;
    const size_t n = line.Pts.size();
    const size_t last =
        n > 1 && testing::Near(line.Pts.front(), line.Pts.back(), 0.001) ? n - 1 : n;
    for (size_t k = 0; k < last; ++k) seen.emplace_back(line.Pts[k].X, line.Pts[k].Y);
    std::sort(seen.begin(), seen.end());
    for (size_t k = 1; k < seen.size(); ++k) {
        if (std::fabs(seen[k].first - seen[k - 1].first) < 1e-6 &&
            std::fabs(seen[k].second - seen[k - 1].second) < 1e-6) {
            return true;
        }
    }
    return false;
}

// What the run draws, on terrains of whole metres, centimetres, a benched quarry and the
// sample: no smoothed contour crosses one of another level, none crosses itself unless its
// joined line passes twice through a saddle vertex, and no smoothed vertex lies over ground
// more than half an interval from its level, though SmoothAll's do on most of them.
TEST(ContoursOnTerrain, SmoothedContoursNeverCrossOrLeaveTheirGround) {
    struct Site {
        std::string name;
        Terrain terrain;
    };
    std::vector<Site> sites;
    sites.push_back({"whole metres", MakeTerrain(3000, 7, 1.0)});
    sites.push_back({"centimetres", MakeTerrain(3000, 8, 0.01)});
    sites.push_back({"quarry", Quarry(5)});
    {
        Site sample{"sample", {}};
        ParsePoints(ReadWholeFile(MORVEX_SAMPLE), "SampleG.scv", sample.terrain.points);
        ComputeExtents(sample.terrain.points);
        Triangulate(sample.terrain.points, sample.terrain.tin);
        sites.push_back(std::move(sample));
    }
    int64_t specified_faults = 0;
    for (const Site& site : sites) {
        const PointStore& points = site.terrain.points;
        const TinState& tin = site.terrain.tin;
        for (const double interval : {0.25, 0.5, 1.0}) {
            SCOPED_TRACE(site.name + ", interval " + ShortestDouble(interval));
            std::vector<ContourSegment> segments;
            std::vector<SegmentPlace> places;
            GenerateContours(points, tin, interval, segments, &places);
            std::vector<ContourPolyline> joined;
            PolylinePieces pieces;
            JoinSegments(segments, places, joined, &pieces);
            ASSERT_EQ(testing::CountCrossings(joined).between, 0);

            std::vector<ContourPolyline> specified = joined;
            SmoothAll(specified, 3);
            specified_faults +=
                testing::CountCrossings(specified).between +
                testing::CountOffGround(points, tin, specified, interval / 2).vertices;

            std::vector<ContourPolyline> smoothed = joined;
            SmoothContours(smoothed, pieces, places, points, tin, interval, {});
            EXPECT_EQ(testing::CountCrossings(smoothed).between, 0);
            const testing::OffGround off =
                testing::CountOffGround(points, tin, smoothed, interval / 2);
            EXPECT_EQ(off.vertices, 0) << "worst " << off.worst;
            for (size_t p = 0; p < smoothed.size(); ++p) {
                if (MeetsItself(joined[p])) continue;
                EXPECT_EQ(testing::CountCrossings({smoothed[p]}).self, 0) << "polyline " << p;
            }
        }
    }
    EXPECT_GT(specified_faults, 0);
}

}  // namespace
}  // namespace morvex
