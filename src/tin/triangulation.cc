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
//   cocircular points; of the two triangles that hold a point on an edge it takes the one in
//   the lower slot, so that the order in which the cavity grows, and with it the slots of the
//   new triangles, does not depend on the walk. The grid, the pyramid and the walk:
//   point_location.h; the near points: near_earlier.h.
// - Memory, not arithmetic, bounds the speed on large files in random order: each insertion
//   lands somewhere else. Points are therefore renumbered by grid cell (tiles of 8 by 8 cells
//   in memory), each cell owns the slots of the triangles that its points' insertions add,
//   large arrays ask for 2 MiB pages, and the insertion loop asks for the memory of the next
//   insertions a few steps ahead (the near point's triangle, then two rings around it:
//   insertion_prefetch.h).
// - On several threads (TriangulationOptions), after the first points, the points go in by
//   rounds: in each, the points of a window whose cavities touch no earlier point's cavity go
//   in at once, which builds the network of the file order slot for slot
//   (insertion_rounds.h). Where consecutive points touch each other (files in survey or row
//   order), stretches of points go in on one thread.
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
#include "tin/insert_point.h"
#include "tin/insertion_network.h"
#include "tin/insertion_prefetch.h"
#include "tin/insertion_rounds.h"
#include "tin/list_order.h"
#include "tin/point_location.h"
#include "util/checked.h"
#include "util/processor_count.h"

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
    // threads: 1, or the threads that insert in rounds after the first serial_points points.
    Inserter(const PointStore& points, const TinState& tin, PredicateMode mode, int threads,
             int32_t serial_points, TriangulationStats& stats)
        : grid_(WithinSlotNumbers(points)), mode_(mode), stats_(stats) {
        net_.n = points.VertexCount();
        serial_ = net_.n;
        threads_ = 1;
        if (threads > 1 && !mode.check_faults && net_.n <= tin::kMaxPointsForRounds &&
            net_.n > serial_points) {
            serial_ = std::max(serial_points, 0);
            threads_ = threads;
        }
        stats_.threads = threads_;
        NotePeak(tin::ArrangeByCell(points, grid_, net_, threads_));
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
        for (int32_t i = 1; i <= serial_; ++i) {
            tin::PrefetchInsertions(net_, grid_, i);
            Insert(i);
        }
        size_t rounds = 0;
        if (serial_ < net_.n) {
            rounds = tin::InsertInRounds(net_, grid_, cavity_, serial_ + 1,
                                         2 * static_cast<uint32_t>(serial_) + 2, threads_, mode_,
                                         live_, rng_, stats_);
        }
        NotePeak(rounds);
    }

    // Replaces the list with the surviving triangles that have no super vertex, in list order.
    void Emit(TinState& tin) {
        grid_.Release();
        std::vector<int32_t>().swap(net_.internal_of);
        std::vector<int32_t>().swap(net_.near);
        std::vector<int32_t>().swap(net_.pool_of);
        const size_t held = tin::EmitInListOrder(net_, tin, threads_);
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
    // Stamps grow with the file: 2i, and 2i + 1 for the bad triangles.
    [[gnu::noinline]] void Insert(int32_t i) {
        tin::InsertPoint(
            net_, grid_, cavity_, i, 2 * static_cast<uint32_t>(i),
            [&](int32_t v, const tin::Plan& p) -> int32_t& {
                int32_t& next = grid_.Finest(grid_.FinestCell(p.X, p.Y)).next_slot;
                assert(net_.pool_of.empty() || net_.pool_of[v] == next);
                (void)v;
                return next;
            },
            live_, mode_, rng_, stats_);
    }

    void NotePeak(size_t extra) {
        const size_t bytes = Bytes(net_.slots) + Bytes(net_.xy) + Bytes(net_.internal_of) +
                             Bytes(net_.near) + Bytes(net_.pool_of) + grid_.StorageBytes() +
                             cavity_.StorageBytes() + extra;
        stats_.peak_bytes = std::max(stats_.peak_bytes, bytes);
    }

    tin::PointGrid grid_;
    tin::Network net_;
    tin::Cavity cavity_;
    PredicateMode mode_;
    TriangulationStats& stats_;
    int32_t serial_ = 0;  // the points inserted in file order on this thread
    int threads_ = 1;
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

void BuildNetwork(PointStore& points, TinState& tin, TriangulationStats& stats,
                  const TriangulationOptions& options) {
    MakeSuperTriangle(points, tin);
    const PredicateMode mode = PredicateModeFor(points);
    if (!EnclosesStrictly(points, tin)) {
        stats.full_scan = true;
        InsertByFullScan(points, tin, mode, stats);
        RemoveSuperTriangles(tin);
        return;
    }
    Inserter inserter(points, tin, mode, TriangulationThreads(options.threads),
                      options.serial_points, stats);
    inserter.InsertAll();
    inserter.Emit(tin);
}

}  // namespace

int TriangulationThreads(int threads) {
    if (threads > 0) return threads;
    return std::clamp(UsableProcessorCount(), 1, 8);
}

void Triangulate(PointStore& points, TinState& tin, TriangulationStats& stats,
                 const TriangulationOptions& options) {
    stats = TriangulationStats{};
    try {
        BuildNetwork(points, tin, stats, options);
    } catch (const ArithmeticFault& fault) {
        // Only plan coordinates far beyond any survey's (about 1e75 and more) make this
        // arithmetic fail, and the message alone would not tell which line of the file holds
        // one: the load noted the one farthest from 0.
        const std::string where = FarthestCoordinateText(points.Report);
        if (where.empty()) throw;
        throw ArithmeticFault(std::string(fault.what()) + "; " + where);
    }
}

void Triangulate(PointStore& points, TinState& tin, TriangulationStats& stats) {
    Triangulate(points, tin, stats, TriangulationOptions{});
}

void Triangulate(PointStore& points, TinState& tin, const TriangulationOptions& options) {
    TriangulationStats stats;
    Triangulate(points, tin, stats, options);
}

void Triangulate(PointStore& points, TinState& tin) {
    TriangulationStats stats;
    Triangulate(points, tin, stats);
}

}  // namespace morvex
