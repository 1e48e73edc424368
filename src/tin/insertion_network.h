#pragma once

// The network as the fast insertion holds it while the points go in, shared by its parts
// (point location, the near-earlier search, prefetching, the cavity and the final sort).
//
// Points have internal numbers 0..n-1 in the order of their grid cells (so that points near each
// other are near in memory), then the three super vertices at n, n+1 and n+2. Triangles live in
// slots that are reused: a triangle refers to its vertices by internal number and to its three
// neighbours by slot.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/memory_hint.h"

namespace morvex::tin {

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

// One triangle, by internal vertex numbers. Edge e runs from v[e] to v[(e + 1) % 3]; n[e] is
// the triangle on its other side, -1 on the super triangle's boundary. k is the triangle's
// position among the new triangles of the insertion that made it; stamp marks the insertion
// that last tested it (cavity.h), or the round that last reserved it (insertion_rounds.h). A
// slot not used yet has v[0] = -1.
struct Slot {
    int32_t v[3];
    int32_t n[3];
    int32_t k;
    uint32_t stamp;
};
static_assert(sizeof(Slot) == 32);

inline int NextEdge(int e) { return e == 2 ? 0 : e + 1; }

// The edge of triangle `s` whose other side is slot `t`.
inline int EdgeTowards(const Slot& s, int32_t t) { return s.n[0] == t ? 0 : (s.n[1] == t ? 1 : 2); }

struct Network {
    int32_t n = 0;  // the points, without the super vertices
    // Points by internal number.
    std::vector<Plan> xy;
    // By store entry, 1..n: the internal number.
    std::vector<int32_t> internal_of;
    // By store entry: a point near it inserted before it (internal number), or -1.
    std::vector<int32_t> near;
    // Two slots a point (each insertion that changes the network adds two triangles) and the
    // super triangle.
    std::vector<Slot> slots;
    // By internal number, only when the points go in by rounds: the first of the two slots
    // that the point's insertion takes beyond its cavity's, -1 for a point on an earlier point.
    // It is what the point's cell would hand out in file order: the cell's run of slots, two
    // for each earlier point of the cell that changed the network.
    std::vector<int32_t> pool_of;

    // The internal number of store entry f: points by their cell, super vertices after them.
    int32_t Internal(int32_t f) const { return f > n ? n + (f - n - 1) : internal_of[f]; }

    // A triangle at the near earlier point of store entry i, where its insertion will start;
    // -1 when there is none yet.
    int32_t ExpectedStart(int32_t i) const {
        const int32_t q = near[i];
        return q >= 0 ? xy[q].triangle : -1;
    }
};

// Storage bytes of a vector's capacity.
template <class T>
size_t Bytes(const std::vector<T>& v) {
    return v.capacity() * sizeof(T);
}

// Sizes a large array, asking first for 2 MiB pages under it: the insertion touches its storage
// all over.
template <class T>
void AssignHuge(std::vector<T>& v, size_t size, const T& value) {
    v.clear();
    v.reserve(size);
    AdviseHugePages(v.data(), Bytes(v));
    v.assign(size, value);
}

}  // namespace morvex::tin
