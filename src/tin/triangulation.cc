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
//   are near them, and one counting sort at the end puts the survivors in list order.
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
//   finds does not change the cavity.
// - Memory, not arithmetic, bounds the speed on large files in random order: each insertion
//   lands somewhere else. Points are therefore renumbered by grid cell (tiles of 8 by 8 cells
//   in memory), each cell owns the slots of the triangles that its points' insertions add,
//   large arrays ask for 2 MiB pages, and the insertion loop asks for the memory of the next
//   insertions a few steps ahead (the near point's triangle, then two rings around it).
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

#include "util/checked.h"
#include "util/memory_hint.h"

namespace morvex {
namespace {

constexpr const char* kTrianglesList = "the triangle list";
constexpr const char* kEdgesList = "the edge list";

// Storage bytes of a vector's capacity.
template <class T>
size_t Bytes(const std::vector<T>& v) {
    return v.capacity() * sizeof(T);
}

// Asks for 2 MiB pages under a large array: the insertion touches its storage all over.
template <class T>
void AdviseHugePages(const std::vector<T>& v) {
    morvex::AdviseHugePages(v.data(), Bytes(v));
}

// Sizes a large array, asking first for 2 MiB pages under it.
template <class T>
void AssignHuge(std::vector<T>& v, size_t size, const T& value) {
    v.clear();
    v.reserve(size);
    AdviseHugePages(v);
    v.assign(size, value);
}

// A point as the triangulation reads it: its plan position, its store entry and, once inserted,
// one of its triangles. They sit side by side because whenever the position is read the other
// two are wanted too: the list order of a triangle follows from its vertices' entries, and the
// triangles of a cavity's vertices are renewed by the insertion.
struct Plan {
    double X;
    double Y;
    int32_t entry;
    int32_t triangle = -1;
};
static_assert(sizeof(Plan) == 24);

// The fast insertion: builds the same list as the full scan over the store's points, given the
// super triangle that MakeSuperTriangle made and a store whose points it strictly encloses.
class Inserter {
  public:
    Inserter(const PointStore& points, const TinState& tin, PredicateMode mode,
             TriangulationStats& stats)
        : n_(points.PointCount()), mode_(mode), stats_(stats) {
        // Slots have 32-bit numbers, two per point: beyond 2^30 points the list itself could
        // pass the largest count, and that error is raised before any work.
        CheckedAdd(2 * static_cast<int64_t>(n_), 1, kTrianglesList);
        BuildGrid(points);
        Arrange(points);
        const Triangle& super = tin.Triangles.front();
        slots_[0] =
            Slot{{Internal(super.P1), Internal(super.P2), Internal(super.P3)}, {-1, -1, -1}, 0, 0};
    }

    void InsertAll() {
        for (int32_t i = 1; i <= n_; ++i) {
            Prefetch(i);
            Insert(i);
        }
        NotePeak(0);
    }

    // A triangle at the near earlier point of point i, where its insertion will start.
    int32_t ExpectedStart(int32_t i) const {
        const int32_t q = near_[i];
        return q >= 0 ? xy_[q].triangle : -1;
    }

    // Asks for the memory of insertions i + 2 to i + 20, each stage reading only what an
    // earlier stage asked for: the point and its near point, the start triangle and the cell,
    // the start's vertices and neighbours and the cell's next slot, the ring beyond, and the
    // vertices of the ring after that. The insertions in between rarely change those parts of
    // the network in a random file, and in an ordered one the memory is already at hand. Only
    // hints: nothing here changes what an insertion does. (Forced inline: GCC drops a
    // prefetch-only function as free of effects before inlining it.)
    [[gnu::always_inline]] void Prefetch(int32_t i) {
        constexpr int32_t kD0 = 20, kD1 = 14, kD2 = 9, kD3 = 5, kD4 = 2;
        if (i + kD0 <= n_) {
            __builtin_prefetch(&xy_[internal_of_[i + kD0]]);
            const int32_t q = near_[i + kD0];
            if (q >= 0) __builtin_prefetch(&xy_[q]);
        }
        if (i + kD1 <= n_) {
            const int32_t t = ExpectedStart(i + kD1);
            if (t >= 0) __builtin_prefetch(&slots_[t]);
            const Plan& p = xy_[internal_of_[i + kD1]];
            __builtin_prefetch(&finest_[FinestCell(p.X, p.Y)]);
        }
        if (i + kD2 <= n_) {
            const int32_t t = ExpectedStart(i + kD2);
            if (t >= 0) {
                const Slot& s = slots_[t];
                for (int e = 0; e < 3; ++e) {
                    __builtin_prefetch(&xy_[s.v[e]]);
                    if (s.n[e] >= 0) __builtin_prefetch(&slots_[s.n[e]]);
                }
            }
            const Plan& p = xy_[internal_of_[i + kD2]];
            __builtin_prefetch(&slots_[finest_[FinestCell(p.X, p.Y)].next_slot], 1);
        }
        if (i + kD3 <= n_) {
            const int32_t t = ExpectedStart(i + kD3);
            if (t >= 0) {
                for (const int32_t nb : slots_[t].n) {
                    if (nb < 0) continue;
                    const Slot& ns = slots_[nb];
                    for (int e = 0; e < 3; ++e) {
                        __builtin_prefetch(&xy_[ns.v[e]]);
                        if (ns.n[e] >= 0 && ns.n[e] != t) __builtin_prefetch(&slots_[ns.n[e]]);
                    }
                }
            }
        }
        if (i + kD4 <= n_) {
            const int32_t t = ExpectedStart(i + kD4);
            if (t >= 0) {
                for (const int32_t nb : slots_[t].n) {
                    if (nb < 0) continue;
                    for (const int32_t nb2 : slots_[nb].n) {
                        if (nb2 < 0 || nb2 == t) continue;
                        for (const int32_t u : slots_[nb2].v) __builtin_prefetch(&xy_[u]);
                    }
                }
            }
        }
    }

    // Replaces the list with the surviving triangles that have no super vertex, in list order.
    void Emit(TinState& tin) {
        std::vector<int32_t>().swap(grid_);
        std::vector<CellState>().swap(finest_);
        std::vector<int32_t>().swap(internal_of_);
        std::vector<int32_t>().swap(near_);
        // Counting sort by the inserting point, which is the third vertex of every triangle that
        // an insertion made and its largest entry, then by position in that insertion's
        // emission; the buckets hold about two triangles each.
        const auto largest = [&](const Slot& s) {
            assert(xy_[s.v[2]].entry > std::max(xy_[s.v[0]].entry, xy_[s.v[1]].entry));
            return xy_[s.v[2]].entry;
        };
        const auto listed = [&](const Slot& s) {
            return s.v[0] >= 0 && s.v[0] < n_ && s.v[1] < n_ && s.v[2] < n_;
        };
        std::vector<int32_t> start(static_cast<size_t>(n_) + 2, 0);
        int64_t total = 0;
        for (const Slot& s : slots_) {
            if (!listed(s)) continue;
            ++start[static_cast<size_t>(largest(s)) + 1];
            ++total;
        }
        for (size_t m = 1; m < start.size(); ++m) start[m] += start[m - 1];
        std::vector<Triangle> out(static_cast<size_t>(total));
        std::vector<int32_t> order(static_cast<size_t>(total));
        for (const Slot& s : slots_) {
            if (!listed(s)) continue;
            const int32_t pos = start[static_cast<size_t>(largest(s))]++;
            out[pos] = Triangle{xy_[s.v[0]].entry, xy_[s.v[1]].entry, xy_[s.v[2]].entry};
            order[pos] = s.k;
        }
        NotePeak(Bytes(start) + Bytes(out) + Bytes(order));
        // After placing, start[m] is the end of bucket m and start[m - 1] its beginning.
        std::vector<std::pair<int32_t, Triangle>> big;
        for (int32_t m = 1; m <= n_; ++m) {
            const int32_t begin = start[m - 1];
            const int32_t end = start[m];
            if (end - begin <= 32) {
                for (int32_t a = begin + 1; a < end; ++a) {
                    const int32_t key = order[a];
                    const Triangle t = out[a];
                    int32_t b = a;
                    for (; b > begin && order[b - 1] > key; --b) {
                        order[b] = order[b - 1];
                        out[b] = out[b - 1];
                    }
                    order[b] = key;
                    out[b] = t;
                }
            } else {
                big.clear();
                for (int32_t a = begin; a < end; ++a) big.emplace_back(order[a], out[a]);
                std::sort(big.begin(), big.end(),
                          [](const auto& x, const auto& y) { return x.first < y.first; });
                for (int32_t a = begin; a < end; ++a) out[a] = big[a - begin].second;
            }
        }
        std::vector<Slot>().swap(slots_);
        tin.Triangles = std::move(out);
        if (tin.Triangles.empty()) std::vector<Triangle>().swap(tin.Triangles);
    }

  private:
    // One triangle, by internal vertex numbers. Edge e runs from v[e] to v[(e + 1) % 3]; n[e] is
    // the triangle on its other side, -1 on the super triangle's boundary. k is the triangle's
    // position among the new triangles of the insertion that made it; stamp marks the insertion
    // that last tested it (2i: not bad, 2i + 1: bad). A slot not used yet has v[0] = -1.
    struct Slot {
        int32_t v[3];
        int32_t n[3];
        int32_t k;
        uint32_t stamp;
    };
    static_assert(sizeof(Slot) == 32);

    // A boundary edge of the cavity and the triangle that it gets.
    struct Boundary {
        int32_t a;
        int32_t b;
        int32_t outside;       // triangle beyond the edge, or -1
        int32_t outside_edge;  // the edge's index in that triangle
        int32_t slot;
    };

    static constexpr int kTile = 8;

    static int Next(int e) { return e == 2 ? 0 : e + 1; }

    // The internal number of store entry f: points by their cell, super vertices after them.
    int32_t Internal(int32_t f) const { return f > n_ ? n_ + (f - n_ - 1) : internal_of_[f]; }

    // The key of a triangle's place in the list: the insertion that made it (its third vertex,
    // as every insertion stores (A, B, i)), then its position among that insertion's new
    // triangles. The super triangle, with only super vertices, comes first.
    uint64_t ListKey(const Slot& s) const {
        const uint64_t maker = s.v[2] < n_ ? static_cast<uint64_t>(xy_[s.v[2]].entry) : 0;
        return (maker << 32) | static_cast<uint32_t>(s.k);
    }

    void BuildGrid(const PointStore& points) {
        // About two points per finest cell: finer costs memory, coarser lengthens walks.
        const double target = std::max(1.0, n_ / 2.0);
        min_x_ = points.MinX;
        min_y_ = points.MinY;
        const double w = points.MaxX - points.MinX;
        const double h = points.MaxY - points.MinY;
        double nx = 1.0, ny = 1.0;
        if (w > 0.0 && h > 0.0) {
            const double side = std::sqrt(w * h / target);
            nx = std::ceil(w / side);
            ny = std::ceil(h / side);
        } else if (w > 0.0) {
            nx = target;
        } else if (h > 0.0) {
            ny = target;
        }
        // Absurd extents (a product beyond the double range) fall back to one cell.
        constexpr double kMaxSide = 1 << 20;
        if (!(nx >= 1.0 && nx <= kMaxSide && ny >= 1.0 && ny <= kMaxSide)) nx = ny = 1.0;
        nx_ = static_cast<int32_t>(nx);
        ny_ = static_cast<int32_t>(ny);
        if (static_cast<double>(nx_) * ny_ > 4.0 * target + 4.0) nx_ = ny_ = 1;
        scale_x_ = w > 0.0 ? nx_ / w : 0.0;
        scale_y_ = h > 0.0 ? ny_ / h : 0.0;
        // The finest level is stored in tiles of 8 by 8 cells, so that cells near each other in
        // both directions are near each other in memory; the coarser levels row by row.
        tiles_x_ = (nx_ + kTile - 1) / kTile;
        const int32_t tiles_y = (ny_ + kTile - 1) / kTile;
        finest_cells_ = static_cast<size_t>(tiles_x_) * tiles_y * kTile * kTile;
        size_t cells = 0;
        for (int level = 1;; ++level) {
            if (((nx_ - 1) >> (level - 1)) == 0 && ((ny_ - 1) >> (level - 1)) == 0) {
                levels_ = level;
                break;
            }
            level_offset_[level] = cells;
            cells += static_cast<size_t>(((nx_ - 1) >> level) + 1) * (((ny_ - 1) >> level) + 1);
        }
        AssignHuge(grid_, cells, -1);
    }

    static int32_t CellIndex(double x, double origin, double scale, int32_t count) {
        const double f = (x - origin) * scale;
        if (!(f >= 0.0)) return 0;
        if (f >= count) return count - 1;
        return static_cast<int32_t>(f);
    }

    size_t FinestCell(double x, double y) const {
        return TileCell(CellIndex(x, min_x_, scale_x_, nx_), CellIndex(y, min_y_, scale_y_, ny_));
    }

    size_t Cell(int level, int32_t ix, int32_t iy) const {
        const int32_t row = ((nx_ - 1) >> level) + 1;
        return level_offset_[level] + static_cast<size_t>(iy >> level) * row + (ix >> level);
    }

    // Numbers the points by their finest cell (in file order inside a cell) and lays out their
    // plan positions in that order, so that points near each other are near in memory. Each
    // cell also owns a run of triangle slots, two per point in it: the two slots that each
    // insertion adds come from the inserted point's cell, which keeps triangles near each other
    // in memory too, whatever the file order.
    void Arrange(const PointStore& points) {
        std::vector<int32_t> first(finest_cells_ + 1, 0);
        for (int32_t f = 1; f <= n_; ++f) ++first[FinestCell(points[f].X, points[f].Y) + 1];
        for (size_t c = 1; c < first.size(); ++c) first[c] += first[c - 1];
        AssignHuge(finest_, finest_cells_, CellState{});
        for (size_t c = 0; c < finest_cells_; ++c) finest_[c].next_slot = 1 + 2 * first[c];

        const size_t total = static_cast<size_t>(n_) + 3;
        xy_.reserve(total);
        AdviseHugePages(xy_);
        xy_.resize(total);
        AssignHuge(internal_of_, static_cast<size_t>(n_) + 1, 0);
        int32_t last_ix = -2, last_iy = -2;
        for (int32_t f = 1; f <= n_; ++f) {
            const int32_t ix = CellIndex(points[f].X, min_x_, scale_x_, nx_);
            const int32_t iy = CellIndex(points[f].Y, min_y_, scale_y_, ny_);
            const int32_t v = first[TileCell(ix, iy)]++;
            internal_of_[f] = v;
            // Until the insertions begin, a point's triangle field holds its near earlier point.
            // In a file in survey order that is the previous point, in this cell or the next.
            const bool follows = std::abs(ix - last_ix) <= 1 && std::abs(iy - last_iy) <= 1;
            xy_[v] = Plan{points[f].X, points[f].Y, f, follows ? internal_of_[f - 1] : -1};
            last_ix = ix;
            last_iy = iy;
        }
        for (int32_t k = 0; k < 3; ++k) {
            xy_[n_ + k] = Plan{points[n_ + 1 + k].X, points[n_ + 1 + k].Y, n_ + 1 + k};
        }
        FindNearEarlier(first);
        AssignHuge(near_, static_cast<size_t>(n_) + 1, -1);
        for (int32_t v = 0; v < n_; ++v) {
            near_[xy_[v].entry] = xy_[v].triangle;
            xy_[v].triangle = -1;
        }
        NotePeak(Bytes(first));

        // Each insertion that changes the network adds two triangles.
        const size_t slots = 2 * static_cast<size_t>(n_) + 1;
        AssignHuge(slots_, slots, Slot{{-1, -1, -1}, {-1, -1, -1}, 0, 0});
    }

    // The memory position of finest cell (ix, iy): tile by tile, row by row inside a tile.
    size_t TileCell(int32_t ix, int32_t iy) const {
        const size_t tile = static_cast<size_t>(iy / kTile) * tiles_x_ + ix / kTile;
        return tile * (kTile * kTile) + (iy % kTile) * kTile + ix % kTile;
    }

    // For each point that has none yet, the nearest point before it in the file among the points
    // of its cell and the eight around it: a vertex of the network by the time the point is
    // inserted, and one of its triangles a start a step or two from the point's own. Done cell
    // by cell in memory order; `end` holds, per cell, where its points end. The result goes to
    // each point's triangle field, -1 when no earlier point is that near.
    void FindNearEarlier(const std::vector<int32_t>& end) {
        // Candidates of one block of nine cells, at most kPerCell from each (a crowded cell
        // needs no more), as separate arrays so that the scan runs without branches.
        constexpr int32_t kPerCell = 8;
        double cx[9 * kPerCell], cy[9 * kPerCell];
        int32_t centry[9 * kPerCell], cid[9 * kPerCell];
        const int32_t tiles_y = (ny_ + kTile - 1) / kTile;
        for (int32_t ty = 0; ty < tiles_y; ++ty) {
            for (int32_t tx = 0; tx < tiles_x_; ++tx) {
                for (int32_t iy = ty * kTile; iy < std::min(ty * kTile + kTile, ny_); ++iy) {
                    for (int32_t ix = tx * kTile; ix < std::min(tx * kTile + kTile, nx_); ++ix) {
                        const size_t c = TileCell(ix, iy);
                        const int32_t first = c == 0 ? 0 : end[c - 1];
                        bool wanted = false;
                        for (int32_t v = first; v < end[c]; ++v)
                            wanted = wanted || xy_[v].triangle < 0;
                        if (!wanted) continue;
                        int32_t count = 0;
                        for (int32_t y = std::max(iy - 1, 0); y <= std::min(iy + 1, ny_ - 1); ++y) {
                            for (int32_t x = std::max(ix - 1, 0); x <= std::min(ix + 1, nx_ - 1);
                                 ++x) {
                                const size_t d = TileCell(x, y);
                                const int32_t from = d == 0 ? 0 : end[d - 1];
                                const int32_t to = std::min(end[d], from + kPerCell);
                                for (int32_t u = from; u < to; ++u) {
                                    cx[count] = xy_[u].X;
                                    cy[count] = xy_[u].Y;
                                    centry[count] = xy_[u].entry;
                                    cid[count] = u;
                                    ++count;
                                }
                            }
                        }
                        for (int32_t v = first; v < end[c]; ++v) {
                            const Plan& p = xy_[v];
                            if (p.triangle >= 0) continue;
                            double dist[9 * kPerCell];
                            double best = INFINITY;
                            for (int32_t k = 0; k < count; ++k) {
                                const double dx = cx[k] - p.X;
                                const double dy = cy[k] - p.Y;
                                dist[k] = centry[k] < p.entry ? dx * dx + dy * dy : INFINITY;
                                best = std::min(best, dist[k]);
                            }
                            int32_t nearest = -1;
                            if (best < INFINITY) {
                                int32_t k = 0;
                                while (dist[k] != best) ++k;
                                nearest = cid[k];
                            }
                            xy_[v].triangle = nearest;
                        }
                    }
                }
            }
        }
    }

    int32_t StartTriangle(double x, double y) const {
        const size_t finest = FinestCell(x, y);
        if (finest_[finest].triangle >= 0) return finest_[finest].triangle;
        const int32_t ix = CellIndex(x, min_x_, scale_x_, nx_);
        const int32_t iy = CellIndex(y, min_y_, scale_y_, ny_);
        for (int level = 1; level < levels_; ++level) {
            const int32_t t = grid_[Cell(level, ix, iy)];
            if (t >= 0) return t;
        }
        return 0;
    }

    void Remember(double x, double y, int32_t t) {
        finest_[FinestCell(x, y)].triangle = t;
        const int32_t ix = CellIndex(x, min_x_, scale_x_, nx_);
        const int32_t iy = CellIndex(y, min_y_, scale_y_, ny_);
        for (int level = 1; level < levels_; ++level) grid_[Cell(level, ix, iy)] = t;
    }

    // A triangle whose closed area holds p.
    int32_t Locate(int32_t start, const Plan& p) {
        int32_t t = start;
        int entered = -1;  // the edge of t the walk came through; p is strictly inside it
        for (;;) {
            const Slot& s = slots_[t];
            rng_ = rng_ * 1664525u + 1013904223u;
            int e = static_cast<int>((rng_ >> 16) % 3);
            bool moved = false;
            for (int j = 0; j < 3; ++j, e = Next(e)) {
                if (e == entered) continue;
                if (Orient2D(xy_[s.v[e]], xy_[s.v[Next(e)]], p, mode_) < 0) {
                    const int32_t next = s.n[e];
                    assert(next >= 0 && "a point outside the super triangle");
                    const Slot& ns = slots_[next];
                    entered = ns.n[0] == t ? 0 : (ns.n[1] == t ? 1 : 2);
                    t = next;
                    moved = true;
                    ++stats_.walk_steps;
                    break;
                }
            }
            if (!moved) return t;
        }
    }

    bool Bad(const Slot& s, const Plan& p) const {
        return InCircle(xy_[s.v[0]], xy_[s.v[1]], xy_[s.v[2]], p, mode_);
    }

    void Insert(int32_t i) {
        const int32_t v = internal_of_[i];
        const Plan p = xy_[v];
        const int32_t q = near_[i];
        const int32_t start =
            q >= 0 && xy_[q].triangle >= 0 ? xy_[q].triangle : StartTriangle(p.X, p.Y);
        const int32_t first = Locate(start, p);
        xy_[v].triangle = first;
        if (!Bad(slots_[first], p)) {
            // Only a point on a vertex of the triangle that holds it is on no circle's inside.
            assert(std::any_of(std::begin(slots_[first].v), std::end(slots_[first].v),
                               [&](int32_t u) { return xy_[u].X == p.X && xy_[u].Y == p.Y; }));
            return;
        }
        const uint32_t seen = 2 * static_cast<uint32_t>(xy_[v].entry);
        const uint32_t bad = seen + 1;

        // Grow the cavity through neighbours.
        bad_.clear();
        bad_.push_back(first);
        slots_[first].stamp = bad;
        for (size_t j = 0; j < bad_.size(); ++j) {
            const Slot& s = slots_[bad_[j]];
            for (const int32_t nb : s.n) {
                if (nb < 0 || slots_[nb].stamp >= seen) continue;
                Slot& ns = slots_[nb];
                if (Bad(ns, p)) {
                    ns.stamp = bad;
                    bad_.push_back(nb);
                } else {
                    ns.stamp = seen;
                }
            }
        }
        const int64_t removed = static_cast<int64_t>(bad_.size());
        stats_.bad_triangles += removed;
        ++stats_.inserted;
        CheckedAdd(0, 3 * removed, kEdgesList);

        // The full scan meets the bad triangles in list order.
        keyed_.clear();
        for (const int32_t t : bad_) keyed_.emplace_back(ListKey(slots_[t]), t);
        if (keyed_.size() <= 16) {
            for (size_t x = 1; x < keyed_.size(); ++x) {
                const auto item = keyed_[x];
                size_t y = x;
                for (; y > 0 && keyed_[y - 1].first > item.first; --y) keyed_[y] = keyed_[y - 1];
                keyed_[y] = item;
            }
        } else {
            std::sort(keyed_.begin(), keyed_.end());
        }

        boundary_.clear();
        for (const auto& [key, t] : keyed_) {
            const Slot& s = slots_[t];
            for (int e = 0; e < 3; ++e) {
                const int32_t nb = s.n[e];
                if (nb >= 0 && slots_[nb].stamp == bad) continue;
                Boundary edge{s.v[e], s.v[Next(e)], nb, -1, -1};
                if (nb >= 0) {
                    const Slot& ns = slots_[nb];
                    edge.outside_edge = ns.n[0] == t ? 0 : (ns.n[1] == t ? 1 : 2);
                }
                boundary_.push_back(edge);
            }
        }
        const int32_t made = static_cast<int32_t>(boundary_.size());
        assert(made == removed + 2);
        live_ = CheckedAdd(live_ - removed, made, kTrianglesList);

        // New triangles take the bad triangles' slots, then the two of this point's cell.
        int32_t& pool = finest_[FinestCell(p.X, p.Y)].next_slot;
        for (int32_t j = 0; j < made; ++j) {
            boundary_[j].slot = j < removed ? bad_[j] : pool++;
        }
        for (int32_t j = 0; j < made; ++j) {
            const Boundary& edge = boundary_[j];
            if (mode_.check_faults) {
                // The orientation value of every new triangle is tested for faults.
                [[maybe_unused]] const int turn = Orient2D(xy_[edge.a], xy_[edge.b], p, mode_);
                assert(turn > 0);
            } else {
                assert(Orient2D(xy_[edge.a], xy_[edge.b], p, mode_) > 0);
            }
            Slot& s = slots_[edge.slot];
            xy_[edge.a].triangle = edge.slot;
            s.v[0] = edge.a;
            s.v[1] = edge.b;
            s.v[2] = v;
            s.n[0] = edge.outside;
            s.k = j;
            s.stamp = seen;
            if (edge.outside >= 0) slots_[edge.outside].n[edge.outside_edge] = edge.slot;
        }
        LinkFan();
        xy_[v].triangle = boundary_[0].slot;
        Remember(p.X, p.Y, boundary_[0].slot);
    }

    // Links the new triangles (A, B, i) around i: the one after (A, B, i) is the one that
    // starts at B.
    void LinkFan() {
        const size_t count = boundary_.size();
        auto link = [&](size_t j, size_t next) {
            slots_[boundary_[j].slot].n[1] = boundary_[next].slot;
            slots_[boundary_[next].slot].n[2] = boundary_[j].slot;
        };
        if (count <= 24) {
            for (size_t j = 0; j < count; ++j) {
                size_t next = 0;
                while (boundary_[next].a != boundary_[j].b) ++next;
                link(j, next);
            }
            return;
        }
        by_start_.clear();
        for (size_t j = 0; j < count; ++j) {
            by_start_.emplace_back(boundary_[j].a, static_cast<int32_t>(j));
        }
        std::sort(by_start_.begin(), by_start_.end());
        for (size_t j = 0; j < count; ++j) {
            const auto it = std::lower_bound(by_start_.begin(), by_start_.end(),
                                             std::pair<int32_t, int32_t>{boundary_[j].b, -1});
            assert(it != by_start_.end() && it->first == boundary_[j].b);
            link(j, static_cast<size_t>(it->second));
        }
    }

    void NotePeak(size_t extra) {
        const size_t bytes = Bytes(slots_) + Bytes(xy_) + Bytes(internal_of_) + Bytes(near_) +
                             Bytes(finest_) + Bytes(grid_) + Bytes(bad_) + Bytes(keyed_) +
                             Bytes(boundary_) + Bytes(by_start_) + extra;
        stats_.peak_bytes = std::max(stats_.peak_bytes, bytes);
    }

    int32_t n_;
    PredicateMode mode_;
    TriangulationStats& stats_;

    // Points by internal number: plan position and store entry.
    std::vector<Plan> xy_;
    std::vector<int32_t> internal_of_;  // by store entry, 1..n_
    // By store entry: a point near it inserted before it (internal number), or -1.
    std::vector<int32_t> near_;
    // By internal number: a triangle at or near the point once it is inserted.

    std::vector<Slot> slots_;
    // Per finest cell: the triangle its latest insertion made, and its next unused slot.
    struct CellState {
        int32_t triangle = -1;
        int32_t next_slot = 0;
    };
    std::vector<CellState> finest_;
    int32_t live_ = 1;
    uint32_t rng_ = 12345u;

    // The location pyramid: level 0 has nx_ by ny_ cells (in tiles), each level above halves
    // both counts.
    std::vector<int32_t> grid_;
    size_t level_offset_[64] = {};
    size_t finest_cells_ = 1;
    int levels_ = 1;
    int32_t nx_ = 1, ny_ = 1, tiles_x_ = 1;
    double min_x_ = 0.0, min_y_ = 0.0, scale_x_ = 0.0, scale_y_ = 0.0;

    // Work lists of one insertion, kept to reuse their storage.
    std::vector<int32_t> bad_;
    std::vector<std::pair<uint64_t, int32_t>> keyed_;
    std::vector<Boundary> boundary_;
    std::vector<std::pair<int32_t, int32_t>> by_start_;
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
    for (int32_t i = 1; i <= points.PointCount(); ++i) {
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
    const int32_t n = points.PointCount();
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
    const int32_t n = points.PointCount();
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
    std::erase_if(tin.Triangles, [&](const Triangle& t) {
        return is_super(t.P1) || is_super(t.P2) || is_super(t.P3);
    });
    if (tin.Triangles.empty()) std::vector<Triangle>().swap(tin.Triangles);
}

void Triangulate(PointStore& points, TinState& tin, TriangulationStats& stats) {
    stats = TriangulationStats{};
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

void Triangulate(PointStore& points, TinState& tin) {
    TriangulationStats stats;
    Triangulate(points, tin, stats);
}

}  // namespace morvex
