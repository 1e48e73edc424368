#include "contour/smooth_contours.h"

#include <algorithm>
#include <cmath>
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

// Ground heights of the network, for the few places that the arcs' own triangles do not
// settle: a uniform grid of the triangles, built at the first question.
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
        if (l1 < 0 || l2 < 0 || l3 < 0) return false;
        z = l1 * a.Z + l2 * b.Z + l3 * c.Z;
        return true;
    }

    // The ground at v, trying triangles `first` and `second` before the grid; false where no
    // triangle lies under v.
    bool At(const Vertex2D& v, int32_t first, int32_t second, double& z) {
        if (InTriangle(first, v, z) || InTriangle(second, v, z)) return true;
        if (cells_.empty()) Build();
        if (cells_.empty()) return false;
        const int64_t cx = CellX(v.X), cy = CellY(v.Y);
        if (cx < 0 || cy < 0 || cx >= nx_ || cy >= ny_) return false;
        const size_t cell = static_cast<size_t>(cy * nx_ + cx);
        for (uint32_t i = cells_[cell]; i < cells_[cell + 1]; ++i) {
            if (InTriangle(entries_[i], v, z)) return true;
        }
        return false;
    }

  private:
    int64_t CellX(double x) const { return static_cast<int64_t>(std::floor((x - x0_) / size_)); }
    int64_t CellY(double y) const { return static_cast<int64_t>(std::floor((y - y0_) / size_)); }

    void Build() {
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
                            entries_[fill_[cell]++] = static_cast<int32_t>(i + 1);
                        }
                    }
                }
            }
            if (pass == 0) {
                for (size_t c = 1; c < cells_.size(); ++c) cells_[c] += cells_[c - 1];
                entries_.resize(cells_.back());
                fill_.assign(cells_.begin(), cells_.end() - 1);
            }
        }
    }

    const PointStore& points_;
    const TinState& tin_;
    double x0_ = 0, y0_ = 0, size_ = 1;
    int64_t nx_ = 0, ny_ = 0;
    std::vector<uint32_t> cells_;
    std::vector<uint32_t> fill_;
    std::vector<int32_t> entries_;
};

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
        if (options_.passes < 1) return;
        IndexHulls();
        std::vector<int64_t> check(static_cast<size_t>(unit_count_));
        for (int64_t g = 0; g < unit_count_; ++g) check[static_cast<size_t>(g)] = g;
        bool everything = true;
        while (!check.empty()) {
            ++report_.rounds;
            faulty_.clear();
            FindFaults(check, everything);
            everything = false;
            check = Mend();
        }
    }

  private:
    static constexpr int kMaxPasses = 30;

    // Every polyline at the full passes; the lines' units.
    void Smooth() {
        const int passes = std::clamp(options_.passes, 0, kMaxPasses);
        lines_.resize(polylines_.size());
        first_unit_.assign(polylines_.size() + 1, 0);
        for (size_t p = 0; p < polylines_.size(); ++p) {
            Line& line = lines_[p];
            std::vector<Vertex2D>& pts = polylines_[p].Pts;
            line.joined = pts;
            const auto n = static_cast<int32_t>(pts.size());
            line.closed =
                n >= 2 && SamePoint(pts.front().X, pts.front().Y, pts.back().X, pts.back().Y);
            if (n < 2) {
                line.units = 0;
            } else if (n < 3 || passes == 0) {
                line.units = n;
                line.uniform = 0;
            } else if (options_.around_seam && line.closed && n >= 4) {
                line.seam = true;
                line.units = n - 1;
                line.uniform = static_cast<uint8_t>(passes);
                SmoothAroundSeam(line, pts, p, passes);
            } else {
                line.units = n;
                line.uniform = static_cast<uint8_t>(passes);
                SmoothPolyline(polylines_, static_cast<int32_t>(p + 1), passes);
            }
            first_unit_[p + 1] = first_unit_[p] + line.units;
        }
        unit_count_ = first_unit_.back();
        unit_line_.resize(static_cast<size_t>(unit_count_));
        for (size_t p = 0; p < lines_.size(); ++p) {
            for (int64_t g = first_unit_[p]; g < first_unit_[p + 1]; ++g) {
                unit_line_[static_cast<size_t>(g)] = static_cast<int32_t>(p);
            }
        }
    }

    int32_t UnitOf(int64_t g, size_t& p) const {
        p = static_cast<size_t>(unit_line_[static_cast<size_t>(g)]);
        return static_cast<int32_t>(g - first_unit_[p]);
    }

    // A uniform grid of the units' hulls.
    void IndexHulls() {
        boxes_.resize(static_cast<size_t>(unit_count_));
        Box all{INFINITY, INFINITY, -INFINITY, -INFINITY};
        double extent_sum = 0;
        for (int64_t g = 0; g < unit_count_; ++g) {
            size_t p;
            const int32_t u = UnitOf(g, p);
            const Hull h = lines_[p].HullOf(u);
            Box b{
                std::min({h.p[0].X, h.p[1].X, h.p[2].X}), std::min({h.p[0].Y, h.p[1].Y, h.p[2].Y}),
                std::max({h.p[0].X, h.p[1].X, h.p[2].X}), std::max({h.p[0].Y, h.p[1].Y, h.p[2].Y})};
            // Smoothed vertices lie in the hull up to their rounding.
            const double slack = Slack(b);
            b = {b.x0 - slack, b.y0 - slack, b.x1 + slack, b.y1 + slack};
            boxes_[static_cast<size_t>(g)] = b;
            if (std::isfinite(b.x0) && std::isfinite(b.y0) && std::isfinite(b.x1) &&
                std::isfinite(b.y1)) {
                all = {std::min(all.x0, b.x0), std::min(all.y0, b.y0), std::max(all.x1, b.x1),
                       std::max(all.y1, b.y1)};
                extent_sum += std::max(b.x1 - b.x0, b.y1 - b.y0);
            }
        }
        if (unit_count_ == 0 || !std::isfinite(all.x0)) return;
        gx0_ = all.x0;
        gy0_ = all.y0;
        const double w = std::max(all.x1 - all.x0, 1e-9);
        const double h = std::max(all.y1 - all.y0, 1e-9);
        cell_ = std::max(2.0 * extent_sum / static_cast<double>(unit_count_), 1e-9);
        // No more cells than a few per unit.
        const double most = 4.0 * static_cast<double>(unit_count_) + 16.0;
        if ((w / cell_ + 1) * (h / cell_ + 1) > most) cell_ = std::sqrt(w * h / most);
        while ((w / cell_ + 1) * (h / cell_ + 1) > most) cell_ *= 1.5;
        nx_ = static_cast<int64_t>(w / cell_) + 1;
        ny_ = static_cast<int64_t>(h / cell_) + 1;
        cells_.assign(static_cast<size_t>(nx_ * ny_) + 1, 0);
        std::vector<uint32_t> fill;
        for (int pass = 0; pass < 2; ++pass) {
            for (int64_t g = 0; g < unit_count_; ++g) {
                int64_t cx0, cy0, cx1, cy1;
                if (!CellsOf(boxes_[static_cast<size_t>(g)], cx0, cy0, cx1, cy1)) continue;
                for (int64_t cy = cy0; cy <= cy1; ++cy) {
                    for (int64_t cx = cx0; cx <= cx1; ++cx) {
                        const size_t cell = static_cast<size_t>(cy * nx_ + cx);
                        if (pass == 0) {
                            ++cells_[cell + 1];
                        } else {
                            entries_[fill[cell]++] = g;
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

    static double Slack(const Box& b) {
        const double scale =
            std::max({std::fabs(b.x0), std::fabs(b.x1), std::fabs(b.y0), std::fabs(b.y1), 1.0});
        return scale * 1e-12;
    }

    bool CellsOf(const Box& b, int64_t& cx0, int64_t& cy0, int64_t& cx1, int64_t& cy1) const {
        if (!(std::isfinite(b.x0) && std::isfinite(b.y0) && std::isfinite(b.x1) &&
              std::isfinite(b.y1)) ||
            cells_.empty()) {
            return false;
        }
        cx0 = std::clamp<int64_t>(static_cast<int64_t>((b.x0 - gx0_) / cell_), 0, nx_ - 1);
        cx1 = std::clamp<int64_t>(static_cast<int64_t>((b.x1 - gx0_) / cell_), 0, nx_ - 1);
        cy0 = std::clamp<int64_t>(static_cast<int64_t>((b.y0 - gy0_) / cell_), 0, ny_ - 1);
        cy1 = std::clamp<int64_t>(static_cast<int64_t>((b.y1 - gy0_) / cell_), 0, ny_ - 1);
        return true;
    }

    // The cell where a pair of boxes is looked at: the one of the lower left corner of their
    // overlap, so that a pair that shares several cells is compared once.
    size_t PairCell(const Box& a, const Box& b) const {
        const double x = std::max(a.x0, b.x0);
        const double y = std::max(a.y0, b.y0);
        const int64_t cx =
            std::clamp<int64_t>(static_cast<int64_t>((x - gx0_) / cell_), 0, nx_ - 1);
        const int64_t cy =
            std::clamp<int64_t>(static_cast<int64_t>((y - gy0_) / cell_), 0, ny_ - 1);
        return static_cast<size_t>(cy * nx_ + cx);
    }

    // The unit's smoothed vertices with the middles of its pieces at its two ends: the stretch
    // of the smoothed polyline inside its hull.
    void Chain(size_t p, int32_t u, bool joined, std::vector<Vertex2D>& out) const {
        const Line& line = lines_[p];
        Vertex2D b, a, c;
        line.Corners(u, b, a, c);
        const UnitKind kind = line.Kind(u);
        out.clear();
        if (kind != UnitKind::kStart) out.push_back(Mid(b, a));
        if (joined || line.Passes(u) == 0) {
            out.push_back(a);
        } else {
            const std::vector<Vertex2D>& pts = polylines_[p].Pts;
            const size_t first = line.Offset(u);
            const size_t size = size_t{1} << line.Passes(u);
            out.insert(out.end(), pts.begin() + static_cast<std::ptrdiff_t>(first),
                       pts.begin() + static_cast<std::ptrdiff_t>(first + size));
        }
        if (kind != UnitKind::kEnd) out.push_back(Mid(a, c));
    }

    // Whether two units' adjacent hulls (u, then w along the line) can overlap beyond the middle
    // of the piece they share: only when both turn to the same side and the second reaches over
    // the first.
    bool AdjacentMayMeet(size_t p, int32_t u, int32_t w) const {
        const Hull a = lines_[p].HullOf(u);
        const Hull b = lines_[p].HullOf(w);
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

    void TestPair(int64_t ga, int64_t gb) {
        size_t pa, pb;
        const int32_t ua = UnitOf(ga, pa);
        const int32_t ub = UnitOf(gb, pb);
        const int ka = lines_[pa].Passes(ua);
        const int kb = lines_[pb].Passes(ub);
        if (ka == 0 && kb == 0) return;
        const bool same = pa == pb;
        bool adjacent = false;
        int32_t first = ua, second = ub;
        if (same) {
            if (lines_[pa].Follows(ua, ub)) {
                adjacent = true;
            } else if (lines_[pa].Follows(ub, ua)) {
                adjacent = true;
                std::swap(first, second);
            }
        }
        if (adjacent) {
            if (!AdjacentMayMeet(pa, first, second)) return;
        } else {
            const Box& box = boxes_[static_cast<size_t>(ga)];
            if (!HullsMayMeet(lines_[pa].HullOf(ua), lines_[pb].HullOf(ub), 2 * Slack(box))) {
                return;
            }
        }
        Chain(pa, first, false, chain_a_);
        Chain(pb, second, false, chain_b_);
        if (!ChainsMeet(chain_a_, chain_b_, adjacent)) return;
        if (same) {
            // Where the joined polyline touches itself (a contour through a saddle vertex at the
            // level), the smoothed one may touch itself as well, and cross itself only where the
            // joined one crosses.
            const bool crosses = ChainsMeet(chain_a_, chain_b_, adjacent, false);
            Chain(pa, first, true, joined_a_);
            Chain(pb, second, true, joined_b_);
            if (crosses ? ChainsMeet(joined_a_, joined_b_, adjacent, false)
                        : ChainsMeet(joined_a_, joined_b_, adjacent)) {
                return;
            }
            ++report_.self_crossings;
        } else {
            ++report_.crossings;
        }
        if (ka > 0) faulty_.push_back(ga);
        if (kb > 0) faulty_.push_back(gb);
    }

    void FindFaults(const std::vector<int64_t>& check, bool everything) {
        if (!cells_.empty()) {
            if (everything) {
                for (size_t cell = 0; cell + 1 < cells_.size(); ++cell) {
                    for (uint32_t i = cells_[cell]; i < cells_[cell + 1]; ++i) {
                        const int64_t ga = entries_[i];
                        const Box& a = boxes_[static_cast<size_t>(ga)];
                        for (uint32_t j = i + 1; j < cells_[cell + 1]; ++j) {
                            const int64_t gb = entries_[j];
                            const Box& b = boxes_[static_cast<size_t>(gb)];
                            if (!BoxesMeet(a, b) || PairCell(a, b) != cell) continue;
                            TestPair(ga, gb);
                        }
                    }
                }
            } else {
                std::vector<uint8_t>& in_check = in_check_;
                in_check.assign(static_cast<size_t>(unit_count_), 0);
                for (const int64_t g : check) in_check[static_cast<size_t>(g)] = 1;
                for (const int64_t ga : check) {
                    const Box& a = boxes_[static_cast<size_t>(ga)];
                    int64_t cx0, cy0, cx1, cy1;
                    if (!CellsOf(a, cx0, cy0, cx1, cy1)) continue;
                    for (int64_t cy = cy0; cy <= cy1; ++cy) {
                        for (int64_t cx = cx0; cx <= cx1; ++cx) {
                            const size_t cell = static_cast<size_t>(cy * nx_ + cx);
                            for (uint32_t j = cells_[cell]; j < cells_[cell + 1]; ++j) {
                                const int64_t gb = entries_[j];
                                if (gb == ga || (in_check[static_cast<size_t>(gb)] && gb < ga)) {
                                    continue;
                                }
                                const Box& b = boxes_[static_cast<size_t>(gb)];
                                if (!BoxesMeet(a, b) || PairCell(a, b) != cell) continue;
                                TestPair(ga, gb);
                            }
                        }
                    }
                }
            }
        }
        for (const int64_t g : check) CheckGround(g);
    }

    // Whether v lies in the triangle abc or within `slack` of it.
    static bool NearTriangle(const Vertex2D& v, const Vertex2D& a, const Vertex2D& b,
                             const Vertex2D& c) {
        const double d = Orient(a, b, c);
        const double s = d >= 0 ? 1.0 : -1.0;
        const double area = std::fabs(d);
        const double margin = area * 1e-9 + 1e-300;
        return s * Orient(v, b, c) >= -margin && s * Orient(a, v, c) >= -margin &&
               s * Orient(a, b, v) >= -margin;
    }

    // An arc with a vertex over ground more than half an interval from its level.
    void CheckGround(int64_t g) {
        size_t p;
        const int32_t u = UnitOf(g, p);
        const Line& line = lines_[p];
        const int k = line.Passes(u);
        if (k == 0 || line.Kind(u) != UnitKind::kArc || p >= pieces_.Of.size()) return;
        const std::vector<int32_t>& of = pieces_.Of[p];
        const int32_t mm = static_cast<int32_t>(of.size());
        if (mm < 1) return;
        // The pieces before and after the arc's joined vertex.
        const int32_t before = line.seam ? (u + mm - 1) % mm : u - 1;
        const int32_t after = u;
        if (before < 0 || after >= mm) return;
        const auto sa = static_cast<size_t>(of[static_cast<size_t>(before)]);
        const auto sb = static_cast<size_t>(of[static_cast<size_t>(after)]);
        if (sa >= places_.size() || sb >= places_.size()) return;
        const SegmentPlace& a = places_[sa];
        const SegmentPlace& b = places_[sb];
        const double level = polylines_[p].Z;
        Vertex2D jb, j, ja;
        line.Corners(u, jb, j, ja);
        const Vertex2D ma = Mid(jb, j);
        const Vertex2D mb = Mid(j, ja);
        // The place the two pieces share.
        uint64_t shared = kNoPlace;
        for (const uint64_t e : {a.End1, a.End2}) {
            if (e != kNoPlace && (e == b.End1 || e == b.End2)) shared = e;
        }
        if (shared != kNoPlace && !IsVertexPlace(shared)) {
            const auto v1 = static_cast<int32_t>(shared >> 32);
            const auto v2 = static_cast<int32_t>(shared & 0xFFFFFFFFu);
            const PointXYZ& p1 = points_[v1];
            const PointXYZ& p2 = points_[v2];
            // Neither end of the edge inside the hull: the hull lies in the two triangles.
            if (!NearTriangle({p1.X, p1.Y}, ma, j, mb) && !NearTriangle({p2.X, p2.Y}, ma, j, mb)) {
                // The ground in each triangle departs from the level along its slope; over the
                // hull the farthest is at the other piece's middle.
                const double dev_a = std::fabs(static_cast<double>(a.SlopeX) * (mb.X - j.X) +
                                               static_cast<double>(a.SlopeY) * (mb.Y - j.Y));
                const double dev_b = std::fabs(static_cast<double>(b.SlopeX) * (ma.X - j.X) +
                                               static_cast<double>(b.SlopeY) * (ma.Y - j.Y));
                if (std::max(dev_a, dev_b) <= half_ * (1 - 1e-4)) return;
            }
        }
        const std::vector<Vertex2D>& pts = polylines_[p].Pts;
        const size_t first = line.Offset(u);
        const size_t size = size_t{1} << k;
        for (size_t i = first; i < first + size; ++i) {
            double z = 0;
            if (ground_.At(pts[i], a.Triangle, b.Triangle, z) && std::fabs(z - level) > half_) {
                ++report_.off_ground;
                faulty_.push_back(g);
                return;
            }
        }
    }

    // Every faulty unit's stretch one pass down; the units that changed.
    std::vector<int64_t> Mend() {
        std::sort(faulty_.begin(), faulty_.end());
        faulty_.erase(std::unique(faulty_.begin(), faulty_.end()), faulty_.end());
        std::vector<int64_t> changed;
        std::vector<size_t> touched;
        // The passes at detection: mends of one round do not compound.
        std::vector<std::pair<int64_t, int>> at;
        for (const int64_t g : faulty_) {
            size_t p;
            const int32_t u = UnitOf(g, p);
            at.emplace_back(g, lines_[p].Passes(u));
        }
        for (const auto& [g, k] : at) {
            size_t p;
            const int32_t u = UnitOf(g, p);
            Line& line = lines_[p];
            if (line.passes.empty()) {
                line.passes.assign(static_cast<size_t>(line.units), line.uniform);
                touched.push_back(p);
            }
            const auto lower = [&](int32_t w, int to) {
                uint8_t& cur = line.passes[static_cast<size_t>(w)];
                if (cur > to) {
                    cur = static_cast<uint8_t>(to);
                    changed.push_back(first_unit_[p] + w);
                    ++report_.units_reduced;
                }
            };
            const int down = std::max(k - 1, 0);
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
                // The joined vertices of the unit's pieces, widened by one on each side.
                const int32_t lo = line.Kind(u) == UnitKind::kStart ? -1 : u - 2;
                const int32_t hi = line.Kind(u) == UnitKind::kEnd ? line.units : u + 2;
                for (int32_t w = std::max(lo, 0); w <= std::min(hi, line.units - 1); ++w) {
                    lower(w, w == lo || w == hi ? 0 : down);
                }
            }
            touched.push_back(p);
        }
        std::sort(touched.begin(), touched.end());
        touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
        for (const size_t p : touched) Rebuild(lines_[p], polylines_[p].Pts, p);
        std::sort(changed.begin(), changed.end());
        changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
        return changed;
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
    std::vector<int64_t> first_unit_;
    std::vector<int32_t> unit_line_;
    int64_t unit_count_ = 0;

    std::vector<Box> boxes_;
    double gx0_ = 0, gy0_ = 0, cell_ = 1;
    int64_t nx_ = 0, ny_ = 0;
    std::vector<uint32_t> cells_;
    std::vector<int64_t> entries_;

    std::vector<int64_t> faulty_;
    std::vector<uint8_t> in_check_;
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
