#pragma once

// Smoothing of joined contour polylines by corner cutting.
//
// One pass replaces every piece P(i) -> P(i+1) of a polyline with n >= 3 vertices by its quarter
// points 0.75 * P(i) + 0.25 * P(i+1) and 0.25 * P(i) + 0.75 * P(i+1), each coordinate formed in
// that order, and keeps the first and last vertex exactly: n vertices become 2n. Interior
// vertices are dropped, the ends survive every pass, and a closed polyline keeps its seam
// vertex uncut. A polyline of fewer than 3 vertices is never changed. Elevations, the number of
// polylines and their order never change.
//
// The approach: all passes of one polyline run in its own vertex array, reserved once for the
// final count; each pass fills the doubled array from its end backwards, which never overwrites
// a vertex that the rest of the pass still reads, so no pass allocates or copies a second array.

#include <cstdint>
#include <vector>

#include "contour/contour_types.h"

namespace morvex {

// Smooths every polyline by `passes` passes, in index order. Nothing for no polylines or passes
// below 1. Throws an overflow error when a vertex count would leave the 32-bit signed range, and
// an arithmetic error for a coordinate that is not a finite double.
void SmoothAll(std::vector<ContourPolyline>& polylines, int32_t passes);

// Applies `passes` passes to polyline `index` (1-based). Nothing for passes below 1, an index
// outside 1..polylines.size() or fewer than 3 vertices. The vertex count is checked against the
// 32-bit signed range for all passes before the first, so that a hopeless request fails before
// it claims the memory.
void SmoothPolyline(std::vector<ContourPolyline>& polylines, int32_t index, int32_t passes);

// One pass on polyline `index` (1-based), with the same empty cases and errors.
void SmoothOnce(std::vector<ContourPolyline>& polylines, int32_t index);

// `passes` passes on a bare vertex list of 3 or more vertices, in place, as SmoothPolyline makes
// them (the same doubles); no checks. The list grows to its count times 2^passes.
void SmoothVertices(std::vector<Vertex2D>& pts, int32_t passes);

}  // namespace morvex
