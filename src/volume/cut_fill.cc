// Cut and fill between a surface and a level or a second network; see cut_fill.h.

#include "volume/cut_fill.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>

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

// Figures of a few cells.
struct CellSums {
    double cut = 0.0, fill = 0.0, area = 0.0, cut_area = 0.0, fill_area = 0.0;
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

    // The figures of one survey triangle's cells, summed in plain doubles (a few terms each).
    void AddCells(const CellSums& cells) {
        area_.Add(cells.area);
        cut_.Add(cells.cut);
        fill_.Add(cells.fill);
        cut_area_.Add(cells.cut_area);
        fill_area_.Add(cells.fill_area);
    }

    // Another accumulator's figures, each summed as one term.
    void AddChunk(const Accumulator& other) {
        area_.Add(other.area_.Value());
        cut_.Add(other.cut_.Value());
        fill_.Add(other.fill_.Value());
        cut_area_.Add(other.cut_area_.Value());
        fill_area_.Add(other.fill_area_.Value());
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

// Orient2D(a, b, c) with the predicate's double filter inlined (the same formula and bound, so
// the same sign); a value within the bound, and coordinates that call for the fault checks, go
// to the predicate itself, which decides exactly.
int Side(const PointXYZ& a, const PointXYZ& b, const PointXYZ& c, PredicateMode mode) {
    if (mode.filter && !mode.check_faults) {
        const double left = (b.X - a.X) * (c.Y - a.Y);
        const double right = (c.X - a.X) * (b.Y - a.Y);
        const double det = left - right;
        const double bound = predicates_detail::kOrientBound * (std::fabs(left) + std::fabs(right));
        if (det > bound) return 1;
        if (-det > bound) return -1;
    }
    return Orient2D(a, b, c, mode);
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

// A triangle's box relative to the grid's origin, in floats rounded outward: a quarter of the
// bytes of the box in doubles, for the test every candidate pair takes. It may be larger than
// the triangle's box by a few units in the last place of a float, never smaller (beyond the
// rounding of the difference to the origin), and every use of boxes (the pairs' test, the
// cells of the grid) takes these, so they agree with each other.
struct SmallBox {
    float min_x, min_y, max_x, max_y;

    bool Meets(const SmallBox& other) const {
        return min_x <= other.max_x && other.min_x <= max_x && min_y <= other.max_y &&
               other.min_y <= max_y;
    }
};

float Down(double value) {
    return std::nextafter(static_cast<float>(value), -std::numeric_limits<float>::infinity());
}
float Up(double value) {
    return std::nextafter(static_cast<float>(value), std::numeric_limits<float>::infinity());
}

// The box of a store's vertices (entries 1..VertexCount, those a triangle may have): it holds
// the network's triangles, with a margin where triangles were left out.
Box VertexBox(const PointStore& points) {
    Box box;
    for (int32_t i = 1; i <= points.VertexCount(); ++i) box.Add(points[i]);
    return box;
}

// A uniform grid over a box, in coordinates relative to its lower-left corner. A coordinate's
// cell is its product by a positive number, monotone under rounding, clamped: a box's cell
// range therefore holds the cell of every point of the box, and two boxes that meet share the
// cell of their common lower-left corner.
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

    // The box of a triangle's vertices, relative to the grid's origin.
    SmallBox BoxOf(const PointXYZ& a, const PointXYZ& b, const PointXYZ& c) const {
        return {Down(std::min({a.X, b.X, c.X}) - x0_), Down(std::min({a.Y, b.Y, c.Y}) - y0_),
                Up(std::max({a.X, b.X, c.X}) - x0_), Up(std::max({a.Y, b.Y, c.Y}) - y0_)};
    }

    int32_t CellX(float x) const { return Cell(static_cast<double>(x) * sx_, nx_); }
    int32_t CellY(float y) const { return Cell(static_cast<double>(y) * sy_, ny_); }
    size_t Index(int32_t ix, int32_t iy) const {
        return static_cast<size_t>(iy) * static_cast<size_t>(nx_) + static_cast<size_t>(ix);
    }
    size_t Count() const { return static_cast<size_t>(nx_) * static_cast<size_t>(ny_); }
    // The cell of a box's lower-left corner.
    size_t First(const SmallBox& box) const { return Index(CellX(box.min_x), CellY(box.min_y)); }

    // Calls fn(cell index) for every cell of the box, row by row.
    template <class Fn>
    void ForCells(const SmallBox& box, Fn&& fn) const {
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

// Lists of items by cell, compressed: the items of cell c are
// entries[starts[c]..starts[c + 1]), in the order of the items.
struct CellLists {
    std::vector<uint32_t> starts;
    std::vector<uint32_t> entries;

    // `cells_of(i, fn)` calls fn(cell) for each cell item i is listed in.
    template <class CellsOf>
    void Build(size_t cells, size_t count, CellsOf&& cells_of) {
        starts.assign(cells + 1, 0);
        uint64_t total = 0;
        for (size_t i = 0; i < count; ++i) {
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
        for (size_t i = 0; i < count; ++i) {
            cells_of(i, [&](size_t c) { entries[next[c]++] = static_cast<uint32_t>(i); });
        }
    }
};

// The triangles of a network that take part in the overlay (they cover area and reach the common
// box), copied in the order of their boxes' lower-left cells (in the network's order within a
// cell), with their vertices copied in the order of first use. Triangles near each other in the
// plane are then near each other in memory, whatever the order of the points file: the overlay
// reads them from the cache instead of from all over the store.
struct Arranged {
    std::vector<PointXYZ> points;
    std::vector<std::array<int32_t, 3>> corners;  // indices into `points`
    std::vector<SmallBox> boxes;
};

Arranged Arrange(const PointStore& store, const std::vector<Triangle>& triangles, const Box& box,
                 const Grid& grid, PredicateMode mode) {
    // Each vertex's cell and where it lies beyond the box, in one pass over the store in its
    // order: the pass over the triangles then reads these (9 bytes a vertex) instead of the
    // coordinates (24), which matters when the points file is in no spatial order. The cell of a
    // triangle's box's lower-left corner is that of its vertices' lowest cell column and row, the
    // cells being monotone in the coordinates.
    struct VertexCell {
        int32_t x, y;
    };
    const auto vertices = static_cast<size_t>(store.VertexCount()) + 1;
    std::vector<VertexCell> vertex_cell(vertices);
    std::vector<uint8_t> beyond(vertices);
    for (size_t i = 1; i < vertices; ++i) {
        const PointXYZ& p = store[static_cast<int32_t>(i)];
        const SmallBox at = grid.BoxOf(p, p, p);
        vertex_cell[i] = {grid.CellX(at.min_x), grid.CellY(at.min_y)};
        beyond[i] = static_cast<uint8_t>((p.X < box.min_x ? 1 : 0) | (p.X > box.max_x ? 2 : 0) |
                                         (p.Y < box.min_y ? 4 : 0) | (p.Y > box.max_y ? 8 : 0));
    }
    // The triangles in the order of those cells (a triangle with all its vertices beyond one
    // side of the box is left out), by counting.
    constexpr uint32_t kLeftOut = std::numeric_limits<uint32_t>::max();
    std::vector<uint32_t> cell_of(triangles.size(), kLeftOut);
    std::vector<uint32_t> starts(grid.Count() + 1, 0);
    for (size_t i = 0; i < triangles.size(); ++i) {
        const Triangle& t = triangles[i];
        const auto a = static_cast<size_t>(t.P1);
        const auto b = static_cast<size_t>(t.P2);
        const auto c = static_cast<size_t>(t.P3);
        if ((beyond[a] & beyond[b] & beyond[c]) != 0) continue;
        cell_of[i] = static_cast<uint32_t>(
            grid.Index(std::min({vertex_cell[a].x, vertex_cell[b].x, vertex_cell[c].x}),
                       std::min({vertex_cell[a].y, vertex_cell[b].y, vertex_cell[c].y})));
        ++starts[cell_of[i] + 1];
    }
    vertex_cell = {};
    beyond = {};
    for (size_t c = 1; c < starts.size(); ++c) starts[c] += starts[c - 1];
    // The triangles themselves are moved, so that the copies below read them in order.
    std::vector<Triangle> order(starts.back());
    for (size_t i = 0; i < triangles.size(); ++i) {
        if (cell_of[i] != kLeftOut) order[starts[cell_of[i]]++] = triangles[i];
    }
    cell_of = {};
    starts = {};

    // The copies, leaving out the triangles that cover no area.
    Arranged arranged;
    arranged.corners.reserve(order.size());
    arranged.boxes.reserve(order.size());
    arranged.points.reserve(order.size() / 2 + 3);
    std::vector<int32_t> index(vertices, -1);
    const auto copy = [&](int32_t entry) {
        int32_t& i = index[static_cast<size_t>(entry)];
        if (i < 0) {
            i = static_cast<int32_t>(arranged.points.size());
            arranged.points.push_back(store[entry]);
        }
        return i;
    };
    for (const Triangle& t : order) {
        const PointXYZ& a = store[t.P1];
        const PointXYZ& b = store[t.P2];
        const PointXYZ& c = store[t.P3];
        if (Side(a, b, c, mode) <= 0) continue;
        arranged.corners.push_back({copy(t.P1), copy(t.P2), copy(t.P3)});
        arranged.boxes.push_back(grid.BoxOf(a, b, c));
    }
    return arranged;
}

// A triangle's three stored vertices, copied once.
struct Corners {
    std::array<PointXYZ, 3> v;

    Corners(const Arranged& network, size_t i)
        : v{network.points[static_cast<size_t>(network.corners[i][0])],
            network.points[static_cast<size_t>(network.corners[i][1])],
            network.points[static_cast<size_t>(network.corners[i][2])]} {}
};

// The triangles across each edge of an arranged network: across[i][e] is the triangle across
// the edge from corner e to corner e + 1 of triangle i, -1 where there is none. A network is
// simple when every directed edge is in one triangle and its reverse in at most one other, as
// in a triangulation whose triangles all turn counter-clockwise; a LandXML surface need not
// be, and is then not walked.
struct Adjacency {
    std::vector<std::array<int32_t, 3>> across;
    bool simple = true;
};

Adjacency AdjacencyOf(const Arranged& network) {
    const size_t count = network.corners.size();
    // The triangles at each vertex, compressed.
    std::vector<uint32_t> starts(network.points.size() + 1, 0);
    for (const auto& c : network.corners) {
        for (const int32_t v : c) ++starts[static_cast<size_t>(v) + 1];
    }
    for (size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
    std::vector<uint32_t> at(starts.back());
    {
        std::vector<uint32_t> next(starts.begin(), starts.end() - 1);
        for (size_t i = 0; i < count; ++i) {
            for (const int32_t v : network.corners[i]) {
                at[next[static_cast<size_t>(v)]++] = static_cast<uint32_t>(i);
            }
        }
    }
    Adjacency adjacency;
    adjacency.across.assign(count, {-1, -1, -1});
    for (size_t i = 0; i < count && adjacency.simple; ++i) {
        const auto& c = network.corners[i];
        for (int e = 0; e < 3; ++e) {
            if (adjacency.across[i][e] >= 0) continue;  // set from the other side
            const int32_t a = c[e];
            const int32_t b = c[e == 2 ? 0 : e + 1];
            // Another triangle at a has the edge from b to a when b comes just before a in it,
            // the same edge from a to b (an overlap) when b comes just after.
            int found = 0;
            const auto first = static_cast<size_t>(a);
            for (uint32_t k = starts[first]; k < starts[first + 1]; ++k) {
                const uint32_t j = at[k];
                if (j == i) continue;
                const auto& d = network.corners[j];
                const int f = d[0] == a ? 0 : (d[1] == a ? 1 : 2);
                if (d[f == 2 ? 0 : f + 1] == b) adjacency.simple = false;
                if (d[f == 0 ? 2 : f - 1] == b) {
                    if (++found > 1 || adjacency.across[j][f == 0 ? 2 : f - 1] >= 0) {
                        adjacency.simple = false;
                    }
                    adjacency.across[i][e] = static_cast<int32_t>(j);
                    adjacency.across[j][f == 0 ? 2 : f - 1] = static_cast<int32_t>(i);
                }
            }
        }
    }
    return adjacency;
}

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

// The signs of Orient2D(tri[k], tri[k + 1], p[m]), vertex m of `p` against the line of edge k of
// `tri`, into side[k][m]. A pair of triangles takes up to eighteen of these tests, most of them
// far from zero, so the predicate's double filter is written here, where it is inlined and
// vectorised without a branch a test: the formula and the error bound are the predicate's own,
// so each sign is the one it gives. A value within the bound, and coordinates that call for the
// fault checks, go to the predicate itself, which decides exactly.
void Sides(const std::array<PointXYZ, 3>& tri, const std::array<PointXYZ, 3>& p, int (&side)[3][3],
           PredicateMode mode) {
    bool unsure = true;
    if (mode.filter && !mode.check_faults) {
        unsure = false;
        for (int k = 0; k < 3; ++k) {
            const PointXYZ& a = tri[k];
            const PointXYZ& b = tri[k == 2 ? 0 : k + 1];
            const double dx = b.X - a.X;
            const double dy = b.Y - a.Y;
            for (int m = 0; m < 3; ++m) {
                const double left = dx * (p[m].Y - a.Y);
                const double right = (p[m].X - a.X) * dy;
                const double det = left - right;
                const double bound =
                    predicates_detail::kOrientBound * (std::fabs(left) + std::fabs(right));
                side[k][m] = (det > bound) - (-det > bound);
                unsure = unsure || side[k][m] == 0;
            }
        }
    }
    if (!unsure) return;
    for (int k = 0; k < 3; ++k) {
        for (int m = 0; m < 3; ++m) {
            if (mode.check_faults || !mode.filter || side[k][m] == 0) {
                side[k][m] = Orient2D(tri[k], tri[k == 2 ? 0 : k + 1], p[m], mode);
            }
        }
    }
}

// Whether the signs of Sides separate the two triangles (all three points on or outside one
// edge's line), and whether they put all three points inside or on the triangle.
bool Separated(const int (&side)[3][3]) {
    for (int k = 0; k < 3; ++k) {
        if (side[k][0] <= 0 && side[k][1] <= 0 && side[k][2] <= 0) return true;
    }
    return false;
}
bool Inside(const int (&side)[3][3]) {
    int lowest = 1;
    for (int k = 0; k < 3; ++k) {
        for (int m = 0; m < 3; ++m) lowest = std::min(lowest, side[k][m]);
    }
    return lowest >= 0;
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

    // The cell of the survey triangle and `b`, into the survey triangle's sums. Returns whether
    // their interiors meet.
    bool Add(const Corners& b) {
        const Corners& t = *t_;
        // side[k][m]: vertex m of the survey triangle against the line of the base's edge k
        // (from its vertex k to k + 1), positive to the left, that is inside.
        int side[3][3];
        Sides(b.v, t.v, side, mode_);
        if (Separated(side)) return false;
        // A survey triangle inside the base's meets it; otherwise the base's vertices against
        // the survey triangle's edges may still separate them, or find the base inside.
        const bool t_inside = Inside(side);
        bool b_inside = false;
        if (!t_inside) {
            int b_side[3][3];
            Sides(t.v, b.v, b_side, mode_);
            if (Separated(b_side)) return false;
            b_inside = Inside(b_side);
        }
        ++local_cells_;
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
            ++local_clipped_;
            n = Clip(b, side, cell);
        }
        if (n < 3) return true;
        Polygon polygon;
        polygon.n = n;
        for (int i = 0; i < n; ++i) {
            polygon.x[i] = cell[i].x;
            polygon.y[i] = cell[i].y;
            polygon.d[i] = SurveyZ(cell[i], t, t_plane_) - BaseZ(cell[i], b, b_plane);
        }
        Integrate(polygon);
        return true;
    }

    // Adds the sums of the survey triangle's cells to the totals; called after its last pair.
    void Flush() {
        sums_.AddCells(local_);
        stats_.cells += local_cells_;
        stats_.clipped += local_clipped_;
        Discard();
    }
    // Forgets the survey triangle's cells so far, to take its pairs again another way.
    void Discard() {
        local_ = CellSums{};
        local_cells_ = 0;
        local_clipped_ = 0;
    }

  private:
    // A convex cell in local coordinates and d at its vertices.
    struct Polygon {
        int n = 0;
        std::array<double, 10> x, y, d;
    };

    // The cell's figures into the survey triangle's sums. Where d keeps one sign (or is 0) over
    // the cell, its integral is the fan's: each triangle from vertex 0 adds its area times the
    // mean of its three d. Where d changes sign, the cell is split along d = 0 first, at points
    // interpolated between vertices of strictly opposite signs, into the part where d >= 0 and
    // the part where d <= 0, both convex.
    void Integrate(const Polygon& cell) {
        bool above = false;
        bool below = false;
        for (int i = 0; i < cell.n; ++i) {
            above = above || cell.d[i] > 0.0;
            below = below || cell.d[i] < 0.0;
        }
        if (!(above && below)) {
            AddPart(cell, above, below);
            return;
        }
        Polygon upper, lower;
        for (int i = 0; i < cell.n; ++i) {
            const int j = i + 1 == cell.n ? 0 : i + 1;
            const double di = cell.d[i];
            const double dj = cell.d[j];
            if (di >= 0.0) Push(upper, cell.x[i], cell.y[i], di);
            if (di <= 0.0) Push(lower, cell.x[i], cell.y[i], di);
            if ((di > 0.0 && dj < 0.0) || (di < 0.0 && dj > 0.0)) {
                const double f = di / (di - dj);
                const double x = cell.x[i] + f * (cell.x[j] - cell.x[i]);
                const double y = cell.y[i] + f * (cell.y[j] - cell.y[i]);
                Push(upper, x, y, 0.0);
                Push(lower, x, y, 0.0);
            }
        }
        AddPart(upper, true, false);
        AddPart(lower, false, true);
    }

    static void Push(Polygon& p, double x, double y, double d) {
        p.x[p.n] = x;
        p.y[p.n] = y;
        p.d[p.n] = d;
        ++p.n;
    }

    // A part where d is >= 0 (`above`), <= 0 (`below`) or 0.
    void AddPart(const Polygon& p, bool above, bool below) {
        double area = 0.0;
        double volume = 0.0;
        for (int i = 1; i + 1 < p.n; ++i) {
            const double a = Cross(p.x[0], p.y[0], p.x[i], p.y[i], p.x[i + 1], p.y[i + 1]);
            // A sliver that rounding turned round adds nothing.
            if (a <= 0.0) continue;
            area += a;
            volume += a * (p.d[0] + p.d[i] + p.d[i + 1]);
        }
        // The cross products are twice the areas; the mean of three d a third of their sum.
        area *= 0.5;
        volume = volume / 6.0;
        local_.area += area;
        if (above) {
            local_.cut += volume;
            local_.cut_area += area;
        } else if (below) {
            local_.fill -= volume;
            local_.fill_area += area;
        }
    }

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
        std::array<CellVertex, 9> other;
        std::array<CellVertex, 9>* in = &other;
        std::array<CellVertex, 9>* to = &out;
        int n = 3;
        for (int m = 0; m < 3; ++m) {
            out[m] = {t.v[m].X - ox_, t.v[m].Y - oy_, m, StoredIndex(b, t.v[m])};
        }
        for (int k = 0; k < 3 && n >= 3; ++k) {
            // An edge with the whole survey triangle on its inner side cuts nothing: every
            // vertex clipping makes lies in the triangle.
            if (side[k][0] >= 0 && side[k][1] >= 0 && side[k][2] >= 0) continue;
            std::swap(in, to);
            const std::array<CellVertex, 9>& from = *in;
            const double ux = b.v[k].X - ox_;
            const double uy = b.v[k].Y - oy_;
            const double wx = b.v[k == 2 ? 0 : k + 1].X - ox_;
            const double wy = b.v[k == 2 ? 0 : k + 1].Y - oy_;
            std::array<double, 9> s;
            for (int i = 0; i < n; ++i) {
                double value = Cross(ux, uy, wx, wy, from[i].x, from[i].y);
                if (from[i].t >= 0) value = WithSign(value, side[k][from[i].t]);
                s[i] = value;
            }
            int count = 0;
            for (int i = 0; i < n; ++i) {
                const int j = i + 1 == n ? 0 : i + 1;
                if (s[i] >= 0.0) (*to)[count++] = from[i];
                if ((s[i] > 0.0 && s[j] < 0.0) || (s[i] < 0.0 && s[j] > 0.0)) {
                    const double f = s[i] / (s[i] - s[j]);
                    (*to)[count++] = {from[i].x + f * (from[j].x - from[i].x),
                                      from[i].y + f * (from[j].y - from[i].y), -1, -1};
                }
            }
            n = count;
        }
        if (to != &out) std::copy(to->begin(), to->begin() + n, out.begin());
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
    CellSums local_;
    int64_t local_cells_ = 0;
    int64_t local_clipped_ = 0;
    OverlayStats& stats_;
    const Corners* t_ = nullptr;
    double ox_ = 0.0, oy_ = 0.0;
    Plane t_plane_;
};

// Cells of the overlay's grid for each base triangle: a survey triangle's box then covers a few
// cells of a few base triangles each.
constexpr double kCellsPerTriangle = 0.5;

// Survey triangles a chunk of the overlay's work: enough to keep a thread busy for a while,
// few enough that the chunks spread over the threads.
constexpr size_t kChunk = 8192;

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

// A worker's scratch for the flood: the marks of the base triangles a survey triangle has
// looked at (the survey triangle's number), and the queue.
struct Worker {
    std::vector<uint32_t> seen;
    std::vector<int32_t> queue;
};

// The figures of one chunk of survey triangles.
struct ChunkResult {
    Accumulator sums;
    OverlayStats stats;
};

// The overlay of the arranged survey on the arranged base, chunk by chunk. Chunks are read only
// of the shared data and may run on several threads; each starts its walk afresh, so a chunk's
// figures do not depend on which thread takes it, or when.
class Overlay {
  public:
    Overlay(const Arranged& survey, const Arranged& base, const CellLists& base_cells,
            const Adjacency& adjacency, const Grid& grid, PredicateMode mode, bool walk)
        : survey_(survey),
          base_(base),
          base_cells_(base_cells),
          adjacency_(adjacency),
          grid_(grid),
          mode_(mode),
          walk_(walk && adjacency.simple) {}

    // The survey triangles begin..end.
    void Chunk(size_t begin, size_t end, Worker& worker, ChunkResult& result) const {
        if (walk_ && worker.seen.size() != base_.corners.size()) {
            worker.seen.assign(base_.corners.size(), kUnseen);
        }
        PairCells pairs(mode_, result.sums, result.stats);
        int32_t seed = -1;
        for (size_t k = begin; k < end; ++k) {
            const Corners t(survey_, k);
            const SmallBox& t_box = survey_.boxes[k];
            pairs.SetSurvey(t);
            if (!walk_ || !Flood(k, t, t_box, seed, worker, pairs, result.stats)) {
                pairs.Discard();
                ++result.stats.through_grid;
                ThroughGrid(t_box, pairs, result.stats);
            }
            pairs.Flush();
        }
    }

  private:
    static constexpr uint32_t kUnseen = std::numeric_limits<uint32_t>::max();
    static constexpr int kWalkSteps = 16;

    // The pairs of a survey triangle through the grid: every base triangle whose box meets its
    // box, each once.
    void ThroughGrid(const SmallBox& t_box, PairCells& pairs, OverlayStats& stats) const {
        const int32_t x0 = grid_.CellX(t_box.min_x);
        const int32_t x1 = grid_.CellX(t_box.max_x);
        const int32_t y0 = grid_.CellY(t_box.min_y);
        const int32_t y1 = grid_.CellY(t_box.max_y);
        for (int32_t iy = y0; iy <= y1; ++iy) {
            for (int32_t ix = x0; ix <= x1; ++ix) {
                const size_t cell = grid_.Index(ix, iy);
                for (uint32_t e = base_cells_.starts[cell]; e < base_cells_.starts[cell + 1]; ++e) {
                    const uint32_t b = base_cells_.entries[e];
                    const SmallBox& b_box = base_.boxes[b];
                    if (!t_box.Meets(b_box)) continue;
                    // A pair whose boxes share several cells is taken in one of them only.
                    if (grid_.CellX(std::max(t_box.min_x, b_box.min_x)) != ix ||
                        grid_.CellY(std::max(t_box.min_y, b_box.min_y)) != iy) {
                        continue;
                    }
                    ++stats.pairs_tested;
                    pairs.Add(Corners(base_, b));
                }
            }
        }
    }

    // Whether base triangle i holds (x, y), on its border included; otherwise `exit` is an edge
    // that has the point outside it, the first such from `first_edge` on. A search only, in
    // plain doubles: the triangle the search ends on is tested exactly.
    bool Holds(size_t i, double x, double y, int first_edge, int& exit) const {
        const auto& c = base_.corners[i];
        for (int k = 0; k < 3; ++k) {
            const int e = (k + first_edge) % 3;
            const PointXYZ& a = base_.points[static_cast<size_t>(c[e])];
            const PointXYZ& b = base_.points[static_cast<size_t>(c[e == 2 ? 0 : e + 1])];
            if (Cross(a.X, a.Y, b.X, b.Y, x, y) < 0.0) {
                exit = e;
                return false;
            }
        }
        return true;
    }

    // The base triangle that holds (x, y): a short walk from `from`, across the edge that has
    // the point outside it (starting at another edge each step keeps the walk from circling),
    // else the grid cell's triangles; -1 when neither finds one.
    int32_t Locate(int32_t from, double x, double y) const {
        int32_t at = from;
        for (int step = 0; at >= 0 && step < kWalkSteps; ++step) {
            int exit = -1;
            if (Holds(static_cast<size_t>(at), x, y, step, exit)) return at;
            at = adjacency_.across[static_cast<size_t>(at)][exit];
        }
        const PointXYZ p{x, y, 0.0};
        const SmallBox point = grid_.BoxOf(p, p, p);
        const size_t cell = grid_.First(point);
        for (uint32_t e = base_cells_.starts[cell]; e < base_cells_.starts[cell + 1]; ++e) {
            const uint32_t b = base_cells_.entries[e];
            int exit = -1;
            if (base_.boxes[b].Meets(point) && Holds(b, x, y, 0, exit)) {
                return static_cast<int32_t>(b);
            }
        }
        return -1;
    }

    // The walk: most survey triangles lie inside the base's network, away from its border.
    // From a base triangle that holds the survey triangle's centroid, found near the last one
    // (`seed`), the base triangles whose interiors meet the survey triangle's are flooded across
    // their shared edges; they are connected so, and all found, as long as no border edge of
    // the base comes near. Where one does (the survey triangle may meet the base in pieces), or
    // no base triangle holds the centroid, this returns false and the survey triangle is taken
    // through the grid instead.
    bool Flood(size_t k, const Corners& t, const SmallBox& t_box, int32_t& seed, Worker& worker,
               PairCells& pairs, OverlayStats& stats) const {
        const int32_t start = Locate(seed, (t.v[0].X + t.v[1].X + t.v[2].X) / 3.0,
                                     (t.v[0].Y + t.v[1].Y + t.v[2].Y) / 3.0);
        if (start < 0) return false;
        seed = start;
        const auto stamp = static_cast<uint32_t>(k);
        std::vector<int32_t>& queue = worker.queue;
        queue.clear();
        queue.push_back(start);
        worker.seen[static_cast<size_t>(start)] = stamp;
        ++stats.pairs_tested;
        if (!pairs.Add(Corners(base_, static_cast<size_t>(start)))) return false;
        for (size_t i = 0; i < queue.size(); ++i) {
            const auto b = static_cast<size_t>(queue[i]);
            for (int e = 0; e < 3; ++e) {
                const int32_t n = adjacency_.across[b][e];
                if (n < 0) {
                    const auto& c = base_.corners[b];
                    const PointXYZ& from = base_.points[static_cast<size_t>(c[e])];
                    const PointXYZ& to = base_.points[static_cast<size_t>(c[e == 2 ? 0 : e + 1])];
                    if (grid_.BoxOf(from, to, from).Meets(t_box)) return false;
                    continue;
                }
                const auto next = static_cast<size_t>(n);
                if (worker.seen[next] == stamp) continue;
                worker.seen[next] = stamp;
                if (!t_box.Meets(base_.boxes[next])) continue;
                ++stats.pairs_tested;
                if (pairs.Add(Corners(base_, next))) queue.push_back(n);
            }
        }
        return true;
    }

    const Arranged& survey_;
    const Arranged& base_;
    const CellLists& base_cells_;
    const Adjacency& adjacency_;
    const Grid& grid_;
    PredicateMode mode_;
    bool walk_;
};

CutFill CutFillBetween(const PointStore& points, const std::vector<Triangle>& triangles,
                       const PointStore& base_points, const std::vector<Triangle>& base_triangles,
                       const OverlayOptions& options, OverlayStats* stats) {
    OverlayStats local_stats;
    OverlayStats& counts = stats != nullptr ? *stats : local_stats;
    counts = OverlayStats{};
    const PredicateMode mode = ModeFor(points, base_points);
    const Box box = Intersection(VertexBox(points), VertexBox(base_points));
    Accumulator sums;
    if (box.Flat()) return sums.Result();

    const Grid grid(box, kCellsPerTriangle * static_cast<double>(base_triangles.size()));
    const Arranged base = Arrange(base_points, base_triangles, box, grid, mode);
    CellLists base_cells;
    base_cells.Build(grid.Count(), base.corners.size(),
                     [&](size_t i, auto&& fn) { grid.ForCells(base.boxes[i], fn); });
    const Adjacency adjacency = options.walk ? AdjacencyOf(base) : Adjacency{{}, false};
    const Arranged survey = Arrange(points, triangles, box, grid, mode);
    counts.grid_cells = static_cast<int64_t>(grid.Count());
    counts.grid_entries = static_cast<int64_t>(base_cells.entries.size());

    // Fixed chunks, whatever the count of threads, summed in their order: the figures are the
    // same for every count.
    const Overlay overlay(survey, base, base_cells, adjacency, grid, mode, options.walk);
    const size_t count = survey.corners.size();
    const size_t chunks = (count + kChunk - 1) / kChunk;
    std::vector<ChunkResult> results(chunks);
    const auto run_chunk = [&](size_t c, Worker& worker) {
        overlay.Chunk(c * kChunk, std::min(count, (c + 1) * kChunk), worker, results[c]);
    };
    const auto threads =
        static_cast<size_t>(std::clamp<int64_t>(options.threads, 1, static_cast<int64_t>(chunks)));
    if (threads <= 1) {
        Worker worker;
        for (size_t c = 0; c < chunks; ++c) run_chunk(c, worker);
    } else {
        std::atomic<size_t> next{0};
        std::vector<std::exception_ptr> failures(threads);
        std::vector<std::thread> pool;
        pool.reserve(threads);
        for (size_t i = 0; i < threads; ++i) {
            pool.emplace_back([&, i] {
                try {
                    Worker worker;
                    for (size_t c = next++; c < chunks; c = next++) run_chunk(c, worker);
                } catch (...) {
                    // The other threads run out of chunks too; the error is thrown after.
                    next = chunks;
                    failures[i] = std::current_exception();
                }
            });
        }
        for (std::thread& thread : pool) thread.join();
        for (const std::exception_ptr& failure : failures) {
            if (failure) std::rethrow_exception(failure);
        }
    }
    for (const ChunkResult& result : results) {
        sums.AddChunk(result.sums);
        counts.pairs_tested += result.stats.pairs_tested;
        counts.cells += result.stats.cells;
        counts.clipped += result.stats.clipped;
        counts.through_grid += result.stats.through_grid;
    }
    return sums.Result();
}

}  // namespace morvex::volume
