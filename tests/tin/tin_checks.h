#pragma once

// Invariants of a finished network, checked with the exact predicates: vertices are loaded
// points, triangles turn counter-clockwise, every edge borders at most two triangles and then in
// opposite directions, and no point lies strictly inside a triangle's circumcircle (checked
// across every shared edge, and against every point when `all_points`).

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "survey/point_store.h"
#include "tin/predicates.h"
#include "tin/triangulation.h"

namespace morvex::testing {

// The first fault found, or an empty text. `allow_flat` accepts triangles of zero area.
inline std::string NetworkFault(const PointStore& points, const std::vector<Triangle>& triangles,
                                bool all_points = false, bool allow_flat = false) {
    PredicateMode exact = PredicateModeFor(points);
    exact.check_faults = false;
    const int32_t n = points.PointCount();
    const auto key = [](int64_t a, int64_t b) { return static_cast<uint64_t>(a << 32 | b); };
    std::unordered_set<uint64_t> directed;
    directed.reserve(triangles.size() * 3);
    for (size_t t = 0; t < triangles.size(); ++t) {
        const Triangle& tri = triangles[t];
        const int32_t v[3] = {tri.P1, tri.P2, tri.P3};
        const std::string name = "triangle " + std::to_string(t + 1);
        for (const int32_t k : v) {
            if (k < 1 || k > n) return name + " has vertex " + std::to_string(k);
        }
        const int turn = Orient2D(points[v[0]], points[v[1]], points[v[2]], exact);
        if (turn < 0 || (turn == 0 && !allow_flat)) return name + " does not turn left";
        for (int e = 0; e < 3; ++e) {
            if (!directed.insert(key(v[e], v[(e + 1) % 3])).second) {
                return name + " repeats the directed edge " + std::to_string(v[e]) + "-" +
                       std::to_string(v[(e + 1) % 3]);
            }
        }
    }
    // Across each shared edge, the far vertex of one triangle is not inside the other's circle.
    std::unordered_map<uint64_t, int32_t> far_vertex;
    for (const Triangle& tri : triangles) {
        const int32_t v[3] = {tri.P1, tri.P2, tri.P3};
        for (int e = 0; e < 3; ++e) far_vertex[key(v[e], v[(e + 1) % 3])] = v[(e + 2) % 3];
    }
    for (size_t t = 0; t < triangles.size(); ++t) {
        const Triangle& tri = triangles[t];
        const int32_t v[3] = {tri.P1, tri.P2, tri.P3};
        for (int e = 0; e < 3; ++e) {
            const auto other = far_vertex.find(key(v[(e + 1) % 3], v[e]));
            if (other == far_vertex.end()) continue;
            if (InCircle(points[v[0]], points[v[1]], points[v[2]], points[other->second], exact)) {
                return "triangle " + std::to_string(t + 1) + " is not Delaunay across an edge";
            }
        }
        if (!all_points) continue;
        for (int32_t k = 1; k <= n; ++k) {
            if (InCircle(points[v[0]], points[v[1]], points[v[2]], points[k], exact)) {
                return "point " + std::to_string(k) + " is inside the circle of triangle " +
                       std::to_string(t + 1);
            }
        }
    }
    return {};
}

}  // namespace morvex::testing
