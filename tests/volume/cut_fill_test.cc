// Cut and fill: exact figures of small surfaces against levels and other networks, the
// degenerate meetings (a level through vertices and along edges, networks that share vertices or
// only touch), and random networks against a fine-grid integration written here, independent of
// the code under test, which converges to the exact figures.

#include "volume/cut_fill.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/synthetic.h"
#include "tin/triangulation.h"
#include "tin/trim_long_edges.h"

namespace morvex::volume {
namespace {

constexpr double kNotChecked = std::numeric_limits<double>::quiet_NaN();

// A network: its store and its triangles (1-based entries).
struct Network {
    PointStore points;
    std::vector<Triangle> triangles;
};

Network Make(const std::vector<PointXYZ>& xyz, const std::vector<Triangle>& triangles,
             double dx = 0.0, double dy = 0.0) {
    Network network;
    std::vector<PointXYZ> moved = xyz;
    for (PointXYZ& p : moved) {
        p.X += dx;
        p.Y += dy;
    }
    testing::FillStore(network.points, moved);
    network.triangles = triangles;
    return network;
}

Network Triangulated(const std::vector<PointXYZ>& xyz, double max_edge = 0.0) {
    Network network;
    testing::FillStore(network.points, xyz);
    TinState tin;
    Triangulate(network.points, tin);
    if (max_edge > 0.0) TrimLongEdges(network.points, tin, max_edge);
    network.triangles = tin.Triangles;
    return network;
}

// The pyramid of height 3 over the square [-1, 1]^2:   4 ------- 3
// four triangles from the apex 5 at the centre.           |  \   /  |
//                                                         |    5    |
//                                                         |  /   \  |
//                                                         1 ------- 2
const std::vector<PointXYZ> kPyramid{{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}, {0, 0, 3}};
const std::vector<Triangle> kPyramidFaces{{1, 2, 5}, {2, 3, 5}, {3, 4, 5}, {4, 1, 5}};

// The plane z = x over [0, 2]^2, split along the diagonal from (0, 0) to (2, 2).
const std::vector<PointXYZ> kRamp{{0, 0, 0}, {2, 0, 2}, {2, 2, 2}, {0, 2, 0}};
const std::vector<Triangle> kRampFaces{{1, 2, 3}, {1, 3, 4}};

// A valley along x = 1 over [0, 2] x [0, 2]: z = |x - 1|, its floor the edge 2-5.
//   4 (0,2,1)  5 (1,2,0)  6 (2,2,1)
//   1 (0,0,1)  2 (1,0,0)  3 (2,0,1)
const std::vector<PointXYZ> kValley{{0, 0, 1}, {1, 0, 0}, {2, 0, 1},
                                    {0, 2, 1}, {1, 2, 0}, {2, 2, 1}};
const std::vector<Triangle> kValleyFaces{{1, 2, 5}, {1, 5, 4}, {2, 3, 6}, {2, 6, 5}};

// One triangle whose third vertex lies on the level 0: d = x + y / 2 - 1, zero from (0, 2) to
// (1, 0), so each side is a triangle of area 1.
const std::vector<PointXYZ> kTilted{{0, 0, -1}, {2, 0, 1}, {0, 2, 0}};
const std::vector<Triangle> kOneFace{{1, 2, 3}};

void ExpectFigures(const CutFill& got, const CutFill& want, double tolerance) {
    const auto check = [&](const char* what, double value, double expected) {
        if (std::isnan(expected)) return;
        EXPECT_NEAR(value, expected, tolerance) << what;
    };
    check("cut", got.cut, want.cut);
    check("fill", got.fill, want.fill);
    check("area", got.area, want.area);
    check("cut area", got.cut_area, want.cut_area);
    check("fill area", got.fill_area, want.fill_area);
    EXPECT_GE(got.cut, 0.0);
    EXPECT_GE(got.fill, 0.0);
    EXPECT_LE(got.cut_area + got.fill_area, got.area * (1 + 1e-12));
}

TEST(CutFillAgainstLevel, ExactFigures) {
    struct Case {
        const char* name;
        const std::vector<PointXYZ>& points;
        const std::vector<Triangle>& faces;
        double level;
        CutFill want;
    };
    const std::vector<PointXYZ> flat{{0, 0, 5}, {2, 0, 5}, {0, 2, 5}};
    const Case cases[] = {
        // A pyramid is a third of its prism: 4 * 3 / 3.
        {"pyramid above its foot", kPyramid, kPyramidFaces, 0.0, {4, 0, 4, 4, 0}},
        // Above half its height a pyramid of half the size, 4 / 8; net 4 - 1.5 * 4 = -2.
        {"pyramid cut at half height", kPyramid, kPyramidFaces, 1.5, {0.5, 2.5, 4, 1, 3}},
        {"level through the apex", kPyramid, kPyramidFaces, 3.0, {0, 8, 4, 0, 4}},
        {"level under everything", kPyramid, kPyramidFaces, -2.0, {12, 0, 4, 4, 0}},
        // z = x against 1: a wedge of volume 1 on each side, crossing both triangles.
        {"plane against a level across it", kRamp, kRampFaces, 1.0, {1, 1, 4, 2, 2}},
        {"plane through its low edge", kRamp, kRampFaces, 0.0, {4, 0, 4, 4, 0}},
        {"level through one vertex, changing sign",
         kTilted,
         kOneFace,
         0.0,
         {1.0 / 3, 1.0 / 3, 2, 1, 1}},
        // Both sides of the valley are above its floor, the edge 2-5 on the level.
        {"level along the valley's floor edge", kValley, kValleyFaces, 0.0, {2, 0, 4, 4, 0}},
        {"level along the valley's rim edges", kValley, kValleyFaces, 1.0, {0, 2, 4, 0, 4}},
        {"flat triangle on the level", flat, kOneFace, 5.0, {0, 0, 2, 0, 0}},
    };
    for (const Case& c : cases) {
        for (const double offset : {0.0, 1.0}) {
            SCOPED_TRACE(std::string(c.name) + (offset != 0.0 ? " at survey offsets" : ""));
            // Eastings near 5e5 and northings near 4e6 change no figure.
            const Network n = Make(c.points, c.faces, 512000.0 * offset, 4123000.0 * offset);
            ExpectFigures(CutFillAgainstLevel(n.points, n.triangles, c.level), c.want, 1e-9);
        }
    }
}

TEST(CutFillBetween, ExactFigures) {
    // A level base made of other triangles: a fan about (0.3, -0.2) over [-2, 2]^2.
    const auto fan = [](double z) {
        return Make({{-2, -2, z}, {2, -2, z}, {2, 2, z}, {-2, 2, z}, {0.3, -0.2, z}},
                    {{1, 2, 5}, {2, 3, 5}, {3, 4, 5}, {4, 1, 5}});
    };
    // The pyramid's square in two triangles at 0: the diagonal runs through the apex's plan
    // position, a vertex of the survey exactly on a base edge.
    const Network square =
        Make({{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}}, {{1, 2, 3}, {1, 3, 4}});
    // The plane z = 0.5 + 0.25 x over x in [0, 2] only: half the pyramid, its edges cutting
    // the survey's triangles; net = 2 - (0.5 * 2 + 0.25 * 1) = 0.75.
    const Network half =
        Make({{0, -2, 0.5}, {2, -2, 1.0}, {2, 2, 1.0}, {0, 2, 0.5}}, {{1, 2, 3}, {1, 3, 4}});
    // One big triangle at 5 around the whole pyramid, and one at 0.
    const auto big = [](double z) {
        return Make({{-10, -10, z}, {10, -10, z}, {0, 10, z}}, {{1, 2, 3}});
    };
    // A square beside the pyramid's, sharing its edge x = 1, and one far away.
    const Network beside =
        Make({{1, -1, 0}, {3, -1, 0}, {3, 1, 0}, {1, 1, 0}}, {{1, 2, 3}, {1, 3, 4}});
    const Network far = Make({{50, 50, 0}, {52, 50, 0}, {52, 52, 0}}, {{1, 2, 3}});
    // Two squares of 1 m2 at 0 under the big triangle at 5, apart: one under its centroid (0,
    // -10/3), where the walk starts, the other up at (0, 5); the triangle meets the base in two
    // pieces, not connected across the base's edges.
    const Network apart = Make({{-0.5, -3.5, 0},
                                {0.5, -3.5, 0},
                                {0.5, -2.5, 0},
                                {-0.5, -2.5, 0},
                                {-0.5, 4.5, 0},
                                {0.5, 4.5, 0},
                                {0.5, 5.5, 0},
                                {-0.5, 5.5, 0}},
                               {{1, 2, 3}, {1, 3, 4}, {5, 6, 7}, {5, 7, 8}});
    const Network pyramid = Make(kPyramid, kPyramidFaces);
    const Network valley = Make(kValley, kValleyFaces);
    const Network ramp = Make(kRamp, kRampFaces);

    struct Case {
        const char* name;
        const Network& survey;
        Network base;
        CutFill want;
    };
    const Case cases[] = {
        // Above 0.75 a pyramid scaled by 0.75: cut 4 * 0.75^3, net 4 - 3.
        {"pyramid against a level fan", pyramid, fan(0.75), {1.6875, 0.6875, 4, 2.25, 1.75}},
        {"pyramid against its own square", pyramid, square, {4, 0, 4, 4, 0}},
        {"pyramid against a plane over half of it",
         pyramid,
         half,
         {kNotChecked, kNotChecked, 2, kNotChecked, kNotChecked}},
        {"pyramid inside one base triangle", pyramid, big(0.0), {4, 0, 4, 4, 0}},
        {"one survey triangle around the base", big(5.0), pyramid, {16, 0, 4, 4, 0}},
        {"one survey triangle over two pieces of the base", big(5.0), apart, {10, 0, 2, 2, 0}},
        {"identical networks", pyramid, Make(kPyramid, kPyramidFaces), {0, 0, 4, 0, 0}},
        {"identical valleys", valley, Make(kValley, kValleyFaces), {0, 0, 4, 0, 0}},
        // The valley against the ramp z = x: d = |x - 1| - x, +1 at x = 0 down to -1 at x = 2,
        // zero at x = 0.5: cut 2 * 0.5 * 1 / 2, net 2 * (1 - 2) = -2.
        {"valley against a ramp on other triangles",
         valley,
         Make(kRamp, kRampFaces),
         {0.5, 2.5, 4, 1, 3}},
        {"ramp against the valley", ramp, Make(kValley, kValleyFaces), {2.5, 0.5, 4, 3, 1}},
        {"base sharing only an edge", pyramid, beside, {0, 0, 0, 0, 0}},
        {"base far away", pyramid, far, {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CutFill got =
            CutFillBetween(c.survey.points, c.survey.triangles, c.base.points, c.base.triangles);
        ExpectFigures(got, c.want, 1e-12);
    }
    // Half the pyramid: its net is exact, 2 - 1.25.
    const CutFill got =
        CutFillBetween(pyramid.points, pyramid.triangles, half.points, half.triangles);
    EXPECT_NEAR(got.Net(), 0.75, 1e-12);
}

TEST(CutFillBetween, IdenticalNetworksGiveExactlyZero) {
    const auto points = testing::UniformPoints(400, 5, 512000.0, 4123000.0, 100.0, 100.0);
    const Network a = Triangulated(points);
    const Network b = Triangulated(points);
    OverlayStats stats;
    const CutFill got = CutFillBetween(a.points, a.triangles, b.points, b.triangles, {}, &stats);
    EXPECT_EQ(got.cut, 0.0);
    EXPECT_EQ(got.fill, 0.0);
    EXPECT_EQ(got.cut_area, 0.0);
    EXPECT_EQ(got.fill_area, 0.0);
    // Every triangle meets only itself: a neighbour shares an edge, which is no cell.
    EXPECT_EQ(stats.cells, static_cast<int64_t>(a.triangles.size()));
    EXPECT_EQ(stats.clipped, 0);
    EXPECT_NEAR(got.area, CutFillAgainstLevel(a.points, a.triangles, 0.0).area, 1e-6);
}

// Random networks: two surveys of the same hill, the second one shifted, with other heights and
// with its long border triangles trimmed, so that its outline is ragged and meets the first's
// in several pieces.
struct RandomPair {
    Network a, b;
};

double HillA(double x, double y) { return 10.0 + 3.0 * std::sin(x / 17.0) * std::cos(y / 11.0); }
double HillB(double x, double y) { return 9.2 + 0.02 * x - 0.01 * y + std::cos((x + y) / 9.0); }

RandomPair MakeRandomPair(uint64_t seed, double x0, double y0) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const auto shots = [&](int n, double left, double bottom, double size, auto&& hill) {
        std::vector<PointXYZ> points;
        for (int i = 0; i < n; ++i) {
            const double x = left + u(rng) * size;
            const double y = bottom + u(rng) * size;
            points.push_back({x0 + x, y0 + y, hill(x, y)});
        }
        return points;
    };
    RandomPair pair;
    pair.a = Triangulated(shots(60, 0.0, 0.0, 100.0, HillA));
    pair.b = Triangulated(shots(90, 35.0, -20.0, 90.0, HillB), 25.0);
    return pair;
}

// The independent reference: the midpoint rule on an n x n grid over the box [x0, x1] x [y0,
// y1]. Each sample takes the height of the triangle of each network that holds it (by its
// barycentric coordinates) or, for `level`, the level; samples outside either network count for
// nothing.
CutFill GridIntegral(const Network& a, const std::function<double(double, double)>& base_at,
                     double x0, double y0, double x1, double y1, int n) {
    const double hx = (x1 - x0) / n;
    const double hy = (y1 - y0) / n;
    std::vector<double> za(static_cast<size_t>(n) * n, std::numeric_limits<double>::quiet_NaN());
    for (const Triangle& t : a.triangles) {
        const PointXYZ& p = a.points[t.P1];
        const PointXYZ& q = a.points[t.P2];
        const PointXYZ& r = a.points[t.P3];
        const double det = (q.X - p.X) * (r.Y - p.Y) - (r.X - p.X) * (q.Y - p.Y);
        if (det <= 0.0) continue;
        const int i0 = std::max(0, static_cast<int>((std::min({p.X, q.X, r.X}) - x0) / hx) - 1);
        const int i1 = std::min(n - 1, static_cast<int>((std::max({p.X, q.X, r.X}) - x0) / hx) + 1);
        const int j0 = std::max(0, static_cast<int>((std::min({p.Y, q.Y, r.Y}) - y0) / hy) - 1);
        const int j1 = std::min(n - 1, static_cast<int>((std::max({p.Y, q.Y, r.Y}) - y0) / hy) + 1);
        for (int j = j0; j <= j1; ++j) {
            for (int i = i0; i <= i1; ++i) {
                const double x = x0 + (i + 0.5) * hx;
                const double y = y0 + (j + 0.5) * hy;
                const double l1 = ((q.X - x) * (r.Y - y) - (r.X - x) * (q.Y - y)) / det;
                const double l2 = ((r.X - x) * (p.Y - y) - (p.X - x) * (r.Y - y)) / det;
                const double l3 = 1.0 - l1 - l2;
                if (l1 < 0 || l2 < 0 || l3 < 0) continue;
                za[static_cast<size_t>(j) * n + i] = l1 * p.Z + l2 * q.Z + l3 * r.Z;
            }
        }
    }
    CutFill sums;
    const double cell = hx * hy;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            const double z = za[static_cast<size_t>(j) * n + i];
            if (std::isnan(z)) continue;
            const double zb = base_at(x0 + (i + 0.5) * hx, y0 + (j + 0.5) * hy);
            if (std::isnan(zb)) continue;
            const double d = z - zb;
            sums.area += cell;
            if (d > 0) {
                sums.cut += d * cell;
                sums.cut_area += cell;
            } else if (d < 0) {
                sums.fill -= d * cell;
                sums.fill_area += cell;
            }
        }
    }
    return sums;
}

// The height of a network at (x, y) by brute force, NaN outside it.
double HeightOf(const Network& network, double x, double y) {
    for (const Triangle& t : network.triangles) {
        const PointXYZ& p = network.points[t.P1];
        const PointXYZ& q = network.points[t.P2];
        const PointXYZ& r = network.points[t.P3];
        const double det = (q.X - p.X) * (r.Y - p.Y) - (r.X - p.X) * (q.Y - p.Y);
        if (det <= 0.0) continue;
        const double l1 = ((q.X - x) * (r.Y - y) - (r.X - x) * (q.Y - y)) / det;
        const double l2 = ((r.X - x) * (p.Y - y) - (p.X - x) * (r.Y - y)) / det;
        const double l3 = 1.0 - l1 - l2;
        if (l1 >= 0 && l2 >= 0 && l3 >= 0) return l1 * p.Z + l2 * q.Z + l3 * r.Z;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

// The largest difference of the five figures, relative to the scale of the volumes (the area
// times 1 m) and of the area.
double Error(const CutFill& grid, const CutFill& exact) {
    const double volume_scale = exact.area;
    return std::max({std::fabs(grid.cut - exact.cut) / volume_scale,
                     std::fabs(grid.fill - exact.fill) / volume_scale,
                     std::fabs(grid.area - exact.area) / exact.area,
                     std::fabs(grid.cut_area - exact.cut_area) / exact.area,
                     std::fabs(grid.fill_area - exact.fill_area) / exact.area});
}

TEST(CutFillBetween, RandomNetworksAgreeWithAFineGridThatConvergesToThem) {
    double coarse_total = 0.0;
    double fine_total = 0.0;
    for (const uint64_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const RandomPair pair = MakeRandomPair(seed, 0.0, 0.0);
        OverlayStats stats;
        const CutFill exact = CutFillBetween(pair.a.points, pair.a.triangles, pair.b.points,
                                             pair.b.triangles, {}, &stats);
        ASSERT_GT(exact.cut, 0.0);
        ASSERT_GT(exact.fill, 0.0);
        // Both ways of finding the pairs were taken (the flood inside the base, the grid near
        // its ragged border), and the grid alone finds the same cells.
        EXPECT_GT(stats.through_grid, 0);
        EXPECT_LT(stats.through_grid, static_cast<int64_t>(pair.a.triangles.size()));
        OverlayStats grid_stats;
        const CutFill by_grid = CutFillBetween(pair.a.points, pair.a.triangles, pair.b.points,
                                               pair.b.triangles, {1, false}, &grid_stats);
        EXPECT_EQ(grid_stats.cells, stats.cells);
        EXPECT_NEAR(by_grid.cut, exact.cut, 1e-12 * exact.area);
        EXPECT_NEAR(by_grid.fill, exact.fill, 1e-12 * exact.area);
        EXPECT_NEAR(by_grid.area, exact.area, 1e-12 * exact.area);
        EXPECT_NEAR(by_grid.cut_area, exact.cut_area, 1e-12 * exact.area);
        const auto base = [&](double x, double y) { return HeightOf(pair.b, x, y); };
        // The grid over the first network's box: the reference knows nothing of the overlap.
        const PointStore& p = pair.a.points;
        const double coarse =
            Error(GridIntegral(pair.a, base, p.MinX, p.MinY, p.MaxX, p.MaxY, 100), exact);
        const double fine =
            Error(GridIntegral(pair.a, base, p.MinX, p.MinY, p.MaxX, p.MaxY, 400), exact);
        EXPECT_LT(fine, 1e-3);
        coarse_total += coarse;
        fine_total += fine;

        // The other way round: cut and fill change places, the areas stay.
        const CutFill back =
            CutFillBetween(pair.b.points, pair.b.triangles, pair.a.points, pair.a.triangles);
        EXPECT_NEAR(back.cut, exact.fill, 1e-9 * exact.area);
        EXPECT_NEAR(back.fill, exact.cut, 1e-9 * exact.area);
        EXPECT_NEAR(back.area, exact.area, 1e-9 * exact.area);
        EXPECT_NEAR(back.cut_area, exact.fill_area, 1e-9 * exact.area);
        EXPECT_NEAR(back.fill_area, exact.cut_area, 1e-9 * exact.area);

        // At survey offsets the figures stay, to the digits the coordinates keep.
        const RandomPair moved = MakeRandomPair(seed, 512000.0, 4123000.0);
        const CutFill there =
            CutFillBetween(moved.a.points, moved.a.triangles, moved.b.points, moved.b.triangles);
        EXPECT_NEAR(there.cut, exact.cut, 1e-7 * exact.area);
        EXPECT_NEAR(there.fill, exact.fill, 1e-7 * exact.area);
        EXPECT_NEAR(there.area, exact.area, 1e-7 * exact.area);
    }
    // Four times finer, the midpoint rule's error (of the order of the cell along the outlines
    // and the line d = 0) shrinks.
    EXPECT_LT(fine_total, 0.5 * coarse_total);
}

// The survey's triangles are shared out in chunks: the figures are those of one thread, bit for
// bit, whatever the count.
TEST(CutFillBetween, TheFiguresAreTheSameForEveryThreadCount) {
    const Network a = Triangulated(testing::UniformPoints(20000, 11, 0.0, 0.0, 300.0, 300.0));
    auto later = testing::UniformPoints(15000, 12, 20.0, 10.0, 300.0, 300.0);
    for (PointXYZ& p : later) p.Z += std::sin(p.X / 13.0);
    const Network b = Triangulated(later, 6.0);
    OverlayStats one_stats;
    const CutFill one =
        CutFillBetween(a.points, a.triangles, b.points, b.triangles, {1}, &one_stats);
    ASSERT_GT(a.triangles.size(), 4 * 8192u);
    for (const int threads : {2, 3, 16}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        OverlayStats stats;
        const CutFill got =
            CutFillBetween(a.points, a.triangles, b.points, b.triangles, {threads}, &stats);
        EXPECT_EQ(got.cut, one.cut);
        EXPECT_EQ(got.fill, one.fill);
        EXPECT_EQ(got.area, one.area);
        EXPECT_EQ(got.cut_area, one.cut_area);
        EXPECT_EQ(got.fill_area, one.fill_area);
        EXPECT_EQ(stats.cells, one_stats.cells);
        EXPECT_EQ(stats.through_grid, one_stats.through_grid);
    }
}

TEST(CutFillAgainstLevel, RandomNetworkAgreesWithAFineGrid) {
    const RandomPair pair = MakeRandomPair(7, 0.0, 0.0);
    const Network& b = pair.b;
    for (const double level : {9.0, 10.5, 12.0}) {
        SCOPED_TRACE("level " + std::to_string(level));
        const CutFill exact = CutFillAgainstLevel(b.points, b.triangles, level);
        const auto at_level = [level](double, double) { return level; };
        const PointStore& p = b.points;
        EXPECT_LT(Error(GridIntegral(b, at_level, p.MinX, p.MinY, p.MaxX, p.MaxY, 400), exact),
                  2e-3);
        // A level base is a plane network: the overlay with a level triangle around everything
        // gives the same figures.
        const Network plane =
            Make({{-1e3, -1e3, level}, {1e3, -1e3, level}, {0, 1e3, level}}, {{1, 2, 3}});
        const CutFill overlaid =
            CutFillBetween(b.points, b.triangles, plane.points, plane.triangles);
        EXPECT_NEAR(overlaid.cut, exact.cut, 1e-9 * exact.area);
        EXPECT_NEAR(overlaid.fill, exact.fill, 1e-9 * exact.area);
        EXPECT_NEAR(overlaid.area, exact.area, 1e-9 * exact.area);
    }
}

}  // namespace
}  // namespace morvex::volume
