#include "gis/sqlite_rtree.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <vector>

namespace morvex::gis {
namespace {

constexpr int kNodeHeader = 4;
constexpr int kCellBytes = 8 + 4 * 4;
constexpr uint64_t kIndexMask = 0xFFFFFFFFu;

void PutBigEndian(unsigned char* out, uint64_t value, int bytes) {
    for (int k = bytes - 1; k >= 0; --k) {
        out[k] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

void PutCell(unsigned char* node, int cell, int64_t rowid, const RtreeBox& box) {
    unsigned char* out = node + kNodeHeader + cell * kCellBytes;
    PutBigEndian(out, static_cast<uint64_t>(rowid), 8);
    int k = 0;
    for (const float value : {box.min_x, box.max_x, box.min_y, box.max_y}) {
        PutBigEndian(out + 8 + 4 * k++, std::bit_cast<uint32_t>(value), 4);
    }
}

RtreeBox Union(const RtreeBox& a, const RtreeBox& b) {
    return {std::min(a.min_x, b.min_x), std::max(a.max_x, b.max_x), std::min(a.min_y, b.min_y),
            std::max(a.max_y, b.max_y)};
}

// The distance along a Hilbert curve through a 65536 x 65536 grid of the cell (x, y).
uint32_t HilbertIndex(uint32_t x, uint32_t y) {
    constexpr uint32_t kSide = 1u << 16;
    uint64_t d = 0;
    for (uint32_t s = kSide / 2; s > 0; s /= 2) {
        const uint32_t rx = (x & s) != 0 ? 1 : 0;
        const uint32_t ry = (y & s) != 0 ? 1 : 0;
        d += static_cast<uint64_t>(s) * s * ((3 * rx) ^ ry);
        if (ry == 0) {
            if (rx == 1) {
                x = kSide - 1 - x;
                y = kSide - 1 - y;
            }
            std::swap(x, y);
        }
    }
    return static_cast<uint32_t>(d);
}

// Where a level of `items` cut into `nodes` nodes puts the first item of node j: the cells
// shared out as evenly as whole cells go.
uint64_t FirstOf(uint64_t j, uint64_t items, uint64_t nodes) { return j * items / nodes; }

}  // namespace

float RtreeValueDown(double value) {
    // The rtree module's own rounding: a float above the value is replaced by the value moved
    // towards minus infinity by a relative 2^-23 and rounded again, which is never above it.
    constexpr double kTowards = 1.0 - 1.0 / 8388608.0;
    constexpr double kAway = 1.0 + 1.0 / 8388608.0;
    auto f = static_cast<float>(value);
    if (f > value) f = static_cast<float>(value * (value < 0 ? kAway : kTowards));
    return f;
}

float RtreeValueUp(double value) {
    constexpr double kTowards = 1.0 - 1.0 / 8388608.0;
    constexpr double kAway = 1.0 + 1.0 / 8388608.0;
    auto f = static_cast<float>(value);
    if (f < value) f = static_cast<float>(value * (value < 0 ? kTowards : kAway));
    return f;
}

RtreeBox RtreeBoxOf(double min_x, double max_x, double min_y, double max_y) {
    return {RtreeValueDown(min_x), RtreeValueUp(max_x), RtreeValueDown(min_y), RtreeValueUp(max_y)};
}

void PackRtree(int64_t count, int node_size, const std::function<bool(int64_t, RtreeBox&)>& box,
               RtreeTables& tables) {
    const int capacity = (node_size - kNodeHeader) / kCellBytes;
    assert(capacity >= 2);
    assert(static_cast<uint64_t>(count) <= kIndexMask);

    // The entries with a box, keyed by their centres' place on the curve through the grid
    // spanned by all centres; the entry's number in the low half breaks ties and makes the
    // order the same on every run.
    std::vector<uint64_t> order;
    order.reserve(static_cast<size_t>(count));
    RtreeBox b;
    bool any = false;
    double low_x = 0, high_x = 0, low_y = 0, high_y = 0;
    for (int64_t i = 0; i < count; ++i) {
        if (!box(i, b)) continue;
        const double cx = (static_cast<double>(b.min_x) + b.max_x) / 2;
        const double cy = (static_cast<double>(b.min_y) + b.max_y) / 2;
        low_x = any ? std::min(low_x, cx) : cx;
        high_x = any ? std::max(high_x, cx) : cx;
        low_y = any ? std::min(low_y, cy) : cy;
        high_y = any ? std::max(high_y, cy) : cy;
        any = true;
        order.push_back(static_cast<uint64_t>(i));
    }
    const double scale_x = high_x > low_x ? 65535.0 / (high_x - low_x) : 0.0;
    const double scale_y = high_y > low_y ? 65535.0 / (high_y - low_y) : 0.0;
    for (uint64_t& key : order) {
        box(static_cast<int64_t>(key), b);
        const double cx = (static_cast<double>(b.min_x) + b.max_x) / 2;
        const double cy = (static_cast<double>(b.min_y) + b.max_y) / 2;
        const auto gx = static_cast<uint32_t>(std::clamp((cx - low_x) * scale_x, 0.0, 65535.0));
        const auto gy = static_cast<uint32_t>(std::clamp((cy - low_y) * scale_y, 0.0, 65535.0));
        key |= static_cast<uint64_t>(HilbertIndex(gx, gy)) << 32;
    }
    std::sort(order.begin(), order.end());

    // The node count of each level from the leaves up to the root, and the number of each
    // level's first node: the root is node 1, the levels below follow it downwards.
    const auto entries = static_cast<uint64_t>(order.size());
    std::vector<uint64_t> nodes{std::max<uint64_t>(1, (entries + capacity - 1) / capacity)};
    while (nodes.back() > 1) nodes.push_back((nodes.back() + capacity - 1) / capacity);
    const size_t depth = nodes.size() - 1;
    std::vector<int64_t> first(nodes.size());
    first[depth] = 1;
    for (size_t level = depth; level-- > 0;) {
        first[level] = first[level + 1] + static_cast<int64_t>(nodes[level + 1]);
    }

    std::vector<unsigned char> data(static_cast<size_t>(node_size));
    const auto write_node = [&](size_t level, uint64_t j, int cells) {
        PutBigEndian(data.data(), level == depth ? depth : 0, 2);
        PutBigEndian(data.data() + 2, static_cast<uint64_t>(cells), 2);
        tables.Node(first[level] + static_cast<int64_t>(j), data);
    };

    // The leaves, keeping each one's box for the level above; the key of each entry becomes its
    // number and its leaf, for the rowid table.
    std::vector<RtreeBox> boxes(nodes[0]);
    for (uint64_t j = 0; j < nodes[0]; ++j) {
        std::fill(data.begin(), data.end(), 0);
        const uint64_t begin = FirstOf(j, entries, nodes[0]);
        const uint64_t end = FirstOf(j + 1, entries, nodes[0]);
        for (uint64_t t = begin; t < end; ++t) {
            const uint64_t i = order[t] & kIndexMask;
            box(static_cast<int64_t>(i), b);
            PutCell(data.data(), static_cast<int>(t - begin), static_cast<int64_t>(i) + 1, b);
            boxes[j] = t == begin ? b : Union(boxes[j], b);
            order[t] = (i << 32) | j;
        }
        write_node(0, j, static_cast<int>(end - begin));
    }

    // Each level above from the boxes of the one below.
    for (size_t level = 1; level <= depth; ++level) {
        const uint64_t below = nodes[level - 1];
        std::vector<RtreeBox> level_boxes(nodes[level]);
        for (uint64_t j = 0; j < nodes[level]; ++j) {
            std::fill(data.begin(), data.end(), 0);
            const uint64_t begin = FirstOf(j, below, nodes[level]);
            const uint64_t end = FirstOf(j + 1, below, nodes[level]);
            for (uint64_t c = begin; c < end; ++c) {
                const int64_t child = first[level - 1] + static_cast<int64_t>(c);
                PutCell(data.data(), static_cast<int>(c - begin), child, boxes[c]);
                level_boxes[j] = c == begin ? boxes[c] : Union(level_boxes[j], boxes[c]);
                tables.Parent(child, first[level] + static_cast<int64_t>(j));
            }
            write_node(level, j, static_cast<int>(end - begin));
        }
        boxes = std::move(level_boxes);
    }

    std::sort(order.begin(), order.end());
    for (const uint64_t entry : order) {
        tables.Rowid(static_cast<int64_t>(entry >> 32) + 1,
                     first[0] + static_cast<int64_t>(entry & kIndexMask));
    }
}

}  // namespace morvex::gis
