#pragma once

// A maximum triangle edge: the triangles of the network that have an edge longer than a plan
// length are left out, so that the network, and with it the contours, the drawn TIN and the
// GIS triangles, ends where the survey's shots end instead of reaching the convex hull through
// long, thin triangles along the border and across gaps.
//
// Conventions: an edge's length is its plan length sqrt(dx^2 + dy^2) in doubles, in the
// survey's units; a triangle is left out when one of its three edges is strictly longer than
// the maximum, so a maximum equal to an edge keeps it. The kept triangles stay in their order.
// Nothing else is rewritten: a triangle left out is simply not in the list, so the stages that
// look across an edge find no triangle there, and the edge is on the boundary.
//
// The automatic maximum is a length read off the network itself (see AutoMaxEdge).

#include <cstdint>

#include "survey/point_store.h"
#include "tin/triangulation.h"

namespace morvex {

// The longest plan edge of triangle `t`.
double LongestEdge(const PointStore& points, const Triangle& t);

// Removes from `tin` every triangle with an edge longer than `max_edge`, keeping the order of
// the others. Returns how many were removed. Throws morvex::Error naming the value when
// `max_edge` is not a finite number greater than 0.
int32_t TrimLongEdges(const PointStore& points, TinState& tin, double max_edge);

// The automatic maximum is the larger of two lengths read off the network, each edge counted
// once:
//  - kAutoEdgeFactor times the kAutoEdgeQuantile quantile of the edge lengths. Where every
//    triangle has a long edge by design (cross-sections 20 m apart, shot every few metres),
//    that long edge is among the most common and the quantile stands above it;
//  - kAutoSpacingFactor times the kAutoSpacingQuantile quantile, over the points, of each
//    point's second-shortest edge: its local spacing. A part of the site shot thinly (flat
//    ground at 15 m beside 3 m elsewhere) has few of the edges but its own spacing, and a
//    triangle bridging a notch, a hole or the inside of a bend is never among a point's two
//    shortest edges, so this stays with the shots.
// Triangles between neighbouring shots then stay everywhere, while the slivers along a nearly
// straight border and the triangles across unsurveyed ground, which span many spacings, go.
inline constexpr double kAutoEdgeQuantile = 0.9;
inline constexpr double kAutoEdgeFactor = 2.0;
inline constexpr double kAutoSpacingQuantile = 0.99;
inline constexpr double kAutoSpacingFactor = 2.5;

// The automatic maximum edge (above); 0 when the network has no triangle (nothing to trim).
double AutoMaxEdge(const PointStore& points, const TinState& tin);

}  // namespace morvex
