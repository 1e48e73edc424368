#pragma once

// The batch tool's --dump: a stage's result written to standard output, one record a line
// (numbers as their shortest round-tripping text), and the explanation of a surprising count
// of points.

#include "cli/console_output.h"
#include "run/session.h"
#include "run/user_interface.h"

namespace morvex::cli {

// Writes the points (number, name, X, Y, Z, description; then the vertices that breaklines
// added, number, an empty name, X, Y, Z, "added"), the strings (strings/build_strings.h's
// DumpStrings), the triangles (three point numbers), the contour segments (X1, Y1, X2, Y2, Z) or
// the polylines (Z, count, then X, Y of each vertex) of `session`; a failed write is noted in
// `errors`.
void DumpPoints(const Session& session, OutputErrors& errors);
void DumpStrings(const Session& session, OutputErrors& errors);
void DumpTin(const Session& session, OutputErrors& errors);
void DumpSegments(const Session& session, OutputErrors& errors);
void DumpPolylines(const Session& session, OutputErrors& errors);

// After "Number of points N": why lines gave no point, when the count may surprise. A lone
// skipped first line beside points read is the usual header and goes unmentioned.
void ExplainCount(const PointStore& points, UserInterface& ui);

}  // namespace morvex::cli
