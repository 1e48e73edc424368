#include "label/label_contours.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "cad/connect_cad.h"
#include "util/arctangent.h"
#include "util/checked.h"
#include "util/numbers.h"

namespace morvex {
namespace {

const ContourPolyline& PolylineAt(const std::vector<ContourPolyline>& polylines, int32_t index) {
    assert(index >= 1 && static_cast<size_t>(index) <= polylines.size());
    return polylines[static_cast<size_t>(index - 1)];
}

double PieceLength(const Vertex2D& a, const Vertex2D& b) {
    const double dx = b.X - a.X;
    const double dy = b.Y - a.Y;
    return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

void LabelContours(const std::vector<ContourPolyline>& polylines, double height, bool end_labels,
                   cad::Document* doc) {
    const auto count = static_cast<int32_t>(polylines.size());
    for (int32_t i = 1; i <= count; ++i) {
        PlaceLabel(polylines, i, 0.5, height, kMiddleLabel, doc);
        if (IsOpenPolyline(polylines, i)) {
            PlaceLabel(polylines, i, 0.15, height, kStartLabel, doc);
            PlaceLabel(polylines, i, 0.85, height, kEndLabel, doc);
            if (end_labels) {
                PlaceLabel(polylines, i, 0.02, height, kStartLabel, doc);
                PlaceLabel(polylines, i, 0.98, height, kEndLabel, doc);
            }
        }
    }
}

bool IsOpenPolyline(const std::vector<ContourPolyline>& polylines, int32_t index) {
    const ContourPolyline& polyline = PolylineAt(polylines, index);
    if (polyline.Count() < 2) return false;
    const Vertex2D& first = polyline.Pts.front();
    const Vertex2D& last = polyline.Pts.back();
    return !SamePoint(first.X, first.Y, last.X, last.Y);
}

void PointAtFraction(const std::vector<ContourPolyline>& polylines, int32_t index, double fraction,
                     double& x, double& y, double& angle) {
    const ContourPolyline& polyline = PolylineAt(polylines, index);
    const std::vector<Vertex2D>& p = polyline.Pts;
    const auto n = static_cast<int32_t>(p.size());
    if (n < 2) return;

    double total = 0.0;
    for (int32_t k = 0; k + 1 < n; ++k) total += PieceLength(p[k], p[k + 1]);
    CheckFinite(total, "contour label position");
    const double target = total * fraction;

    // The walk adds the same lengths in the same order as the total, so for a fraction up to 1
    // it stops at the latest on the last piece; the comparison is not strict, so a target on a
    // vertex picks the piece that ends there. The last piece is the fallback for a target
    // beyond the total.
    int32_t piece = n - 2;  // 0-based: piece k runs from p[k] to p[k + 1]
    double walked = 0.0;
    double length = 0.0;
    for (int32_t k = 0; k + 1 < n; ++k) {
        length = PieceLength(p[k], p[k + 1]);
        if (walked + length >= target) {
            piece = k;
            break;
        }
        walked += length;
    }
    const double t = length > 0.0 ? (target - walked) / length : 0.0;
    const Vertex2D& a = p[piece];
    const Vertex2D& b = p[piece + 1];
    x = a.X + t * (b.X - a.X);
    y = a.Y + t * (b.Y - a.Y);

    // Direction over a window from three vertices before the piece's start to two after its
    // end (1-based: piece k, window k - 3 .. k + 3), clipped to the polyline.
    const int32_t from = std::max(piece - 3, 0);
    const int32_t to = std::min(piece + 3, n - 1);
    const double dx = p[to].X - p[from].X;
    const double dy = p[to].Y - p[from].Y;
    angle = AngleOf(dy, dx);
}

double AngleOf(double dy, double dx) {
    if (dx == 0.0) return dy > 0.0 ? kLabelPi / 2 : -kLabelPi / 2;
    double angle = Arctangent(dy / dx);
    if (dx < 0.0) angle += kLabelPi;
    return angle;
}

double ReadableAngle(double angle) {
    if (angle > kFoldLimit) angle -= kFoldStep;
    if (angle < -kFoldLimit) angle += kFoldStep;
    return angle;
}

void PlaceLabel(const std::vector<ContourPolyline>& polylines, int32_t index, double fraction,
                double height, int16_t mode, cad::Document* doc) {
    // A polyline of fewer than two vertices leaves these as they start.
    double x = 0.0;
    double y = 0.0;
    double angle = 0.0;
    PointAtFraction(polylines, index, fraction, x, y, angle);
    const double rotation = ReadableAngle(angle);
    const double z = PolylineAt(polylines, index).Z;
    const cad::Point3 point{x, y, z};

    cad::TextEntity& text =
        cad::OpenDocument(doc).GetModelSpace().AddText(ElevationText(z), point, height);
    const bool forward = std::cos(rotation) >= 0.0;
    switch (mode) {
        case kMiddleLabel:
            text.SetAlignment(kMiddleCentre);
            break;
        case kStartLabel:
            text.SetAlignment(forward ? kMiddleRight : kMiddleLeft);
            break;
        case kEndLabel:
            text.SetAlignment(forward ? kMiddleLeft : kMiddleRight);
            break;
        default:
            break;
    }
    text.SetTextAlignmentPoint(point);
    text.SetRotation(rotation);
    text.SetLayer(cad::kContourTextLayer);
    text.Update();
}

}  // namespace morvex
