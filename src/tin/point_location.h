#pragma once

// Point location for the fast insertion: a grid of cells over the points' extents, the points
// numbered by it, and the walk that finds the triangle holding a point.
//
// - The grid has about two points per finest cell (finer costs memory, coarser lengthens
//   walks). The finest cells are stored in tiles of 8 by 8, so that cells near each other in
//   both directions are near each other in memory.
// - ArrangeByCell numbers the points by finest cell, in file order inside a cell, and gives each
//   cell the run of triangle slots, two per point in it, that its points' insertions fill: the
//   network's memory then follows the plan, whatever the file order. It also gives each point
//   its near earlier point (near_earlier.h), whose triangle is where the point's walk starts.
// - Points without a near earlier point start from a pyramid over the grid, level 0 the finest
//   cells and each level above halving both counts, that remembers per cell the triangle of the
//   latest insertion there.
// - The walk crosses, from its start, any edge that has the point strictly on its far side,
//   with exact orientation tests, until no edge has. The first edge tried is chosen at random,
//   which makes the walk end even on cocircular points. Which of the two triangles holding a
//   point on an edge it finds would not change the cavity, but it would change the order in
//   which the cavity grows and so the slots of the new triangles: the lower slot is taken, so
//   that the slots do not depend on the walk's path (nor on how many threads insert).

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "survey/point_store.h"
#include "tin/insertion_network.h"
#include "tin/predicates.h"
#include "tin/triangulation.h"

namespace morvex::tin {

class PointGrid {
  public:
    static constexpr int kTile = 8;

    // Per finest cell: the triangle its latest insertion made, and its next unused slot.
    struct CellState {
        int32_t triangle = -1;
        int32_t next_slot = 0;
    };

    // A grid over the store's X and Y extents, for its VertexCount vertices.
    explicit PointGrid(const PointStore& points);

    int32_t CellX(double x) const { return CellIndex(x, min_x_, scale_x_, nx_); }
    int32_t CellY(double y) const { return CellIndex(y, min_y_, scale_y_, ny_); }
    int32_t CellsX() const { return nx_; }
    int32_t CellsY() const { return ny_; }
    int32_t TilesX() const { return tiles_x_; }
    int32_t TilesY() const { return (ny_ + kTile - 1) / kTile; }
    size_t FinestCells() const { return finest_cells_; }

    // The memory position of finest cell (ix, iy): tile by tile, row by row inside a tile.
    size_t TileCell(int32_t ix, int32_t iy) const {
        const size_t tile = static_cast<size_t>(iy / kTile) * tiles_x_ + ix / kTile;
        return tile * (kTile * kTile) + (iy % kTile) * kTile + ix % kTile;
    }
    size_t FinestCell(double x, double y) const { return TileCell(CellX(x), CellY(y)); }

    CellState& Finest(size_t cell) { return finest_[cell]; }
    const CellState& Finest(size_t cell) const { return finest_[cell]; }

    // A recent triangle at or near (x, y): the finest cell's, else the first coarser cell's that
    // has one, else the super triangle (slot 0).
    int32_t StartTriangle(double x, double y) const {
        const size_t finest = FinestCell(x, y);
        if (finest_[finest].triangle >= 0) return finest_[finest].triangle;
        const int32_t ix = CellX(x);
        const int32_t iy = CellY(y);
        for (int level = 1; level < levels_; ++level) {
            const int32_t t = pyramid_[Cell(level, ix, iy)];
            if (t >= 0) return t;
        }
        return 0;
    }

    // Makes t the triangle to start from at (x, y), on every level.
    void Remember(double x, double y, int32_t t) {
        finest_[FinestCell(x, y)].triangle = t;
        const int32_t ix = CellX(x);
        const int32_t iy = CellY(y);
        for (int level = 1; level < levels_; ++level) pyramid_[Cell(level, ix, iy)] = t;
    }

    // Remember for insertions on several threads at once, as a hint: the finest cell's
    // triangle and those of the finer levels always, the few coarse cells' only while they have
    // none (written for every point, they would pass between the processors' caches all the
    // time).
    void RememberShared(double x, double y, int32_t t) {
        std::atomic_ref<int32_t>(finest_[FinestCell(x, y)].triangle)
            .store(t, std::memory_order_relaxed);
        const int32_t ix = CellX(x);
        const int32_t iy = CellY(y);
        for (int level = 1; level < levels_; ++level) {
            std::atomic_ref<int32_t> cell(pyramid_[Cell(level, ix, iy)]);
            const size_t cells = static_cast<size_t>(((nx_ - 1) >> level) + 1) *
                                 static_cast<size_t>(((ny_ - 1) >> level) + 1);
            if (cells >= kSharedLevelCells || cell.load(std::memory_order_relaxed) < 0) {
                cell.store(t, std::memory_order_relaxed);
            }
        }
    }

    size_t StorageBytes() const { return Bytes(finest_) + Bytes(pyramid_); }
    void Release() {
        std::vector<int32_t>().swap(pyramid_);
        std::vector<CellState>().swap(finest_);
    }

  private:
    static constexpr size_t kSharedLevelCells = 4096;

    static int32_t CellIndex(double x, double origin, double scale, int32_t count) {
        const double f = (x - origin) * scale;
        if (!(f >= 0.0)) return 0;
        if (f >= count) return count - 1;
        return static_cast<int32_t>(f);
    }

    // Cell (ix, iy) of the finest level seen from a coarser level, row by row.
    size_t Cell(int level, int32_t ix, int32_t iy) const {
        const int32_t row = ((nx_ - 1) >> level) + 1;
        return level_offset_[level] + static_cast<size_t>(iy >> level) * row + (ix >> level);
    }

    std::vector<CellState> finest_;
    // The pyramid's levels above the finest, one after the other.
    std::vector<int32_t> pyramid_;
    size_t level_offset_[64] = {};
    size_t finest_cells_ = 1;
    int levels_ = 1;
    int32_t nx_ = 1, ny_ = 1, tiles_x_ = 1;
    double min_x_ = 0.0, min_y_ = 0.0, scale_x_ = 0.0, scale_y_ = 0.0;
};

// Fills the network's points (numbered by cell) and their near earlier points, and gives each
// finest cell of `grid` its first slot; for the rounds of insertions (threads > 1), also each
// point's slots (pool_of). The near points are found on `threads` threads. Returns the bytes
// it held at its peak beside what it leaves.
size_t ArrangeByCell(const PointStore& points, PointGrid& grid, Network& net, int threads);

// The triangle whose closed area holds p, walking from `start`: the one that strictly holds it,
// or of the two on the sides of an edge that p lies on the one in the lower slot, whatever the
// walk's path (the cavity grows from it, and the order in which it grows gives the new
// triangles their slots). A point on a vertex ends in any triangle of that vertex. `rng` is the
// walk's random state, `steps` counts the triangles it crosses.
inline int32_t Locate(const Network& net, int32_t start, const Plan& p, PredicateMode mode,
                      uint32_t& rng, int64_t& steps) {
    int32_t t = start;
    int entered = -1;  // the edge of t the walk came through; p is strictly inside it
    for (;;) {
        const Slot& s = net.slots[t];
        rng = rng * 1664525u + 1013904223u;
        int e = static_cast<int>((rng >> 16) % 3);
        bool moved = false;
        int on = -1;  // an edge that p lies on
        int ons = 0;
        for (int j = 0; j < 3; ++j, e = NextEdge(e)) {
            if (e == entered) continue;
            const int turn = Orient2D(net.xy[s.v[e]], net.xy[s.v[NextEdge(e)]], p, mode);
            if (turn < 0) {
                const int32_t next = s.n[e];
                assert(next >= 0 && "a point outside the super triangle");
                entered = EdgeTowards(net.slots[next], t);
                t = next;
                moved = true;
                ++steps;
                break;
            }
            if (turn == 0) {
                on = e;
                ++ons;
            }
        }
        if (moved) continue;
        // On one edge (two would be a vertex): inside its end points, since the other edges
        // have p strictly inside. Every edge that a point inside the super triangle lies on has
        // a triangle on both sides.
        if (ons == 1 && s.n[on] >= 0 && s.n[on] < t) return s.n[on];
        return t;
    }
}

}  // namespace morvex::tin
