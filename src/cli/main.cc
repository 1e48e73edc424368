// morvex-batch: the Generate run without a window. CSV in, drawing out; messages one per line on
// standard output, the error path's description on standard error with exit status 1, a usage
// error with exit status 2. Explanations (why lines gave no point, what became of the drawing
// file when it is not the usual) go to standard error. When standard error is a terminal, a run
// that takes more than a second shows its progress there, one line redrawn in place and gone
// when the run ends.
//
// main reads the options (batch_options.h), makes the GIS export and the LandXML, checks every
// output before any work (batch_outputs.h), chooses the CAD backend, sets the run's hooks (stage
// dumps, the progress line, the extra outputs) and turns the run's outcome into the exit status.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "cad/automation_client.h"
#include "cad/connect_cad.h"
#include "cad/dxf/dxf_automation.h"
#include "cad/recording.h"
#include "cli/batch_options.h"
#include "cli/batch_outputs.h"
#include "cli/console_output.h"
#include "cli/progress_display.h"
#include "cli/stage_dumps.h"
#include "gis/breakline_file.h"
#include "gis/gis_export.h"
#include "gis/spatial_reference.h"
#include "landxml/landxml_export.h"
#include "run/generate_run.h"
#include "util/console.h"
#include "util/error.h"
#include "volume/volume_base.h"

namespace morvex::cli {
namespace {

// The GIS export of --gis, checked before the run so that a wrong extension or spatial reference
// costs no work. Returns false after telling why; `gis` stays empty without --gis.
bool MakeGisExport(const BatchOptions& options, std::unique_ptr<gis::GisExport>& gis) {
    if (options.gis_path.empty()) return true;
    try {
        gis = std::make_unique<gis::GisExport>(
            options.gis_path, gis::GisOptions{options.crs, options.inputs.tin_checked,
                                              !options.inputs.code_table_path.empty() ||
                                                  !options.inputs.breaklines_path.empty()});
    } catch (const Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return false;
    }
    if (options.crs.empty()) {
        std::fprintf(stderr,
                     "the GIS data set \"%s\" gets no spatial reference (give one with --crs, "
                     "for example --crs EPSG:32611)\n",
                     options.gis_path.c_str());
    }
    return true;
}

// The LandXML of --landxml with the spatial reference of --crs: EPSG:n as its code, any other
// definition as WKT read through GDAL, which a build without GDAL refuses before the run.
// Returns false after telling why; `landxml` stays empty without --landxml.
bool MakeLandXmlExport(const BatchOptions& options,
                       std::unique_ptr<landxml::LandXmlExport>& landxml) {
    if (options.landxml_path.empty()) return true;
    landxml::LandXmlOptions document;
    document.units = options.inputs.units;
    document.threads = options.save_threads;
    document.epsg_code = landxml::EpsgCodeOf(options.crs);
    if (document.epsg_code == 0 && !options.crs.empty()) {
        try {
            document.wkt = gis::SpatialReferenceWkt(options.crs);
        } catch (const Error& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return false;
        }
    }
    landxml = std::make_unique<landxml::LandXmlExport>(options.landxml_path, std::move(document));
    return true;
}

// The volumes of --volume. Returns false after telling why; `volume` stays empty without it.
bool MakeVolume(const BatchOptions& options, UserInterface& ui,
                std::unique_ptr<volume::VolumeOutput>& volume) {
    if (options.volume_base.empty()) return true;
    try {
        volume = std::make_unique<volume::VolumeOutput>(options.volume_base, options.volume_codes,
                                                        options.volume_report, options.inputs.units,
                                                        options.inputs.threads, ui);
    } catch (const Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return false;
    }
    return true;
}

// The process's CAD application. The DXF one is created by the first run and saves its drawing
// as a DXF file when the run ends; the automation client reaches the CAD application of the
// desktop, whose drawing stays there, unsaved; the recording one draws nothing and keeps every
// call for the --calls file.
struct Backend {
    std::unique_ptr<cad::AutomationSystem> system;
    cad::DxfAutomationSystem* dxf = nullptr;
    cad::RecordingSystem* recording = nullptr;
};

// Returns -1 with `backend` set, else the exit status after telling why.
int MakeBackend(const BatchOptions& options, Backend& backend) {
    if (options.DrawsDxf()) {
        auto drawing = std::make_unique<cad::DxfAutomationSystem>();
        drawing->SetSaveThreads(options.save_threads);
        backend.dxf = drawing.get();
        backend.system = std::move(drawing);
    } else if (options.cad == "automation") {
        try {
            backend.system = cad::MakeAutomationClient();
        } catch (const Error& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return 1;
        }
        if (!backend.system) {
            return UsageError(
                "--cad automation needs the Windows build: the CAD application's automation "
                "interface is a Windows one");
        }
    } else {
        auto recorder = std::make_unique<cad::RecordingSystem>();
        recorder->AnswerAttach(cad::kBaseProgId);
        backend.recording = recorder.get();
        backend.system = std::move(recorder);
    }
    return -1;
}

// The run's hooks: after the points, why lines gave none; after the dumped stage, its result
// and the end of the run; at each step, the progress line (the DXF application saves the
// drawing as the run ends, which is the last step).
RunHooks MakeHooks(const BatchOptions& options, Session& session, ProgressDisplay& progress,
                   OutputErrors& output_errors, UserInterface& ui, RunOutputs* outputs) {
    RunHooks hooks;
    hooks.outputs = outputs;
    hooks.read_breaklines = gis::ReadBreaklineFile;
    hooks.after_stage = [&session, &progress, &output_errors, &ui, wanted = options.dump,
                         strings = options.dump_strings,
                         late_points = options.dump_points_late](Stage stage) {
        if (stage == Stage::kPoints) ExplainCount(session.Points, ui);
        if (stage != wanted) return true;
        progress.Around([&session, &errors = output_errors, stage, strings, late_points] {
            switch (stage) {
                case Stage::kPoints:
                    DumpPoints(session, errors);
                    break;
                case Stage::kTin:
                    if (strings) {
                        DumpStrings(session, errors);
                    } else if (late_points) {
                        DumpPoints(session, errors);
                    } else {
                        DumpTin(session, errors);
                    }
                    break;
                case Stage::kSegments:
                    DumpSegments(session, errors);
                    break;
                case Stage::kJoined:
                case Stage::kSmoothed:
                    DumpPolylines(session, errors);
                    break;
            }
            errors.Note(std::fflush(stdout) == 0);
        });
        return false;
    };
    hooks.on_stage = [&progress, draws_dxf = options.DrawsDxf()](std::string_view what, int step,
                                                                 int steps) {
        progress.Step(step == steps && draws_dxf ? "saving the drawing" : what, step, steps);
    };
    return hooks;
}

// After the run: the call log, what became of the drawing file when it is not the usual, and
// whether standard output took everything. Returns the exit status.
int Outcome(RunOutcome outcome, const BatchOptions& options, const Backend& backend,
            const OutputErrors& output_errors) {
    if (backend.recording != nullptr &&
        !WriteCalls(*backend.recording, options.calls_path, options.inputs.csv_path)) {
        return 1;
    }
    if (const auto application =
            backend.dxf != nullptr ? backend.dxf->RunningApplication() : nullptr) {
        for (const std::string& note : application->SaveNotes()) {
            std::fprintf(stderr, "%s\n", note.c_str());
        }
    }
    OutputErrors flushed = output_errors;
    errno = 0;
    flushed.Note(std::fflush(stdout) == 0);
    if (flushed.first != 0) {
        std::fprintf(stderr, "cannot write to standard output: %s\n", std::strerror(flushed.first));
        return 1;
    }
    return outcome == RunOutcome::kFinished || outcome == RunOutcome::kStopped ? 0 : 1;
}

int Main(int argc, char** argv) {
    BatchOptions options;
    if (const int status = ParseBatchOptions(argc, argv, options); status >= 0) return status;
    // A build without GDAL refuses a breakline file as it refuses the GIS export: at once.
    if (!options.inputs.breaklines_path.empty() && !gis::CanReadBreaklineFiles()) {
        try {
            gis::ReadBreaklineFile(options.inputs.breaklines_path);
        } catch (const Error& error) {
            std::fprintf(stderr, "%s\n", error.what());
        }
        return 1;
    }
    std::unique_ptr<gis::GisExport> gis;
    if (!MakeGisExport(options, gis)) return 1;
    std::unique_ptr<landxml::LandXmlExport> landxml;
    if (!MakeLandXmlExport(options, landxml)) return 1;
    ProgressDisplay progress(StandardErrorIsTerminal());
    OutputErrors output_errors;
    ConsoleInterface ui(options.dump ? stderr : stdout, progress, output_errors);
    std::unique_ptr<volume::VolumeOutput> volume;
    if (!MakeVolume(options, ui, volume)) return 1;
    if (!CheckOutputs(options.inputs, options.DrawsDxf(), options.dump.has_value(), gis.get(),
                      landxml.get(), options.calls_path, volume.get())) {
        return 1;
    }
    // The base is read before the run, so that a faulty one costs no work on the survey.
    if (volume) {
        try {
            volume->Load(options.inputs.max_edge_text);
        } catch (const Error& error) {
            ui.ShowError(error.what());
            return 1;
        }
    }

    Session session;
    session.EndLabels = options.end_labels;
    Backend backend;
    if (const int status = MakeBackend(options, backend); status >= 0) return status;
    // The volumes first: they protect the base's files from the outputs added after them.
    RunOutputList outputs;
    if (volume) outputs.Add(volume.get());
    if (gis) outputs.Add(gis.get());
    if (landxml) outputs.Add(landxml.get());
    const RunHooks hooks = MakeHooks(options, session, progress, output_errors, ui,
                                     outputs.Empty() ? nullptr : &outputs);
    const RunOutcome outcome = GenerateRun(session, options.inputs, ui, *backend.system, hooks);
    progress.Stop();
    return Outcome(outcome, options, backend, output_errors);
}

}  // namespace
}  // namespace morvex::cli

int main(int argc, char** argv) { return morvex::cli::Main(argc, argv); }
