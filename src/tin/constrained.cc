// Breaklines as edges of the network (constrained.h has the rules and the order of the result).
//
// - The network is rebuilt from the list and the super triangles without copying them: slots
//   0..n-1 are the list's triangles, then come copies of the super triangles, then the
//   triangles this step makes. A removed triangle is only marked dead, so the list itself is
//   never written before the end, and a throw leaves it as it was.
// - Neighbours are found when first asked for: the triangles around each vertex are indexed
//   once (a counting sort by vertex, each entry with the corner after the vertex, so that the
//   triangle across an edge is found in the list of the edge's end without reading a
//   triangle). Every triangle made here is linked at once, and so is the outside triangle of
//   each edge it takes over, so an answer, once found, stays right. Only the edges near a
//   segment are ever asked for, a small part of a network of a million points.
// - A segment is traced from its first end: around that vertex to the triangle whose corner
//   holds the direction of the other end, then across edges, the apex beyond each edge telling
//   which side of the segment it lies on. The walk stops at the far end, at a vertex on the
//   line (the segment is split there) or before a constraint edge (a crossing). The crossed
//   triangles leave a polygon on each side of the segment; each is filled by the pseudo-polygon
//   method, whose apex choice is a scan that keeps the vertex inside the current circle. Where
//   a side is no simple polygon (the walk went round a vertex or round triangles it does not
//   cross, so a vertex comes twice), the segment is flipped in instead (Sloan's method) and
//   Lawson flips make the new edges Delaunay.
// - A crossing becomes a vertex: located from an end of the edge it cuts, inserted by
//   splitting its triangle (or the edge it lies on) and Lawson flips that never flip a
//   constraint edge, which restores the constrained Delaunay property. The cut edge is released
//   first (and made Delaunay, as it may have been legal only as a constraint, and the rounded
//   crossing may lie beside its triangles), then its two halves and the two halves of the
//   segment are inserted as pieces.
// - A constraint edge knows the segments it belongs to (a small persistent list per edge in a
//   hash table), which names the strings of a crossing and, at the end, gives each segment's
//   path through the network.
// - Memory, not arithmetic, bounds the speed when the file is in random order: a segment's
//   triangles and points then lie anywhere in arrays of the network's size. Those arrays ask
//   for 2 MiB pages (with small ones nearly every access also missed the address-translation
//   cache), and the outside triangles of a polygon are all asked for before the first is
//   linked, so that their waits overlap.

#include "tin/constrained.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tin/insertion_network.h"
#include "tin/predicates.h"
#include "util/checked.h"
#include "util/memory_hint.h"
#include "util/numbers.h"
#include "util/prefetch.h"

namespace morvex {
namespace {

constexpr const char* kTriangleList = "the triangle list";
constexpr int32_t kUnknown = -2;
constexpr uint8_t kDead = 0x8;

int Next(int e) { return e == 2 ? 0 : e + 1; }
int Prev(int e) { return e == 0 ? 2 : e - 1; }

// Corner e of a triangle: P1, P2, P3 for 0, 1, 2. Edge e runs from corner e to corner e + 1.
int32_t CornerOf(const Triangle& t, int e) { return e == 0 ? t.P1 : (e == 1 ? t.P2 : t.P3); }

// The corner at which vertex v sits (v must be one).
int CornerAt(const Triangle& t, int32_t v) { return t.P1 == v ? 0 : (t.P2 == v ? 1 : 2); }

uint64_t EdgeKey(int32_t a, int32_t b) {
    const auto lo = static_cast<uint32_t>(std::min(a, b));
    const auto hi = static_cast<uint32_t>(std::max(a, b));
    return static_cast<uint64_t>(lo) << 32 | hi;
}

// Arrays of the network's size ask for 2 MiB pages, as the insertion's do: the segments reach
// them all over.
using tin::AssignHuge;
using tin::Bytes;

bool SamePlace(const PointXYZ& a, const PointXYZ& b) { return a.X == b.X && a.Y == b.Y; }

// For three points on one line: q lies strictly between v and w. Exact, because along the line's
// longer axis the order of the points is the order of their coordinates.
bool Between(const PointXYZ& v, const PointXYZ& q, const PointXYZ& w) {
    if (std::fabs(w.X - v.X) >= std::fabs(w.Y - v.Y)) {
        return (v.X < q.X && q.X < w.X) || (w.X < q.X && q.X < v.X);
    }
    return (v.Y < q.Y && q.Y < w.Y) || (w.Y < q.Y && q.Y < v.Y);
}

// Values per slot, in two arrays: the slots indexed at the start and those made later. Growing
// one array of the whole network's size would copy it, twice its memory for a moment.
template <class T, int kPer>
class SlotArray {
  public:
    void Init(size_t first_slots, const T& value) {
        AssignHuge(first_, first_slots * kPer, value);
        count_ = first_slots;
    }
    T& At(int32_t t, int k = 0) {
        const auto i = static_cast<size_t>(t);
        return i < count_ ? first_[i * kPer + k] : more_[(i - count_) * kPer + k];
    }
    void Grow(const T& value) {
        for (int k = 0; k < kPer; ++k) more_.push_back(value);
    }
    void Release() {
        std::vector<T>().swap(first_);
        std::vector<T>().swap(more_);
    }
    size_t StorageBytes() const { return Bytes(first_) + Bytes(more_); }

  private:
    std::vector<T> first_;
    std::vector<T> more_;
    size_t count_ = 0;
};

// The network over `list` (slots 0..list.size() - 1, never written) and `extra` (the slots after
// them, to which made triangles are appended), with neighbours found on demand.
class Mesh {
  public:
    // `vertices`: the largest vertex entry of the triangles given.
    Mesh(const std::vector<Triangle>& list, std::vector<Triangle>& extra, int32_t vertices)
        : list_(list), extra_(extra), list_count_(list.size()), vertices_(vertices) {
        const size_t indexed = list.size() + extra.size();
        AssignHuge(first_, static_cast<size_t>(vertices) + 2, 0);
        for (const Triangle& t : list) Count(t);
        for (const Triangle& t : extra) Count(t);
        for (size_t v = 1; v < first_.size(); ++v) first_[v] += first_[v - 1];
        // Every entry is written below: no need to clear 3 entries a triangle first.
        around_count_ = 3 * indexed;
        around_ = std::make_unique_for_overwrite<Around[]>(around_count_);
        AdviseHugePages(around_.get(), around_count_ * sizeof(Around));
        for (size_t s = 0; s < list.size(); ++s) Place(list[s], static_cast<int32_t>(s));
        for (size_t s = 0; s < extra.size(); ++s) {
            Place(extra[s], static_cast<int32_t>(list_count_ + s));
        }
        // Placing moved each start to the next vertex's; move them back.
        for (size_t v = first_.size() - 1; v > 0; --v) first_[v] = first_[v - 1];
        first_[0] = 0;
        neighbours_.Init(list_count_, kUnknown);
        flags_.Init(list_count_, 0);
        for (size_t s = 0; s < extra.size(); ++s) {
            neighbours_.Grow(kUnknown);
            flags_.Grow(0);
        }
        AssignHuge(recent_, static_cast<size_t>(vertices) + 1, -1);
    }

    int32_t Slots() const { return static_cast<int32_t>(list_count_ + extra_.size()); }

    const Triangle& Tri(int32_t t) const {
        const auto i = static_cast<size_t>(t);
        return i < list_count_ ? list_[i] : extra_[i - list_count_];
    }

    bool Dead(int32_t t) { return (flags_.At(t) & kDead) != 0; }
    bool Constrained(int32_t t, int e) { return (flags_.At(t) >> e & 1) != 0; }
    void SetConstrained(int32_t t, int e, bool on) {
        uint8_t& f = flags_.At(t);
        f = static_cast<uint8_t>(on ? f | (1u << e) : f & ~(1u << e));
    }

    // The triangle across edge e of t (from corner e to corner e + 1), or -1 where the network
    // ends.
    int32_t Neighbour(int32_t t, int e) { return Across(t, e, true); }

    // Neighbour, for a triangle about to be replaced: the triangle found is not told about t.
    // The caller links it to t's successor, or leaves t in place, and then either t was made
    // here and the triangle knows it already, or t is indexed and can still be found. Its
    // memory is asked for at once: the polygon's outside triangles are looked up one after the
    // other before any is linked, so that their waits overlap.
    int32_t NeighbourOfDoomed(int32_t t, int e) {
        const int32_t s = Across(t, e, false);
        if (s >= 0) {
            Prefetch(&Tri(s));
            PrefetchForWrite(&neighbours_.At(s, 0));
        }
        return s;
    }

  private:
    // Neighbour, and with `tell` the triangle found is given t as its neighbour too.
    int32_t Across(int32_t t, int e, bool tell) {
        int32_t& known = neighbours_.At(t, e);
        if (known != kUnknown) return known;
        const Triangle& tri = Tri(t);
        const int32_t a = CornerOf(tri, e);
        const int32_t b = CornerOf(tri, Next(e));
        // Only triangles of the index can still be unknown, and their neighbours, unless made
        // here (and then linked when made), are triangles of the index too. The one with the
        // edge is alive: had it been removed, the triangle made in its place would have been
        // linked to t.
        for (int32_t k = first_[b]; k < first_[b + 1]; ++k) {
            const Around& at = around_[k];
            if (at.next != a || at.slot == t) continue;
            assert(!Dead(at.slot));
            known = at.slot;
            if (tell) neighbours_.At(at.slot, CornerAt(Tri(at.slot), b)) = t;
            return at.slot;
        }
        known = -1;
        return -1;
    }

  public:
    // Makes s the triangle across edge e of t, and t the one across the same edge of s.
    void Link(int32_t t, int e, int32_t s) {
        neighbours_.At(t, e) = s;
        if (s < 0) return;
        const int f = CornerAt(Tri(s), CornerOf(Tri(t), Next(e)));
        neighbours_.At(s, f) = t;
    }

    // Appends the triangle (a, b, c), which must turn counter-clockwise; its links are the
    // caller's to set before anything asks for them.
    int32_t Make(int32_t a, int32_t b, int32_t c) {
        const int32_t t = Slots();
        CheckedAdd(t, 1, kTriangleList);
        extra_.push_back(Triangle{a, b, c});
        neighbours_.Grow(kUnknown);
        flags_.Grow(0);
        Recent(a) = Recent(b) = Recent(c) = t;
        return t;
    }

    void Kill(int32_t t) { flags_.At(t) |= kDead; }

    // A live triangle with vertex v, or -1 when v is a vertex of none. Every vertex of a removed
    // triangle is a vertex of a triangle made in its place, so the latest made one with v is
    // alive, and a vertex with none made still has all of its indexed triangles.
    int32_t TriangleAt(int32_t v) {
        const int32_t made = Recent(v);
        if (made >= 0) return made;
        if (v > vertices_) return -1;
        for (int32_t k = first_[v]; k < first_[v + 1]; ++k) {
            if (!Dead(around_[k].slot)) return around_[k].slot;
        }
        return -1;
    }

    // Whether v had triangles when the network was indexed.
    bool Indexed(int32_t v) const { return v <= vertices_ && first_[v + 1] > first_[v]; }

    // Prefetches where the list of vertex v's triangles starts.
    void PrefetchStart(int32_t v) const {
        if (v <= vertices_) Prefetch(&first_[v]);
    }

    // A vertex entry beyond the indexed ones, numbered on from the last.
    void AddVertex() { recent_more_.push_back(-1); }

    size_t StorageBytes() const {
        return Bytes(first_) + around_count_ * sizeof(Around) + neighbours_.StorageBytes() +
               flags_.StorageBytes() + Bytes(recent_) + Bytes(recent_more_) + Bytes(extra_);
    }

    // Frees everything but the triangles and their flags.
    void ReleaseIndex() {
        std::vector<int32_t>().swap(first_);
        around_.reset();
        around_count_ = 0;
        std::vector<int32_t>().swap(recent_);
        neighbours_.Release();
    }

  private:
    void Count(const Triangle& t) {
        ++first_[static_cast<size_t>(t.P1) + 1];
        ++first_[static_cast<size_t>(t.P2) + 1];
        ++first_[static_cast<size_t>(t.P3) + 1];
    }
    void Place(const Triangle& t, int32_t s) {
        around_[first_[t.P1]++] = Around{s, t.P2};
        around_[first_[t.P2]++] = Around{s, t.P3};
        around_[first_[t.P3]++] = Around{s, t.P1};
    }
    int32_t& Recent(int32_t v) {
        return v <= vertices_ ? recent_[v] : recent_more_[static_cast<size_t>(v - vertices_ - 1)];
    }

    const std::vector<Triangle>& list_;
    std::vector<Triangle>& extra_;
    size_t list_count_;
    int32_t vertices_;
    // A triangle of a vertex, with the corner after the vertex: the triangle's edge from the
    // vertex ends there, so the triangle across an edge is found without reading triangles.
    struct Around {
        int32_t slot;
        int32_t next;
    };
    // Triangles by vertex: those of vertex v are around_[first_[v]..first_[v + 1]).
    std::vector<int32_t> first_;
    std::unique_ptr<Around[]> around_;
    size_t around_count_ = 0;
    SlotArray<int32_t, 3> neighbours_;
    // Per slot: bit e set when edge e is a constraint; kDead.
    SlotArray<uint8_t, 1> flags_;
    // Per vertex: the latest triangle made with it, or -1.
    std::vector<int32_t> recent_;
    std::vector<int32_t> recent_more_;
};

// Constraint edges by key, each with the head of its list of segments. Open addressing with
// linear probing: the table is asked for every piece marked, and a general map's node per entry
// would cost about as much as the insertion of a short segment. Entries are never removed; a
// released edge keeps its key with the value -1.
class EdgeTable {
  public:
    explicit EdgeTable(size_t expected) {
        size_t size = 64;
        while (size < 2 * expected) size *= 2;
        Resize(size);
    }

    int32_t Find(uint64_t key) const {
        for (size_t i = Home(key);; i = (i + 1) & mask_) {
            if (keys_[i] == key) return values_[i];
            if (keys_[i] == 0) return -1;
        }
    }

    void Set(uint64_t key, int32_t value) {
        size_t i = Home(key);
        for (; keys_[i] != 0 && keys_[i] != key; i = (i + 1) & mask_) {
        }
        if (keys_[i] == 0) {
            keys_[i] = key;
            if (++used_ * 2 > keys_.size()) {
                values_[i] = value;
                Rehash();
                return;
            }
        }
        values_[i] = value;
    }

    template <class F>
    void ForEach(F&& f) const {
        for (size_t i = 0; i < keys_.size(); ++i) {
            if (keys_[i] != 0 && values_[i] >= 0) f(keys_[i], values_[i]);
        }
    }

    size_t StorageBytes() const { return Bytes(keys_) + Bytes(values_); }

  private:
    size_t Home(uint64_t key) const {
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }
    void Resize(size_t size) {
        keys_.assign(size, 0);
        values_.assign(size, -1);
        mask_ = size - 1;
        shift_ = 64 - std::countr_zero(size);
        used_ = 0;
    }
    void Rehash() {
        std::vector<uint64_t> keys;
        std::vector<int32_t> values;
        keys.swap(keys_);
        values.swap(values_);
        Resize(keys.size() * 2);
        for (size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] != 0) Set(keys[i], values[i]);
        }
    }

    std::vector<uint64_t> keys_;  // 0: empty (no edge has entry 0 at both ends)
    std::vector<int32_t> values_;
    size_t mask_ = 0;
    int shift_ = 0;
    size_t used_ = 0;
};

// Coordinates and heights to the millimetre, as surveys give them.
std::string CrossingMessage(const ConstraintCrossing& c) {
    const auto mm = [](double v) { return ShortestDouble(std::round(v * 1000.0) / 1000.0); };
    return "strings " + std::to_string(c.string_a) + " and " + std::to_string(c.string_b) +
           " cross at " + mm(c.x) + ", " + mm(c.y) + " at heights " + mm(c.z_a) + " and " +
           mm(c.z_b) + ", " + ShortestDouble(kCrossingHeightTolerance) + " or more apart";
}

// True when the super triangle (SuperV1..SuperV3) holds every entry before it strictly inside:
// the corners of their bounding box are. Decided exactly, without fault checks.
bool SuperTriangleEncloses(const PointStore& points, const TinState& tin) {
    const PredicateMode exact{.check_faults = false, .filter = false};
    const int32_t m = tin.SuperV1 - 1;
    if (m < 1) return true;
    double min_x = points[1].X, max_x = min_x, min_y = points[1].Y, max_y = min_y;
    for (int32_t i = 2; i <= m; ++i) {
        min_x = std::min(min_x, points[i].X);
        max_x = std::max(max_x, points[i].X);
        min_y = std::min(min_y, points[i].Y);
        max_y = std::max(max_y, points[i].Y);
    }
    const PointXYZ& s1 = points[tin.SuperV1];
    const PointXYZ& s2 = points[tin.SuperV2];
    const PointXYZ& s3 = points[tin.SuperV3];
    // Counter-clockwise, as MakeSuperTriangle stores it: SuperV1, SuperV3, SuperV2.
    const PointXYZ* ring[3] = {&s1, &s3, &s2};
    for (const auto& [x, y] : {std::pair{min_x, min_y}, std::pair{max_x, min_y},
                               std::pair{max_x, max_y}, std::pair{min_x, max_y}}) {
        const PointXYZ corner{x, y, 0.0};
        for (int e = 0; e < 3; ++e) {
            if (Orient2D(*ring[e], *ring[(e + 1) % 3], corner, exact) <= 0) return false;
        }
    }
    return true;
}

// The insertion of the segments into one network.
class Builder {
  public:
    Builder(PointStore& points, const TinState& tin, const std::vector<ConstraintSegment>& segments)
        : points_(points),
          tin_(tin),
          segments_(segments),
          mode_(PredicateModeFor(points)),
          before_super_(tin.SuperV1 - 1),
          entries_(points.Size()),
          extra_(tin.SuperTriangles),
          mesh_(tin.Triangles, extra_, points.Size()),
          owners_table_(segments.size() + 16) {
        super_copies_ = static_cast<int32_t>(extra_.size());
    }

    void Run() {
        Resolve();
        for (size_t i = 0; i < segments_.size(); ++i) {
            if (skip_[i]) continue;
            pieces_.push_back(Piece{ends_[i].first, ends_[i].second, NewOwner(i)});
            while (!pieces_.empty()) {
                const Piece piece = pieces_.back();
                pieces_.pop_back();
                InsertPiece(piece);
            }
        }
        NotePeak();
    }

    void Undo() { points_.Resize(entries_); }

    void Finish(TinState& tin, ConstraintReport& report);

  private:
    // A part of a segment still to be made an edge, and the list of segments it belongs to.
    struct Piece {
        int32_t a;
        int32_t b;
        int32_t owners;
    };
    // A node of the persistent lists of segments: a segment index and the next node, or -1.
    struct Owner {
        int32_t segment;
        int32_t next;
    };
    // An edge of a triangle.
    struct EdgeRef {
        int32_t slot;
        int edge;
    };
    // A polygon edge of the retriangulation: what lies beyond it.
    struct Outside {
        int32_t slot;
        bool constrained;
    };
    enum class Traced { kEdge, kThroughEdge, kReached, kThrough, kCrossing };
    // What a trace found. Chains: the vertices on each side of the segment from its first end
    // to where the trace stopped, both ends included, and the crossed triangles' edges between
    // consecutive ones.
    struct Walk {
        std::vector<int32_t> crossed;
        std::vector<std::pair<int32_t, int32_t>> crossed_edges;  // (right end, left end)
        std::vector<int32_t> left, right;
        std::vector<EdgeRef> left_edges, right_edges;
        int32_t end = 0;
        EdgeRef edge{-1, 0};
    };
    enum class Where { kInside, kOnEdge, kOnVertex };
    struct Place {
        Where where;
        int32_t slot = -1;
        int edge = 0;
        int32_t vertex = 0;
    };

    const PointXYZ& P(int32_t v) const { return points_[v]; }
    int Orient(int32_t a, int32_t b, const PointXYZ& c) const {
        return Orient2D(points_[a], points_[b], c, mode_);
    }

    [[noreturn]] void ThrowLeaves(int32_t a, int32_t b) const {
        throw Error("the breakline from entry " + std::to_string(a) + " to entry " +
                    std::to_string(b) + " leaves the triangulation");
    }

    int32_t NewOwner(size_t segment) {
        owners_.push_back(Owner{static_cast<int32_t>(segment), -1});
        return static_cast<int32_t>(owners_.size() - 1);
    }

    // The first segment of a list in the given order: the one whose tag reports name.
    int32_t FirstOwner(int32_t list) const {
        int32_t first = owners_[list].segment;
        for (int32_t n = owners_[list].next; n >= 0; n = owners_[n].next) {
            first = std::min(first, owners_[n].segment);
        }
        return first;
    }

    // Each segment's ends as network vertices; zero-length ones and repeats marked to skip.
    void Resolve() {
        const size_t count = segments_.size();
        ends_.resize(count);
        skip_.assign(count, 0);
        first_copy_.assign(count, -1);
        std::vector<std::pair<uint64_t, int32_t>> keys;
        keys.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            if (i + 8 < count) {
                mesh_.PrefetchStart(segments_[i + 8].A);
                mesh_.PrefetchStart(segments_[i + 8].B);
            }
            const ConstraintSegment& s = segments_[i];
            assert(s.A >= 1 && s.A <= before_super_ && s.B >= 1 && s.B <= before_super_);
            const int32_t a = VertexFor(s.A);
            const int32_t b = VertexFor(s.B);
            ends_[i] = {a, b};
            if (a == b) {
                skip_[i] = 1;
                continue;
            }
            keys.emplace_back(EdgeKey(a, b), static_cast<int32_t>(i));
        }
        std::sort(keys.begin(), keys.end());
        for (size_t j = 1; j < keys.size(); ++j) {
            if (keys[j].first != keys[j - 1].first) continue;
            const int32_t i = keys[j].second;
            skip_[i] = 1;
            first_copy_[i] = first_copy_[keys[j - 1].second] >= 0 ? first_copy_[keys[j - 1].second]
                                                                  : keys[j - 1].second;
        }
    }

    // The network vertex that entry v stands for: itself, or for a point on an earlier point
    // (no vertex of the network) the vertex at its place.
    int32_t VertexFor(int32_t v) {
        if (mesh_.Indexed(v)) return hint_ = v;
        const auto known = stand_in_.find(v);
        if (known != stand_in_.end()) return known->second;
        int32_t from = hint_;
        for (int32_t t = 0; from == 0 && t < mesh_.Slots(); ++t) from = mesh_.Tri(t).P1;
        const Place place = from == 0 ? Place{Where::kInside} : Locate(from, P(v));
        if (place.where != Where::kOnVertex) {
            throw Error("entry " + std::to_string(v) + " of a breakline is no vertex of the " +
                        "triangulation");
        }
        stand_in_.emplace(v, place.vertex);
        return place.vertex;
    }

    // The triangle around vertex v whose corner at v holds the direction towards q: q lies on
    // or left of the corner's first edge and strictly right of its last (the corner's angle is
    // below 180 degrees, so exactly one corner qualifies). Turns the short way round; where the
    // network ends, the other way.
    std::pair<EdgeRef, int> Wedge(int32_t v, const PointXYZ& q) {
        int32_t t = mesh_.TriangleAt(v);
        assert(t >= 0 && !mesh_.Dead(t));
        int forced = 0;
        for (;;) {
            const Triangle& tri = mesh_.Tri(t);
            const int i = CornerAt(tri, v);
            const int first = Orient(v, CornerOf(tri, Next(i)), q);
            const int last = Orient(v, CornerOf(tri, Prev(i)), q);
            if (first >= 0 && last < 0) return {EdgeRef{t, i}, first};
            const int turn = forced != 0 ? forced : (first < 0 ? -1 : 1);
            const int32_t s = mesh_.Neighbour(t, turn < 0 ? i : Prev(i));
            if (s >= 0) {
                t = s;
            } else if (forced == 0) {
                forced = -turn;
            } else {
                ThrowLeaves(v, v);
            }
        }
    }

    // Where point q lies, walking from vertex `from` along the line towards it.
    Place Locate(int32_t from, const PointXYZ& q) {
        int32_t v = from;
        for (;;) {
            if (SamePlace(P(v), q)) return Place{Where::kOnVertex, -1, 0, v};
            const auto [corner, first] = Wedge(v, q);
            const Triangle& tri = mesh_.Tri(corner.slot);
            const int32_t p = CornerOf(tri, Next(corner.edge));
            if (first == 0) {
                if (SamePlace(P(p), q)) return Place{Where::kOnVertex, -1, 0, p};
                if (Between(P(v), q, P(p))) return Place{Where::kOnEdge, corner.slot, corner.edge};
                v = p;
                continue;
            }
            int32_t cur = corner.slot;
            int e = Next(corner.edge);
            int32_t right = p;
            int32_t left = CornerOf(tri, Prev(corner.edge));
            int32_t restart = 0;
            while (restart == 0) {
                const int side = Orient(right, left, q);
                if (side > 0) return Place{Where::kInside, cur};
                if (side == 0) return Place{Where::kOnEdge, cur, e};
                const int32_t s = mesh_.Neighbour(cur, e);
                if (s < 0) ThrowLeaves(from, from);
                const Triangle& st = mesh_.Tri(s);
                const int f = CornerAt(st, left);
                const int32_t w = CornerOf(st, Prev(f));
                if (SamePlace(P(w), q)) return Place{Where::kOnVertex, -1, 0, w};
                const int o = Orient2D(P(v), q, P(w), mode_);
                if (o == 0) {
                    if (Between(P(v), q, P(w))) return Place{Where::kInside, s};
                    restart = w;
                } else if (o > 0) {
                    e = Next(f);
                    left = w;
                } else {
                    e = Prev(f);
                    right = w;
                }
                cur = s;
            }
            v = restart;
        }
    }

    // Follows segment a -> b through the network from a (see Traced and Walk).
    Traced Trace(int32_t a, int32_t b, Walk& w) {
        w.crossed.clear();
        w.crossed_edges.clear();
        w.left.clear();
        w.right.clear();
        w.left_edges.clear();
        w.right_edges.clear();
        const PointXYZ& to = P(b);
        const auto [corner, first] = Wedge(a, to);
        const Triangle& tri = mesh_.Tri(corner.slot);
        int32_t right = CornerOf(tri, Next(corner.edge));
        int32_t left = CornerOf(tri, Prev(corner.edge));
        if (first == 0) {
            // The corner's first edge runs along the segment; a vertex cannot lie inside an
            // edge, so its far end is b or lies between a and b.
            assert(right == b || Between(P(a), P(right), to));
            w.end = right;
            w.edge = corner;
            return right == b ? Traced::kEdge : Traced::kThroughEdge;
        }
        w.crossed.push_back(corner.slot);
        w.left = {a, left};
        w.left_edges = {EdgeRef{corner.slot, Prev(corner.edge)}};
        w.right = {a, right};
        w.right_edges = {EdgeRef{corner.slot, corner.edge}};
        int32_t cur = corner.slot;
        int e = Next(corner.edge);
        for (;;) {
            if (mesh_.Constrained(cur, e)) {
                w.edge = EdgeRef{cur, e};
                return Traced::kCrossing;
            }
            // The crossed triangles go, unless a crossing stops the walk, and then they stay
            // as they are: the triangle beyond need not learn its neighbour.
            const int32_t s = mesh_.NeighbourOfDoomed(cur, e);
            if (s < 0) ThrowLeaves(a, b);
            w.crossed_edges.emplace_back(right, left);
            const Triangle& st = mesh_.Tri(s);
            const int f = CornerAt(st, left);
            const int32_t apex = CornerOf(st, Prev(f));
            w.crossed.push_back(s);
            const int o = apex == b ? 0 : Orient(a, b, P(apex));
            if (o == 0) {
                w.left.push_back(apex);
                w.left_edges.push_back(EdgeRef{s, Prev(f)});
                w.right.push_back(apex);
                w.right_edges.push_back(EdgeRef{s, Next(f)});
                w.end = apex;
                return apex == b ? Traced::kReached : Traced::kThrough;
            }
            if (o > 0) {
                w.left.push_back(apex);
                w.left_edges.push_back(EdgeRef{s, Prev(f)});
                e = Next(f);
                left = apex;
            } else {
                w.right.push_back(apex);
                w.right_edges.push_back(EdgeRef{s, Next(f)});
                e = Prev(f);
                right = apex;
            }
            cur = s;
        }
    }

    void InsertPiece(const Piece& piece) {
        if (piece.a == piece.b) return;
        const Traced traced = Trace(piece.a, piece.b, walk_);
        switch (traced) {
            case Traced::kEdge:
                Mark(walk_.edge, piece.owners);
                return;
            case Traced::kThroughEdge:
                Mark(walk_.edge, piece.owners);
                break;
            case Traced::kReached:
            case Traced::kThrough:
                Mark(Retriangulate(), piece.owners);
                break;
            case Traced::kCrossing:
                Cross(piece, walk_.edge);
                return;
        }
        if (walk_.end != piece.b) {
            ++splits_;
            pieces_.push_back(Piece{walk_.end, piece.b, piece.owners});
        }
    }

    // Makes edge `at` a constraint of the segments of list `owners` (joined to those it has).
    void Mark(EdgeRef at, int32_t owners) {
        const Triangle& t = mesh_.Tri(at.slot);
        const int32_t a = CornerOf(t, at.edge);
        const int32_t b = CornerOf(t, Next(at.edge));
        mesh_.SetConstrained(at.slot, at.edge, true);
        const int32_t s = mesh_.Neighbour(at.slot, at.edge);
        if (s >= 0) mesh_.SetConstrained(s, CornerAt(mesh_.Tri(s), b), true);
        const uint64_t key = EdgeKey(a, b);
        const int32_t had = owners_table_.Find(key);
        if (had < 0) {
            owners_table_.Set(key, owners);
            return;
        }
        // The lists are shared by the pieces of one segment, so joining copies the new nodes in
        // front of the old list instead of changing either.
        int32_t head = had;
        for (int32_t n = owners; n >= 0; n = owners_[n].next) {
            owners_.push_back(Owner{owners_[n].segment, head});
            head = static_cast<int32_t>(owners_.size() - 1);
        }
        owners_table_.Set(key, head);
    }

    // Makes edge `at` an ordinary edge again; returns its list of segments.
    int32_t Release(EdgeRef at) {
        const Triangle& t = mesh_.Tri(at.slot);
        const int32_t a = CornerOf(t, at.edge);
        const int32_t b = CornerOf(t, Next(at.edge));
        mesh_.SetConstrained(at.slot, at.edge, false);
        const int32_t s = mesh_.Neighbour(at.slot, at.edge);
        if (s >= 0) mesh_.SetConstrained(s, CornerAt(mesh_.Tri(s), b), false);
        const uint64_t key = EdgeKey(a, b);
        const int32_t owners = owners_table_.Find(key);
        assert(owners >= 0);
        owners_table_.Set(key, -1);
        return owners;
    }

    // Replaces the triangles of walk_ by the two polygons' triangulations; returns the new edge
    // from the segment's first end to where the walk stopped.
    // Replaces the triangles of walk_ by the two sides' triangulations; returns the new edge
    // from the segment's first end to where the walk stopped.
    EdgeRef Retriangulate() {
        const Walk& w = walk_;
        if (Repeats(w.left) || Repeats(w.right)) return FlipIn();
        left_out_.clear();
        for (const EdgeRef& r : w.left_edges) {
            left_out_.push_back(Outside{mesh_.NeighbourOfDoomed(r.slot, r.edge),
                                        mesh_.Constrained(r.slot, r.edge)});
        }
        right_out_.clear();
        for (auto r = w.right_edges.rbegin(); r != w.right_edges.rend(); ++r) {
            right_out_.push_back(Outside{mesh_.NeighbourOfDoomed(r->slot, r->edge),
                                         mesh_.Constrained(r->slot, r->edge)});
        }
        for (const int32_t t : w.crossed) mesh_.Kill(t);
        removed_ += static_cast<int64_t>(w.crossed.size());
        const int32_t top = Fill(w.left, left_out_);
        polygon_.assign(w.right.rbegin(), w.right.rend());
        const int32_t bottom = Fill(polygon_, right_out_);
        mesh_.Link(top, 0, bottom);
        return EdgeRef{top, 0};
    }

    // Whether a chain holds a vertex twice. Then the crossed triangles do not form a simple
    // polygon on that side: the walk went round a vertex whose triangles it crosses all (the
    // chain runs out to that vertex and back along one edge), or round triangles that it does
    // not cross (slivers that reach back to the segment from beyond them). Rare, but the
    // pseudo-polygon method needs a simple polygon.
    bool Repeats(const std::vector<int32_t>& chain) {
        if (chain.size() <= 24) {
            for (size_t i = 0; i < chain.size(); ++i) {
                for (size_t j = i + 1; j < chain.size(); ++j) {
                    if (chain[i] == chain[j]) return true;
                }
            }
            return false;
        }
        sorted_.assign(chain.begin(), chain.end());
        std::sort(sorted_.begin(), sorted_.end());
        return std::adjacent_find(sorted_.begin(), sorted_.end()) != sorted_.end();
    }

    // The segment of walk_ made an edge by flips, whatever the crossed triangles' shape: an
    // edge that crosses it is flipped where its two triangles form a convex quadrilateral (one
    // of them always does), and put back when the new diagonal crosses it too. The diagonals
    // that no longer cross it are then made Delaunay by Lawson flips, the segment being a
    // constraint by then (flagged here; the caller gives it its segments).
    EdgeRef FlipIn() {
        const Walk& w = walk_;
        const int32_t a = w.left.front(), e = w.end;
        const auto crosses = [&](int32_t u, int32_t v) {
            return Orient(a, e, P(u)) * Orient(a, e, P(v)) < 0;
        };
        crossing_.assign(w.crossed_edges.begin(), w.crossed_edges.end());
        settled_.clear();
        for (size_t next = 0; next < crossing_.size(); ++next) {
            const auto [u, v] = crossing_[next];
            const EdgeRef at = EdgeFrom(u, v);
            const int32_t s = mesh_.Neighbour(at.slot, at.edge);
            const Triangle& t = mesh_.Tri(at.slot);
            const int32_t c = CornerOf(t, Prev(at.edge));
            const int32_t d = CornerOf(mesh_.Tri(s), Prev(CornerAt(mesh_.Tri(s), v)));
            // Convex exactly when the diagonal c-d crosses u-v.
            if (!(Orient(c, d, P(u)) * Orient(c, d, P(v)) < 0)) {
                crossing_.push_back({u, v});
                continue;
            }
            Flip(at);
            if (crosses(c, d)) {
                crossing_.push_back({c, d});
            } else {
                settled_.push_back({c, d});
            }
        }
        const EdgeRef made = EdgeFrom(a, e);
        mesh_.SetConstrained(made.slot, made.edge, true);
        const int32_t other = mesh_.Neighbour(made.slot, made.edge);
        mesh_.SetConstrained(other, CornerAt(mesh_.Tri(other), e), true);
        flips_.clear();
        for (const auto& [u, v] : settled_) {
            if (EdgeKey(u, v) != EdgeKey(a, e)) flips_.push_back(EdgeFrom(u, v));
        }
        Legalize(0);
        return EdgeFrom(a, e);
    }

    // The live triangle with the edge from u to v, as that edge (the edge must exist). Turns
    // round u both ways, since u may be a super vertex, whose triangles do not close round it.
    EdgeRef EdgeFrom(int32_t u, int32_t v) {
        const int32_t start = mesh_.TriangleAt(u);
        for (const int turn : {1, -1}) {
            for (int32_t t = start; t >= 0;) {
                const Triangle& tri = mesh_.Tri(t);
                const int i = CornerAt(tri, u);
                if (CornerOf(tri, Next(i)) == v) return EdgeRef{t, i};
                t = mesh_.Neighbour(t, turn > 0 ? Prev(i) : i);
                if (t == start) break;
            }
        }
        assert(false);
        return EdgeRef{-1, 0};
    }

    // Triangulates the polygon whose vertices, all left of its base from poly.front() to
    // poly.back(), run from the one to the other; edge j of that run (from poly[j] to
    // poly[j + 1]) has `outside[j]` beyond it. Returns the triangle on the base, as its edge 0.
    int32_t Fill(const std::vector<int32_t>& poly, const std::vector<Outside>& outside) {
        int32_t root = -1;
        jobs_.clear();
        jobs_.push_back(FillJob{0, static_cast<int32_t>(poly.size()) - 1, -1, 0});
        while (!jobs_.empty()) {
            const FillJob job = jobs_.back();
            jobs_.pop_back();
            if (job.hi == job.lo + 1) {
                const Outside& o = outside[job.lo];
                mesh_.Link(job.parent, job.edge, o.slot);
                mesh_.SetConstrained(job.parent, job.edge, o.constrained);
                continue;
            }
            // The apex: every later vertex inside the circle through the base and the apex so
            // far replaces it. The circles through the base nest on this side of it, so the
            // last one holds none of the polygon's vertices.
            const PointXYZ& a = P(poly[job.lo]);
            const PointXYZ& b = P(poly[job.hi]);
            int32_t c = job.lo + 1;
            for (int32_t i = job.lo + 2; i < job.hi; ++i) {
                if (InCircle(a, b, P(poly[c]), P(poly[i]), mode_)) c = i;
            }
            const int32_t t = mesh_.Make(poly[job.lo], poly[job.hi], poly[c]);
            ++made_;
            if (job.parent >= 0) {
                mesh_.Link(t, 0, job.parent);
            } else {
                root = t;
            }
            jobs_.push_back(FillJob{c, job.hi, t, 1});
            jobs_.push_back(FillJob{job.lo, c, t, 2});
        }
        return root;
    }

    // Segment `piece` reaches constraint edge `at` (from its right end to its left one).
    void Cross(const Piece& piece, EdgeRef at) {
        const Triangle& t = mesh_.Tri(at.slot);
        const int32_t r = CornerOf(t, at.edge);
        const int32_t l = CornerOf(t, Next(at.edge));
        const int32_t a = piece.a, b = piece.b;
        const PointXYZ &pa = P(a), &pb = P(b), &pr = P(r), &pl = P(l);
        // Where they cross, from the distances of each segment's ends to the other's line: the
        // fractions stay within 0..1 however the rounding falls.
        const auto area = [](const PointXYZ& u, const PointXYZ& v, const PointXYZ& w) {
            return std::fabs((v.X - u.X) * (w.Y - u.Y) - (w.X - u.X) * (v.Y - u.Y));
        };
        const double da = area(pr, pl, pa), db = area(pr, pl, pb);
        const double dr = area(pa, pb, pr), dl = area(pa, pb, pl);
        const double ta = da + db > 0 ? da / (da + db) : 0.5;
        const double tr = dr + dl > 0 ? dr / (dr + dl) : 0.5;
        const double x = pa.X + ta * (pb.X - pa.X);
        const double y = pa.Y + ta * (pb.Y - pa.Y);
        const double z_piece = pa.Z + ta * (pb.Z - pa.Z);
        const double z_edge = pr.Z + tr * (pl.Z - pr.Z);

        // An end of either segment within a rounding distance of the other's line (and along
        // its length) is on that segment: the segment passes through it. This also settles
        // segments that run along each other, whose crossing no rounding can place (a
        // segment along another that a crossing bent by a unit in the last place).
        double scale = 0.0;
        for (const PointXYZ* p : {&pa, &pb, &pr, &pl}) {
            scale = std::max({scale, std::fabs(p->X), std::fabs(p->Y)});
        }
        const double snap = kCrossingSnap * scale;
        const auto off_line = [&](const PointXYZ& u, const PointXYZ& w,
                                  const PointXYZ& v) -> double {
            const double dx = w.X - u.X, dy = w.Y - u.Y;
            const double length = std::hypot(dx, dy);
            const double along = ((v.X - u.X) * dx + (v.Y - u.Y) * dy) / length;
            if (!(along >= -snap && along <= length + snap)) return INFINITY;
            return std::fabs(dx * (v.Y - u.Y) - dy * (v.X - u.X)) / length;
        };
        int32_t nearest = 0;
        double nearest_distance = snap;
        for (const auto& [v, d] :
             {std::pair{a, off_line(pr, pl, pa)}, std::pair{b, off_line(pr, pl, pb)},
              std::pair{r, off_line(pa, pb, pr)}, std::pair{l, off_line(pa, pb, pl)}}) {
            if (d <= nearest_distance && (nearest == 0 || d < nearest_distance)) {
                nearest = v;
                nearest_distance = d;
            }
        }
        if (nearest == r || nearest == l) {
            ++splits_;
            pieces_.push_back(Piece{nearest, b, piece.owners});
            pieces_.push_back(Piece{a, nearest, piece.owners});
            return;
        }
        if (nearest != 0) {
            ++splits_;
            const int32_t edge_owners = ReleaseAndLegalize(at);
            pieces_.push_back(piece);
            pieces_.push_back(Piece{nearest, l, edge_owners});
            pieces_.push_back(Piece{r, nearest, edge_owners});
            return;
        }
        const int32_t edge_owners = owners_table_.Find(EdgeKey(r, l));
        ConstraintCrossing crossing;
        const int32_t first_edge = FirstOwner(edge_owners);
        const int32_t first_piece = FirstOwner(piece.owners);
        crossing.string_a = segments_[first_edge].String;
        crossing.a1 = segments_[first_edge].A;
        crossing.b1 = segments_[first_edge].B;
        crossing.string_b = segments_[first_piece].String;
        crossing.a2 = segments_[first_piece].A;
        crossing.b2 = segments_[first_piece].B;
        crossing.x = x;
        crossing.y = y;
        crossing.z_a = z_edge;
        crossing.z_b = z_piece;
        // A millionth of the tolerance, about a nanometre, covers the rounding of heights of
        // any survey's size along the two edges.
        if (!(std::fabs(z_edge - z_piece) < kCrossingHeightTolerance * (1 - 1e-6))) {
            throw ConstraintCrossingError(crossing);
        }
        // The edge goes before the vertex comes: the rounded crossing may lie beside the
        // triangles on the edge (a sliver), and the vertex is inserted where it lies.
        ReleaseAndLegalize(at);
        const auto [v, added] = InsertVertex(PointXYZ{x, y, (z_edge + z_piece) / 2}, r);
        if (added) {
            crossing.vertex = v;
            crossings_.push_back(crossing);
        } else {
            ++splits_;
        }
        pieces_.push_back(Piece{v, b, piece.owners});
        pieces_.push_back(Piece{a, v, piece.owners});
        pieces_.push_back(Piece{v, l, edge_owners});
        pieces_.push_back(Piece{r, v, edge_owners});
    }

    // Adds vertex p to the network, located from vertex `from`; returns its entry and true, or
    // the entry of the vertex already at its place and false.
    std::pair<int32_t, bool> InsertVertex(const PointXYZ& p, int32_t from) {
        const Place place = Locate(from, p);
        if (place.where == Where::kOnVertex) return {place.vertex, false};
        const int32_t x = points_.Size() + 1;
        points_.Resize(CheckedAdd(points_.Size(), 1, "the point list"));
        points_[x] = p;
        mesh_.AddVertex();
        if (!std::isfinite(p.X) || !std::isfinite(p.Y))
            ThrowArithmeticFault(p.X + p.Y, "a crossing");
        // The predicates' double filter needs every nonzero coordinate at or above 2^-100
        // (PredicateModeFor); a crossing next to an axis could fall below it.
        for (const double c : {p.X, p.Y}) {
            if (c != 0.0 && std::fabs(c) < 0x1p-100) mode_.filter = false;
        }
        Embed(x, place);
        return {x, true};
    }

    // Makes vertex x, which lies at `place` (inside a triangle or on an edge) and is a vertex
    // of no live triangle, a vertex of the network: the triangle or the two on the edge are
    // split at it, and Lawson flips follow.
    void Embed(int32_t x, const Place& place) {
        assert(place.where != Where::kOnVertex);
        // The ring of edges around the new vertex, counter-clockwise, with what lies beyond.
        ring_.clear();
        const auto take = [&](int32_t t, int e) {
            const Triangle& tri = mesh_.Tri(t);
            ring_.push_back(RingEdge{CornerOf(tri, e), CornerOf(tri, Next(e)),
                                     mesh_.Neighbour(t, e), mesh_.Constrained(t, e)});
        };
        int32_t split_owners = -1;
        const int32_t t = place.slot;
        if (place.where == Where::kInside) {
            for (int e = 0; e < 3; ++e) take(t, e);
            mesh_.Kill(t);
            ++removed_;
        } else {
            const int e = place.edge;
            const int32_t s = mesh_.Neighbour(t, e);
            assert(s >= 0);
            const Triangle& tri = mesh_.Tri(t);
            const int32_t split_b = CornerOf(tri, Next(e));
            if (mesh_.Constrained(t, e)) split_owners = Release(EdgeRef{t, e});
            const int f = CornerAt(mesh_.Tri(s), split_b);
            take(t, Next(e));
            take(t, Prev(e));
            take(s, Next(f));
            take(s, Prev(f));
            mesh_.Kill(t);
            mesh_.Kill(s);
            removed_ += 2;
        }
        fan_.clear();
        for (const RingEdge& edge : ring_) {
            const int32_t n = mesh_.Make(edge.a, edge.b, x);
            ++made_;
            mesh_.Link(n, 0, edge.outside);
            mesh_.SetConstrained(n, 0, edge.constrained);
            fan_.push_back(n);
        }
        for (size_t k = 0; k < fan_.size(); ++k)
            mesh_.Link(fan_[k], 1, fan_[(k + 1) % fan_.size()]);
        if (split_owners >= 0) {
            // The vertex lies on a third segment's edge: both halves keep its segments. The
            // fan's second and fourth triangles end at the edge's two ends.
            Mark(EdgeRef{fan_[1], 1}, split_owners);
            Mark(EdgeRef{fan_[3], 1}, split_owners);
        }
        flips_.clear();
        for (const int32_t n : fan_) flips_.push_back(EdgeRef{n, 0});
        Legalize(x);
    }

    // Lawson flips: each edge of the queue that is no constraint and whose far vertex lies
    // inside the circle of its triangle is flipped, and the edges that the flip exposes are
    // queued in turn. After an insertion the queue starts with the edges opposite the new
    // vertex `apex`; a flip there exposes only the two far edges, the two at the apex being
    // Delaunay already. Started from any one edge (apex 0) a flip exposes all four.
    void Legalize(int32_t apex) {
        while (!flips_.empty()) {
            const EdgeRef at = flips_.back();
            flips_.pop_back();
            if (mesh_.Dead(at.slot) || mesh_.Constrained(at.slot, at.edge)) continue;
            const int32_t s = mesh_.Neighbour(at.slot, at.edge);
            if (s < 0) continue;
            const Triangle& tri = mesh_.Tri(at.slot);
            const int32_t b = CornerOf(tri, Next(at.edge)), c = CornerOf(tri, Prev(at.edge));
            const int32_t d = CornerOf(mesh_.Tri(s), Prev(CornerAt(mesh_.Tri(s), b)));
            if (!InCircle(P(CornerOf(tri, at.edge)), P(b), P(c), P(d), mode_)) continue;
            const auto [t1, t2] = Flip(at);
            if (c != apex) {
                flips_.push_back(EdgeRef{t2, 1});
                flips_.push_back(EdgeRef{t1, 2});
            }
            flips_.push_back(EdgeRef{t2, 0});
            flips_.push_back(EdgeRef{t1, 0});
        }
    }

    // Flips edge `at` (from a to b, c beyond it in its triangle, d in the other): the two
    // triangles become (a, d, c) and (d, b, c), returned in this order, whose edges 0 are the
    // other triangle's far edges and whose edges at c are this one's.
    std::pair<int32_t, int32_t> Flip(EdgeRef at) {
        const int32_t t = at.slot;
        const int e = at.edge;
        const int32_t s = mesh_.Neighbour(t, e);
        const Triangle tri = mesh_.Tri(t);
        const int32_t a = CornerOf(tri, e), b = CornerOf(tri, Next(e)), c = CornerOf(tri, Prev(e));
        const int f = CornerAt(mesh_.Tri(s), b);
        const int32_t d = CornerOf(mesh_.Tri(s), Prev(f));
        const int32_t na = mesh_.Neighbour(t, Prev(e));
        const int32_t nb = mesh_.Neighbour(t, Next(e));
        const int32_t m1 = mesh_.Neighbour(s, Next(f));
        const int32_t m2 = mesh_.Neighbour(s, Prev(f));
        const bool ca = mesh_.Constrained(t, Prev(e)), cb = mesh_.Constrained(t, Next(e));
        const bool c1 = mesh_.Constrained(s, Next(f)), c2 = mesh_.Constrained(s, Prev(f));
        mesh_.Kill(t);
        mesh_.Kill(s);
        removed_ += 2;
        const int32_t t1 = mesh_.Make(a, d, c);
        const int32_t t2 = mesh_.Make(d, b, c);
        made_ += 2;
        mesh_.Link(t1, 0, m1);
        mesh_.SetConstrained(t1, 0, c1);
        mesh_.Link(t1, 2, na);
        mesh_.SetConstrained(t1, 2, ca);
        mesh_.Link(t1, 1, t2);
        mesh_.Link(t2, 0, m2);
        mesh_.SetConstrained(t2, 0, c2);
        mesh_.Link(t2, 1, nb);
        mesh_.SetConstrained(t2, 1, cb);
        return {t1, t2};
    }

    // Makes edge `at` an ordinary edge again and restores the constrained Delaunay property
    // that it may have held only as a constraint. Returns its list of segments.
    int32_t ReleaseAndLegalize(EdgeRef at) {
        const int32_t owners = Release(at);
        flips_.assign(1, at);
        Legalize(0);
        return owners;
    }

    void NotePeak() {
        size_t bytes = Bytes(tin_.Triangles) + mesh_.StorageBytes() + owners_table_.StorageBytes() +
                       Bytes(owners_) + Bytes(ends_) + Bytes(skip_) + Bytes(first_copy_) +
                       Bytes(pieces_) + Bytes(crossings_);
        for (const auto* v : {&walk_.crossed, &walk_.left, &walk_.right, &polygon_}) {
            bytes += Bytes(*v);
        }
        peak_ = std::max(peak_, bytes);
    }

    struct RingEdge {
        int32_t a, b, outside;
        bool constrained;
    };

    PointStore& points_;
    const TinState& tin_;
    const std::vector<ConstraintSegment>& segments_;
    PredicateMode mode_;
    int32_t before_super_;  // entries before the super vertices
    int32_t entries_;       // entries of the store on entry, super vertices included
    std::vector<Triangle> extra_;
    int32_t super_copies_ = 0;
    Mesh mesh_;
    EdgeTable owners_table_;
    std::vector<Owner> owners_;
    std::vector<std::pair<int32_t, int32_t>> ends_;
    std::vector<char> skip_;
    std::vector<int32_t> first_copy_;
    std::unordered_map<int32_t, int32_t> stand_in_;
    int32_t hint_ = 0;
    std::vector<Piece> pieces_;
    std::vector<ConstraintCrossing> crossings_;
    int32_t splits_ = 0;
    int64_t removed_ = 0, made_ = 0;
    size_t peak_ = 0;
    // Work storage, kept between segments.
    Walk walk_;
    std::vector<Outside> left_out_, right_out_;
    std::vector<int32_t> polygon_, sorted_;
    std::vector<std::pair<int32_t, int32_t>> crossing_, settled_;
    std::vector<RingEdge> ring_;
    std::vector<int32_t> fan_;
    std::vector<EdgeRef> flips_;
    struct FillJob {
        int32_t lo, hi, parent;
        int edge;
    };
    std::vector<FillJob> jobs_;
};

void Builder::Finish(TinState& tin, ConstraintReport& report) {
    const int32_t m = before_super_;
    const int32_t before = entries_;
    const int32_t k = points_.Size() - before;
    // Entries as they end up: the added vertices move in front of the super vertices.
    const auto final_entry = [&](int32_t v) {
        return v <= m ? v : (v <= before ? v + k : v - before + m);
    };
    const auto touches_super = [&](const Triangle& t) {
        return (t.P1 > m && t.P1 <= before) || (t.P2 > m && t.P2 <= before) ||
               (t.P3 > m && t.P3 <= before);
    };
    const auto renumbered = [&](const Triangle& t) {
        return Triangle{final_entry(t.P1), final_entry(t.P2), final_entry(t.P3)};
    };

    // The constraint edges in order, and each segment's path: its edges, gathered by segment
    // (a counting sort), joined from its first end.
    const size_t count = segments_.size();
    std::vector<std::pair<uint64_t, int32_t>> constraint;
    owners_table_.ForEach([&](uint64_t key, int32_t list) { constraint.emplace_back(key, list); });
    std::sort(constraint.begin(), constraint.end());
    std::vector<int32_t> owned_begin(count + 1, 0);
    for (const auto& [key, list] : constraint) {
        for (int32_t n = list; n >= 0; n = owners_[n].next) ++owned_begin[owners_[n].segment + 1];
    }
    for (size_t i = 0; i < count; ++i) owned_begin[i + 1] += owned_begin[i];
    std::vector<uint64_t> owned(static_cast<size_t>(owned_begin[count]));
    {
        std::vector<int32_t> at(owned_begin.begin(), owned_begin.end() - 1);
        for (const auto& [key, list] : constraint) {
            for (int32_t n = list; n >= 0; n = owners_[n].next)
                owned[at[owners_[n].segment]++] = key;
        }
    }
    report.edges.reserve(constraint.size());
    for (const auto& [key, list] : constraint) {
        // Renumbering keeps the order: only entries behind the points move.
        report.edges.push_back(
            ConstraintSegment{final_entry(static_cast<int32_t>(key >> 32)),
                              final_entry(static_cast<int32_t>(key & 0xffffffffu)),
                              segments_[FirstOwner(list)].String});
    }
    report.path_begin.assign(count + 1, 0);
    std::vector<char> used;
    for (size_t i = 0; i < count; ++i) {
        const auto begin = static_cast<size_t>(owned_begin[i]);
        const auto next_owned = static_cast<size_t>(owned_begin[i + 1]);
        if (first_copy_[i] >= 0) {
            const auto copy = static_cast<size_t>(first_copy_[i]);
            const auto from = report.path.begin() + report.path_begin[copy];
            const auto to = report.path.begin() + report.path_begin[copy + 1];
            std::vector<int32_t> path(from, to);
            if (ends_[i].first != ends_[copy].first) std::reverse(path.begin(), path.end());
            report.path.insert(report.path.end(), path.begin(), path.end());
            ++report.duplicates;
        } else if (skip_[i]) {
            ++report.zero_length;
        } else {
            int32_t at = ends_[i].first;
            report.path.push_back(final_entry(at));
            used.assign(next_owned - begin, 0);
            while (at != ends_[i].second) {
                int32_t step = 0;
                for (size_t j = begin; j < next_owned && step == 0; ++j) {
                    if (used[j - begin]) continue;
                    const auto lo = static_cast<int32_t>(owned[j] >> 32);
                    const auto hi = static_cast<int32_t>(owned[j] & 0xffffffffu);
                    if (lo != at && hi != at) continue;
                    used[j - begin] = 1;
                    step = lo == at ? hi : lo;
                }
                assert(step != 0);
                if (step == 0) break;
                at = step;
                report.path.push_back(final_entry(at));
            }
        }
        report.path_begin[i + 1] = static_cast<int32_t>(report.path.size());
    }
    for (ConstraintCrossing& c : crossings_) c.vertex = final_entry(c.vertex);
    report.crossings = std::move(crossings_);
    report.splits = splits_;
    report.removed_triangles = removed_;
    report.made_triangles = made_;

    if (k > 0) {
        const PointXYZ super[3] = {points_[m + 1], points_[m + 2], points_[m + 3]};
        for (int32_t j = 1; j <= k; ++j) points_[m + j] = points_[before + j];
        for (int32_t j = 0; j < 3; ++j) points_[m + k + 1 + j] = super[j];
    }
    tin.SuperV1 = m + k + 1;
    tin.SuperV2 = m + k + 2;
    tin.SuperV3 = m + k + 3;
    NotePeak();
    if (removed_ == 0 && made_ == 0) {
        report.peak_bytes = peak_;
        return;
    }

    mesh_.ReleaseIndex();
    // The list is compacted in place (its kept triangles keep their order) and the new ones
    // follow: a second list of the network's size would double its memory for a moment.
    const auto listed = static_cast<int32_t>(tin.Triangles.size());
    const int32_t slots = mesh_.Slots();
    std::vector<Triangle> supers;
    for (int32_t t = listed; t < listed + super_copies_; ++t) {
        if (!mesh_.Dead(t)) supers.push_back(renumbered(mesh_.Tri(t)));
    }
    size_t kept = 0;
    for (int32_t t = 0; t < listed; ++t) {
        if (!mesh_.Dead(t)) tin.Triangles[kept++] = tin.Triangles[t];
    }
    size_t grown = kept;
    for (int32_t t = listed + super_copies_; t < slots; ++t) {
        grown += !mesh_.Dead(t) && !touches_super(mesh_.Tri(t));
    }
    tin.Triangles.resize(kept);
    if (grown > tin.Triangles.capacity()) tin.Triangles.reserve(grown);
    for (int32_t t = listed + super_copies_; t < slots; ++t) {
        if (mesh_.Dead(t)) continue;
        const Triangle& tri = mesh_.Tri(t);
        (touches_super(tri) ? supers : tin.Triangles).push_back(renumbered(tri));
    }
    peak_ = std::max(peak_, Bytes(tin.Triangles) + Bytes(supers) + mesh_.StorageBytes() +
                                owners_table_.StorageBytes() + Bytes(report.path) +
                                Bytes(report.edges));
    tin.SuperTriangles.swap(supers);
    if (tin.Triangles.empty()) std::vector<Triangle>().swap(tin.Triangles);
    report.peak_bytes = peak_;
}

// The sense in which a ring goes round: 1 counter-clockwise, -1 clockwise, 0 when it encloses
// nothing. At the ring's lowest-leftmost vertex the turn is the ring's, decided exactly; where
// that turn is straight (a spike), the sign of the area in doubles.
int RingSense(const PointStore& points, const std::vector<int32_t>& ring) {
    const size_t n = ring.size();
    size_t low = 0;
    for (size_t j = 1; j < n; ++j) {
        const PointXYZ& p = points[ring[j]];
        const PointXYZ& q = points[ring[low]];
        if (p.X < q.X || (p.X == q.X && p.Y < q.Y)) low = j;
    }
    const PredicateMode exact{.check_faults = false, .filter = false};
    const int turn = Orient2D(points[ring[(low + n - 1) % n]], points[ring[low]],
                              points[ring[(low + 1) % n]], exact);
    if (turn != 0) return turn;
    const PointXYZ& o = points[ring[0]];
    double area = 0.0;
    for (size_t j = 0; j < n; ++j) {
        const PointXYZ& p = points[ring[j]];
        const PointXYZ& q = points[ring[(j + 1) % n]];
        area += (p.X - o.X) * (q.Y - o.Y) - (q.X - o.X) * (p.Y - o.Y);
    }
    return (area > 0) - (area < 0);
}

}  // namespace

ConstraintCrossingError::ConstraintCrossingError(const ConstraintCrossing& c)
    : Error(CrossingMessage(c)), crossing(c) {}

void InsertConstraints(PointStore& points, TinState& tin, std::vector<ConstraintSegment> segments,
                       ConstraintReport* report) {
    ConstraintReport local;
    ConstraintReport& out = report != nullptr ? *report : local;
    out = ConstraintReport{};
    out.path_begin.assign(segments.size() + 1, 0);
    if (segments.empty()) return;
    assert(tin.SuperV1 >= 1 && tin.SuperV3 == points.Size() && tin.SuperV1 + 2 == tin.SuperV3);
    if (!SuperTriangleEncloses(points, tin)) {
        throw Error(
            "breaklines cannot be kept: the points lie within a few units in the last "
            "place of each other");
    }
    Builder builder(points, tin, segments);
    try {
        builder.Run();
    } catch (...) {
        builder.Undo();
        throw;
    }
    builder.Finish(tin, out);
    // The crossings' vertices stand before the super vertices with the caller's added ones.
    points.SetAddedCount(tin.SuperV1 - 1 - points.PointCount());
}

int32_t ClipToBoundaries(const PointStore& points, TinState& tin,
                         const std::vector<std::vector<int32_t>>& boundaries,
                         const std::vector<std::vector<int32_t>>& holes) {
    if ((boundaries.empty() && holes.empty()) || tin.Triangles.empty()) return 0;
    // How much each ring edge changes the two winding numbers on the way into the triangle
    // that has it from the smaller entry to the larger (the triangle on that direction's left).
    struct Winding {
        int32_t boundary = 0;
        int32_t hole = 0;
    };
    std::unordered_map<uint64_t, Winding> change;
    // The rings' vertices: only an edge between two of them can be in `change`, which spares
    // the map a lookup for nearly every edge of the network.
    std::vector<char> on_ring(static_cast<size_t>(points.Size()) + 1, 0);
    std::vector<int32_t> ring;
    const auto add = [&](const std::vector<int32_t>& given, bool hole) {
        ring.clear();
        for (const int32_t v : given) {
            if (ring.empty() || ring.back() != v) ring.push_back(v);
        }
        while (ring.size() > 1 && ring.back() == ring.front()) ring.pop_back();
        if (ring.size() < 3) return;
        const int sense = RingSense(points, ring);
        for (size_t j = 0; j < ring.size(); ++j) {
            const int32_t u = ring[j];
            const int32_t v = ring[(j + 1) % ring.size()];
            Winding& w = change[EdgeKey(u, v)];
            (hole ? w.hole : w.boundary) += u < v ? sense : -sense;
            on_ring[static_cast<size_t>(u)] = 1;
        }
    };
    for (const auto& r : boundaries) add(r, false);
    for (const auto& r : holes) add(r, true);

    std::vector<Triangle> none;
    Mesh mesh(tin.Triangles, none, points.Size());
    const auto count = static_cast<int32_t>(tin.Triangles.size());
    // Entering triangle t across its edge e.
    const auto entering = [&](int32_t t, int e) {
        const Triangle& tri = mesh.Tri(t);
        const int32_t u = CornerOf(tri, e);
        const int32_t v = CornerOf(tri, Next(e));
        if (!on_ring[static_cast<size_t>(u)] || !on_ring[static_cast<size_t>(v)]) return Winding{};
        const auto it = change.find(EdgeKey(u, v));
        if (it == change.end()) return Winding{};
        const int32_t sign = u < v ? 1 : -1;
        return Winding{sign * it->second.boundary, sign * it->second.hole};
    };
    // Winding numbers spread from the network's border, where both are 0 outside, across
    // every edge.
    std::vector<Winding> winding(static_cast<size_t>(count));
    std::vector<char> reached(static_cast<size_t>(count), 0);
    std::vector<int32_t> queue;
    for (int32_t t = 0; t < count; ++t) {
        if (reached[t]) continue;
        int border = -1;
        for (int e = 0; e < 3 && border < 0; ++e) {
            if (mesh.Neighbour(t, e) < 0) border = e;
        }
        if (border < 0) continue;
        reached[t] = 1;
        winding[t] = entering(t, border);
        queue.assign(1, t);
        for (size_t head = 0; head < queue.size(); ++head) {
            const int32_t u = queue[head];
            for (int e = 0; e < 3; ++e) {
                const int32_t s = mesh.Neighbour(u, e);
                if (s < 0 || reached[s]) continue;
                const int f = CornerAt(mesh.Tri(s), CornerOf(mesh.Tri(u), Next(e)));
                const Winding step = entering(s, f);
                winding[s] =
                    Winding{winding[u].boundary + step.boundary, winding[u].hole + step.hole};
                reached[s] = 1;
                queue.push_back(s);
            }
        }
    }
    mesh.ReleaseIndex();
    int32_t removed = 0;
    size_t out = 0;
    for (int32_t t = 0; t < count; ++t) {
        const bool keep = (boundaries.empty() || winding[t].boundary > 0) && winding[t].hole <= 0;
        if (keep) {
            tin.Triangles[out++] = tin.Triangles[t];
        } else {
            ++removed;
        }
    }
    tin.Triangles.resize(out);
    if (tin.Triangles.empty()) std::vector<Triangle>().swap(tin.Triangles);
    return removed;
}

}  // namespace morvex
