#include "tin/list_order.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <utility>
#include <vector>

namespace morvex::tin {

size_t EmitInListOrder(Network& net, TinState& tin) {
    const int32_t n = net.n;
    const auto largest = [&](const Slot& s) {
        assert(net.xy[s.v[2]].entry > std::max(net.xy[s.v[0]].entry, net.xy[s.v[1]].entry));
        return net.xy[s.v[2]].entry;
    };
    const auto listed = [&](const Slot& s) {
        return s.v[0] >= 0 && s.v[0] < n && s.v[1] < n && s.v[2] < n;
    };
    std::vector<int32_t> start(static_cast<size_t>(n) + 2, 0);
    int64_t total = 0;
    tin.SuperTriangles.clear();
    for (const Slot& s : net.slots) {
        if (!listed(s)) {
            // Every slot in use holds a triangle of the network: the cavities reuse theirs.
            if (s.v[0] >= 0) {
                tin.SuperTriangles.push_back(
                    Triangle{net.xy[s.v[0]].entry, net.xy[s.v[1]].entry, net.xy[s.v[2]].entry});
            }
            continue;
        }
        ++start[static_cast<size_t>(largest(s)) + 1];
        ++total;
    }
    for (size_t m = 1; m < start.size(); ++m) start[m] += start[m - 1];
    std::vector<Triangle> out(static_cast<size_t>(total));
    std::vector<int32_t> order(static_cast<size_t>(total));
    for (const Slot& s : net.slots) {
        if (!listed(s)) continue;
        const int32_t pos = start[static_cast<size_t>(largest(s))]++;
        out[pos] = Triangle{net.xy[s.v[0]].entry, net.xy[s.v[1]].entry, net.xy[s.v[2]].entry};
        order[pos] = s.k;
    }
    const size_t held = Bytes(start) + Bytes(out) + Bytes(order) + Bytes(net.slots) +
                        Bytes(net.xy) + Bytes(tin.SuperTriangles);
    // After placing, start[m] is the end of bucket m and start[m - 1] its beginning.
    std::vector<std::pair<int32_t, Triangle>> big;
    for (int32_t m = 1; m <= n; ++m) {
        const int32_t begin = start[m - 1];
        const int32_t end = start[m];
        if (end - begin <= 32) {
            for (int32_t a = begin + 1; a < end; ++a) {
                const int32_t key = order[a];
                const Triangle t = out[a];
                int32_t b = a;
                for (; b > begin && order[b - 1] > key; --b) {
                    order[b] = order[b - 1];
                    out[b] = out[b - 1];
                }
                order[b] = key;
                out[b] = t;
            }
        } else {
            big.clear();
            for (int32_t a = begin; a < end; ++a) big.emplace_back(order[a], out[a]);
            std::sort(big.begin(), big.end(),
                      [](const auto& x, const auto& y) { return x.first < y.first; });
            for (int32_t a = begin; a < end; ++a) out[a] = big[a - begin].second;
        }
    }
    std::vector<Slot>().swap(net.slots);
    tin.Triangles = std::move(out);
    if (tin.Triangles.empty()) std::vector<Triangle>().swap(tin.Triangles);
    return held;
}

}  // namespace morvex::tin
