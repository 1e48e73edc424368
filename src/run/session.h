#pragma once

// Everything that lives for the whole process: each stage's result, the CAD connection and the
// label option. The window or the batch tool creates one Session at start and keeps it between
// runs; each run refills the stages' lists.

#include <memory>
#include <vector>

#include "cad/automation.h"
#include "contour/contour_types.h"
#include "contour/join_segments.h"
#include "strings/build_strings.h"
#include "survey/point_store.h"
#include "tin/triangulation.h"

namespace morvex {

struct Session {
    PointStore Points;
    TinState Tin;
    // The run's breaklines, boundaries and holes, from the points' codes and the breakline file.
    Strings TinStrings;
    std::vector<ContourSegment> Segments;
    // Where each segment lies in the TIN, and the segments of each joined polyline.
    std::vector<SegmentPlace> SegmentPlaces;
    PolylinePieces Pieces;
    std::vector<ContourPolyline> Polylines;

    std::shared_ptr<cad::Application> AcadApp;
    std::shared_ptr<cad::Document> AcadDoc;

    // Label text height of the current run.
    double THgt = 0.0;
    // Two extra labels near the ends of open contours; false at start, set by the end-labels
    // check box (or the batch tool's --end-labels).
    bool EndLabels = false;
};

}  // namespace morvex
