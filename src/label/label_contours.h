#pragma once

// Elevation labels along the contour polylines.
//
// Each polyline gets a middle label at half its plan length; an open polyline (first and last
// vertex not the same point) also gets labels at 0.15 and 0.85 of its length, and, with end
// labels on, at 0.02 and 0.98. A label stands at the polyline's elevation, turned along the
// line's direction over a window of vertices around its piece, and folded into about -90..+90
// degrees so that no text reads upside down. Its alignment keeps side labels pointing into the
// line: middle labels are centred, start-side and end-side labels hang off opposite ends.
//
// The angle constants are the short decimal values the drawings have always been made with,
// not full-precision pi, so that the fold decisions and rotations stay exactly as before.
// Polyline indices are 1-based positions in the list.

#include <cstdint>
#include <vector>

#include "cad/automation.h"
#include "contour/contour_types.h"

namespace morvex {

inline constexpr double kLabelPi = 3.14159265358979;
inline constexpr double kFoldLimit = 1.57079632679;
inline constexpr double kFoldStep = 3.14159265359;

// Label modes: which label of a polyline is placed, deciding its alignment.
inline constexpr int16_t kMiddleLabel = 0;
inline constexpr int16_t kStartLabel = 1;
inline constexpr int16_t kEndLabel = 2;

// Text alignment codes of the CAD application.
inline constexpr int16_t kMiddleLeft = 9;
inline constexpr int16_t kMiddleCentre = 10;
inline constexpr int16_t kMiddleRight = 11;

// Labels every polyline in list order with text height `height`; `end_labels` adds the two
// labels near the ends of open polylines. Throws the first failing CAD call's error.
void LabelContours(const std::vector<ContourPolyline>& polylines, double height, bool end_labels,
                   cad::Document* doc);

// True when polyline `index` has at least two vertices and its first and last are not
// SamePoint.
bool IsOpenPolyline(const std::vector<ContourPolyline>& polylines, int32_t index);

// The point at `fraction` of the plan length of polyline `index`, and the direction of the line
// there (radians). Leaves the outputs untouched when the polyline has fewer than two vertices.
// Throws an overflow error when the length does not fit in a double.
void PointAtFraction(const std::vector<ContourPolyline>& polylines, int32_t index, double fraction,
                     double& x, double& y, double& angle);

// The direction of (dx, dy), dy first: from about -pi/2 to about 3pi/2; straight down when both
// are zero.
double AngleOf(double dy, double dx);

// `angle` folded by half turns into about -pi/2..pi/2.
double ReadableAngle(double angle);

// Adds one label to polyline `index`: its elevation as text ("5.00"), at `fraction` of its
// length, aligned by `mode` (any mode but the three above leaves the alignment unset), on layer
// CONTOUR_TEXT.
void PlaceLabel(const std::vector<ContourPolyline>& polylines, int32_t index, double fraction,
                double height, int16_t mode, cad::Document* doc);

}  // namespace morvex
