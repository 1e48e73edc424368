#pragma once

// One insertion of the fast triangulation on the calling thread: the walk to the triangle that
// holds the point, then its cavity replaced by the fan around it (cavity.h). Shared by the
// insertion in file order and the stretches that the rounds of insertions (insertion_rounds.h)
// leave to one thread.

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <iterator>

#include "tin/cavity.h"
#include "tin/insertion_network.h"
#include "tin/point_location.h"
#include "tin/predicates.h"
#include "tin/triangulation.h"

namespace morvex::tin {

// Inserts store entry i, a point of the network's store, with `seen` as its stamp (cavity.h).
// `pool(v, p)` gives the point's next free slot, by reference. A point on an inserted point
// changes nothing but its own triangle field.
template <class Pool>
[[gnu::always_inline]] inline void InsertPoint(Network& net, PointGrid& grid, Cavity& cavity,
                                               int32_t i, uint32_t seen, Pool&& pool, int32_t& live,
                                               PredicateMode mode, uint32_t& rng,
                                               TriangulationStats& stats) {
    const int32_t v = net.internal_of[i];
    const Plan p = net.xy[v];
    const int32_t q = net.near[i];
    const int32_t start =
        q >= 0 && net.xy[q].triangle >= 0 ? net.xy[q].triangle : grid.StartTriangle(p.X, p.Y);
    const int32_t first = Locate(net, start, p, mode, rng, stats.walk_steps);
    net.xy[v].triangle = first;
    const Slot& holder = net.slots[first];
    if (!InCircle(net.xy[holder.v[0]], net.xy[holder.v[1]], net.xy[holder.v[2]], p, mode)) {
        // Only a point on a vertex of the triangle that holds it is on no circle's inside.
        assert(std::any_of(std::begin(holder.v), std::end(holder.v),
                           [&](int32_t u) { return net.xy[u].X == p.X && net.xy[u].Y == p.Y; }));
        return;
    }
    const int32_t fan = cavity.Replace(net, v, first, seen, pool(v, p), live, mode, stats);
    net.xy[v].triangle = fan;
    grid.Remember(p.X, p.Y, fan);
}

}  // namespace morvex::tin
