#pragma once

// The cavity of one insertion: the triangles whose circumcircles strictly hold the new point,
// replaced by a fan of new triangles around it, built so that the network's list comes out as
// the full scan defines it.
//
// - Growth: the bad triangles form one region connected through edges around the point (see
//   the triangulation's map), so the cavity is grown from the triangle holding the point,
//   through neighbours, with the same in-circle test. Stamps mark the triangles tested for this
//   point (2i: not bad, 2i + 1: bad), so that each is tested once.
// - Order: the full scan meets the bad triangles in list order, and lists their boundary edges
//   in that order, P1–P2, P2–P3, P3–P1 inside one. A triangle's place in the list is (the
//   insertion that made it, its position among that insertion's new triangles), so sorting the
//   few bad triangles by that key gives the scan's order of the boundary edges, and the new
//   triangles (A, B, i) take their positions from it.
// - Slots: the new triangles, two more than the bad ones, reuse the bad triangles' slots and
//   then take two from the inserted point's grid cell, which keeps them near in memory.
// - Links: each new triangle takes over the outside neighbour of its edge, and the fan is
//   linked around the point: the triangle after (A, B, i) is the one that starts at B.

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <utility>
#include <vector>

#include "tin/insertion_network.h"
#include "tin/predicates.h"
#include "tin/triangulation.h"
#include "util/checked.h"

namespace morvex::tin {

inline constexpr const char* kTrianglesList = "the triangle list";
inline constexpr const char* kEdgesList = "the edge list";

// A boundary edge of a cavity, from a to b as its bad triangle lists it, and the triangle that
// it gets.
struct CavityEdge {
    int32_t a;
    int32_t b;
    int32_t outside;       // triangle beyond the edge, or -1
    int32_t outside_edge;  // the edge's index in that triangle
    int32_t slot;
};

// The key of a triangle's place in the list: the insertion that made it (its third vertex, as
// every insertion stores (A, B, i)), then its position among that insertion's new triangles.
// The super triangle, with only super vertices, comes first.
inline uint64_t ListKey(const Network& net, const Slot& s) {
    const uint64_t maker = s.v[2] < net.n ? static_cast<uint64_t>(net.xy[s.v[2]].entry) : 0;
    return (maker << 32) | static_cast<uint32_t>(s.k);
}

// Keyed bad triangles in list order: usually a handful, sorted by insertion.
inline void SortByListKey(std::vector<std::pair<uint64_t, int32_t>>& keyed) {
    if (keyed.size() <= 16) {
        for (size_t x = 1; x < keyed.size(); ++x) {
            const auto item = keyed[x];
            size_t y = x;
            for (; y > 0 && keyed[y - 1].first > item.first; --y) keyed[y] = keyed[y - 1];
            keyed[y] = item;
        }
    } else {
        std::sort(keyed.begin(), keyed.end());
    }
}

// Links the new triangles (A, B, i) of a fan around i: the one after (A, B, i) is the one that
// starts at B. A large fan (a point that sees many earlier points on its circle) looks the
// starts up in a sorted list instead of scanning.
[[gnu::always_inline]] inline void LinkFan(Network& net, const CavityEdge* fan, size_t count,
                                           std::vector<std::pair<int32_t, int32_t>>& by_start) {
    auto link = [&](size_t j, size_t next) {
        net.slots[fan[j].slot].n[1] = fan[next].slot;
        net.slots[fan[next].slot].n[2] = fan[j].slot;
    };
    if (count <= 24) {
        for (size_t j = 0; j < count; ++j) {
            size_t next = 0;
            while (fan[next].a != fan[j].b) ++next;
            link(j, next);
        }
        return;
    }
    by_start.clear();
    for (size_t j = 0; j < count; ++j) by_start.emplace_back(fan[j].a, static_cast<int32_t>(j));
    std::sort(by_start.begin(), by_start.end());
    for (size_t j = 0; j < count; ++j) {
        const auto it = std::lower_bound(by_start.begin(), by_start.end(),
                                         std::pair<int32_t, int32_t>{fan[j].b, -1});
        assert(it != by_start.end() && it->first == fan[j].b);
        link(j, static_cast<size_t>(it->second));
    }
}

class Cavity {
  public:
    // Replaces the cavity of point v (internal number), which lies in triangle `first`, a bad
    // triangle, by the fan around v; new slots beyond the cavity's come from `pool`. `seen` is
    // this insertion's stamp, above every stamp in the network (seen + 1 marks the bad ones).
    // `live` is the number of triangles in the network. Returns the slot of the fan's first
    // triangle. (Inlined into the insertion, as one piece with the walk.)
    [[gnu::always_inline]] int32_t Replace(Network& net, int32_t v, int32_t first, uint32_t seen,
                                           int32_t& pool, int32_t& live, PredicateMode mode,
                                           TriangulationStats& stats) {
        const Plan p = net.xy[v];
        const uint32_t bad = seen + 1;
        Grow(net, first, p, seen, mode);
        const int64_t removed = static_cast<int64_t>(bad_.size());
        stats.bad_triangles += removed;
        ++stats.inserted;
        CheckedAdd(0, 3 * removed, kEdgesList);

        keyed_.clear();
        for (const int32_t t : bad_) keyed_.emplace_back(ListKey(net, net.slots[t]), t);
        SortByListKey(keyed_);
        CollectBoundary(net, bad);
        const int32_t made = static_cast<int32_t>(boundary_.size());
        assert(made == removed + 2);
        live = CheckedAdd(live - removed, made, kTrianglesList);

        for (int32_t j = 0; j < made; ++j) {
            boundary_[j].slot = j < removed ? bad_[j] : pool++;
        }
        for (int32_t j = 0; j < made; ++j) {
            const CavityEdge& edge = boundary_[j];
            if (mode.check_faults) {
                // The orientation value of every new triangle is tested for faults.
                [[maybe_unused]] const int turn = Orient2D(net.xy[edge.a], net.xy[edge.b], p, mode);
                assert(turn > 0);
            } else {
                assert(Orient2D(net.xy[edge.a], net.xy[edge.b], p, mode) > 0);
            }
            Slot& s = net.slots[edge.slot];
            net.xy[edge.a].triangle = edge.slot;
            s.v[0] = edge.a;
            s.v[1] = edge.b;
            s.v[2] = v;
            s.n[0] = edge.outside;
            s.k = j;
            s.stamp = seen;
            if (edge.outside >= 0) net.slots[edge.outside].n[edge.outside_edge] = edge.slot;
        }
        LinkFan(net, boundary_.data(), boundary_.size(), by_start_);
        return boundary_[0].slot;
    }

    size_t StorageBytes() const {
        return Bytes(bad_) + Bytes(keyed_) + Bytes(boundary_) + Bytes(by_start_);
    }

  private:
    // The bad triangles, from `first` through neighbours, into bad_.
    void Grow(Network& net, int32_t first, const Plan& p, uint32_t seen, PredicateMode mode) {
        const uint32_t bad = seen + 1;
        bad_.clear();
        bad_.push_back(first);
        net.slots[first].stamp = bad;
        for (size_t j = 0; j < bad_.size(); ++j) {
            const Slot& s = net.slots[bad_[j]];
            for (const int32_t nb : s.n) {
                if (nb < 0 || net.slots[nb].stamp >= seen) continue;
                Slot& ns = net.slots[nb];
                if (InCircle(net.xy[ns.v[0]], net.xy[ns.v[1]], net.xy[ns.v[2]], p, mode)) {
                    ns.stamp = bad;
                    bad_.push_back(nb);
                } else {
                    ns.stamp = seen;
                }
            }
        }
    }

    // The edges of the bad triangles whose other side is not bad, in the full scan's order.
    void CollectBoundary(const Network& net, uint32_t bad) {
        boundary_.clear();
        for (const auto& [key, t] : keyed_) {
            const Slot& s = net.slots[t];
            for (int e = 0; e < 3; ++e) {
                const int32_t nb = s.n[e];
                if (nb >= 0 && net.slots[nb].stamp == bad) continue;
                CavityEdge edge{s.v[e], s.v[NextEdge(e)], nb, -1, -1};
                if (nb >= 0) edge.outside_edge = EdgeTowards(net.slots[nb], t);
                boundary_.push_back(edge);
            }
        }
    }

    // Work lists of one insertion, kept to reuse their storage.
    std::vector<int32_t> bad_;
    std::vector<std::pair<uint64_t, int32_t>> keyed_;
    std::vector<CavityEdge> boundary_;
    std::vector<std::pair<int32_t, int32_t>> by_start_;
};

}  // namespace morvex::tin
