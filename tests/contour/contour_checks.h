#pragma once

// What a surveyor would see wrong in joined contours, counted: polylines of no length (a label
// standing on a point), polylines that run out along a piece and back along the same piece (a
// doubled line with doubled labels), and open polylines that stop inside the network (a gap).

#include <algorithm>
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

// Whether segments ab and cd cross (each has an end strictly on either side of the other).
inline bool ProperlyCross(const Vertex2D& a, const Vertex2D& b, const Vertex2D& c,
                          const Vertex2D& d) {
    const auto orient = [](const Vertex2D& p, const Vertex2D& q, const Vertex2D& r) {
        return (q.X - p.X) * (r.Y - p.Y) - (q.Y - p.Y) * (r.X - p.X);
    };
    const double d1 = orient(c, d, a), d2 = orient(c, d, b);
    const double d3 = orient(a, b, c), d4 = orient(a, b, d);
    return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

// Pairs of crossing pieces, between polylines of different levels (`between`) and within one
// polyline, pieces that do not follow each other (`self`), compared piece against piece.
struct Crossings {
    int64_t between = 0;
    int64_t self = 0;
};

inline Crossings CountCrossings(const std::vector<ContourPolyline>& polylines) {
    struct Piece {
        size_t line, k;
        double x0, y0, x1, y1;
    };
    std::vector<Piece> pieces;
    for (size_t p = 0; p < polylines.size(); ++p) {
        const std::vector<Vertex2D>& v = polylines[p].Pts;
        for (size_t k = 0; k + 1 < v.size(); ++k) {
            pieces.push_back({p, k, std::min(v[k].X, v[k + 1].X), std::min(v[k].Y, v[k + 1].Y),
                              std::max(v[k].X, v[k + 1].X), std::max(v[k].Y, v[k + 1].Y)});
        }
    }
    // Pieces sorted by their left edge; a sweep in x compares the ones that overlap.
    std::sort(pieces.begin(), pieces.end(),
              [](const Piece& a, const Piece& b) { return a.x0 < b.x0; });
    Crossings found;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece& a = pieces[i];
        for (size_t j = i + 1; j < pieces.size() && pieces[j].x0 <= a.x1; ++j) {
            const Piece& b = pieces[j];
            if (b.y0 > a.y1 || a.y0 > b.y1) continue;
            const std::vector<Vertex2D>& va = polylines[a.line].Pts;
            const std::vector<Vertex2D>& vb = polylines[b.line].Pts;
            if (a.line == b.line) {
                const size_t last = va.size() - 2;
                const bool follow = a.k + 1 == b.k || b.k + 1 == a.k ||
                                    (std::min(a.k, b.k) == 0 && std::max(a.k, b.k) == last &&
                                     Near(va.front(), va.back(), 0.001));
                if (follow) continue;
            }
            if (!ProperlyCross(va[a.k], va[a.k + 1], vb[b.k], vb[b.k + 1])) continue;
            if (a.line == b.line) {
                ++found.self;
            } else if (polylines[a.line].Z != polylines[b.line].Z) {
                ++found.between;
            }
        }
    }
    return found;
}

// The ground of a network under a point: the triangles in buckets of their bounding boxes, each
// bucket's tried one by one.
class GroundIndex {
  public:
    GroundIndex(const PointStore& points, const TinState& tin) : points_(points), tin_(tin) {
        double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
        for (const Triangle& t : tin.Triangles) {
            for (const int32_t v : {t.P1, t.P2, t.P3}) {
                x0 = std::min(x0, points[v].X), x1 = std::max(x1, points[v].X);
                y0 = std::min(y0, points[v].Y), y1 = std::max(y1, points[v].Y);
            }
        }
        if (tin.Triangles.empty()) return;
        x0_ = x0, y0_ = y0;
        size_ = std::max({(x1 - x0) / 64, (y1 - y0) / 64, 1e-9});
        for (size_t i = 0; i < tin.Triangles.size(); ++i) {
            const Triangle& t = tin.Triangles[i];
            const PointXYZ& a = points[t.P1];
            const PointXYZ& b = points[t.P2];
            const PointXYZ& c = points[t.P3];
            for (int64_t cx = Cell(std::min({a.X, b.X, c.X}), x0_);
                 cx <= Cell(std::max({a.X, b.X, c.X}), x0_); ++cx) {
                for (int64_t cy = Cell(std::min({a.Y, b.Y, c.Y}), y0_);
                     cy <= Cell(std::max({a.Y, b.Y, c.Y}), y0_); ++cy) {
                    buckets_[{cx, cy}].push_back(i);
                }
            }
        }
    }

    // The ground under (x, y); false where no triangle holds the point.
    bool Under(double x, double y, double& z) const {
        const auto it = buckets_.find({Cell(x, x0_), Cell(y, y0_)});
        if (it == buckets_.end()) return false;
        for (const size_t i : it->second) {
            const Triangle& t = tin_.Triangles[i];
            const PointXYZ& a = points_[t.P1];
            const PointXYZ& b = points_[t.P2];
            const PointXYZ& c = points_[t.P3];
            const double d = (b.X - a.X) * (c.Y - a.Y) - (b.Y - a.Y) * (c.X - a.X);
            if (d == 0) continue;
            const double l1 = ((b.X - x) * (c.Y - y) - (b.Y - y) * (c.X - x)) / d;
            const double l2 = ((c.X - x) * (a.Y - y) - (c.Y - y) * (a.X - x)) / d;
            const double l3 = 1.0 - l1 - l2;
            if (l1 >= -1e-12 && l2 >= -1e-12 && l3 >= -1e-12) {
                z = l1 * a.Z + l2 * b.Z + l3 * c.Z;
                return true;
            }
        }
        return false;
    }

  private:
    int64_t Cell(double v, double origin) const {
        return static_cast<int64_t>(std::floor((v - origin) / size_));
    }
    const PointStore& points_;
    const TinState& tin_;
    double x0_ = 0, y0_ = 0, size_ = 1;
    std::map<std::pair<int64_t, int64_t>, std::vector<size_t>> buckets_;
};

// Vertices over ground farther than `limit` from their polyline's level, and the farthest.
struct OffGround {
    int64_t vertices = 0;
    double worst = 0.0;
};

inline OffGround CountOffGround(const PointStore& points, const TinState& tin,
                                const std::vector<ContourPolyline>& polylines, double limit) {
    const GroundIndex ground(points, tin);
    OffGround found;
    for (const ContourPolyline& line : polylines) {
        for (const Vertex2D& v : line.Pts) {
            double z = 0;
            if (!ground.Under(v.X, v.Y, z)) continue;
            const double off = std::fabs(z - line.Z);
            found.worst = std::max(found.worst, off);
            // A hair over the limit is the rounding of the ground's own interpolation.
            if (off > limit * (1 + 1e-9)) ++found.vertices;
        }
    }
    return found;
}

// Open polylines shorter than `length` with an end that lies on no boundary edge.
inline int64_t ShortFragmentsInside(const PointStore& points, const TinState& tin,
                                    const std::vector<ContourPolyline>& polylines, double length) {
    std::vector<ContourPolyline> short_ones;
    for (const ContourPolyline& line : polylines) {
        if (line.Pts.size() >= 2 && !Near(line.Pts.front(), line.Pts.back(), 0.001) &&
            PolylineLength(line) < length) {
            short_ones.push_back(line);
        }
    }
    int64_t count = 0;
    for (const ContourPolyline& line : short_ones) {
        count += OpenEndsInside(points, tin, {line}) > 0 ? 1 : 0;
    }
    return count;
}

}  // namespace morvex::testing
