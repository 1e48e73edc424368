#pragma once

// The fast insertion on several threads, in rounds, building the very network (slots
// included) that the insertion in file order builds.
//
// A round takes the window: the first W points not yet inserted, in file order. Every thread
// prepares some of them against the network as the round found it, without changing it: the
// walk, the cavity C(x) grown from the triangle that holds x, its boundary edges in the full
// scan's order, and the ring, the triangles beyond those edges. Each point then reserves the
// triangles of its cavity with its window position, the earliest winning. A point goes in, in
// the same round, when no earlier point of the window has reserved a triangle of its cavity or
// of its ring, that is when no earlier point's cavity overlaps or touches its own; the others
// wait for the next round, at the front of its window. A point on an inserted point changes
// nothing and always goes in.
//
// Why the network is the one of the file order. Write N for the network at the round's start,
// P for the points not inserted, and Seq(N, P) for the network that inserting P in file order
// into N gives; the claim is Seq(N, P) = Seq(N', P \ S), where S is the set of points that went
// in and N' the network after them. Applied round after round it gives the network of the file
// order, since the first round starts from the super triangle alone and the last leaves P
// empty.
//
// 1. Two insertions x and d whose cavities neither overlap nor touch in some network Q
//    commute: each one's cavity, boundary, ring, holding triangle and order of growth are the
//    same in the network after the other. The other writes only its own cavity's slots, fresh
//    slots and, in its ring, the neighbour fields of the edges towards its cavity, so that the
//    slots of x's cavity are unchanged; x's ring triangles still stand, and none of the other's
//    new triangles is bad for x, since the bad triangles of a Delaunay network are one region
//    through edges around x, and every path from x's cavity to the other's new triangles
//    crosses x's ring, which is not bad. Both orders then write the same slots with the same
//    contents.
// 2. Inserting points can only remove triangles that are bad for them, and a triangle of N
//    that is still standing is bad for d after other insertions exactly when it was in N. So,
//    whatever was inserted after N, d's cavity is inside C_N(d) and triangles made after N.
// 3. Let x go in, and d < x be a point that waited. In the file order, d comes before x; move x
//    in front of each such d in turn, from the left. Before each exchange the network is N
//    after points of S before x and waiting points before x. By 2 none of them removed a
//    triangle of x's cavity or ring in N (none of their cavities in N meet them: the rule that
//    let x in); so x's cavity and ring are still those in N, and d's cavity meets neither, being
//    inside C_N(d) and triangles that are not in N. By 1 the exchange leaves the network as it
//    was. After all exchanges S goes in first, in file order and each with its cavity in N,
//    which is what the round did, and the rest follows in file order.
//
// The slots of the new triangles follow from the cavity's order of growth and the point's own
// pool (Network::pool_of), which does not depend on the order of insertion. So the network,
// the list, the triangles with a super vertex and their slots are those of the file order,
// whatever the number of threads. What the walk finds can differ (another start, another
// random edge), but only for a point on an edge, where Locate takes the lower slot; and the
// walk's remembered starts (each point's triangle, the grid's cells) are hints, which change
// the walk's length and nothing else.
//
// Rounds pay where the points of the window lie apart, as in a file in random order. In a file
// in survey or row order consecutive points touch each other's cavities, nearly all would wait,
// and a stretch of points goes in on one thread instead (the order there is the file's own),
// longer each time the rounds fail again.

#include <cstddef>
#include <cstdint>

#include "tin/cavity.h"
#include "tin/insertion_network.h"
#include "tin/point_location.h"
#include "tin/predicates.h"
#include "tin/triangulation.h"

namespace morvex::tin {

// How many points a network must have at most for the rounds: their counts can then not pass
// the 32-bit limits, which the insertion on one thread checks one by one.
inline constexpr int32_t kMaxPointsForRounds = 300'000'000;

// Inserts store entries from..net.n in rounds on `threads` threads (2 or more, the calling one
// among them), after the entries before `from` went in in file order with stamps below
// `epoch`. The network's pool_of must be filled; `live` and `rng` are those of the insertion
// in file order, continued. Faults must not be checked (mode.check_faults false): the error
// that the file order meets first would not be the one that a thread meets first. Returns the
// bytes that the rounds' own work space held at its peak.
size_t InsertInRounds(Network& net, PointGrid& grid, Cavity& cavity, int32_t from, uint32_t epoch,
                      int threads, PredicateMode mode, int32_t& live, uint32_t& rng,
                      TriangulationStats& stats);

}  // namespace morvex::tin
