#include "contour/join_segments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "contour/contour_checks.h"
#include "contour/contour_fixtures.h"
#include "contour/generate_contours.h"
#include "contour/literal_contours.h"
#include "contour/smooth_polylines.h"

namespace morvex {
namespace {

using testing::Identical;
using testing::Vertices;

std::vector<ContourPolyline> Join(const std::vector<ContourSegment>& segments) {
    std::vector<ContourPolyline> polylines;
    JoinSegments(segments, polylines);
    return polylines;
}

// Both joins, checked against each other, the fast one returned.
std::vector<ContourPolyline> JoinBoth(const std::vector<ContourSegment>& segments) {
    // Both joins read the same const input and fill separate vectors, so neither can see what the
    // other produced.
    std::vector<ContourPolyline> fast = Join(segments);
    std::vector<ContourPolyline> slow;
    literal::JoinSegments(segments, slow);
    // ASSERT macros cannot be used in a function that returns a value. A mismatch is therefore
    // recorded here and the caller still receives the fast result.
    EXPECT_TRUE(Identical(fast, slow));
    return fast;
}

// Elevation comes first here, whereas a ContourSegment literal lists x1, y1, x2, y2 and puts its
// elevation last.
ContourPolyline Line(double z, std::initializer_list<std::pair<double, double>> xy) {
    return ContourPolyline{z, Vertices(xy)};
}

TEST(JoinSegments, Cases) {
    // Points of a chain: A(0,0) B(1,0) C(2,1) D(3,1).
    struct Case {
        const char* name;
        std::vector<ContourSegment> segments;
        std::vector<ContourPolyline> expected;
    };
    // The next double above 5, the smallest possible difference in elevation. Elevations must
    // compare exactly equal to join, so even this gap splits a line, while the 0.001 tolerance
    // applies to x and y alone.
    const double n = std::nextafter(5.0, 6.0);
    // The first unused segment seeds a polyline, the tail is extended until nothing fits, then the
    // head. After each match the search restarts at the lowest index. With three segments at
    // (1,0), the seed (0,0)-(1,0) takes index 1 and ends at (1,5), and the other two form a second
    // line through (1,0). A matched segment contributes its far end as stored, so the ring closes
    // at (0.0004, 0.0002) rather than at (0,0). Reordering the segments of a case can change its
    // expected polylines.
    const std::vector<Case> cases = {
        {"no segments", {}, {}},
        {"one segment", {{1, 2, 3, 4, 5}}, {Line(5, {{1, 2}, {3, 4}})}},
        {"tail then head: B->C, A->B, C->D",
         {{1, 0, 2, 1, 5}, {0, 0, 1, 0, 5}, {2, 1, 3, 1, 5}},
         {Line(5, {{0, 0}, {1, 0}, {2, 1}, {3, 1}})}},
        {"a neighbour stored reversed: B->C, D->C",
         {{1, 0, 2, 1, 5}, {3, 1, 2, 1, 5}},
         {Line(5, {{1, 0}, {2, 1}, {3, 1}})}},
        {"a neighbour at the head stored from the head: B->C, B->A",
         {{1, 0, 2, 1, 5}, {1, 0, 0, 0, 5}},
         {Line(5, {{0, 0}, {1, 0}, {2, 1}})}},
        {"shared end, elevations not exactly equal",
         {{0, 0, 1, 0, 5}, {1, 0, 2, 0, n}},
         {Line(5, {{0, 0}, {1, 0}}), Line(n, {{1, 0}, {2, 0}})}},
        {"-0 and 0 are the same elevation",
         {{0, 0, 1, 0, -0.0}, {1, 0, 2, 0, 0.0}},
         {Line(-0.0, {{0, 0}, {1, 0}, {2, 0}})}},
        {"within tolerance on both axes: the polyline keeps its vertex",
         {{0, 0, 1, 0, 5}, {1.0009, -0.0009, 2, 0, 5}, {2.0005, 0.0005, 3, 3, 5}},
         {Line(5, {{0, 0}, {1, 0}, {2, 0}, {3, 3}})}},
        {"exactly 0.001 apart in x is not the same point",
         {{0, 0, 0.001, 0, 5}, {0, 5, 0.002, 5, 5}, {0, 0, 0, 7, 5}},
         {Line(5, {{0, 7}, {0, 0}, {0.001, 0}}), Line(5, {{0, 5}, {0.002, 5}})}},
        {"exactly 0.001 apart in y is not the same point",
         {{0, 0.001, 9, 9, 5}, {7, 7, 0, 0, 5}},
         {Line(5, {{0, 0.001}, {9, 9}}), Line(5, {{7, 7}, {0, 0}})}},
        {"a closed ring of four segments",
         {{0, 0, 1, 0, 5}, {1, 1, 0, 1, 5}, {1, 0, 1, 1, 5}, {0, 1, 0.0004, 0.0002, 5}},
         {Line(5, {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.0004, 0.0002}})}},
        {"three segments at the current end: the lowest index extends",
         {{0, 0, 1, 0, 5}, {1, 0, 1, 5, 5}, {2, 2, 1, 0, 5}, {1, 0, 3, 3, 5}},
         {Line(5, {{0, 0}, {1, 0}, {1, 5}}), Line(5, {{2, 2}, {1, 0}, {3, 3}})}},
        {"a piece shorter than the tolerance: the end tested first is the near end",
         {{0, 0, 1, 0, 5}, {1, 0.0002, 1, 0.0001, 5}, {1, 0.0001, 4, 4, 5}},
         {Line(5, {{0, 0}, {1, 0}, {1, 0.0001}, {4, 4}})}},
        {"duplicate edges: the copy ends the line",
         {{0, 0, 10, 0, 1}, {10, 0, 0, 0, 1}, {10, 0, 12, 3, 1}},
         {Line(1, {{0, 0}, {10, 0}, {0, 0}}), Line(1, {{10, 0}, {12, 3}})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(Identical(JoinBoth(c.segments), c.expected));
    }
}

// The output vector still holds one polyline when the empty list arrives, so the join has to clear
// it before returning early for lack of input.
TEST(JoinSegments, NoSegmentsAfterAnEarlierJoinGivesNoPolylines) {
    std::vector<ContourPolyline> polylines;
    JoinSegments({{0, 0, 1, 1, 3}, {1, 1, 2, 0, 3}}, polylines);
    ASSERT_EQ(polylines.size(), 1u);
    JoinSegments({}, polylines);
    EXPECT_TRUE(polylines.empty());
}

TEST(GrowingPolyline, PrependsBeforeAndAppendsAfter) {
    GrowingPolyline line(7);
    line.AppendVertex(1, 1);
    line.AppendVertex(2, 2);
    line.PrependVertex(0, 0);
    line.PrependVertex(-1, -1);
    line.AppendVertex(3, 3);
    // The count covers vertices added at both ends, here three appended and two prepended.
    EXPECT_EQ(line.Count(), 5);
    EXPECT_EQ(line.Take(), Line(7, {{-1, -1}, {0, 0}, {1, 1}, {2, 2}, {3, 3}}));
    // Take hands over the vertices and leaves the line with a count of zero.
    EXPECT_EQ(line.Count(), 0);
}

// A random polyline cut into its segments, in random order and direction; open ones are seeded
// wherever the shuffle puts their first piece, closed ones come back as rings.
std::vector<ContourSegment> CutUp(std::mt19937_64& rng, int pieces, bool closed, double z,
                                  double x0, double y0) {
    std::uniform_real_distribution<double> step(-3.0, 3.0);
    std::vector<Vertex2D> v{{x0, y0}};
    // Makes pieces - 1 further vertices, and the next statement adds the last one. With pieces = 3
    // that is v0, v1, v2 and then v3 or a copy of v0: four vertices, three segments. Braced lists
    // are evaluated left to right, so the x step is drawn before the y step.
    for (int i = 1; i < pieces; ++i) v.push_back({v.back().X + step(rng), v.back().Y + step(rng)});
    // Copying the first vertex makes a ring close exactly, with no reliance on the tolerance.
    v.push_back(closed ? v.front() : Vertex2D{v.back().X + step(rng), v.back().Y + step(rng)});
    std::vector<ContourSegment> segments;
    for (size_t i = 0; i + 1 < v.size(); ++i) {
        // One random bit decides which end is stored first, so the join must match on either end
        // of a segment.
        if (rng() & 1) {
            segments.push_back({v[i].X, v[i].Y, v[i + 1].X, v[i + 1].Y, z});
        } else {
            segments.push_back({v[i + 1].X, v[i + 1].Y, v[i].X, v[i].Y, z});
        }
    }
    return segments;
}

TEST(JoinSegments, ChainsAndRingsInAnyOrderComeBackWhole) {
    for (uint64_t seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        const bool closed = seed % 3 == 0;
        // Between 3 and 62 pieces.
        const int pieces = 3 + static_cast<int>(rng() % 60);
        std::vector<ContourSegment> segments = CutUp(rng, pieces, closed, 10, 512000, 4123000);
        std::shuffle(segments.begin(), segments.end(), rng);
        const std::vector<ContourPolyline> polylines = JoinBoth(segments);
        // Must stop the test on failure, because the first polyline is read just below.
        ASSERT_EQ(polylines.size(), 1u);
        const ContourPolyline& line = polylines[0];
        // The seed segment gives two vertices and each later one adds a single vertex, so one more
        // than the number of pieces proves that none was lost or used twice.
        EXPECT_EQ(line.Count(), pieces + 1);
        const bool ring =
            SamePoint(line.Pts.front().X, line.Pts.front().Y, line.Pts.back().X, line.Pts.back().Y);
        EXPECT_EQ(ring, closed);
    }
}

// Random segments between the points of a small lattice, some moved by less than, or exactly,
// or just over the tolerance, over a few elevations: many branches, duplicates, zero-length
// pieces and near misses.
std::vector<ContourSegment> Tangle(std::mt19937_64& rng, int count, double spacing, double x0,
                                   double y0) {
    // Being within tolerance is not transitive: points moved by 0.0004 and by -0.0009999 both
    // match an unmoved one, yet lie 0.0013999 apart and do not match each other. Which segment is
    // tried first therefore shapes the result.
    const double nudges[] = {0.0, 0.0, 0.0, 0.0004, -0.0009999, 0.001, -0.001, 0.0010001};
    const auto coordinate = [&](double origin) {
        return origin + static_cast<double>(rng() % 5) * spacing + nudges[rng() % 8];
    };
    std::vector<ContourSegment> segments;
    for (int i = 0; i < count; ++i) {
        const double x1 = coordinate(x0), y1 = coordinate(y0);
        const bool zero_length = rng() % 10 == 0;
        const double x2 = zero_length ? x1 : coordinate(x0);
        const double y2 = zero_length ? y1 : coordinate(y0);
        // Gives 0, 0.5 or 1, which doubles hold exactly, so equal draws pass the exact elevation
        // test.
        const double z = static_cast<double>(rng() % 3) * 0.5;
        segments.push_back({x1, y1, x2, y2, z});
    }
    return segments;
}

TEST(JoinSegments, SameAsTheFullScanOnTangles) {
    struct Kind {
        const char* name;
        double spacing, x0, y0;
    };
    // The fine lattice puts several points within tolerance of each other, so that every query
    // sees many candidates across cells; the survey offsets make the cells' numbers large.
    const Kind kinds[] = {{"unit lattice", 1.0, 0, 0},
                          {"fine lattice", 0.0015, 0, 0},
                          {"fine lattice at survey offsets", 0.0015, 512000, 4123000},
                          {"negative coordinates", 0.7, -1000.3, -20.1},
                          // Where the cell computation rounds coarsely, and where doubles are
                          // nearly as far apart as the tolerance.
                          {"coordinates beyond 5e10", 0.0015, 6e10, -7e10},
                          {"coordinates near 1e13", 0.004, 1e13, -1e13}};
    // On the fine lattice, neighbours 0.0015 apart come within 0.0005 when one is moved 0.001
    // towards the other. Near 1e13 adjacent doubles are about 0.00195 apart, so there two
    // coordinates match only when they are equal.
    for (const Kind& kind : kinds) {
        for (uint64_t seed = 1; seed <= 25; ++seed) {
            SCOPED_TRACE(std::string(kind.name) + ", seed " + std::to_string(seed));
            // Seeding afresh for each kind repeats the same draws, so the kinds differ in spacing
            // and origin but not in the choice of lattice points.
            std::mt19937_64 rng(seed);
            JoinBoth(
                Tangle(rng, 20 + static_cast<int>(rng() % 300), kind.spacing, kind.x0, kind.y0));
        }
    }
}

TEST(JoinSegments, SameAsTheFullScanOnManyLinesAtOnce) {
    for (uint64_t seed = 1; seed <= 10; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        std::vector<ContourSegment> segments;
        for (int line = 0; line < 25; ++line) {
            // Lines that start on the same few points, at two elevations.
            const double x0 = static_cast<double>(rng() % 3), y0 = static_cast<double>(rng() % 3);
            // Every fourth line is a ring, and since those numbers are even, the rings all lie at
            // elevation 0. A ring of one piece is a zero-length segment.
            const auto part = CutUp(rng, 1 + static_cast<int>(rng() % 20), line % 4 == 0,
                                    static_cast<double>(line % 2), x0, y0);
            segments.insert(segments.end(), part.begin(), part.end());
        }
        std::shuffle(segments.begin(), segments.end(), rng);
        const auto polylines = JoinBoth(segments);
        size_t vertices = 0;
        for (const auto& p : polylines) vertices += p.Pts.size();
        // A polyline built from k segments has k + 1 vertices, so the total is segments plus
        // polylines: 10 segments in 3 lines give 13. A dropped or doubly used segment breaks the
        // sum, however the lines branch.
        EXPECT_EQ(vertices, segments.size() + polylines.size());
    }
}

TEST(JoinSegments, NonFiniteCoordinatesAndElevationsMatchNothing) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN elevation differs even from itself, so the first two stay apart despite sharing (1,0).
    // Infinity minus infinity is NaN, and no comparison with NaN is below the tolerance, so the
    // infinite and NaN coordinates fail to match as well. That leaves six single segments and two
    // joined pairs.
    const std::vector<ContourSegment> segments = {{0, 0, 1, 0, nan},       {1, 0, 2, 0, nan},
                                                  {0, inf, 1, 1, 2},       {2, 2, 0, inf, 2},
                                                  {nan, 0, 3, 3, 2},       {4, 4, nan, 0, 2},
                                                  {1e300, 1e300, 5, 5, 2}, {6, 6, 1e300, 1e300, 2},
                                                  {9e18, -9e18, 7, 7, 2},  {8, 8, 9e18, -9e18, 2}};
    const std::vector<ContourPolyline> fast = JoinBoth(segments);
    EXPECT_EQ(fast.size(), 8u);  // the two pairs with huge coordinates join, the rest do not
}

// The contours of grids and jittered, scrambled terrains: edges at levels (duplicate segments),
// zero-length segments at vertices, and long lines across many triangles.
TEST(JoinSegments, SameAsTheFullScanOnContours) {
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        std::mt19937_64 rng(seed);
        const bool terrain = seed % 2 == 0;
        testing::Surface s = testing::GridSurface(
            16, 18, 1.3,
            [&](int r, int c) {
                // Terrain heights are rounded to hundredths, and the other grids take whole
                // numbers from 0 to 5. Vertices can thus lie exactly on a level, which is what
                // yields duplicate and zero-length segments.
                return terrain
                           ? std::round(testing::TerrainZ(r * 19.0, c * 13.0) * 100.0) / 100.0
                           : static_cast<double>((r * 7 + c * 3 + static_cast<int>(rng() % 2)) % 6);
            },
            [&](int, int) { return (rng() & 1) != 0; }, 512000, 4123000);
        if (terrain) testing::Jitter(s.points, 0.3, seed);
        testing::Scramble(s.tin, seed);
        for (double interval : {1.0, 0.5, 0.25}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", interval " + std::to_string(interval));
            std::vector<ContourSegment> segments;
            GenerateContours(s.points, s.tin, interval, segments);
            // Keeps the comparison from passing on an almost empty list.
            ASSERT_GT(segments.size(), 50u);
            JoinBoth(segments);
        }
    }
}

TEST(JoinSegments, ASecondRunInTheSameProcessGivesTheSamePolylines) {
    const auto surface = [](double tilt) {
        return testing::GridSurface(
            15, 15, 2.0,
            [tilt](int r, int c) { return testing::TerrainZ(r * 30.0, c * 30.0) + tilt * r; },
            [](int r, int c) { return (r + c) % 3 == 0; });
    };
    const testing::Surface first = surface(0.0), other = surface(0.7);
    std::vector<ContourSegment> segments;
    std::vector<ContourPolyline> polylines;
    // The segment and polyline vectors outlive each run, so anything left over from one surface
    // would show in the next result. The lambda returns a copy, which keeps the first result
    // intact while later runs overwrite the shared vector.
    const auto run = [&](const testing::Surface& s) {
        GenerateContours(s.points, s.tin, 0.5, segments);
        JoinSegments(segments, polylines);
        SmoothAll(polylines, 3);
        return polylines;
    };
    const std::vector<ContourPolyline> once = run(first);
    // A different surface in between leaves other contents in the shared vectors before the first
    // surface is repeated.
    run(other);
    EXPECT_TRUE(Identical(run(first), once));
}

}  // namespace
}  // namespace morvex

namespace morvex {
namespace {

// Places for hand-made segments: each end its own place unless given.
std::vector<SegmentPlace> OwnPlaces(size_t count) {
    std::vector<SegmentPlace> places(count);
    for (size_t s = 0; s < count; ++s) {
        places[s].End1 = EdgePlace(static_cast<int32_t>(2 * s + 1), 1'000'000);
        places[s].End2 = EdgePlace(static_cast<int32_t>(2 * s + 2), 1'000'000);
    }
    return places;
}

// Where pieces meet at a place, the join continues through it: a shorter piece whose end lies
// within the tolerance, and lower in the list, does not take the place of the piece across the
// same TIN edge; its rounding may differ. Only an end whose place nobody shares uses the
// tolerance.
TEST(JoinSegments, ContinuesThroughTheSameEdgeOrVertex) {
    const uint64_t edge = EdgePlace(7, 9);
    const uint64_t vertex = VertexPlace(4);
    // Segment 0 ends at B = (1, 0) on edge (7, 9). Segment 1 starts 0.4 mm from B on another
    // edge; segment 2 starts on edge (7, 9) at B's neighbour in the last bits.
    const double b_across = std::nextafter(1.0, 2.0);
    std::vector<ContourSegment> segments = {
        {0, 0, 1, 0, 5}, {1.0004, 0, 1.0004, 0.5, 5}, {b_across, 0, 2, 1, 5}};
    std::vector<SegmentPlace> places = OwnPlaces(segments.size());
    places[0].End2 = edge;
    places[2].End1 = edge;
    std::vector<ContourPolyline> by_place;
    JoinSegments(segments, places, by_place);
    EXPECT_TRUE(Identical(
        by_place, {Line(5, {{0, 0}, {1, 0}, {2, 1}}), Line(5, {{1.0004, 0}, {1.0004, 0.5}})}));
    // The tolerance alone takes segment 1 and leaves segment 2 a line of its own.
    EXPECT_TRUE(Identical(Join(segments), {Line(5, {{0, 0}, {1, 0}, {1.0004, 0.5}}),
                                           Line(5, {{b_across, 0}, {2, 1}})}));

    // At the head, through a vertex at the level, the second end tested first.
    segments = {{1, 1, 3, 3, 5}, {0.9996, 1, 0.5, 0.5, 5}, {0, 0, 1, 1, 5}};
    places = OwnPlaces(segments.size());
    places[0].End1 = vertex;
    places[2].End2 = vertex;
    JoinSegments(segments, places, by_place);
    EXPECT_TRUE(Identical(by_place,
                          {Line(5, {{0, 0}, {1, 1}, {3, 3}}), Line(5, {{0.9996, 1}, {0.5, 0.5}})}));

    // An end whose place nobody else has: the tolerance, as before.
    segments = {{0, 0, 1, 0, 5}, {1.0004, 0, 2, 0, 5}};
    places = OwnPlaces(segments.size());
    JoinSegments(segments, places, by_place);
    EXPECT_TRUE(Identical(by_place, Join(segments)));
}

// Where no piece shares an exact end with another, the join through places is the tolerance
// join vertex for vertex; it also says which segments each polyline took.
TEST(JoinSegments, WithoutSharedPlacesTheSameAsTheFullScan) {
    for (uint64_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 rng(seed);
        const std::vector<ContourSegment> segments =
            Tangle(rng, 20 + static_cast<int>(rng() % 300), seed % 2 == 0 ? 1.0 : 0.0015, 0, 0);
        std::vector<SegmentPlace> places = OwnPlaces(segments.size());
        if (seed % 3 == 0) {
            for (SegmentPlace& p : places) p.End1 = p.End2 = kNoPlace;
        }
        std::vector<ContourPolyline> by_place;
        PolylinePieces pieces;
        JoinSegments(segments, places, by_place, &pieces);
        std::vector<ContourPolyline> slow;
        literal::JoinSegments(segments, slow);
        EXPECT_TRUE(Identical(by_place, slow));
        ASSERT_EQ(pieces.Of.size(), by_place.size());
        std::vector<int> taken(segments.size(), 0);
        for (size_t p = 0; p < by_place.size(); ++p) {
            ASSERT_EQ(pieces.Of[p].size() + 1, by_place[p].Pts.size());
            for (size_t k = 0; k < pieces.Of[p].size(); ++k) {
                const ContourSegment& s = segments[static_cast<size_t>(pieces.Of[p][k])];
                const Vertex2D& a = by_place[p].Pts[k];
                const Vertex2D& b = by_place[p].Pts[k + 1];
                // Piece k runs between vertices k and k + 1, one of them in its own bits.
                const bool forward =
                    testing::Near(a, {s.X1, s.Y1}, 0.001) && testing::Near(b, {s.X2, s.Y2}, 0.001);
                const bool backward =
                    testing::Near(a, {s.X2, s.Y2}, 0.001) && testing::Near(b, {s.X1, s.Y1}, 0.001);
                EXPECT_TRUE(forward || backward) << "polyline " << p << " piece " << k;
                ++taken[static_cast<size_t>(pieces.Of[p][k])];
            }
        }
        EXPECT_EQ(std::count(taken.begin(), taken.end(), 1),
                  static_cast<std::ptrdiff_t>(segments.size()));
    }
}

}  // namespace
}  // namespace morvex
