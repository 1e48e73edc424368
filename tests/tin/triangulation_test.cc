// The triangulation: its documented examples exactly, and the same ordered triangle list as the
// full-scan reference over many kinds of point sets.

#include "tin/triangulation.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "support/synthetic.h"
#include "survey/load_points.h"
#include "tin/literal_triangulation.h"
#include "tin/tin_checks.h"
#include "util/error.h"

namespace morvex {
namespace {

using testing::FillStore;
using testing::LiteralTriangulation;

// Vertex numbers start at 1, so the first pair listed is vertex 1 in the expected triangles. The
// elevation is the same for all points.
std::vector<PointXYZ> Plan(std::initializer_list<std::array<double, 2>> xy) {
    std::vector<PointXYZ> points;
    for (const auto& [x, y] : xy) points.push_back({x, y, 100.0});
    return points;
}

std::vector<Triangle> Tris(std::initializer_list<std::array<int32_t, 3>> list) {
    std::vector<Triangle> out;
    for (const auto& [a, b, c] : list) out.push_back({a, b, c});
    return out;
}

// Two longer lists that differ only after `limit` triangles can give the same text, so this suits
// the small examples, and FirstDifference serves the large sets.
std::string Text(const std::vector<Triangle>& triangles, size_t limit = 12) {
    std::string s;
    for (size_t i = 0; i < triangles.size() && i < limit; ++i) {
        const Triangle& t = triangles[i];
        s += "(" + std::to_string(t.P1) + "," + std::to_string(t.P2) + "," + std::to_string(t.P3) +
             ")";
    }
    if (triangles.size() > limit) s += "...";
    return s;
}

// Where two lists first differ, or an empty text when they are equal.
std::string FirstDifference(const std::vector<Triangle>& fast, const std::vector<Triangle>& ref) {
    if (fast == ref) return {};
    const size_t common = std::min(fast.size(), ref.size());
    size_t i = 0;
    while (i < common && fast[i] == ref[i]) ++i;
    std::string s = "sizes " + std::to_string(fast.size()) + " and " + std::to_string(ref.size()) +
                    ", first difference at triangle " + std::to_string(i + 1);
    // When i equals common, the shorter list is the start of the longer one and there is no pair
    // to print. Sizes 2 and 3 with equal beginnings report triangle 3 and no vertices.
    if (i < common) {
        s += ": " + Text({fast[i]}) + " against " + Text({ref[i]});
    }
    return s;
}

// The two lists come from separate stores filled with the same points, so their vertex numbers can
// be compared directly.
struct Both {
    std::vector<Triangle> fast;
    std::vector<Triangle> literal;
    TriangulationStats stats;
    PointStore store;  // after the fast run, super vertices appended
};

// Triangulates the same points with the production code and with the reference.
Both TriangulateBoth(const std::vector<PointXYZ>& xyz) {
    Both both;
    FillStore(both.store, xyz);
    TinState tin;
    Triangulate(both.store, tin, both.stats);
    both.fast = tin.Triangles;
    // The run above has appended super vertices to both.store, so the reference starts from a
    // fresh one.
    PointStore again;
    FillStore(again, xyz);
    both.literal = testing::LiteralTriangles(again);
    return both;
}

TEST(Triangulate, DocumentedExamples) {
    struct Case {
        const char* name;
        std::vector<PointXYZ> points;
        std::vector<Triangle> expected;
    };
    // The lists fix the order of the triangles and the first vertex of each, not only the set. In
    // the third case the centre lies inside the circles of (1,2,3) and (1,3,4), so both go. Their
    // shared edge 1-3 vanishes and the outer edges 1-2, 2-3, 3-4 and 4-1 are each joined to 5. The
    // oblique line uses halves, which doubles hold exactly, so its points are truly collinear.
    const std::vector<Case> cases = {
        // 4 --- 3
        // |   / |    the fourth point is on the circle of (1, 2, 3), which stays
        // 1 --- 2
        {"square in ring order", Plan({{0, 0}, {10, 0}, {10, 10}, {0, 10}}),
         Tris({{1, 2, 3}, {1, 3, 4}})},
        // 3 --- 4
        // | \   |
        // 1 --- 2
        {"square, other diagonal", Plan({{0, 0}, {10, 0}, {0, 10}, {10, 10}}),
         Tris({{1, 2, 3}, {3, 2, 4}})},
        {"square and its centre", Plan({{0, 0}, {10, 0}, {10, 10}, {0, 10}, {5, 5}}),
         Tris({{1, 2, 5}, {2, 3, 5}, {3, 4, 5}, {4, 1, 5}})},
        {"no point", {}, {}},
        {"one point", Plan({{3, 4}}), {}},
        {"two points", Plan({{3, 4}, {7, 1}}), {}},
        {"one spot three times", Plan({{3, 4}, {3, 4}, {3, 4}}), {}},
        {"horizontal line", Plan({{0, 5}, {3, 5}, {1, 5}, {9, 5}, {4, 5}}), {}},
        {"vertical line", Plan({{2, 0}, {2, 7}, {2, 3}, {2, 1}}), {}},
        {"oblique line", Plan({{0, 0}, {3, 1.5}, {1, 0.5}, {8, 4}, {-2, -1}}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Both both = TriangulateBoth(c.points);
        // The longest expected list has four triangles, below the limit of Text, so equal texts
        // mean equal lists.
        EXPECT_EQ(Text(both.fast), Text(c.expected));
        EXPECT_EQ(Text(both.literal), Text(c.expected));
    }
}

TEST(Triangulate, SuperVerticesFollowTheExtents) {
    PointStore store;
    FillStore(store, Plan({{0, 0}, {10, 0}, {10, 10}, {0, 10}}));
    TinState tin;
    MakeSuperTriangle(store, tin);
    ASSERT_EQ(store.Size(), 7);
    // PointCount leaves out the three super vertices that Size includes; code that walks the
    // loaded points relies on that difference.
    EXPECT_EQ(store.PointCount(), 4);
    EXPECT_EQ(tin.SuperV1, 5);
    EXPECT_EQ(tin.SuperV2, 6);
    EXPECT_EQ(tin.SuperV3, 7);
    // The extents have centre (5, 5) and side 10. The outer X values are 5 - 200 and 5 + 200, the
    // top is 5 + 200 and the base 5 - 10. All are small integers, so the comparisons below can be
    // exact.
    const std::array<std::array<double, 2>, 3> expected{{{-195, -5}, {5, 205}, {205, -5}}};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(store[5 + k].X, expected[k][0]);
        EXPECT_EQ(store[5 + k].Y, expected[k][1]);
        EXPECT_EQ(store[5 + k].Z, 0.0);
    }
    // The listed order turns clockwise and is stored turned.
    EXPECT_EQ(Text(tin.Triangles), "(5,7,6)");

    // With all points on one spot the three super vertices coincide and keep their order.
    FillStore(store, Plan({{3, 4}, {3, 4}}));
    // The store and the network are reused: the new numbers start after the two points, at 3, and
    // the old triangle must be gone. With zero extents the orientation is 0, which is not
    // clockwise, so nothing is swapped.
    MakeSuperTriangle(store, tin);
    EXPECT_EQ(Text(tin.Triangles), "(3,4,5)");
    EXPECT_EQ(store[4].X, 3.0);
    EXPECT_EQ(store[4].Y, 4.0);
}

TEST(Triangulate, NoPointUsesTheExtentsItFinds) {
    PointStore store;
    // There are no points to derive extents from, so they are set by hand, and the super vertices
    // become 1, 2 and 3.
    store.MinX = 10;
    store.MaxX = 20;
    store.MinY = -5;
    store.MaxY = 5;
    TinState tin;
    // A triangle left from earlier use must not survive a run that makes none.
    tin.Triangles = Tris({{1, 2, 3}});
    Triangulate(store, tin);
    EXPECT_TRUE(tin.Triangles.empty());
    // Zero capacity means the list's memory is given back, which clear() alone would not do.
    EXPECT_EQ(tin.Triangles.capacity(), 0u);
    ASSERT_EQ(store.Size(), 3);
    // The centre is (15, 0) and both sides are 10, so the offset is again 20 times 10 = 200.
    EXPECT_EQ(store[1].X, 15.0 - 200.0);
    EXPECT_EQ(store[2].Y, 200.0);
}

TEST(Triangulate, RepeatedPointChangesNothing) {
    std::vector<PointXYZ> base = testing::UniformPoints(300, 11);
    std::vector<PointXYZ> with = base;
    // Point 120 repeats point 40 (with another elevation), point 250 repeats point 200.
    with.insert(with.begin() + 119, PointXYZ{base[39].X, base[39].Y, 1.0});
    // Index 199 is read after the first insertion, so it is point 200 in the numbering that
    // already has point 120. The temporary copies its coordinates before insert moves any element.
    with.insert(with.begin() + 249, PointXYZ{with[199].X, with[199].Y, 2.0});
    const Both a = TriangulateBoth(base);
    const Both b = TriangulateBoth(with);
    ASSERT_EQ(FirstDifference(b.fast, b.literal), "");
    // Repeats are left out of the count, so the longer file inserts no more points than the base.
    EXPECT_EQ(b.stats.inserted, a.stats.inserted);
    // Renumber the first network's vertices to the second file's numbering.
    std::vector<Triangle> renumbered = a.fast;
    // The second test must see the number already shifted by the first. Vertex 119 stays, 120
    // becomes 121, 248 becomes 249, and 249 becomes 250 and then 251, past the second repeat.
    for (Triangle& t : renumbered) {
        for (int32_t* v : {&t.P1, &t.P2, &t.P3}) {
            if (*v >= 120) ++*v;
            if (*v >= 250) ++*v;
        }
    }
    EXPECT_EQ(FirstDifference(b.fast, renumbered), "");
    for (const Triangle& t : b.fast) {
        // Of two points on one spot the earlier one carries the triangles, so the numbers of the
        // repeats must not appear.
        for (const int32_t v : {t.P1, t.P2, t.P3}) {
            EXPECT_NE(v, 120);
            EXPECT_NE(v, 250);
        }
    }
}

std::vector<PointXYZ> Offset(std::vector<PointXYZ> points, double dx, double dy) {
    for (auto& p : points) {
        p.X -= dx;
        p.Y -= dy;
    }
    return points;
}

// Cross-sections of a road every 20 m, points every 0.25 m along exact lines (horizontal,
// vertical and at 45 degrees, so that they are collinear in binary too), among scattered shots.
std::vector<PointXYZ> RoadSections(uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<PointXYZ> points;
    const double x0 = 512000.0, y0 = 4123000.0;
    for (int s = 0; s < 12; ++s) {
        for (int k = 0; k < 40; ++k) {
            // Quarter metres added to these offsets are exact in a double, so no point leaves its
            // line by rounding. The three directions take turns, four sections each.
            const double t = k * 0.25;
            switch (s % 3) {
                case 0:
                    points.push_back({x0 + s * 20.0, y0 + t, 100.0});
                    break;
                case 1:
                    points.push_back({x0 + s * 20.0 + t, y0 + 5.0, 100.0});
                    break;
                default:
                    points.push_back({x0 + s * 20.0 + t, y0 + t, 100.0});
                    break;
            }
        }
        // These shots cover the whole site, not just the section before them, so in file order
        // later sections cut through ground that already has points.
        for (int k = 0; k < 30; ++k) {
            points.push_back({std::round((x0 - 10.0 + u(rng) * 260.0) * 1000.0) / 1000.0,
                              std::round((y0 - 10.0 + u(rng) * 30.0) * 1000.0) / 1000.0, 100.0});
        }
    }
    return points;
}

// Tight clusters of shots around a few stations, millimetre rounding making many coincide.
std::vector<PointXYZ> Clusters(size_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<std::array<double, 2>> stations;
    for (int k = 0; k < 7; ++k)
        stations.push_back({512000.0 + u(rng) * 500, 4123000.0 + u(rng) * 500});
    std::vector<PointXYZ> points;
    for (size_t i = 0; i < n; ++i) {
        const auto& c = stations[i % stations.size()];
        // A spread of 4 mm rounded to whole millimetres leaves few distinct positions, so the
        // tight shots often coincide. Since 3 and 7 share no factor, each station gets both tight
        // and wide shots.
        const double spread = (i % 3 == 0) ? 0.004 : 2.0;
        points.push_back({std::round((c[0] + g(rng) * spread) * 1000.0) / 1000.0,
                          std::round((c[1] + g(rng) * spread) * 1000.0) / 1000.0, 100.0});
    }
    return points;
}

// Uniform points with copies of earlier ones scattered through the file.
std::vector<PointXYZ> WithRepeats(size_t n, uint64_t seed) {
    std::vector<PointXYZ> points = testing::UniformPoints(n, seed);
    std::mt19937_64 rng(seed);
    for (size_t k = 0; k < n / 5; ++k) {
        const size_t from = rng() % points.size();
        // The copy lands after its original, anywhere up to the end: with 10 points and from = 9
        // the divisor is 1 and to is 10, which appends. The divisor is at least 1 because from is
        // below the size. The list grows as it goes, so a copy may itself be copied.
        const size_t to = from + 1 + rng() % (points.size() - from);
        points.insert(points.begin() + static_cast<std::ptrdiff_t>(to), points[from]);
    }
    return points;
}

struct Family {
    std::string name;
    std::vector<PointXYZ> points;
    // Coordinates so large that every predicate checks for faults: the first error of the file
    // order is the one to raise, so the points go in on one thread.
    bool one_thread = false;
};

// The thread counts of the comparisons, and the points that go in on one thread before the
// rounds begin: few, so that small sets go through the rounds too.
constexpr int kThreadCounts[] = {2, 4, 8};
constexpr int32_t kSerialPoints[] = {0, 40};

// The list of the production code on one thread against the reference, and the same network
// (list, triangles with a super vertex, counts) on several threads.
void ExpectSameAsLiteral(const std::vector<Family>& families) {
    for (const Family& f : families) {
        SCOPED_TRACE(f.name + " (" + std::to_string(f.points.size()) + " points)");
        const Both both = TriangulateBoth(f.points);
        EXPECT_FALSE(both.stats.full_scan);
        EXPECT_EQ(FirstDifference(both.fast, both.literal), "");
        EXPECT_EQ(testing::NetworkFault(both.store, both.fast, f.points.size() <= 400), "");
        PointStore store;
        FillStore(store, f.points);
        TinState one;
        Triangulate(store, one);
        for (const int threads : kThreadCounts) {
            for (const int32_t serial : kSerialPoints) {
                SCOPED_TRACE(std::to_string(threads) + " threads after " + std::to_string(serial) +
                             " points");
                FillStore(store, f.points);
                TinState tin;
                TriangulationStats stats;
                Triangulate(store, tin, stats, {.threads = threads, .serial_points = serial});
                EXPECT_EQ(FirstDifference(tin.Triangles, both.literal), "");
                EXPECT_EQ(tin.SuperTriangles, one.SuperTriangles);
                EXPECT_EQ(stats.inserted, both.stats.inserted);
                EXPECT_EQ(stats.bad_triangles, both.stats.bad_triangles);
                if (f.one_thread) {
                    EXPECT_EQ(stats.threads, 1);
                } else if (static_cast<int32_t>(f.points.size()) > serial) {
                    EXPECT_EQ(stats.threads, threads);
                    EXPECT_GT(stats.rounds, 0);
                }
            }
        }
    }
}

TEST(Triangulate, SameAsLiteralOnRandomSets) {
    std::vector<Family> families;
    // The seed changes with the size, so a larger set is not just a smaller one extended.
    for (const size_t n : {3, 4, 7, 20, 100, 400, 1000, 3000}) {
        families.push_back({"uniform", testing::UniformPoints(n, 100 + n)});
    }
    families.push_back({"uniform, 2e4", testing::UniformPoints(20000, 5)});
    // Nothing is rounded to millimetres here, and the coordinates take both signs around zero.
    families.push_back({"uniform, unrounded near origin", [] {
                            std::mt19937_64 rng(3);
                            std::uniform_real_distribution<double> u(-1.0, 1.0);
                            std::vector<PointXYZ> p;
                            for (int i = 0; i < 2000; ++i) p.push_back({u(rng), u(rng), 0.0});
                            return p;
                        }()});
    ExpectSameAsLiteral(families);
}

TEST(Triangulate, SameAsLiteralOnGrids) {
    using testing::GridPoints;
    using testing::Shuffled;
    // The four corners of an exact grid cell lie on one circle, so ties occur throughout, and both
    // programs must settle each one alike to give the same list. Steps of 0.1 and 0.3 are not
    // exact in binary, which adds near ties, and random order reaches them in many different
    // states.
    ExpectSameAsLiteral({
        {"exact grid, rows", GridPoints(40, 50, 1.0, 0.0, 1)},
        {"exact grid 0.3 m, random order", Shuffled(GridPoints(70, 70, 0.3, 0.0, 1), 9)},
        {"exact grid 0.1 m near 512000, random order",
         Shuffled(GridPoints(100, 100, 0.1, 0.0, 1, 512000.0, 4123000.0), 4)},
        {"exact grid 0.3 m near origin, random order",
         Shuffled(GridPoints(100, 100, 0.3, 0.0, 1, 0.0, 0.0), 9)},
        {"jittered grid, rows", GridPoints(60, 70, 1.0, 0.3, 2)},
        {"jittered grid, random order", Shuffled(GridPoints(60, 70, 1.0, 0.3, 3), 5)},
        {"one row", GridPoints(1, 300, 1.0, 0.0, 1)},
        {"two rows, random order", Shuffled(GridPoints(2, 300, 1.0, 0.0, 1), 6)},
    });
}

TEST(Triangulate, SameAsLiteralOnSurveyShapes) {
    // The set is used twice, at survey coordinates and moved near the origin. Each version is
    // compared with the reference on its own points, not with the other version.
    const std::vector<PointXYZ> survey = testing::UniformPoints(3000, 21, 500000.0, 4000000.0);
    ExpectSameAsLiteral({
        {"road sections among shots", RoadSections(1)},
        {"road sections, random order", testing::Shuffled(RoadSections(2), 3)},
        {"clusters", Clusters(3000, 4)},
        {"repeated points", WithRepeats(2000, 5)},
        {"survey coordinates", survey},
        {"the same moved near the origin", Offset(survey, 500000.0, 4000000.0)},
        {"walking order", testing::WalkingPoints(8000, 6)},
        {"walking order, small site", testing::WalkingPoints(3000, 7, 512000.0, 4123000.0, 50.0)},
    });
}

// The network of one thread against those of several, in the production setting (the first
// points on one thread, then rounds): the list, the triangles with a super vertex and the
// counts are the same.
void ExpectSameOnThreads(const std::vector<Family>& families) {
    int64_t waited = 0;
    for (const Family& f : families) {
        SCOPED_TRACE(f.name + " (" + std::to_string(f.points.size()) + " points)");
        PointStore store;
        FillStore(store, f.points);
        TinState one;
        TriangulationStats one_stats;
        Triangulate(store, one, one_stats);
        for (const int threads : kThreadCounts) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            FillStore(store, f.points);
            TinState tin;
            TriangulationStats stats;
            Triangulate(store, tin, stats, {.threads = threads});
            EXPECT_EQ(FirstDifference(tin.Triangles, one.Triangles), "");
            EXPECT_EQ(tin.SuperTriangles, one.SuperTriangles);
            EXPECT_EQ(stats.inserted, one_stats.inserted);
            EXPECT_EQ(stats.bad_triangles, one_stats.bad_triangles);
            EXPECT_GT(stats.rounds, 0);
            waited += stats.deferred;
        }
    }
    // Some points waited for a later round, so that later points went in before them.
    EXPECT_GT(waited, 0);
}

// Sets large enough for the rounds to run long after the first points: random orders, where
// most points go in in rounds and some wait, a regular grid with repeated points (cocircular
// everywhere, points on edges), and the survey orders, where stretches on one thread take over.
TEST(Triangulate, SameNetworkOnThreadsAsOnOne) {
    using testing::GridPoints;
    using testing::Shuffled;
    std::vector<PointXYZ> grid = GridPoints(300, 300, 0.5, 0.0, 1, 512000.0, 4123000.0);
    grid.insert(grid.end(), grid.begin() + 1000, grid.begin() + 6000);
    ExpectSameOnThreads({
        {"uniform", testing::UniformPoints(150000, 12)},
        {"exact grid with repeats, random order", Shuffled(grid, 13)},
        {"jittered grid, rows", GridPoints(250, 300, 1.0, 0.3, 14)},
        {"walking order", testing::WalkingPoints(60000, 15)},
    });
}

// Whole-survey sizes: a million points in random order, and an exact grid of a million points
// in random order.
TEST(Triangulate, LongSameNetworkOnThreadsAtAMillionPoints) {
    const double side = 1000.0;
    ExpectSameOnThreads({
        {"uniform", testing::UniformPoints(1000000, 16, 512000.0, 4123000.0, side, side)},
        {"exact grid, random order",
         testing::Shuffled(testing::GridPoints(1000, 1000, 1.0, 0.0, 1, 512000.0, 4123000.0), 17)},
    });
}

// Coordinates where the predicates test every value for faults (beyond 2^250) and where they
// skip the double filter (below 2^-100): the list does not change.
TEST(Triangulate, SameAsLiteralAtExtremeMagnitudes) {
    std::vector<PointXYZ> huge = testing::UniformPoints(500, 8, 0.0, 0.0, 1.0, 1.0);
    std::vector<PointXYZ> tiny = huge;
    for (auto& p : huge) {
        p.X = 1e76 + p.X * 1e62;
        p.Y = -3e76 + p.Y * 1e62;
    }
    for (auto& p : tiny) {
        p.X *= 1e-40;
        p.Y *= 1e-40;
    }
    ExpectSameAsLiteral({{"near 1e76", huge, true}, {"near 1e-40", tiny}});
}

TEST(Triangulate, OverflowIsAnErrorNamingTheTest) {
    struct Case {
        const char* name;
        double scale, offset;
        const char* message;
    };
    // The scales reach each limit in turn. Differences near 1e299 overflow in the orientation
    // product. Near 1e99 that product is about 1e198 and passes, but the in-circle test is of
    // fourth degree, about 1e396. At 1.7e308 the sum of two coordinates already exceeds the
    // largest double.
    const std::vector<Case> cases = {
        {"near 1e300", 1e299, 1e300, "arithmetic overflow in the triangulation's orientation test"},
        {"near 1e100", 1e99, 1e100, "arithmetic overflow in the triangulation's in-circle test"},
        {"beyond half the largest double", 1e300, 1.7e308, "arithmetic overflow in the extents'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PointXYZ> points = testing::UniformPoints(50, 3, 0.0, 0.0, 1.0, 1.0);
        for (auto& p : points) {
            p.X = c.offset + p.X * c.scale;
            p.Y = c.offset + p.Y * c.scale;
        }
        PointStore store;
        FillStore(store, points);
        TinState tin;
        try {
            Triangulate(store, tin);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            // The expected text is matched anywhere in the message, since the last case gives only
            // its beginning.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // The failed run may have changed the store, so the points are loaded again. The reference
        // must fail too, but its message is not compared.
        FillStore(store, points);
        EXPECT_THROW(testing::LiteralTriangles(store), Error);
    }
}

// After a load, an overflow also names the line of the coordinate farthest from 0, where the
// surveyor finds the mistyped point; the stage's own text comes first.
TEST(Triangulate, OverflowAfterALoadNamesTheLineOfTheFarthestCoordinate) {
    struct Case {
        const char* csv;
        const char* message;
    };
    const Case cases[] = {
        {"Name,X,Y,Z\nA,0,0,1\nB,10,0,1\nC,10,10,1\nD,-1e100,10,1\n",
         "arithmetic overflow in the triangulation's in-circle test; the coordinate farthest from "
         "0 is X = -1e+100, on line 5 of \"site.csv\""},
        {"1.7e308,0,1\n-1.7e308,0,2\n0,1,3\n",
         "arithmetic overflow in the extents' width; the coordinate farthest from 0 is X = "
         "1.7e+308, on line 1 of \"site.csv\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.csv);
        PointStore store;
        ParsePoints(c.csv, "site.csv", store);
        ComputeExtents(store);
        TinState tin;
        try {
            Triangulate(store, tin);
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// Extents so narrow that rounding puts points on the super triangle's edge: two rows one unit
// in the last place apart. The full scan runs and gives the reference's list.
TEST(Triangulate, RowsOneUlpApartUseTheFullScan) {
    int full_scans = 0;
    for (const double y0 : {4123000.0, std::nextafter(4123000.0, 5e6), 4.0e6, 4.5e6}) {
        SCOPED_TRACE(y0);
        const double y1 = std::nextafter(y0, 5e6);
        // X runs from 0 to 8 steps, exactly the gap between the rows, so the extents are a square
        // one unit in the last place wide, about 4.7e-10 at 4123000.
        const double step = (y1 - y0) / 8;
        std::vector<PointXYZ> points;
        for (int k = 0; k < 9; ++k) points.push_back({k * step, (k % 2) ? y1 : y0, 0.0});
        // This repeats the point of k = 3, which is already on the upper row; the next one is new
        // and faces the point of k = 5 from the lower row.
        points.push_back({3 * step, y1, 0.0});
        points.push_back({5 * step, y0, 0.0});
        const Both both = TriangulateBoth(points);
        EXPECT_EQ(FirstDifference(both.fast, both.literal), "");
        // Points on an edge can leave triangles of zero area, so flat ones are accepted here; the
        // sets are small enough to test every point.
        EXPECT_EQ(testing::NetworkFault(both.store, both.fast, true, true), "");
        full_scans += both.stats.full_scan;
    }
    // Whether rounding reaches the edge depends on y0, so at least one of the four rows must need
    // the full scan, not each of them.
    EXPECT_GT(full_scans, 0);
}

// With plain double predicates a regular grid in random order breaks the cavity (bad triangles
// that are not one region, an edge claimed by three); with the exact ones it never does.
TEST(Triangulate, ExactPredicatesKeepTheCavityConsistentOnGrids) {
    const auto grid = testing::Shuffled(testing::GridPoints(40, 40, 0.3, 0.0, 1, 0.0, 0.0), 9);
    PointStore store;
    FillStore(store, grid);
    LiteralTriangulation exact(store, LiteralTriangulation::Arithmetic::kExact, true);
    exact.Triangulate();
    EXPECT_EQ(exact.disconnected_insertions, 0);
    EXPECT_EQ(exact.overclaimed_edge_insertions, 0);
    // The exact run worked on this store, so the same grid is loaded again and only the arithmetic
    // differs between the two runs.
    FillStore(store, grid);
    LiteralTriangulation plain(store, LiteralTriangulation::Arithmetic::kPlainDoubles, true);
    plain.Triangulate();
    // Either kind of damage is enough; which one appears is left open.
    EXPECT_GT(plain.disconnected_insertions + plain.overclaimed_edge_insertions, 0);
}

TEST(Triangulate, StatsCountTheWork) {
    PointStore store;
    FillStore(store, testing::UniformPoints(5000, 1));
    TinState tin;
    TriangulationStats stats;
    Triangulate(store, tin, stats);
    EXPECT_EQ(stats.inserted, 5000);
    // Each insertion replaces k triangles by k + 2.
    EXPECT_GT(stats.bad_triangles, 3 * 5000);
    // In a large random network a vertex has about six triangles, and k + 2 = 6 gives k = 4, or
    // about 20000 in all. The bounds of 15000 and 40000 leave room around that.
    EXPECT_LT(stats.bad_triangles, 8 * 5000);
    EXPECT_GT(stats.peak_bytes, 5000u * 64);
    // The peak must stay between 320000 and 750000 bytes, so a structure that grows much faster
    // than the points fails here.
    EXPECT_LT(stats.peak_bytes, 5000u * 150);
}

}  // namespace
}  // namespace morvex
