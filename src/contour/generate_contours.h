#pragma once

// Contour segments: every triangle of the TIN cut at every contour level.
//
// The levels start at Int(MinZ / interval) * interval, rounded toward minus infinity, and each
// later level is the previous one plus the interval, rounded to a double; the loop includes a
// level equal to MaxZ. Every test, the loop bound and the stored Z use these accumulated values,
// never an exact multiple of the interval.
//
// A triangle's edges are tested in the order P1->P2, P2->P3, P3->P1, each from its first vertex
// to its second. An edge whose ends have the same Z reports nothing; otherwise it crosses a
// level between its end elevations, both ends included, at (x2 - x1) * t + x1 with
// t = (level - z1) / (z2 - z1). Exactly two crossing edges make one segment, from the first
// crossing to the second; 0, 1 or 3 make none. So a vertex at the level between a lower and a
// higher vertex gives nothing, a vertex at the level with both others on one side gives a
// zero-length segment, and an edge at the level is emitted by each of its triangles whose third
// vertex is off the level.
//
// Output order: levels ascending; within a level, triangles in index order.
//
// The approach visits each triangle once: the levels it can cross form the contiguous run of
// the precomputed level list between its lowest and highest vertex (found from the index that
// the interval suggests, settled by exact comparisons with the stored levels), and its
// segments go into per-level runs that are laid out in level order at the end. The per-level
// test is the one described above, so the doubles and their order are those of testing every
// triangle at every level, at a cost linear in triangles plus segments.

#include <cstdint>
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

// Where `level` crosses the edge (x1, y1, z1) -> (x2, y2, z2): writes the point to x, y and
// returns true, or returns false and leaves x, y unwritten. Throws morvex::Error when t, x or y
// is not a finite double.
bool EdgeCrossing(double x1, double y1, double z1, double x2, double y2, double z2, double level,
                  double& x, double& y);

// Appends at most one segment for triangle t (1-based) of `tin` at this level.
void TriangleContour(const PointStore& points, const TinState& tin, int32_t t, double level,
                     std::vector<ContourSegment>& segments);

// Appends (x1, y1, x2, y2, z); throws an overflow error when the list already holds the most
// segments a 32-bit signed count allows.
void AddSegment(std::vector<ContourSegment>& segments, double x1, double y1, double x2, double y2,
                double z);

}  // namespace morvex
