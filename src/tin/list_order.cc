#include "tin/list_order.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <utility>
#include <vector>

#include "util/on_threads.h"
#include "util/prefetch.h"

namespace morvex::tin {

namespace {

// The slots are read in order, the points and buckets they name all over: asks for those a few
// slots ahead of slot j, the point first and its bucket once the point is at hand (`all`: the
// other two vertices too). Forced inline, as GCC would drop a function that only prefetches.
[[gnu::always_inline]] inline void PrefetchAhead(const Network& net,
                                                 const std::vector<int32_t>& start, size_t j,
                                                 size_t end, bool all) {
    if (j + 16 < end) {
        const Slot& s = net.slots[j + 16];
        if (s.v[0] >= 0) {
            Prefetch(&net.xy[s.v[2]]);
            if (all) {
                Prefetch(&net.xy[s.v[0]]);
                Prefetch(&net.xy[s.v[1]]);
            }
        }
    }
    if (j + 8 < end) {
        const Slot& s = net.slots[j + 8];
        if (s.v[0] >= 0 && s.v[2] < net.n) {
            Prefetch(&start[static_cast<size_t>(net.xy[s.v[2]].entry)]);
        }
    }
}

}  // namespace

size_t EmitInListOrder(Network& net, TinState& tin, int threads) {
    const int32_t n = net.n;
    const auto largest = [&](const Slot& s) {
        assert(net.xy[s.v[2]].entry > std::max(net.xy[s.v[0]].entry, net.xy[s.v[1]].entry));
        return net.xy[s.v[2]].entry;
    };
    const auto listed = [&](const Slot& s) {
        return s.v[0] >= 0 && s.v[0] < n && s.v[1] < n && s.v[2] < n;
    };
    const auto entries = [&](const Slot& s) {
        return Triangle{net.xy[s.v[0]].entry, net.xy[s.v[1]].entry, net.xy[s.v[2]].entry};
    };
    // Each thread takes a run of slots, and later a run of buckets. The buckets are counted and
    // filled through atomic counters: which thread puts a triangle where inside its bucket
    // varies, but the bucket's sort by position puts it in its one place.
    threads = std::max(threads, 1);
    const size_t slots = net.slots.size();
    const auto part = [&](size_t count, int t) {
        return std::pair<size_t, size_t>{count * t / threads, count * (t + 1) / threads};
    };
    // A bucket's counter, shared between threads only when there are several.
    const auto bump = [shared = threads > 1](int32_t& counter) {
        return shared ? std::atomic_ref<int32_t>(counter).fetch_add(1, std::memory_order_relaxed)
                      : counter++;
    };
    std::vector<int32_t> start(static_cast<size_t>(n) + 2, 0);
    std::vector<std::vector<Triangle>> supers(static_cast<size_t>(threads));
    std::vector<int64_t> totals(static_cast<size_t>(threads), 0);
    OnThreads(threads, [&](int t) {
        const auto [begin, end] = part(slots, t);
        for (size_t j = begin; j < end; ++j) {
            PrefetchAhead(net, start, j, end, false);
            const Slot& s = net.slots[j];
            if (!listed(s)) {
                // Every slot in use holds a triangle of the network: the cavities reuse theirs.
                if (s.v[0] >= 0) supers[t].push_back(entries(s));
                continue;
            }
            bump(start[static_cast<size_t>(largest(s)) + 1]);
            ++totals[t];
        }
    });
    tin.SuperTriangles.clear();
    int64_t total = 0;
    for (int t = 0; t < threads; ++t) {
        tin.SuperTriangles.insert(tin.SuperTriangles.end(), supers[t].begin(), supers[t].end());
        std::vector<Triangle>().swap(supers[t]);
        total += totals[t];
    }
    for (size_t m = 1; m < start.size(); ++m) start[m] += start[m - 1];
    std::vector<Triangle> out(static_cast<size_t>(total));
    std::vector<int32_t> order(static_cast<size_t>(total));
    OnThreads(threads, [&](int t) {
        const auto [begin, end] = part(slots, t);
        for (size_t j = begin; j < end; ++j) {
            PrefetchAhead(net, start, j, end, true);
            const Slot& s = net.slots[j];
            if (!listed(s)) continue;
            const int32_t pos = bump(start[static_cast<size_t>(largest(s))]);
            out[pos] = entries(s);
            order[pos] = s.k;
        }
    });
    const size_t held = Bytes(start) + Bytes(out) + Bytes(order) + Bytes(net.slots) +
                        Bytes(net.xy) + Bytes(tin.SuperTriangles);
    // After placing, start[m] is the end of bucket m and start[m - 1] its beginning.
    OnThreads(threads, [&](int t) {
        const auto [first, last] = part(static_cast<size_t>(n), t);
        std::vector<std::pair<int32_t, Triangle>> big;
        for (size_t m = first + 1; m <= last; ++m) {
            const int32_t begin = start[m - 1];
            const int32_t end = start[m];
            if (end - begin <= 32) {
                for (int32_t a = begin + 1; a < end; ++a) {
                    const int32_t key = order[a];
                    const Triangle tri = out[a];
                    int32_t b = a;
                    for (; b > begin && order[b - 1] > key; --b) {
                        order[b] = order[b - 1];
                        out[b] = out[b - 1];
                    }
                    order[b] = key;
                    out[b] = tri;
                }
            } else {
                big.clear();
                for (int32_t a = begin; a < end; ++a) big.emplace_back(order[a], out[a]);
                std::sort(big.begin(), big.end(),
                          [](const auto& x, const auto& y) { return x.first < y.first; });
                for (int32_t a = begin; a < end; ++a) out[a] = big[a - begin].second;
            }
        }
    });
    std::vector<Slot>().swap(net.slots);
    tin.Triangles = std::move(out);
    if (tin.Triangles.empty()) std::vector<Triangle>().swap(tin.Triangles);
    return held;
}

}  // namespace morvex::tin
