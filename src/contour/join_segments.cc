#include "contour/join_segments.h"

#include <bit>
#include <cassert>
#include <cmath>
#include <unordered_map>

#include "util/checked.h"

namespace morvex {
namespace {

// Cells are 0.002 units square: two points within 0.001 on an axis differ by less than half a
// cell there, so their computed cells differ by at most one, even after the product below is
// rounded: below 2^53 cells the two rounded products still differ by at most one cell (below
// 2^51 each errs by an eighth of a cell at most; above, they are multiples of half a cell or of
// a cell), and beyond 2^53 cells distinct coordinates are more than 0.001 apart, so only equal
// ones match, and those share a cell.
constexpr double kCellsPerUnit = 500.0;

// Cells are clamped far inside the 64-bit range: beyond the clamp doubles are so far apart that
// only equal coordinates match, and those land in the same (clamped) cell.
constexpr double kCellLimit = 4611686018427387904.0;  // 2^62

inline int64_t CellOf(double v) {
    const double c = std::floor(v * kCellsPerUnit);
    if (c >= kCellLimit) return int64_t{1} << 62;
    if (c <= -kCellLimit) return -(int64_t{1} << 62);
    return static_cast<int64_t>(c);
}

// A point with a NaN or infinite coordinate is within tolerance of nothing: the difference is
// NaN or infinite and fails the strict test.
inline bool Finite(double x, double y) { return std::isfinite(x) && std::isfinite(y); }

}  // namespace

ContourPolyline GrowingPolyline::Take() {
    CheckedAdd(Count(), 0, "contour polyline vertices");
    ContourPolyline polyline;
    polyline.Z = z_;
    if (head_.empty()) {
        polyline.Pts = std::move(tail_);
    } else {
        polyline.Pts.reserve(head_.size() + tail_.size());
        polyline.Pts.assign(head_.rbegin(), head_.rend());
        polyline.Pts.insert(polyline.Pts.end(), tail_.begin(), tail_.end());
    }
    head_.clear();
    tail_.clear();
    return polyline;
}

uint64_t SegmentJoiner::Hash(const CellKey& key) {
    uint64_t h = static_cast<uint64_t>(key.cx) * 0x9E3779B97F4A7C15ULL;
    h ^= static_cast<uint64_t>(key.cy) * 0xC2B2AE3D27D4EB4FULL + 0x165667B19E3779F9ULL;
    h ^= static_cast<uint64_t>(static_cast<uint32_t>(key.group)) * 0x27D4EB2F165667C5ULL;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 29;
    return h;
}

int32_t SegmentJoiner::FindCell(const CellKey& key) const {
    for (uint64_t i = Hash(key) & slot_mask_;; i = (i + 1) & slot_mask_) {
        const Slot& slot = slots_[i];
        if (slot.cell < 0) return -1;
        if (slot.key == key) return slot.cell;
    }
}

void SegmentJoiner::GrowSlots() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.size() * 2, Slot{});
    slot_mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
        if (slot.cell < 0) continue;
        uint64_t i = Hash(slot.key) & slot_mask_;
        while (slots_[i].cell >= 0) i = (i + 1) & slot_mask_;
        slots_[i] = slot;
    }
}

int32_t SegmentJoiner::FindOrAddCell(const CellKey& key) {
    // Kept at most half full, so that a miss, the common query, ends after a short probe.
    if (2 * (static_cast<uint64_t>(cell_count_) + 1) > slots_.size()) GrowSlots();
    uint64_t i = Hash(key) & slot_mask_;
    for (;; i = (i + 1) & slot_mask_) {
        Slot& slot = slots_[i];
        if (slot.cell < 0) break;
        if (slot.key == key) return slot.cell;
    }
    slots_[i] = Slot{key, cell_count_};
    return cell_count_++;
}

SegmentJoiner::SegmentJoiner(const std::vector<ContourSegment>& segments)
    : segments_(segments), used_(segments.size(), 0), group_(segments.size(), -1) {
    const size_t n = segments.size();

    // Dense ids for the exact Z values. Equality is the test, so -0 and 0 share an id and a NaN
    // Z (equal to nothing) gets none. Segments of one level usually follow each other, which
    // the last-seen check turns into one comparison.
    std::unordered_map<uint64_t, int32_t> ids;
    double last_z = 0.0;
    int32_t last_id = -1;
    for (size_t i = 0; i < n; ++i) {
        const double z = segments[i].Z;
        if (std::isnan(z)) continue;
        if (last_id < 0 || z != last_z) {
            const uint64_t bits = std::bit_cast<uint64_t>(z == 0.0 ? 0.0 : z);
            last_id = ids.emplace(bits, static_cast<int32_t>(ids.size())).first->second;
            last_z = z;
        }
        group_[i] = last_id;
    }

    // Cells of both end points; an end point in the same cell as the other one is indexed once.
    size_t initial = 16;
    while (initial < n) initial *= 2;
    slots_.assign(initial, Slot{});
    slot_mask_ = initial - 1;
    std::vector<int32_t> end_cell(2 * n, -1);
    for (size_t i = 0; i < n; ++i) {
        if (group_[i] < 0) continue;
        const ContourSegment& s = segments[i];
        if (Finite(s.X1, s.Y1)) {
            end_cell[2 * i] = FindOrAddCell(CellKey{CellOf(s.X1), CellOf(s.Y1), group_[i]});
        }
        if (Finite(s.X2, s.Y2)) {
            const int32_t cell = FindOrAddCell(CellKey{CellOf(s.X2), CellOf(s.Y2), group_[i]});
            if (cell != end_cell[2 * i]) end_cell[2 * i + 1] = cell;
        }
    }
    cell_begin_.assign(static_cast<size_t>(cell_count_) + 1, 0);
    for (const int32_t cell : end_cell) {
        if (cell >= 0) ++cell_begin_[static_cast<size_t>(cell) + 1];
    }
    for (size_t c = 1; c < cell_begin_.size(); ++c) cell_begin_[c] += cell_begin_[c - 1];
    entries_.resize(cell_begin_.back());
    cell_end_.assign(cell_begin_.begin(), cell_begin_.end() - 1);
    for (size_t e = 0; e < end_cell.size(); ++e) {
        const int32_t cell = end_cell[e];
        if (cell >= 0)
            entries_[cell_end_[static_cast<size_t>(cell)]++] = static_cast<int32_t>(e / 2);
    }
}

int32_t SegmentJoiner::LowestMatch(double x, double y, int32_t group) {
    if (!Finite(x, y)) return -1;
    const int64_t cx = CellOf(x);
    const int64_t cy = CellOf(y);
    int32_t best = -1;
    for (int64_t dy = -1; dy <= 1; ++dy) {
        for (int64_t dx = -1; dx <= 1; ++dx) {
            const int32_t cell = FindCell(CellKey{cx + dx, cy + dy, group});
            if (cell < 0) continue;
            uint32_t k = cell_begin_[static_cast<size_t>(cell)];
            uint32_t end = cell_end_[static_cast<size_t>(cell)];
            while (k < end) {
                const int32_t j = entries_[k];
                if (used_[static_cast<size_t>(j)] != 0) {
                    // Dropped for good: a used segment never matches again. The order within a
                    // cell does not matter, the lowest index is taken.
                    entries_[k] = entries_[--end];
                    continue;
                }
                if (best < 0 || j < best) {
                    const ContourSegment& s = segments_[static_cast<size_t>(j)];
                    if (SamePoint(x, y, s.X1, s.Y1) || SamePoint(x, y, s.X2, s.Y2)) best = j;
                }
                ++k;
            }
            cell_end_[static_cast<size_t>(cell)] = end;
        }
    }
    return best;
}

void SegmentJoiner::TracePolyline(int32_t seed, std::vector<ContourPolyline>& polylines) {
    assert(seed >= 1 && static_cast<size_t>(seed) <= segments_.size() && !SegmentUsed(seed));
    const size_t s = static_cast<size_t>(seed) - 1;
    const ContourSegment& first = segments_[s];
    GrowingPolyline line(first.Z);
    line.AppendVertex(first.X1, first.Y1);
    line.AppendVertex(first.X2, first.Y2);
    used_[s] = 1;
    const int32_t group = group_[s];
    if (group >= 0) {
        double tx = first.X2, ty = first.Y2;
        for (int32_t j; (j = LowestMatch(tx, ty, group)) >= 0;) {
            const ContourSegment& m = segments_[static_cast<size_t>(j)];
            if (SamePoint(tx, ty, m.X1, m.Y1)) {
                tx = m.X2;
                ty = m.Y2;
            } else {
                tx = m.X1;
                ty = m.Y1;
            }
            line.AppendVertex(tx, ty);
            used_[static_cast<size_t>(j)] = 1;
        }
        double hx = first.X1, hy = first.Y1;
        for (int32_t j; (j = LowestMatch(hx, hy, group)) >= 0;) {
            const ContourSegment& m = segments_[static_cast<size_t>(j)];
            if (SamePoint(hx, hy, m.X2, m.Y2)) {
                hx = m.X1;
                hy = m.Y1;
            } else {
                hx = m.X2;
                hy = m.Y2;
            }
            line.PrependVertex(hx, hy);
            used_[static_cast<size_t>(j)] = 1;
        }
    }
    polylines.push_back(line.Take());
}

void JoinSegments(const std::vector<ContourSegment>& segments,
                  std::vector<ContourPolyline>& polylines) {
    polylines.clear();
    if (segments.empty()) return;
    const int32_t count = CheckedAdd(static_cast<int64_t>(segments.size()), 0, "contour segments");
    SegmentJoiner joiner(segments);
    for (int32_t i = 1; i <= count; ++i) {
        if (!joiner.SegmentUsed(i)) joiner.TracePolyline(i, polylines);
    }
}

}  // namespace morvex
