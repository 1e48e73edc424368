#pragma once

// Joining contour segments into polylines.
//
// Segments are taken in index order as seeds; a seed that no earlier polyline took starts a new
// one, so polylines stand in the order of their seeds. A polyline starts as the seed's (X1, Y1),
// (X2, Y2) and has the seed's Z. The tail phase then grows it at its last vertex T: the segment
// taken is the lowest-indexed unused one with exactly the same Z that has an end point within
// tolerance of T (SamePoint), testing its (X1, Y1) before its (X2, Y2); the end tested first that
// matches is the near end, and only the far end is added, in the segment's own coordinates.
// When no segment matches, the head phase grows the polyline before its first vertex H in the
// same way, testing (X2, Y2) before (X1, Y1). The tail phase is not resumed. A closed ring is
// therefore followed around by the tail phase, and an open line seeded in its middle runs from
// the head's end to the tail's end.
//
// The approach: instead of rescanning every segment after each match, the unused end points are
// indexed per exact Z in a hash of square cells of 0.002 units (twice the tolerance), so that any
// point within tolerance of a query lies in the 3 x 3 cells around it whatever the rounding of
// the cell computation; the lowest unused matching index among those cells is the segment the
// full scan would take. Head vertices are collected apart and joined to the tail once, instead
// of shifting the whole vertex array at every prepend. Cost: linear in the segments.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "contour/contour_types.h"

namespace morvex {

// Rebuilds `polylines` from `segments` (1-based seeds in index order). No segments: no
// polylines, whatever the list held before. Throws an overflow error when a polyline's vertex
// count or the segment list leaves the 32-bit signed range.
void JoinSegments(const std::vector<ContourSegment>& segments,
                  std::vector<ContourPolyline>& polylines);

// A polyline being grown at both ends: head vertices are kept apart, last-prepended last, so
// that prepending costs no shift; Take() lays them out before the tail vertices.
class GrowingPolyline {
  public:
    explicit GrowingPolyline(double z) : z_(z) {}

    // Adds a vertex after the last one.
    void AppendVertex(double x, double y) { tail_.push_back(Vertex2D{x, y}); }
    // Adds a vertex before the first one.
    void PrependVertex(double x, double y) { head_.push_back(Vertex2D{x, y}); }

    // The number of vertices so far.
    int64_t Count() const { return static_cast<int64_t>(head_.size() + tail_.size()); }

    // The finished polyline, head vertices first; throws an overflow error when it has more
    // vertices than a 32-bit signed count allows. Leaves this object empty.
    ContourPolyline Take();

  private:
    double z_;
    std::vector<Vertex2D> head_;
    std::vector<Vertex2D> tail_;
};

// The state of one join: the segments, their SegmentUsed flags and the index of unused end
// points. Building it costs a pass over the segments.
class SegmentJoiner {
  public:
    explicit SegmentJoiner(const std::vector<ContourSegment>& segments);

    // Appends the polyline grown from the unused segment `seed` (1-based) to `polylines`.
    void TracePolyline(int32_t seed, std::vector<ContourPolyline>& polylines);

    // Whether segment i (1-based) belongs to a polyline already.
    bool SegmentUsed(int32_t i) const { return used_[static_cast<size_t>(i) - 1] != 0; }

  private:
    struct CellKey {
        int64_t cx = 0;
        int64_t cy = 0;
        int32_t group = -1;
        bool operator==(const CellKey&) const = default;
    };
    struct Slot {
        CellKey key;
        int32_t cell = -1;  // -1: empty slot
    };

    static uint64_t Hash(const CellKey& key);
    int32_t FindCell(const CellKey& key) const;
    int32_t FindOrAddCell(const CellKey& key);
    void GrowSlots();
    // The lowest-indexed unused segment of `group` with an end point within tolerance of
    // (x, y), 0-based; -1 when there is none.
    int32_t LowestMatch(double x, double y, int32_t group);

    const std::vector<ContourSegment>& segments_;
    std::vector<uint8_t> used_;
    std::vector<int32_t> group_;  // dense id of each segment's Z; -1 for a NaN Z
    std::vector<Slot> slots_;     // open addressing, a power of two in size
    uint64_t slot_mask_ = 0;
    int32_t cell_count_ = 0;
    // Cell c holds segment indices entries_[cell_begin_[c] .. cell_end_[c]); used segments are
    // dropped from a cell lazily, when a query walks over them.
    std::vector<uint32_t> cell_begin_;
    std::vector<uint32_t> cell_end_;
    std::vector<int32_t> entries_;
};

}  // namespace morvex
