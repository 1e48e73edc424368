// morvex-batch: the Generate run without a window. CSV in, drawing out; messages one per line on
// standard output, the error path's description on standard error with exit status 1, a usage
// error with exit status 2. Explanations (why lines gave no point, what became of the drawing
// file when it is not the usual) go to standard error. When
// standard error is a terminal, a run that takes more than a second shows its progress there,
// one line redrawn in place and gone when the run ends.

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "cad/automation_client.h"
#include "cad/connect_cad.h"
#include "cad/dxf/drawing_file.h"
#include "cad/dxf/dxf_automation.h"
#include "cad/recording.h"
#include "files/output_commit.h"
#include "gis/gis_export.h"
#include "run/generate_run.h"
#include "util/console.h"
#include "util/error.h"
#include "util/numbers.h"

namespace {

using morvex::Session;
using morvex::Stage;

// The progress line: "[====>     ] 5/11 joining contours  2.4 s", shown once the run has
// taken a second, redrawn when a step begins and every fifth of a second, and erased before any
// other text goes to the terminal and when the run ends. The stages run on the main thread; a
// ticker thread only redraws the line, so that a long step still shows its time passing.
class ProgressDisplay {
  public:
    // Disabled, it shows nothing and starts no thread.
    explicit ProgressDisplay(bool enabled) : start_(Clock::now()) {
        if (!enabled) return;
        try {
            ticker_ = std::thread([this] { Tick(); });
        } catch (const std::system_error&) {
            // No thread to spare: the run goes on without a progress line.
        }
    }
    ~ProgressDisplay() { Stop(); }
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    void Step(std::string_view what, int step, int steps) {
        const std::lock_guard lock(mutex_);
        what_.assign(what);
        step_ = step;
        steps_ = steps;
        if (shown_) Draw();
    }

    // Runs `print`, which writes to the terminal, with the progress line out of its way.
    template <class Print>
    void Around(Print print) {
        const std::lock_guard lock(mutex_);
        if (shown_) Erase();
        print();
    }

    // Ends the display and erases its line.
    void Stop() {
        {
            const std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        if (ticker_.joinable()) ticker_.join();
        const std::lock_guard lock(mutex_);
        if (shown_) Erase();
        shown_ = false;
    }

  private:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kDelay = std::chrono::seconds(1);
    static constexpr auto kRedraw = std::chrono::milliseconds(200);
    static constexpr int kBarWidth = 10;

    void Tick() {
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, start_ + kDelay, [this] { return stopped_; })) return;
        shown_ = true;
        do {
            Draw();
        } while (!wake_.wait_for(lock, kRedraw, [this] { return stopped_; }));
    }

    // Called with the mutex held.
    void Draw() {
        std::string line = "\r[";
        const int done = steps_ > 0 ? (step_ - 1) * kBarWidth / steps_ : 0;
        for (int i = 0; i < kBarWidth; ++i) line += i < done ? '=' : i == done ? '>' : ' ';
        line += "] ";
        line += std::to_string(step_) + "/" + std::to_string(steps_) + " " + what_;
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        char elapsed[32];
        std::snprintf(elapsed, sizeof elapsed, "  %.1f s", seconds);
        line += elapsed;
        // A line that wraps could not be redrawn in place.
        const int columns = morvex::StandardErrorColumns();
        if (columns > 1 && line.size() > static_cast<size_t>(columns)) {
            line.resize(static_cast<size_t>(columns));  // the "\r" takes no column
        }
        line += "\x1b[K";  // erase what a longer earlier line left
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

    void Erase() {
        std::fputs("\r\x1b[K", stderr);
        std::fflush(stderr);
    }

    const Clock::time_point start_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    bool shown_ = false;
    std::string what_;
    int step_ = 0;
    int steps_ = 0;
    std::thread ticker_;
};

// The first error met writing to standard output (an errno value), so that output that was lost
// (a full disk) is reported when the run has ended instead of ending in success.
struct OutputErrors {
    int first = 0;
    void Note(bool written) {
        if (!written && first == 0) first = errno != 0 ? errno : EIO;
    }
};

class ConsoleInterface : public morvex::UserInterface {
  public:
    ConsoleInterface(std::FILE* messages, ProgressDisplay& progress, OutputErrors& errors)
        : messages_(messages), progress_(progress), errors_(errors) {}
    void ShowMessage(const std::string& text) override { Print(messages_, text); }
    void ShowError(const std::string& text) override { Print(stderr, text); }
    void SetBusy(bool) override {}

  private:
    void Print(std::FILE* to, const std::string& text) {
        progress_.Around([&] {
            errno = 0;
            const bool written = std::fputs(text.c_str(), to) >= 0 && std::fputc('\n', to) != EOF &&
                                 std::fflush(to) == 0;
            if (to == stdout) errors_.Note(written);
        });
    }

    std::FILE* messages_;
    ProgressDisplay& progress_;
    OutputErrors& errors_;
};

// Writes a stage's result to standard output through one large buffer.
class DumpWriter {
  public:
    explicit DumpWriter(OutputErrors& errors) : errors_(errors) {}
    ~DumpWriter() { Flush(); }
    std::string& Line() { return buffer_; }
    void EndLine() {
        buffer_.push_back('\n');
        if (buffer_.size() > (1u << 20)) Flush();
    }
    void Number(double value) { morvex::AppendShortest(buffer_, value); }
    void Comma() { buffer_.push_back(','); }
    void Flush() {
        errno = 0;
        errors_.Note(std::fwrite(buffer_.data(), 1, buffer_.size(), stdout) == buffer_.size());
        buffer_.clear();
    }

  private:
    std::string buffer_;
    OutputErrors& errors_;
};

void DumpPoints(const Session& session, OutputErrors& errors) {
    DumpWriter out(errors);
    const auto& points = session.Points;
    for (int32_t i = 1; i <= points.PointCount(); ++i) {
        const auto p = points.Point(i);
        morvex::AppendInteger(out.Line(), i);
        out.Comma();
        out.Line().append(p.Name);
        out.Comma();
        out.Number(p.X);
        out.Comma();
        out.Number(p.Y);
        out.Comma();
        out.Number(p.Z);
        out.Comma();
        out.Line().append(p.Desc);
        out.EndLine();
    }
}

void DumpTin(const Session& session, OutputErrors& errors) {
    DumpWriter out(errors);
    for (const auto& t : session.Tin.Triangles) {
        morvex::AppendInteger(out.Line(), t.P1);
        out.Comma();
        morvex::AppendInteger(out.Line(), t.P2);
        out.Comma();
        morvex::AppendInteger(out.Line(), t.P3);
        out.EndLine();
    }
}

void DumpSegments(const Session& session, OutputErrors& errors) {
    DumpWriter out(errors);
    for (const auto& s : session.Segments) {
        out.Number(s.X1);
        out.Comma();
        out.Number(s.Y1);
        out.Comma();
        out.Number(s.X2);
        out.Comma();
        out.Number(s.Y2);
        out.Comma();
        out.Number(s.Z);
        out.EndLine();
    }
}

void DumpPolylines(const Session& session, OutputErrors& errors) {
    DumpWriter out(errors);
    for (const auto& polyline : session.Polylines) {
        out.Number(polyline.Z);
        out.Comma();
        morvex::AppendInteger(out.Line(), polyline.Count());
        for (const auto& v : polyline.Pts) {
            out.Comma();
            out.Number(v.X);
            out.Comma();
            out.Number(v.Y);
        }
        out.EndLine();
    }
}

// After "Number of points N": why lines gave no point, when the count may surprise. A lone
// skipped first line beside points read is the usual header and goes unmentioned.
void ExplainCount(const morvex::PointStore& points, morvex::UserInterface& ui) {
    const morvex::LoadReport& report = points.Report;
    if (points.PointCount() > 0 && (report.Skipped == 0 || report.OnlyHeader)) return;
    if (report.Skipped == 0) {
        ui.ShowError("the file holds no point: it is empty or its lines are blank");
        return;
    }
    ui.ShowError("skipped " + std::to_string(report.Skipped) +
                 (report.Skipped == 1 ? " line" : " lines") + " that gave no point; line " +
                 std::to_string(report.Line) + ": " + report.Reason);
    if (report.Separator != 0) {
        ui.ShowError(std::string("the file seems to use ") +
                     (report.Separator == ';' ? "\";\"" : "tabs") +
                     " between fields; Morvex reads comma-separated points with \".\" as the "
                     "decimal point");
    }
}

// How the writer treats the file of recorded CAD calls.
morvex::files::OutputOptions CallsOptions(const std::string& path) {
    morvex::files::OutputOptions options;
    options.names = {"cannot write the CAD calls to", path, "", "the CAD calls", false};
    return options;
}

// Writes the recorded CAD calls, one a line, failed calls included, through the writer: like
// every output, it never replaces the points file, a folder or a read-only file. Returns false
// after telling why on standard error.
bool WriteCalls(const morvex::cad::RecordingSystem& recording, const std::string& path,
                const std::string& points_file) {
    try {
        morvex::files::OutputCommit commit;
        commit.Protect(points_file, "the points file of the run");
        morvex::files::Output& output = commit.Add(path, CallsOptions(path));
        morvex::files::OutputStream& stream = output.Open();
        std::string text;
        for (const auto& call : recording.Calls()) {
            text += call.Line();
            text += '\n';
            if (text.size() >= (size_t{1} << 20)) {
                stream.Write(text.data(), text.size());
                text.clear();
            }
        }
        stream.Write(text.data(), text.size());
        output.Finish();
        for (const std::string& note : commit.Apply()) std::fprintf(stderr, "%s\n", note.c_str());
        return true;
    } catch (const morvex::Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return false;
    }
}

// Every file the run will write, checked before any work: none may be the points file, another
// output or its backup, or lie inside a Shapefile data set (what stands at each path is the
// commit's to check as it writes). Returns false after telling why on standard error.
bool CheckOutputs(const morvex::RunInputs& inputs, bool draws_dxf, bool dumps,
                  const morvex::gis::GisExport* gis, const std::string& calls_path) {
    try {
        morvex::files::OutputCommit check;
        check.CheckConflictsOnly();
        check.Protect(inputs.csv_path, "the points file of the run");
        std::string drawing;
        try {
            if (draws_dxf && !dumps) {
                drawing = morvex::cad::DrawingPathFor({inputs.csv_path, inputs.output_path});
            }
        } catch (const morvex::Error&) {
            // No drawing path (no points file named): the run says so in its own words.
        }
        if (!drawing.empty()) check.Add(drawing, morvex::cad::DxfFileOptions(drawing));
        if (gis != nullptr) gis->Check(check);
        if (!calls_path.empty()) check.Add(calls_path, CallsOptions(calls_path));
        return true;
    } catch (const morvex::Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return false;
    }
}

constexpr int kUsageStatus = 2;

int UsageError(const std::string& message) {
    std::fprintf(stderr, "%s\nRun with --help for more information.\n", message.c_str());
    return kUsageStatus;
}

// Parses the command line. Returns -1 to go on, else the exit status: 0 after --help, 2 for a
// usage error (told on standard error with a hint to --help).
int ParseArguments(CLI::App& app, int argc, const char* const* argv) {
    // Extras are collected rather than refused at once, so that an unknown option is named
    // as such even when it also leaves the points file missing ("-site.csv").
    app.allow_extras();
    std::string failure;
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& help) {
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        failure = error.what();
    }
    for (const std::string& extra : app.remaining()) {
        if (extra == "--") continue;
        if (extra.size() > 1 && extra[0] == '-') {
            std::string message = "unknown option \"" + extra + "\"";
            if (extra[1] != '-') {
                message +=
                    "; a file whose name begins with \"-\" is named after \"--\": "
                    "morvex-batch -- " +
                    extra;
            }
            return UsageError(message);
        }
        return UsageError("The following argument was not expected: " + extra);
    }
    if (!failure.empty()) return UsageError(failure);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "morvex-batch: contour drawing from a file of surveyed points, without a window.\n"
        "Reads FILE (one point a line: X,Y,Z or Name,X,Y,Z or Name,X,Y,Z,Description),\n"
        "triangulates it, cuts contours at every interval, and draws them into a DXF drawing."};
    // "/" begins a path, never an option, on Windows too.
    app.allow_windows_style_options(false);
    morvex::RunInputs inputs;
    bool end_labels = false;
    std::string dump;
    app.add_option("FILE", inputs.csv_path, "the points file (comma-separated)")->required();
    app.add_option("--interval", inputs.interval_text, "contour interval, as typed in the window")
        ->capture_default_str();
    app.add_option("--major", inputs.major_text, "major contour interval, as typed in the window")
        ->capture_default_str();
    app.add_option("--height", inputs.height_text,
                   "label text height, as typed in the window (2.0 when not above 0)")
        ->capture_default_str();
    app.add_flag("--tin", inputs.tin_checked, "also draw the triangulation's edges");
    app.add_option("--max-edge", inputs.max_edge_text,
                   "leave out of every later stage the triangles with a plan edge longer than L "
                   "(survey units), or 'auto' for a length read off the network")
        ->type_name("L|auto");
    app.add_flag("--end-labels", end_labels, "two extra labels near the ends of open contours");
    app.add_option("-o,--output", inputs.output_path,
                   "the drawing file to write (default: FILE's folder and stem with .dxf)");
    int save_threads = 0;
    app.add_option("--threads", save_threads,
                   "threads that format the drawing as it is saved, 1 to 64 (default: the "
                   "machine's cores, at most 8; 1 starts no extra thread)")
        ->check(CLI::Range(1, 64));
    const std::map<std::string, Stage> stages{{"points", Stage::kPoints},
                                              {"tin", Stage::kTin},
                                              {"segments", Stage::kSegments},
                                              {"joined", Stage::kJoined},
                                              {"smoothed", Stage::kSmoothed}};
    std::string gis_path, crs;
    auto* gis_option = app.add_option(
        "--gis", gis_path,
        "also write the layers through GDAL: FILE.gpkg, FILE.shp (a folder of layers), "
        "FILE.geojson or FILE.fgb (one file a layer, FILE's stem and the layer's name)");
    app.add_option("--crs", crs,
                   "spatial reference of the GIS data set (EPSG:NNNN or any definition GDAL "
                   "reads); the coordinates are not reprojected")
        ->needs(gis_option);
    app.add_option("--dump", dump,
                   "write a stage's result to standard output and end the run after it: "
                   "points, tin, segments, joined or smoothed (messages then go to standard "
                   "error)")
        ->check(CLI::IsMember({"points", "tin", "segments", "joined", "smoothed"}))
        ->excludes(gis_option);
    std::string cad = "dxf";
    app.add_option("--cad", cad,
                   "where the run draws: dxf (a DXF file), automation (the running CAD "
                   "application, or one it starts; Windows only) or recording (draws nothing and "
                   "writes every CAD call to the --calls file, for comparing runs)")
        ->check(CLI::IsMember({"dxf", "automation", "recording"}))
        ->capture_default_str();
    std::string calls_path;
    app.add_option("--calls", calls_path,
                   "with --cad recording: the file the CAD calls are written to, one a line");
    morvex::PrepareStandardStreams();
    {
        std::vector<std::string> arguments = morvex::CommandLineArguments(argc, argv);
        std::vector<const char*> pointers;
        for (const auto& argument : arguments) pointers.push_back(argument.c_str());
        const int status = ParseArguments(app, static_cast<int>(pointers.size()), pointers.data());
        if (status >= 0) return status;
    }
    const bool draws_dxf = cad == "dxf";
    if (!draws_dxf && !inputs.output_path.empty()) {
        return UsageError("--output names a DXF file, which only --cad dxf writes");
    }
    if ((cad == "recording") != !calls_path.empty()) {
        return UsageError("--calls and --cad recording go together");
    }
    // A pipe (or /dev/stdin) has no folder for the drawing to go beside: ask for -o before
    // the run reads it.
    if (draws_dxf && dump.empty() && !inputs.csv_path.empty()) {
        try {
            morvex::cad::DrawingPathFor({inputs.csv_path, inputs.output_path});
        } catch (const morvex::Error& error) {
            return UsageError(error.what());
        }
    }

    // Checked before the run, so that a wrong extension or spatial reference costs no work.
    std::unique_ptr<morvex::gis::GisExport> gis;
    if (!gis_path.empty()) {
        try {
            gis = std::make_unique<morvex::gis::GisExport>(
                gis_path, morvex::gis::GisOptions{crs, inputs.tin_checked});
        } catch (const morvex::Error& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return 1;
        }
        if (crs.empty()) {
            std::fprintf(stderr,
                         "the GIS data set \"%s\" gets no spatial reference (give one with "
                         "--crs, for example --crs EPSG:32611)\n",
                         gis_path.c_str());
        }
    }

    if (!CheckOutputs(inputs, draws_dxf, !dump.empty(), gis.get(), calls_path)) return 1;

    Session session;
    session.EndLabels = end_labels;
    ProgressDisplay progress(morvex::StandardErrorIsTerminal());
    OutputErrors output_errors;
    ConsoleInterface ui(dump.empty() ? stdout : stderr, progress, output_errors);
    // The process's CAD application. The DXF one is created by the first run and saves its
    // drawing as a DXF file when the run ends; the automation client reaches the CAD
    // application of the desktop, whose drawing stays there, unsaved.
    std::unique_ptr<morvex::cad::AutomationSystem> system;
    morvex::cad::DxfAutomationSystem* dxf = nullptr;
    morvex::cad::RecordingSystem* recording = nullptr;
    if (draws_dxf) {
        auto drawing = std::make_unique<morvex::cad::DxfAutomationSystem>();
        drawing->SetSaveThreads(save_threads);
        dxf = drawing.get();
        system = std::move(drawing);
    } else if (cad == "automation") {
        try {
            system = morvex::cad::MakeAutomationClient();
        } catch (const morvex::Error& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return 1;
        }
        if (!system) {
            return UsageError(
                "--cad automation needs the Windows build: the CAD application's automation "
                "interface is a Windows one");
        }
    } else {
        auto recorder = std::make_unique<morvex::cad::RecordingSystem>();
        recorder->AnswerAttach(morvex::cad::kBaseProgId);
        recording = recorder.get();
        system = std::move(recorder);
    }
    morvex::RunHooks hooks;
    hooks.outputs = gis.get();
    const std::optional<Stage> wanted =
        dump.empty() ? std::nullopt : std::optional<Stage>(stages.at(dump));
    hooks.after_stage = [&session, &progress, &output_errors, &ui, wanted](Stage stage) {
        if (stage == Stage::kPoints) ExplainCount(session.Points, ui);
        if (stage != wanted) return true;
        progress.Around([&session, &errors = output_errors, stage] {
            switch (stage) {
                case Stage::kPoints:
                    DumpPoints(session, errors);
                    break;
                case Stage::kTin:
                    DumpTin(session, errors);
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
    // The DXF application saves the drawing as the run ends, which is the last step.
    hooks.on_stage = [&progress, draws_dxf](std::string_view what, int step, int steps) {
        progress.Step(step == steps && draws_dxf ? "saving the drawing" : what, step, steps);
    };
    const auto outcome = morvex::GenerateRun(session, inputs, ui, *system, hooks);
    progress.Stop();
    if (recording != nullptr && !WriteCalls(*recording, calls_path, inputs.csv_path)) return 1;
    // After the run's own messages: what became of the drawing file when it is not the usual.
    if (const auto application = dxf != nullptr ? dxf->RunningApplication() : nullptr) {
        for (const std::string& note : application->SaveNotes()) {
            std::fprintf(stderr, "%s\n", note.c_str());
        }
    }
    errno = 0;
    output_errors.Note(std::fflush(stdout) == 0);
    if (output_errors.first != 0) {
        std::fprintf(stderr, "cannot write to standard output: %s\n",
                     std::strerror(output_errors.first));
        return 1;
    }
    return outcome == morvex::RunOutcome::kFinished || outcome == morvex::RunOutcome::kStopped ? 0
                                                                                               : 1;
}
