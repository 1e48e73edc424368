#pragma once

// Delaunay triangulation of the survey points' plan positions (contract shared by the stages;
// the triangulation files say how it is built).
//
// Triangle t, numbered from 1, is Triangles[t - 1]. Its vertex indices P1, P2, P3 are
// 1-based entry numbers of the PointStore, so a triangle's vertices are store[P1], store[P2],
// store[P3]. Every stored triangle turns counter-clockwise or is flat.
//
// The network proper also has the triangles that touch a super vertex. No stage reads them:
// they are kept apart, in SuperTriangles, so that breaklines can later be made edges of the
// whole network (tin/constrained.h), which covers the super triangle, and not only of the part
// that the list keeps.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "survey/point_store.h"
#include "tin/predicates.h"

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
    // The network's triangles with a super vertex, left out of Triangles: in the fast
    // insertion's slot order, or in list order when the points went in by the full scan. They
    // are few (the super vertices see little more than the convex hull).
    std::vector<Triangle> SuperTriangles;
    int32_t SuperV1 = 0;
    int32_t SuperV2 = 0;
    int32_t SuperV3 = 0;

    int32_t TriangleCount() const { return static_cast<int32_t>(Triangles.size()); }
};

// Builds the network of entries 1..VertexCount (the points and the vertices added after them),
// inserting them in entry order inside a super triangle made from the store's X and Y extents;
// appends the three super vertices to the store beyond VertexCount. Fewer than three points, or
// points on one line, give no triangle. Throws an arithmetic-overflow error for coordinates so
// large that the predicates overflow; after a load it ends with where the coordinate farthest from
// 0 is (FarthestCoordinateText).
void Triangulate(PointStore& points, TinState& tin);

// How Triangulate goes about its work; the network and its list are the same for every setting.
struct TriangulationOptions {
    // Threads that insert the points: 1 the calling thread alone, 0 the processors the process
    // may use (at most 8).
    int threads = 1;
    // Points that go in on the calling thread alone before the others join (the first points
    // make a network too small to share out); with fewer points no other thread starts. Tests
    // lower it to put small point sets through the rounds of insertions.
    int32_t serial_points = 16384;
};

// The threads that `threads` of TriangulationOptions stands for (0: the usable processors, at
// most 8).
int TriangulationThreads(int threads);

// What one triangulation did, for benchmarks and tests.
struct TriangulationStats {
    // Points that changed the network (a point on an earlier point changes nothing).
    int64_t inserted = 0;
    // Triangles removed by all insertions together: the sum of the cavity sizes.
    int64_t bad_triangles = 0;
    // Triangles crossed while locating the points.
    int64_t walk_steps = 0;
    // Largest number of bytes held at once by the triangulation's own storage, the result
    // included (the point store excluded).
    size_t peak_bytes = 0;
    // The super triangle does not strictly enclose every point (coordinates only a few units in
    // the last place apart): the points were inserted by scanning every triangle.
    bool full_scan = false;
    // Threads that inserted the points; rounds of insertions on several threads, and the
    // insertions that waited for a later round because an earlier point of theirs touched
    // their cavity.
    int threads = 1;
    int64_t rounds = 0;
    int64_t deferred = 0;
};

// Triangulate, reporting what it did.
void Triangulate(PointStore& points, TinState& tin, TriangulationStats& stats);

// Triangulate on the threads of `options`, with the same result.
void Triangulate(PointStore& points, TinState& tin, const TriangulationOptions& options);
void Triangulate(PointStore& points, TinState& tin, TriangulationStats& stats,
                 const TriangulationOptions& options);

// The module's steps, also used by the full-scan insertion.

// Writes the super vertices from the extents at entries VertexCount + 1..VertexCount + 3 (the
// store is resized to that), records them in SuperV1..SuperV3 and makes the super triangle the
// only triangle. Throws an arithmetic error when the extents' differences, the centre or a
// super vertex is not finite.
void MakeSuperTriangle(PointStore& points, TinState& tin);

// Exchanges b and c when a, b, c turn clockwise; collinear vertices keep their order.
void EnsureCCW(const PointStore& points, int32_t& a, int32_t& b, int32_t& c, PredicateMode mode);

// Appends the triangle a, b, c, turned counter-clockwise by EnsureCCW. Throws an overflow error
// when the list would pass the largest 32-bit count.
void AddTriangle(const PointStore& points, TinState& tin, int32_t a, int32_t b, int32_t c,
                 PredicateMode mode);

// Moves every triangle with a super vertex to SuperTriangles, keeping the order of the others;
// releases the list's storage when none remains.
void RemoveSuperTriangles(TinState& tin);

}  // namespace morvex
