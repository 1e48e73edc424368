#pragma once

// Cut and fill: the volume between a surface (the survey's TIN) and a base, over the plan area
// where both exist, split into where the survey is above the base (cut) and where it is below
// (fill). Both surfaces are taken as they are: linear over each triangle, nothing outside their
// triangles.
//
// Conventions: a triangle list holds 1-based store entries, counter-clockwise or flat (flat
// triangles cover no area and are passed over). d = z(survey) - z(base); the cut is the integral
// of d where d > 0, the fill that of -d where d < 0, both never negative; the net is cut - fill.
// Areas are plan areas; where d = 0 the ground is in the area but in neither the cut's nor the
// fill's. Units are those of the coordinates: volumes in their cube, areas in their square.
//
// The approach is exact integration, on no sampling grid. Over a plan region where d is linear
// its integral is the region's area times d at its centroid; for a triangle that is
// A (d1 + d2 + d3) / 3. Against a level plane, d is linear over each of the survey's triangles;
// where it changes sign inside one, the triangle is split along the line d = 0 into a triangle
// and a quadrilateral (two triangles), each with d of one sign, so that cut and fill are exact
// as well. Against a second network, the two are overlaid: every pair of a survey triangle and
// a base triangle whose interiors meet gives one convex cell, their intersection, over which
// both are linear; a cell where d changes sign is cut along d = 0 into its two convex parts, and
// each part is integrated through a fan of triangles from its first vertex.
//
// Finding the pairs: both networks' triangles are copied, with their vertices, in the order of
// a uniform grid over the box where the two networks' boxes overlap (about one cell for two base
// triangles), so that triangles near each other in the plane are near each other in memory
// whatever the order of the points file. The base's triangles are also listed in every cell
// their box covers, and each base triangle knows its neighbours across its edges. Each survey
// triangle, in the grid's order, finds the base triangle under its centroid (a short walk from
// the last one found, else the grid cell's list) and floods from it across shared edges to every
// base triangle whose interior meets its own. Inside the base's network these are all connected
// so; where a border edge of the base comes near the survey triangle (which may then meet the
// base in pieces), or no base triangle lies under its centroid, or the base is no simple
// triangulation (a LandXML surface whose faces overlap), the survey triangle takes instead every
// base triangle listed in the cells its box covers, a pair seen in several cells only in the
// cell of its boxes' common lower-left corner. Work and memory grow linearly with the two
// networks as long as their triangles are of comparable size.
//
// Robustness: whether a pair's interiors meet, and whether one triangle lies inside the other,
// are decided exactly with the orientation test of tin/predicates.h on the stored coordinates
// (two triangles' interiors are disjoint exactly when all three vertices of one lie on or outside
// the line of an edge of the other). So two surfaces that share vertices and edges never make a
// cell of a pair that only touches, and a pair of identical triangles gives the triangle itself.
// Only the cells of pairs that truly cross are clipped, in doubles (Sutherland-Hodgman on the
// base triangle's three edges, in coordinates relative to the survey triangle's first vertex so
// that survey-sized offsets cost no digits): a wrong side there moves a vertex by a rounding
// error, never drops or doubles a cell. The elevation of a cell vertex that is a stored vertex of
// a network is that vertex's Z; other vertices take the planes of their triangles.
//
// Each survey triangle's cells are summed in doubles, and those sums in compensated (Neumaier)
// sums, in a fixed order (the survey triangles in the grid's order, each one's pairs in the order
// found), so the figures are the same on every run and platform. The survey triangles are taken
// in fixed chunks of that order, which threads may share: each chunk's walk starts afresh, and
// the chunks' sums are added in their order, so the figures are the same for every count of
// threads.

#include <cstdint>
#include <vector>

#include "survey/point_store.h"
#include "tin/triangulation.h"

namespace morvex::volume {

struct CutFill {
    double cut = 0.0;        // volume where the survey is above the base
    double fill = 0.0;       // volume where the survey is below the base, positive
    double area = 0.0;       // plan area where both surfaces exist
    double cut_area = 0.0;   // the part of `area` where the survey is above the base
    double fill_area = 0.0;  // the part where it is below
    double Net() const { return cut - fill; }
};

// What one overlay did, for benchmarks and tests.
struct OverlayStats {
    int64_t grid_cells = 0;
    int64_t grid_entries = 0;  // base triangles listed in cells, a triangle once for each cell
    int64_t pairs_tested = 0;  // pairs whose boxes overlap, each once
    int64_t cells = 0;         // pairs whose interiors meet
    int64_t clipped = 0;       // of those, the pairs where neither triangle lies inside the other
    int64_t through_grid = 0;  // survey triangles whose pairs were found through the grid
};

// The cut and fill of the triangles of `triangles` (entries of `points`) against the plane at
// `level`. Throws morvex::Error when a figure is not finite (coordinates beyond the doubles'
// range); no triangle gives all zeros.
CutFill CutFillAgainstLevel(const PointStore& points, const std::vector<Triangle>& triangles,
                            double level);

// The cut and fill of the survey's triangles against the base's, over the area where both have
// triangles; zero area when they do not overlap. Throws the predicates' overflow error, and
// morvex::Error when a figure is not finite.
struct OverlayOptions {
    // Threads that overlay the survey's triangles; 1 (or less) starts none. The figures are the
    // same for every count.
    int threads = 1;
    // False takes every survey triangle through the grid (the tests' reference).
    bool walk = true;
};

CutFill CutFillBetween(const PointStore& points, const std::vector<Triangle>& triangles,
                       const PointStore& base_points, const std::vector<Triangle>& base_triangles,
                       const OverlayOptions& options = {}, OverlayStats* stats = nullptr);

}  // namespace morvex::volume
