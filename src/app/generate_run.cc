#include "app/generate_run.h"

#include <cassert>
#include <exception>
#include <new>
#include <string>

#include "cad/connect_cad.h"
#include "cad/draw.h"
#include "contour/generate_contours.h"
#include "contour/join_segments.h"
#include "contour/smooth_polylines.h"
#include "label/label_contours.h"
#include "survey/load_points.h"
#include "tin/triangulation.h"
#include "util/error.h"
#include "util/numbers.h"

namespace morvex {
namespace {

constexpr double kDefaultTextHeight = 2.0;
constexpr int32_t kSmoothingPasses = 3;
constexpr double kPointElevationOffset = 1.5;

// Raised by the run itself when a hook ends it after a stage: it leaves the stages like an
// error but ends quietly.
struct StopRun {};

constexpr const char* kEndingStage = "ending the run";

// The description the error path shows. Our errors name their place; for a library's
// exception ("std::bad_alloc") `stage` says what the run was doing.
std::string Describe(const std::exception& error, const char* stage) {
    if (dynamic_cast<const Error*>(&error) != nullptr) return error.what();
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) {
        return std::string("out of memory while ") + stage;
    }
    return std::string("error while ") + stage + ": " + error.what();
}

}  // namespace

RunOutcome GenerateRun(Session& session, const RunInputs& inputs, UserInterface& ui,
                       cad::AutomationSystem& system, const RunHooks& hooks) {
    const char* stage = "reading the text height";
    const auto after = [&hooks](Stage done) {
        if (hooks.after_stage && !hooks.after_stage(done)) throw StopRun{};
    };
    // The steps a progress display counts: connecting, reading, triangulating, the optional
    // TIN, five contour and drawing steps, drawing the points, zooming and ending the run.
    const int steps = inputs.tin_checked ? 12 : 11;
    int step = 0;
    // The hook is told before `stage` moves on, so that a hook failing as the run ends still
    // lets the application hear that the run ended.
    const auto begin = [&](const char* what) {
        if (hooks.on_stage) hooks.on_stage(what, ++step, steps);
        stage = what;
    };
    // Tells the application that the run ended, when there is one to tell.
    const auto end_run = [&session, &inputs](bool failed) {
        if (session.AcadApp)
            session.AcadApp->RunEnded({inputs.csv_path, inputs.output_path, failed});
    };
    std::string failure;
    try {
        const double height = LenientLeadingNumber(inputs.height_text, "text height");
        session.THgt = height > 0.0 ? height : kDefaultTextHeight;
        ui.SetBusy(true);

        begin("connecting to the CAD application");
        if (!cad::ConnectCAD(system, ui, session.AcadApp, session.AcadDoc)) {
            ui.SetBusy(false);
            ui.ShowMessage("Cannot connect AutoCAD");
            return RunOutcome::kNotConnected;
        }
        begin("reading the points");
        LoadPoints(inputs.csv_path, session.Points, ui);
        ComputeExtents(session.Points);
        after(Stage::kPoints);

        begin("triangulating");
        Triangulate(session.Points, session.Tin);
        after(Stage::kTin);
        if (inputs.tin_checked) {
            begin("drawing the triangulation");
            cad::DrawTIN(session.Points, session.Tin, session.AcadDoc.get());
        }

        begin("generating contours");
        const double interval = StrictNumber(inputs.interval_text, "contour interval");
        GenerateContours(session.Points, session.Tin, interval, session.Segments);
        after(Stage::kSegments);
        begin("joining contours");
        JoinSegments(session.Segments, session.Polylines);
        after(Stage::kJoined);
        begin("smoothing contours");
        SmoothAll(session.Polylines, kSmoothingPasses);
        after(Stage::kSmoothed);

        begin("drawing contours");
        const double major = StrictNumber(inputs.major_text, "major contour interval");
        cad::DrawContours(session.Polylines, major, session.AcadDoc.get());
        begin("labelling contours");
        LabelContours(session.Polylines, session.THgt, session.EndLabels, session.AcadDoc.get());
        begin("drawing points");
        cad::DrawPoints(session.Points, session.AcadDoc.get());
        cad::DrawPointElevations(session.Points, kPointElevationOffset, session.AcadDoc.get());
        begin("zooming the drawing");
        cad::ZoomAll(*session.AcadApp);

        begin(kEndingStage);
        assert(step == steps);
        end_run(false);
        ui.SetBusy(false);
        ui.ShowMessage("Finished");
        return RunOutcome::kFinished;
    } catch (const StopRun&) {
        try {
            end_run(false);
        } catch (const std::exception& error) {
            ui.SetBusy(false);
            ui.ShowError(Describe(error, kEndingStage));
            return RunOutcome::kFailed;
        } catch (...) {
            ui.SetBusy(false);
            ui.ShowError(std::string("unexpected error while ") + kEndingStage);
            return RunOutcome::kFailed;
        }
        ui.SetBusy(false);
        return RunOutcome::kStopped;
    } catch (const std::exception& error) {
        failure = Describe(error, stage);
    } catch (...) {
        failure = std::string("unexpected error while ") + stage;
    }

    // The error path. Entities drawn so far stay; the application still hears that the run
    // ended, unless it was ending the run that failed.
    if (stage != kEndingStage) {
        try {
            end_run(true);
        } catch (const std::exception& error) {
            failure += "; " + Describe(error, kEndingStage);
        } catch (...) {
            failure += std::string("; unexpected error while ") + kEndingStage;
        }
    }
    ui.SetBusy(false);
    ui.ShowError(failure);
    return RunOutcome::kFailed;
}

}  // namespace morvex
