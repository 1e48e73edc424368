#include "tin/point_location.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tin/near_earlier.h"

namespace morvex::tin {

PointGrid::PointGrid(const PointStore& points) {
    const int32_t n = points.VertexCount();
    // About two points per finest cell: finer costs memory, coarser lengthens walks.
    const double target = std::max(1.0, n / 2.0);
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
    // The finest level is stored in tiles; the coarser levels row by row.
    tiles_x_ = (nx_ + kTile - 1) / kTile;
    finest_cells_ = static_cast<size_t>(tiles_x_) * TilesY() * kTile * kTile;
    size_t cells = 0;
    for (int level = 1;; ++level) {
        if (((nx_ - 1) >> (level - 1)) == 0 && ((ny_ - 1) >> (level - 1)) == 0) {
            levels_ = level;
            break;
        }
        level_offset_[level] = cells;
        cells += static_cast<size_t>(((nx_ - 1) >> level) + 1) * (((ny_ - 1) >> level) + 1);
    }
    AssignHuge(pyramid_, cells, -1);
    AssignHuge(finest_, finest_cells_, CellState{});
}

namespace {

// pool_of for the points of one cell, internal numbers begin..end in file order: a point on an
// earlier point of the cell (the same X and Y, which puts it in the same cell) takes none.
void CellPools(int32_t begin, int32_t end, Network& net, std::vector<int32_t>& order) {
    const auto same = [&](int32_t a, int32_t b) {
        return net.xy[a].X == net.xy[b].X && net.xy[a].Y == net.xy[b].Y;
    };
    for (int32_t v = begin; v < end; ++v) net.pool_of[v] = 0;
    if (end - begin <= 16) {
        for (int32_t v = begin + 1; v < end; ++v) {
            for (int32_t u = begin; u < v; ++u) {
                if (same(u, v)) {
                    net.pool_of[v] = -1;
                    break;
                }
            }
        }
    } else {
        // A crowded cell (a cluster of shots, a grid of one cell): by position, then file order.
        order.clear();
        for (int32_t v = begin; v < end; ++v) order.push_back(v);
        std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
            const Plan& p = net.xy[a];
            const Plan& q = net.xy[b];
            if (p.X < q.X) return true;
            if (q.X < p.X) return false;
            if (p.Y < q.Y) return true;
            if (q.Y < p.Y) return false;
            return a < b;
        });
        for (size_t k = 1; k < order.size(); ++k) {
            if (same(order[k - 1], order[k])) net.pool_of[order[k]] = -1;
        }
    }
    int32_t next = 1 + 2 * begin;
    for (int32_t v = begin; v < end; ++v) {
        if (net.pool_of[v] < 0) continue;
        net.pool_of[v] = next;
        next += 2;
    }
}

}  // namespace

size_t ArrangeByCell(const PointStore& points, PointGrid& grid, Network& net, int threads) {
    const int32_t n = net.n;
    // first[c]: where the points of cell c begin, once the counts are summed.
    std::vector<int32_t> first(grid.FinestCells() + 1, 0);
    for (int32_t f = 1; f <= n; ++f) ++first[grid.FinestCell(points[f].X, points[f].Y) + 1];
    for (size_t c = 1; c < first.size(); ++c) first[c] += first[c - 1];
    for (size_t c = 0; c < grid.FinestCells(); ++c) grid.Finest(c).next_slot = 1 + 2 * first[c];

    AssignHuge(net.xy, static_cast<size_t>(n) + 3, Plan{});
    AssignHuge(net.internal_of, static_cast<size_t>(n) + 1, 0);
    int32_t last_ix = -2, last_iy = -2;
    for (int32_t f = 1; f <= n; ++f) {
        const int32_t ix = grid.CellX(points[f].X);
        const int32_t iy = grid.CellY(points[f].Y);
        const int32_t v = first[grid.TileCell(ix, iy)]++;
        net.internal_of[f] = v;
        // Until the insertions begin, a point's triangle field holds its near earlier point.
        // In a file in survey order that is the previous point, in this cell or the next.
        const bool follows = std::abs(ix - last_ix) <= 1 && std::abs(iy - last_iy) <= 1;
        net.xy[v] = Plan{points[f].X, points[f].Y, f, follows ? net.internal_of[f - 1] : -1};
        last_ix = ix;
        last_iy = iy;
    }
    for (int32_t k = 0; k < 3; ++k) {
        net.xy[n + k] = Plan{points[n + 1 + k].X, points[n + 1 + k].Y, n + 1 + k};
    }
    // Now first[c] is where the points of cell c end.
    if (threads > 1) {
        AssignHuge(net.pool_of, static_cast<size_t>(n), 0);
        std::vector<int32_t> order;
        for (size_t c = 0; c < grid.FinestCells(); ++c) {
            CellPools(c == 0 ? 0 : first[c - 1], first[c], net, order);
        }
    }
    FindNearEarlier(grid, first, net.xy, threads);
    AssignHuge(net.near, static_cast<size_t>(n) + 1, -1);
    for (int32_t v = 0; v < n; ++v) {
        net.near[net.xy[v].entry] = net.xy[v].triangle;
        net.xy[v].triangle = -1;
    }
    return Bytes(first);
}

}  // namespace morvex::tin
