// Cut and fill between a surface and a level or a second network; see cut_fill.h.

#include "volume/cut_fill.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "tin/predicates.h"
#include "util/error.h"

namespace morvex::volume {
namespace {

// A compensated sum (Neumaier's form of Kahan's): a million terms of one sign lose no more than
// a few units in the last place of the total, whatever their order of magnitude.
class Sum {
  public:
    void Add(double x) {
        const double t = sum_ + x;
        if (std::fabs(sum_) >= std::fabs(x)) {
            compensation_ += (sum_ - t) + x;
        } else {
            compensation_ += (x - t) + sum_;
        }
        sum_ = t;
    }
    double Value() const { return sum_ + compensation_; }

  private:
    double sum_ = 0.0;
    double compensation_ = 0.0;
};

// The five figures, summed triangle by triangle.
class Accumulator {
  public:
    // A plan triangle of area `a` over which d is linear, d0, d1 and d2 at its vertices. A
    // triangle of no area (or one that rounding made negative) adds nothing.
    void AddTriangle(double a, double d0, double d1, double d2) {
        if (a <= 0.0) return;
        area_.Add(a);
        const int above = (d0 > 0.0) + (d1 > 0.0) + (d2 > 0.0);
        const int below = (d0 < 0.0) + (d1 < 0.0) + (d2 < 0.0);
        if (below == 0) {
            if (above > 0) {
                cut_.Add(a * (d0 + d1 + d2) / 3.0);
                cut_area_.Add(a);
            }
            return;
        }
        if (above == 0) {
            fill_.Add(-(a * (d0 + d1 + d2)) / 3.0);
            fill_area_.Add(a);
            return;
        }
        // d changes sign: one vertex is alone on its side (the other two may include a zero).
        // The lone vertex is the apex of the part on its side; the others are on or beyond.
        const std::array<double, 3> d{d0, d1, d2};
        if (above == 1) {
            const int apex = d0 > 0.0 ? 0 : (d1 > 0.0 ? 1 : 2);
            Split(a, d[apex], d[(apex + 1) % 3], d[(apex + 2) % 3], cut_, cut_area_, fill_,
                  fill_area_);
        } else {
            const int apex = d0 < 0.0 ? 0 : (d1 < 0.0 ? 1 : 2);
            Split(a, -d[apex], -d[(apex + 1) % 3], -d[(apex + 2) % 3], fill_, fill_area_, cut_,
                  cut_area_);
        }
    }

    // The figures; throws when one is not finite.
    CutFill Result() const {
        CutFill result{cut_.Value(), fill_.Value(), area_.Value(), cut_area_.Value(),
                       fill_area_.Value()};
        for (const double figure : {result.cut, result.fill, result.area}) {
            if (!std::isfinite(figure)) {
                throw Error(
                    "the volumes cannot be computed: the coordinates are too large for their "
                    "figures");
            }
        }
        return result;
    }

  private:
    // A triangle of area `a` whose apex has d = h > 0 and whose other two vertices have e1 and
    // e2, both <= 0. The line d = 0 crosses the edges from the apex at fractions t1 and t2 of
    // their length; the apex's side is the triangle of area a t1 t2, with d = h, 0, 0; the other
    // side is the triangles (P1, V1, V2) of area a (1 - t1), d = 0, e1, e2, and (P1, V2, P2) of
    // area a t1 (1 - t2), d = 0, e2, 0. Each sum is of terms of one sign, so a thin part is not
    // lost in the difference of two large ones.
    static void Split(double a, double h, double e1, double e2, Sum& apex_volume, Sum& apex_area,
                      Sum& rest_volume, Sum& rest_area) {
        // h > 0 and e <= 0: the denominators are at least h, the fractions in (0, 1].
        const double t1 = h / (h - e1);
        const double t2 = h / (h - e2);
        const double near = a * t1 * t2;
        apex_volume.Add(near * h / 3.0);
        apex_area.Add(near);
        rest_volume.Add(-(a * ((1.0 - t1) * (e1 + e2) + t1 * (1.0 - t2) * e2)) / 3.0);
        rest_area.Add(a - near);
    }

    Sum cut_, fill_, area_, cut_area_, fill_area_;
};

// Twice the signed plan area of a, b, c, in doubles.
double Cross(double ax, double ay, double bx, double by, double cx, double cy) {
    return (bx - ax) * (cy - ay) - (cx - ax) * (by - ay);
}

struct Box {
    double min_x = std::numeric_limits<double>::infinity();
    double min_y = std::numeric_limits<double>::infinity();
    double max_x = -std::numeric_limits<double>::infinity();
    double max_y = -std::numeric_limits<double>::infinity();

    void Add(const PointXYZ& p) {
        min_x = std::min(min_x, p.X);
        min_y = std::min(min_y, p.Y);
        max_x = std::max(max_x, p.X);
        max_y = std::max(max_y, p.Y);
    }
    // No area: boxes that only touch hold no cell.
    bool Flat() const { return !(min_x < max_x && min_y < max_y); }
    bool Meets(const Box& other) const {
        return min_x <= other.max_x && other.min_x <= max_x && min_y <= other.max_y &&
               other.min_y <= max_y;
    }
};

Box Intersection(const Box& a, const Box& b) {
    return {std::max(a.min_x, b.min_x), std::max(a.min_y, b.min_y), std::min(a.max_x, b.max_x),
            std::min(a.max_y, b.max_y)};
}

// A triangle's three stored vertices, copied once.
struct Corners {
    std::array<PointXYZ, 3> v;
    Box box;

    Corners(const PointStore& points, const Triangle& t)
        : v{points[t.P1], points[t.P2], points[t.P3]} {
        for (const PointXYZ& p : v) box.Add(p);
    }
};

// The box of the triangles that cover some area (flat ones are left out).
Box NetworkBox(const PointStore& points, const std::vector<Triangle>& triangles,
               PredicateMode mode) {
    Box box;
    for (const Triangle& t : triangles) {
        if (Orient2D(points[t.P1], points[t.P2], points[t.P3], mode) <= 0) continue;
        box.Add(points[t.P1]);
        box.Add(points[t.P2]);
        box.Add(points[t.P3]);
    }
    return box;
}

// A uniform grid over a box. A coordinate's cell is computed by a subtraction and a product
// by a positive number, both monotone under rounding, and clamped: a box's cell range
// therefore holds the cell of every point of the box, and two boxes that meet share the cell
// of their common lower-left corner.
class Grid {
  public:
    // About `cells` cells, of the box's proportions.
    Grid(const Box& box, double cells) : x0_(box.min_x), y0_(box.min_y) {
        const double w = box.max_x - box.min_x;
        const double h = box.max_y - box.min_y;
        cells = std::clamp(cells, 1.0, kMaxCells);
        nx_ = static_cast<int32_t>(std::clamp(std::round(std::sqrt(cells * w / h)), 1.0, cells));
        ny_ = static_cast<int32_t>(
            std::clamp(std::round(cells / static_cast<double>(nx_)), 1.0, cells));
        sx_ = static_cast<double>(nx_) / w;
        sy_ = static_cast<double>(ny_) / h;
    }

    int32_t CellX(double x) const { return Cell((x - x0_) * sx_, nx_); }
    int32_t CellY(double y) const { return Cell((y - y0_) * sy_, ny_); }
    size_t Index(int32_t ix, int32_t iy) const {
        return static_cast<size_t>(iy) * static_cast<size_t>(nx_) + static_cast<size_t>(ix);
    }
    size_t Count() const { return static_cast<size_t>(nx_) * static_cast<size_t>(ny_); }

    // Calls fn(cell index) for every cell of the box, row by row.
    template <class Fn>
    void ForCells(const Box& box, Fn&& fn) const {
        const int32_t x0 = CellX(box.min_x);
        const int32_t x1 = CellX(box.max_x);
        const int32_t y1 = CellY(box.max_y);
        for (int32_t iy = CellY(box.min_y); iy <= y1; ++iy) {
            for (int32_t ix = x0; ix <= x1; ++ix) fn(Index(ix, iy));
        }
    }

  private:
    // Far more than any network needs (one a triangle), few enough that the grid's counts stay
    // within memory.
    static constexpr double kMaxCells = 0x1p27;

    static int32_t Cell(double c, int32_t n) {
        if (!(c > 0.0)) return 0;
        if (c >= static_cast<double>(n)) return n - 1;
        return static_cast<int32_t>(c);
    }

    double x0_, y0_;
    double sx_ = 1.0, sy_ = 1.0;
    int32_t nx_ = 1, ny_ = 1;
};

// Lists of triangles by cell, compressed: the triangles of cell c are
// entries_[starts_[c]..starts_[c + 1]), in the order of the list they came from.
struct CellLists {
    std::vector<uint32_t> starts;
    std::vector<int32_t> entries;

    // `cells_of(i, fn)` calls fn(cell) for each cell triangle i is listed in.
    template <class CellsOf>
    void Build(size_t cells, int32_t count, CellsOf&& cells_of) {
        starts.assign(cells + 1, 0);
        uint64_t total = 0;
        for (int32_t i = 0; i < count; ++i) {
            cells_of(i, [&](size_t c) {
                ++starts[c + 1];
                ++total;
            });
        }
        if (total > std::numeric_limits<uint32_t>::max()) {
            throw Error(
                "the volumes cannot be computed: the base's triangles are too many or too long "
                "for its index");
        }
        for (size_t c = 1; c <= cells; ++c) starts[c] += starts[c - 1];
        entries.resize(total);
        std::vector<uint32_t> next(starts.begin(), starts.end() - 1);
        for (int32_t i = 0; i < count; ++i) {
            cells_of(i, [&](size_t c) { entries[next[c]++] = i; });
        }
    }
};

// The plane of a triangle, z = z0 + gx (x - x0) + gy (y - y0) in the local coordinates of the
// pair (relative to the survey triangle's first vertex).
struct Plane {
    double x0 = 0.0, y0 = 0.0, z0 = 0.0, gx = 0.0, gy = 0.0;

    // From the stored vertices: the differences are formed from the stored coordinates, the
    // anchor is the first vertex, placed at (lx, ly) in local coordinates.
    static Plane Of(const std::array<PointXYZ, 3>& v, double lx, double ly) {
        const double x1 = v[1].X - v[0].X;
        const double y1 = v[1].Y - v[0].Y;
        const double z1 = v[1].Z - v[0].Z;
        const double x2 = v[2].X - v[0].X;
        const double y2 = v[2].Y - v[0].Y;
        const double z2 = v[2].Z - v[0].Z;
        const double det = x1 * y2 - x2 * y1;
        Plane plane{lx, ly, v[0].Z, 0.0, 0.0};
        // The exact test found the triangle counter-clockwise; a determinant that rounds to 0
        // (a sliver far thinner than its length) leaves the plane level at its first vertex.
        if (det != 0.0) {
            plane.gx = (z1 * y2 - z2 * y1) / det;
            plane.gy = (x1 * z2 - x2 * z1) / det;
        }
        return plane;
    }
    double At(double x, double y) const { return z0 + (gx * (x - x0) + gy * (y - y0)); }
};

// A vertex of a cell in local coordinates; `t` and `b` are the indices of the stored vertex of
// the survey or base triangle it is, or -1.
struct CellVertex {
    double x, y;
    int t, b;
};

// The stored elevation of a network at a cell vertex that is one of its triangle's stored
// vertices, else its plane's.
double SurveyZ(const CellVertex& p, const Corners& t, const Plane& plane) {
    return p.t >= 0 ? t.v[p.t].Z : plane.At(p.x, p.y);
}
double BaseZ(const CellVertex& p, const Corners& b, const Plane& plane) {
    return p.b >= 0 ? b.v[p.b].Z : plane.At(p.x, p.y);
}

// The cut and fill of the cell of one pair; the pair's triangles are both counter-clockwise.
class PairCells {
  public:
    PairCells(PredicateMode mode, Accumulator& sums, OverlayStats& stats)
        : mode_(mode), sums_(sums), stats_(stats) {}

    // A new survey triangle: its corners and plane.
    void SetSurvey(const Corners& t) {
        t_ = &t;
        ox_ = t.v[0].X;
        oy_ = t.v[0].Y;
        t_plane_ = Plane::Of(t.v, 0.0, 0.0);
    }

    void Add(const Corners& b) {
        const Corners& t = *t_;
        // side[k][m]: vertex m of the survey triangle against the line of the base's edge k
        // (from its vertex k to k + 1), positive to the left, that is inside.
        int side[3][3];
        bool t_inside = true;
        for (int k = 0; k < 3; ++k) {
            const PointXYZ& from = b.v[k];
            const PointXYZ& to = b.v[(k + 1) % 3];
            bool all_outside = true;
            for (int m = 0; m < 3; ++m) {
                side[k][m] = Orient2D(from, to, t.v[m], mode_);
                all_outside = all_outside && side[k][m] <= 0;
                t_inside = t_inside && side[k][m] >= 0;
            }
            if (all_outside) return;
        }
        // A survey triangle inside the base's meets it; otherwise the base's vertices against
        // the survey triangle's edges may still separate them, or find the base inside.
        bool b_inside = !t_inside;
        for (int k = 0; k < 3 && !t_inside; ++k) {
            const PointXYZ& from = t.v[k];
            const PointXYZ& to = t.v[(k + 1) % 3];
            bool all_outside = true;
            for (int m = 0; m < 3; ++m) {
                const int s = Orient2D(from, to, b.v[m], mode_);
                all_outside = all_outside && s <= 0;
                b_inside = b_inside && s >= 0;
            }
            if (all_outside) return;
        }
        ++stats_.cells;
        const Plane b_plane = Plane::Of(b.v, b.v[0].X - ox_, b.v[0].Y - oy_);
        std::array<CellVertex, 9> cell;
        int n = 3;
        if (t_inside) {
            for (int m = 0; m < 3; ++m) {
                cell[m] = {t.v[m].X - ox_, t.v[m].Y - oy_, m, StoredIndex(b, t.v[m])};
            }
        } else if (b_inside) {
            for (int m = 0; m < 3; ++m) {
                cell[m] = {b.v[m].X - ox_, b.v[m].Y - oy_, StoredIndex(t, b.v[m]), m};
            }
        } else {
            ++stats_.clipped;
            n = Clip(b, side, cell);
        }
        if (n < 3) return;
        std::array<double, 9> d;
        for (int i = 0; i < n; ++i) {
            d[i] = SurveyZ(cell[i], t, t_plane_) - BaseZ(cell[i], b, b_plane);
        }
        for (int i = 1; i + 1 < n; ++i) {
            const double a = 0.5 * Cross(cell[0].x, cell[0].y, cell[i].x, cell[i].y, cell[i + 1].x,
                                         cell[i + 1].y);
            sums_.AddTriangle(a, d[0], d[i], d[i + 1]);
        }
    }

  private:
    // Which stored vertex of `c` lies at p exactly, or -1.
    static int StoredIndex(const Corners& c, const PointXYZ& p) {
        for (int j = 0; j < 3; ++j) {
            if (c.v[j].X == p.X && c.v[j].Y == p.Y) return j;
        }
        return -1;
    }

    // The survey triangle clipped to the base triangle's three half-planes, into `out`; returns
    // the count of vertices. The stored vertices of the survey triangle take their sides from
    // the exact tests; the vertices the clipping makes take theirs from the double cross
    // product, and a crossing is interpolated between two vertices of strictly opposite sides
    // only, at a fraction that rounding keeps within [0, 1].
    int Clip(const Corners& b, const int (&side)[3][3], std::array<CellVertex, 9>& out) const {
        const Corners& t = *t_;
        std::array<CellVertex, 9> in;
        int n = 3;
        for (int m = 0; m < 3; ++m) {
            out[m] = {t.v[m].X - ox_, t.v[m].Y - oy_, m, StoredIndex(b, t.v[m])};
        }
        for (int k = 0; k < 3 && n >= 3; ++k) {
            in = out;
            const double ux = b.v[k].X - ox_;
            const double uy = b.v[k].Y - oy_;
            const double wx = b.v[(k + 1) % 3].X - ox_;
            const double wy = b.v[(k + 1) % 3].Y - oy_;
            std::array<double, 9> s;
            for (int i = 0; i < n; ++i) {
                double value = Cross(ux, uy, wx, wy, in[i].x, in[i].y);
                if (in[i].t >= 0) value = WithSign(value, side[k][in[i].t]);
                s[i] = value;
            }
            int count = 0;
            for (int i = 0; i < n; ++i) {
                const int j = i + 1 == n ? 0 : i + 1;
                if (s[i] >= 0.0) out[count++] = in[i];
                if ((s[i] > 0.0 && s[j] < 0.0) || (s[i] < 0.0 && s[j] > 0.0)) {
                    const double f = s[i] / (s[i] - s[j]);
                    out[count++] = {in[i].x + f * (in[j].x - in[i].x),
                                    in[i].y + f * (in[j].y - in[i].y), -1, -1};
                }
            }
            n = count;
        }
        return n;
    }

    // `value` with the exact sign `sign`: a double of the wrong sign (or zero) is replaced by
    // the smallest one of the right sign, which puts a crossing at the vertex itself.
    static double WithSign(double value, int sign) {
        if (sign == 0) return 0.0;
        if ((value > 0.0) == (sign > 0) && value != 0.0) return value;
        return sign > 0 ? std::numeric_limits<double>::min() : -std::numeric_limits<double>::min();
    }

    PredicateMode mode_;
    Accumulator& sums_;
    OverlayStats& stats_;
    const Corners* t_ = nullptr;
    double ox_ = 0.0, oy_ = 0.0;
    Plane t_plane_;
};

// The predicates' mode for two stores together.
PredicateMode ModeFor(const PointStore& a, const PointStore& b) {
    const PredicateMode ma = PredicateModeFor(a);
    const PredicateMode mb = PredicateModeFor(b);
    PredicateMode mode;
    mode.check_faults = ma.check_faults || mb.check_faults;
    mode.filter = ma.filter && mb.filter;
    return mode;
}

}  // namespace

CutFill CutFillAgainstLevel(const PointStore& points, const std::vector<Triangle>& triangles,
                            double level) {
    Accumulator sums;
    for (const Triangle& t : triangles) {
        const PointXYZ& a = points[t.P1];
        const PointXYZ& b = points[t.P2];
        const PointXYZ& c = points[t.P3];
        // The differences are exact in sign: a vertex on the level gives exactly 0.
        sums.AddTriangle(0.5 * Cross(a.X, a.Y, b.X, b.Y, c.X, c.Y), a.Z - level, b.Z - level,
                         c.Z - level);
    }
    return sums.Result();
}

CutFill CutFillBetween(const PointStore& points, const std::vector<Triangle>& triangles,
                       const PointStore& base_points, const std::vector<Triangle>& base_triangles,
                       OverlayStats* stats) {
    OverlayStats local_stats;
    OverlayStats& counts = stats != nullptr ? *stats : local_stats;
    counts = OverlayStats{};
    const PredicateMode mode = ModeFor(points, base_points);
    const Box box = Intersection(NetworkBox(points, triangles, mode),
                                 NetworkBox(base_points, base_triangles, mode));
    Accumulator sums;
    if (box.Flat()) return sums.Result();

    // The base's triangles that cover area and reach the common box, and the grid's size from
    // their count.
    std::vector<int32_t> base;
    base.reserve(base_triangles.size());
    for (size_t i = 0; i < base_triangles.size(); ++i) {
        const Triangle& t = base_triangles[i];
        const Corners c(base_points, t);
        if (c.box.Meets(box) && Orient2D(c.v[0], c.v[1], c.v[2], mode) > 0) {
            base.push_back(static_cast<int32_t>(i));
        }
    }
    const Grid grid(box, static_cast<double>(base.size()));
    CellLists base_cells;
    base_cells.Build(grid.Count(), static_cast<int32_t>(base.size()), [&](int32_t i, auto&& fn) {
        grid.ForCells(Corners(base_points, base_triangles[base[i]]).box, fn);
    });
    counts.grid_cells = static_cast<int64_t>(grid.Count());
    counts.grid_entries = static_cast<int64_t>(base_cells.entries.size());

    // The survey's triangles in the order of their boxes' lower-left cells, so that consecutive
    // triangles meet the same cells while those are in the cache.
    std::vector<int32_t> survey;
    survey.reserve(triangles.size());
    for (size_t i = 0; i < triangles.size(); ++i) {
        const Corners c(points, triangles[i]);
        if (c.box.Meets(box) && Orient2D(c.v[0], c.v[1], c.v[2], mode) > 0) {
            survey.push_back(static_cast<int32_t>(i));
        }
    }
    CellLists survey_order;
    survey_order.Build(grid.Count(), static_cast<int32_t>(survey.size()),
                       [&](int32_t i, auto&& fn) {
                           const Box b = Corners(points, triangles[survey[i]]).box;
                           fn(grid.Index(grid.CellX(b.min_x), grid.CellY(b.min_y)));
                       });

    PairCells pairs(mode, sums, counts);
    for (size_t c = 0; c < grid.Count(); ++c) {
        for (uint32_t e = survey_order.starts[c]; e < survey_order.starts[c + 1]; ++e) {
            const Corners t(points, triangles[survey[survey_order.entries[e]]]);
            pairs.SetSurvey(t);
            const int32_t x0 = grid.CellX(t.box.min_x);
            const int32_t x1 = grid.CellX(t.box.max_x);
            const int32_t y0 = grid.CellY(t.box.min_y);
            const int32_t y1 = grid.CellY(t.box.max_y);
            for (int32_t iy = y0; iy <= y1; ++iy) {
                for (int32_t ix = x0; ix <= x1; ++ix) {
                    const size_t cell = grid.Index(ix, iy);
                    for (uint32_t k = base_cells.starts[cell]; k < base_cells.starts[cell + 1];
                         ++k) {
                        const Corners b(base_points, base_triangles[base[base_cells.entries[k]]]);
                        if (!t.box.Meets(b.box)) continue;
                        // A pair whose boxes share several cells is taken in one of them only.
                        if (grid.CellX(std::max(t.box.min_x, b.box.min_x)) != ix ||
                            grid.CellY(std::max(t.box.min_y, b.box.min_y)) != iy) {
                            continue;
                        }
                        ++counts.pairs_tested;
                        pairs.Add(b);
                    }
                }
            }
        }
    }
    return sums.Result();
}

}  // namespace morvex::volume
