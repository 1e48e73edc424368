#include "contour/generate_contours.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <string>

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

// The outcome of one edge or one triangle at one level. The fault kinds name the quantity
// that was not a finite double.
enum class Cut : uint8_t { kNone, kFound, kBadT, kBadX, kBadY };

struct CutFault {
    Cut kind = Cut::kNone;
    int edge = 0;  // 1: P1->P2, 2: P2->P3, 3: P3->P1
    double value = 0.0;
};

// The crossing of one edge, without throwing, so that the triangle pass can keep looking for
// the fault that level-by-level order would meet first. On a fault, `bad` gets the value.
inline Cut CrossEdge(double x1, double y1, double z1, double x2, double y2, double z2, double level,
                     double& x, double& y, double& bad) {
    if (z1 == z2) return Cut::kNone;
    if ((z1 <= level && level <= z2) || (z2 <= level && level <= z1)) {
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

// One triangle at one level: kFound with the segment written, kNone, or the first fault in
// edge order. All three edges are tested even when two have crossed already, because a third
// crossing cancels the segment and a fault on the third edge is still a fault.
inline Cut CutTriangle(const PointXYZ& a, const PointXYZ& b, const PointXYZ& c, double level,
                       ContourSegment& segment, CutFault& fault) {
    const PointXYZ* ends[4] = {&a, &b, &c, &a};
    double xs[2] = {0.0, 0.0};
    double ys[2] = {0.0, 0.0};
    int crossings = 0;
    for (int e = 0; e < 3; ++e) {
        const PointXYZ& p = *ends[e];
        const PointXYZ& q = *ends[e + 1];
        double x = 0.0, y = 0.0;
        const Cut cut = CrossEdge(p.X, p.Y, p.Z, q.X, q.Y, q.Z, level, x, y, fault.value);
        if (cut == Cut::kFound) {
            if (crossings < 2) {
                xs[crossings] = x;
                ys[crossings] = y;
            }
            ++crossings;
        } else if (cut != Cut::kNone) {
            fault.kind = cut;
            fault.edge = e + 1;
            return cut;
        }
    }
    if (crossings != 2) return Cut::kNone;
    segment = ContourSegment{xs[0], ys[0], xs[1], ys[1], level};
    return Cut::kFound;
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

void TriangleContour(const PointStore& points, const TinState& tin, int32_t t, double level,
                     std::vector<ContourSegment>& segments) {
    assert(t >= 1 && t <= tin.TriangleCount());
    const Triangle& tri = tin.Triangles[static_cast<size_t>(t) - 1];
    ContourSegment segment;
    CutFault fault;
    const Cut cut =
        CutTriangle(points[tri.P1], points[tri.P2], points[tri.P3], level, segment, fault);
    if (cut == Cut::kFound) {
        AddSegment(segments, segment.X1, segment.Y1, segment.X2, segment.Y2, segment.Z);
    } else if (cut != Cut::kNone) {
        ThrowCutFault(fault, t, level);
    }
}

void GenerateContours(const PointStore& points, const TinState& tin, double interval,
                      std::vector<ContourSegment>& segments, int64_t max_segments) {
    segments.clear();
    const LevelPlan plan = PlanLevels(points.MinZ, points.MaxZ, interval);
    const std::vector<double>& levels = plan.levels;
    const int32_t level_count = static_cast<int32_t>(levels.size());

    // Segments in triangle order, each with its level's index; laid out by level below.
    std::vector<ContourSegment> found;
    std::vector<int32_t> found_level;
    std::vector<int64_t> per_level(levels.size(), 0);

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
        for (; k != level_end && *k <= z_high; ++k) {
            ContourSegment segment;
            CutFault fault;
            const Cut cut = CutTriangle(a, b, c, *k, segment, fault);
            if (cut == Cut::kFound) {
                if (static_cast<int64_t>(found.size()) >= max_segments) {
                    throw Error("contour interval \"" + ShortestDouble(interval) +
                                "\" would give more than " + std::to_string(max_segments) +
                                " contour pieces over the elevation range " +
                                ShortestDouble(points.MinZ) + " to " + ShortestDouble(points.MaxZ) +
                                "; choose a larger interval");
                }
                const int32_t index = static_cast<int32_t>(k - level_begin);
                found.push_back(segment);
                found_level.push_back(index);
                ++per_level[static_cast<size_t>(index)];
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
    CheckedAdd(static_cast<int64_t>(found.size()), 0, "contour segments");

    std::vector<size_t> next(levels.size());
    size_t offset = 0;
    for (size_t k = 0; k < levels.size(); ++k) {
        next[k] = offset;
        offset += static_cast<size_t>(per_level[k]);
    }
    segments.resize(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
        segments[next[static_cast<size_t>(found_level[i])]++] = found[i];
    }
}

}  // namespace morvex
