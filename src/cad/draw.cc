/*
 * Turns survey points, triangles, contours and strings into CAD entities, one automation call
 * chain at a time. Each routine reads its input without changing it, resolves the document through
 * OpenDocument for every entity, adds the entity and then assigns its layer. Only DrawContours
 * applies the layer table, so the other stages count on the layers having been made before they
 * run. Contours also pass through ContourLayer, which uses RoundToInt32 to pick the major or minor
 * layer.
 */
#include "cad/draw.h"

#include <cassert>
#include <cfenv>
#include <cmath>

#include "cad/connect_cad.h"
#include "util/error.h"
#include "util/numbers.h"

namespace morvex::cad {

void DrawPoints(const PointStore& points, Document* doc) {
    const int32_t count = points.PointCount();
    // With no points the body never runs, so a null document goes unreported here.
    for (int32_t i = 1; i <= count; ++i) {
        const PointXYZ& p = points[i];
        OpenDocument(doc).GetModelSpace().AddPoint({p.X, p.Y, p.Z}).SetLayer(kPointLayer);
    }
}

void DrawPointElevations(const PointStore& points, double offset, Document* doc) {
    const int32_t count = points.PointCount();
    for (int32_t i = 1; i <= count; ++i) {
        const PointXYZ& p = points[i];
        // The text is raised by its own height: with offset 0.5, a point at Y 100 gets its text at
        // Y 100.5.
        const Point3 insertion{p.X, p.Y + offset, p.Z};
        OpenDocument(doc)
            .GetModelSpace()
            .AddText(ElevationText(p.Z), insertion, offset)
            .SetLayer(kPointElevationLayer);
    }
}

void DrawTIN(const PointStore& points, const TinState& tin, Document* doc) {
    const auto plan = [&points](int32_t index) {
        const PointXYZ& p = points[index];
        return Point3{p.X, p.Y, 0.0};
    };
    // Triangles are counted from 0, while the P1, P2 and P3 they hold are 1-based entries of the
    // point store.
    const int32_t count = tin.TriangleCount();
    for (int32_t t = 0; t < count; ++t) {
        const Triangle& tri = tin.Triangles[t];
        const Point3 a = plan(tri.P1);
        const Point3 b = plan(tri.P2);
        const Point3 c = plan(tri.P3);
        OpenDocument(doc).GetModelSpace().AddLine(a, b).SetLayer(kTinLayer);
        OpenDocument(doc).GetModelSpace().AddLine(b, c).SetLayer(kTinLayer);
        OpenDocument(doc).GetModelSpace().AddLine(c, a).SetLayer(kTinLayer);
    }
}

void DrawContours(const std::vector<ContourPolyline>& polylines, double major, Document* doc,
                  MajorRule rule, bool with_strings) {
    // Layers come first so that each polyline can be assigned to one. CreateLayers swallows its
    // failures, so a null document throws only at the first polyline.
    CreateLayers(doc, with_strings);
    const auto count = static_cast<int32_t>(polylines.size());
    for (int32_t i = 1; i <= count; ++i) DrawPolyline(polylines, i, major, doc, rule);
}

void DrawPolyline(const std::vector<ContourPolyline>& polylines, int32_t index, double major,
                  Document* doc, MajorRule rule) {
    assert(index >= 1 && static_cast<size_t>(index) <= polylines.size());
    const ContourPolyline& polyline = polylines[static_cast<size_t>(index - 1)];
    std::vector<double> xy;
    xy.reserve(2 * polyline.Pts.size());
    // Coordinates are interleaved as X1, Y1, X2, Y2, so three vertices give six doubles; the
    // elevation is set separately.
    for (const Vertex2D& v : polyline.Pts) {
        xy.push_back(v.X);
        xy.push_back(v.Y);
    }
    PolylineEntity& entity = OpenDocument(doc).GetModelSpace().AddLightWeightPolyline(xy);
    entity.SetElevation(polyline.Z);
    entity.SetLayer(ContourLayer(polyline.Z, major, rule));
}

void DrawStrings(const PointStore& points, const std::vector<PointString>& strings, Document* doc) {
    // One buffer serves all strings; it is cleared for each, so no vertices carry over.
    std::vector<double> xyz;
    for (const PointString& string : strings) {
        assert(string.Kind != CodeKind::kPoint);
        xyz.clear();
        xyz.reserve(3 * string.Points.size());
        for (const int32_t entry : string.Points) {
            const PointXYZ& p = points[entry];
            xyz.push_back(p.X);
            xyz.push_back(p.Y);
            xyz.push_back(p.Z);
        }
        Polyline3DEntity& entity = OpenDocument(doc).GetModelSpace().Add3DPoly(xyz);
        if (string.Closed) entity.SetClosed(true);
        entity.SetLayer(string.Kind == CodeKind::kBreakline ? kBreaklineLayer : kBoundaryLayer);
    }
}

const char* ContourLayer(double z, double major, MajorRule rule) {
    double step = major;
    if (rule == MajorRule::kRoundedInterval) {
        // 2.5 becomes 2 and 3.5 becomes 4; 0.4 becomes 0, which must be refused before it is used
        // as a divisor.
        const int32_t rounded = RoundToInt32(major, "major contour interval");
        if (rounded == 0) {
            throw Error("major contour interval \"" + ShortestDouble(major) + "\" rounds to 0");
        }
        step = static_cast<double>(rounded);
    } else if (major == 0.0) {
        throw Error("major contour interval \"" + ShortestDouble(major) + "\" must not be 0");
    }
    // The elevation itself is not rounded: 110.5 is no multiple of 2. The tolerance takes in
    // levels accumulated by repeated addition (0.1 + 0.1 + ... lands a few units in the last
    // place off 1), far below any interval a surveyor types; 0.5 as typed makes 110.5 major.
    const double q = z / step;
    // The tolerance applies to the quotient, not the elevation: with a step of 5 it allows
    // 0.000005 in z. For z 110 and step 4, q is 27.5, so the contour is minor.
    const bool on_major = std::fabs(q - std::nearbyint(q)) <= kMajorTolerance;
    return on_major ? kMajorContourLayer : kMinorContourLayer;
}

int32_t RoundToInt32(double value, const char* what) {
    // nearbyint rounds in the current mode, which nothing in the program changes from
    // round-to-nearest-even; the range test is on the rounded value, so 2147483647.4 fits.
    assert(std::fegetround() == FE_TONEAREST);
    const double rounded = std::nearbyint(value);
    // Written as a negated range test so that NaN, which fails every comparison, throws too and
    // never reaches the cast.
    if (!(rounded >= -2147483648.0 && rounded <= 2147483647.0)) {
        throw Error("overflow: " + std::string(what) + " " + ShortestDouble(value) +
                    " does not fit in a 32-bit integer");
    }
    return static_cast<int32_t>(rounded);
}

void ZoomAll(Application& app) { app.ZoomExtents(); }

}  // namespace morvex::cad
