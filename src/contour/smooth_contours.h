#pragma once

// Smoothing that never makes a contour wrong: corner cutting as SmoothAll does it, then mended
// wherever it made a fault.
//
// Corner cutting is local. After k passes a polyline of n joined vertices J(0)..J(n-1) is made
// of units of 2^k vertices each: the start part (on the first piece, from J(0)), one arc around
// every inner joined vertex J(j) (from near the middle of the piece before it to near the middle
// of the piece after it) and the end part (on the last piece, to J(n-1)); consecutive units are
// joined by a straight stretch of the joined piece between them. The arc around J(j) is made of
// J(j-1), J(j) and J(j+1) alone, by the same arithmetic wherever it stands, and lies in the
// triangle of J(j) and the middles of its two pieces (its hull). So each unit may have its own
// number of passes, and a unit at 0 passes is its joined vertex itself.
//
// A fault is a stretch of smoothed contour that crosses a smoothed contour of another level,
// crosses its own polyline (or another of its level) where the joined ones do not meet, or has a
// vertex over TIN ground more than half an interval from its level. Every unit whose vertices hold
// a fault has its stretch smoothed again with one pass fewer: the joined pieces that the unit lies
// on, widened by one joined vertex on each side, with the two ends of that stretch kept at their
// joined positions as if they were polyline ends (their units at 0 passes), its inner units at one
// pass fewer. The search repeats on what changed until no fault remains; at 0 passes a stretch is
// its joined polyline, which never crosses. Every other vertex keeps its bits: with no fault the
// result is SmoothAll's, vertex for vertex.
//
// With `around_seam`, a closed polyline (first and last vertex the same point) is cut around its
// seam like every other corner: it becomes the arcs of all its joined vertices, the first vertex
// repeated at the end.
//
// The approach: an arc lies in the triangle of its joined vertex and its pieces' middles (its
// hull), and a hull that lies in the two TIN triangles of its pieces can only meet hulls of
// pieces in those triangles. So the smoothed vertices are compared only for the units of pieces
// that share a triangle (the segment pass links them) and for the few hulls that reach past
// their triangles, through a small grid of those against every unit. Ground is bounded by the
// slopes of the arc's two triangles, which hold its hull; only where the bound does not settle it
// are the arc's vertices read off the TIN. Cost: near linear in the vertices.

#include <cstdint>
#include <vector>

#include "contour/contour_types.h"
#include "contour/join_segments.h"
#include "survey/point_store.h"
#include "tin/triangulation.h"

namespace morvex {

struct SmoothContoursOptions {
    int32_t passes = 3;
    bool around_seam = false;
    // Places (EdgePlace, VertexPlace of contour_types.h) where a contour keeps its joined vertex
    // as if it were a polyline end, its unit at 0 passes: the TIN's breakline edges and their
    // vertices, where the ground bends, so that a contour turns there instead of cutting
    // across. Sorted; empty: none. An inner joined vertex is kept when the two pieces that meet
    // there meet at such a place.
    std::vector<uint64_t> keep_places;
};

// What the mend did, for tests, benchmarks and the run's figures.
struct SmoothContoursReport {
    int64_t crossings = 0;       // faults of two levels crossing found
    int64_t self_crossings = 0;  // faults of a polyline crossing itself or one of its level
    int64_t off_ground = 0;      // arcs with a vertex over ground too far from their level
    int64_t units_reduced = 0;   // units given fewer passes
    int32_t rounds = 0;          // searches made (the last one finds nothing)
};

// Smooths the joined `polylines` in place. `pieces` are the join's segments of each polyline and
// `places` the segments' places (both from the same run), `points` and `tin` the network the
// segments were cut from at `interval`. Throws an overflow error when a vertex count would leave
// the 32-bit signed range and an arithmetic error for a coordinate that is not a finite double,
// as SmoothAll does.
void SmoothContours(std::vector<ContourPolyline>& polylines, const PolylinePieces& pieces,
                    const std::vector<SegmentPlace>& places, const PointStore& points,
                    const TinState& tin, double interval, const SmoothContoursOptions& options,
                    SmoothContoursReport* report = nullptr);

}  // namespace morvex
