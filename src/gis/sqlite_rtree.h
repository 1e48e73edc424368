#pragma once

// A spatial index built in one pass, in the tables of SQLite's rtree module: the index a
// GeoPackage keeps of each layer (rtree_<table>_<column>), made without inserting its entries
// one by one.
//
// SQLite's module keeps a tree of nodes as rows of three tables beside the virtual table:
//   <name>_node(nodeno, data)      every node, the root being node 1;
//   <name>_parent(nodeno, parentnode)   the parent of every node but the root;
//   <name>_rowid(rowid, nodeno)    the leaf that holds each entry.
// A node's data is a blob of the tree's node size (the length of the root's blob): a 16-bit
// depth of the tree (read from the root only; 0 in the others), a 16-bit cell count, then the
// cells, each a 64-bit rowid (in an inner node: the child's node number) and the box's four
// 32-bit floats in the virtual table's column order, min x, max x, min y, max y; integers and
// floats big-endian. An inner cell's box is the union of its child's boxes.
//
// Inserting entries one at a time, the module chooses a leaf and splits nodes as they fill,
// some 10-20 microseconds an entry whatever the order; a GeoPackage of a million points then
// spends most of its time on its index. Packing writes the same kind of tree bottom up: the
// entries are sorted along a Hilbert curve through their boxes' centres, so that each leaf holds
// neighbours, and each level is cut into as few nodes as can hold it with the cells shared out
// evenly (every node but a lone root at least half full, so the module's later inserts and
// deletes find the tree as it keeps it). The boxes are rounded to floats as the module rounds
// the doubles it is given, so a query finds what the module's own tree would find.

#include <cstdint>
#include <functional>
#include <span>

namespace morvex::gis {

// A box as the rtree module keeps it.
struct RtreeBox {
    float min_x = 0.0f;
    float max_x = 0.0f;
    float min_y = 0.0f;
    float max_y = 0.0f;
};

// A double rounded to a float no greater (Down) or no less (Up) than it, as the rtree module
// rounds the coordinates of an entry inserted into it.
float RtreeValueDown(double value);
float RtreeValueUp(double value);

// The box the module keeps for a box of doubles.
RtreeBox RtreeBoxOf(double min_x, double max_x, double min_y, double max_y);

// Where a packed tree goes: a row of each of the module's tables.
class RtreeTables {
  public:
    virtual ~RtreeTables() = default;
    virtual void Node(int64_t nodeno, std::span<const unsigned char> data) = 0;
    virtual void Parent(int64_t nodeno, int64_t parent) = 0;
    // Called in increasing order of rowid.
    virtual void Rowid(int64_t rowid, int64_t nodeno) = 0;
};

// Packs entries 0 .. count-1 into a tree of 2-D boxes with nodes of `node_size` bytes (at
// least two cells of 24 bytes after the 4 of a node's header) and writes every row of it to
// `tables`, whose tables the caller has emptied. Entry i has rowid i + 1; `box` gives its box
// and returns true, or returns false for an entry without one (an empty geometry), which the
// tree leaves out. `box` may be called more than once for an entry. With no entry the tree is
// an empty root. Works in 8 bytes an entry besides the tables' own memory.
void PackRtree(int64_t count, int node_size, const std::function<bool(int64_t, RtreeBox&)>& box,
               RtreeTables& tables);

}  // namespace morvex::gis
