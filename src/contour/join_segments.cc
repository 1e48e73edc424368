#include "contour/join_segments.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "util/checked.h"
#include "util/prefetch.h"

namespace morvex {
namespace {

// Cells are 0.05 units square: large against the tolerance, so that a query rarely needs a
// neighbouring cell, and small against the spacing of survey points, so that a cell rarely
// holds more than the two ends that meet at one crossing.
constexpr double kCellsPerUnit = 20.0;

// Below 2^40 cell units the product below errs by less than 2^-12 of a cell. A point within
// tolerance of a query is less than 0.02 cells away on each axis, so when the query's fraction
// within its cell lies in [kNear, 1 - kNear] the point is in the same cell, and otherwise in
// that cell or the one on the near side.
constexpr double kNarrowLimit = 1099511627776.0;  // 2^40
constexpr double kNear = 0.03;

// Cells are clamped far inside the 64-bit range: beyond the clamp doubles are so far apart that
// only equal coordinates match, and those land in the same (clamped) cell.
constexpr double kCellLimit = 4611686018427387904.0;  // 2^62

inline int64_t CellOf(double v) {
    const double c = std::floor(v * kCellsPerUnit);
    if (c >= kCellLimit) return int64_t{1} << 62;
    if (c <= -kCellLimit) return -(int64_t{1} << 62);
    return static_cast<int64_t>(c);
}

// The cells, on one axis, that a point within tolerance of v can lie in: [low, high].
struct CellRange {
    int64_t low;
    int64_t high;
};

inline CellRange CellsNear(double v) {
    const double u = v * kCellsPerUnit;
    if (std::fabs(u) < kNarrowLimit) {
        const double floor_u = std::floor(u);
        const double fraction = u - floor_u;  // exact at this size
        const int64_t c = static_cast<int64_t>(floor_u);
        return {fraction < kNear ? c - 1 : c, fraction > 1.0 - kNear ? c + 1 : c};
    }
    // Coarse rounding: products of points within tolerance still differ by at most one cell
    // (below 2^53 cells their rounded products differ by at most one cell; beyond, distinct
    // coordinates are more than 0.001 apart and only equal ones match).
    const int64_t c = CellOf(v);
    return {c - 1, c + 1};
}

// A point with a NaN or infinite coordinate is within tolerance of nothing: the difference is
// NaN or infinite and fails the strict test.
inline bool Finite(double x, double y) { return std::isfinite(x) && std::isfinite(y); }

// The hash of a cell: its low bits give the home slot, its high bits the tag.
inline uint64_t CellHash(int64_t cx, int64_t cy) {
    uint64_t h = static_cast<uint64_t>(cx) * 0x9E3779B97F4A7C15ULL;
    h ^= static_cast<uint64_t>(cy) * 0xC2B2AE3D27D4EB4FULL + 0x165667B19E3779F9ULL;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 29;
    return h;
}

}  // namespace

ContourPolyline GrowingPolyline::Take() {
    CheckedAdd(Count(), 0, "contour polyline vertices");
    ContourPolyline polyline;
    polyline.Z = z_;
    if (head_.empty()) {
        polyline.Pts = std::move(tail_);
    } else {
        polyline.Pts.reserve(head_.size() + tail_.size());
        polyline.Pts.assign(head_.rbegin(), head_.rend());
        polyline.Pts.insert(polyline.Pts.end(), tail_.begin(), tail_.end());
    }
    head_.clear();
    tail_.clear();
    return polyline;
}

uint8_t LevelJoiner::ClassifyEnd(double x, double y, uint64_t& hash) {
    if (!Finite(x, y)) return kNoCell;
    const double ux = x * kCellsPerUnit;
    const double uy = y * kCellsPerUnit;
    if (std::fabs(ux) < kNarrowLimit && std::fabs(uy) < kNarrowLimit) {
        const double fx = std::floor(ux);
        const double fy = std::floor(uy);
        hash = CellHash(static_cast<int64_t>(fx), static_cast<int64_t>(fy));
        const double rx = ux - fx;  // exact at this size
        const double ry = uy - fy;
        const bool inside = rx >= kNear && rx <= 1.0 - kNear && ry >= kNear && ry <= 1.0 - kNear;
        return inside ? kOneCell : kSeveralCells;
    }
    hash = CellHash(CellOf(x), CellOf(y));
    return kSeveralCells;
}

// The home slot of a place.
inline uint64_t PlaceHash(uint64_t place) {
    uint64_t h = place * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 32;
    return h;
}

void LevelJoiner::Load(const std::vector<ContourSegment>& segments, const SegmentPlace* places,
                       const int32_t* members, size_t count) {
    members_ = members;
    places_.clear();
    place_slots_.clear();
    if (places != nullptr) {
        places_.resize(2 * count);
        size_t slots = 16;
        while (slots < count * 4) slots *= 2;
        place_slots_.assign(slots, kEmpty);
        place_mask_ = slots - 1;
        for (size_t k = 0; k < count; ++k) {
            const SegmentPlace& p = places[static_cast<size_t>(members[k])];
            places_[2 * k] = p.End1;
            places_[2 * k + 1] = p.End2;
        }
        for (size_t e = 0; e < 2 * count; ++e) {
            if (places_[e] == kNoPlace) continue;
            uint64_t i = PlaceHash(places_[e]) & place_mask_;
            while (place_slots_[i] != kEmpty) i = (i + 1) & place_mask_;
            place_slots_[i] = static_cast<int32_t>(e);
        }
    }
    ends_.resize(count);
    used_.assign(count, 0);
    hashes_.resize(2 * count);
    kinds_.resize(2 * count);
    size_t indexed = 0;
    for (size_t k = 0; k < count; ++k) {
        const ContourSegment& s = segments[static_cast<size_t>(members[k])];
        ends_[k] = Ends{s.X1, s.Y1, s.X2, s.Y2};
        kinds_[2 * k] = ClassifyEnd(s.X1, s.Y1, hashes_[2 * k]);
        kinds_[2 * k + 1] = ClassifyEnd(s.X2, s.Y2, hashes_[2 * k + 1]);
        indexed += (kinds_[2 * k] != kNoCell) + (kinds_[2 * k + 1] != kNoCell);
    }
    // At most a third of the slots in use: a query walks its cell's run to the next free slot,
    // and at this load that run is short.
    size_t slots = 16;
    while (slots < indexed * 3) slots *= 2;
    slots_.assign(slots, Slot{});
    slot_mask_ = slots - 1;
    // The hashes were computed first, so that each insertion can ask for its slot ahead (the
    // table of a large level does not fit the caches).
    constexpr size_t kAhead = 16;
    const size_t ends = 2 * count;
    for (size_t e = 0; e < ends; ++e) {
        if (e + kAhead < ends) Prefetch(&slots_[hashes_[e + kAhead] & slot_mask_]);
        if (kinds_[e] == kNoCell) continue;
        uint64_t i = hashes_[e] & slot_mask_;
        while (slots_[i].member != kEmpty) i = (i + 1) & slot_mask_;
        slots_[i] = Slot{static_cast<int32_t>(e / 2), static_cast<uint32_t>(hashes_[e] >> 32)};
    }
}

int32_t LevelJoiner::ScanCell(uint64_t hash, double x, double y, int32_t best) {
    const uint32_t tag = static_cast<uint32_t>(hash >> 32);
    // Every end point of the cell lies between its home and the next free slot, among points
    // of other cells; a tag that happens to agree lets one of those through to the exact test,
    // which sorts it out like any other candidate.
    for (uint64_t i = hash & slot_mask_; slots_[i].member != kEmpty; i = (i + 1) & slot_mask_) {
        Slot& slot = slots_[i];
        const int32_t k = slot.member;
        if (k < 0 || slot.tag != tag || (best >= 0 && k >= best)) continue;
        if (used_[static_cast<size_t>(k)] != 0) {
            // A used member never matches again; later queries skip it at once.
            slot.member = kUsed;
            continue;
        }
        const Ends& e = ends_[static_cast<size_t>(k)];
        if (SamePoint(x, y, e.x1, e.y1) || SamePoint(x, y, e.x2, e.y2)) best = k;
    }
    return best;
}

int32_t LevelJoiner::LowestMatch(size_t end) {
    const Ends& own = ends_[end / 2];
    const double x = end % 2 == 0 ? own.x1 : own.x2;
    const double y = end % 2 == 0 ? own.y1 : own.y2;
    switch (kinds_[end]) {
        case kOneCell:
            return ScanCell(hashes_[end], x, y, -1);
        case kSeveralCells: {
            const CellRange rx = CellsNear(x);
            const CellRange ry = CellsNear(y);
            int32_t best = -1;
            for (int64_t cy = ry.low; cy <= ry.high; ++cy) {
                for (int64_t cx = rx.low; cx <= rx.high; ++cx) {
                    best = ScanCell(CellHash(cx, cy), x, y, best);
                }
            }
            return best;
        }
        default:
            return -1;
    }
}

int32_t LevelJoiner::LowestPlaceMatch(size_t end, bool first_end_first, size_t& near) {
    if (places_.empty()) return -1;
    const uint64_t place = places_[end];
    if (place == kNoPlace) return -1;
    const auto own = static_cast<int32_t>(end / 2);
    int32_t best = -1;
    for (uint64_t i = PlaceHash(place) & place_mask_; place_slots_[i] != kEmpty;
         i = (i + 1) & place_mask_) {
        const int32_t e = place_slots_[i];
        const int32_t k = e / 2;
        if (k == own || places_[static_cast<size_t>(e)] != place || used_[static_cast<size_t>(k)])
            continue;
        if (best < 0 || k < best) best = k;
    }
    if (best >= 0) {
        const size_t first = 2 * static_cast<size_t>(best);
        const bool first_matches = places_[first] == place;
        const bool second_matches = places_[first + 1] == place;
        near = (first_matches && (first_end_first || !second_matches)) ? first : first + 1;
    }
    return best;
}

ContourPolyline LevelJoiner::TracePolyline(size_t seed, double z, std::vector<int32_t>* pieces) {
    assert(seed < ends_.size() && !SegmentUsed(seed));
    const Ends& first = ends_[seed];
    GrowingPolyline line(z);
    line.AppendVertex(first.x1, first.y1);
    line.AppendVertex(first.x2, first.y2);
    used_[seed] = 1;
    // Pieces added at the head, last-prepended last.
    std::vector<int32_t> head_pieces;
    if (pieces != nullptr) pieces->clear();
    const auto point = [this](size_t end, double& x, double& y) {
        const Ends& e = ends_[end / 2];
        x = end % 2 == 0 ? e.x1 : e.x2;
        y = end % 2 == 0 ? e.y1 : e.y2;
    };
    // The member that continues the polyline at end point `end` and the end point of it that
    // becomes the polyline's new end (its far end); -1 when none. `first_end_first`: the member's
    // first end is tested before its second (the tail), or after it (the head).
    const auto next = [&](size_t end, bool first_end_first, size_t& far) {
        size_t near = 0;
        int32_t k = LowestPlaceMatch(end, first_end_first, near);
        if (k < 0) {
            k = LowestMatch(end);
            if (k < 0) return k;
            double x, y;
            point(end, x, y);
            const Ends& m = ends_[static_cast<size_t>(k)];
            const bool first_near =
                first_end_first ? SamePoint(x, y, m.x1, m.y1) : !SamePoint(x, y, m.x2, m.y2);
            near = 2 * static_cast<size_t>(k) + (first_near ? 0 : 1);
        }
        far = near ^ 1;
        used_[static_cast<size_t>(k)] = 1;
        return k;
    };
    // The current ends as end points of members: 2k + 1 is the second end of member k.
    size_t tail = 2 * seed + 1;
    for (int32_t k; (k = next(tail, true, tail)) >= 0;) {
        double x, y;
        point(tail, x, y);
        line.AppendVertex(x, y);
        if (pieces != nullptr) pieces->push_back(members_[k]);
    }
    size_t head = 2 * seed;
    for (int32_t k; (k = next(head, false, head)) >= 0;) {
        double x, y;
        point(head, x, y);
        line.PrependVertex(x, y);
        if (pieces != nullptr) head_pieces.push_back(members_[k]);
    }
    if (pieces != nullptr) {
        std::vector<int32_t> tail_pieces = std::move(*pieces);
        pieces->assign(head_pieces.rbegin(), head_pieces.rend());
        pieces->push_back(members_[seed]);
        pieces->insert(pieces->end(), tail_pieces.begin(), tail_pieces.end());
    }
    return line.Take();
}

namespace {

void Join(const std::vector<ContourSegment>& segments, const SegmentPlace* places,
          std::vector<ContourPolyline>& polylines, PolylinePieces* pieces) {
    polylines.clear();
    if (pieces != nullptr) pieces->Of.clear();
    if (segments.empty()) return;
    CheckedAdd(static_cast<int64_t>(segments.size()), 0, "contour segments");
    const size_t n = segments.size();

    // Dense ids for the exact Z values, in the order of their first segment. Equality is the
    // test, so -0 and 0 share an id; a NaN Z, equal to nothing, gets the id `nan_group`.
    // Segments of one level usually follow each other, which the last-seen check turns into
    // one comparison.
    std::vector<int32_t> group(n);
    std::unordered_map<uint64_t, int32_t> ids;
    int32_t nan_group = -1;
    double last_z = 0.0;
    int32_t last_id = -1;
    int32_t group_count = 0;
    for (size_t i = 0; i < n; ++i) {
        const double z = segments[i].Z;
        if (std::isnan(z)) {
            if (nan_group < 0) nan_group = group_count++;
            group[i] = nan_group;
            continue;
        }
        if (last_id < 0 || z != last_z) {
            const uint64_t bits = std::bit_cast<uint64_t>(z == 0.0 ? 0.0 : z);
            const auto [it, added] = ids.emplace(bits, group_count);
            if (added) ++group_count;
            last_id = it->second;
            last_z = z;
        }
        group[i] = last_id;
    }

    // The members of each level in index order.
    std::vector<size_t> start(static_cast<size_t>(group_count) + 1, 0);
    for (const int32_t g : group) ++start[static_cast<size_t>(g) + 1];
    for (size_t g = 1; g < start.size(); ++g) start[g] += start[g - 1];
    std::vector<int32_t> members(n);
    {
        std::vector<size_t> next(start.begin(), start.end() - 1);
        for (size_t i = 0; i < n; ++i) {
            members[next[static_cast<size_t>(group[i])]++] = static_cast<int32_t>(i);
        }
    }

    // Levels one after the other; each level's seeds in index order. The polylines are in
    // seed order already unless levels interleave in the list.
    std::vector<int32_t> seeds;
    bool in_seed_order = true;
    LevelJoiner level;
    for (int32_t g = 0; g < group_count; ++g) {
        const int32_t* first = members.data() + start[static_cast<size_t>(g)];
        const size_t count = start[static_cast<size_t>(g) + 1] - start[static_cast<size_t>(g)];
        const auto add = [&](ContourPolyline&& polyline, int32_t seed) {
            in_seed_order = in_seed_order && (seeds.empty() || seed > seeds.back());
            seeds.push_back(seed);
            polylines.push_back(std::move(polyline));
        };
        if (g == nan_group) {
            for (size_t k = 0; k < count; ++k) {
                const ContourSegment& s = segments[static_cast<size_t>(first[k])];
                add(ContourPolyline{s.Z, {{s.X1, s.Y1}, {s.X2, s.Y2}}}, first[k]);
                if (pieces != nullptr) pieces->Of.push_back({first[k]});
            }
            continue;
        }
        level.Load(segments, places, first, count);
        for (size_t k = 0; k < count; ++k) {
            if (level.SegmentUsed(k)) continue;
            std::vector<int32_t>* of = nullptr;
            if (pieces != nullptr) of = &pieces->Of.emplace_back();
            add(level.TracePolyline(k, segments[static_cast<size_t>(first[k])].Z, of), first[k]);
        }
    }
    if (!in_seed_order) {
        std::vector<int32_t> order(polylines.size());
        for (size_t p = 0; p < order.size(); ++p) order[p] = static_cast<int32_t>(p);
        std::sort(order.begin(), order.end(), [&seeds](int32_t a, int32_t b) {
            return seeds[static_cast<size_t>(a)] < seeds[static_cast<size_t>(b)];
        });
        std::vector<ContourPolyline> sorted;
        sorted.reserve(polylines.size());
        for (const int32_t p : order)
            sorted.push_back(std::move(polylines[static_cast<size_t>(p)]));
        polylines.swap(sorted);
        if (pieces != nullptr) {
            std::vector<std::vector<int32_t>> sorted_pieces;
            sorted_pieces.reserve(order.size());
            for (const int32_t p : order)
                sorted_pieces.push_back(std::move(pieces->Of[static_cast<size_t>(p)]));
            pieces->Of.swap(sorted_pieces);
        }
    }
}

}  // namespace

void JoinSegments(const std::vector<ContourSegment>& segments,
                  std::vector<ContourPolyline>& polylines) {
    Join(segments, nullptr, polylines, nullptr);
}

void JoinSegments(const std::vector<ContourSegment>& segments,
                  const std::vector<SegmentPlace>& places, std::vector<ContourPolyline>& polylines,
                  PolylinePieces* pieces) {
    if (places.size() != segments.size()) {
        throw std::invalid_argument("JoinSegments: one place per segment");
    }
    Join(segments, places.data(), polylines, pieces);
}

}  // namespace morvex
