#pragma once

// What a network with constraints must be, checked with the exact predicates and independently
// of how InsertConstraints builds it: the list and the super triangles together are a
// triangulation (counter-clockwise triangles, each directed edge once, each edge between two
// triangles in opposite directions or on the super triangle's border), the list holds no super
// vertex and every super triangle one, each segment's path runs from its end to its end through
// constraint edges of the network, and the network is constrained Delaunay: across every edge
// that is no constraint, the far vertex is not strictly inside the circle (which for a
// triangulation is the same as every triangle's circle holding no vertex that its inside sees).

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "survey/point_store.h"
#include "tin/constrained.h"
#include "tin/predicates.h"
#include "tin/triangulation.h"

namespace morvex::testing {

inline uint64_t DirectedKey(int32_t a, int32_t b) {
    return static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32 | static_cast<uint32_t>(b);
}

// The list and the super triangles together.
inline std::vector<Triangle> WholeNetwork(const TinState& tin) {
    std::vector<Triangle> all = tin.Triangles;
    all.insert(all.end(), tin.SuperTriangles.begin(), tin.SuperTriangles.end());
    return all;
}

// The first fault, or an empty text. `segments` and `report` as InsertConstraints had them.
inline std::string ConstrainedFault(const PointStore& points, const TinState& tin,
                                    const std::vector<ConstraintSegment>& segments,
                                    const ConstraintReport& report) {
    PredicateMode exact = PredicateModeFor(points);
    exact.check_faults = false;
    const auto is_super = [&](int32_t v) {
        return v == tin.SuperV1 || v == tin.SuperV2 || v == tin.SuperV3;
    };
    if (tin.SuperV3 != points.Size() || tin.SuperV2 != tin.SuperV1 + 1 ||
        tin.SuperV3 != tin.SuperV2 + 1) {
        return "the super vertices are not the store's last three entries";
    }
    const std::vector<Triangle> all = WholeNetwork(tin);
    std::unordered_map<uint64_t, int32_t> far;  // directed edge -> the third vertex
    for (size_t t = 0; t < all.size(); ++t) {
        const Triangle& tri = all[t];
        const int32_t v[3] = {tri.P1, tri.P2, tri.P3};
        const bool listed = t < tin.Triangles.size();
        const std::string name = (listed ? "triangle " : "super triangle ") +
                                 std::to_string(listed ? t + 1 : t + 1 - tin.Triangles.size());
        int supers = 0;
        for (const int32_t k : v) {
            if (k < 1 || k > points.Size()) return name + " has vertex " + std::to_string(k);
            supers += is_super(k);
        }
        if (listed && supers > 0) return name + " has a super vertex";
        if (!listed && supers == 0) return name + " has no super vertex";
        if (Orient2D(points[v[0]], points[v[1]], points[v[2]], exact) <= 0) {
            return name + " does not turn left";
        }
        for (int e = 0; e < 3; ++e) {
            if (!far.emplace(DirectedKey(v[e], v[(e + 1) % 3]), v[(e + 2) % 3]).second) {
                return name + " repeats a directed edge";
            }
        }
    }
    std::set<std::pair<int32_t, int32_t>> constraint;
    for (const ConstraintSegment& e : report.edges) {
        if (!far.contains(DirectedKey(e.A, e.B)) && !far.contains(DirectedKey(e.B, e.A))) {
            return "constraint " + std::to_string(e.A) + "-" + std::to_string(e.B) + " is no edge";
        }
        constraint.insert({std::min(e.A, e.B), std::max(e.A, e.B)});
    }
    for (const auto& [key, c] : far) {
        const auto a = static_cast<int32_t>(key >> 32);
        const auto b = static_cast<int32_t>(key & 0xffffffffu);
        const auto other = far.find(DirectedKey(b, a));
        if (other == far.end()) {
            // Only the super triangle's own sides have one triangle.
            if (!is_super(a) || !is_super(b)) {
                return "edge " + std::to_string(a) + "-" + std::to_string(b) +
                       " has a triangle on one side only";
            }
            continue;
        }
        if (constraint.contains({std::min(a, b), std::max(a, b)})) continue;
        if (InCircle(points[a], points[b], points[c], points[other->second], exact)) {
            return "edge " + std::to_string(a) + "-" + std::to_string(b) +
                   " is neither a constraint nor Delaunay";
        }
    }
    if (report.path_begin.size() != segments.size() + 1) return "no path for every segment";
    for (size_t i = 0; i < segments.size(); ++i) {
        const std::vector<int32_t> path = report.Path(i);
        const ConstraintSegment& s = segments[i];
        const std::string name = "segment " + std::to_string(i + 1);
        if (path.empty()) {
            if (!(points[s.A].X == points[s.B].X && points[s.A].Y == points[s.B].Y)) {
                return name + " has no path but a length";
            }
            continue;
        }
        const auto at = [&](int32_t v, int32_t entry) {
            return points[v].X == points[entry].X && points[v].Y == points[entry].Y;
        };
        if (!at(path.front(), s.A) || !at(path.back(), s.B)) {
            return name + "'s path does not run between its ends";
        }
        for (size_t j = 0; j + 1 < path.size(); ++j) {
            const int32_t a = path[j], b = path[j + 1];
            if (!constraint.contains({std::min(a, b), std::max(a, b)})) {
                return name + "'s path has " + std::to_string(a) + "-" + std::to_string(b) +
                       ", which is no constraint edge";
            }
        }
    }
    return {};
}

// The triangles as sets of corners, each turned to start at its smallest vertex and sorted, to
// compare networks whatever their order.
inline std::vector<Triangle> Canonical(std::vector<Triangle> triangles) {
    for (Triangle& t : triangles) {
        while (t.P1 > t.P2 || t.P1 > t.P3) t = Triangle{t.P2, t.P3, t.P1};
    }
    std::sort(triangles.begin(), triangles.end(), [](const Triangle& x, const Triangle& y) {
        return std::tie(x.P1, x.P2, x.P3) < std::tie(y.P1, y.P2, y.P3);
    });
    return triangles;
}

}  // namespace morvex::testing
