// Incremental Delaunay triangulation (Bowyer–Watson) inside a super triangle, in file order.
//
// The network's list is defined by a full scan: each insertion tests every triangle with the
// strict in-circle test, removes the bad ones, keeps the others in their order, and appends one
// new triangle for each edge of a bad triangle whose other side is not bad, taking the bad
// triangles in list order and, inside one, the edges P1–P2, P2–P3, P3–P1. This file builds the
// same list in close to linear time:
//
// - The bad triangles of an insertion form one region connected through edges, around the
//   new point. This holds because the predicates are exact, the test is strict and every
//   point lies strictly inside the super triangle: the network before the insertion is then a
//   Delaunay triangulation of the points so far and the super vertices, and the triangles whose
//   open circumcircles hold the new point form a star-shaped cavity containing it, with no
//   vertex inside and every boundary edge strictly visible from the point. So the cavity grown
//   from the triangle containing the point, through neighbours with the same in-circle test,
//   is exactly the set the full scan finds, each of its boundary edges is the single copy the
//   scan's pairwise blanking leaves, and every new triangle (A, B, i) already turns
//   counter-clockwise, so the orientation rule keeps A, B, i as listed. A point on an earlier
//   point lies on, never inside, the circles of the triangles around it: no triangle is bad
//   and nothing changes.
// - List order is creation order with the removed triangles left out, because survivors keep
//   their order and new triangles go to the end. A triangle created while inserting point i has
//   i as its largest vertex that is not a super vertex (its other vertices came earlier), so
//   (largest real vertex, position among that insertion's new triangles) is its place in the
//   list. Slots of removed triangles are reused at once by the same insertion's new ones, which
//   are near them, and one counting sort at the end puts the survivors in list order. The
//   cavity's growth and fan: cavity.h; the final sort: list_order.h.
// - Points are located by a visibility walk with exact orientation tests from a triangle near
//   the point. Before the insertions, each point is given a near point earlier in the file:
//   the previous point when it lies in the same or the next grid cell (a file in survey or
//   row order), else the nearest earlier point among its cell and the eight around it (a file
//   in random order). One of that point's triangles, kept beside its position, is the start,
//   a step or two from the triangle wanted. Points with neither, mostly the first ones of a
//   random file, start from a pyramid of grids over the extents that remembers a recent
//   triangle per cell. A walk from the previous point alone would collapse on randomly ordered
//   files. The first edge tried is chosen at random, which makes the walk end even on
//   cocircular points; which of several triangles holding a point on an edge or vertex it
//   finds does not change the cavity. The grid, the pyramid and the walk: point_location.h;
//   the near points: near_earlier.h.
// - Memory, not arithmetic, bounds the speed on large files in random order: each insertion
//   lands somewhere else. Points are therefore renumbered by grid cell (tiles of 8 by 8 cells
//   in memory), each cell owns the slots of the triangles that its points' insertions add,
//   large arrays ask for 2 MiB pages, and the insertion loop asks for the memory of the next
//   insertions a few steps ahead (the near point's triangle, then two rings around it:
//   insertion_prefetch.h).
//
// When rounding leaves the super triangle flat or a point on or outside it (extents only a few
// units in the last place wide), none of this holds; the points are then inserted by the full
// scan itself.

#include "tin/triangulation.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "survey/load_points.h"
#include "tin/cavity.h"
#include "tin/insertion_network.h"
#include "tin/insertion_prefetch.h"
#include "tin/list_order.h"
#include "tin/point_location.h"
#include "util/checked.h"

namespace morvex {
namespace {

using tin::Bytes;
using tin::kEdgesList;
using tin::kTrianglesList;

// The fast insertion: builds the same list as the full scan over the store's points, given the
// super triangle that MakeSuperTriangle made and a store whose points it strictly encloses. It
// strings the parts together: the points arranged by grid cell with their near earlier points
// (point_location.h, near_earlier.h), then for each point in file order the prefetching of the
// next insertions (insertion_prefetch.h), the walk to the triangle holding it and the cavity
// replaced by the fan around it (cavity.h), and at the end the triangles put in list order
// (list_order.h).
class Inserter {
  public:
    Inserter(const PointStore& points, const TinState& tin, PredicateMode mode,
             TriangulationStats& stats)
        : grid_(WithinSlotNumbers(points)), mode_(mode), stats_(stats) {
        net_.n = points.VertexCount();
        NotePeak(tin::ArrangeByCell(points, grid_, net_));
        tin::AssignHuge(net_.slots, 2 * static_cast<size_t>(net_.n) + 1,
                        tin::Slot{{-1, -1, -1}, {-1, -1, -1}, 0, 0});
        const Triangle& super = tin.Triangles.front();
        net_.slots[0] =
            tin::Slot{{net_.Internal(super.P1), net_.Internal(super.P2), net_.Internal(super.P3)},
                      {-1, -1, -1},
                      0,
                      0};
    }

    void InsertAll() {
        for (int32_t i = 1; i <= net_.n; ++i) {
            tin::PrefetchInsertions(net_, grid_, i);
            Insert(i);
        }
        NotePeak(0);
    }

    // Replaces the list with the surviving triangles that have no super vertex, in list order.
    void Emit(TinState& tin) {
        grid_.Release();
        std::vector<int32_t>().swap(net_.internal_of);
        std::vector<int32_t>().swap(net_.near);
        const size_t held = tin::EmitInListOrder(net_, tin);
        stats_.peak_bytes = std::max(stats_.peak_bytes, held + cavity_.StorageBytes());
    }

  private:
    // Slots have 32-bit numbers, two per point: beyond 2^30 points the list itself could pass
    // the largest count, and that error is raised before any work.
    static const PointStore& WithinSlotNumbers(const PointStore& points) {
        CheckedAdd(2 * static_cast<int64_t>(points.VertexCount()), 1, kTrianglesList);
        return points;
    }

    // One insertion, kept out of the loop so that the loop stays small around the prefetches.
    [[gnu::noinline]] void Insert(int32_t i) {
        const int32_t v = net_.internal_of[i];
        const tin::Plan p = net_.xy[v];
        const int32_t q = net_.near[i];
        const int32_t start = q >= 0 && net_.xy[q].triangle >= 0 ? net_.xy[q].triangle
                                                                 : grid_.StartTriangle(p.X, p.Y);
        const int32_t first = tin::Locate(net_, start, p, mode_, rng_, stats_.walk_steps);
        net_.xy[v].triangle = first;
        const tin::Slot& holder = net_.slots[first];
        if (!InCircle(net_.xy[holder.v[0]], net_.xy[holder.v[1]], net_.xy[holder.v[2]], p, mode_)) {
            // Only a point on a vertex of the triangle that holds it is on no circle's inside.
            assert(std::any_of(std::begin(holder.v), std::end(holder.v), [&](int32_t u) {
                return net_.xy[u].X == p.X && net_.xy[u].Y == p.Y;
            }));
            return;
        }
        int32_t& pool = grid_.Finest(grid_.FinestCell(p.X, p.Y)).next_slot;
        const int32_t fan = cavity_.Replace(net_, v, first, pool, live_, mode_, stats_);
        net_.xy[v].triangle = fan;
        grid_.Remember(p.X, p.Y, fan);
    }

    void NotePeak(size_t extra) {
        const size_t bytes = Bytes(net_.slots) + Bytes(net_.xy) + Bytes(net_.internal_of) +
                             Bytes(net_.near) + grid_.StorageBytes() + cavity_.StorageBytes() +
                             extra;
        stats_.peak_bytes = std::max(stats_.peak_bytes, bytes);
    }

    tin::PointGrid grid_;
    tin::Network net_;
    tin::Cavity cavity_;
    PredicateMode mode_;
    TriangulationStats& stats_;
    int32_t live_ = 1;
    uint32_t rng_ = 12345u;
};

// The insertion exactly as the network's list is defined: every triangle tested, the edges of
// the bad ones listed, shared edges blanked in pairs, the bad triangles dropped and one
// triangle appended per remaining edge. Quadratic; used only when the super triangle does not
// strictly enclose the points.
void InsertByFullScan(const PointStore& points, TinState& tin, PredicateMode mode,
                      TriangulationStats& stats) {
    struct Edge {
        int32_t A;
        int32_t B;
    };
    std::vector<Edge> edges;
    std::vector<char> bad;
    std::vector<Triangle> kept;
    for (int32_t i = 1; i <= points.VertexCount(); ++i) {
        const PointXYZ& p = points[i];
        bad.assign(tin.Triangles.size(), 0);
        edges.clear();
        for (size_t j = 0; j < tin.Triangles.size(); ++j) {
            const Triangle& t = tin.Triangles[j];
            if (!InCircle(points[t.P1], points[t.P2], points[t.P3], p, mode)) continue;
            bad[j] = 1;
            CheckedAdd(static_cast<int64_t>(edges.size()), 3, kEdgesList);
            edges.push_back({t.P1, t.P2});
            edges.push_back({t.P2, t.P3});
            edges.push_back({t.P3, t.P1});
        }
        for (size_t a = 0; a + 1 < edges.size(); ++a) {
            if (edges[a].A == 0) continue;
            for (size_t b = a + 1; b < edges.size(); ++b) {
                if (edges[b].A == 0) continue;
                const bool same = (edges[a].B == edges[b].A && edges[a].A == edges[b].B) ||
                                  (edges[a].A == edges[b].A && edges[a].B == edges[b].B);
                if (same) edges[a] = edges[b] = Edge{0, 0};
            }
        }
        std::erase_if(edges, [](const Edge& e) { return e.A == 0; });
        kept.clear();
        for (size_t j = 0; j < tin.Triangles.size(); ++j) {
            if (!bad[j]) kept.push_back(tin.Triangles[j]);
        }
        stats.bad_triangles += static_cast<int64_t>(tin.Triangles.size() - kept.size());
        if (kept.size() != tin.Triangles.size()) ++stats.inserted;
        tin.Triangles.swap(kept);
        for (const Edge& e : edges) AddTriangle(points, tin, e.A, e.B, i, mode);
        stats.peak_bytes = std::max(stats.peak_bytes,
                                    Bytes(tin.Triangles) + Bytes(kept) + Bytes(edges) + Bytes(bad));
    }
}

// True when the super triangle turns counter-clockwise and holds every point strictly inside:
// the corners of the points' bounding box are strictly inside it. Decided exactly and without
// fault checks, since these tests are not the network's own.
bool EnclosesStrictly(const PointStore& points, const TinState& tin) {
    const PredicateMode mode{.check_faults = false, .filter = false};
    const int32_t n = points.VertexCount();
    if (n == 0) return true;
    double min_x = points[1].X, max_x = min_x, min_y = points[1].Y, max_y = min_y;
    for (int32_t i = 2; i <= n; ++i) {
        min_x = std::min(min_x, points[i].X);
        max_x = std::max(max_x, points[i].X);
        min_y = std::min(min_y, points[i].Y);
        max_y = std::max(max_y, points[i].Y);
    }
    const Triangle& s = tin.Triangles.front();
    const int32_t v[3] = {s.P1, s.P2, s.P3};
    for (const auto& [x, y] : {std::pair{min_x, min_y}, std::pair{max_x, min_y},
                               std::pair{max_x, max_y}, std::pair{min_x, max_y}}) {
        const PointXYZ corner{x, y, 0.0};
        for (int e = 0; e < 3; ++e) {
            if (Orient2D(points[v[e]], points[v[(e + 1) % 3]], corner, mode) <= 0) return false;
        }
    }
    return true;
}

}  // namespace

void MakeSuperTriangle(PointStore& points, TinState& tin) {
    const double dx = CheckFinite(points.MaxX - points.MinX, "the extents' width");
    const double dy = CheckFinite(points.MaxY - points.MinY, "the extents' height");
    const double dmax = dx > dy ? dx : dy;
    const double cx = CheckFinite((points.MinX + points.MaxX) / 2, "the extents' centre X");
    const double cy = CheckFinite((points.MinY + points.MaxY) / 2, "the extents' centre Y");
    const int32_t n = points.VertexCount();
    points.Resize(CheckedAdd(n, 3, "the point list"));
    tin.SuperV1 = n + 1;
    tin.SuperV2 = n + 2;
    tin.SuperV3 = n + 3;
    constexpr const char* kWhat = "a super-triangle vertex";
    points[tin.SuperV1] = {CheckFinite(cx - 20 * dmax, kWhat), CheckFinite(cy - dmax, kWhat), 0.0};
    points[tin.SuperV2] = {cx, CheckFinite(cy + 20 * dmax, kWhat), 0.0};
    points[tin.SuperV3] = {CheckFinite(cx + 20 * dmax, kWhat), CheckFinite(cy - dmax, kWhat), 0.0};
    std::vector<Triangle>().swap(tin.Triangles);
    // One orientation test, decided exactly whatever the magnitudes.
    AddTriangle(points, tin, tin.SuperV1, tin.SuperV2, tin.SuperV3, PredicateMode{});
}

void EnsureCCW(const PointStore& points, int32_t& a, int32_t& b, int32_t& c, PredicateMode mode) {
    if (Orient2D(points[a], points[b], points[c], mode) < 0) std::swap(b, c);
}

void AddTriangle(const PointStore& points, TinState& tin, int32_t a, int32_t b, int32_t c,
                 PredicateMode mode) {
    EnsureCCW(points, a, b, c, mode);
    CheckedAdd(tin.TriangleCount(), 1, kTrianglesList);
    tin.Triangles.push_back(Triangle{a, b, c});
}

void RemoveSuperTriangles(TinState& tin) {
    const auto is_super = [&](int32_t v) {
        return v == tin.SuperV1 || v == tin.SuperV2 || v == tin.SuperV3;
    };
    const auto touches = [&](const Triangle& t) {
        return is_super(t.P1) || is_super(t.P2) || is_super(t.P3);
    };
    tin.SuperTriangles.clear();
    for (const Triangle& t : tin.Triangles) {
        if (touches(t)) tin.SuperTriangles.push_back(t);
    }
    std::erase_if(tin.Triangles, touches);
    if (tin.Triangles.empty()) std::vector<Triangle>().swap(tin.Triangles);
}

namespace {

void BuildNetwork(PointStore& points, TinState& tin, TriangulationStats& stats) {
    MakeSuperTriangle(points, tin);
    const PredicateMode mode = PredicateModeFor(points);
    if (!EnclosesStrictly(points, tin)) {
        stats.full_scan = true;
        InsertByFullScan(points, tin, mode, stats);
        RemoveSuperTriangles(tin);
        return;
    }
    Inserter inserter(points, tin, mode, stats);
    inserter.InsertAll();
    inserter.Emit(tin);
}

}  // namespace

void Triangulate(PointStore& points, TinState& tin, TriangulationStats& stats) {
    stats = TriangulationStats{};
    try {
        BuildNetwork(points, tin, stats);
    } catch (const ArithmeticFault& fault) {
        // Only plan coordinates far beyond any survey's (about 1e75 and more) make this
        // arithmetic fail, and the message alone would not tell which line of the file holds
        // one: the load noted the one farthest from 0.
        const std::string where = FarthestCoordinateText(points.Report);
        if (where.empty()) throw;
        throw ArithmeticFault(std::string(fault.what()) + "; " + where);
    }
}

void Triangulate(PointStore& points, TinState& tin) {
    TriangulationStats stats;
    Triangulate(points, tin, stats);
}

}  // namespace morvex
