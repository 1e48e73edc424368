#pragma once

// Delaunay triangulation of the survey points' plan positions (contract shared by the stages;
// the triangulation files say how it is built).
//
// Triangle t of the spec's 1-based list is Triangles[t - 1]. Its vertex indices P1, P2, P3 are
// 1-based entry numbers of the PointStore, so a triangle's vertices are store[P1], store[P2],
// store[P3]. Every stored triangle turns counter-clockwise or is flat.

#include <cstdint>
#include <vector>

#include "survey/point_store.h"

namespace morvex {

struct Triangle {
    int32_t P1 = 0;
    int32_t P2 = 0;
    int32_t P3 = 0;
    friend bool operator==(const Triangle&, const Triangle&) = default;
};

// The network of the last triangulation, kept for the process like every stage's result.
struct TinState {
    std::vector<Triangle> Triangles;
    int32_t SuperV1 = 0;
    int32_t SuperV2 = 0;
    int32_t SuperV3 = 0;

    int32_t TriangleCount() const { return static_cast<int32_t>(Triangles.size()); }
};

// Builds the network of entries 1..PointCount, inserting them in file order inside a super
// triangle made from the store's X and Y extents; appends the three super vertices to the store
// beyond PointCount. Fewer than three points, or points on one line, give no triangle. Throws an
// arithmetic-overflow error for coordinates so large that the predicates overflow.
void Triangulate(PointStore& points, TinState& tin);

}  // namespace morvex
