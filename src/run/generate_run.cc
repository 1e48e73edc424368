#include "run/generate_run.h"

#include <cassert>
#include <cmath>
#include <exception>
#include <new>
#include <string>

#include "cad/connect_cad.h"
#include "cad/draw.h"
#include "contour/generate_contours.h"
#include "contour/join_segments.h"
#include "contour/smooth_contours.h"
#include "contour/smooth_polylines.h"
#include "label/label_contours.h"
#include "label/map_labels.h"
#include "run/build_surface.h"
#include "run/run_strings.h"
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

// The description the error path shows for the exception being handled. Our errors name their
// place; for a library's exception ("std::bad_alloc") `stage` says what the run was doing.
std::string DescribeCurrentError(const char* stage) {
    try {
        throw;
    } catch (const Error& error) {
        return error.what();
    } catch (const std::bad_alloc&) {
        return std::string("out of memory while ") + stage;
    } catch (const std::exception& error) {
        return std::string("error while ") + stage + ": " + error.what();
    } catch (...) {
        return std::string("unexpected error while ") + stage;
    }
}

// One Generate run: the stages in order, then the single place where the run ends, however it
// ends. The stages only say how they stopped (by returning, by StopRun or by an exception);
// telling the application, restoring the pointer and the last message are all in End.
class Run {
  public:
    Run(Session& session, const RunInputs& inputs, UserInterface& ui, cad::AutomationSystem& system,
        const RunHooks& hooks)
        : session_(session),
          inputs_(inputs),
          ui_(ui),
          system_(system),
          hooks_(hooks),
          commit_(hooks.save_faults),
          // The steps a progress display counts: connecting, reading, triangulating, the
          // optional TIN, five contour and drawing steps, drawing the points, zooming, the
          // optional extra outputs and ending the run.
          steps_(11 + (inputs.tin_checked ? 1 : 0) + (hooks.outputs != nullptr ? 1 : 0)) {
        // No output of the run may replace the survey it reads ("-o site.csv").
        commit_.Protect(inputs.csv_path, "the points file of the run");
        if (!inputs.code_table_path.empty()) {
            commit_.Protect(inputs.code_table_path, "the code table of the run");
        }
        if (!inputs.breaklines_path.empty()) {
            commit_.Protect(inputs.breaklines_path, "the breakline file of the run");
        }
    }

    RunOutcome Go() {
        RunOutcome outcome;
        std::string failure;
        try {
            outcome = Stages();
        } catch (const StopRun&) {
            outcome = RunOutcome::kStopped;
        } catch (...) {
            outcome = RunOutcome::kFailed;
            failure = DescribeCurrentError(stage_);
        }
        return End(outcome, failure);
    }

  private:
    // Every stage once, in order. Returns kFinished or kNotConnected; a hook ending the run
    // throws StopRun, a failing stage its error.
    RunOutcome Stages() {
        const double height = LenientLeadingNumber(inputs_.height_text, "text height");
        session_.THgt = height > 0.0 ? height : kDefaultTextHeight;
        ui_.SetBusy(true);

        // Before connecting: the application's active document is then the run's own.
        system_.RunStarting({inputs_.csv_path, inputs_.output_path});
        Begin("connecting to the CAD application");
        if (!cad::ConnectCAD(system_, ui_, session_.AcadApp, session_.AcadDoc)) {
            return RunOutcome::kNotConnected;
        }
        Begin("reading the points");
        ReadPointsAndCodes();
        After(Stage::kPoints);

        Begin("triangulating");
        if (!inputs_.breaklines_path.empty()) ReadBreaklineFile();
        keep_places_ = TriangulateSurface(strings_, session_.Points, session_.Tin,
                                          session_.TinStrings, inputs_.threads);
        TrimSurface(inputs_.max_edge_text, session_.Points, session_.Tin, ui_);
        After(Stage::kTin);
        if (inputs_.tin_checked) {
            Begin("drawing the triangulation");
            cad::DrawTIN(session_.Points, session_.Tin, session_.AcadDoc.get());
        }

        Begin("generating contours");
        const double interval = StrictNumber(inputs_.interval_text, "contour interval");
        GenerateContours(session_.Points, session_.Tin, interval, session_.Segments,
                         &session_.SegmentPlaces);
        After(Stage::kSegments);
        Begin("joining contours");
        JoinSegments(session_.Segments, session_.SegmentPlaces, session_.Polylines,
                     &session_.Pieces);
        After(Stage::kJoined);
        Begin("smoothing contours");
        SmoothContoursOptions smoothing;
        smoothing.passes = kSmoothingPasses;
        smoothing.around_seam = inputs_.style == DrawingStyle::kMap;
        smoothing.keep_places = std::move(keep_places_);
        SmoothContours(session_.Polylines, session_.Pieces, session_.SegmentPlaces, session_.Points,
                       session_.Tin, interval, smoothing);
        After(Stage::kSmoothed);

        Begin("drawing contours");
        const bool map_style = inputs_.style == DrawingStyle::kMap;
        const double major = StrictNumber(inputs_.major_text, "major contour interval");
        const bool with_strings = !session_.TinStrings.List.empty();
        cad::DrawContours(session_.Polylines, major, session_.AcadDoc.get(),
                          MajorRuleOf(inputs_.style), with_strings);
        if (with_strings) {
            cad::DrawStrings(session_.Points, session_.TinStrings.List, session_.AcadDoc.get());
        }
        if (!map_style) TellMajorRounding(major);
        Begin("labelling contours");
        std::vector<TextBox> labels;
        if (map_style) {
            labels = LabelContoursMapStyle(session_.Polylines, session_.Points, session_.Tin,
                                           session_.THgt, session_.AcadDoc.get());
        } else {
            LabelContours(session_.Polylines, session_.THgt, session_.EndLabels,
                          session_.AcadDoc.get());
        }
        Begin("drawing points");
        cad::DrawPoints(session_.Points, session_.AcadDoc.get());
        if (map_style) {
            DrawPointElevationsMapStyle(session_.Points, session_.THgt, labels,
                                        session_.AcadDoc.get());
        } else {
            cad::DrawPointElevations(session_.Points, kPointElevationOffset,
                                     session_.AcadDoc.get());
        }
        Begin("zooming the drawing");
        cad::ZoomAll(*session_.AcadApp);

        if (hooks_.outputs != nullptr) {
            Begin(hooks_.outputs->StepName());
            try {
                hooks_.outputs->Prepare(ResultsOf(session_, inputs_), commit_);
            } catch (...) {
                outputs_failed_ = true;
                throw;
            }
        }

        // Announced here so that a progress display counts it; the work is End's.
        Begin(kEndingStage);
        assert(step_ == steps_);
        return RunOutcome::kFinished;
    }

    // The one end of every run. The application hears that the run ended (failed or not),
    // unless the connection failed; when telling it fails, that error replaces "Finished" or
    // joins the run's own error. Entities drawn so far stay. A drawing the application keeps as
    // a file and the extra outputs are then put in place in one commit, or none of them; when
    // the extra outputs could not be written, the application is not told either, since
    // keeping the drawing would replace it without them. Then the pointer is restored and the
    // last message shown.
    RunOutcome End(RunOutcome outcome, std::string failure) {
        if (outcome != RunOutcome::kNotConnected && session_.AcadApp && !outputs_failed_) {
            try {
                session_.AcadApp->RunEnded({inputs_.csv_path, inputs_.output_path,
                                            outcome == RunOutcome::kFailed,
                                            session_.Points.PointCount() == 0, &commit_});
            } catch (...) {
                const std::string error = DescribeCurrentError(kEndingStage);
                failure = outcome == RunOutcome::kFailed ? failure + "; " + error : error;
                outcome = RunOutcome::kFailed;
            }
        }
        // A run that read no point keeps no drawing, so its outputs, empty as well, must not
        // replace the ones an earlier run wrote either.
        const bool keep = outcome != RunOutcome::kFailed && outcome != RunOutcome::kNotConnected &&
                          session_.Points.PointCount() > 0;
        if (keep && !commit_.Empty()) {
            try {
                commit_.Apply();
            } catch (...) {
                failure = DescribeCurrentError(kEndingStage);
                outcome = RunOutcome::kFailed;
            }
        }
        commit_.Discard();
        ui_.SetBusy(false);
        switch (outcome) {
            case RunOutcome::kFinished:
                ui_.ShowMessage("Finished");
                break;
            case RunOutcome::kNotConnected:
                ui_.ShowMessage("Cannot connect AutoCAD");
                break;
            case RunOutcome::kFailed:
                ui_.ShowError(failure);
                break;
            case RunOutcome::kStopped:
                break;
        }
        return outcome;
    }

    // The points, and with a code table the strings of their codes: the table is read first,
    // so that a faulty one costs no reading.
    void ReadPointsAndCodes() {
        strings_.ReadCodeTable(inputs_.code_table_path);
        ReadSurfacePoints(inputs_.csv_path, strings_, session_.Points, session_.TinStrings, ui_,
                          std::nullopt, inputs_.threads);
    }

    // The breakline file's strings after the codes' ones, their vertices added to the store.
    void ReadBreaklineFile() {
        if (!hooks_.read_breaklines) {
            throw Error("the breakline file \"" + inputs_.breaklines_path +
                        "\" cannot be read: this build reads breakline files only through GDAL");
        }
        const std::vector<FileString> file = hooks_.read_breaklines(inputs_.breaklines_path);
        std::vector<std::string> notes;
        strings_.AddFileStrings(inputs_.breaklines_path, file, session_.Points, session_.TinStrings,
                                notes);
        for (const std::string& note : notes) ui_.ShowNote(note);
        ui_.ShowMessage(StringsReport(session_.TinStrings));
    }

    // Says how a major interval that is not a whole number was used: majors fall on the
    // multiples of the whole number nearest it. Said once the contours are drawn with it, so
    // an interval that cannot be used (one that rounds to 0) gets its error instead.
    void TellMajorRounding(double major) {
        const double used = std::nearbyint(major);
        if (used == major || used == 0.0) return;
        ui_.ShowNote("the major interval " + std::string(TrimSpaces(inputs_.major_text)) +
                     " is used as " + ShortestDouble(used) +
                     ": majors fall on whole multiples of a whole number");
    }

    // A step begins. The hook is told before `stage_` moves on, so that a hook failing as the
    // run ends is described by the step before and still lets the application hear of it.
    void Begin(const char* what) {
        ++step_;
        if (hooks_.on_stage) hooks_.on_stage(what, step_, steps_);
        stage_ = what;
    }
    void After(Stage done) {
        if (hooks_.after_stage && !hooks_.after_stage(done)) throw StopRun{};
    }

    Session& session_;
    const RunInputs& inputs_;
    UserInterface& ui_;
    cad::AutomationSystem& system_;
    const RunHooks& hooks_;
    // Every file the run writes, put in place together as the run ends.
    files::OutputCommit commit_;
    const int steps_;
    int step_ = 0;
    // What the run is doing, for the description of a library's exception.
    const char* stage_ = "reading the text height";
    bool outputs_failed_ = false;
    RunStrings strings_;
    // Where smoothing keeps a contour's joined vertex: the TIN's breakline edges.
    std::vector<uint64_t> keep_places_;
};

}  // namespace

RunResults ResultsOf(const Session& session, const RunInputs& inputs) {
    return RunResults{session.Points,    session.Tin,
                      session.Polylines, StrictNumber(inputs.major_text, "major contour interval"),
                      session.THgt,      session.EndLabels,
                      inputs.csv_path,   inputs.output_path,
                      inputs.style,      &session.TinStrings};
}

RunOutcome GenerateRun(Session& session, const RunInputs& inputs, UserInterface& ui,
                       cad::AutomationSystem& system, const RunHooks& hooks) {
    return Run(session, inputs, ui, system, hooks).Go();
}

}  // namespace morvex
