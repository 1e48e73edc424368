#pragma once

// How a run draws its results. The specified style is the drawing as it has always been made,
// byte for byte; the map style is the user's choice (the batch tool's --style map, the viewer's
// Drawing menu) for a drawing meant to be read on a dense survey: majors at whole multiples of
// the major interval as typed, labels placed where they are free, reading uphill, and point
// elevation texts at the label height where they are free.

#include "cad/draw.h"

namespace morvex {

enum class DrawingStyle { kSpecified, kMap };

// Which multiples make a contour major in `style`.
inline cad::MajorRule MajorRuleOf(DrawingStyle style) {
    return style == DrawingStyle::kMap ? cad::MajorRule::kTypedInterval
                                       : cad::MajorRule::kRoundedInterval;
}

}  // namespace morvex
