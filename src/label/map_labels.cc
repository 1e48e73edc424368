#include "label/map_labels.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>

#include "cad/connect_cad.h"
#include "label/label_contours.h"
#include "util/arctangent.h"
#include "util/checked.h"
#include "util/numbers.h"

namespace morvex {
namespace {

// Bounds on the work whatever the extents and the text height: the cells of an index (a few
// bytes each), the positions tried along one line (a text tiny against its line is tried at
// coarser steps) and the labels of one line.
constexpr double kMaxCells = 4194304.0;
constexpr double kMaxPositions = 16384.0;
constexpr double kMaxLabelsPerLine = 4096.0;
// Places along a polyline where the TIN is sampled for its higher side.
constexpr int kUphillSamples = 9;

double PieceLength(const Vertex2D& a, const Vertex2D& b) {
    const double dx = b.X - a.X;
    const double dy = b.Y - a.Y;
    return std::sqrt(dx * dx + dy * dy);
}

// The half extents of a box's axis-parallel bounds.
double HalfExtentX(const TextBox& b) {
    return b.half_width * std::fabs(b.ux) + b.half_height * std::fabs(b.uy);
}
double HalfExtentY(const TextBox& b) {
    return b.half_width * std::fabs(b.uy) + b.half_height * std::fabs(b.ux);
}

// True when `axis` separates the two boxes (their projections at most touch).
bool Separates(double nx, double ny, const TextBox& a, const TextBox& b) {
    const double d = (b.cx - a.cx) * nx + (b.cy - a.cy) * ny;
    const double ra = a.half_width * std::fabs(a.ux * nx + a.uy * ny) +
                      a.half_height * std::fabs(-a.uy * nx + a.ux * ny);
    const double rb = b.half_width * std::fabs(b.ux * nx + b.uy * ny) +
                      b.half_height * std::fabs(-b.uy * nx + b.ux * ny);
    return std::fabs(d) >= ra + rb;
}

// A uniform grid of square cells over a rectangle; positions outside it fall in its border
// cells, so that what lies outside is still found by a search that reaches outside.
class Grid {
  public:
    Grid() = default;
    // Cells of side at least `cell` over [x0, x1] x [y0, y1], coarser where that would make more
    // than `max_cells`.
    Grid(double x0, double y0, double x1, double y1, double cell, double max_cells) {
        const double width = std::max(x1 - x0, 0.0);
        const double height = std::max(y1 - y0, 0.0);
        if (!(cell > 0.0) || !std::isfinite(cell)) cell = std::max({width, height, 1.0});
        const double fitting = std::sqrt(width * height / max_cells);
        if (fitting > cell) cell = fitting;
        x0_ = x0;
        y0_ = y0;
        inverse_ = 1.0 / cell;
        nx_ = Count(width * inverse_, max_cells);
        ny_ = Count(height * inverse_, std::max(1.0, max_cells / nx_));
    }

    int32_t Cells() const { return nx_ * ny_; }
    int32_t Column(double x) const { return Clamp((x - x0_) * inverse_, nx_); }
    int32_t Row(double y) const { return Clamp((y - y0_) * inverse_, ny_); }
    int32_t Cell(int32_t column, int32_t row) const { return row * nx_ + column; }

    // Calls visit(cell) for each cell that the bounds [x0, x1] x [y0, y1] touch.
    template <typename Visit>
    void ForCells(double x0, double y0, double x1, double y1, const Visit& visit) const {
        const int32_t c0 = Column(x0), c1 = Column(x1);
        const int32_t r0 = Row(y0), r1 = Row(y1);
        for (int32_t r = r0; r <= r1; ++r) {
            for (int32_t c = c0; c <= c1; ++c) visit(Cell(c, r));
        }
    }

  private:
    static int32_t Count(double cells, double most) {
        const double n = std::ceil(cells);
        if (!(n >= 1.0)) return 1;
        return static_cast<int32_t>(std::min(n, most));
    }
    static int32_t Clamp(double at, int32_t n) {
        const double cell = std::floor(at);
        if (!(cell >= 0.0)) return 0;  // also NaN
        if (cell >= static_cast<double>(n)) return n - 1;
        return static_cast<int32_t>(cell);
    }

    double x0_ = 0.0;
    double y0_ = 0.0;
    double inverse_ = 1.0;
    int32_t nx_ = 1;
    int32_t ny_ = 1;
};

// Pieces first..last of polyline `polyline` (0-based piece k joins vertices k and k + 1), all
// touching one cell.
struct PieceRun {
    int32_t polyline;
    int32_t first;
    int32_t last;
};

// The pieces of every polyline by cell, as runs, in one array (cell by cell, each cell's runs
// in polyline and piece order).
class PieceIndex {
  public:
    PieceIndex(const std::vector<ContourPolyline>& polylines, const Grid& grid) : grid_(grid) {
        // The runs as the walk along each polyline meets them, then sorted into cells by
        // counting. A piece in one cell continues the run of the piece before it when that is
        // in the same cell; a piece across cells (rare: pieces are far shorter than cells) is
        // a run of its own in each. Each vertex's cell is found once, as the end of one piece
        // and the start of the next.
        struct Found {
            int32_t cell;
            PieceRun run;
        };
        std::vector<Found> found;
        for (size_t p = 0; p < polylines.size(); ++p) {
            const std::vector<Vertex2D>& v = polylines[p].Pts;
            if (v.size() < 2) continue;
            const auto polyline = static_cast<int32_t>(p);
            int32_t column = grid.Column(v[0].X);
            int32_t row = grid.Row(v[0].Y);
            int32_t open_cell = -1;
            int32_t open_first = 0;
            const auto close = [&](int32_t last) {
                if (open_cell >= 0) found.push_back({open_cell, {polyline, open_first, last}});
                open_cell = -1;
            };
            const auto pieces = static_cast<int32_t>(v.size()) - 1;
            for (int32_t k = 0; k < pieces; ++k) {
                const int32_t next_column = grid.Column(v[static_cast<size_t>(k) + 1].X);
                const int32_t next_row = grid.Row(v[static_cast<size_t>(k) + 1].Y);
                if (next_column == column && next_row == row) {
                    const int32_t cell = grid.Cell(column, row);
                    if (cell != open_cell) {
                        close(k - 1);
                        open_cell = cell;
                        open_first = k;
                    }
                } else {
                    close(k - 1);
                    for (int32_t r = std::min(row, next_row); r <= std::max(row, next_row); ++r) {
                        for (int32_t c = std::min(column, next_column);
                             c <= std::max(column, next_column); ++c) {
                            found.push_back({grid.Cell(c, r), {polyline, k, k}});
                        }
                    }
                }
                column = next_column;
                row = next_row;
            }
            close(pieces - 1);
        }
        const auto cells = static_cast<size_t>(grid.Cells());
        start_.assign(cells + 1, 0);
        for (const Found& f : found) ++start_[static_cast<size_t>(f.cell) + 1];
        for (size_t c = 0; c < cells; ++c) start_[c + 1] += start_[c];
        runs_.resize(found.size());
        std::vector<size_t> next(start_.begin(), start_.end() - 1);
        for (const Found& f : found) runs_[next[static_cast<size_t>(f.cell)]++] = f.run;
    }

    // Calls visit(run) for each run in a cell that the bounds touch; a run in several of them
    // comes once for each.
    template <typename Visit>
    void ForRuns(double x0, double y0, double x1, double y1, const Visit& visit) const {
        grid_.ForCells(x0, y0, x1, y1, [&](int32_t cell) {
            const auto c = static_cast<size_t>(cell);
            for (size_t i = start_[c]; i < start_[c + 1]; ++i) visit(runs_[i]);
        });
    }

  private:
    const Grid& grid_;
    std::vector<size_t> start_;
    std::vector<PieceRun> runs_;
};

// The boxes placed so far, by cell: a list per cell threaded through one array, since boxes
// arrive one at a time and most cells hold none.
class BoxIndex {
  public:
    explicit BoxIndex(const Grid& grid)
        : grid_(grid), head_(static_cast<size_t>(grid.Cells()), -1) {}

    void Add(const TextBox& box) {
        const auto id = static_cast<int32_t>(boxes_.size());
        boxes_.push_back(box);
        const double ex = HalfExtentX(box);
        const double ey = HalfExtentY(box);
        grid_.ForCells(box.cx - ex, box.cy - ey, box.cx + ex, box.cy + ey, [&](int32_t cell) {
            entries_.push_back({id, head_[static_cast<size_t>(cell)]});
            head_[static_cast<size_t>(cell)] = static_cast<int32_t>(entries_.size()) - 1;
        });
    }

    bool Overlaps(const TextBox& box) const {
        const double ex = HalfExtentX(box);
        const double ey = HalfExtentY(box);
        bool found = false;
        grid_.ForCells(box.cx - ex, box.cy - ey, box.cx + ex, box.cy + ey, [&](int32_t cell) {
            for (int32_t e = head_[static_cast<size_t>(cell)]; e >= 0 && !found;
                 e = entries_[static_cast<size_t>(e)].next) {
                const Entry& entry = entries_[static_cast<size_t>(e)];
                found = BoxesOverlap(box, boxes_[static_cast<size_t>(entry.box)]);
            }
        });
        return found;
    }

    const std::vector<TextBox>& Boxes() const { return boxes_; }

  private:
    struct Entry {
        int32_t box;
        int32_t next;
    };
    const Grid& grid_;
    std::vector<int32_t> head_;
    std::vector<Entry> entries_;
    std::vector<TextBox> boxes_;
};

// The TIN's ground: the elevation at a plan position, from the plane of the triangle holding
// it. Triangles are found through a grid of their bounds.
class Ground {
  public:
    Ground(const PointStore& points, const TinState& tin) : points_(points), tin_(tin) {
        const int32_t count = tin.TriangleCount();
        if (count == 0) return;
        // The kept triangles' corners are points, never the super vertices beyond them.
        double x0 = std::numeric_limits<double>::infinity(), y0 = x0;
        double x1 = -x0, y1 = -x0;
        for (int32_t i = 1; i <= points.PointCount(); ++i) {
            x0 = std::min(x0, points[i].X);
            y0 = std::min(y0, points[i].Y);
            x1 = std::max(x1, points[i].X);
            y1 = std::max(y1, points[i].Y);
        }
        // About eight triangles a cell: a triangle then touches one or two cells, which keeps
        // the index cheap to build, and the few places sampled test a few more triangles.
        const double cells = std::min(kMaxCells, std::max(1.0, count / 8.0));
        grid_ = Grid(x0, y0, x1, y1, std::sqrt((x1 - x0) * (y1 - y0) / cells), cells);
        // Each point's cell once; a triangle's cells are those between its corners' cells.
        const int32_t entries = points.Size();
        std::vector<int32_t> columns(static_cast<size_t>(entries) + 1, 0);
        std::vector<int32_t> rows(static_cast<size_t>(entries) + 1, 0);
        for (int32_t i = 1; i <= entries; ++i) {
            columns[static_cast<size_t>(i)] = grid_.Column(points[i].X);
            rows[static_cast<size_t>(i)] = grid_.Row(points[i].Y);
        }
        start_.assign(static_cast<size_t>(grid_.Cells()) + 1, 0);
        std::vector<size_t> next;
        for (int pass = 0; pass < 2; ++pass) {
            if (pass == 1) {
                for (size_t c = 0; c + 1 < start_.size(); ++c) start_[c + 1] += start_[c];
                triangles_.resize(start_.back());
                next.assign(start_.begin(), start_.end() - 1);
            }
            for (int32_t t = 0; t < count; ++t) {
                const Triangle& tri = tin.Triangles[static_cast<size_t>(t)];
                const auto a = static_cast<size_t>(tri.P1);
                const auto b = static_cast<size_t>(tri.P2);
                const auto c = static_cast<size_t>(tri.P3);
                const int32_t c0 = std::min({columns[a], columns[b], columns[c]});
                const int32_t c1 = std::max({columns[a], columns[b], columns[c]});
                const int32_t r0 = std::min({rows[a], rows[b], rows[c]});
                const int32_t r1 = std::max({rows[a], rows[b], rows[c]});
                for (int32_t r = r0; r <= r1; ++r) {
                    for (int32_t col = c0; col <= c1; ++col) {
                        const auto cell = static_cast<size_t>(grid_.Cell(col, r));
                        if (pass == 0) {
                            ++start_[cell + 1];
                        } else {
                            triangles_[next[cell]++] = t;
                        }
                    }
                }
            }
        }
    }

    // The ground's elevation at (x, y); nothing outside the network.
    std::optional<double> At(double x, double y) const {
        if (triangles_.empty()) return std::nullopt;
        const auto cell = static_cast<size_t>(grid_.Cell(grid_.Column(x), grid_.Row(y)));
        for (size_t i = start_[cell]; i < start_[cell + 1]; ++i) {
            const Triangle& tri = tin_.Triangles[static_cast<size_t>(triangles_[i])];
            const PointXYZ& a = points_[tri.P1];
            const PointXYZ& b = points_[tri.P2];
            const PointXYZ& c = points_[tri.P3];
            const double area = (b.X - a.X) * (c.Y - a.Y) - (b.Y - a.Y) * (c.X - a.X);
            if (area == 0.0) continue;
            const double wa = ((b.X - x) * (c.Y - y) - (b.Y - y) * (c.X - x)) / area;
            const double wb = ((c.X - x) * (a.Y - y) - (c.Y - y) * (a.X - x)) / area;
            const double wc = 1.0 - wa - wb;
            // A point on a shared edge may go to either triangle: both give the same height
            // up to rounding, and the caller only compares heights well apart.
            constexpr double kSlack = -1e-9;
            if (wa >= kSlack && wb >= kSlack && wc >= kSlack) return wa * a.Z + wb * b.Z + wc * c.Z;
        }
        return std::nullopt;
    }

  private:
    const PointStore& points_;
    const TinState& tin_;
    Grid grid_;
    std::vector<size_t> start_;
    std::vector<int32_t> triangles_;
};

// The angle of (dx, dy) in (-pi, pi], from Arctangent so that every platform gets its bits.
double AngleOfVector(double dx, double dy) {
    if (dx == 0.0) return dy >= 0.0 ? kLabelPi / 2 : -kLabelPi / 2;
    double angle = Arctangent(dy / dx);
    if (dx < 0.0) angle += dy >= 0.0 ? kLabelPi : -kLabelPi;
    return angle;
}

// Which side of a polyline is higher, as seen along its vertex order.
enum class HigherSide { kLeft, kRight, kUnknown };

HigherSide HigherSideOf(const ContourPolyline& polyline, const PolylineWalk& walk, double height,
                        const Ground& ground) {
    const double length = walk.Length();
    int votes = 0;
    const double half_chord = std::min(height, length / 4.0);
    for (int i = 0; i < kUphillSamples; ++i) {
        const double s = length * (i + 0.5) / kUphillSamples;
        const Vertex2D p = walk.At(s);
        const Vertex2D a = walk.At(s - half_chord);
        const Vertex2D b = walk.At(s + half_chord);
        const double dx = b.X - a.X;
        const double dy = b.Y - a.Y;
        const double norm = std::sqrt(dx * dx + dy * dy);
        if (!(norm > 0.0)) continue;
        // The left normal, one text height long.
        const double nx = -dy / norm * height;
        const double ny = dx / norm * height;
        const std::optional<double> left = ground.At(p.X + nx, p.Y + ny);
        const std::optional<double> right = ground.At(p.X - nx, p.Y - ny);
        double higher_left = 0.0;
        if (left && right) {
            higher_left = *left - *right;
        } else if (left) {
            higher_left = *left - polyline.Z;
        } else if (right) {
            higher_left = polyline.Z - *right;
        }
        if (higher_left > 0.0) ++votes;
        if (higher_left < 0.0) --votes;
    }
    if (votes > 0) return HigherSide::kLeft;
    if (votes < 0) return HigherSide::kRight;
    return HigherSide::kUnknown;
}

// The label's rotation for a box along (ux, uy) on a line whose higher side is `side` (along
// the line's vertex order; `forward` when the box's direction is that order's).
double UphillRotation(double ux, double uy, HigherSide side) {
    double angle = AngleOfVector(ux, uy);
    // The text's top is the left of its baseline: reading along the box direction puts it on
    // the higher side when that side is on the left.
    bool turn = false;
    switch (side) {
        case HigherSide::kLeft:
            break;
        case HigherSide::kRight:
            turn = true;
            break;
        case HigherSide::kUnknown:
            turn = ux < 0.0 || (ux == 0.0 && uy < 0.0);
            break;
    }
    if (turn) angle += angle > 0.0 ? -kLabelPi : kLabelPi;
    return angle;
}

// True when the part of a polyline's own piece from a (at arc a0) to b (at arc a1) that lies
// outside the stretch [lo, hi] under its label crosses the label's box; on a closed line of
// length `turn` (0 for an open one) the stretch is also taken a turn before and after. The
// piece is cut where the stretch ends, so that a long piece reaching out of it still counts.
bool OwnPieceCrosses(const TextBox& box, const Vertex2D& a, const Vertex2D& b, double a0, double a1,
                     double lo, double hi, double turn) {
    // The stretch's copies clipped to the piece, in arc order.
    double cut[3][2];
    int cuts = 0;
    for (const double shift : {-turn, 0.0, turn}) {
        if (shift != 0.0 && turn <= 0.0) continue;
        const double c0 = std::max(a0, lo + shift);
        const double c1 = std::min(a1, hi + shift);
        if (c0 <= c1) {
            cut[cuts][0] = c0;
            cut[cuts][1] = c1;
            ++cuts;
        }
    }
    const double length = a1 - a0;
    if (!(length > 0.0)) {
        return cuts == 0 && SegmentCrossesBox(box, a.X, a.Y, b.X, b.Y);
    }
    const auto crosses = [&](double from, double to) {
        if (!(from < to)) return false;
        const double t0 = (from - a0) / length;
        const double t1 = (to - a0) / length;
        return SegmentCrossesBox(box, a.X + t0 * (b.X - a.X), a.Y + t0 * (b.Y - a.Y),
                                 a.X + t1 * (b.X - a.X), a.Y + t1 * (b.Y - a.Y));
    };
    double from = a0;
    for (int i = 0; i < cuts; ++i) {
        if (crosses(from, cut[i][0])) return true;
        from = std::max(from, cut[i][1]);
    }
    return crosses(from, a1);
}

// The distance between positions s and t along a line, round a closed one the shorter way.
double ArcDistance(double s, double t, double length, bool closed) {
    double d = std::fabs(s - t);
    if (closed) {
        d = std::fmod(d, length);
        d = std::min(d, length - d);
    }
    return d;
}

// Calls visit(s) for positions from `from` outward, alternately after and before it, every
// `step`, within [lo, hi]; on a closed line of length `length` over one turn at most. Stops at
// the first position for which visit returns true, and returns whether there was one.
template <typename Visit>
bool Outward(double from, double lo, double hi, double step, bool closed, double length,
             const Visit& visit) {
    if (!(lo <= hi)) return false;
    const double reach = closed ? length / 2.0 : std::max(hi - from, from - lo);
    if (!(step > 0.0)) return false;
    if (from >= lo && from <= hi && visit(from)) return true;
    for (int64_t k = 1;; ++k) {
        const double offset = static_cast<double>(k) * step;
        if (!(offset <= reach)) return false;
        const double after = from + offset;
        const double before = from - offset;
        if (after <= hi && visit(after)) return true;
        // Half a turn on from each side of a closed line is the same place: only once.
        if (before >= lo && (!closed || offset < length / 2.0) && visit(before)) return true;
    }
}

// The step between positions tried on a line of length `length`: kPositionStep heights, or
// coarser where that would make more than kMaxPositions positions along the line.
double PositionStep(double length, double height) {
    return std::max(kPositionStep * height, length / kMaxPositions);
}

// The label count of a polyline of length `length`: one per kHeightsPerLabel heights, at least
// one and at most kMaxLabelsPerLine.
int64_t LabelSlots(double length, double height) {
    const double slots = std::floor(length / (kHeightsPerLabel * height));
    if (!(slots >= 1.0)) return 1;
    return static_cast<int64_t>(std::min(slots, kMaxLabelsPerLine));
}

// The range of label centres on a line: within width / 2 of an open line's ends.
void CentreRange(const PolylineWalk& walk, double width, double& lo, double& hi) {
    if (walk.Closed()) {
        lo = -std::numeric_limits<double>::infinity();
        hi = std::numeric_limits<double>::infinity();
    } else {
        lo = width / 2.0;
        hi = walk.Length() - width / 2.0;
    }
}

// Calls visit(s) for the positions a polyline's first label tries, in order (see
// FirstLabelPositions), until it returns true.
template <typename Visit>
void ForFirstLabelPositions(const PolylineWalk& walk, double width, double height,
                            const Visit& visit) {
    const double length = walk.Length();
    if (!(length >= kMinLengthInTexts * width) || !(length > 0.0)) return;
    const int64_t slots = LabelSlots(length, height);
    const double middle =
        (static_cast<double>((slots - 1) / 2) + 0.5) * length / static_cast<double>(slots);
    double lo = 0.0, hi = 0.0;
    CentreRange(walk, width, lo, hi);
    Outward(middle, lo, hi, PositionStep(length, height), walk.Closed(), length, visit);
}

// The map style's placement of contour labels.
class Placer {
  public:
    Placer(const std::vector<ContourPolyline>& polylines, const PointStore& points,
           const TinState& tin, double height, cad::Document* doc)
        : polylines_(polylines), points_(points), tin_(tin), height_(height), doc_(doc) {}

    std::vector<TextBox> Place() {
        texts_.reserve(polylines_.size());
        double widest = 0.0;
        double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
        size_t pieces = 0;
        for (const ContourPolyline& polyline : polylines_) {
            texts_.push_back(ElevationText(polyline.Z));
            widest = std::max(widest, TextWidth(texts_.back(), height_));
            for (const Vertex2D& v : polyline.Pts) {
                x0 = std::min(x0, v.X);
                y0 = std::min(y0, v.Y);
                x1 = std::max(x1, v.X);
                y1 = std::max(y1, v.Y);
            }
            pieces += polyline.Pts.size();
        }
        if (pieces == 0) return {};
        // Cells about a label's bounds across: a box then touches a few cells, and a cell
        // holds a few crossings of lines as dense as labels can stand.
        const double cells = std::min(kMaxCells, 4.0 * static_cast<double>(pieces) + 16.0);
        grid_ = Grid(x0, y0, x1, y1, widest + height_, cells);
        pieces_.emplace(polylines_, grid_);
        boxes_.emplace(grid_);
        labels_of_.assign(polylines_.size(), {});
        sides_.assign(polylines_.size(), std::nullopt);

        // First labels, then the further ones of long polylines.
        for (size_t p = 0; p < polylines_.size(); ++p) PlaceFirst(p);
        for (size_t p = 0; p < polylines_.size(); ++p) PlaceFurther(p);
        return boxes_->Boxes();
    }

  private:
    void PlaceFirst(size_t p) {
        const PolylineWalk walk(polylines_[p]);
        const double width = TextWidth(texts_[p], height_);
        ForFirstLabelPositions(walk, width, height_,
                               [&](double s) { return TryAt(p, walk, s, width); });
    }

    void PlaceFurther(size_t p) {
        if (labels_of_[p].empty()) return;
        const PolylineWalk walk(polylines_[p]);
        const double width = TextWidth(texts_[p], height_);
        const double length = walk.Length();
        const int64_t slots = LabelSlots(length, height_);
        if (slots < 2) return;
        double lo = 0.0, hi = 0.0;
        CentreRange(walk, width, lo, hi);
        const double slot_length = length / static_cast<double>(slots);
        // The label in each slot, by its position along the line. A slot is at least
        // kHeightsPerLabel heights long, so only the labels of the slots beside one can be too
        // close to it.
        std::vector<std::optional<double>> in_slot(static_cast<size_t>(slots));
        const auto slot_of = [&](double at) {
            const double i = std::floor(at / slot_length);
            return static_cast<size_t>(std::clamp(i, 0.0, static_cast<double>(slots - 1)));
        };
        in_slot[slot_of(labels_of_[p].front())] = labels_of_[p].front();
        for (int64_t i = 0; i < slots; ++i) {
            if (in_slot[static_cast<size_t>(i)]) continue;
            const double slot_lo = std::max(lo, static_cast<double>(i) * slot_length);
            const double slot_hi = std::min(hi, static_cast<double>(i + 1) * slot_length);
            const double middle = (static_cast<double>(i) + 0.5) * slot_length;
            std::vector<double> beside;
            for (const int64_t j : {i - 1, i + 1}) {
                const int64_t k = walk.Closed() ? (j + slots) % slots : j;
                if (k >= 0 && k < slots && in_slot[static_cast<size_t>(k)]) {
                    beside.push_back(*in_slot[static_cast<size_t>(k)]);
                }
            }
            Outward(middle, slot_lo, slot_hi, PositionStep(length, height_), false, length,
                    [&](double s) {
                        for (const double at : beside) {
                            if (ArcDistance(s, at, length, walk.Closed()) <
                                kHeightsPerLabel * height_) {
                                return false;
                            }
                        }
                        if (!TryAt(p, walk, s, width)) return false;
                        in_slot[static_cast<size_t>(i)] = s;
                        return true;
                    });
        }
    }

    // Places a label of polyline p at s when the place is free; returns whether it did.
    bool TryAt(size_t p, const PolylineWalk& walk, double s, double width) {
        const TextBox box = walk.LabelBox(s, width, height_);
        for (const double at : {s - width / 2.0, s, s + width / 2.0}) {
            const Vertex2D along = walk.Direction(at);
            if (along.X * box.ux + along.Y * box.uy < kMinAlongCosine) return false;
        }
        if (boxes_->Overlaps(box) || Crossed(p, walk, s, box)) return false;
        boxes_->Add(box);
        const double length = walk.Length();
        labels_of_[p].push_back(walk.Closed() ? s - std::floor(s / length) * length : s);
        Draw(p, walk, s, box);
        return true;
    }

    // True when a piece of another polyline, or of polyline p outside the stretch under the
    // label at s, crosses the box.
    bool Crossed(size_t p, const PolylineWalk& walk, double s, const TextBox& box) const {
        const double ex = HalfExtentX(box);
        const double ey = HalfExtentY(box);
        const double bx0 = box.cx - ex, bx1 = box.cx + ex;
        const double by0 = box.cy - ey, by1 = box.cy + ey;
        const double reach = box.half_width + kOwnStretchMargin * height_;
        const double turn = walk.Closed() ? walk.Length() : 0.0;
        const std::vector<double>& arc = walk.Arc();
        bool crossed = false;
        pieces_->ForRuns(bx0, by0, bx1, by1, [&](const PieceRun& run) {
            if (crossed) return;
            const std::vector<Vertex2D>& v = polylines_[static_cast<size_t>(run.polyline)].Pts;
            const bool own = static_cast<size_t>(run.polyline) == p;
            for (int32_t k = run.first; k <= run.last && !crossed; ++k) {
                const Vertex2D& a = v[static_cast<size_t>(k)];
                const Vertex2D& b = v[static_cast<size_t>(k) + 1];
                if (std::max(a.X, b.X) <= bx0 || std::min(a.X, b.X) >= bx1 ||
                    std::max(a.Y, b.Y) <= by0 || std::min(a.Y, b.Y) >= by1) {
                    continue;
                }
                crossed = own ? OwnPieceCrosses(box, a, b, arc[static_cast<size_t>(k)],
                                                arc[static_cast<size_t>(k) + 1], s - reach,
                                                s + reach, turn)
                              : SegmentCrossesBox(box, a.X, a.Y, b.X, b.Y);
            }
        });
        return crossed;
    }

    void Draw(size_t p, const PolylineWalk& walk, double s, const TextBox& box) {
        if (!ground_) ground_.emplace(points_, tin_);
        std::optional<HigherSide>& side = sides_[p];
        if (!side) side = HigherSideOf(polylines_[p], walk, height_, *ground_);
        const double rotation = UphillRotation(box.ux, box.uy, *side);
        const Vertex2D at = walk.At(s);
        const cad::Point3 point{at.X, at.Y, polylines_[p].Z};
        cad::TextEntity& text =
            cad::OpenDocument(doc_).GetModelSpace().AddText(texts_[p], point, height_);
        text.SetAlignment(kMiddleCentre);
        text.SetTextAlignmentPoint(point);
        text.SetRotation(rotation);
        text.SetLayer(cad::kContourTextLayer);
        text.Update();
    }

    const std::vector<ContourPolyline>& polylines_;
    const PointStore& points_;
    const TinState& tin_;
    const double height_;
    cad::Document* doc_;
    std::vector<std::string> texts_;
    Grid grid_;
    std::optional<PieceIndex> pieces_;
    std::optional<BoxIndex> boxes_;
    // The positions of each polyline's labels, along the line.
    std::vector<std::vector<double>> labels_of_;
    std::optional<Ground> ground_;
    // Each polyline's higher side, once one of its labels needed it.
    std::vector<std::optional<HigherSide>> sides_;
};

}  // namespace

double TextWidth(const std::string& text, double height) {
    return kCharacterWidth * height * static_cast<double>(text.size());
}

bool BoxesOverlap(const TextBox& a, const TextBox& b) {
    return !(Separates(a.ux, a.uy, a, b) || Separates(-a.uy, a.ux, a, b) ||
             Separates(b.ux, b.uy, a, b) || Separates(-b.uy, b.ux, a, b));
}

bool SegmentCrossesBox(const TextBox& box, double x1, double y1, double x2, double y2) {
    // In the box's frame the box is [-w, w] x [-h, h]; the segment is clear when one of the
    // two axes or the segment's normal separates them.
    const double px = (x1 - box.cx) * box.ux + (y1 - box.cy) * box.uy;
    const double py = -(x1 - box.cx) * box.uy + (y1 - box.cy) * box.ux;
    const double qx = (x2 - box.cx) * box.ux + (y2 - box.cy) * box.uy;
    const double qy = -(x2 - box.cx) * box.uy + (y2 - box.cy) * box.ux;
    const double w = box.half_width;
    const double h = box.half_height;
    if (std::min(px, qx) >= w || std::max(px, qx) <= -w) return false;
    if (std::min(py, qy) >= h || std::max(py, qy) <= -h) return false;
    const double nx = -(qy - py);
    const double ny = qx - px;
    if (nx != 0.0 || ny != 0.0) {
        const double d = nx * px + ny * py;
        if (std::fabs(d) >= w * std::fabs(nx) + h * std::fabs(ny)) return false;
    }
    return true;
}

PolylineWalk::PolylineWalk(const ContourPolyline& polyline) : polyline_(polyline) {
    const std::vector<Vertex2D>& v = polyline.Pts;
    if (v.size() < 2) return;
    arc_.reserve(v.size());
    double total = 0.0;
    arc_.push_back(total);
    for (size_t k = 0; k + 1 < v.size(); ++k) {
        total += PieceLength(v[k], v[k + 1]);
        arc_.push_back(total);
    }
    CheckFinite(total, "contour label position");
    closed_ = SamePoint(v.front().X, v.front().Y, v.back().X, v.back().Y) && total > 0.0;
}

Vertex2D PolylineWalk::At(double s) const {
    const std::vector<Vertex2D>& v = polyline_.Pts;
    assert(!v.empty());
    if (arc_.empty()) return v.front();
    const double length = arc_.back();
    if (closed_) {
        s -= std::floor(s / length) * length;
    }
    s = std::clamp(s, 0.0, length);
    // The piece whose range holds s: the last vertex at or before it.
    auto after = std::upper_bound(arc_.begin(), arc_.end(), s);
    size_t k = after == arc_.begin() ? 0 : static_cast<size_t>(after - arc_.begin()) - 1;
    k = std::min(k, v.size() - 2);
    const double piece = arc_[k + 1] - arc_[k];
    const double t = piece > 0.0 ? (s - arc_[k]) / piece : 0.0;
    return {v[k].X + t * (v[k + 1].X - v[k].X), v[k].Y + t * (v[k + 1].Y - v[k].Y)};
}

TextBox PolylineWalk::LabelBox(double s, double width, double height) const {
    const Vertex2D centre = At(s);
    const Vertex2D a = At(s - width / 2.0);
    const Vertex2D b = At(s + width / 2.0);
    double dx = b.X - a.X;
    double dy = b.Y - a.Y;
    if (dx == 0.0 && dy == 0.0) {
        // A chord of no length (a text too small to reach off its point, or a line that
        // doubles back on itself): the piece at s decides.
        const Vertex2D along = Direction(s);
        dx = along.X;
        dy = along.Y;
    }
    const double norm = std::sqrt(dx * dx + dy * dy);
    TextBox box;
    box.cx = centre.X;
    box.cy = centre.Y;
    if (norm > 0.0) {
        box.ux = dx / norm;
        box.uy = dy / norm;
    }
    box.half_width = width / 2.0;
    box.half_height = height / 2.0;
    return box;
}

Vertex2D PolylineWalk::Direction(double s) const {
    const std::vector<Vertex2D>& v = polyline_.Pts;
    if (arc_.empty() || arc_.back() <= 0.0) return {1.0, 0.0};
    const double length = arc_.back();
    if (closed_) s -= std::floor(s / length) * length;
    s = std::clamp(s, 0.0, length);
    // The first piece with a length that ends at or after s.
    size_t k =
        static_cast<size_t>(std::lower_bound(arc_.begin() + 1, arc_.end(), s) - arc_.begin()) - 1;
    while (k + 2 < arc_.size() && arc_[k + 1] - arc_[k] <= 0.0) ++k;
    while (k > 0 && arc_[k + 1] - arc_[k] <= 0.0) --k;
    const double dx = v[k + 1].X - v[k].X;
    const double dy = v[k + 1].Y - v[k].Y;
    const double norm = std::sqrt(dx * dx + dy * dy);
    return {dx / norm, dy / norm};
}

std::vector<double> FirstLabelPositions(const PolylineWalk& walk, double width, double height) {
    std::vector<double> positions;
    ForFirstLabelPositions(walk, width, height, [&](double s) {
        positions.push_back(s);
        return false;
    });
    return positions;
}

std::vector<TextBox> LabelContoursMapStyle(const std::vector<ContourPolyline>& polylines,
                                           const PointStore& points, const TinState& tin,
                                           double height, cad::Document* doc) {
    return Placer(polylines, points, tin, height, doc).Place();
}

void DrawPointElevationsMapStyle(const PointStore& points, double height,
                                 const std::vector<TextBox>& labels, cad::Document* doc) {
    const int32_t count = points.PointCount();
    if (count == 0) return;
    double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
    for (int32_t i = 1; i <= count; ++i) {
        x0 = std::min(x0, points[i].X);
        y0 = std::min(y0, points[i].Y);
        x1 = std::max(x1, points[i].X);
        y1 = std::max(y1, points[i].Y);
    }
    // Cells eight heights across: an elevation text of survey values ("123.45") is about five
    // heights wide, so its box touches one or two cells, and a label's a few.
    const double cells = std::min(kMaxCells, 4.0 * static_cast<double>(count) + 16.0);
    const Grid grid(x0, y0, x1, y1 + 2.0 * height, 8.0 * height, cells);
    BoxIndex kept(grid);
    for (const TextBox& label : labels) kept.Add(label);
    for (int32_t i = 1; i <= count; ++i) {
        const PointXYZ& p = points[i];
        const std::string text = ElevationText(p.Z);
        const double width = TextWidth(text, height);
        TextBox box;
        box.cx = p.X + width / 2.0;
        box.cy = p.Y + 1.5 * height;
        box.half_width = width / 2.0;
        box.half_height = height / 2.0;
        if (kept.Overlaps(box)) continue;
        kept.Add(box);
        const cad::Point3 insertion{p.X, p.Y + height, p.Z};
        cad::OpenDocument(doc)
            .GetModelSpace()
            .AddText(text, insertion, height)
            .SetLayer(cad::kPointElevationLayer);
    }
}

}  // namespace morvex
