// Leaving out the triangles with an edge longer than a maximum; see trim_long_edges.h.
//
// The automatic maximum needs the edges with each counted once, not once per triangle: the
// edges, each as its (smaller, larger) vertex pair, are sorted and the second copy of every
// interior edge dropped. One pass over them gives the lengths and each point's two shortest
// edges; the quantiles are found by selection (std::nth_element, linear on average) on the
// values themselves, so they are the same whatever the order of the network.

#include "tin/trim_long_edges.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "util/error.h"
#include "util/numbers.h"

namespace morvex {
namespace {

double PlanLength(const PointStore& points, int32_t a, int32_t b) {
    const double dx = points[b].X - points[a].X;
    const double dy = points[b].Y - points[a].Y;
    return std::sqrt(dx * dx + dy * dy);
}

// The value at rank floor(q * (n - 1)) of the sorted values; reorders them.
double Quantile(std::vector<double>& values, double q) {
    const auto rank = static_cast<size_t>(q * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank),
                     values.end());
    return values[rank];
}

}  // namespace

double LongestEdge(const PointStore& points, const Triangle& t) {
    return std::max({PlanLength(points, t.P1, t.P2), PlanLength(points, t.P2, t.P3),
                     PlanLength(points, t.P3, t.P1)});
}

int32_t TrimLongEdges(const PointStore& points, TinState& tin, double max_edge) {
    if (!(std::isfinite(max_edge) && max_edge > 0.0)) {
        throw Error("maximum triangle edge \"" + ShortestDouble(max_edge) +
                    "\" must be a length greater than 0");
    }
    const auto kept =
        std::remove_if(tin.Triangles.begin(), tin.Triangles.end(),
                       [&](const Triangle& t) { return LongestEdge(points, t) > max_edge; });
    const auto removed = static_cast<int32_t>(tin.Triangles.end() - kept);
    tin.Triangles.erase(kept, tin.Triangles.end());
    return removed;
}

double AutoMaxEdge(const PointStore& points, const TinState& tin) {
    if (tin.Triangles.empty()) return 0.0;
    // Every edge as (smaller end, larger end), sorted: an edge listed twice is interior and
    // counted once.
    struct Directed {
        int32_t low, high;
        bool operator<(const Directed& other) const {
            return low != other.low ? low < other.low : high < other.high;
        }
        bool operator==(const Directed& other) const = default;
    };
    std::vector<Directed> edges;
    edges.reserve(3 * tin.Triangles.size());
    for (const Triangle& t : tin.Triangles) {
        for (const auto& [a, b] : {std::pair{t.P1, t.P2}, {t.P2, t.P3}, {t.P3, t.P1}}) {
            edges.push_back({std::min(a, b), std::max(a, b)});
        }
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    std::vector<double> lengths;
    lengths.reserve(edges.size());
    // Each point's two shortest edges; infinity until it has them.
    constexpr double kNone = std::numeric_limits<double>::infinity();
    std::vector<std::array<double, 2>> shortest(static_cast<size_t>(points.Size()) + 1,
                                                {kNone, kNone});
    for (const Directed& e : edges) {
        const double length = PlanLength(points, e.low, e.high);
        lengths.push_back(length);
        for (const int32_t v : {e.low, e.high}) {
            auto& two = shortest[static_cast<size_t>(v)];
            if (length < two[0]) {
                two[1] = two[0];
                two[0] = length;
            } else if (length < two[1]) {
                two[1] = length;
            }
        }
    }
    std::vector<double> spacings;
    for (const auto& two : shortest) {
        // A point of one edge (none in a valid network) counts with that edge.
        if (two[0] != kNone) spacings.push_back(two[1] != kNone ? two[1] : two[0]);
    }
    return std::max(kAutoEdgeFactor * Quantile(lengths, kAutoEdgeQuantile),
                    kAutoSpacingFactor * Quantile(spacings, kAutoSpacingQuantile));
}

}  // namespace morvex
