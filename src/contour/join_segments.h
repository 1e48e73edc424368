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
// The approach: instead of rescanning every segment after each match, the join works one
// elevation at a time (segments of different Z never meet), on a compact copy of that level's
// segments in index order, so that a level's working set stays in the processor's caches. The
// level's end points are indexed in a hash of square cells of 0.05 units. A point within
// tolerance of a query lies in the query's cell or, when the query is within a tolerance (and a
// margin for the rounding of the cell computation) of a border, in the cell beyond it: usually
// one cell, at most 2 x 2 (3 x 3 for coordinates beyond 5e10, where that rounding is coarser).
// The lowest unused matching index among those cells is the segment that the full scan would
// take. Polylines are put back in the order of their seeds when levels interleave in the list.
// Head vertices are collected apart and joined to the tail once, instead of shifting the whole
// vertex array at every prepend. Cost: linear in the segments.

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

// The segments of each polyline, piece by piece: piece k (from vertex k to k + 1, 0-based) of
// polyline p is segment Of[p][k] (0-based).
struct PolylinePieces {
    std::vector<std::vector<int32_t>> Of;
};

// The join that continues a contour through the place where its pieces meet in the TIN.
// `places` (beside `segments`, from GenerateContours) tells where each end was formed: at an end
// with place P, the segment taken is the lowest-indexed unused one of the same Z with an end at P
// (at the tail its first end is tested first, at the head its second), so that two pieces
// crossing the same TIN edge, or meeting at the same vertex at the level, continue each other
// even where the rounding of their crossings differs or another piece's end lies nearer. Only an
// end whose place no unused segment shares falls back to the tolerance rule above. Seeds, phases,
// the vertices added (the far end, in the segment's own coordinates) and the polylines' order are
// as above; where the tolerance rule picks the same segments, so are the polylines. `pieces`,
// when not null, gets the segments of each polyline.
void JoinSegments(const std::vector<ContourSegment>& segments,
                  const std::vector<SegmentPlace>& places, std::vector<ContourPolyline>& polylines,
                  PolylinePieces* pieces = nullptr);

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

// The segments of one elevation and the index of their end points, reused from level to
// level. Members are numbered 0..Count()-1 in the order of their indices in the whole list,
// so that the lowest member is the lowest-indexed segment.
class LevelJoiner {
  public:
    // Takes the segments segments[members[k]], k < count: ascending indices, all of one Z
    // (not NaN), all unused; with `places` (beside `segments`), also where their ends lie.
    void Load(const std::vector<ContourSegment>& segments, const SegmentPlace* places,
              const int32_t* members, size_t count);

    size_t Count() const { return ends_.size(); }

    // Whether member k belongs to a polyline already.
    bool SegmentUsed(size_t k) const { return used_[k] != 0; }

    // The polyline grown from the unused member `seed`, with Z `z` (the seed's own Z); its
    // segments (indices in the whole list), piece by piece, go to `pieces` when not null.
    ContourPolyline TracePolyline(size_t seed, double z, std::vector<int32_t>* pieces = nullptr);

  private:
    struct Ends {
        double x1, y1, x2, y2;
    };
    // One indexed end point: its member (kEmpty for a free slot, kUsed once the member was found
    // used) and a tag from its cell's hash, which rules out nearly every point of other cells
    // without reading their coordinates.
    static constexpr int32_t kEmpty = -1;
    static constexpr int32_t kUsed = -2;
    struct Slot {
        int32_t member = kEmpty;
        uint32_t tag = 0;
    };

    // The lowest unused member with an end point within tolerance of end point `end` (2k for
    // the first end of member k, 2k + 1 for its second); -1 when none. Every point that a
    // trace asks about is an end point of a member, in that member's coordinates, so its cell
    // is known from the building.
    int32_t LowestMatch(size_t end);
    // The lowest unused member other than end's own with an end at the same place as end point
    // `end`, and that end point (2k or 2k + 1) in `near`, the first one tested first when
    // `first_end_first`; -1 when none or without places.
    int32_t LowestPlaceMatch(size_t end, bool first_end_first, size_t& near);
    // `best` or a lower unused member with an end point in the cell of `hash` within
    // tolerance of (x, y).
    int32_t ScanCell(uint64_t hash, double x, double y, int32_t best);
    // The hash of the cell of (x, y) and the kind of query there (kinds_ below).
    static uint8_t ClassifyEnd(double x, double y, uint64_t& hash);

    std::vector<Ends> ends_;
    std::vector<uint8_t> used_;
    // Open addressing with linear probing, a power of two in size: the end points of one cell
    // lie between the cell's home slot and the next free slot.
    std::vector<Slot> slots_;
    uint64_t slot_mask_ = 0;
    // Per end point: its cell's hash, and whether a query there needs that cell alone
    // (kOneCell), the cells around it too (kSeveralCells) or matches nothing (kNoCell).
    static constexpr uint8_t kOneCell = 0;
    static constexpr uint8_t kSeveralCells = 1;
    static constexpr uint8_t kNoCell = 2;
    std::vector<uint64_t> hashes_;
    std::vector<uint8_t> kinds_;
    // The places of the end points (2k, 2k + 1), and their index: open addressing by the place's
    // hash, each slot an end point (kEmpty when free).
    const int32_t* members_ = nullptr;
    std::vector<uint64_t> places_;
    std::vector<int32_t> place_slots_;
    uint64_t place_mask_ = 0;
};

}  // namespace morvex
