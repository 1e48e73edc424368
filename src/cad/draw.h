#pragma once

// Drawing the run's results into the CAD document: survey points and their elevation texts,
// the triangulation's edges, the contour polylines and the strings (breaklines, boundaries and
// holes).
//
// Every entity is added to model space by one call, with model space fetched from the document
// anew for each entity, and is moved to its layer right after. Nothing is caught: the first
// failing call (no document, a refused call) ends the stage, and what was drawn stays drawn.
// Point and triangle indices are the store's 1-based entry numbers; polyline indices are
// 1-based positions in the list.

#include <cstdint>
#include <string>
#include <vector>

#include "cad/automation.h"
#include "contour/contour_types.h"
#include "strings/build_strings.h"
#include "survey/point_store.h"
#include "tin/triangulation.h"

namespace morvex::cad {

// A point entity at (X, Y, Z) of each point 1..PointCount, on layer POINT.
void DrawPoints(const PointStore& points, Document* doc);

// For each point 1..PointCount, its elevation as text ("5.60") at (X, Y + offset, Z), with
// `offset` as the text height, on layer POINT_ELEV.
void DrawPointElevations(const PointStore& points, double offset, Document* doc);

// Three lines per triangle, P1 to P2, P2 to P3, P3 to P1, each end at its point's plan
// position with z 0, on layer TIN. Shared edges are drawn once from each side.
void DrawTIN(const PointStore& points, const TinState& tin, Document* doc);

// Which multiples of the major interval M make a contour major: those of M rounded to the
// nearest 32-bit integer (ties to even), so that 2.5 acts as 2; or those of M as typed, so that
// 2.5 gives 0, 2.5, 5, ...
enum class MajorRule { kRoundedInterval, kTypedInterval };

// Applies the layer table (with the layers for strings when `with_strings`: the run has
// strings, which DrawStrings draws next), then draws every polyline in list order with
// DrawPolyline.
void DrawContours(const std::vector<ContourPolyline>& polylines, double major, Document* doc,
                  MajorRule rule = MajorRule::kRoundedInterval, bool with_strings = false);

// Draws polyline `index` (1-based) as a lightweight polyline at its elevation, on
// MAJOR_CONTOUR when its elevation is a whole multiple of the major interval by `rule`, else on
// MINOR_CONTOUR. Throws what ContourLayer throws, after the polyline and its elevation were
// set.
void DrawPolyline(const std::vector<ContourPolyline>& polylines, int32_t index, double major,
                  Document* doc, MajorRule rule = MajorRule::kRoundedInterval);

// Each string in list order as one 3-D polyline through (X, Y, Z) of its points, in joining
// order, closed when the string is: breaklines on BREAKLINE, boundaries and holes on BOUNDARY.
// The layers are DrawContours' to make (with_strings). Nothing for no strings.
void DrawStrings(const PointStore& points, const std::vector<PointString>& strings, Document* doc);

// How far z / M may lie from a whole number for a contour at z to count as a multiple of the
// major interval M.
inline constexpr double kMajorTolerance = 1e-6;

// The layer a contour at elevation `z` goes on: MAJOR_CONTOUR when q = z / M lies within
// kMajorTolerance of a whole number, M the major interval as `rule` takes it. Rounded, throws an
// overflow error when the interval does not round into 32 bits, and `major contour interval
// "0.4" rounds to 0` when it rounds to 0; as typed, throws `major contour interval "0" must not
// be 0`.
const char* ContourLayer(double z, double major, MajorRule rule = MajorRule::kRoundedInterval);

// The nearest 32-bit integer to `value`, ties to even; throws an overflow error naming `what`
// and the value when it does not fit.
int32_t RoundToInt32(double value, const char* what);

// Fits the CAD view to the whole drawing.
void ZoomAll(Application& app);

}  // namespace morvex::cad
