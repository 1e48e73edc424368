#pragma once

// Connecting to the CAD application and the drawing's fixed layer table.
//
// Connection: attach to a running instance under the base ProgID, else create one; when
// neither answers and no application is held from an earlier run, try the base ProgID once
// more and then the versioned ProgIDs 16 to 40 ("AutoCAD.Application.16"), attach before
// create each time. A failing attempt is passed over; only the end of the list is reported.
// The layer procedures carry on past every failing step in the same way, so a missing or dead
// document leaves the layers alone and the first entity call reports it instead.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "cad/automation.h"
#include "run/user_interface.h"

namespace morvex::cad {

inline constexpr const char* kBaseProgId = "AutoCAD.Application";
inline constexpr int16_t kFirstVersion = 15;
inline constexpr int16_t kLastVersion = kFirstVersion + 25;

inline constexpr const char* kConnectFailedMessage =
    "CAD not found or not permission to connect the CAD (or CAD run as an admin)...";

inline constexpr const char* kPointLayer = "POINT";
inline constexpr const char* kPointNumberLayer = "POINT_NO";
inline constexpr const char* kPointElevationLayer = "POINT_ELEV";
inline constexpr const char* kTinLayer = "TIN";
inline constexpr const char* kMajorContourLayer = "MAJOR_CONTOUR";
inline constexpr const char* kMinorContourLayer = "MINOR_CONTOUR";
inline constexpr const char* kContourTextLayer = "CONTOUR_TEXT";
inline constexpr const char* kBoundaryLayer = "BOUNDARY";
inline constexpr const char* kBreaklineLayer = "BREAKLINE";

struct LayerRow {
    const char* name;
    int16_t color;              // the CAD application's colour index
    bool strings_only = false;  // made only in a drawing of a run that has strings
};

// The layer table, in the order it is applied. Every drawing gets the rows but BREAKLINE, which
// only a run with strings (breaklines, boundaries, holes) makes, so that a drawing without them
// stays as it was. POINT_NO stays empty but is made like the others, and so does BOUNDARY
// unless the run has boundaries or holes.
inline constexpr std::array<LayerRow, 9> kLayerTable{{
    {kPointLayer, 7},
    {kPointNumberLayer, 2},
    {kPointElevationLayer, 3},
    {kTinLayer, 8},
    {kMajorContourLayer, 1},
    {kMinorContourLayer, 4},
    {kContourTextLayer, 5},
    {kBoundaryLayer, 6},
    {kBreaklineLayer, 30, true},
}};

// Attaches to or starts the CAD application, makes it visible and takes its active document.
// `app` and `doc` are the process's connection: an application held from an earlier run is
// kept when no attach or create answers, and `doc` keeps its value when the active document
// cannot be read. Returns false, after showing kConnectFailedMessage through `ui`, only when
// no application is held at the end. Never throws.
bool ConnectCAD(AutomationSystem& system, UserInterface& ui, std::shared_ptr<Application>& app,
                std::shared_ptr<Document>& doc);

// The document `doc` points to; throws "no CAD document is open" when it is empty.
Document& OpenDocument(Document* doc);

// Finds the layer `name` (adding it when it cannot be found) and sets its colour. A step that
// fails is passed over. Never throws.
void EnsureLayer(Document* doc, const std::string& name, int16_t color);

// EnsureLayer for every row of kLayerTable, in order; the rows for strings only when
// `with_strings` (the run has strings). Never throws.
void CreateLayers(Document* doc, bool with_strings = false);

}  // namespace morvex::cad
