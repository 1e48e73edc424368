#include "app/generate_run.h"

#include <exception>

#include "survey/load_points.h"
#include "util/error.h"

namespace morvex {

RunOutcome GenerateRun(Session& session, const RunInputs& inputs, UserInterface& ui,
                       cad::AutomationSystem& /*system*/, const RunHooks& hooks) {
    try {
        ui.SetBusy(true);
        LoadPoints(inputs.csv_path, session.Points, ui);
        ComputeExtents(session.Points);
        if (hooks.after_stage && !hooks.after_stage(Stage::kPoints)) {
            ui.SetBusy(false);
            return RunOutcome::kStopped;
        }
        ui.SetBusy(false);
        ui.ShowMessage("Finished");
        return RunOutcome::kFinished;
    } catch (const std::exception& error) {
        ui.SetBusy(false);
        ui.ShowError(error.what());
        return RunOutcome::kFailed;
    }
}

}  // namespace morvex
