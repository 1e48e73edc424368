#pragma once

// The Generate run: the one road through the system, from connecting to the CAD application to
// zooming the finished drawing. Shared by the window and the batch tool; free of Qt.

#include <functional>
#include <string>
#include <string_view>

#include "cad/automation.h"
#include "files/output_commit.h"
#include "run/drawing_style.h"
#include "run/run_results.h"
#include "run/run_strings.h"
#include "run/session.h"
#include "run/units.h"
#include "run/user_interface.h"

namespace morvex {

// The window's inputs as texts, converted by the run at the moment each value is needed.
struct RunInputs {
    std::string csv_path;
    std::string interval_text = "1";
    std::string major_text = "5";
    std::string height_text = "1.1";
    bool tin_checked = false;
    // The longest plan edge a kept triangle may have: a length, or "auto" for one read off the
    // network; empty keeps every triangle.
    std::string max_edge_text;
    // Where the drawing is saved; empty: the CSV's folder and stem with ".dxf".
    std::string output_path;
    // How the results are drawn (drawing_style.h).
    DrawingStyle style = DrawingStyle::kSpecified;
    // The code table that makes strings of the points' codes (strings/code_table.h); empty: no
    // table, every point a plain point. The windows fill it with CodeTableBeside.
    std::string code_table_path;
    // A vector data set of breaklines, boundaries and holes (gis/breakline_file.h); empty: none.
    std::string breaklines_path;
    // The unit of the coordinates, for the outputs that name it (LandXML, volumes).
    LinearUnit units = LinearUnit::kMetre;
    // Threads the run's stages may use; 0: the default (the batch tool's --threads).
    int threads = 0;
};

// Stages after which a caller may look at the session's lists (the batch tool's dumps).
enum class Stage { kPoints, kTin, kSegments, kJoined, kSmoothed };

struct RunHooks {
    // Called after each stage above; returning false ends the run there, quietly: no
    // "Finished", no contour drawn (only the TIN, when asked, is drawn after kTin), the pointer
    // restored and the application told that the run ended.
    std::function<bool(Stage)> after_stage;
    // Called as each step of the run begins, with what it does ("triangulating"), its number
    // from 1 and the number of steps of this run (one more when the TIN is drawn); the last
    // step, "ending the run", is where the application keeps the drawing. For a progress
    // display: an exception it throws ends the run through the error path.
    std::function<void(std::string_view what, int step, int steps)> on_stage;
    // Extra outputs, written in a step of their own just before the last one; not owned.
    RunOutputs* outputs = nullptr;
    // Fault injection into the run's commit, for tests; not owned.
    const files::Faults* save_faults = nullptr;
    // Reads RunInputs::breaklines_path; without one a breakline file is refused.
    BreaklineFileReader read_breaklines;
};

enum class RunOutcome {
    kFinished,      // "Finished" was shown
    kStopped,       // a hook ended the run after a stage
    kNotConnected,  // "Cannot connect AutoCAD" was shown
    kFailed,        // the error path showed an error's description
};

// The results of the run that filled `session` from `inputs`, for its outputs. Throws
// morvex::Error when the major interval is not a number.
RunResults ResultsOf(const Session& session, const RunInputs& inputs);

// Runs every stage once, in order. Messages go through `ui`; the single error path restores the
// pointer and shows the error's description through ui.ShowError. The held application hears
// RunEnded just before the last message on every path but a failed connection; when that call
// fails, its error replaces "Finished" or is added to the run's own error. Never throws.
RunOutcome GenerateRun(Session& session, const RunInputs& inputs, UserInterface& ui,
                       cad::AutomationSystem& system, const RunHooks& hooks = {});

}  // namespace morvex
