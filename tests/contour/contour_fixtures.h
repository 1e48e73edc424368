#pragma once

// Small TINs and comparisons for the contour tests. TINs are built here directly (grids of two
// counter-clockwise triangles a cell, jittered and scrambled copies), so that the contour tests
// depend on nothing but the contour stages.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "contour/contour_types.h"
#include "support/synthetic.h"
#include "survey/point_store.h"
#include "tin/triangulation.h"
#include "util/numbers.h"

namespace morvex::testing {

struct Surface {
    PointStore points;
    TinState tin;
};

inline Surface MakeSurface(const std::vector<PointXYZ>& xyz, std::vector<Triangle> triangles) {
    Surface s;
    FillStore(s.points, xyz);
    s.tin.Triangles = std::move(triangles);
    return s;
}

// A rows x cols grid of vertices at `spacing` from (x0, y0), elevations from z(row, col), two
// counter-clockwise triangles a cell. `flip(r, c)` picks the diagonal of each cell.
inline Surface GridSurface(int rows, int cols, double spacing,
                           const std::function<double(int, int)>& z,
                           const std::function<bool(int, int)>& flip, double x0 = 0.0,
                           double y0 = 0.0) {
    std::vector<PointXYZ> xyz;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) xyz.push_back({x0 + c * spacing, y0 + r * spacing, z(r, c)});
    }
    const auto id = [cols](int r, int c) { return static_cast<int32_t>(r * cols + c + 1); };
    std::vector<Triangle> triangles;
    for (int r = 0; r + 1 < rows; ++r) {
        for (int c = 0; c + 1 < cols; ++c) {
            const int32_t a = id(r, c), b = id(r, c + 1), cc = id(r + 1, c + 1), d = id(r + 1, c);
            if (flip(r, c)) {
                triangles.push_back({a, b, d});
                triangles.push_back({b, cc, d});
            } else {
                triangles.push_back({a, b, cc});
                triangles.push_back({a, cc, d});
            }
        }
    }
    return MakeSurface(xyz, std::move(triangles));
}

// The same network with its triangles in a random order, each starting at a random vertex
// (which keeps it counter-clockwise).
inline void Scramble(TinState& tin, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::shuffle(tin.Triangles.begin(), tin.Triangles.end(), rng);
    for (Triangle& t : tin.Triangles) {
        const auto turn = rng() % 3;
        for (uint64_t k = 0; k < turn; ++k) t = Triangle{t.P2, t.P3, t.P1};
    }
}

// Moves every vertex by up to `jitter` in plan, rounded to millimetres; small enough against
// the spacing to keep every triangle counter-clockwise.
inline void Jitter(PointStore& points, double jitter, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int32_t i = 1; i <= points.PointCount(); ++i) {
        points[i].X = std::round((points[i].X + u(rng) * jitter) * 1000.0) / 1000.0;
        points[i].Y = std::round((points[i].Y + u(rng) * jitter) * 1000.0) / 1000.0;
    }
    ComputeExtents(points);
}

inline bool SameBits(double a, double b) {
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

inline std::string Text(const ContourSegment& s) {
    return "(" + ShortestDouble(s.X1) + ", " + ShortestDouble(s.Y1) + ") -> (" +
           ShortestDouble(s.X2) + ", " + ShortestDouble(s.Y2) + ") at " + ShortestDouble(s.Z);
}

// Bit-for-bit equality of two segment lists, naming the first difference.
inline ::testing::AssertionResult Identical(const std::vector<ContourSegment>& a,
                                            const std::vector<ContourSegment>& b) {
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure()
               << "segment counts " << a.size() << " and " << b.size();
    }
    for (size_t i = 0; i < a.size(); ++i) {
        const ContourSegment& p = a[i];
        const ContourSegment& q = b[i];
        if (!SameBits(p.X1, q.X1) || !SameBits(p.Y1, q.Y1) || !SameBits(p.X2, q.X2) ||
            !SameBits(p.Y2, q.Y2) || !SameBits(p.Z, q.Z)) {
            return ::testing::AssertionFailure()
                   << "segment " << i + 1 << ": " << Text(p) << " and " << Text(q);
        }
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult Identical(const std::vector<ContourPolyline>& a,
                                            const std::vector<ContourPolyline>& b) {
    if (a.size() != b.size()) {
        return ::testing::AssertionFailure()
               << "polyline counts " << a.size() << " and " << b.size();
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (!SameBits(a[i].Z, b[i].Z) || a[i].Pts.size() != b[i].Pts.size()) {
            return ::testing::AssertionFailure()
                   << "polyline " << i + 1 << ": Z " << ShortestDouble(a[i].Z) << " and "
                   << ShortestDouble(b[i].Z) << ", counts " << a[i].Pts.size() << " and "
                   << b[i].Pts.size();
        }
        for (size_t k = 0; k < a[i].Pts.size(); ++k) {
            const Vertex2D& p = a[i].Pts[k];
            const Vertex2D& q = b[i].Pts[k];
            if (!SameBits(p.X, q.X) || !SameBits(p.Y, q.Y)) {
                return ::testing::AssertionFailure()
                       << "polyline " << i + 1 << " vertex " << k + 1 << ": ("
                       << ShortestDouble(p.X) << ", " << ShortestDouble(p.Y) << ") and ("
                       << ShortestDouble(q.X) << ", " << ShortestDouble(q.Y) << ")";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

inline std::vector<Vertex2D> Vertices(std::initializer_list<std::pair<double, double>> xy) {
    std::vector<Vertex2D> v;
    for (const auto& [x, y] : xy) v.push_back(Vertex2D{x, y});
    return v;
}

}  // namespace morvex::testing
