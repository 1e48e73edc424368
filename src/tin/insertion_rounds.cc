#include "tin/insertion_rounds.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <exception>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tin/insert_point.h"
#include "util/prefetch.h"

namespace morvex::tin {
namespace {

// The window grows while few of its points wait and shrinks when many do, between these sizes
// per thread: a small network (early in a file) gives a window few points that do not touch,
// and the largest keeps what a thread's points read while they are prepared (about a kilobyte
// each) in its processor's cache until they go in.
constexpr int32_t kMinWindowPerThread = 8;
constexpr int32_t kMaxWindowPerThread = 256;
// Points that a thread takes from the window at a time while preparing: enough for the
// prefetching to run ahead, few enough to share the window out evenly.
constexpr int32_t kChunk = 32;
// The stretch on one thread after a round in which most points waited, doubled each time
// that happens again.
constexpr int32_t kFirstStretch = 512;
constexpr int32_t kLongestStretch = 1 << 17;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A barrier for a fixed number of threads that spins for a while (rounds are short) and then
// sleeps (a long stretch on one thread leaves the others nothing to do).
class Barrier {
  public:
    explicit Barrier(int count) : count_(count), waiting_(count) {}

    void ArriveAndWait() {
        const uint32_t generation = generation_.load(std::memory_order_acquire);
        if (waiting_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            waiting_.store(count_, std::memory_order_relaxed);
            generation_.store(generation + 1, std::memory_order_release);
            generation_.notify_all();
            return;
        }
        for (int spin = 0; spin < (1 << 14); ++spin) {
            if (generation_.load(std::memory_order_acquire) != generation) return;
            CpuRelax();
        }
        while (generation_.load(std::memory_order_acquire) == generation) {
            generation_.wait(generation, std::memory_order_acquire);
        }
    }

  private:
    const int count_;
    std::atomic<int> waiting_;
    std::atomic<uint32_t> generation_{0};
};

// The triangles that one point's preparation has tested, with whether they are bad: a small
// open-addressed table, emptied by the keys it holds.
class Marks {
  public:
    Marks() { Resize(64); }

    void Clear() {
        for (const uint32_t at : used_) keys_[at] = -1;
        used_.clear();
    }

    // -1 when t was not tested, else 1 when it is bad and 0 when not.
    int Find(int32_t t) const {
        for (uint32_t at = Hash(t);; at = (at + 1) & mask_) {
            if (keys_[at] == t) return bad_[at];
            if (keys_[at] < 0) return -1;
        }
    }

    void Add(int32_t t, bool bad) {
        if (2 * (used_.size() + 1) > keys_.size()) Grow();
        uint32_t at = Hash(t);
        while (keys_[at] >= 0) at = (at + 1) & mask_;
        keys_[at] = t;
        bad_[at] = bad;
        used_.push_back(at);
    }

    size_t StorageBytes() const { return Bytes(keys_) + Bytes(bad_) + Bytes(used_); }

  private:
    uint32_t Hash(int32_t t) const {
        return (static_cast<uint32_t>(t) * 0x9E3779B1u) >> shift_ & mask_;
    }

    void Resize(size_t size) {
        keys_.assign(size, -1);
        bad_.assign(size, 0);
        mask_ = static_cast<uint32_t>(size - 1);
        shift_ = 32;
        while ((size_t{1} << (32 - shift_)) < size) --shift_;
    }

    void Grow() {
        std::vector<std::pair<int32_t, uint8_t>> held;
        for (const uint32_t at : used_) held.emplace_back(keys_[at], bad_[at]);
        used_.clear();
        Resize(keys_.size() * 2);
        for (const auto& [t, bad] : held) Add(t, bad != 0);
    }

    std::vector<int32_t> keys_;
    std::vector<uint8_t> bad_;
    std::vector<uint32_t> used_;
    uint32_t mask_ = 0;
    int shift_ = 32;
};

inline std::atomic_ref<uint32_t> StampOf(Slot& s) { return std::atomic_ref<uint32_t>(s.stamp); }
inline std::atomic_ref<int32_t> Shared(int32_t& field) { return std::atomic_ref<int32_t>(field); }

// A point of the window after its preparation.
struct Prepared {
    int32_t entry;
    int32_t v;      // internal number
    int32_t first;  // the triangle that holds it
    // Its cavity (in the order of growth) and boundary edges (in list order), in the arena of
    // the thread that prepared it; bad_count -1: on an inserted point.
    int32_t bad_begin;
    int32_t bad_count;
    int32_t edge_begin;
    int32_t edge_count;
    uint32_t code;  // its reservation: higher for earlier points
    bool waits;
};

// One thread's work space and counts, on cache lines of its own (the counts change with every
// point).
struct alignas(64) Worker {
    std::vector<int32_t> bad;
    std::vector<CavityEdge> edges;
    std::vector<int32_t> mine;  // window positions it prepared, in the order taken
    std::vector<std::pair<uint64_t, int32_t>> keyed;
    std::vector<std::pair<int32_t, int32_t>> by_start;
    Marks marks;
    uint32_t rng = 0;
    int64_t walk_steps = 0;
    int64_t inserted = 0;
    int64_t bad_triangles = 0;

    size_t StorageBytes() const {
        return Bytes(bad) + Bytes(edges) + Bytes(mine) + Bytes(keyed) + Bytes(by_start) +
               marks.StorageBytes();
    }
};

class Rounds {
  public:
    Rounds(Network& net, PointGrid& grid, Cavity& cavity, uint32_t epoch, int threads,
           PredicateMode mode, int32_t& live, uint32_t& rng, TriangulationStats& stats)
        : net_(net),
          grid_(grid),
          cavity_(cavity),
          epoch_(epoch),
          threads_(threads),
          mode_(mode),
          live_(live),
          rng_(rng),
          stats_(stats),
          workers_(static_cast<size_t>(threads)),
          barrier_(threads) {
        for (int t = 0; t < threads; ++t) workers_[t].rng = 0x9E3779B9u * (t + 1);
    }

    void Run(int32_t from) {
        std::vector<std::thread> pool;
        pool.reserve(static_cast<size_t>(threads_ - 1));
        for (int t = 1; t < threads_; ++t) pool.emplace_back([this, t] { WorkerLoop(t); });
        try {
            Drive(from);
        } catch (...) {
            Stop(pool);
            throw;
        }
        Stop(pool);
        if (error_) std::rethrow_exception(error_);
        for (const Worker& w : workers_) {
            stats_.walk_steps += w.walk_steps;
            stats_.inserted += w.inserted;
            stats_.bad_triangles += w.bad_triangles;
        }
    }

    // The work space's bytes: it only grows, so at the end this is its peak.
    size_t StorageBytes() const {
        size_t bytes = Bytes(window_) + Bytes(prepared_) + Bytes(carry_);
        for (const Worker& w : workers_) bytes += w.StorageBytes();
        return bytes;
    }

  private:
    // The calling thread's part: it chooses what each round does and takes its share of it.
    void Drive(int32_t from) {
        const int32_t n = net_.n;
        const int32_t min_window = kMinWindowPerThread * threads_;
        const int32_t max_window = kMaxWindowPerThread * threads_;
        int32_t window = min_window;
        int32_t stretch = 0;  // points for one thread after rounds in which most waited
        int32_t next_stretch = kFirstStretch;
        int32_t next = from;
        while (next <= n || !carry_.empty()) {
            if (stretch > 0) {
                // The waiting points first: they come first in the file.
                for (const int32_t i : carry_) InsertAlone(i);
                stretch -= static_cast<int32_t>(carry_.size());
                carry_.clear();
                for (; stretch > 0 && next <= n; --stretch) InsertAlone(next++);
                stretch = 0;
                continue;
            }
            window_.assign(carry_.begin(), carry_.end());
            while (static_cast<int32_t>(window_.size()) < window && next <= n) {
                window_.push_back(next++);
            }
            const int32_t size = static_cast<int32_t>(window_.size());
            if (epoch_ > (1u << 31)) Renumber();
            prepared_.resize(window_.size());
            next_chunk_.store(0, std::memory_order_relaxed);
            barrier_.ArriveAndWait();  // the round begins
            Work(0);
            barrier_.ArriveAndWait();  // every point is in or waits
            epoch_ += static_cast<uint32_t>(size);
            ++stats_.rounds;
            if (failed_.load(std::memory_order_relaxed)) return;
            carry_.clear();
            for (const Prepared& p : prepared_) {
                if (p.waits) carry_.push_back(p.entry);
            }
            const int32_t waiting = static_cast<int32_t>(carry_.size());
            stats_.deferred += waiting;
            if (8 * waiting <= size) {
                window = std::min(2 * window, max_window);
            } else if (4 * waiting > size) {
                window = std::max(window / 2, min_window);
            }
            if (2 * waiting > size && window == min_window) {
                stretch = next_stretch;
                next_stretch = std::min(2 * next_stretch, kLongestStretch);
            } else if (4 * waiting <= size) {
                next_stretch = kFirstStretch;
            }
        }
    }

    void WorkerLoop(int t) {
        for (;;) {
            barrier_.ArriveAndWait();
            if (quit_) return;
            Work(t);
            barrier_.ArriveAndWait();
        }
    }

    void Stop(std::vector<std::thread>& pool) {
        quit_ = true;
        if (!pool.empty()) barrier_.ArriveAndWait();
        for (std::thread& thread : pool) thread.join();
    }

    // One thread's part of a round: preparing points taken from the window chunk by chunk,
    // then, once every point has reserved its cavity, inserting those of its points that
    // hold their reservations. The inserting runs beside the other threads' checks: an
    // insertion leaves the stamps of its cavity's slots as they are (its own reservation), so
    // that a later point still sees that reservation.
    void Work(int t) {
        Worker& w = workers_[t];
        try {
            w.bad.clear();
            w.edges.clear();
            w.mine.clear();
            const int32_t size = static_cast<int32_t>(window_.size());
            for (;;) {
                const int32_t begin = next_chunk_.fetch_add(kChunk, std::memory_order_relaxed);
                if (begin >= size) break;
                const int32_t end = std::min(begin + kChunk, size);
                for (int32_t j = begin; j < end; ++j) {
                    PrefetchAhead(j, end);
                    Prepare(w, j);
                }
            }
        } catch (...) {
            NoteError();
        }
        barrier_.ArriveAndWait();  // every point of the window has reserved its cavity
        try {
            const size_t count = w.mine.size();
            for (size_t k = 0; k < count; ++k) {
                if (failed_.load(std::memory_order_relaxed)) break;
                if (k + 3 < count) PrefetchInsertion(w, prepared_[w.mine[k + 3]]);
                Prepared& p = prepared_[w.mine[k]];
                p.waits = !HoldsReservations(w, p);
                if (!p.waits) Insert(w, p);
            }
        } catch (...) {
            NoteError();
        }
    }

    void NoteError() {
        const std::lock_guard<std::mutex> lock(error_mutex_);
        if (!error_) error_ = std::current_exception();
        failed_.store(true, std::memory_order_relaxed);
    }

    // Asks for the memory of the preparations ahead in the chunk [j, end), in stages as the
    // insertion in file order does (insertion_prefetch.h): each stage reads only what an
    // earlier stage asked for a few points before. The network does not change while points
    // are prepared, so every address is the one that will be read. (Forced inline, as GCC
    // would drop a function that only prefetches.)
    [[gnu::always_inline]] void PrefetchAhead(int32_t j, int32_t end) const {
        if (j + 12 < end) {
            const int32_t i = window_[j + 12];
            const int32_t v = net_.internal_of[i];
            Prefetch(&net_.xy[v]);
            Prefetch(&net_.pool_of[v]);
            const int32_t q = net_.near[i];
            if (q >= 0) Prefetch(&net_.xy[q]);
        }
        if (j + 8 < end) {
            const int32_t t = net_.ExpectedStart(window_[j + 8]);
            if (t >= 0) Prefetch(&net_.slots[t]);
        }
        if (j + 5 < end) {
            const int32_t t = net_.ExpectedStart(window_[j + 5]);
            if (t >= 0) {
                const Slot& s = net_.slots[t];
                for (int e = 0; e < 3; ++e) {
                    Prefetch(&net_.xy[s.v[e]]);
                    if (s.n[e] >= 0) Prefetch(&net_.slots[s.n[e]]);
                }
            }
        }
        if (j + 2 < end) {
            const int32_t t = net_.ExpectedStart(window_[j + 2]);
            if (t >= 0) {
                for (const int32_t nb : net_.slots[t].n) {
                    if (nb < 0) continue;
                    const Slot& ns = net_.slots[nb];
                    for (int e = 0; e < 3; ++e) {
                        Prefetch(&net_.xy[ns.v[e]]);
                        if (ns.n[e] >= 0 && ns.n[e] != t) Prefetch(&net_.slots[ns.n[e]]);
                    }
                }
            }
        }
    }

    // The slots that the insertion of a prepared point will write.
    [[gnu::always_inline]] void PrefetchInsertion(const Worker& w, const Prepared& p) const {
        if (p.bad_count < 0) return;
        for (int32_t k = 0; k < p.bad_count; ++k) {
            PrefetchForWrite(&net_.slots[w.bad[p.bad_begin + k]]);
        }
        for (int32_t k = 0; k < p.edge_count; ++k) {
            const int32_t o = w.edges[p.edge_begin + k].outside;
            if (o >= 0) PrefetchForWrite(&net_.slots[o]);
        }
    }

    // Window position j against the network as the round found it; changes nothing but the
    // stamps of its cavity, where it leaves its reservation.
    void Prepare(Worker& w, int32_t j) {
        Prepared& p = prepared_[j];
        w.mine.push_back(j);
        const int32_t i = window_[j];
        const int32_t v = net_.internal_of[i];
        const Plan at = net_.xy[v];
        const int32_t q = net_.near[i];
        const int32_t start = q >= 0 && net_.xy[q].triangle >= 0 ? net_.xy[q].triangle
                                                                 : grid_.StartTriangle(at.X, at.Y);
        const int32_t first = Locate(net_, start, at, mode_, w.rng, w.walk_steps);
        const uint32_t code = epoch_ + static_cast<uint32_t>(window_.size() - 1 - j);
        p = Prepared{i, v, first, 0, -1, 0, 0, code, false};
        const Slot& holder = net_.slots[first];
        if (!InCircle(net_.xy[holder.v[0]], net_.xy[holder.v[1]], net_.xy[holder.v[2]], at,
                      mode_)) {
            return;  // on an inserted point
        }
        // The cavity, grown as Cavity grows it, with the marks kept apart from the network.
        w.marks.Clear();
        const size_t bad_begin = w.bad.size();
        w.bad.push_back(first);
        w.marks.Add(first, true);
        for (size_t k = bad_begin; k < w.bad.size(); ++k) {
            const Slot& s = net_.slots[w.bad[k]];
            for (const int32_t nb : s.n) {
                if (nb < 0 || w.marks.Find(nb) >= 0) continue;
                const Slot& ns = net_.slots[nb];
                const bool bad =
                    InCircle(net_.xy[ns.v[0]], net_.xy[ns.v[1]], net_.xy[ns.v[2]], at, mode_);
                w.marks.Add(nb, bad);
                if (bad) w.bad.push_back(nb);
            }
        }
        w.keyed.clear();
        for (size_t k = bad_begin; k < w.bad.size(); ++k) {
            w.keyed.emplace_back(ListKey(net_, net_.slots[w.bad[k]]), w.bad[k]);
        }
        SortByListKey(w.keyed);
        const size_t edge_begin = w.edges.size();
        for (const auto& [key, t] : w.keyed) {
            const Slot& s = net_.slots[t];
            for (int e = 0; e < 3; ++e) {
                const int32_t nb = s.n[e];
                if (nb >= 0 && w.marks.Find(nb) == 1) continue;
                CavityEdge edge{s.v[e], s.v[NextEdge(e)], nb, -1, -1};
                if (nb >= 0) edge.outside_edge = EdgeTowards(net_.slots[nb], t);
                w.edges.push_back(edge);
            }
        }
        p.bad_begin = static_cast<int32_t>(bad_begin);
        p.bad_count = static_cast<int32_t>(w.bad.size() - bad_begin);
        p.edge_begin = static_cast<int32_t>(edge_begin);
        p.edge_count = static_cast<int32_t>(w.edges.size() - edge_begin);
        assert(p.edge_count == p.bad_count + 2);
        // The earliest point wins: its code is the highest.
        for (size_t k = bad_begin; k < w.bad.size(); ++k) {
            std::atomic_ref<uint32_t> stamp = StampOf(net_.slots[w.bad[k]]);
            uint32_t held = stamp.load(std::memory_order_relaxed);
            while (held < code &&
                   !stamp.compare_exchange_weak(held, code, std::memory_order_relaxed)) {
            }
        }
    }

    // True when no earlier point of the window reserved a triangle of p's cavity or ring.
    // Reservations of earlier rounds are below this round's codes.
    bool HoldsReservations(const Worker& w, const Prepared& p) {
        if (p.bad_count < 0) return true;
        for (int32_t k = 0; k < p.bad_count; ++k) {
            const int32_t t = w.bad[p.bad_begin + k];
            if (StampOf(net_.slots[t]).load(std::memory_order_relaxed) != p.code) return false;
        }
        for (int32_t k = 0; k < p.edge_count; ++k) {
            const int32_t o = w.edges[p.edge_begin + k].outside;
            if (o >= 0 && StampOf(net_.slots[o]).load(std::memory_order_relaxed) > p.code) {
                return false;
            }
        }
        return true;
    }

    // Writes p's fan as Cavity::Replace would, except for the stamps of the reused slots;
    // the fields that other insertions of the round may write too (a shared vertex's triangle,
    // the grid's remembered starts) are written atomically, as hints.
    void Insert(Worker& w, const Prepared& p) {
        if (p.bad_count < 0) {
            Shared(net_.xy[p.v].triangle).store(p.first, std::memory_order_relaxed);
            return;
        }
        const int32_t removed = p.bad_count;
        const int32_t made = p.edge_count;
        CavityEdge* fan = w.edges.data() + p.edge_begin;
        int32_t pool = net_.pool_of[p.v];
        assert(pool > 0);
        for (int32_t j = 0; j < made; ++j) {
            fan[j].slot = j < removed ? w.bad[p.bad_begin + j] : pool++;
        }
        for (int32_t j = 0; j < made; ++j) {
            const CavityEdge& edge = fan[j];
            assert(Orient2D(net_.xy[edge.a], net_.xy[edge.b], net_.xy[p.v], mode_) > 0);
            Slot& s = net_.slots[edge.slot];
            Shared(net_.xy[edge.a].triangle).store(edge.slot, std::memory_order_relaxed);
            s.v[0] = edge.a;
            s.v[1] = edge.b;
            s.v[2] = p.v;
            s.n[0] = edge.outside;
            s.k = j;
            if (j >= removed) s.stamp = 0;
            if (edge.outside >= 0) net_.slots[edge.outside].n[edge.outside_edge] = edge.slot;
        }
        LinkFan(net_, fan, static_cast<size_t>(made), w.by_start);
        Shared(net_.xy[p.v].triangle).store(fan[0].slot, std::memory_order_relaxed);
        const Plan& at = net_.xy[p.v];
        grid_.RememberShared(at.X, at.Y, fan[0].slot);
        ++w.inserted;
        w.bad_triangles += removed;
    }

    // One point on the calling thread, in file order.
    void InsertAlone(int32_t i) {
        InsertPoint(
            net_, grid_, cavity_, i, epoch_,
            [&](int32_t v, const Plan&) -> int32_t& {
                pool_ = net_.pool_of[v];
                return pool_;
            },
            live_, mode_, rng_, stats_);
        epoch_ += 2;
    }

    // Stamps back to 0 before the codes would pass 32 bits.
    void Renumber() {
        for (Slot& s : net_.slots) s.stamp = 0;
        epoch_ = 2;
    }

    Network& net_;
    PointGrid& grid_;
    Cavity& cavity_;
    uint32_t epoch_;
    const int threads_;
    const PredicateMode mode_;
    int32_t& live_;
    uint32_t& rng_;
    TriangulationStats& stats_;
    int32_t pool_ = 0;

    std::vector<Worker> workers_;
    Barrier barrier_;
    std::atomic<int32_t> next_chunk_{0};
    std::vector<int32_t> window_;  // store entries, in file order
    std::vector<Prepared> prepared_;
    std::vector<int32_t> carry_;  // the points that waited, in file order
    bool quit_ = false;
    // The first error a thread met, kept for the calling thread; failed_ tells the others.
    std::atomic<bool> failed_{false};
    std::exception_ptr error_;
    std::mutex error_mutex_;
};

}  // namespace

size_t InsertInRounds(Network& net, PointGrid& grid, Cavity& cavity, int32_t from, uint32_t epoch,
                      int threads, PredicateMode mode, int32_t& live, uint32_t& rng,
                      TriangulationStats& stats) {
    assert(threads >= 2 && !mode.check_faults && net.n <= kMaxPointsForRounds);
    assert(net.pool_of.size() == static_cast<size_t>(net.n));
    Rounds rounds(net, grid, cavity, epoch, threads, mode, live, rng, stats);
    rounds.Run(from);
    return rounds.StorageBytes();
}

}  // namespace morvex::tin
