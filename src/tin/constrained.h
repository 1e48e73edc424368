#pragma once

// Breaklines as edges of the network: the constrained Delaunay triangulation of the points and a
// set of segments between them, and the trimming of the network to boundary and hole rings.
//
// Data: the store and the network that Triangulate made from it (its list and its super
// triangles, which together cover the super triangle), and segments between store entries.
// Segments go in one at a time, in the order given. For each, the triangles that it crosses are
// removed and the two sides of it are triangulated anew by their constrained Delaunay
// triangulation (the pseudo-polygon method: over a base edge, the apex is the polygon vertex
// whose circle through the base holds no other, and the two polygons that the apex cuts off are
// solved the same way over their new edges; where the crossed triangles leave no simple polygon
// on a side, the segment is flipped in and the new edges made Delaunay by flips). Every decision is
// an exact orientation or in-circle test of tin/predicates.h, so that the result is the constrained
// Delaunay triangulation of the points, the super vertices and the segments: in general position
// the same triangles whatever the segments' order.
//
// Rules, all decided exactly on the stored coordinates:
// - A segment whose line passes through a vertex between its ends is split there (a survey
//   point, another string's vertex, an added vertex). Collinear overlapping segments are thus
//   split into pieces that are each one edge.
// - Two segments that cross in plan (at a point inside both): the heights at the crossing,
//   linear along each of the two network edges that cross, must agree
//   (kCrossingHeightTolerance). Then the crossing becomes a vertex at their mean height and both
//   are split there; otherwise ConstraintCrossingError is thrown. A string that crosses itself
//   is no different. Where an end of one of the two lies within a rounding distance of the
//   other (kCrossingSnap times the largest coordinate of the four ends, from its line and
//   within its length), the other passes through that end: no vertex is added, the other is
//   split there, and no heights are compared, as for a segment through a vertex. This also
//   settles segments that run along each other after a crossing bent one of them by a unit in
//   the last place.
// - A segment between the same two vertices as an earlier one, in either direction, counts
//   once. A segment of zero length (both ends at one place) is skipped.
// - An end that is no vertex of the network (a point on an earlier point, which the
//   triangulation leaves out) stands for the vertex at its place.
//
// Added vertices (crossings) go into the store after every entry before the super vertices (the
// points, and vertices the caller added) and before the super vertices, which move up: with
// m = SuperV1 - 1 on entry and k vertices added, the added ones are entries m + 1..m + k in the
// order they were made, the super vertices entries m + k + 1..m + k + 3, and SuperV1..SuperV3
// and SuperTriangles follow.
// PointCount does not change: an added vertex is not a point of the file; AddedCount counts it. Its
// name and description are empty.
//
// Order of the list afterwards: the triangles of Triangulate that this step did not remove keep
// their order, and the triangles made by this step follow in the order they were made, which is
// segment by segment in the order of the segments. Inside one segment: piece by piece from its
// first end, each piece's triangles on its left (seen from its first end) before those on its
// right, or those of the flips in turn where it was flipped in. Where it reaches a constraint edge
// that it crosses, the walk stops, the crossing's vertex goes in (the triangles around it, then
// those of the flips that follow), the cut edge's two halves are made edges again, and the segment
// starts over from its first end to the crossing and then on from there. Triangles made and removed
// again later are not in it. A new triangle turns counter-clockwise, as every triangle of
// Triangulate. With no segment, or only segments that are edges already or skipped, the list and
// the store do not change at all. One thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "survey/point_store.h"
#include "tin/triangulation.h"
#include "util/error.h"

namespace morvex {

// Heights of two crossing segments at the crossing agree when they differ by less than this
// (1 mm in metres). The comparison allows for the rounding of the heights along the segments:
// heights given to the millimetre that differ by one millimetre do not agree, whichever way
// their differences round.
inline constexpr double kCrossingHeightTolerance = 0.001;

// An end of one of two crossing segments this close to the other, relative to the largest
// coordinate of their four ends (about 4 micrometres at a northing of 4e6), is on it. Rounding a
// crossing point costs a few units in the last place; this is far above that and far below
// anything a survey resolves.
inline constexpr double kCrossingSnap = 0x1p-40;

// One breakline segment between two store entries (1-based, before the super vertices: survey
// points or vertices added by the caller). String: the caller's tag, carried into reports.
struct ConstraintSegment {
    int32_t A = 0;
    int32_t B = 0;
    int32_t String = 0;
    friend bool operator==(const ConstraintSegment&, const ConstraintSegment&) = default;
};

// Two segments that cross: the two strings' tags, the ends of the two segments as the caller
// gave them (segment a from a1 to b1, segment b from a2 to b2), the crossing's plan position and
// the heights there along each. `vertex` is the entry of the vertex made at the crossing (0 when
// the heights disagree).
struct ConstraintCrossing {
    int32_t string_a = 0, string_b = 0;
    int32_t a1 = 0, b1 = 0, a2 = 0, b2 = 0;
    double x = 0.0, y = 0.0, z_a = 0.0, z_b = 0.0;
    int32_t vertex = 0;
};

// Two segments cross with heights that do not agree (kCrossingHeightTolerance). The message names
// both tags, the position and both heights; the caller may word its own from `crossing`.
class ConstraintCrossingError : public Error {
  public:
    explicit ConstraintCrossingError(const ConstraintCrossing& c);
    ConstraintCrossing crossing;
};

// What InsertConstraints did.
struct ConstraintReport {
    // The crossings that became vertices, in the order made (their `vertex` is final).
    std::vector<ConstraintCrossing> crossings;
    // Each given segment as edges of the network: segment i runs through the entries
    // path[path_begin[i]..path_begin[i + 1]), from its A to its B (its ends as the vertices they
    // stand for). Empty for a skipped segment; a duplicate's path is its first copy's, in its
    // own direction.
    std::vector<int32_t> path_begin;
    std::vector<int32_t> path;
    // Segments skipped: zero length, and the same two vertices as an earlier segment.
    int32_t zero_length = 0;
    int32_t duplicates = 0;
    // Places where a segment was split at a vertex on it (exactly or by the snap).
    int32_t splits = 0;
    // Every edge of the network that is a constraint, once, from the smaller entry to the larger,
    // with the tag of the first segment on it; by A, then B.
    std::vector<ConstraintSegment> edges;
    // Triangles removed and made, and the largest number of bytes held at once by the step's
    // own storage, the list included (the point store excluded).
    int64_t removed_triangles = 0;
    int64_t made_triangles = 0;
    size_t peak_bytes = 0;

    // The entries of segment i's path.
    std::vector<int32_t> Path(size_t i) const {
        return {path.begin() + path_begin[i], path.begin() + path_begin[i + 1]};
    }
};

// Makes every segment an edge of `tin`, which Triangulate built from `points` (its list and its
// super triangles), under the rules above; appends the vertices of crossings to `points` and
// renumbers the super vertices behind them. Throws ConstraintCrossingError for crossing
// heights that disagree, and morvex::Error when a segment leaves the network (only a network
// not made by Triangulate can end before the super triangle does) or when the network's super
// triangle does not strictly enclose the points (points only a few units in the last place
// apart, triangulated by the full scan). On a throw, `points` and `tin` are as they were.
void InsertConstraints(PointStore& points, TinState& tin, std::vector<ConstraintSegment> segments,
                       ConstraintReport* report = nullptr);

// Leaves out of tin.Triangles the triangles outside every ring of `boundaries` (when there is
// one) and those inside a ring of `holes`, keeping the order of the others. A ring is a closed
// sequence of store entries, first and last joined (a last entry equal to the first is
// dropped), whose consecutive entries are edges of the network: a path of ConstraintReport
// after InsertConstraints. Rings go either way round and must not cross; a triangle is inside
// a ring when the ring winds round it. Returns how many triangles were left out.
int32_t ClipToBoundaries(const PointStore& points, TinState& tin,
                         const std::vector<std::vector<int32_t>>& boundaries,
                         const std::vector<std::vector<int32_t>>& holes);

}  // namespace morvex
