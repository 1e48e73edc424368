#pragma once

// What a surveyor would see wrong in joined contours, counted: polylines of no length (a label
// standing on a point), polylines that run out along a piece and back along the same piece (a
// doubled line with doubled labels), and open polylines that stop inside the network (a gap).

#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "contour/contour_types.h"
#include "survey/point_store.h"
#include "tin/triangulation.h"

namespace morvex::testing {

inline double PolylineLength(const ContourPolyline& line) {
    double length = 0.0;
    for (size_t k = 1; k < line.Pts.size(); ++k) {
        length += std::hypot(line.Pts[k].X - line.Pts[k - 1].X, line.Pts[k].Y - line.Pts[k - 1].Y);
    }
    return length;
}

inline bool Near(const Vertex2D& a, const Vertex2D& b, double tolerance) {
    return std::fabs(a.X - b.X) < tolerance && std::fabs(a.Y - b.Y) < tolerance;
}

// Polylines whose whole length is below a micrometre.
inline int64_t ZeroLengthPolylines(const std::vector<ContourPolyline>& polylines) {
    int64_t count = 0;
    for (const ContourPolyline& line : polylines) count += PolylineLength(line) < 1e-6 ? 1 : 0;
    return count;
}

// Polylines that turn straight back somewhere: a vertex whose neighbours on both sides are the
// same point (within a millimetre), away from the vertex itself.
inline int64_t RetracingPolylines(const std::vector<ContourPolyline>& polylines) {
    int64_t count = 0;
    for (const ContourPolyline& line : polylines) {
        for (size_t k = 1; k + 1 < line.Pts.size(); ++k) {
            if (Near(line.Pts[k - 1], line.Pts[k + 1], 0.001) &&
                !Near(line.Pts[k - 1], line.Pts[k], 0.001)) {
                ++count;
                break;
            }
        }
    }
    return count;
}

// Ends of open polylines (first and last vertex more than a millimetre apart) that lie on no
// edge of the network's boundary, an edge that only one triangle uses.
inline int64_t OpenEndsInside(const PointStore& points, const TinState& tin,
                              const std::vector<ContourPolyline>& polylines) {
    std::map<std::pair<int32_t, int32_t>, int> uses;
    for (const Triangle& t : tin.Triangles) {
        const int32_t v[3] = {t.P1, t.P2, t.P3};
        for (int e = 0; e < 3; ++e) {
            const int32_t a = v[e], b = v[(e + 1) % 3];
            ++uses[{a < b ? a : b, a < b ? b : a}];
        }
    }
    std::vector<std::pair<PointXYZ, PointXYZ>> boundary;
    for (const auto& [edge, count] : uses) {
        if (count == 1) boundary.emplace_back(points[edge.first], points[edge.second]);
    }
    const auto on_boundary = [&](const Vertex2D& p) {
        for (const auto& [a, b] : boundary) {
            const double dx = b.X - a.X, dy = b.Y - a.Y;
            const double length2 = dx * dx + dy * dy;
            double s = ((p.X - a.X) * dx + (p.Y - a.Y) * dy) / length2;
            s = s < 0 ? 0 : s > 1 ? 1 : s;
            if (std::hypot(a.X + s * dx - p.X, a.Y + s * dy - p.Y) < 1e-6) return true;
        }
        return false;
    };
    int64_t count = 0;
    for (const ContourPolyline& line : polylines) {
        if (line.Pts.size() < 2 || Near(line.Pts.front(), line.Pts.back(), 0.001)) continue;
        count += on_boundary(line.Pts.front()) ? 0 : 1;
        count += on_boundary(line.Pts.back()) ? 0 : 1;
    }
    return count;
}

}  // namespace morvex::testing
