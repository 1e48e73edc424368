#pragma once

// The near-earlier search of the fast insertion: for each point, a point before it in the file
// and near it in the plan. That point is a vertex of the network by the time the point is
// inserted, and one of its triangles is a start a step or two from the point's own.
//
// Points in survey or row order already have one, the previous point, when it lies in the same
// or the next grid cell (ArrangeByCell sets it). For the others (a file in random order) this
// takes the nearest earlier point among the points of its cell and the eight around it. A walk
// from the previous point alone would collapse on randomly ordered files.

#include <cstdint>
#include <vector>

#include "tin/insertion_network.h"
#include "tin/point_location.h"

namespace morvex::tin {

// For each point of `xy` (by internal number, in cell order) whose triangle field is negative,
// writes there the internal number of the nearest point before it in the file among its cell
// and the eight around it, or -1 when there is none. `end` holds, per finest cell, where its
// points end. The work is shared out by rows of tiles over `threads` threads; each writes
// only its own cells' points, and reads only the positions and entries of the others.
void FindNearEarlier(const PointGrid& grid, const std::vector<int32_t>& end, std::vector<Plan>& xy,
                     int threads);

}  // namespace morvex::tin
