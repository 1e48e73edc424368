#pragma once

// The contour stages written as plain scans, the references that the fast versions must match
// exactly: every triangle tested at every level (a vertex at or above a level counts as above
// it; the triangle across an edge at the level is found by scanning every triangle), a join that
// rescans all segments from the first after each match and shifts every vertex at each prepend,
// and smoothing that copies into a new array at each pass. Counts and indices are 1-based as in
// the records' descriptions. Slow by design (triangles x levels, segments squared); for tests
// and the join benchmark only. Nothing here calls the stages it checks.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "contour/contour_types.h"
#include "survey/point_store.h"
#include "tin/triangulation.h"
#include "util/checked.h"
#include "util/numbers.h"

namespace morvex::literal {

// Faults are reported with the texts of the fast version, so that tests can compare the two.
inline bool EdgeCrossing(double x1, double y1, double z1, double x2, double y2, double z2,
                         double level, double& x, double& y, int32_t t, int edge) {
    static const char* const kEdges[] = {"", "P1-P2", "P2-P3", "P3-P1"};
    const auto place = [&](const char* quantity) {
        return "the contour crossing " + std::string(quantity) + " on edge " + kEdges[edge] +
               " of triangle " + std::to_string(t) + " at level " + ShortestDouble(level);
    };
    const bool first_above = z1 >= level;
    const bool second_above = z2 >= level;
    const bool first_below = z1 < level;
    const bool second_below = z2 < level;
    if ((first_above && second_below) || (first_below && second_above)) {
        const double rise = level - z1;
        if (!std::isfinite(rise)) ThrowArithmeticFault(rise, place("parameter t"));
        const double dz = z2 - z1;
        if (!std::isfinite(dz)) ThrowArithmeticFault(dz, place("parameter t"));
        const double tt = rise / dz;
        if (!std::isfinite(tt)) ThrowArithmeticFault(tt, place("parameter t"));
        x = (x2 - x1) * tt + x1;
        if (!std::isfinite(x)) ThrowArithmeticFault(x, place("x"));
        y = (y2 - y1) * tt + y1;
        if (!std::isfinite(y)) ThrowArithmeticFault(y, place("y"));
        return true;
    }
    return false;
}

inline void AddSegment(std::vector<ContourSegment>& segments, double x1, double y1, double x2,
                       double y2, double z) {
    segments.push_back(ContourSegment{x1, y1, x2, y2, z});
}

// Whether a triangle other than t has an edge from a to b or from b to a whose third vertex
// lies below the level.
inline bool OtherSideBelow(const PointStore& points, const TinState& tin, int32_t t, int32_t a,
                           int32_t b, double level) {
    for (int32_t s = 1; s <= tin.TriangleCount(); ++s) {
        if (s == t) continue;
        const Triangle& o = tin.Triangles[s - 1];
        const int32_t v[3] = {o.P1, o.P2, o.P3};
        for (int e = 0; e < 3; ++e) {
            const int32_t p = v[e], q = v[(e + 1) % 3], r = v[(e + 2) % 3];
            const bool same = (p == a && q == b) || (p == b && q == a);
            if (same && points[r].Z < level) return true;
        }
    }
    return false;
}

inline void TriangleContour(const PointStore& points, const TinState& tin, int32_t t, double level,
                            std::vector<ContourSegment>& segments) {
    const Triangle& tri = tin.Triangles[t - 1];
    const int32_t v[3] = {tri.P1, tri.P2, tri.P3};
    const PointXYZ& p1 = points[tri.P1];
    const PointXYZ& p2 = points[tri.P2];
    const PointXYZ& p3 = points[tri.P3];
    double x[3] = {0, 0, 0}, y[3] = {0, 0, 0};
    bool hit[3];
    hit[0] = literal::EdgeCrossing(p1.X, p1.Y, p1.Z, p2.X, p2.Y, p2.Z, level, x[0], y[0], t, 1);
    hit[1] = literal::EdgeCrossing(p2.X, p2.Y, p2.Z, p3.X, p3.Y, p3.Z, level, x[1], y[1], t, 2);
    hit[2] = literal::EdgeCrossing(p3.X, p3.Y, p3.Z, p1.X, p1.Y, p1.Z, level, x[2], y[2], t, 3);
    int count = 0;
    double kx[2] = {0, 0}, ky[2] = {0, 0};
    for (int e = 0; e < 3; ++e) {
        if (!hit[e]) continue;
        if (count < 2) {
            kx[count] = x[e];
            ky[count] = y[e];
        }
        ++count;
    }
    if (count != 2) return;

    // The vertices at or above the level, by position.
    int above[3] = {0, 0, 0};
    int above_count = 0;
    for (int k = 0; k < 3; ++k) {
        if (points[v[k]].Z >= level) above[above_count++] = k;
    }
    if (above_count == 1 && points[v[above[0]]].Z == level) return;
    if (above_count == 2 && points[v[above[0]]].Z == level && points[v[above[1]]].Z == level &&
        OtherSideBelow(points, tin, t, v[above[0]], v[above[1]], level)) {
        return;
    }
    literal::AddSegment(segments, kx[0], ky[0], kx[1], ky[1], level);
}

// The level loop without the refusals of bad intervals: callers pass sane ones.
inline void GenerateContours(const PointStore& points, const TinState& tin, double interval,
                             std::vector<ContourSegment>& segments) {
    segments.clear();
    double level = std::floor(points.MinZ / interval) * interval;
    while (level <= points.MaxZ) {
        for (int32_t t = 1; t <= tin.TriangleCount(); ++t) {
            literal::TriangleContour(points, tin, t, level, segments);
        }
        level = CheckFinite(level + interval, "a contour level (level + interval)");
    }
}

// Both coordinate differences strictly below 0.001.
inline bool SamePoint(double x1, double y1, double x2, double y2) {
    return std::fabs(x1 - x2) < 0.001 && std::fabs(y1 - y2) < 0.001;
}

inline void AppendVertex(ContourPolyline& polyline, double x, double y) {
    polyline.Pts.push_back(Vertex2D{x, y});
}

inline void PrependVertex(ContourPolyline& polyline, double x, double y) {
    polyline.Pts.push_back(Vertex2D{});
    for (size_t j = polyline.Pts.size() - 1; j >= 1; --j) polyline.Pts[j] = polyline.Pts[j - 1];
    polyline.Pts[0] = Vertex2D{x, y};
}

inline void TracePolyline(const std::vector<ContourSegment>& segments, int32_t seed,
                          std::vector<uint8_t>& used, std::vector<ContourPolyline>& polylines) {
    const int32_t count = static_cast<int32_t>(segments.size());
    polylines.emplace_back();
    ContourPolyline& line = polylines.back();
    const ContourSegment& s = segments[seed - 1];
    line.Z = s.Z;
    literal::AppendVertex(line, s.X1, s.Y1);
    literal::AppendVertex(line, s.X2, s.Y2);
    used[seed - 1] = 1;
    double hx = s.X1, hy = s.Y1, tx = s.X2, ty = s.Y2;

    for (int32_t i = 1; i <= count;) {
        const ContourSegment& m = segments[i - 1];
        if (used[i - 1] || m.Z != line.Z) {
            ++i;
        } else if (literal::SamePoint(tx, ty, m.X1, m.Y1)) {
            literal::AppendVertex(line, m.X2, m.Y2);
            tx = m.X2;
            ty = m.Y2;
            used[i - 1] = 1;
            i = 1;
        } else if (literal::SamePoint(tx, ty, m.X2, m.Y2)) {
            literal::AppendVertex(line, m.X1, m.Y1);
            tx = m.X1;
            ty = m.Y1;
            used[i - 1] = 1;
            i = 1;
        } else {
            ++i;
        }
    }
    for (int32_t i = 1; i <= count;) {
        const ContourSegment& m = segments[i - 1];
        if (used[i - 1] || m.Z != line.Z) {
            ++i;
        } else if (literal::SamePoint(hx, hy, m.X2, m.Y2)) {
            literal::PrependVertex(line, m.X1, m.Y1);
            hx = m.X1;
            hy = m.Y1;
            used[i - 1] = 1;
            i = 1;
        } else if (literal::SamePoint(hx, hy, m.X1, m.Y1)) {
            literal::PrependVertex(line, m.X2, m.Y2);
            hx = m.X2;
            hy = m.Y2;
            used[i - 1] = 1;
            i = 1;
        } else {
            ++i;
        }
    }
}

inline void JoinSegments(const std::vector<ContourSegment>& segments,
                         std::vector<ContourPolyline>& polylines) {
    polylines.clear();
    const int32_t count = static_cast<int32_t>(segments.size());
    if (count == 0) return;
    std::vector<uint8_t> used(segments.size(), 0);
    for (int32_t i = 1; i <= count; ++i) {
        if (!used[i - 1]) literal::TracePolyline(segments, i, used, polylines);
    }
}

inline void SmoothOnce(std::vector<ContourPolyline>& polylines, int32_t index) {
    if (index < 1 || index > static_cast<int32_t>(polylines.size())) return;
    ContourPolyline& line = polylines[index - 1];
    const int32_t n = line.Count();
    if (n < 3) return;
    const std::vector<Vertex2D> p = line.Pts;
    std::vector<Vertex2D> q(2 * static_cast<size_t>(n));
    q[0] = p[0];
    for (int32_t i = 1; i <= n - 1; ++i) {
        q[2 * i - 1].X = 0.75 * p[i - 1].X + 0.25 * p[i].X;
        q[2 * i - 1].Y = 0.75 * p[i - 1].Y + 0.25 * p[i].Y;
        q[2 * i].X = 0.25 * p[i - 1].X + 0.75 * p[i].X;
        q[2 * i].Y = 0.25 * p[i - 1].Y + 0.75 * p[i].Y;
    }
    q[2 * n - 1] = p[n - 1];
    line.Pts = q;
}

inline void SmoothPolyline(std::vector<ContourPolyline>& polylines, int32_t index, int32_t passes) {
    for (int32_t k = 1; k <= passes; ++k) literal::SmoothOnce(polylines, index);
}

inline void SmoothAll(std::vector<ContourPolyline>& polylines, int32_t passes) {
    const int32_t count = static_cast<int32_t>(polylines.size());
    for (int32_t i = 1; i <= count; ++i) literal::SmoothPolyline(polylines, i, passes);
}

}  // namespace morvex::literal
