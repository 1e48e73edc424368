#pragma once

// What a finished Generate run hands to the outputs written beside its drawing (the GIS data
// set, and the outputs later added): its results, as views of the lists the run filled, and
// the interface of such an output. The outputs include this header only, never the run's
// driver or the session that holds the lists.

#include <string>
#include <vector>

#include "contour/contour_types.h"
#include "files/output_commit.h"
#include "run/drawing_style.h"
#include "strings/build_strings.h"
#include "survey/point_store.h"
#include "tin/triangulation.h"

namespace morvex {

// The results of one run. The lists belong to the session, which outlives these views.
struct RunResults {
    const PointStore& points;                       // points 1..PointCount, as read
    const TinState& tin;                            // the kept triangles
    const std::vector<ContourPolyline>& polylines;  // the smoothed contours, as drawn
    double major_interval;                          // the major contour interval, converted
    double text_height;                             // the label height of the run
    bool end_labels;                                // the Contour Text at END box
    std::string points_file;                        // as typed
    std::string output_path;                        // the drawing's path; empty: beside it
    DrawingStyle style = DrawingStyle::kSpecified;  // how the drawing was drawn
    // The breaklines, boundaries and holes the TIN was built with, their points store entries
    // (survey points, and vertices added after them); nullptr or an empty list: none.
    const Strings* strings = nullptr;
};

// Files a run writes beside the drawing (the batch tool's GIS data set). Prepare writes them
// complete under temporary names as outputs of the run's commit, before the application keeps
// the drawing; the commit puts them in place together with the drawing, or none of them. When
// Prepare fails, the run fails without the application keeping the drawing, so nothing is
// replaced.
class RunOutputs {
  public:
    virtual ~RunOutputs() = default;
    // What the step does, for progress and messages ("writing the GIS data set").
    virtual const char* StepName() const = 0;
    virtual void Prepare(const RunResults& results, files::OutputCommit& commit) = 0;
};

}  // namespace morvex
