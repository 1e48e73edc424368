#pragma once

// Contour segments: every triangle of the TIN cut at every contour level.
//
// The levels start at Int(MinZ / interval) * interval, rounded toward minus infinity, and each
// later level is the previous one plus the interval, rounded to a double; the loop includes a
// level equal to MaxZ. Every test, the loop bound and the stored Z use these accumulated values,
// never an exact multiple of the interval.
//
// A vertex counts as above a level when its Z is at or above it (Z >= level), as below when it
// is under it (a NaN elevation is neither, and its edges never cross). An edge crosses a level when
// exactly one of its ends is above; a level edge (z1 = z2) therefore never crosses. The crossing is
// (x2 - x1) * t + x1, (y2 - y1) * t + y1 with t = (level - z1) / (z2 - z1), always formed from the
// edge's first end: an end exactly at the level comes out exactly when it is the first end (t = 0),
// up to the rounding of the difference when it is the second (t = 1). A triangle thus has no
// crossing or two; two make one segment from the first crossing to the second in edge order
// (P1->P2, P2->P3, P3->P1), except where the surface only touches the level:
//  - the triangle's only vertex above lies exactly at the level (both crossings are that
//    vertex): nothing, whatever lies around it;
//  - its two vertices above both lie exactly at the level (the piece is their edge) and another
//    triangle with that edge has its third vertex below too: nothing from either, since the
//    surface touches the level along the edge from below on both sides. When the triangle across
//    lies above or at the level, or there is none (the network's boundary), the piece comes
//    once, from the triangle below.
// So a contour that passes through a vertex goes on through it, no zero-length piece stands at a
// vertex at a level, and no piece is made twice. A vertex at the level between a higher and a
// lower one gives one segment, from the vertex to the crossing of the far edge (in edge order).
//
// Output order: levels ascending; within a level, triangles in index order.
//
// The approach visits each triangle once: the levels it can cross form the contiguous run of
// the precomputed level list between its lowest and highest vertex (found from the index that
// the interval suggests, settled by exact comparisons with the stored levels), and its
// segments go into per-level runs that are laid out in level order at the end. The per-level
// test is the one described above, so the doubles and their order are those of testing every
// triangle at every level, at a cost linear in triangles plus segments. The edge rule needs the
// triangle across only when both lie below the shared edge at its level; both then make the
// same candidate piece at that level, so the pass notes such pieces with their edge and drops
// every one whose edge and level another one shares, without a table of neighbours. A triangle that
// is not in the list is thereby nobody's neighbour.

#include <cstdint>
#include <span>
#include <vector>

#include "contour/contour_types.h"
#include "survey/point_store.h"
#include "tin/triangulation.h"

namespace morvex {

// The most levels one run may ask for; more would take longer than a working day and more
// memory than a desktop has.
inline constexpr int32_t kMaxContourLevels = 1'000'000;

// The levels from Int(min_z / interval) * interval up to and including max_z, by repeated
// addition. Throws morvex::Error when the interval is not greater than 0, when adding it leaves
// a level at or below max_z unchanged, when more than kMaxContourLevels levels would result, and
// for an arithmetic fault in the first or a later level. Empty when the first level is above
// max_z.
std::vector<double> ContourLevels(double min_z, double max_z, double interval);

// The most contour pieces one run may make. The level limit alone does not bound them: a dense
// survey with many levels can stay under it and still ask for more memory than a desktop has,
// which would end the run by the system's out-of-memory killer instead of a message. Joining,
// smoothing and drawing take about 250 bytes a piece, so this keeps a run near 5 GB.
inline constexpr int64_t kMaxContourSegments = 20'000'000;

// Rebuilds `segments` from every triangle of `tin` at every level of ContourLevels(points.MinZ,
// points.MaxZ, interval). The interval is refused before any triangle is visited (segments is
// then empty). Throws morvex::Error for an arithmetic fault in a crossing (the one that testing
// level by level, triangle by triangle, would meet first), when more than `max_segments` pieces
// would result (segments is then empty) and when the segment count would exceed the 32-bit
// signed range.
void GenerateContours(const PointStore& points, const TinState& tin, double interval,
                      std::vector<ContourSegment>& segments,
                      int64_t max_segments = kMaxContourSegments);

// GenerateContours, also giving each segment's place in the TIN (`places`, beside `segments`;
// not touched when null): where each end was formed, its triangle and that triangle's slope. The
// segments are the same.
void GenerateContours(const PointStore& points, const TinState& tin, double interval,
                      std::vector<ContourSegment>& segments, std::vector<SegmentPlace>* places,
                      int64_t max_segments = kMaxContourSegments);

// Where `level` crosses the edge (x1, y1, z1) -> (x2, y2, z2): writes the point to x, y and
// returns true, or returns false and leaves x, y unwritten. Throws morvex::Error when t, x or y
// is not a finite double.
bool EdgeCrossing(double x1, double y1, double z1, double x2, double y2, double z2, double level,
                  double& x, double& y);

// The triangles of a network by their edges, for the rule that looks across an edge. Built
// from the list as given: a triangle left out of it is nobody's neighbour, and an edge it
// shared is then on the boundary.
class EdgeNeighbours {
  public:
    explicit EdgeNeighbours(const TinState& tin);

    // The triangles (1-based, ascending) that have an edge between vertices a and b, in either
    // direction: in a valid network one on the boundary, two inside. Empty when none.
    std::span<const int32_t> TrianglesOn(int32_t a, int32_t b) const;

  private:
    std::vector<uint64_t> keys_;      // the two ends of each triangle's edges, sorted
    std::vector<int32_t> triangles_;  // the triangle of each key
};

// Appends at most one segment for triangle t (1-based) of `tin` at this level; `neighbours`
// (built from the same `tin`) tells which triangles lie across its edges. Throws as
// EdgeCrossing does.
void TriangleContour(const PointStore& points, const TinState& tin,
                     const EdgeNeighbours& neighbours, int32_t t, double level,
                     std::vector<ContourSegment>& segments);

// Appends (x1, y1, x2, y2, z); throws an overflow error when the list already holds the most
// segments a 32-bit signed count allows.
void AddSegment(std::vector<ContourSegment>& segments, double x1, double y1, double x2, double y2,
                double z);

}  // namespace morvex
