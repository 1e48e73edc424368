#pragma once

// Prefetching for the fast insertion. On a large file in random order memory, not arithmetic,
// bounds the speed: each insertion lands somewhere else in the network. Before inserting point
// i, the loop asks for the memory of the insertions a few steps ahead, in stages, each stage
// reading only what an earlier stage asked for a few insertions before:
//
//   i + 20  the point's plan entry and its near earlier point's,
//   i + 14  the start triangle (the near point's) and the point's grid cell,
//   i + 9   the start's vertices and neighbours, and the cell's next free slot (to be written),
//   i + 5   the vertices and neighbours of the ring around the start,
//   i + 2   the vertices of the ring beyond that.
//
// A stage needs about as many insertions as a memory access takes to come in before the next
// stage reads it, hence the gaps; the insertions in between rarely change those parts of the
// network in a random file, and in an ordered one the memory is already at hand. Only hints:
// nothing here changes what an insertion does.

#include <cstdint>

#include "tin/insertion_network.h"
#include "tin/point_location.h"
#include "util/prefetch.h"

namespace morvex::tin {

inline constexpr int32_t kAheadPoint = 20;
inline constexpr int32_t kAheadStart = 14;
inline constexpr int32_t kAheadStartNeighbours = 9;
inline constexpr int32_t kAheadRing = 5;
inline constexpr int32_t kAheadOuterRing = 2;

// Asks for the memory of insertions i + kAheadOuterRing to i + kAheadPoint (store entries).
// Forced inline: GCC drops a prefetch-only function as free of effects before inlining it.
[[gnu::always_inline]] inline void PrefetchInsertions(const Network& net, const PointGrid& grid,
                                                      int32_t i) {
    const int32_t n = net.n;
    if (i + kAheadPoint <= n) {
        Prefetch(&net.xy[net.internal_of[i + kAheadPoint]]);
        const int32_t q = net.near[i + kAheadPoint];
        if (q >= 0) Prefetch(&net.xy[q]);
    }
    if (i + kAheadStart <= n) {
        const int32_t t = net.ExpectedStart(i + kAheadStart);
        if (t >= 0) Prefetch(&net.slots[t]);
        const Plan& p = net.xy[net.internal_of[i + kAheadStart]];
        Prefetch(&grid.Finest(grid.FinestCell(p.X, p.Y)));
    }
    if (i + kAheadStartNeighbours <= n) {
        const int32_t t = net.ExpectedStart(i + kAheadStartNeighbours);
        if (t >= 0) {
            const Slot& s = net.slots[t];
            for (int e = 0; e < 3; ++e) {
                Prefetch(&net.xy[s.v[e]]);
                if (s.n[e] >= 0) Prefetch(&net.slots[s.n[e]]);
            }
        }
        const Plan& p = net.xy[net.internal_of[i + kAheadStartNeighbours]];
        PrefetchForWrite(&net.slots[grid.Finest(grid.FinestCell(p.X, p.Y)).next_slot]);
    }
    if (i + kAheadRing <= n) {
        const int32_t t = net.ExpectedStart(i + kAheadRing);
        if (t >= 0) {
            for (const int32_t nb : net.slots[t].n) {
                if (nb < 0) continue;
                const Slot& ns = net.slots[nb];
                for (int e = 0; e < 3; ++e) {
                    Prefetch(&net.xy[ns.v[e]]);
                    if (ns.n[e] >= 0 && ns.n[e] != t) Prefetch(&net.slots[ns.n[e]]);
                }
            }
        }
    }
    if (i + kAheadOuterRing <= n) {
        const int32_t t = net.ExpectedStart(i + kAheadOuterRing);
        if (t >= 0) {
            for (const int32_t nb : net.slots[t].n) {
                if (nb < 0) continue;
                for (const int32_t nb2 : net.slots[nb].n) {
                    if (nb2 < 0 || nb2 == t) continue;
                    for (const int32_t u : net.slots[nb2].v) Prefetch(&net.xy[u]);
                }
            }
        }
    }
}

}  // namespace morvex::tin
