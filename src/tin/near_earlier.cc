/*
 * Gives points that still lack an earlier neighbour one from the block of cells around them, by
 * comparing squared distances. The tile rows are split into contiguous runs, one per thread, and
 * each run handles its cells one at a time: gather the block's candidates once, then scan them for
 * each point that needs one. The threads share the point array without locks, as the only field
 * written, triangle, is read just for points of the thread's own cells.
 */
#include "tin/near_earlier.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "util/on_threads.h"

namespace morvex::tin {

namespace {

void FindInTileRows(const PointGrid& grid, const std::vector<int32_t>& end, std::vector<Plan>& xy,
                    int32_t row_begin, int32_t row_end) {
    // Candidates of one block of nine cells, at most kPerCell from each (a crowded cell needs no
    // more), as separate arrays so that the scan runs without branches.
    constexpr int32_t kPerCell = 8;
    double cx[9 * kPerCell], cy[9 * kPerCell];
    int32_t centry[9 * kPerCell], cid[9 * kPerCell];
    const int32_t nx = grid.CellsX(), ny = grid.CellsY();
    constexpr int32_t kTile = PointGrid::kTile;
    // Cell by cell in memory order.
    for (int32_t ty = row_begin; ty < row_end; ++ty) {
        for (int32_t tx = 0; tx < grid.TilesX(); ++tx) {
            for (int32_t iy = ty * kTile; iy < std::min(ty * kTile + kTile, ny); ++iy) {
                for (int32_t ix = tx * kTile; ix < std::min(tx * kTile + kTile, nx); ++ix) {
                    const size_t c = grid.TileCell(ix, iy);
                    // Cells lie one after another in TileCell order, so a cell begins where the
                    // one before it ends.
                    const int32_t first = c == 0 ? 0 : end[c - 1];
                    bool wanted = false;
                    for (int32_t v = first; v < end[c]; ++v) wanted = wanted || xy[v].triangle < 0;
                    if (!wanted) continue;
                    int32_t count = 0;
                    for (int32_t y = std::max(iy - 1, 0); y <= std::min(iy + 1, ny - 1); ++y) {
                        for (int32_t x = std::max(ix - 1, 0); x <= std::min(ix + 1, nx - 1); ++x) {
                            const size_t d = grid.TileCell(x, y);
                            const int32_t from = d == 0 ? 0 : end[d - 1];
                            // ArrangeByCell leaves each cell's points in file order, so the cap
                            // keeps the earliest ones. A later point of a crowded cell therefore
                            // still finds a candidate, though perhaps not the closest one.
                            const int32_t to = std::min(end[d], from + kPerCell);
                            for (int32_t u = from; u < to; ++u) {
                                cx[count] = xy[u].X;
                                cy[count] = xy[u].Y;
                                centry[count] = xy[u].entry;
                                cid[count] = u;
                                ++count;
                            }
                        }
                    }
                    for (int32_t v = first; v < end[c]; ++v) {
                        const Plan& p = xy[v];
                        if (p.triangle >= 0) continue;
                        double dist[9 * kPerCell];
                        double best = INFINITY;
                        for (int32_t k = 0; k < count; ++k) {
                            const double dx = cx[k] - p.X;
                            const double dy = cy[k] - p.Y;
                            // The strict comparison also rules out the point itself, which is
                            // often among its own candidates at distance zero.
                            dist[k] = centry[k] < p.entry ? dx * dx + dy * dy : INFINITY;
                            best = std::min(best, dist[k]);
                        }
                        int32_t nearest = -1;
                        if (best < INFINITY) {
                            // This stops because best is an exact copy of one of the distances; on
                            // a tie the candidate gathered first wins.
                            int32_t k = 0;
                            while (dist[k] != best) ++k;
                            nearest = cid[k];
                        }
                        xy[v].triangle = nearest;
                    }
                }
            }
        }
    }
}

}  // namespace

void FindNearEarlier(const PointGrid& grid, const std::vector<int32_t>& end, std::vector<Plan>& xy,
                     int threads) {
    const int32_t rows = grid.TilesY();
    // No more threads than tile rows, and at least one even if there are no rows.
    threads = std::clamp(threads, 1, std::max(rows, 1));
    OnThreads(threads, [&](int t) {
        // Neighbouring runs share their bound, so no row is skipped or done twice: 10 rows on 4
        // threads split at 0, 2, 5, 7 and 10.
        FindInTileRows(grid, end, xy, static_cast<int32_t>(int64_t{rows} * t / threads),
                       static_cast<int32_t>(int64_t{rows} * (t + 1) / threads));
    });
}

}  // namespace morvex::tin
