/*
 * Turns coded survey points and the lines of a breakline file into one list of strings, then
 * forces them into the TIN as edges and cuts the TIN to the boundaries and holes. The calls build
 * on each other: the code table is read first, BuildFromCodes starts the list afresh,
 * AddFileStrings appends to it and to the point store, and Constrain works on the result. The
 * members filled by AddFileStrings remember which strings and store entries came from the file, so
 * that later error messages can name a layer, feature and vertex. Bad input ends in an Error whose
 * text is meant for the user; only a breakline that is too short is dropped with a note.
 */
#include "run/run_strings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "contour/contour_types.h"
#include "survey/load_points.h"
#include "tin/constrained.h"
#include "tin/predicates.h"
#include "util/error.h"
#include "util/numbers.h"

namespace morvex {
namespace {

using predicates_detail::ExactOrientSign;

// Boundary and hole map to their counterparts; everything else leaves the switch and becomes a
// breakline, the kind that cuts nothing away.
CodeKind KindOf(FileStringKind kind) {
    switch (kind) {
        case FileStringKind::kBoundary:
            return CodeKind::kBoundary;
        case FileStringKind::kHole:
            return CodeKind::kHole;
        case FileStringKind::kBreakline:
            break;
    }
    return CodeKind::kBreakline;
}

// Whether p lies in triangle t or on its border (exact).
bool InTriangle(const PointStore& points, const Triangle& t, double x, double y) {
    // All three signs must be non-negative, so the corners have to run in the turn that gives
    // positive signs; a triangle turning the other way matches no point. A zero sign means the
    // position is on that edge's line, which counts as inside. The last term rejects a triangle
    // whose three signs are all zero, since it has no area to interpolate over.
    const PointXYZ& a = points[t.P1];
    const PointXYZ& b = points[t.P2];
    const PointXYZ& c = points[t.P3];
    const int s1 = ExactOrientSign(a.X, a.Y, b.X, b.Y, x, y);
    const int s2 = ExactOrientSign(b.X, b.Y, c.X, c.Y, x, y);
    const int s3 = ExactOrientSign(c.X, c.Y, a.X, a.Y, x, y);
    return s1 >= 0 && s2 >= 0 && s3 >= 0 && (s1 | s2 | s3) != 0;
}

// The ground of the survey points' TIN at plan positions: a grid of the triangles' boxes.
class PointsGround {
  public:
    // Builds the grid in two passes over the triangles: the first counts the entries of each cell,
    // the second writes the triangle indices into one flat list. The extents of the store must
    // already be up to date, because they place the grid. With no triangles the list stays empty,
    // which At reads as "no ground anywhere".
    PointsGround(const PointStore& points, const TinState& tin) : points_(points), tin_(tin) {
        const auto count = static_cast<double>(tin.Triangles.size());
        if (count == 0) return;
        min_x_ = points.MinX;
        min_y_ = points.MinY;
        // The floor of 1e-9 keeps the divisions below defined when all points share one X or one
        // Y.
        const double w = std::max(points.MaxX - points.MinX, 1e-9);
        const double h = std::max(points.MaxY - points.MinY, 1e-9);
        // Aims at about two triangles per cell, with cells roughly square. For 200 triangles over
        // 200 by 100 units: cells = 100, nx = sqrt(100 * 2) = 14, ny = 100 / 14 = 7.
        const double cells = std::max(1.0, count / 2);
        nx_ = std::clamp(static_cast<int32_t>(std::sqrt(cells * w / h)), 1, 4096);
        ny_ = std::clamp(static_cast<int32_t>(cells / nx_), 1, 4096);
        sx_ = nx_ / w;
        sy_ = ny_ / h;
        std::vector<int32_t> counts(static_cast<size_t>(nx_) * ny_ + 1, 0);
        // Visits each cell touched by the triangle's bounding box, so a triangle may be listed in
        // cells it does not actually cover; At sorts that out with the exact test.
        const auto each_cell = [&](const Triangle& t, auto&& fn) {
            const PointXYZ& a = points[t.P1];
            const PointXYZ& b = points[t.P2];
            const PointXYZ& c = points[t.P3];
            const int32_t x0 = Cell(std::min({a.X, b.X, c.X}) - min_x_, sx_, nx_);
            const int32_t x1 = Cell(std::max({a.X, b.X, c.X}) - min_x_, sx_, nx_);
            const int32_t y0 = Cell(std::min({a.Y, b.Y, c.Y}) - min_y_, sy_, ny_);
            const int32_t y1 = Cell(std::max({a.Y, b.Y, c.Y}) - min_y_, sy_, ny_);
            for (int32_t iy = y0; iy <= y1; ++iy) {
                for (int32_t ix = x0; ix <= x1; ++ix) fn(static_cast<size_t>(iy) * nx_ + ix);
            }
        };
        // Counting into c + 1 makes the running sum below yield the start of each cell: cell
        // counts 2, 0, 3 are stored as 0, 2, 0, 3 and become 0, 2, 2, 5.
        for (const Triangle& t : tin.Triangles) each_cell(t, [&](size_t c) { ++counts[c + 1]; });
        for (size_t i = 1; i < counts.size(); ++i) counts[i] += counts[i - 1];
        // The starts are copied before the fill, because the fill advances counts[c] as the write
        // position of each cell.
        start_ = counts;
        list_.resize(static_cast<size_t>(counts.back()));
        for (int32_t i = 0; i < static_cast<int32_t>(tin.Triangles.size()); ++i) {
            each_cell(tin.Triangles[static_cast<size_t>(i)],
                      [&](size_t c) { list_[static_cast<size_t>(counts[c]++)] = i; });
        }
    }

    // The height at (x, y), or NaN outside the TIN.
    double At(double x, double y) const {
        if (list_.empty()) return std::numeric_limits<double>::quiet_NaN();
        // Positions below the minimum must be refused here, as Cell would move them into the first
        // row or column. Those beyond the maximum land in the last cell, where the triangle test
        // turns them down.
        if (x < min_x_ || y < min_y_) return std::numeric_limits<double>::quiet_NaN();
        const size_t cell = static_cast<size_t>(Cell(y - min_y_, sy_, ny_)) * nx_ +
                            static_cast<size_t>(Cell(x - min_x_, sx_, nx_));
        for (int32_t k = start_[cell]; k < start_[cell + 1]; ++k) {
            const Triangle& t = tin_.Triangles[static_cast<size_t>(list_[static_cast<size_t>(k)])];
            if (!InTriangle(points_, t, x, y)) continue;
            const PointXYZ& a = points_[t.P1];
            const PointXYZ& b = points_[t.P2];
            const PointXYZ& c = points_[t.P3];
            // Plane interpolation with d as twice the triangle's area and l2, l3 as the weights of
            // b and c. With a = (0, 0, 10), b = (10, 0, 20), c = (0, 10, 30) and the position (2,
            // 3): d = 100, l2 = 0.2, l3 = 0.3, height 10 + 2 + 6 = 18.
            const double d = (b.X - a.X) * (c.Y - a.Y) - (c.X - a.X) * (b.Y - a.Y);
            // The exact test can accept a sliver whose area still rounds to zero in doubles;
            // skipping it avoids the division and lets another triangle of the cell answer.
            if (d == 0.0) continue;
            const double l2 = ((x - a.X) * (c.Y - a.Y) - (c.X - a.X) * (y - a.Y)) / d;
            const double l3 = ((b.X - a.X) * (y - a.Y) - (x - a.X) * (b.Y - a.Y)) / d;
            return a.Z + l2 * (b.Z - a.Z) + l3 * (c.Z - a.Z);
        }
        return std::numeric_limits<double>::quiet_NaN();
    }

  private:
    static int32_t Cell(double offset, double scale, int32_t n) {
        const double c = offset * scale;
        // Written as a negation so that NaN also gives cell 0 instead of reaching the integer
        // conversion.
        if (!(c > 0)) return 0;
        return c >= n ? n - 1 : static_cast<int32_t>(c);
    }

    const PointStore& points_;
    const TinState& tin_;
    double min_x_ = 0, min_y_ = 0, sx_ = 1, sy_ = 1;
    int32_t nx_ = 1, ny_ = 1;
    std::vector<int32_t> start_, list_;
};

// Winding of ring (store entries, closed) round (x, y); `on` is set when (x, y) lies on it.
int Winding(const PointStore& points, const std::vector<int32_t>& ring, double x, double y,
            bool& on) {
    // The modulo below supplies the closing edge, so the ring need not repeat its first entry. The
    // result is non-zero inside for either direction of the ring; on the border it is 0, and
    // callers must look at `on` as well.
    int winding = 0;
    on = false;
    for (size_t i = 0; i < ring.size(); ++i) {
        const PointXYZ& a = points[ring[i]];
        const PointXYZ& b = points[ring[(i + 1) % ring.size()]];
        const int s = ExactOrientSign(a.X, a.Y, b.X, b.Y, x, y);
        if (s == 0 && std::min(a.X, b.X) <= x && x <= std::max(a.X, b.X) &&
            std::min(a.Y, b.Y) <= y && y <= std::max(a.Y, b.Y)) {
            on = true;
            return 0;
        }
        // An edge counts only if it starts at or below y and ends above it, or the reverse. This
        // half-open rule counts a ring vertex lying exactly at height y once rather than twice,
        // and ignores horizontal edges.
        if (a.Y <= y) {
            if (b.Y > y && s > 0) ++winding;
        } else if (b.Y <= y && s < 0) {
            --winding;
        }
    }
    return winding;
}

// A coordinate or height in a message, to the millimetre.
std::string Mm(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", v);
    return text;
}

std::string Coordinates(double x, double y) { return "X = " + Mm(x) + ", Y = " + Mm(y); }

}  // namespace

void RunStrings::ReadCodeTable(const std::string& path) {
    // An empty path also replaces a table read earlier with an empty one, so nothing of it carries
    // over.
    has_table_ = !path.empty();
    table_ = has_table_ ? LoadCodeTable(path) : CodeTable{};
}

void RunStrings::BuildFromCodes(const PointStore& points, Strings& strings) const {
    // Assigns the whole list, so this has to run before AddFileStrings; afterwards it would
    // discard the file's strings.
    strings = has_table_ ? BuildStrings(points, table_) : Strings{};
}

void RunStrings::AddFileStrings(const std::string& path, const std::vector<FileString>& file,
                                PointStore& points, Strings& strings,
                                std::vector<std::string>& notes) {
    strings.BreaklineFile = path;
    has_file_ = true;
    // These two marks are taken before anything is appended. NameOf and EntryText subtract them to
    // index file_origin_ and added_origin_, so both lists must grow in step with the strings and
    // the store entries.
    first_file_ = static_cast<int32_t>(strings.List.size());
    first_added_ = points.VertexCount() + 1;
    file_origin_.clear();
    added_origin_.clear();
    const auto origin = [&](const FileString& f) {
        return "of layer \"" + f.Layer + "\" feature " + std::to_string(f.Feature) + " in \"" +
               path + "\"";
    };

    // Heights of the survey points' TIN for the vertices that have none.
    bool needs_ground = false;
    // A NaN height marks a vertex that has none. The extra triangulation is done only if at least
    // one such vertex exists.
    for (const FileString& f : file) {
        for (const PointXYZ& v : f.Vertices) needs_ground = needs_ground || std::isnan(v.Z);
    }
    // Heights are filled into a copy, leaving the caller's list as it was read.
    std::vector<FileString> filled = file;
    if (needs_ground) {
        TinState ground_tin;
        // This TIN is temporary and is built before any file vertex enters the store, so the
        // heights come from the points already there and not from other lines of the file.
        Triangulate(points, ground_tin);
        points.Resize(points.VertexCount());
        const PointsGround ground(points, ground_tin);
        for (FileString& f : filled) {
            for (size_t i = 0; i < f.Vertices.size(); ++i) {
                PointXYZ& v = f.Vertices[i];
                if (!std::isnan(v.Z)) continue;
                v.Z = ground.At(v.X, v.Y);
                if (std::isnan(v.Z)) {
                    throw Error("vertex " + std::to_string(i + 1) + " (" + Coordinates(v.X, v.Y) +
                                ") of the " + std::string(CodeKindName(KindOf(f.Kind))) + " " +
                                origin(f) +
                                " has no height and lies outside the TIN of the points, "
                                "which would give it one");
                }
            }
        }
    }

    for (const FileString& f : filled) {
        const CodeKind kind = KindOf(f.Kind);
        // A line needs two vertices, an area three. A short breakline can be left out without
        // changing the extent of the ground, whereas dropping a boundary or hole would, so that
        // ends the run instead.
        const size_t need = kind == CodeKind::kBreakline ? 2 : 3;
        if (f.Vertices.size() < need) {
            if (kind == CodeKind::kBreakline) {
                notes.push_back("the breakline " + origin(f) +
                                " has only one vertex; it is left out");
                continue;
            }
            throw Error("the " + std::string(CodeKindName(kind)) + " " + origin(f) + " has only " +
                        std::to_string(f.Vertices.size()) + " vertices; a " +
                        std::string(CodeKindName(kind)) + " needs at least 3");
        }
        PointString s;
        s.Kind = kind;
        s.Code = f.Layer;
        // Boundaries and holes enclose an area and are closed even if the file has them open; a
        // breakline keeps its own flag.
        s.Closed = f.Closed || kind != CodeKind::kBreakline;
        const auto string_index = static_cast<int32_t>(strings.List.size());
        for (size_t i = 0; i < f.Vertices.size(); ++i) {
            const PointXYZ& v = f.Vertices[i];
            if (!std::isfinite(v.X) || !std::isfinite(v.Y) || !std::isfinite(v.Z)) {
                throw Error("vertex " + std::to_string(i + 1) + " of the " +
                            std::string(CodeKindName(kind)) + " " + origin(f) +
                            " is not a finite coordinate");
            }
            // The origin is recorded right after each append, with the vertex number counted from
            // 1 as messages show it.
            s.Points.push_back(points.AppendAdded(v));
            added_origin_.emplace_back(string_index, static_cast<int32_t>(i + 1));
        }
        strings.List.push_back(std::move(s));
        file_origin_.push_back({f.Layer, f.Feature});
    }
    // The added vertices may lie beyond the survey points, so the extents are worked out again.
    ComputeExtents(points);
}

std::string RunStrings::NameOf(const Strings& strings, int32_t string) const {
    // `string` counts from 0, while the tags in a crossing report count from 1; Constrain
    // subtracts 1 before calling. Strings from the file are named by layer and feature, the others
    // by their code.
    const PointString& s = strings.List[static_cast<size_t>(string)];
    std::string text(CodeKindName(s.Kind));
    if (has_file_ && string >= first_file_) {
        const FileOrigin& o = file_origin_[static_cast<size_t>(string - first_file_)];
        return text + " of layer \"" + o.layer + "\" feature " + std::to_string(o.feature);
    }
    return text + " " + s.Code;
}

std::string RunStrings::EntryText(const PointStore& points, int32_t entry) const {
    // Entries 1 to PointCount are survey points with a name and a line. With first_added_ = 101,
    // entry 103 gives k = 2, the third vertex taken from the file. Anything else, such as a vertex
    // created while inserting constraints, has no source to name.
    if (entry >= 1 && entry <= points.PointCount()) {
        return "\"" + ShownField(points.Name(entry)) + "\", line " +
               std::to_string(points.Line(entry));
    }
    const int32_t k = entry - first_added_;
    if (k >= 0 && static_cast<size_t>(k) < added_origin_.size()) {
        return "vertex " + std::to_string(added_origin_[static_cast<size_t>(k)].second);
    }
    return "an added vertex";
}

std::vector<uint64_t> RunStrings::Constrain(PointStore& points, TinState& tin,
                                            const Strings& strings) {
    // first_segment[i] to first_segment[i + 1] is the range of segments of string i. An open
    // string of 3 points followed by a closed one of 4 gives 2 and 4 segments, hence 0, 2, 6; the
    // entry pushed after the loop ends the last range.
    std::vector<ConstraintSegment> segments;
    std::vector<size_t> first_segment;
    for (size_t i = 0; i < strings.List.size(); ++i) {
        const PointString& s = strings.List[i];
        first_segment.push_back(segments.size());
        const auto tag = static_cast<int32_t>(i + 1);
        for (size_t j = 0; j + 1 < s.Points.size(); ++j) {
            segments.push_back({s.Points[j], s.Points[j + 1], tag});
        }
        // Two points are not closed, as the closing segment would only repeat the first one
        // backwards.
        if (s.Closed && s.Points.size() > 2) {
            segments.push_back({s.Points.back(), s.Points.front(), tag});
        }
    }
    first_segment.push_back(segments.size());
    // Without segments the TIN is left untouched and there is nothing to protect.
    if (segments.empty()) return {};

    ConstraintReport report;
    try {
        InsertConstraints(points, tin, segments, &report);
    } catch (const ConstraintCrossingError& error) {
        // The crossing is reported in tags and store entries; it is turned into names here, where
        // the strings are known, and thrown on as a plain Error.
        const ConstraintCrossing& c = error.crossing;
        const auto segment = [&](int32_t a, int32_t b) {
            return " (from " + EntryText(points, a) + " to " + EntryText(points, b) + ")";
        };
        const bool one = c.string_a == c.string_b;
        std::string message = NameOf(strings, c.string_a - 1) + segment(c.a1, c.b1);
        message += one ? " crosses itself" + segment(c.a2, c.b2)
                       : " and " + NameOf(strings, c.string_b - 1) + segment(c.a2, c.b2) + " cross";
        message += " at " + Coordinates(c.x, c.y) + " with heights " + Mm(c.z_a) + " and " +
                   Mm(c.z_b) + " there; crossing strings must agree within 1 mm where they cross";
        throw Error(message);
    }

    // Each string as the edges it became.
    const auto path_of = [&](size_t i) {
        // Joins the paths of the string's segments, dropping the vertex shared by neighbours and
        // the repeat of the first at the end: 4-9-7, 7-5, 5-4 becomes 4, 9, 7, 5. Using the paths
        // rather than the original points keeps vertices that were inserted along a segment.
        std::vector<int32_t> ring;
        for (size_t k = first_segment[i]; k < first_segment[i + 1]; ++k) {
            for (const int32_t v : report.Path(k)) {
                if (ring.empty() || ring.back() != v) ring.push_back(v);
            }
        }
        while (ring.size() > 1 && ring.back() == ring.front()) ring.pop_back();
        return ring;
    };
    std::vector<std::vector<int32_t>> boundaries, holes;
    // Holds the string index of each hole, since holes alone no longer tells which string to name
    // in the error.
    std::vector<size_t> hole_strings;
    for (size_t i = 0; i < strings.List.size(); ++i) {
        const CodeKind kind = strings.List[i].Kind;
        if (kind == CodeKind::kBoundary) boundaries.push_back(path_of(i));
        if (kind == CodeKind::kHole) {
            holes.push_back(path_of(i));
            hole_strings.push_back(i);
        }
    }
    // A hole must lie within the boundary, where there is one.
    if (!boundaries.empty()) {
        for (size_t h = 0; h < holes.size(); ++h) {
            for (const int32_t v : holes[h]) {
                bool inside = false;
                for (const auto& ring : boundaries) {
                    bool on = false;
                    // A vertex on the boundary itself is accepted, so a hole may touch the
                    // boundary.
                    if (Winding(points, ring, points[v].X, points[v].Y, on) != 0 || on) {
                        inside = true;
                        break;
                    }
                }
                if (inside) continue;
                throw Error(NameOf(strings, static_cast<int32_t>(hole_strings[h])) +
                            " reaches outside the boundary at " + EntryText(points, v) + " (" +
                            Coordinates(points[v].X, points[v].Y) +
                            "); a hole must lie within the boundary");
            }
        }
    }
    // Runs after the hole check, so a misplaced hole is reported before the TIN is cut.
    ClipToBoundaries(points, tin, boundaries, holes);

    // Collects the constraint edges and their end vertices as keys, sorted and without duplicates.
    // Edges 4-9 and 9-7 push six keys, of which vertex 9 occurs twice and is kept once.
    std::vector<uint64_t> keep;
    keep.reserve(3 * report.edges.size());
    for (const ConstraintSegment& e : report.edges) {
        keep.push_back(EdgePlace(e.A, e.B));
        keep.push_back(VertexPlace(e.A));
        keep.push_back(VertexPlace(e.B));
    }
    std::sort(keep.begin(), keep.end());
    keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
    return keep;
}

}  // namespace morvex
