#include "contour/smooth_contours.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

#include "contour/smooth_polylines.h"
#include "util/checked.h"
#include "util/prefetch.h"

namespace morvex {
namespace {

inline double Orient(const Vertex2D& a, const Vertex2D& b, const Vertex2D& c) {
    return (b.X - a.X) * (c.Y - a.Y) - (b.Y - a.Y) * (c.X - a.X);
}

inline Vertex2D Mid(const Vertex2D& a, const Vertex2D& b) {
    return {0.5 * (a.X + b.X), 0.5 * (a.Y + b.Y)};
}

// r, collinear with pq, lies on the segment pq.
inline bool WithinBox(const Vertex2D& p, const Vertex2D& q, const Vertex2D& r) {
    return std::min(p.X, q.X) <= r.X && r.X <= std::max(p.X, q.X) && std::min(p.Y, q.Y) <= r.Y &&
           r.Y <= std::max(p.Y, q.Y);
}

// Whether the segments ab and cd cross or touch (only cross, without `touching`).
bool SegmentsMeet(const Vertex2D& a, const Vertex2D& b, const Vertex2D& c, const Vertex2D& d,
                  bool touching = true) {
    const double d1 = Orient(c, d, a);
    const double d2 = Orient(c, d, b);
    const double d3 = Orient(a, b, c);
    const double d4 = Orient(a, b, d);
    if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0))) {
        return true;
    }
    if (!touching) return false;
    return (d1 == 0 && WithinBox(c, d, a)) || (d2 == 0 && WithinBox(c, d, b)) ||
           (d3 == 0 && WithinBox(a, b, c)) || (d4 == 0 && WithinBox(a, b, d));
}

// Whether two chains of segments meet (cross or, with `touching`, touch); with `adjacent`, the
// last segment of `a` and the first of `b` are where the two join and are not compared.
bool ChainsMeet(const std::vector<Vertex2D>& a, const std::vector<Vertex2D>& b, bool adjacent,
                bool touching = true) {
    for (size_t i = 0; i + 1 < a.size(); ++i) {
        for (size_t j = 0; j + 1 < b.size(); ++j) {
            if (adjacent && i + 2 == a.size() && j == 0) continue;
            if (SegmentsMeet(a[i], a[i + 1], b[j], b[j + 1], touching)) return true;
        }
    }
    return false;
}

struct Box {
    double x0, y0, x1, y1;
};

inline bool BoxesMeet(const Box& a, const Box& b) {
    return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
}

// A unit's hull: a triangle, or for the start and end parts a segment (the third corner
// repeated).
struct Hull {
    Vertex2D p[3];
};

// Whether two hulls may overlap: no axis among their edges' normals and directions separates
// them by more than `slack` (a margin for the rounding of the smoothed vertices inside them).
bool HullsMayMeet(const Hull& a, const Hull& b, double slack) {
    const Hull* hulls[2] = {&a, &b};
    for (const Hull* h : hulls) {
        for (int e = 0; e < 3; ++e) {
            const Vertex2D& p = h->p[e];
            const Vertex2D& q = h->p[(e + 1) % 3];
            const double dx = q.X - p.X;
            const double dy = q.Y - p.Y;
            if (dx == 0 && dy == 0) continue;
            // The edge's normal, and its direction (which separates collinear segments).
            const double axes[2][2] = {{-dy, dx}, {dx, dy}};
            for (const auto& axis : axes) {
                const double len = std::hypot(axis[0], axis[1]);
                double lo[2] = {INFINITY, INFINITY};
                double hi[2] = {-INFINITY, -INFINITY};
                for (int k = 0; k < 2; ++k) {
                    for (const Vertex2D& v : hulls[k]->p) {
                        const double t = (v.X * axis[0] + v.Y * axis[1]) / len;
                        lo[k] = std::min(lo[k], t);
                        hi[k] = std::max(hi[k], t);
                    }
                }
                if (lo[0] > hi[1] + slack || lo[1] > hi[0] + slack) return false;
            }
        }
    }
    return true;
}

enum class UnitKind : uint8_t { kStart, kArc, kEnd };

// One polyline while it is smoothed.
struct Line {
    std::vector<Vertex2D> joined;
    int32_t units = 0;
    bool seam = false;    // the arcs of J(0)..J(m-1), m = n - 1, and the first vertex again
    bool closed = false;  // first and last joined vertex the same point
    uint8_t uniform = 0;  // the passes of every unit while `passes` is empty
    std::vector<uint8_t> passes;
    std::vector<uint32_t> offsets;  // where each unit starts in the smoothed vertices

    int Passes(int32_t u) const { return passes.empty() ? uniform : passes[u]; }
    size_t Offset(int32_t u) const {
        return passes.empty() ? static_cast<size_t>(u) << uniform : offsets[u];
    }
    int32_t m() const { return static_cast<int32_t>(joined.size()) - 1; }

    UnitKind Kind(int32_t u) const {
        if (seam) return UnitKind::kArc;
        return u == 0 ? UnitKind::kStart : u == units - 1 ? UnitKind::kEnd : UnitKind::kArc;
    }
    // The joined vertices a unit is made of: the one before, its own and the one after (for
    // the start part its own is J(0) and `before` repeats it; for the end part `after` repeats
    // J(n-1)).
    void Corners(int32_t u, Vertex2D& before, Vertex2D& at, Vertex2D& after) const {
        if (seam) {
            const int32_t mm = m();
            before = joined[static_cast<size_t>((u + mm - 1) % mm)];
            at = joined[static_cast<size_t>(u)];
            after = joined[static_cast<size_t>((u + 1) % mm)];
            return;
        }
        const auto n = static_cast<int32_t>(joined.size());
        at = joined[static_cast<size_t>(u)];
        before = u == 0 ? at : joined[static_cast<size_t>(u - 1)];
        after = u == n - 1 ? at : joined[static_cast<size_t>(u + 1)];
    }
    Hull HullOf(int32_t u) const {
        Vertex2D b, a, c;
        Corners(u, b, a, c);
        switch (Kind(u)) {
            case UnitKind::kStart:
                return {{a, Mid(a, c), Mid(a, c)}};
            case UnitKind::kEnd:
                return {{Mid(b, a), a, a}};
            default:
                return {{Mid(b, a), a, Mid(a, c)}};
        }
    }
    // Whether units u and w follow each other along the line (u before w).
    bool Follows(int32_t u, int32_t w) const {
        if (w == u + 1) return true;
        return (seam || closed) && u == units - 1 && w == 0;
    }
};

// The vertices of a unit at k passes, appended to `out`. Made of the unit's corners alone, by
// the arithmetic of smoothing the whole polyline.
void AppendUnit(const Line& line, int32_t u, int k, std::vector<Vertex2D>& out) {
    Vertex2D b, a, c;
    line.Corners(u, b, a, c);
    if (k == 0) {
        out.push_back(a);
        return;
    }
    const UnitKind kind = line.Kind(u);
    std::vector<Vertex2D> local;
    if (kind == UnitKind::kStart) {
        local = {a, c, c};
    } else if (kind == UnitKind::kEnd) {
        local = {b, b, a};
    } else {
        local = {b, a, c};
    }
    SmoothVertices(local, k);
    const size_t size = size_t{1} << k;
    const size_t first = kind == UnitKind::kStart ? 0 : kind == UnitKind::kEnd ? 2 * size : size;
    out.insert(out.end(), local.begin() + static_cast<std::ptrdiff_t>(first),
               local.begin() + static_cast<std::ptrdiff_t>(first + size));
}

[[noreturn]] void ThrowNotFinite(const std::vector<Vertex2D>& pts, size_t index) {
    for (const Vertex2D& v : pts) {
        if (!std::isfinite(v.X))
            ThrowArithmeticFault(v.X, "smoothing of contour polyline " + std::to_string(index + 1));
        if (!std::isfinite(v.Y))
            ThrowArithmeticFault(v.Y, "smoothing of contour polyline " + std::to_string(index + 1));
    }
    ThrowArithmeticFault(0.0, "smoothing of contour polyline " + std::to_string(index + 1));
}

// The smoothed vertices of a line from its units' passes.
void Rebuild(Line& line, std::vector<Vertex2D>& pts, size_t index) {
    int64_t count = line.seam ? 1 : 0;
    line.offsets.assign(static_cast<size_t>(line.units) + 1, 0);
    for (int32_t u = 0; u < line.units; ++u) {
        line.offsets[static_cast<size_t>(u)] = static_cast<uint32_t>(count);
        count = CheckedAdd(count, int64_t{1} << line.Passes(u), "contour polyline vertices");
    }
    line.offsets[static_cast<size_t>(line.units)] = static_cast<uint32_t>(count);
    CheckedAdd(count, 0, "contour polyline vertices");
    std::vector<Vertex2D> out;
    out.reserve(static_cast<size_t>(count));
    for (int32_t u = 0; u < line.units; ++u) AppendUnit(line, u, line.Passes(u), out);
    if (line.seam) out.push_back(out.front());
    for (const Vertex2D& v : out) {
        if (!std::isfinite(v.X) || !std::isfinite(v.Y)) ThrowNotFinite(out, index);
    }
    pts = std::move(out);
}

// The smoothed vertices of a closed line cut around its seam, every unit at `passes`.
void SmoothAroundSeam(Line& line, std::vector<Vertex2D>& pts, size_t index, int passes) {
    const int32_t mm = line.m();
    int64_t count = 1;
    for (int32_t u = 0; u < mm; ++u) {
        count = CheckedAdd(count, int64_t{1} << passes, "contour polyline vertices");
    }
    CheckedAdd(count, 0, "contour polyline vertices");
    // J(m-1), J(0), ..., J(m-1), J(0): its arcs at J(0)..J(m-1) are the seam line's units.
    std::vector<Vertex2D> ring;
    ring.reserve((static_cast<size_t>(mm) + 2) << passes);
    ring.push_back(line.joined[static_cast<size_t>(mm - 1)]);
    ring.insert(ring.end(), line.joined.begin(), line.joined.begin() + mm);
    ring.push_back(line.joined.front());
    SmoothVertices(ring, passes);
    const size_t size = size_t{1} << passes;
    std::vector<Vertex2D> out(ring.begin() + static_cast<std::ptrdiff_t>(size),
                              ring.begin() + static_cast<std::ptrdiff_t>(size * (mm + 1)));
    out.push_back(out.front());
    for (const Vertex2D& v : out) {
        if (!std::isfinite(v.X) || !std::isfinite(v.Y)) ThrowNotFinite(out, index);
    }
    pts = std::move(out);
}

// Ground heights of the network for the few smoothed vertices that the triangles of their own
// pieces do not hold: the triangles around given vertices, found in one pass over the list for
// all of a round's questions, and a uniform grid of every triangle for what remains.
class Ground {
  public:
    Ground(const PointStore& points, const TinState& tin) : points_(points), tin_(tin) {}

    // The ground at v read off triangle t (1-based) when v lies in it.
    bool InTriangle(int32_t t, const Vertex2D& v, double& z) const {
        if (t < 1 || t > tin_.TriangleCount()) return false;
        const Triangle& tri = tin_.Triangles[static_cast<size_t>(t) - 1];
        const PointXYZ& a = points_[tri.P1];
        const PointXYZ& b = points_[tri.P2];
        const PointXYZ& c = points_[tri.P3];
        const Vertex2D pa{a.X, a.Y}, pb{b.X, b.Y}, pc{c.X, c.Y};
        const double d = Orient(pa, pb, pc);
        if (d == 0 || !std::isfinite(d)) return false;
        const double l1 = Orient(v, pb, pc) / d;
        const double l2 = Orient(pa, v, pc) / d;
        const double l3 = Orient(pa, pb, v) / d;
        // A vertex of a hull that lies in the triangle may come out a rounding outside it; the
        // plane a hair beyond the border is the ground there all the same.
        constexpr double kBorder = -1e-9;
        if (l1 < kBorder || l2 < kBorder || l3 < kBorder) return false;
        z = l1 * a.Z + l2 * b.Z + l3 * c.Z;
        return true;
    }

    // A question: the ground at `v`, likely in a triangle around one of `around` (vertex
    // numbers, 0 for none).
    struct Question {
        Vertex2D v;
        int32_t around[4];
        size_t asker;  // the caller's tag
    };

    // The answers to `questions`, in their order: NaN where no triangle lies under the vertex.
    std::vector<double> Answer(const std::vector<Question>& questions) {
        std::vector<double> answers(questions.size(), NAN);
        if (questions.empty()) return answers;
        // The triangles around the vertices asked about, in one pass over the list for those
        // not asked about in an earlier round.
        std::vector<int32_t> wanted;
        for (const Question& q : questions) {
            for (const int32_t v : q.around) {
                if (v > 0 && !std::binary_search(scanned_.begin(), scanned_.end(), v)) {
                    wanted.push_back(v);
                }
            }
        }
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        if (!wanted.empty()) {
            std::vector<bool> is_wanted(static_cast<size_t>(points_.Size()) + 1, false);
            for (const int32_t v : wanted) {
                if (static_cast<size_t>(v) < is_wanted.size()) {
                    is_wanted[static_cast<size_t>(v)] = true;
                }
            }
            const int32_t count = tin_.TriangleCount();
            for (int32_t t = 0; t < count; ++t) {
                const Triangle& tri = tin_.Triangles[static_cast<size_t>(t)];
                for (const int32_t v : {tri.P1, tri.P2, tri.P3}) {
                    if (static_cast<size_t>(v) < is_wanted.size() &&
                        is_wanted[static_cast<size_t>(v)]) {
                        fans_.emplace_back(v, t + 1);
                    }
                }
            }
            std::sort(fans_.begin(), fans_.end());
            std::vector<int32_t> all;
            std::merge(scanned_.begin(), scanned_.end(), wanted.begin(), wanted.end(),
                       std::back_inserter(all));
            scanned_.swap(all);
        }
        const std::vector<std::pair<int32_t, int32_t>>& fans = fans_;
        for (size_t i = 0; i < questions.size(); ++i) {
            const Question& q = questions[i];
            double z = 0;
            bool found = false;
            for (const int32_t v : q.around) {
                if (v <= 0 || found) continue;
                auto it = std::lower_bound(fans.begin(), fans.end(), std::make_pair(v, 0));
                for (; it != fans.end() && it->first == v && !found; ++it) {
                    found = InTriangle(it->second, q.v, z);
                }
            }
            if (!found) found = InGrid(q.v, z);
            if (found) answers[i] = z;
        }
        return answers;
    }

  private:
    bool InGrid(const Vertex2D& v, double& z) {
        if (!built_) Build();
        if (cells_.empty()) return false;
        const int64_t cx = CellX(v.X), cy = CellY(v.Y);
        if (cx < 0 || cy < 0 || cx >= nx_ || cy >= ny_) return false;
        const size_t cell = static_cast<size_t>(cy * nx_ + cx);
        for (uint32_t i = cells_[cell]; i < cells_[cell + 1]; ++i) {
            if (InTriangle(entries_[i], v, z)) return true;
        }
        return false;
    }

    int64_t CellX(double x) const { return static_cast<int64_t>(std::floor((x - x0_) / size_)); }
    int64_t CellY(double y) const { return static_cast<int64_t>(std::floor((y - y0_) / size_)); }

    void Build() {
        built_ = true;
        const auto count = static_cast<size_t>(tin_.TriangleCount());
        if (count == 0) return;
        std::vector<Box> boxes(count);
        Box all{INFINITY, INFINITY, -INFINITY, -INFINITY};
        for (size_t i = 0; i < count; ++i) {
            const Triangle& tri = tin_.Triangles[i];
            const PointXYZ& a = points_[tri.P1];
            const PointXYZ& b = points_[tri.P2];
            const PointXYZ& c = points_[tri.P3];
            boxes[i] = {std::min({a.X, b.X, c.X}), std::min({a.Y, b.Y, c.Y}),
                        std::max({a.X, b.X, c.X}), std::max({a.Y, b.Y, c.Y})};
            all = {std::min(all.x0, boxes[i].x0), std::min(all.y0, boxes[i].y0),
                   std::max(all.x1, boxes[i].x1), std::max(all.y1, boxes[i].y1)};
        }
        if (!std::isfinite(all.x0) || !std::isfinite(all.x1) || !std::isfinite(all.y0) ||
            !std::isfinite(all.y1)) {
            return;
        }
        x0_ = all.x0;
        y0_ = all.y0;
        const double w = std::max(all.x1 - all.x0, 1e-9);
        const double h = std::max(all.y1 - all.y0, 1e-9);
        size_ = std::sqrt(w * h / static_cast<double>(count)) * 1.5;
        if (!(size_ > 0)) size_ = std::max(w, h);
        nx_ = static_cast<int64_t>(w / size_) + 1;
        ny_ = static_cast<int64_t>(h / size_) + 1;
        cells_.assign(static_cast<size_t>(nx_ * ny_) + 1, 0);
        std::vector<uint32_t> fill;
        for (int pass = 0; pass < 2; ++pass) {
            for (size_t i = 0; i < count; ++i) {
                const Box& b = boxes[i];
                const int64_t cx0 = std::clamp<int64_t>(CellX(b.x0), 0, nx_ - 1);
                const int64_t cx1 = std::clamp<int64_t>(CellX(b.x1), 0, nx_ - 1);
                const int64_t cy0 = std::clamp<int64_t>(CellY(b.y0), 0, ny_ - 1);
                const int64_t cy1 = std::clamp<int64_t>(CellY(b.y1), 0, ny_ - 1);
                for (int64_t cy = cy0; cy <= cy1; ++cy) {
                    for (int64_t cx = cx0; cx <= cx1; ++cx) {
                        const size_t cell = static_cast<size_t>(cy * nx_ + cx);
                        if (pass == 0) {
                            ++cells_[cell + 1];
                        } else {
                            entries_[fill[cell]++] = static_cast<int32_t>(i + 1);
                        }
                    }
                }
            }
            if (pass == 0) {
                for (size_t c = 1; c < cells_.size(); ++c) cells_[c] += cells_[c - 1];
                entries_.resize(cells_.back());
                fill.assign(cells_.begin(), cells_.end() - 1);
            }
        }
    }

    const PointStore& points_;
    const TinState& tin_;
    // The vertices whose triangles were looked for, and those triangles: (vertex, triangle).
    std::vector<int32_t> scanned_;
    std::vector<std::pair<int32_t, int32_t>> fans_;
    bool built_ = false;
    double x0_ = 0, y0_ = 0, size_ = 1;
    int64_t nx_ = 0, ny_ = 0;
    std::vector<uint32_t> cells_;
    std::vector<int32_t> entries_;
};

// A unit of one line.
struct UnitRef {
    int32_t line;
    int32_t unit;
    friend bool operator==(const UnitRef&, const UnitRef&) = default;
    friend auto operator<=>(const UnitRef&, const UnitRef&) = default;
};

inline double Distance2(const Vertex2D& a, const Vertex2D& b) {
    const double dx = a.X - b.X, dy = a.Y - b.Y;
    return dx * dx + dy * dy;
}

// Whether v lies in the triangle abc or on its border, up to a margin for rounding.
bool NearTriangle(const Vertex2D& v, const Vertex2D& a, const Vertex2D& b, const Vertex2D& c) {
    const double d = Orient(a, b, c);
    const double s = d >= 0 ? 1.0 : -1.0;
    const double margin = std::fabs(d) * 1e-9 + 1e-300;
    return s * Orient(v, b, c) >= -margin && s * Orient(a, v, c) >= -margin &&
           s * Orient(a, b, v) >= -margin;
}

// Finds and mends the faults.
//
// A unit's hull that lies in the two triangles of its pieces (the arc's joined vertex on a TIN
// edge whose ends lie outside the hull, or a start or end part, which lies on its piece) meets
// no hull of its own polyline but its neighbours' at the middles of its pieces, and no hull of
// another level unless a piece of that level lies in one of the same triangles: triangles do
// not overlap, a polyline crosses a triangle at most once and neighbouring hulls in one triangle
// lie on either side of the ray from the shared middle to the triangle's lone vertex. So the
// pairs to compare are the units of pieces that share a triangle, and the few hulls that reach
// past their triangles (around a vertex of the TIN, at a vertex at the level, or where the join
// used the tolerance) against every hull they overlap.
class Mender {
  public:
    Mender(std::vector<ContourPolyline>& polylines, const PolylinePieces& pieces,
           const std::vector<SegmentPlace>& places, const PointStore& points, const TinState& tin,
           double interval, const SmoothContoursOptions& options, SmoothContoursReport& report)
        : polylines_(polylines),
          pieces_(pieces),
          places_(places),
          points_(points),
          half_(0.5 * interval),
          options_(options),
          report_(report),
          ground_(points, tin) {}

    void Run() {
        Smooth();
        if (options_.passes < 1 || pieces_.Of.size() != polylines_.size()) return;
        Classify();
        IndexOwners();
        PairWide();
        // The first round compares every pair that can meet; later ones only the pairs of a
        // unit that changed, so that a run's rounds cost what they change.
        ++report_.rounds;
        TestSharedTriangles();
        for (const auto& [a, b] : wide_pairs_) TestPair(a, b);
        CheckGround(true);
        while (!faulty_.empty()) {
            Mend();
            ++report_.rounds;
            faulty_.clear();
            for (const auto& [a, b] : PairsOfChanged()) TestPair(a, b);
            CheckGround(false);
        }
    }

  private:
    static constexpr int kMaxPasses = 30;

    Line& LineOf(const UnitRef& r) { return lines_[static_cast<size_t>(r.line)]; }

    // Every polyline at the full passes.
    void Smooth() {
        const int passes = std::clamp(options_.passes, 0, kMaxPasses);
        lines_.resize(polylines_.size());
        for (size_t p = 0; p < polylines_.size(); ++p) {
            Line& line = lines_[p];
            std::vector<Vertex2D>& pts = polylines_[p].Pts;
            const auto n = static_cast<int32_t>(pts.size());
            if (n < 2) continue;
            line.joined = pts;
            line.closed = SamePoint(pts.front().X, pts.front().Y, pts.back().X, pts.back().Y);
            if (n < 3 || passes == 0) {
                line.units = n;
                line.uniform = 0;
            } else if (options_.around_seam && line.closed && n >= 4) {
                line.seam = true;
                line.units = n - 1;
                line.uniform = static_cast<uint8_t>(passes);
                if (!KeepKeptVertices(line, p)) SmoothAroundSeam(line, pts, p, passes);
            } else {
                line.units = n;
                line.uniform = static_cast<uint8_t>(passes);
                if (!KeepKeptVertices(line, p)) {
                    SmoothPolyline(polylines_, static_cast<int32_t>(p + 1), passes);
                }
            }
        }
    }

    // Puts the units of the line's joined vertices at a kept place at 0 passes and smooths the
    // line from its units; false when it has none (the line is then smoothed whole).
    bool KeepKeptVertices(Line& line, size_t p) {
        if (options_.keep_places.empty() || p >= pieces_.Of.size()) return false;
        const std::vector<int32_t>& of = pieces_.Of[p];
        const auto m = static_cast<int32_t>(of.size());
        if (m + 1 != static_cast<int32_t>(line.joined.size())) return false;
        const auto kept = [&](uint64_t place) {
            return place != kNoPlace && std::binary_search(options_.keep_places.begin(),
                                                           options_.keep_places.end(), place);
        };
        // The place where pieces i and j meet, when they share one.
        const auto meet = [&](int32_t i, int32_t j) {
            const SegmentPlace& a = places_[static_cast<size_t>(of[static_cast<size_t>(i)])];
            const SegmentPlace& b = places_[static_cast<size_t>(of[static_cast<size_t>(j)])];
            for (const uint64_t x : {a.End1, a.End2}) {
                if (x == b.End1 || x == b.End2) return x;
            }
            return kNoPlace;
        };
        bool any = false;
        for (int32_t u = 0; u < line.units; ++u) {
            // The pieces before and after joined vertex u.
            int32_t before = u - 1, after = u;
            if (line.seam) {
                before = (u + m - 1) % m;
            } else if (u == 0 || u == line.units - 1) {
                continue;  // a polyline end already
            }
            if (!kept(meet(before, after))) continue;
            if (line.passes.empty()) {
                line.passes.assign(static_cast<size_t>(line.units), line.uniform);
            }
            line.passes[static_cast<size_t>(u)] = 0;
            any = true;
        }
        if (any) Rebuild(line, polylines_[p].Pts, p);
        return any;
    }

    // The segments before and after an arc's joined vertex (-1 when the line has no such
    // pieces).
    void PiecesOf(const UnitRef& r, int32_t& before, int32_t& after) const {
        const Line& line = lines_[static_cast<size_t>(r.line)];
        const std::vector<int32_t>& of = pieces_.Of[static_cast<size_t>(r.line)];
        const auto m = static_cast<int32_t>(of.size());
        before = after = -1;
        if (m == 0) return;
        const int32_t b = line.seam ? (r.unit + m - 1) % m : r.unit - 1;
        const int32_t a = r.unit;
        if (b >= 0 && b < m) before = of[static_cast<size_t>(b)];
        if (a >= 0 && a < m) after = of[static_cast<size_t>(a)];
    }

    // Which arcs reach past their two triangles, and which need their vertices' ground read.
    void Classify() {
        for (size_t p = 0; p < lines_.size(); ++p) {
            const Line& line = lines_[p];
            if (line.uniform == 0) continue;
            const std::vector<int32_t>& of = pieces_.Of[p];
            // The places of the pieces lie anywhere in the list, and the ends of their edges
            // anywhere in the store: the places are asked for well ahead, the ends once their
            // place is in.
            constexpr size_t kPlacesAhead = 16;
            constexpr size_t kEndsAhead = 6;
            for (int32_t u = 0; u < line.units; ++u) {
                const auto k = static_cast<size_t>(u);
                if (k + kPlacesAhead < of.size()) {
                    Prefetch(&places_[static_cast<size_t>(of[k + kPlacesAhead])]);
                }
                if (k + kEndsAhead < of.size()) {
                    const uint64_t e = places_[static_cast<size_t>(of[k + kEndsAhead])].End1;
                    if (e != kNoPlace) {
                        Prefetch(&points_[static_cast<int32_t>(e >> 32)]);
                        Prefetch(&points_[static_cast<int32_t>(e & 0xFFFFFFFFu)]);
                    }
                }
                if (line.Kind(u) != UnitKind::kArc) continue;
                const UnitRef r{static_cast<int32_t>(p), u};
                int32_t sa = -1, sb = -1;
                PiecesOf(r, sa, sb);
                if (sa < 0 || sb < 0) continue;
                switch (Settle(line, r, places_[static_cast<size_t>(sa)],
                               places_[static_cast<size_t>(sb)])) {
                    case Verdict::kSettled:
                        break;
                    case Verdict::kGround:
                        read_ground_.push_back(r);
                        break;
                    case Verdict::kWide:
                        wide_.push_back(r);
                        read_ground_.push_back(r);
                        break;
                }
            }
        }
    }

    enum class Verdict { kSettled, kGround, kWide };

    // An arc whose hull lies in its two triangles and whose slopes keep the ground over it
    // within half an interval is settled; kGround: the hull lies in them, but its vertices'
    // ground must be read; kWide: the hull reaches past them.
    Verdict Settle(const Line& line, const UnitRef& r, const SegmentPlace& a,
                   const SegmentPlace& b) const {
        uint64_t shared = kNoPlace;
        float reach = 0.0f;
        if (a.End1 != kNoPlace && (a.End1 == b.End1 || a.End1 == b.End2)) {
            shared = a.End1;
            reach = std::min(a.Reach1, a.End1 == b.End1 ? b.Reach1 : b.Reach2);
        } else if (a.End2 != kNoPlace && (a.End2 == b.End1 || a.End2 == b.End2)) {
            shared = a.End2;
            reach = std::min(a.Reach2, a.End2 == b.End1 ? b.Reach1 : b.Reach2);
        }
        if (shared == kNoPlace || IsVertexPlace(shared)) return Verdict::kWide;
        Vertex2D jb, j, ja;
        line.Corners(r.unit, jb, j, ja);
        const Vertex2D ma = Mid(jb, j);
        const Vertex2D mb = Mid(j, ja);
        // The hull lies within its largest distance from J, and the edge's ends lie farther.
        if (!(std::max(Distance2(ma, j), Distance2(mb, j)) < static_cast<double>(reach))) {
            const PointXYZ& p1 = points_[static_cast<int32_t>(shared >> 32)];
            const PointXYZ& p2 = points_[static_cast<int32_t>(shared & 0xFFFFFFFFu)];
            if (NearTriangle({p1.X, p1.Y}, ma, j, mb) || NearTriangle({p2.X, p2.Y}, ma, j, mb)) {
                return Verdict::kWide;
            }
        }
        // In each triangle the ground departs from the level along its slope, and over the
        // hull the farthest from the piece's line is the other piece's middle.
        const double dev_a = std::fabs(static_cast<double>(a.SlopeX) * (mb.X - j.X) +
                                       static_cast<double>(a.SlopeY) * (mb.Y - j.Y));
        const double dev_b = std::fabs(static_cast<double>(b.SlopeX) * (ma.X - j.X) +
                                       static_cast<double>(b.SlopeY) * (ma.Y - j.Y));
        return std::max(dev_a, dev_b) <= half_ * (1 - 1e-4) ? Verdict::kSettled : Verdict::kGround;
    }

    // The line and piece of every segment, and the segment of its triangle one level down.
    void IndexOwners() {
        chain_prev_.assign(places_.size(), -1);
        for (size_t s = 0; s < places_.size(); ++s) {
            const int32_t t = places_[s].NextInTriangle;
            if (t >= 0 && static_cast<size_t>(t) < places_.size()) {
                chain_prev_[static_cast<size_t>(t)] = static_cast<int32_t>(s);
            }
        }
        owner_line_.assign(places_.size(), -1);
        owner_piece_.assign(places_.size(), -1);
        for (size_t p = 0; p < pieces_.Of.size(); ++p) {
            const std::vector<int32_t>& of = pieces_.Of[p];
            for (size_t k = 0; k < of.size(); ++k) {
                const auto s = static_cast<size_t>(of[k]);
                if (s >= places_.size()) continue;
                owner_line_[s] = static_cast<int32_t>(p);
                owner_piece_[s] = static_cast<int32_t>(k);
            }
        }
    }

    // The two units that lie on a piece: the first half and the second.
    bool UnitsOnPiece(size_t s, UnitRef out[2]) const {
        const int32_t p = owner_line_[s];
        if (p < 0) return false;
        const Line& line = lines_[static_cast<size_t>(p)];
        if (line.units == 0) return false;
        const int32_t k = owner_piece_[s];
        out[0] = {p, k};
        out[1] = {p, line.seam ? (k + 1) % line.units : k + 1};
        return out[1].unit < line.units;
    }

    // Visits the units of the pieces of `s`'s triangle that can reach unit `u` (on piece s):
    // up the levels from s, and down them too with `both_ways`. The pieces of one triangle are
    // level lines in the order of their levels, and a hull that reaches a farther level's hull
    // overlaps every hull between them; so the walk ends at the first piece whose two units'
    // boxes both miss u's.
    template <class Visit>
    void WalkTriangle(size_t s, const UnitRef& u, bool both_ways, const Visit& visit) const {
        const Box ub = BoxOf(u);
        UnitRef others[2];
        for (int way = 0; way < (both_ways ? 2 : 1); ++way) {
            int32_t t = way == 0 ? places_[s].NextInTriangle : chain_prev_[s];
            while (t >= 0) {
                const auto ts = static_cast<size_t>(t);
                if (!UnitsOnPiece(ts, others)) break;
                if (!BoxesMeet(ub, BoxOf(others[0])) && !BoxesMeet(ub, BoxOf(others[1]))) break;
                visit(others[0]);
                visit(others[1]);
                t = way == 0 ? places_[ts].NextInTriangle : chain_prev_[ts];
            }
        }
    }

    // The units of every two pieces that share a triangle and can reach each other.
    void TestSharedTriangles() {
        UnitRef a[2];
        for (size_t s = 0; s < places_.size(); ++s) {
            if (places_[s].NextInTriangle < 0 || !UnitsOnPiece(s, a)) continue;
            for (const UnitRef& x : a) {
                WalkTriangle(s, x, false, [&](const UnitRef& y) { TestPair(x, y); });
            }
        }
    }

    // The segments of the pieces a unit lies on; how many (0 to 2).
    int SegmentsUnder(const UnitRef& r, int32_t out[2]) const {
        const Line& line = lines_[static_cast<size_t>(r.line)];
        const std::vector<int32_t>& of = pieces_.Of[static_cast<size_t>(r.line)];
        const auto m = static_cast<int32_t>(of.size());
        int n = 0;
        const auto add = [&](int32_t k) {
            if (k >= 0 && k < m) out[n++] = of[static_cast<size_t>(k)];
        };
        if (line.seam) {
            add((r.unit + m - 1) % m);
            add(r.unit);
        } else {
            if (line.Kind(r.unit) != UnitKind::kStart) add(r.unit - 1);
            if (line.Kind(r.unit) != UnitKind::kEnd) add(r.unit);
        }
        return n;
    }

    // The pairs that can meet with a unit that changed in the last mend: the units of pieces in
    // the same triangles, and its pairs with the wide hulls.
    std::vector<std::pair<UnitRef, UnitRef>> PairsOfChanged() {
        if (wide_index_.empty() && !wide_pairs_.empty()) {
            for (size_t i = 0; i < wide_pairs_.size(); ++i) {
                wide_index_.emplace_back(wide_pairs_[i].first, static_cast<uint32_t>(i));
                wide_index_.emplace_back(wide_pairs_[i].second, static_cast<uint32_t>(i));
            }
            std::sort(wide_index_.begin(), wide_index_.end());
        }
        std::vector<std::pair<UnitRef, UnitRef>> pairs;
        const auto add = [&pairs](const UnitRef& a, const UnitRef& b) {
            pairs.emplace_back(std::min(a, b), std::max(a, b));
        };
        for (const UnitRef& u : changed_) {
            int32_t under[2];
            const int n = SegmentsUnder(u, under);
            for (int k = 0; k < n; ++k) {
                const auto s = static_cast<size_t>(under[k]);
                if (s >= places_.size()) continue;
                WalkTriangle(s, u, true, [&](const UnitRef& y) { add(u, y); });
            }
            const auto first = std::lower_bound(wide_index_.begin(), wide_index_.end(),
                                                std::make_pair(u, uint32_t{0}));
            for (auto it = first; it != wide_index_.end() && it->first == u; ++it) {
                pairs.push_back(wide_pairs_[it->second]);
            }
        }
        std::sort(pairs.begin(), pairs.end());
        pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
        return pairs;
    }

    Box BoxOf(const UnitRef& r) const {
        const Hull h = lines_[static_cast<size_t>(r.line)].HullOf(r.unit);
        Box b{std::min({h.p[0].X, h.p[1].X, h.p[2].X}), std::min({h.p[0].Y, h.p[1].Y, h.p[2].Y}),
              std::max({h.p[0].X, h.p[1].X, h.p[2].X}), std::max({h.p[0].Y, h.p[1].Y, h.p[2].Y})};
        const double slack = Slack(b);
        return {b.x0 - slack, b.y0 - slack, b.x1 + slack, b.y1 + slack};
    }

    static double Slack(const Box& b) {
        const double scale =
            std::max({std::fabs(b.x0), std::fabs(b.x1), std::fabs(b.y0), std::fabs(b.y1), 1.0});
        return scale * 1e-12;
    }

    // Every unit whose hull box overlaps a wide hull's: a small grid of the wide hulls, and one
    // pass over all units.
    void PairWide() {
        if (wide_.empty()) return;
        std::vector<Box> boxes;
        Box all{INFINITY, INFINITY, -INFINITY, -INFINITY};
        for (const UnitRef& r : wide_) {
            boxes.push_back(BoxOf(r));
            const Box& b = boxes.back();
            if (!(std::isfinite(b.x0) && std::isfinite(b.y0) && std::isfinite(b.x1) &&
                  std::isfinite(b.y1))) {
                continue;
            }
            all = {std::min(all.x0, b.x0), std::min(all.y0, b.y0), std::max(all.x1, b.x1),
                   std::max(all.y1, b.y1)};
        }
        if (!std::isfinite(all.x0)) return;
        // About four cells a wide hull over their extent, whatever their sizes: one large hull
        // (a long sliver's) must not make every cell large, or each unit would meet every wide
        // hull in its cell. A hull over many cells goes on a list that every unit is tested
        // against instead. Boxes that meet share a cell however large the cells are, so the
        // pairs do not depend on the cells.
        const double w = std::max(all.x1 - all.x0, 1e-9);
        const double h = std::max(all.y1 - all.y0, 1e-9);
        const double most = 4.0 * static_cast<double>(wide_.size()) + 16.0;
        double cell = std::max(std::sqrt(w * h / most), 1e-9);
        while ((w / cell + 1) * (h / cell + 1) > most) cell *= 1.25;
        const auto nx = static_cast<int64_t>(w / cell) + 1;
        const auto ny = static_cast<int64_t>(h / cell) + 1;
        const auto cell_of = [&](double v, double o, int64_t n) {
            return std::clamp<int64_t>(static_cast<int64_t>(std::floor((v - o) / cell)), 0, n - 1);
        };
        constexpr int64_t kMostCells = 64;
        std::vector<std::vector<uint32_t>> cells(static_cast<size_t>(nx * ny));
        std::vector<uint32_t> large;
        for (size_t i = 0; i < boxes.size(); ++i) {
            const Box& b = boxes[i];
            if (!(std::isfinite(b.x0) && std::isfinite(b.y0) && std::isfinite(b.x1) &&
                  std::isfinite(b.y1))) {
                continue;
            }
            const int64_t x0 = cell_of(b.x0, all.x0, nx), x1 = cell_of(b.x1, all.x0, nx);
            const int64_t y0 = cell_of(b.y0, all.y0, ny), y1 = cell_of(b.y1, all.y0, ny);
            if ((x1 - x0 + 1) * (y1 - y0 + 1) > kMostCells) {
                large.push_back(static_cast<uint32_t>(i));
                continue;
            }
            for (int64_t cy = y0; cy <= y1; ++cy) {
                for (int64_t cx = x0; cx <= x1; ++cx) {
                    cells[static_cast<size_t>(cy * nx + cx)].push_back(static_cast<uint32_t>(i));
                }
            }
        }
        std::vector<uint32_t> seen;
        for (size_t p = 0; p < lines_.size(); ++p) {
            for (int32_t u = 0; u < lines_[p].units; ++u) {
                const UnitRef r{static_cast<int32_t>(p), u};
                const Box b = BoxOf(r);
                if (b.x1 < all.x0 || b.x0 > all.x1 || b.y1 < all.y0 || b.y0 > all.y1) continue;
                // A pair whose hulls cannot meet is left out here rather than in every round's
                // TestPair, which would leave it out by the same test (hulls do not change
                // with the passes); neighbours along a line are kept for their own test.
                const auto pair = [&](uint32_t i) {
                    if (wide_[i] == r || !BoxesMeet(boxes[i], b)) return;
                    const UnitRef x = std::min(wide_[i], r), y = std::max(wide_[i], r);
                    const Line& lx = lines_[static_cast<size_t>(x.line)];
                    const bool neighbours = x.line == y.line && (lx.Follows(x.unit, y.unit) ||
                                                                 lx.Follows(y.unit, x.unit));
                    if (!neighbours &&
                        !HullsMayMeet(lx.HullOf(x.unit),
                                      lines_[static_cast<size_t>(y.line)].HullOf(y.unit),
                                      2 * Slack(BoxOf(x)))) {
                        return;
                    }
                    wide_pairs_.emplace_back(x, y);
                };
                for (const uint32_t i : large) pair(i);
                seen.clear();
                for (int64_t cy = cell_of(b.y0, all.y0, ny); cy <= cell_of(b.y1, all.y0, ny);
                     ++cy) {
                    for (int64_t cx = cell_of(b.x0, all.x0, nx); cx <= cell_of(b.x1, all.x0, nx);
                         ++cx) {
                        for (const uint32_t i : cells[static_cast<size_t>(cy * nx + cx)]) {
                            if (std::find(seen.begin(), seen.end(), i) != seen.end()) continue;
                            seen.push_back(i);
                            pair(i);
                        }
                    }
                }
            }
        }
        std::sort(wide_pairs_.begin(), wide_pairs_.end());
        wide_pairs_.erase(std::unique(wide_pairs_.begin(), wide_pairs_.end()), wide_pairs_.end());
    }

    // The unit's smoothed vertices with the middles of its pieces at its two ends: the stretch
    // of the smoothed polyline inside its hull; with `joined`, the joined polyline there.
    void Chain(const UnitRef& r, bool joined, std::vector<Vertex2D>& out) const {
        const Line& line = lines_[static_cast<size_t>(r.line)];
        Vertex2D b, a, c;
        line.Corners(r.unit, b, a, c);
        const UnitKind kind = line.Kind(r.unit);
        out.clear();
        if (kind != UnitKind::kStart) out.push_back(Mid(b, a));
        if (joined || line.Passes(r.unit) == 0) {
            out.push_back(a);
        } else {
            const std::vector<Vertex2D>& pts = polylines_[static_cast<size_t>(r.line)].Pts;
            const size_t first = line.Offset(r.unit);
            const size_t size = size_t{1} << line.Passes(r.unit);
            out.insert(out.end(), pts.begin() + static_cast<std::ptrdiff_t>(first),
                       pts.begin() + static_cast<std::ptrdiff_t>(first + size));
        }
        if (kind != UnitKind::kEnd) out.push_back(Mid(a, c));
    }

    // Whether two adjacent hulls (u, then w along the line) can overlap beyond the middle of the
    // piece they share: only when both turn to the same side and the second reaches over the
    // first.
    bool AdjacentMayMeet(const Line& line, int32_t u, int32_t w) const {
        const Hull a = line.HullOf(u);
        const Hull b = line.HullOf(w);
        // a = (middle before, J(u), middle M), b = (M, J(w), middle after); a start part is
        // (J, M, M) and an end part (M, J, J).
        const Vertex2D& m = a.p[2];
        const Vertex2D& outer_a = a.p[0];
        const Vertex2D& outer_b = b.p[2];
        const Vertex2D& ju = a.p[1];
        const Vertex2D& jw = b.p[1];
        const double side_a = Orient(ju, jw, outer_a);
        const double side_b = Orient(ju, jw, outer_b);
        if (side_a == 0 || side_b == 0) return true;
        if ((side_a > 0) != (side_b > 0)) return false;
        const double turn = Orient(m, outer_a, outer_b);
        return side_a > 0 ? turn >= 0 : turn <= 0;
    }

    void TestPair(const UnitRef& x, const UnitRef& y) {
        if (x == y) return;
        const Line& la = lines_[static_cast<size_t>(x.line)];
        const Line& lb = lines_[static_cast<size_t>(y.line)];
        const int ka = la.Passes(x.unit);
        const int kb = lb.Passes(y.unit);
        const double la_z = polylines_[static_cast<size_t>(x.line)].Z;
        const double lb_z = polylines_[static_cast<size_t>(y.line)].Z;
        if (ka == 0 && kb == 0) return;
        const bool same = x.line == y.line;
        bool adjacent = false;
        UnitRef first = x, second = y;
        if (same) {
            if (la.Follows(x.unit, y.unit)) {
                adjacent = true;
            } else if (la.Follows(y.unit, x.unit)) {
                adjacent = true;
                std::swap(first, second);
            }
        }
        if (adjacent) {
            if (!AdjacentMayMeet(la, first.unit, second.unit)) return;
        } else {
            const Box box = BoxOf(x);
            if (!BoxesMeet(box, BoxOf(y))) return;
            if (!HullsMayMeet(la.HullOf(x.unit), lb.HullOf(y.unit), 2 * Slack(box))) return;
        }
        Chain(first, false, chain_a_);
        Chain(second, false, chain_b_);
        if (!ChainsMeet(chain_a_, chain_b_, adjacent)) return;
        if (same || la_z == lb_z) {
            // Where the joined lines of one level meet (a contour through a saddle vertex at the
            // level, whose four arms meet there), the smoothed ones may cross as well.
            Chain(first, true, joined_a_);
            Chain(second, true, joined_b_);
            if (ChainsMeet(joined_a_, joined_b_, adjacent)) return;
            ++report_.self_crossings;
        } else {
            ++report_.crossings;
        }
        if (ka > 0) faulty_.push_back(x);
        if (kb > 0) faulty_.push_back(y);
    }

    // The arcs whose vertices' ground must be read (in later rounds, those that changed).
    void CheckGround(bool everything) {
        std::vector<Ground::Question> questions;
        // The arcs found off their ground, by their place in read_ground_.
        std::vector<size_t> found_off;
        // Every arc to read, or those of them that changed (both lists are sorted).
        std::vector<size_t> askers;
        if (everything) {
            for (size_t i = 0; i < read_ground_.size(); ++i) askers.push_back(i);
        } else {
            for (const UnitRef& r : changed_) {
                const auto it = std::lower_bound(read_ground_.begin(), read_ground_.end(), r);
                if (it != read_ground_.end() && *it == r) {
                    askers.push_back(static_cast<size_t>(it - read_ground_.begin()));
                }
            }
        }
        for (const size_t i : askers) {
            const UnitRef& r = read_ground_[i];
            const Line& line = lines_[static_cast<size_t>(r.line)];
            const int k = line.Passes(r.unit);
            if (k == 0) continue;
            int32_t sa = -1, sb = -1;
            PiecesOf(r, sa, sb);
            const SegmentPlace& a = places_[static_cast<size_t>(sa)];
            const SegmentPlace& b = places_[static_cast<size_t>(sb)];
            const double level = polylines_[static_cast<size_t>(r.line)].Z;
            const std::vector<Vertex2D>& pts = polylines_[static_cast<size_t>(r.line)].Pts;
            const size_t first = line.Offset(r.unit);
            const size_t size = size_t{1} << k;
            bool off = false;
            for (size_t v = first; v < first + size && !off; ++v) {
                double z = 0;
                if (ground_.InTriangle(a.Triangle, pts[v], z) ||
                    ground_.InTriangle(b.Triangle, pts[v], z)) {
                    off = std::fabs(z - level) > half_;
                    continue;
                }
                Ground::Question q{pts[v], {0, 0, 0, 0}, i};
                int n = 0;
                for (const uint64_t place : {a.End1, a.End2, b.End1, b.End2}) {
                    if (place == kNoPlace) continue;
                    // The vertex at the level, or the ends of the edge that J lies on.
                    const auto v1 = static_cast<int32_t>(place >> 32);
                    const auto v2 = static_cast<int32_t>(place & 0xFFFFFFFFu);
                    if ((place == a.End1 || place == a.End2) &&
                        (place == b.End1 || place == b.End2) && n < 3) {
                        q.around[n++] = v1;
                        if (v2 != v1) q.around[n++] = v2;
                    }
                }
                questions.push_back(q);
            }
            if (off) {
                ++report_.off_ground;
                faulty_.push_back(r);
                found_off.push_back(i);
            }
        }
        if (questions.empty()) return;
        std::sort(found_off.begin(), found_off.end());
        const std::vector<double> answers = ground_.Answer(questions);
        for (size_t i = 0; i < questions.size(); ++i) {
            const size_t asker = questions[i].asker;
            if (std::isnan(answers[i]) ||
                std::binary_search(found_off.begin(), found_off.end(), asker)) {
                continue;
            }
            const UnitRef& r = read_ground_[asker];
            if (std::fabs(answers[i] - polylines_[static_cast<size_t>(r.line)].Z) > half_) {
                ++report_.off_ground;
                faulty_.push_back(r);
                found_off.insert(std::lower_bound(found_off.begin(), found_off.end(), asker),
                                 asker);
            }
        }
    }

    // Every faulty unit's stretch one pass down.
    void Mend() {
        std::sort(faulty_.begin(), faulty_.end());
        faulty_.erase(std::unique(faulty_.begin(), faulty_.end()), faulty_.end());
        changed_.clear();
        std::vector<int32_t> touched;
        // The passes at detection: the mends of one round do not compound.
        std::vector<int> at;
        for (const UnitRef& r : faulty_) at.push_back(LineOf(r).Passes(r.unit));
        for (size_t i = 0; i < faulty_.size(); ++i) {
            const UnitRef r = faulty_[i];
            const int k = at[i];
            Line& line = LineOf(r);
            if (line.passes.empty()) {
                line.passes.assign(static_cast<size_t>(line.units), line.uniform);
            }
            const auto lower = [&](int32_t w, int to) {
                uint8_t& cur = line.passes[static_cast<size_t>(w)];
                if (cur > to) {
                    cur = static_cast<uint8_t>(to);
                    changed_.push_back({r.line, w});
                    ++report_.units_reduced;
                }
            };
            const int down = std::max(k - 1, 0);
            const int32_t u = r.unit;
            if (line.seam) {
                const int32_t mm = line.units;
                if (mm <= 5) {
                    for (int32_t w = 0; w < mm; ++w) lower(w, down);
                } else {
                    for (int32_t d = -1; d <= 1; ++d) lower((u + d + mm) % mm, down);
                    lower((u + mm - 2) % mm, 0);
                    lower((u + 2) % mm, 0);
                }
            } else {
                // The joined vertices of the unit's pieces, widened by one on each side; the
                // widened ends are kept at their joined positions.
                const int32_t lo = line.Kind(u) == UnitKind::kStart ? -1 : u - 2;
                const int32_t hi = line.Kind(u) == UnitKind::kEnd ? line.units : u + 2;
                for (int32_t w = std::max(lo, 0); w <= std::min(hi, line.units - 1); ++w) {
                    lower(w, w == lo || w == hi ? 0 : down);
                }
            }
            touched.push_back(r.line);
        }
        std::sort(touched.begin(), touched.end());
        touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
        for (const int32_t p : touched) {
            Rebuild(lines_[static_cast<size_t>(p)], polylines_[static_cast<size_t>(p)].Pts,
                    static_cast<size_t>(p));
        }
        std::sort(changed_.begin(), changed_.end());
        changed_.erase(std::unique(changed_.begin(), changed_.end()), changed_.end());
    }

    std::vector<ContourPolyline>& polylines_;
    const PolylinePieces& pieces_;
    const std::vector<SegmentPlace>& places_;
    const PointStore& points_;
    double half_;
    SmoothContoursOptions options_;
    SmoothContoursReport& report_;
    Ground ground_;

    std::vector<Line> lines_;
    std::vector<int32_t> owner_line_, owner_piece_;
    // The segment of the same triangle one level down (-1 when none).
    std::vector<int32_t> chain_prev_;
    // Each wide pair under both its units, sorted: (unit, index in wide_pairs_).
    std::vector<std::pair<UnitRef, uint32_t>> wide_index_;
    std::vector<UnitRef> wide_, read_ground_;
    std::vector<std::pair<UnitRef, UnitRef>> wide_pairs_;
    std::vector<UnitRef> faulty_, changed_;
    std::vector<Vertex2D> chain_a_, chain_b_, joined_a_, joined_b_;
};

}  // namespace

void SmoothContours(std::vector<ContourPolyline>& polylines, const PolylinePieces& pieces,
                    const std::vector<SegmentPlace>& places, const PointStore& points,
                    const TinState& tin, double interval, const SmoothContoursOptions& options,
                    SmoothContoursReport* report) {
    SmoothContoursReport local;
    Mender mender(polylines, pieces, places, points, tin, interval, options,
                  report != nullptr ? *report : local);
    mender.Run();
}

}  // namespace morvex
