#pragma once

// The final sort of the fast insertion: the network's triangles, in slots, become the list that
// the full scan defines, without the triangles that touch a super vertex.
//
// List order is creation order with the removed triangles left out, because survivors keep
// their order and new triangles go to the end. A triangle created while inserting point i has i
// as its third and largest vertex (its other vertices came earlier), so the list is sorted by
// (that vertex's store entry, the triangle's position among that insertion's new triangles):
// a counting sort by the entry, whose buckets hold about two triangles each, then each bucket by
// position.

#include <cstddef>

#include "tin/insertion_network.h"
#include "tin/triangulation.h"

namespace morvex::tin {

// Replaces tin.Triangles with the network's triangles that have no super vertex, in list order,
// puts those with a super vertex in tin.SuperTriangles, in slot order, and releases the slots;
// on `threads` threads, with the same result. Returns the bytes that the sort and the network's
// points and slots held together at the sort's peak.
size_t EmitInListOrder(Network& net, TinState& tin, int threads);

}  // namespace morvex::tin
