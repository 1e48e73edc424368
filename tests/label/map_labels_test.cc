#include "label/map_labels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "cad/recording.h"
#include "contour/generate_contours.h"
#include "contour/join_segments.h"
#include "contour/smooth_polylines.h"
#include "support/synthetic.h"
#include "tin/triangulation.h"
#include "util/numbers.h"

namespace morvex {
namespace {

using cad::RecordedEntity;
using cad::RecordingSystem;

// The checks below rebuild every box from what was drawn, with geometry of their own: a box
// is four corners, two boxes overlap unless one of the four edge directions separates them,
// and a segment crosses a box when it is not clear of it along either box axis or along its own
// normal.
struct Corners {
    double x[4];
    double y[4];
};

Corners CornersOf(double cx, double cy, double angle, double width, double height) {
    const double ux = std::cos(angle), uy = std::sin(angle);
    const double vx = -uy, vy = ux;
    Corners c{};
    const double su[4] = {-1, 1, 1, -1};
    const double sv[4] = {-1, -1, 1, 1};
    for (int i = 0; i < 4; ++i) {
        c.x[i] = cx + su[i] * width / 2 * ux + sv[i] * height / 2 * vx;
        c.y[i] = cy + su[i] * width / 2 * uy + sv[i] * height / 2 * vy;
    }
    return c;
}

// Projections of the corners on (nx, ny): [lo, hi].
void Project(const Corners& c, double nx, double ny, double& lo, double& hi) {
    lo = hi = c.x[0] * nx + c.y[0] * ny;
    for (int i = 1; i < 4; ++i) {
        const double d = c.x[i] * nx + c.y[i] * ny;
        lo = std::min(lo, d);
        hi = std::max(hi, d);
    }
}

// Overlap by more than rounding: boxes that only touch (as labels packed edge to edge may)
// do not count.
constexpr double kSlack = 1e-9;

bool Overlap(const Corners& a, const Corners& b) {
    for (const Corners* c : {&a, &b}) {
        for (int i = 0; i < 2; ++i) {
            const double ex = c->x[i + 1] - c->x[i], ey = c->y[i + 1] - c->y[i];
            double alo, ahi, blo, bhi;
            Project(a, -ey, ex, alo, ahi);
            Project(b, -ey, ex, blo, bhi);
            const double scale = std::hypot(ex, ey);
            if (ahi <= blo + kSlack * scale || bhi <= alo + kSlack * scale) return false;
        }
    }
    return true;
}

bool Crosses(const Corners& box, const Vertex2D& p, const Vertex2D& q) {
    Corners seg{};
    seg.x[0] = seg.x[3] = p.X;
    seg.y[0] = seg.y[3] = p.Y;
    seg.x[1] = seg.x[2] = q.X;
    seg.y[1] = seg.y[2] = q.Y;
    for (int i = 0; i < 2; ++i) {
        const double ex = box.x[i + 1] - box.x[i], ey = box.y[i + 1] - box.y[i];
        double alo, ahi, blo, bhi;
        Project(box, ex, ey, alo, ahi);
        Project(seg, ex, ey, blo, bhi);
        const double scale = std::hypot(ex, ey);
        if (ahi <= blo + kSlack * scale || bhi <= alo + kSlack * scale) return false;
    }
    const double nx = -(q.Y - p.Y), ny = q.X - p.X;
    if (nx != 0 || ny != 0) {
        double alo, ahi, blo, bhi;
        Project(box, nx, ny, alo, ahi);
        Project(seg, nx, ny, blo, bhi);
        const double scale = std::hypot(nx, ny);
        if (ahi <= blo + kSlack * scale || bhi <= alo + kSlack * scale) return false;
    }
    return true;
}

double DistanceToPiece(double x, double y, const Vertex2D& p, const Vertex2D& q) {
    const double dx = q.X - p.X, dy = q.Y - p.Y;
    const double len2 = dx * dx + dy * dy;
    const double t = len2 > 0 ? std::clamp(((x - p.X) * dx + (y - p.Y) * dy) / len2, 0.0, 1.0) : 0;
    return std::hypot(p.X + t * dx - x, p.Y + t * dy - y);
}

// A label as drawn, with its box and the polyline it stands on.
struct Drawn {
    Corners box;
    double x, y, rotation;
    size_t owner;
    double along;  // its position along the owner, from the owner's first vertex
};

struct Terrain {
    PointStore points;
    TinState tin;
    std::vector<ContourPolyline> polylines;
};

// Contours of `xyz` as a run makes them: triangulated, cut, joined, smoothed three times.
Terrain ContoursOf(const std::vector<PointXYZ>& xyz, double interval) {
    Terrain t;
    testing::FillStore(t.points, xyz);
    Triangulate(t.points, t.tin);
    std::vector<ContourSegment> segments;
    GenerateContours(t.points, t.tin, interval, segments);
    JoinSegments(segments, t.polylines);
    SmoothAll(t.polylines, 3);
    return t;
}

// The labels drawn into `system`, each checked against the call sequence of a map-style label
// and given its box, its polyline (the one of its level nearest its point, which it must lie on)
// and its position along that polyline.
std::vector<Drawn> DrawnLabels(const RecordingSystem& system, const Terrain& t, double height) {
    std::vector<Drawn> out;
    for (const RecordedEntity& e : system.Entities()) {
        if (e.layer != "CONTOUR_TEXT") continue;
        SCOPED_TRACE(e.text);
        EXPECT_EQ(e.alignment, 10);  // middle centre
        EXPECT_EQ(e.height, height);
        EXPECT_EQ(e.updates, 1);
        EXPECT_TRUE(e.alignment_point && e.rotation);
        if (!e.alignment_point || !e.rotation) continue;
        const cad::Point3 at = *e.alignment_point;
        EXPECT_EQ((cad::Point3{e.coords[0], e.coords[1], e.coords[2]}), at);
        Drawn d{};
        d.x = at[0];
        d.y = at[1];
        d.rotation = *e.rotation;
        const double width = 0.8 * height * static_cast<double>(e.text.size());
        d.box = CornersOf(d.x, d.y, d.rotation, width, height);
        double best = 1e300;
        for (size_t p = 0; p < t.polylines.size(); ++p) {
            const ContourPolyline& line = t.polylines[p];
            if (line.Z != at[2]) continue;
            double walked = 0;
            for (size_t k = 0; k + 1 < line.Pts.size(); ++k) {
                const Vertex2D& a = line.Pts[k];
                const Vertex2D& b = line.Pts[k + 1];
                const double dist = DistanceToPiece(d.x, d.y, a, b);
                if (dist < best) {
                    best = dist;
                    d.owner = p;
                    d.along = walked + std::hypot(d.x - a.X, d.y - a.Y);
                }
                walked += std::hypot(b.X - a.X, b.Y - a.Y);
            }
        }
        EXPECT_LT(best, 1e-9) << "a label off its line";
        EXPECT_EQ(e.text, ElevationText(t.polylines[d.owner].Z));
        out.push_back(d);
    }
    return out;
}

double LengthOf(const ContourPolyline& line) {
    double total = 0;
    for (size_t k = 0; k + 1 < line.Pts.size(); ++k) {
        total += std::hypot(line.Pts[k + 1].X - line.Pts[k].X, line.Pts[k + 1].Y - line.Pts[k].Y);
    }
    return total;
}

// The direction of the piece of `line` at arc position `at` (the first piece with a length that
// ends there or later; round a closed line), as an angle.
double PieceAngleAt(const ContourPolyline& line, double at, bool closed) {
    const double length = LengthOf(line);
    if (closed) at -= std::floor(at / length) * length;
    const std::vector<Vertex2D>& v = line.Pts;
    double walked = 0;
    size_t last = 0;
    for (size_t k = 0; k + 1 < v.size(); ++k) {
        const double piece = std::hypot(v[k + 1].X - v[k].X, v[k + 1].Y - v[k].Y);
        walked += piece;
        if (piece > 0) last = k;
        if (piece > 0 && walked >= at) break;
    }
    return std::atan2(v[last + 1].Y - v[last].Y, v[last + 1].X - v[last].X);
}

// Whether the box (turned by `angle`, or by that or a half turn more when `either_way`) at `s`
// on polyline p is taken: it stands more than 65 degrees off its line at its centre or an end,
// it overlaps a label, another polyline crosses it, or the polyline itself does beyond the
// stretch under it.
bool Taken(const Corners& box, double angle, bool either_way, const Terrain& t, size_t p, double s,
           double width, double height, const std::vector<Drawn>& labels) {
    const ContourPolyline& line = t.polylines[p];
    const bool closed = PolylineWalk(line).Closed();
    for (const double at : {s - width / 2, s, s + width / 2}) {
        double along = std::cos(PieceAngleAt(line, at, closed) - angle);
        if (either_way) along = std::fabs(along);
        if (along < std::cos(65.0 / 180 * std::numbers::pi) - 1e-9) return true;
    }
    for (const Drawn& d : labels) {
        if (Overlap(box, d.box)) return true;
    }
    const double length = LengthOf(line);
    const double reach = width / 2 + kOwnStretchMargin * height;
    std::vector<double> ends{s - reach, s + reach};
    if (closed)
        ends.insert(ends.end(), {s - reach + length, s + reach + length, s - reach - length,
                                 s + reach - length});
    const auto under = [&](double at) {
        for (size_t i = 0; i < ends.size(); i += 2) {
            if (ends[i] <= at && at <= ends[i + 1]) return true;
        }
        return false;
    };
    for (size_t q = 0; q < t.polylines.size(); ++q) {
        const std::vector<Vertex2D>& v = t.polylines[q].Pts;
        double walked = 0;
        for (size_t k = 0; k + 1 < v.size(); ++k) {
            const double piece = std::hypot(v[k + 1].X - v[k].X, v[k + 1].Y - v[k].Y);
            if (q != p) {
                if (Crosses(box, v[k], v[k + 1])) return true;
            } else {
                // The piece cut where the stretch ends; each part is under it or not.
                std::vector<double> cuts{walked, walked + piece};
                for (const double e : ends) {
                    if (e > walked && e < walked + piece) cuts.push_back(e);
                }
                std::sort(cuts.begin(), cuts.end());
                for (size_t i = 0; i + 1 < cuts.size(); ++i) {
                    if (under((cuts[i] + cuts[i + 1]) / 2)) continue;
                    const auto point = [&](double at) {
                        const double f = piece > 0 ? (at - walked) / piece : 0;
                        return Vertex2D{v[k].X + f * (v[k + 1].X - v[k].X),
                                        v[k].Y + f * (v[k + 1].Y - v[k].Y)};
                    };
                    if (Crosses(box, point(cuts[i]), point(cuts[i + 1]))) return true;
                }
            }
            walked += piece;
        }
    }
    return false;
}

// A LiDAR-like grid, a shot every metre with heights to the whole metre, cut at every half
// metre, labelled at half a metre: the levels run through shots, the lines lie a metre or two
// apart, and many places are taken.
TEST(MapLabels, BoxesAreDisjointClearOfOtherContoursAndEveryFreeLineIsLabelled) {
    std::vector<PointXYZ> xyz;
    for (int r = 0; r < 90; ++r) {
        for (int c = 0; c < 90; ++c) {
            const double x = 512000.0 + c, y = 4123000.0 + r;
            const double z = std::round(100.0 + 9.0 * std::sin(c / 9.0) * std::cos(r / 13.0) +
                                        0.15 * r + 3.0 * std::sin((c + 2.0 * r) / 7.0));
            xyz.push_back({x, y, z});
        }
    }
    const Terrain t = ContoursOf(xyz, 0.5);
    const double height = 0.5;
    RecordingSystem system;
    const std::vector<TextBox> boxes =
        LabelContoursMapStyle(t.polylines, t.points, t.tin, height, system.document().get());
    const std::vector<Drawn> labels = DrawnLabels(system, t, height);
    ASSERT_EQ(labels.size(), boxes.size());
    ASSERT_GT(labels.size(), 20u);

    std::vector<std::vector<const Drawn*>> on(t.polylines.size());
    for (size_t i = 0; i < labels.size(); ++i) {
        const Drawn& d = labels[i];
        on[d.owner].push_back(&d);
        for (size_t j = i + 1; j < labels.size(); ++j) {
            EXPECT_FALSE(Overlap(d.box, labels[j].box)) << "labels " << i << " and " << j;
        }
        for (size_t q = 0; q < t.polylines.size(); ++q) {
            if (q == d.owner) continue;
            const std::vector<Vertex2D>& v = t.polylines[q].Pts;
            for (size_t k = 0; k + 1 < v.size(); ++k) {
                ASSERT_FALSE(Crosses(d.box, v[k], v[k + 1]))
                    << "label " << i << " crossed by polyline " << q << " piece " << k;
            }
        }
        // Its own line only under it: the box as drawn is free by the rule the placement tries.
        const ContourPolyline& own = t.polylines[d.owner];
        const double width = 0.8 * height * static_cast<double>(ElevationText(own.Z).size());
        std::vector<Drawn> others = labels;
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
        EXPECT_FALSE(Taken(d.box, d.rotation, true, t, d.owner, d.along, width, height, others))
            << "label " << i;
    }

    int eligible = 0, unlabelled = 0;
    for (size_t p = 0; p < t.polylines.size(); ++p) {
        SCOPED_TRACE(::testing::Message() << "polyline " << p);
        const ContourPolyline& line = t.polylines[p];
        const double width = 0.8 * height * static_cast<double>(ElevationText(line.Z).size());
        const double length = LengthOf(line);
        if (length < 3 * width) {
            EXPECT_TRUE(on[p].empty()) << "a label on a line shorter than three texts";
            continue;
        }
        ++eligible;
        const double most = std::max(1.0, std::floor(length / (100 * height)));
        EXPECT_LE(static_cast<double>(on[p].size()), most);
        for (size_t i = 0; i < on[p].size(); ++i) {
            for (size_t j = i + 1; j < on[p].size(); ++j) {
                EXPECT_GE(std::fabs(on[p][i]->along - on[p][j]->along), 100 * height - 1e-6);
            }
        }
        if (!on[p].empty()) continue;
        // Left out: every position the placement tries must be taken.
        ++unlabelled;
        const PolylineWalk walk(line);
        const std::vector<double> tried = FirstLabelPositions(walk, width, height);
        EXPECT_FALSE(tried.empty());
        for (const double s : tried) {
            const TextBox b = walk.LabelBox(s, width, height);
            const Vertex2D at = walk.At(s);
            EXPECT_LT(std::hypot(at.X - b.cx, at.Y - b.cy), 1e-9);
            const double angle = std::atan2(b.uy, b.ux);
            const Corners box = CornersOf(b.cx, b.cy, angle, 2 * b.half_width, 2 * b.half_height);
            ASSERT_TRUE(Taken(box, angle, false, t, p, s, width, height, labels))
                << "free at " << s;
        }
    }
    // The terrain is dense enough that some lines find no free place, and most do.
    EXPECT_GT(unlabelled, 0);
    EXPECT_GT(eligible - unlabelled, eligible / 2);
}

// A cone and a pit, their levels as a run joins them and with every polyline turned round:
// the top of every label's text faces the higher ground, toward the cone's peak and away from
// the pit's bottom, whichever way the line runs.
TEST(MapLabels, TextsReadUphillOnAConeAndAPit) {
    struct Case {
        const char* name;
        double sign;  // the centre is higher (+1) or lower (-1)
        bool reversed;
    };
    const Case cases[] = {
        {"cone", 1, false},
        {"cone, lines turned round", 1, true},
        {"pit", -1, false},
        {"pit, lines turned round", -1, true},
    };
    const double cx = 512050.0, cy = 4123050.0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<PointXYZ> xyz;
        for (int r = 0; r <= 50; ++r) {
            for (int c = 0; c <= 50; ++c) {
                const double x = 512000.0 + 2.0 * c + 0.37 * ((r * 7 + c * 3) % 5 - 2) / 2;
                const double y = 4123000.0 + 2.0 * r + 0.41 * ((r * 3 + c * 5) % 5 - 2) / 2;
                const double z = 100.0 + k.sign * (60.0 - std::hypot(x - cx, y - cy));
                xyz.push_back({x, y, std::round(z * 1000.0) / 1000.0});
            }
        }
        Terrain t = ContoursOf(xyz, 2.0);
        if (k.reversed) {
            for (ContourPolyline& line : t.polylines)
                std::reverse(line.Pts.begin(), line.Pts.end());
        }
        RecordingSystem system;
        LabelContoursMapStyle(t.polylines, t.points, t.tin, 1.0, system.document().get());
        const std::vector<Drawn> labels = DrawnLabels(system, t, 1.0);
        ASSERT_GT(labels.size(), 15u);
        int upside_down = 0;
        for (const Drawn& d : labels) {
            const double up_x = -std::sin(d.rotation), up_y = std::cos(d.rotation);
            const double to_centre = (cx - d.x) * up_x + (cy - d.y) * up_y;
            const double r = std::hypot(cx - d.x, cy - d.y);
            EXPECT_GT(k.sign * to_centre, 0.9 * r) << "at " << d.x << ", " << d.y;
            upside_down += std::cos(d.rotation) < 0 ? 1 : 0;
        }
        // Round a hill, uphill reading turns about half the texts past the vertical.
        EXPECT_GT(upside_down, static_cast<int>(labels.size()) / 4);
    }
}

// One long straight open line up a plane: as many labels as 100 heights go into its length,
// evenly, along it, reading uphill (north).
TEST(MapLabels, LongLineGetsOneLabelPerHundredHeights) {
    std::vector<PointXYZ> xyz;
    for (int r = 0; r <= 4; ++r) {
        for (int c = 0; c <= 100; ++c) xyz.push_back({10.0 * c, 10.0 * r, 10.0 * r});
    }
    Terrain t;
    testing::FillStore(t.points, xyz);
    Triangulate(t.points, t.tin);
    t.polylines = {{15.0, {{1.0, 15.0}, {999.0, 15.0}}}};
    struct Case {
        double height;
        size_t labels;
    };
    // A text tiny against its line gets no more than 4096 labels on it.
    const Case cases[] = {{1.0, 9}, {2.0, 4}, {4.0, 2}, {6.0, 1}, {100.0, 0}, {1e-6, 4096}};
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << "height " << k.height);
        RecordingSystem system;
        LabelContoursMapStyle(t.polylines, t.points, t.tin, k.height, system.document().get());
        const std::vector<Drawn> labels = DrawnLabels(system, t, k.height);
        ASSERT_EQ(labels.size(), k.labels);
        std::vector<double> along;
        for (const Drawn& d : labels) {
            EXPECT_EQ(d.rotation, 0.0);
            along.push_back(d.along);
        }
        std::sort(along.begin(), along.end());
        for (size_t i = 1; i < along.size(); ++i) {
            EXPECT_NEAR(along[i] - along[i - 1], 998.0 / static_cast<double>(k.labels), 1e-6);
        }
    }
}

// A hairpin: out along y = 0 and back a little above it. Where the legs are closer than half a
// text's height, a box on either leg holds the other, and a box over the turn stands across
// its line: no place is free. Further apart, a leg has room.
TEST(MapLabels, HairpinBendIsNotLabelledAcrossItsOwnOtherLeg) {
    std::vector<PointXYZ> xyz;
    for (int r = -2; r <= 2; ++r) {
        for (int c = -1; c <= 5; ++c) xyz.push_back({10.0 * c, 10.0 * r, 10.0 * r});
    }
    struct Case {
        double gap;
        size_t labels;
    };
    const Case cases[] = {{0.3, 0}, {0.45, 0}, {0.55, 1}, {3.0, 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << "legs " << k.gap << " apart");
        Terrain t;
        testing::FillStore(t.points, xyz);
        Triangulate(t.points, t.tin);
        t.polylines = {{5.0, {{0, 0}, {40, 0}, {40, k.gap}, {0, k.gap}}}};
        RecordingSystem system;
        LabelContoursMapStyle(t.polylines, t.points, t.tin, 1.0, system.document().get());
        EXPECT_EQ(DrawnLabels(system, t, 1.0).size(), k.labels);
    }
}

// Point texts: at the label height, one height north of their point, kept in point order
// where their box is free of the labels and of the texts kept before.
TEST(MapLabels, PointTextsOnlyWhereTheyOverlapNoLabelAndNoKeptText) {
    PointStore points;
    // Texts "10.00" are 5 characters: 4 wide, 1 high at height 1, from (X, Y + 1) to
    // (X + 4, Y + 2).
    testing::FillStore(points, {{0, 0, 10},      // kept
                                {3.9, 0.9, 10},  // overlaps the first
                                {4, 0, 10},      // touches the first's right edge: kept
                                {20, 0, 10},     // under the label's box
                                {20, 3, 10},     // just above the label's box: kept
                                {0, 0.5, 10}});  // overlaps the first
    TextBox label;
    label.cx = 22;
    label.cy = 1.5;
    label.half_width = 3;
    label.half_height = 0.5;
    label.ux = std::cos(0.3);
    label.uy = std::sin(0.3);
    RecordingSystem system;
    DrawPointElevationsMapStyle(points, 1.0, {label}, system.document().get());
    std::vector<std::vector<double>> kept;
    for (const RecordedEntity& e : system.Entities()) {
        EXPECT_EQ(e.layer, "POINT_ELEV");
        EXPECT_EQ(e.text, "10.00");
        EXPECT_EQ(e.height, 1.0);
        EXPECT_FALSE(e.alignment.has_value());
        kept.push_back(e.coords);
    }
    EXPECT_EQ(kept, (std::vector<std::vector<double>>{{0, 1, 10}, {4, 1, 10}, {20, 4, 10}}));
}

TEST(TextBoxes, OverlapAndCrossingLeaveOutTouchingEdges) {
    TextBox a;  // [-2, 2] x [-0.5, 0.5]
    a.half_width = 2;
    a.half_height = 0.5;
    const auto box = [](double cx, double cy, double angle) {
        TextBox b;
        b.cx = cx;
        b.cy = cy;
        b.ux = std::cos(angle);
        b.uy = std::sin(angle);
        b.half_width = 2;
        b.half_height = 0.5;
        return b;
    };
    struct BoxCase {
        const char* name;
        TextBox b;
        bool overlap;
    };
    const BoxCase boxes[] = {
        {"same place", box(0, 0, 0), true},
        {"edge to edge along", box(4, 0, 0), false},
        {"edge to edge across", box(0, 1, 0), false},
        {"just overlapping", box(3.99, 0, 0), true},
        {"crossing at right angles", box(0, 0, 1.5707963267948966), true},
        // Turned 45 degrees: its bounds reach the first box, the box itself does not.
        {"turned, clear of the corner", box(3.4, 2.0, 0.7853981633974483), false},
        {"turned, over the corner", box(3.0, 2.0, 0.7853981633974483), true},
    };
    for (const BoxCase& k : boxes) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(BoxesOverlap(a, k.b), k.overlap);
        EXPECT_EQ(BoxesOverlap(k.b, a), k.overlap);
    }
    struct SegmentCase {
        const char* name;
        double x1, y1, x2, y2;
        bool crosses;
    };
    const SegmentCase segments[] = {
        {"through", -3, 0, 3, 0, true},
        {"inside", -1, 0.1, 1, -0.1, true},
        {"a point inside", 1, 0.2, 1, 0.2, true},
        {"along the top edge", -3, 0.5, 3, 0.5, false},
        {"past a corner", 1.5, 1.5, 3.5, -0.5, false},
        {"across a corner", 1.5, 1.0, 2.5, -0.2, true},
        {"beside, parallel", -3, 0.6, 3, 0.6, false},
        {"ending at an edge", 2, 0, 5, 0, false},
    };
    for (const SegmentCase& k : segments) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(SegmentCrossesBox(a, k.x1, k.y1, k.x2, k.y2), k.crosses);
    }
}

}  // namespace
}  // namespace morvex
