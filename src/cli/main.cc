// morvex-batch: the Generate run without a window. CSV in, drawing out; messages one per line on
// standard output, the error path's description on standard error with exit status 1.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "app/generate_run.h"
#include "cad/dxf/dxf_automation.h"
#include "util/error.h"
#include "util/numbers.h"

namespace {

using morvex::Session;
using morvex::Stage;

class ConsoleInterface : public morvex::UserInterface {
  public:
    explicit ConsoleInterface(std::FILE* messages) : messages_(messages) {}
    void ShowMessage(const std::string& text) override {
        std::fputs(text.c_str(), messages_);
        std::fputc('\n', messages_);
        std::fflush(messages_);
    }
    void ShowError(const std::string& text) override {
        std::fputs(text.c_str(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    void SetBusy(bool) override {}

  private:
    std::FILE* messages_;
};

// Writes a stage's result to standard output through one large buffer.
class DumpWriter {
  public:
    ~DumpWriter() { Flush(); }
    std::string& Line() { return buffer_; }
    void EndLine() {
        buffer_.push_back('\n');
        if (buffer_.size() > (1u << 20)) Flush();
    }
    void Number(double value) { morvex::AppendShortest(buffer_, value); }
    void Comma() { buffer_.push_back(','); }
    void Flush() {
        std::fwrite(buffer_.data(), 1, buffer_.size(), stdout);
        buffer_.clear();
    }

  private:
    std::string buffer_;
};

void DumpPoints(const Session& session) {
    DumpWriter out;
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

void DumpTin(const Session& session) {
    DumpWriter out;
    for (const auto& t : session.Tin.Triangles) {
        morvex::AppendInteger(out.Line(), t.P1);
        out.Comma();
        morvex::AppendInteger(out.Line(), t.P2);
        out.Comma();
        morvex::AppendInteger(out.Line(), t.P3);
        out.EndLine();
    }
}

void DumpSegments(const Session& session) {
    DumpWriter out;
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

void DumpPolylines(const Session& session) {
    DumpWriter out;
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

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "morvex-batch: contour drawing from a file of surveyed points, without a window.\n"
        "Reads FILE (one point a line: X,Y,Z or Name,X,Y,Z or Name,X,Y,Z,Description),\n"
        "triangulates it, cuts contours at every interval, and draws them into a DXF drawing."};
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
    app.add_flag("--end-labels", end_labels, "two extra labels near the ends of open contours");
    app.add_option("-o,--output", inputs.output_path,
                   "the drawing file to write (default: FILE's folder and stem with .dxf)");
    const std::map<std::string, Stage> stages{{"points", Stage::kPoints},
                                              {"tin", Stage::kTin},
                                              {"segments", Stage::kSegments},
                                              {"joined", Stage::kJoined},
                                              {"smoothed", Stage::kSmoothed}};
    app.add_option("--dump", dump,
                   "write a stage's result to standard output and end the run after it: "
                   "points, tin, segments, joined or smoothed (messages then go to standard "
                   "error)")
        ->check(CLI::IsMember({"points", "tin", "segments", "joined", "smoothed"}));
    CLI11_PARSE(app, argc, argv);

    Session session;
    session.EndLabels = end_labels;
    ConsoleInterface ui(dump.empty() ? stdout : stderr);
    // The process's drawing application: the first run creates it, and saves it as a DXF file
    // when the run ends.
    morvex::cad::DxfAutomationSystem system;
    morvex::RunHooks hooks;
    if (!dump.empty()) {
        const Stage wanted = stages.at(dump);
        hooks.after_stage = [&session, wanted](Stage stage) {
            if (stage != wanted) return true;
            switch (stage) {
                case Stage::kPoints:
                    DumpPoints(session);
                    break;
                case Stage::kTin:
                    DumpTin(session);
                    break;
                case Stage::kSegments:
                    DumpSegments(session);
                    break;
                case Stage::kJoined:
                case Stage::kSmoothed:
                    DumpPolylines(session);
                    break;
            }
            return false;
        };
    }
    const auto outcome = morvex::GenerateRun(session, inputs, ui, system, hooks);
    std::fflush(stdout);
    return outcome == morvex::RunOutcome::kFinished || outcome == morvex::RunOutcome::kStopped ? 0
                                                                                               : 1;
}
