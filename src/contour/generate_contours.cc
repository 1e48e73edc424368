#include "contour/generate_contours.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <string>
#include <utility>

#include "util/checked.h"
#include "util/error.h"
#include "util/numbers.h"
#include "util/prefetch.h"

namespace morvex {
namespace {

constexpr int32_t kPrefetchAhead = 16;

// The first of levels[0 .. count) that is not below z (count when none), as a binary search
// would find it. The levels are nearly evenly spaced, so the index that the interval suggests
// is usually a step or two off; exact comparisons with the stored levels then settle it, which
// costs fewer unpredictable branches than halving the range. An interval close to the spacing
// of doubles at the levels' size lets the levels drift far from the multiples of the interval;
// a guess that a few steps do not settle falls back to halving.
inline int32_t FirstLevelNotBelow(const double* levels, int32_t count, double z, double first,
                                  double per_interval) {
    const double guess = (z - first) * per_interval;
    int32_t k = 0;
    if (guess >= static_cast<double>(count)) {
        k = count;
    } else if (guess > 0.0) {
        k = static_cast<int32_t>(guess);
    }
    for (int step = 0; step < 4; ++step) {
        if (k > 0 && levels[k - 1] >= z) {
            --k;
        } else if (k < count && levels[k] < z) {
            ++k;
        } else {
            return k;
        }
    }
    return static_cast<int32_t>(std::lower_bound(levels, levels + count, z) - levels);
}

// The outcome of one edge or one triangle at one level. kEdgeTouch is a triangle's piece along
// its edge at the level, with the third vertex below: kept unless the triangle across makes the
// same piece. The fault kinds name the quantity that was not a finite double.
enum class Cut : uint8_t { kNone, kFound, kEdgeTouch, kBadT, kBadX, kBadY };

struct CutFault {
    Cut kind = Cut::kNone;
    int edge = 0;  // 1: P1->P2, 2: P2->P3, 3: P3->P1
    double value = 0.0;
};

// The crossing of one edge, without throwing, so that the triangle pass can keep looking for
// the fault that level-by-level order would meet first. On a fault, `bad` gets the value.
inline Cut CrossEdge(double x1, double y1, double z1, double x2, double y2, double z2, double level,
                     double& x, double& y, double& bad) {
    // Exactly one end at or above the level; written out so that a NaN end never crosses.
    if ((z1 >= level && z2 < level) || (z1 < level && z2 >= level)) {
        const double rise = level - z1;
        const double dz = z2 - z1;
        const double t = rise / dz;
        // An overflowing z2 - z1 leaves t finite (0), so the differences are checked with it,
        // in the order in which they are formed.
        if (!std::isfinite(t) || !std::isfinite(dz)) {
            bad = !std::isfinite(rise) ? rise : !std::isfinite(dz) ? dz : t;
            return Cut::kBadT;
        }
        const double cx = (x2 - x1) * t + x1;
        if (!std::isfinite(cx)) {
            bad = cx;
            return Cut::kBadX;
        }
        const double cy = (y2 - y1) * t + y1;
        if (!std::isfinite(cy)) {
            bad = cy;
            return Cut::kBadY;
        }
        x = cx;
        y = cy;
        return Cut::kFound;
    }
    return Cut::kNone;
}

// One triangle at one level: kFound or kEdgeTouch with the segment written (and for
// kEdgeTouch, in `level_edge`, the edge at the level: 0 for P1->P2, 1 for P2->P3, 2 for P3->P1),
// kNone, or the first fault in edge order.
//
// Which edges cross follows from the three vertices' sides alone: the two edges at the vertex
// that is alone on its side. Finding them from the sides costs three comparisons a level instead
// of two or four an edge, and the crossings are then formed exactly as CrossEdge forms them.
//
// `crossed` gets the two edges of the crossings in the segment's order (0 for P1->P2, 1 for
// P2->P3, 2 for P3->P1).
inline Cut CutTriangle(const PointXYZ& a, const PointXYZ& b, const PointXYZ& c, double level,
                       ContourSegment& segment, CutFault& fault, int& level_edge, int crossed[2]) {
    const PointXYZ* ends[5] = {&a, &b, &c, &a, &b};
    const int above = (a.Z >= level ? 1 : 0) | (b.Z >= level ? 2 : 0) | (c.Z >= level ? 4 : 0);
    const int below = (a.Z < level ? 1 : 0) | (b.Z < level ? 2 : 0) | (c.Z < level ? 4 : 0);
    if ((above | below) != 7) {
        // A NaN elevation is on neither side: its edges never cross, which leaves at most one
        // crossing and so no segment; only a fault on the other edge can come of it.
        for (int e = 0; e < 3; ++e) {
            const PointXYZ& p = *ends[e];
            const PointXYZ& q = *ends[e + 1];
            double x = 0.0, y = 0.0;
            const Cut cut = CrossEdge(p.X, p.Y, p.Z, q.X, q.Y, q.Z, level, x, y, fault.value);
            if (cut != Cut::kNone && cut != Cut::kFound) {
                fault.kind = cut;
                fault.edge = e + 1;
                return cut;
            }
        }
        return Cut::kNone;
    }
    // The vertex alone on its side, by the set of vertices above (none for 0 and 7), and
    // whether it is the one above.
    static constexpr int8_t kAlone[8] = {-1, 0, 1, 2, 2, 1, 0, -1};
    const int alone = kAlone[above];
    if (alone < 0) return Cut::kNone;
    // Its two edges in edge order: vertex 0 (P1) has edges 0 and 2, vertex 1 edges 0 and 1,
    // vertex 2 edges 1 and 2.
    const int first = alone == 2 ? 1 : 0;
    const int second = alone == 0 ? 2 : alone;
    double xs[2], ys[2];
    const int edges[2] = {first, second};
    for (int k = 0; k < 2; ++k) {
        const int e = edges[k];
        const PointXYZ& p = *ends[e];
        const PointXYZ& q = *ends[e + 1];
        const Cut cut = CrossEdge(p.X, p.Y, p.Z, q.X, q.Y, q.Z, level, xs[k], ys[k], fault.value);
        if (cut != Cut::kFound) {
            fault.kind = cut;
            fault.edge = e + 1;
            return cut;
        }
    }
    const PointXYZ& lone = *ends[alone];
    Cut found = Cut::kFound;
    if (lone.Z >= level) {
        // Both crossings lie at the one vertex above: the surface touches the level there.
        if (lone.Z == level) return Cut::kNone;
    } else if (ends[alone + 1]->Z == level && ends[alone + 2]->Z == level) {
        found = Cut::kEdgeTouch;
        level_edge = (alone + 1) % 3;
    }
    segment = ContourSegment{xs[0], ys[0], xs[1], ys[1], level};
    crossed[0] = first;
    crossed[1] = second;
    return found;
}

// The two ends of an edge, the same for both directions.
inline uint64_t EdgeKey(int32_t a, int32_t b) { return EdgePlace(a, b); }

inline int32_t Corner(const Triangle& tri, int k) {
    return k == 0 ? tri.P1 : k == 1 ? tri.P2 : tri.P3;
}

// The place of the crossing on edge `e` (0..2) of a triangle: the vertex at the level when one
// end lies exactly at it (the crossing is that vertex, up to the rounding of t = 1), else the edge.
inline uint64_t CrossingPlace(const Triangle& tri, const PointXYZ* xyz, int e, double level) {
    const int32_t p = Corner(tri, e);
    const int32_t q = Corner(tri, (e + 1) % 3);
    if (xyz[p].Z == level) return VertexPlace(p);
    if (xyz[q].Z == level) return VertexPlace(q);
    return EdgePlace(p, q);
}

// How far the crossing (x, y) on the edge from p to q lies from the nearer of the two, squared
// and rounded down to a float (0 at a vertex).
inline float CrossingReach(double x, double y, const PointXYZ& p, const PointXYZ& q) {
    const double dp = (x - p.X) * (x - p.X) + (y - p.Y) * (y - p.Y);
    const double dq = (x - q.X) * (x - q.X) + (y - q.Y) * (y - q.Y);
    const double reach = (dp < dq ? dp : dq) * (1.0 - 1e-6);
    return reach > 0 && std::isfinite(reach) ? static_cast<float>(reach) * (1.0f - 1e-6f) : 0.0f;
}

// The ground slope of a triangle, dZ/dX and dZ/dY of its plane.
inline void TriangleSlope(const PointXYZ& a, const PointXYZ& b, const PointXYZ& c, float& sx,
                          float& sy) {
    const double bx = b.X - a.X, by = b.Y - a.Y, bz = b.Z - a.Z;
    const double cx = c.X - a.X, cy = c.Y - a.Y, cz = c.Z - a.Z;
    const double per_det = 1.0 / (bx * cy - cx * by);
    sx = static_cast<float>((bz * cy - cz * by) * per_det);
    sy = static_cast<float>((cz * bx - bz * cx) * per_det);
}

[[noreturn]] void ThrowCutFault(const CutFault& fault, int32_t t, double level) {
    static const char* const kEdges[] = {"", "P1-P2", "P2-P3", "P3-P1"};
    const char* quantity = fault.kind == Cut::kBadT   ? "parameter t"
                           : fault.kind == Cut::kBadX ? "x"
                                                      : "y";
    ThrowArithmeticFault(fault.value, "the contour crossing " + std::string(quantity) +
                                          " on edge " + kEdges[fault.edge] + " of triangle " +
                                          std::to_string(t) + " at level " + ShortestDouble(level));
}

[[noreturn]] void ThrowLevelFault(double value) {
    ThrowArithmeticFault(value, "a contour level (level + interval)");
}

std::string IntervalText(double interval) {
    return "contour interval \"" + ShortestDouble(interval) + "\"";
}

// The level list, and whether the addition after its last level faulted. The Generate loop
// forms that addition only after the last level's triangles, so a crossing fault on the way
// comes first; GenerateContours keeps that order.
struct LevelPlan {
    std::vector<double> levels;
    bool later_fault = false;
    double fault_value = 0.0;
};

LevelPlan PlanLevels(double min_z, double max_z, double interval) {
    // Not greater than 0 (NaN included): the levels would never pass max_z.
    if (!(interval > 0.0)) {
        throw Error(IntervalText(interval) + " must be greater than 0");
    }
    const double quotient =
        CheckedDivide(min_z, interval, "the first contour level (MinZ / interval)");
    const double first = CheckFinite(std::floor(quotient) * interval, "the first contour level");
    LevelPlan plan;
    double level = first;
    while (level <= max_z) {
        if (plan.levels.size() == static_cast<size_t>(kMaxContourLevels)) {
            throw Error(IntervalText(interval) + " would give more than " +
                        std::to_string(kMaxContourLevels) +
                        " contour levels over the elevation range " + ShortestDouble(min_z) +
                        " to " + ShortestDouble(max_z));
        }
        plan.levels.push_back(level);
        const double next = level + interval;
        if (!std::isfinite(next)) {
            plan.later_fault = true;
            plan.fault_value = next;
            break;
        }
        if (next == level) {
            throw Error(IntervalText(interval) + " is too small: adding it to the contour level " +
                        ShortestDouble(level) + " leaves that level unchanged");
        }
        level = next;
    }
    return plan;
}

}  // namespace

std::vector<double> ContourLevels(double min_z, double max_z, double interval) {
    LevelPlan plan = PlanLevels(min_z, max_z, interval);
    if (plan.later_fault) ThrowLevelFault(plan.fault_value);
    return std::move(plan.levels);
}

bool EdgeCrossing(double x1, double y1, double z1, double x2, double y2, double z2, double level,
                  double& x, double& y) {
    double bad = 0.0;
    const Cut cut = CrossEdge(x1, y1, z1, x2, y2, z2, level, x, y, bad);
    if (cut == Cut::kNone) return false;
    if (cut == Cut::kFound) return true;
    const char* quantity = cut == Cut::kBadT ? "parameter t" : cut == Cut::kBadX ? "x" : "y";
    ThrowArithmeticFault(bad, "the contour crossing " + std::string(quantity) + " at level " +
                                  ShortestDouble(level));
}

void AddSegment(std::vector<ContourSegment>& segments, double x1, double y1, double x2, double y2,
                double z) {
    CheckedAdd(static_cast<int64_t>(segments.size()), 1, "contour segments");
    segments.push_back(ContourSegment{x1, y1, x2, y2, z});
}

EdgeNeighbours::EdgeNeighbours(const TinState& tin) {
    const size_t count = tin.Triangles.size();
    std::vector<std::pair<uint64_t, int32_t>> entries;
    entries.reserve(3 * count);
    for (size_t i = 0; i < count; ++i) {
        const Triangle& tri = tin.Triangles[i];
        const auto t = static_cast<int32_t>(i + 1);
        entries.emplace_back(EdgeKey(tri.P1, tri.P2), t);
        entries.emplace_back(EdgeKey(tri.P2, tri.P3), t);
        entries.emplace_back(EdgeKey(tri.P3, tri.P1), t);
    }
    std::sort(entries.begin(), entries.end());
    // A triangle with a repeated vertex can have one edge twice; it is listed once.
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    keys_.reserve(entries.size());
    triangles_.reserve(entries.size());
    for (const auto& [key, t] : entries) {
        keys_.push_back(key);
        triangles_.push_back(t);
    }
}

std::span<const int32_t> EdgeNeighbours::TrianglesOn(int32_t a, int32_t b) const {
    const uint64_t key = EdgeKey(a, b);
    const auto range = std::equal_range(keys_.begin(), keys_.end(), key);
    const auto first = static_cast<size_t>(range.first - keys_.begin());
    const auto last = static_cast<size_t>(range.second - keys_.begin());
    return std::span<const int32_t>(triangles_.data() + first, last - first);
}

void TriangleContour(const PointStore& points, const TinState& tin,
                     const EdgeNeighbours& neighbours, int32_t t, double level,
                     std::vector<ContourSegment>& segments) {
    assert(t >= 1 && t <= tin.TriangleCount());
    const Triangle& tri = tin.Triangles[static_cast<size_t>(t) - 1];
    ContourSegment segment;
    CutFault fault;
    int level_edge = 0;
    int crossed[2];
    const Cut cut = CutTriangle(points[tri.P1], points[tri.P2], points[tri.P3], level, segment,
                                fault, level_edge, crossed);
    if (cut == Cut::kNone) return;
    if (cut != Cut::kFound && cut != Cut::kEdgeTouch) ThrowCutFault(fault, t, level);
    if (cut == Cut::kEdgeTouch) {
        // Another triangle along the same edge with its third vertex below touches the level
        // there too: neither makes the piece.
        const int32_t u = Corner(tri, level_edge);
        const int32_t v = Corner(tri, (level_edge + 1) % 3);
        const uint64_t key = EdgeKey(u, v);
        for (const int32_t s : neighbours.TrianglesOn(u, v)) {
            if (s == t) continue;
            const Triangle& other = tin.Triangles[static_cast<size_t>(s) - 1];
            for (int k = 0; k < 3; ++k) {
                if (EdgeKey(Corner(other, k), Corner(other, (k + 1) % 3)) == key &&
                    points[Corner(other, (k + 2) % 3)].Z < level) {
                    return;
                }
            }
        }
    }
    AddSegment(segments, segment.X1, segment.Y1, segment.X2, segment.Y2, segment.Z);
}

namespace {

// The pieces of one pass over the triangles, in triangle order, each with its level's index.
struct Pieces {
    std::vector<ContourSegment> found;
    std::vector<SegmentPlace> places;  // beside `found`, when asked for
    std::vector<int32_t> found_level;  // -1 for a piece dropped as one side of a touch
    std::vector<int64_t> per_level;
    // The pieces along an edge at the level with the third vertex below, by level and edge:
    // two with the same edge and level are the two sides of one touch and are dropped.
    struct EdgeTouch {
        int32_t level;
        uint64_t edge;
        size_t piece;  // index in `found`
        bool operator<(const EdgeTouch& o) const {
            return level != o.level ? level < o.level : edge < o.edge;
        }
    };
    std::vector<EdgeTouch> touches;
};

// The error of an interval that gives more pieces than `limit`.
Error TooManyPieces(const PointStore& points, double interval, int64_t limit) {
    return Error("contour interval \"" + ShortestDouble(interval) + "\" would give more than " +
                 std::to_string(limit) + " contour pieces over the elevation range " +
                 ShortestDouble(points.MinZ) + " to " + ShortestDouble(points.MaxZ) +
                 "; choose a larger interval");
}

// Cuts every triangle at every level it spans, in triangle order. Throws the arithmetic fault
// that level-major order meets first, and TooManyPieces past `max_segments`.
Pieces CutTriangles(const PointStore& points, const TinState& tin, const LevelPlan& plan,
                    double interval, int64_t max_segments, bool with_places) {
    const std::vector<double>& levels = plan.levels;
    const int32_t level_count = static_cast<int32_t>(levels.size());
    Pieces pieces;
    pieces.per_level.assign(levels.size(), 0);

    // The fault that level-major order meets first: the lowest level, then the lowest
    // triangle. Triangles come in index order, so a later triangle matters only at a lower
    // level than the one recorded.
    int32_t fault_level = level_count;
    int32_t fault_triangle = 0;
    CutFault first_fault;

    const PointXYZ* xyz = points.Coords().data();
    const double* level_begin = levels.data();
    const double first_level = levels.empty() ? 0.0 : levels.front();
    const double per_interval = 1.0 / interval;
    const int32_t triangle_count = tin.TriangleCount();
    for (int32_t t = 0; t < triangle_count; ++t) {
        // The triangles of an incremental triangulation reach their vertices in no spatial
        // order, so each vertex read would wait on memory; asking for the vertices of a
        // triangle a few places ahead overlaps those waits.
        if (t + kPrefetchAhead < triangle_count) {
            const Triangle& ahead = tin.Triangles[static_cast<size_t>(t + kPrefetchAhead)];
            Prefetch(xyz + ahead.P1);
            Prefetch(xyz + ahead.P2);
            Prefetch(xyz + ahead.P3);
        }
        const Triangle& tri = tin.Triangles[static_cast<size_t>(t)];
        const PointXYZ& a = xyz[tri.P1];
        const PointXYZ& b = xyz[tri.P2];
        const PointXYZ& c = xyz[tri.P3];
        double z_low = a.Z, z_high = a.Z;
        if (b.Z < z_low) z_low = b.Z;
        if (b.Z > z_high) z_high = b.Z;
        if (c.Z < z_low) z_low = c.Z;
        if (c.Z > z_high) z_high = c.Z;
        // A flat triangle has only level edges, which report nothing; a NaN elevation leaves
        // the comparison false and its triangle yields nothing either.
        if (!(z_low < z_high)) continue;
        const double* level_end = level_begin + fault_level;
        const double* k = level_begin + FirstLevelNotBelow(level_begin, fault_level, z_low,
                                                           first_level, per_interval);
        bool sloped = false;
        float slope_x = 0.0f, slope_y = 0.0f;
        const PointXYZ* corner[4] = {&a, &b, &c, &a};
        for (; k != level_end && *k <= z_high; ++k) {
            ContourSegment segment;
            CutFault fault;
            int level_edge = 0;
            int crossed[2];
            const Cut cut = CutTriangle(a, b, c, *k, segment, fault, level_edge, crossed);
            if (cut == Cut::kFound || cut == Cut::kEdgeTouch) {
                const int32_t index = static_cast<int32_t>(k - level_begin);
                if (cut == Cut::kEdgeTouch) {
                    // Counted against the limit once its pair is known, below; there is at
                    // most one a triangle, so they cannot outgrow the network.
                    const int32_t u = Corner(tri, level_edge);
                    const int32_t v = Corner(tri, (level_edge + 1) % 3);
                    pieces.touches.push_back({index, EdgeKey(u, v), pieces.found.size()});
                } else if (static_cast<int64_t>(pieces.found.size() - pieces.touches.size()) >=
                           max_segments) {
                    throw TooManyPieces(points, interval, max_segments);
                }
                pieces.found.push_back(segment);
                if (with_places) {
                    if (!sloped) {
                        TriangleSlope(a, b, c, slope_x, slope_y);
                        sloped = true;
                    }
                    pieces.places.push_back(
                        {CrossingPlace(tri, xyz, crossed[0], *k),
                         CrossingPlace(tri, xyz, crossed[1], *k), t + 1, slope_x, slope_y,
                         CrossingReach(segment.X1, segment.Y1, *corner[crossed[0]],
                                       *corner[crossed[0] + 1]),
                         CrossingReach(segment.X2, segment.Y2, *corner[crossed[1]],
                                       *corner[crossed[1] + 1]),
                         -1});
                }
                pieces.found_level.push_back(index);
                ++pieces.per_level[static_cast<size_t>(index)];
            } else if (cut != Cut::kNone) {
                fault_level = static_cast<int32_t>(k - level_begin);
                fault_triangle = t + 1;
                first_fault = fault;
                break;
            }
        }
    }
    if (fault_level < level_count) {
        ThrowCutFault(first_fault, fault_triangle, levels[static_cast<size_t>(fault_level)]);
    }
    if (plan.later_fault) ThrowLevelFault(plan.fault_value);
    return pieces;
}

// Drops both sides of every touch along an edge (an edge can also carry more than two
// triangles in a list that is not a valid network: then all of them). Returns the pieces kept.
size_t DropEdgeTouches(Pieces& pieces) {
    auto& touches = pieces.touches;
    std::sort(touches.begin(), touches.end());
    size_t kept = pieces.found.size();
    for (size_t i = 0; i < touches.size();) {
        size_t j = i + 1;
        while (j < touches.size() && !(touches[i] < touches[j])) ++j;
        if (j - i >= 2) {
            for (size_t m = i; m < j; ++m) {
                pieces.found_level[touches[m].piece] = -1;
                --pieces.per_level[static_cast<size_t>(touches[i].level)];
            }
            kept -= j - i;
        }
        i = j;
    }
    return kept;
}

// The kept pieces level by level, each level's in triangle order.
void LayOutByLevel(const Pieces& pieces, size_t kept, std::vector<ContourSegment>& segments,
                   std::vector<SegmentPlace>* places) {
    std::vector<size_t> next(pieces.per_level.size());
    size_t offset = 0;
    for (size_t k = 0; k < pieces.per_level.size(); ++k) {
        next[k] = offset;
        offset += static_cast<size_t>(pieces.per_level[k]);
    }
    segments.resize(kept);
    if (places != nullptr) places->resize(kept);
    // The last kept piece, to link it to the next piece of its triangle.
    size_t previous = 0;
    int32_t previous_triangle = 0;
    for (size_t i = 0; i < pieces.found.size(); ++i) {
        if (pieces.found_level[i] < 0) continue;
        const size_t to = next[static_cast<size_t>(pieces.found_level[i])]++;
        segments[to] = pieces.found[i];
        if (places != nullptr) {
            const SegmentPlace& place = pieces.places[i];
            (*places)[to] = place;
            if (previous_triangle == place.Triangle) {
                (*places)[previous].NextInTriangle = static_cast<int32_t>(to);
            }
            previous = to;
            previous_triangle = place.Triangle;
        }
    }
}

}  // namespace

void GenerateContours(const PointStore& points, const TinState& tin, double interval,
                      std::vector<ContourSegment>& segments, int64_t max_segments) {
    GenerateContours(points, tin, interval, segments, nullptr, max_segments);
}

void GenerateContours(const PointStore& points, const TinState& tin, double interval,
                      std::vector<ContourSegment>& segments, std::vector<SegmentPlace>* places,
                      int64_t max_segments) {
    segments.clear();
    if (places != nullptr) places->clear();
    const LevelPlan plan = PlanLevels(points.MinZ, points.MaxZ, interval);
    Pieces pieces = CutTriangles(points, tin, plan, interval, max_segments, places != nullptr);
    const size_t kept = DropEdgeTouches(pieces);
    if (static_cast<int64_t>(kept) > max_segments) {
        throw TooManyPieces(points, interval, max_segments);
    }
    CheckedAdd(static_cast<int64_t>(kept), 0, "contour segments");
    LayOutByLevel(pieces, kept, segments, places);
}

}  // namespace morvex
