#pragma once

// The reference for the triangulation: its algorithm written out step by step as the network's
// list is defined, with nothing made faster. Every insertion tests every triangle, lists the
// three edges of each bad one, blanks shared edges in pairs, drops the bad triangles, and
// appends one triangle per remaining edge; the super triangle's triangles go at the end. It is
// quadratic (about a second at 10^4 points) and exists only so that the fast triangulation can
// be compared with it, triangle for triangle.
//
// Its predicates are its own, not the production code's: the determinant in doubles, trusted
// only far beyond any rounding error, else decided in GMP rationals (exact for doubles), and
// always tested for arithmetic faults (a determinant or difference that is not finite in
// doubles). With Arithmetic::kPlainDoubles it decides instead by the sign of the double
// determinants alone, to measure what rounding does on degenerate input. GMP is linked by the
// test targets that use this header, never by the core. With `audit` it counts
// the insertions whose bad triangles do not form one region connected through edges, and those
// in which one edge belongs to three bad triangles: both mean the network was inconsistent.

#include <gmpxx.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "survey/point_store.h"
#include "tin/triangulation.h"
#include "util/checked.h"
#include "util/error.h"

namespace morvex::testing {

namespace literal_predicates {

// True when every nonzero magnitude lies between 1e-50 and 1e50: products of up to four such
// values neither overflow nor underflow, so the error bounds below hold.
inline bool Moderate(std::initializer_list<double> values) {
    bool moderate = true;
    for (const double v : values) {
        const double a = std::fabs(v);
        moderate &= a == 0.0 || (a >= 1e-50 && a <= 1e50);
    }
    return moderate;
}

inline int Sign(double v) { return (v > 0) - (v < 0); }

// The exact signs in rationals, kept out of line so that the filters stay small.
[[gnu::noinline]] inline int ExactOrient(double ax, double ay, double bx, double by, double cx,
                                         double cy) {
    const mpq_class det =
        (mpq_class(bx) - ax) * (mpq_class(cy) - ay) - (mpq_class(cx) - ax) * (mpq_class(by) - ay);
    return sgn(det);
}

[[gnu::noinline]] inline int ExactInCircle(double ax, double ay, double bx, double by, double cx,
                                           double cy, double dx, double dy) {
    const mpq_class adx = mpq_class(ax) - dx, ady = mpq_class(ay) - dy;
    const mpq_class bdx = mpq_class(bx) - dx, bdy = mpq_class(by) - dy;
    const mpq_class cdx = mpq_class(cx) - dx, cdy = mpq_class(cy) - dy;
    const mpq_class det = (adx * adx + ady * ady) * (bdx * cdy - cdx * bdy) -
                          (bdx * bdx + bdy * bdy) * (adx * cdy - cdx * ady) +
                          (cdx * cdx + cdy * cdy) * (adx * bdy - bdx * ady);
    return sgn(det);
}

[[noreturn]] [[gnu::noinline]] inline void ThrowOverflow(const char* test) {
    throw Error(std::string("arithmetic overflow in the triangulation's ") + test);
}

// The sign of (bx - ax)(cy - ay) - (cx - ax)(by - ay). The double value's rounding error is
// below 1e-15 of |left| + |right| (each difference, product and the subtraction round once);
// the filter trusts it only beyond 1e-12 of that. An infinite difference leaves the value
// infinite or NaN, so testing the value finds every overflow.
inline int Orient(double ax, double ay, double bx, double by, double cx, double cy) {
    const double bax = bx - ax, cay = cy - ay, cax = cx - ax, bay = by - ay;
    const double left = bax * cay;
    const double right = cax * bay;
    const double det = left - right;
    if (!std::isfinite(det)) ThrowOverflow("orientation test");
    if (std::fabs(det) > 1e-12 * (std::fabs(left) + std::fabs(right)) &&
        Moderate({bax, cay, cax, bay})) {
        return Sign(det);
    }
    return ExactOrient(ax, ay, bx, by, cx, cy);
}

// The sign of the in-circle determinant of a, b, c, d (positive: d inside the circle through the
// counter-clockwise a, b, c), filtered in the same way with a bound of 1e-10 of its permanent
// (the rounding error stays below about 1e-14 of it).
inline int InCircle(double ax, double ay, double bx, double by, double cx, double cy, double dx,
                    double dy) {
    const double adx = ax - dx, ady = ay - dy;
    const double bdx = bx - dx, bdy = by - dy;
    const double cdx = cx - dx, cdy = cy - dy;
    const double alift = adx * adx + ady * ady;
    const double blift = bdx * bdx + bdy * bdy;
    const double clift = cdx * cdx + cdy * cdy;
    const double bc = bdx * cdy, cb = cdx * bdy, ac = adx * cdy, ca = cdx * ady;
    const double ab = adx * bdy, ba = bdx * ady;
    const double det = alift * (bc - cb) - blift * (ac - ca) + clift * (ab - ba);
    if (!std::isfinite(det)) ThrowOverflow("in-circle test");
    const double permanent = alift * (std::fabs(bc) + std::fabs(cb)) +
                             blift * (std::fabs(ac) + std::fabs(ca)) +
                             clift * (std::fabs(ab) + std::fabs(ba));
    if (std::fabs(det) > 1e-10 * permanent && Moderate({adx, ady, bdx, bdy, cdx, cdy})) {
        return Sign(det);
    }
    return ExactInCircle(ax, ay, bx, by, cx, cy, dx, dy);
}

}  // namespace literal_predicates

class LiteralTriangulation {
  public:
    struct Edge {
        int32_t A = 0;
        int32_t B = 0;
    };

    enum class Arithmetic { kExact, kPlainDoubles };

    explicit LiteralTriangulation(PointStore& points, Arithmetic arithmetic = Arithmetic::kExact,
                                  bool audit = false)
        : Points(points), plain_doubles_(arithmetic == Arithmetic::kPlainDoubles), audit_(audit) {}

    void Triangulate() {
        MakeSuperTriangle();
        for (int32_t i = 1; i <= Points.PointCount(); ++i) {
            BadTriangle.assign(static_cast<size_t>(TriangleCount) + 1, 0);
            ClearEdges();
            for (int32_t j = 1; j <= TriangleCount; ++j) {
                const Triangle& t = Triangles[j - 1];
                if (InCircle(t.P1, t.P2, t.P3, i)) {
                    BadTriangle[j] = 1;
                    AddEdge(t.P1, t.P2);
                    AddEdge(t.P2, t.P3);
                    AddEdge(t.P3, t.P1);
                }
            }
            if (audit_) CountInconsistency();
            RemoveDuplicateEdges();
            CompactEdges();
            RemoveBadTriangles();
            for (int32_t k = 1; k <= EdgeCount; ++k) {
                AddTriangle(Edges[k - 1].A, Edges[k - 1].B, i);
            }
        }
        RemoveSuperTriangles();
    }

    void MakeSuperTriangle() {
        const double dx = CheckFinite(Points.MaxX - Points.MinX, "dx");
        const double dy = CheckFinite(Points.MaxY - Points.MinY, "dy");
        const double dmax = dx > dy ? dx : dy;
        const double cx = CheckFinite((Points.MinX + Points.MaxX) / 2, "cx");
        const double cy = CheckFinite((Points.MinY + Points.MaxY) / 2, "cy");
        const int32_t n = Points.PointCount();
        Points.Resize(n + 3);
        SuperV1 = n + 1;
        SuperV2 = n + 2;
        SuperV3 = n + 3;
        Points[SuperV1] = {CheckFinite(cx - 20 * dmax, "super"), CheckFinite(cy - dmax, "super"),
                           0.0};
        Points[SuperV2] = {cx, CheckFinite(cy + 20 * dmax, "super"), 0.0};
        Points[SuperV3] = {CheckFinite(cx + 20 * dmax, "super"), CheckFinite(cy - dmax, "super"),
                           0.0};
        ClearTriangles();
        AddTriangle(SuperV1, SuperV2, SuperV3);
    }

    bool InCircle(int32_t a, int32_t b, int32_t c, int32_t d) const {
        if (!plain_doubles_) {
            return literal_predicates::InCircle(Points[a].X, Points[a].Y, Points[b].X, Points[b].Y,
                                                Points[c].X, Points[c].Y, Points[d].X,
                                                Points[d].Y) > 0;
        }
        const double adx = Points[a].X - Points[d].X, ady = Points[a].Y - Points[d].Y;
        const double bdx = Points[b].X - Points[d].X, bdy = Points[b].Y - Points[d].Y;
        const double cdx = Points[c].X - Points[d].X, cdy = Points[c].Y - Points[d].Y;
        const double det = (adx * adx + ady * ady) * (bdx * cdy - cdx * bdy) -
                           (bdx * bdx + bdy * bdy) * (adx * cdy - cdx * ady) +
                           (cdx * cdx + cdy * cdy) * (adx * bdy - bdx * ady);
        return det > 0;
    }

    // The sign of the orientation determinant (the only use of its value).
    int Orient2D(int32_t a, int32_t b, int32_t c) const {
        if (!plain_doubles_) {
            return literal_predicates::Orient(Points[a].X, Points[a].Y, Points[b].X, Points[b].Y,
                                              Points[c].X, Points[c].Y);
        }
        const double det = (Points[b].X - Points[a].X) * (Points[c].Y - Points[a].Y) -
                           (Points[c].X - Points[a].X) * (Points[b].Y - Points[a].Y);
        return (det > 0) - (det < 0);
    }

    void EnsureCCW(int32_t& a, int32_t& b, int32_t& c) const {
        if (Orient2D(a, b, c) < 0) std::swap(b, c);
    }

    void AddTriangle(int32_t a, int32_t b, int32_t c) {
        EnsureCCW(a, b, c);
        TriangleCount = CheckedAdd(TriangleCount, 1, "TriangleCount");
        Triangles.push_back(Triangle{a, b, c});
    }

    void AddEdge(int32_t a, int32_t b) {
        EdgeCount = CheckedAdd(EdgeCount, 1, "EdgeCount");
        Edges.push_back(Edge{a, b});
    }

    void ClearEdges() {
        EdgeCount = 0;
        std::vector<Edge>().swap(Edges);
    }

    void ClearTriangles() {
        TriangleCount = 0;
        std::vector<Triangle>().swap(Triangles);
    }

    static bool SameEdge(int32_t a1, int32_t b1, int32_t a2, int32_t b2) {
        return (b1 == a2 && a1 == b2) || (a1 == a2 && b1 == b2);
    }

    void RemoveDuplicateEdges() {
        for (int32_t i = 1; i <= EdgeCount - 1; ++i) {
            if (Edges[i - 1].A == 0) continue;
            for (int32_t j = i + 1; j <= EdgeCount; ++j) {
                if (Edges[j - 1].A == 0) continue;
                if (SameEdge(Edges[i - 1].A, Edges[i - 1].B, Edges[j - 1].A, Edges[j - 1].B)) {
                    Edges[i - 1] = Edge{0, 0};
                    Edges[j - 1] = Edge{0, 0};
                }
            }
        }
    }

    void CompactEdges() {
        std::vector<Edge> kept;
        for (int32_t k = 1; k <= EdgeCount; ++k) {
            if (Edges[k - 1].A != 0) kept.push_back(Edges[k - 1]);
        }
        EdgeCount = static_cast<int32_t>(kept.size());
        Edges.swap(kept);
        if (EdgeCount == 0) std::vector<Edge>().swap(Edges);
    }

    void RemoveBadTriangles() {
        std::vector<Triangle> kept;
        kept.reserve(static_cast<size_t>(TriangleCount));
        for (int32_t j = 1; j <= TriangleCount; ++j) {
            if (!BadTriangle[j]) kept.push_back(Triangles[j - 1]);
        }
        TriangleCount = static_cast<int32_t>(kept.size());
        Triangles.swap(kept);
        if (TriangleCount == 0) std::vector<Triangle>().swap(Triangles);
    }

    void RemoveSuperTriangles() {
        std::vector<Triangle> kept;
        for (int32_t j = 1; j <= TriangleCount; ++j) {
            const Triangle& t = Triangles[j - 1];
            const auto super = [&](int32_t v) {
                return v == SuperV1 || v == SuperV2 || v == SuperV3;
            };
            if (!super(t.P1) && !super(t.P2) && !super(t.P3)) kept.push_back(t);
        }
        TriangleCount = static_cast<int32_t>(kept.size());
        Triangles.swap(kept);
        if (TriangleCount == 0) std::vector<Triangle>().swap(Triangles);
    }

    PointStore& Points;
    std::vector<Triangle> Triangles;  // Triangles[j - 1] is triangle j
    int32_t TriangleCount = 0;
    std::vector<Edge> Edges;  // Edges[k - 1] is edge k
    int32_t EdgeCount = 0;
    std::vector<char> BadTriangle;  // positions 1..TriangleCount
    int32_t SuperV1 = 0, SuperV2 = 0, SuperV3 = 0;

    // Insertions whose bad triangles are not one edge-connected region, and insertions in which
    // an edge belongs to three or more bad triangles (counted with `audit` only).
    int64_t disconnected_insertions = 0;
    int64_t overclaimed_edge_insertions = 0;

  private:
    void CountInconsistency() {
        // Edges of the bad triangles, by their two ends, and the bad triangles along each.
        std::map<std::pair<int32_t, int32_t>, std::vector<int32_t>> owners;
        std::vector<int32_t> bad;
        for (int32_t j = 1; j <= TriangleCount; ++j) {
            if (!BadTriangle[j]) continue;
            const Triangle& t = Triangles[j - 1];
            const int32_t v[3] = {t.P1, t.P2, t.P3};
            for (int e = 0; e < 3; ++e) {
                const int32_t a = v[e], b = v[(e + 1) % 3];
                owners[{std::min(a, b), std::max(a, b)}].push_back(j);
            }
            bad.push_back(j);
        }
        if (bad.empty()) return;
        bool overclaimed = false;
        std::map<int32_t, int32_t> parent;
        for (const int32_t j : bad) parent[j] = j;
        const auto find = [&](int32_t j) {
            while (parent[j] != j) j = parent[j] = parent[parent[j]];
            return j;
        };
        for (const auto& [edge, list] : owners) {
            if (list.size() >= 3) overclaimed = true;
            for (size_t k = 1; k < list.size(); ++k) parent[find(list[k])] = find(list[0]);
        }
        const int32_t root = find(bad.front());
        const bool connected =
            std::all_of(bad.begin(), bad.end(), [&](int32_t j) { return find(j) == root; });
        if (!connected) ++disconnected_insertions;
        if (overclaimed) ++overclaimed_edge_insertions;
    }

    bool plain_doubles_;
    bool audit_;
};

// The reference network of a store's points, as the fast triangulation leaves it in TinState.
inline std::vector<Triangle> LiteralTriangles(PointStore& points) {
    LiteralTriangulation literal(points);
    literal.Triangulate();
    return literal.Triangles;
}

}  // namespace morvex::testing
