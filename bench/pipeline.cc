// The whole job from CSV to DXF on a 10^6-point synthetic terrain in random file order, 100
// contour levels: first one Generate run as the batch tool makes it for each count of save
// threads (wall time, the whole run against the triangulation in it, and peak resident memory
// per point), then each stage alone on the same data.
//
//   bench_pipeline [--points=N] [--threads=A,B,...]   (defaults 1000000 and 1,2,4)

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cad/connect_cad.h"
#include "cad/draw.h"
#include "cad/dxf/dxf_automation.h"
#include "contour/generate_contours.h"
#include "contour/join_segments.h"
#include "contour/smooth_polylines.h"
#include "label/label_contours.h"
#include "run/generate_run.h"
#include "support/synthetic.h"
#include "survey/load_points.h"
#include "util/numbers.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the latest message instead of showing it. WholeRun puts that text in its report line in
// place of "Finished" for any other outcome.
class QuietUi : public morvex::UserInterface {
  public:
    void ShowMessage(const std::string& text) override { last = text; }
    void SetBusy(bool) override {}
    std::string last;
};

// Finds the line of /proc/self/status that starts with the key and returns its number, in kB. The
// key must include the colon: for "VmRSS:" the + 1 steps over the separator after it, and atol
// skips further blanks and stops before " kB". Returns 0 when no line matches or the file can't be
// opened.
long StatusKb(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(status, line)) {
        if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n + 1);
    }
    return 0;
}

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Shared by the whole runs and the stage benchmarks. main may change g_points before WriteSurvey
// uses it, and WriteSurvey sets the two paths, so nothing below may run before it.
size_t g_points = 1'000'000;
std::filesystem::path g_dir;
std::string g_csv;

// Builds the CSV in memory and writes it in one go. The process id in the directory name keeps
// runs going on at the same time apart, and the fixed seed 42 gives the same terrain for the same
// point count.
void WriteSurvey() {
    g_dir = std::filesystem::temp_directory_path() /
            ("morvex_bench_pipeline_" + std::to_string(::getpid()));
    std::filesystem::create_directories(g_dir);
    g_csv = (g_dir / "terrain.csv").string();
    const double side = std::sqrt(static_cast<double>(g_points));  // one point a square metre
    const auto points =
        morvex::testing::UniformPoints(g_points, 42, 512000.0, 4123000.0, side, side);
    std::string text;
    // 48 bytes hold the longest line expected: "P1000000,512999.999,4123999.999,150.000,TOPO" and
    // its newline take 45.
    text.reserve(g_points * 48);
    char line[128];
    for (size_t i = 0; i < points.size(); ++i) {
        const int n = std::snprintf(line, sizeof line, "P%zu,%.3f,%.3f,%.3f,TOPO\n", i + 1,
                                    points[i].X, points[i].Y, points[i].Z);
        text.append(line, static_cast<size_t>(n));
    }
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before anything reads it.
    std::ofstream(g_csv, std::ios::binary) << text;
}

// The interval that gives about 100 levels over the survey's relief.
std::string IntervalFor(const morvex::PointStore& store) {
    // As text, because RunInputs takes the interval as text. The store needs its extents computed
    // first. A relief of 50 m gives 0.5.
    return morvex::ShortestDouble((store.MaxZ - store.MinZ) / 100.0);
}

void WholeRun(int threads) {
    // Peak resident memory of the run alone: reset the high-water mark first.
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        // Writing 5 to clear_refs makes Linux set VmHWM back to the current resident size.
        std::fputs("5", f);
        std::fclose(f);
    }
    const long rss_before = StatusKb("VmRSS:");
    morvex::PointStore probe;
    // The interval depends on the heights, so the file is read once here, before the clock starts,
    // and the probe is emptied again. GenerateRun gets only the path and has to read the file
    // itself, within the measured time.
    morvex::ParsePoints(morvex::ReadWholeFile(g_csv), g_csv, probe);
    morvex::ComputeExtents(probe);
    const std::string interval = IntervalFor(probe);
    probe = morvex::PointStore();

    const auto start = Clock::now();
    double triangulation_seconds = 0.0;
    Clock::time_point stage_start = start;
    morvex::Session session;
    morvex::cad::DxfAutomationSystem system;
    system.SetSaveThreads(threads);
    QuietUi ui;
    morvex::RunInputs inputs;
    inputs.csv_path = g_csv;
    inputs.interval_text = interval;
    inputs.output_path = (g_dir / "terrain.dxf").string();
    morvex::RunHooks hooks;
    // Triangulation time is the span from the end of the points stage to the end of the TIN stage,
    // so whatever GenerateRun does between these two calls counts towards it.
    hooks.after_stage = [&](morvex::Stage stage) {
        if (stage == morvex::Stage::kPoints) stage_start = Clock::now();
        if (stage == morvex::Stage::kTin) triangulation_seconds = Seconds(stage_start);
        return true;
    };
    const auto outcome = morvex::GenerateRun(session, inputs, ui, system, hooks);
    const double whole = Seconds(start);
    // Growth over the resident size read at the start, still in kB. The report multiplies by 1024:
    // 500000 kB over 1000000 points is 512 bytes per point.
    const double peak_kb = static_cast<double>(StatusKb("VmHWM:") - rss_before);
    const auto dxf_bytes = std::filesystem::file_size(inputs.output_path);
    std::printf(
        "whole run, %zu points, interval %s (%zu polylines), %d save thread%s: %s, %.2f s; "
        "triangulation in it %.2f s; ratio %.2f%s\n",
        g_points, interval.c_str(), session.Polylines.size(), threads, threads == 1 ? "" : "s",
        outcome == morvex::RunOutcome::kFinished ? "Finished" : ui.last.c_str(), whole,
        triangulation_seconds, whole / triangulation_seconds,
        threads == 4 ? " (target <= 1.5)" : "");
    std::printf(
        "peak resident memory of the run: %.0f bytes per point (target <= 600); DXF %.1f MB\n",
        peak_kb * 1024.0 / static_cast<double>(g_points), static_cast<double>(dxf_bytes) / 1e6);
}

// Each stage alone, on the data of the stage before it.
struct Stages {
    // The benchmarks hand their results on through this session: Points feed the triangulation,
    // Tin feeds the contours, and Polylines feed the drawing.
    morvex::Session session;
    morvex::cad::DxfAutomationSystem system;
    QuietUi ui;
    double interval = 1.0;
};

// Loads the survey on the first call only and keeps it until the process ends. Each benchmark
// calls this ahead of its loop, so the loading stays out of the measured time.
Stages& Prepared() {
    static Stages* stages = [] {
        auto* s = new Stages;
        morvex::LoadPoints(g_csv, s->session.Points, s->ui);
        morvex::ComputeExtents(s->session.Points);
        s->interval = (s->session.Points.MaxZ - s->session.Points.MinZ) / 100.0;
        return s;
    }();
    return *stages;
}

void BM_LoadPoints(benchmark::State& state) {
    Stages& s = Prepared();
    for (auto _ : state) {
        // A store of its own for each iteration leaves the shared session's points untouched.
        morvex::PointStore store;
        morvex::LoadPoints(g_csv, store, s.ui);
        benchmark::DoNotOptimize(store.PointCount());
    }
}

void BM_Triangulate(benchmark::State& state) {
    Stages& s = Prepared();
    for (auto _ : state) {
        s.session.Points.Resize(s.session.Points.PointCount());
        morvex::Triangulate(s.session.Points, s.session.Tin);
    }
    state.counters["triangles"] = static_cast<double>(s.session.Tin.TriangleCount());
}

// Segments are joined into polylines, which are then smoothed in place, so the three calls must
// keep this order. The smoothed polylines stay in the session for BM_DrawAndSave.
void BM_Contours(benchmark::State& state) {
    Stages& s = Prepared();
    for (auto _ : state) {
        morvex::GenerateContours(s.session.Points, s.session.Tin, s.interval, s.session.Segments);
        morvex::JoinSegments(s.session.Segments, s.session.Polylines);
        morvex::SmoothAll(s.session.Polylines, 3);
    }
    state.counters["segments"] = static_cast<double>(s.session.Segments.size());
}

void BM_DrawAndSave(benchmark::State& state) {
    Stages& s = Prepared();
    const std::string out = (g_dir / "stages.dxf").string();
    for (auto _ : state) {
        // A fresh drawing each time, as a new process would have.
        morvex::cad::DxfAutomationSystem system;
        morvex::Session& session = s.session;
        // Drops the application and document of the iteration before, so that ConnectCAD starts
        // with both empty.
        session.AcadApp.reset();
        session.AcadDoc.reset();
        morvex::cad::ConnectCAD(system, s.ui, session.AcadApp, session.AcadDoc);
        morvex::cad::DrawContours(session.Polylines, 5.0, session.AcadDoc.get());
        morvex::LabelContours(session.Polylines, 1.1, false, session.AcadDoc.get());
        morvex::cad::DrawPoints(session.Points, session.AcadDoc.get());
        morvex::cad::DrawPointElevations(session.Points, 1.5, session.AcadDoc.get());
        morvex::cad::ZoomAll(*session.AcadApp);
        // The benchmark's own time covers drawing and saving together. This second clock covers
        // RunEnded alone, for the write rate.
        const auto save_start = Clock::now();
        session.AcadApp->RunEnded({g_csv, out, false});
        const double save_seconds = Seconds(save_start);
        // Overwritten in each iteration, so the last save is the one reported. A file of 250 MB
        // (10^6 bytes each) saved in 2 s gives 125.
        state.counters["dxf_MB_per_s"] =
            static_cast<double>(std::filesystem::file_size(out)) / 1e6 / save_seconds;
    }
}

// Benchmarks run in the order they are registered, and the later ones use what the earlier ones
// left in the session, so keep this order. A fixed count of three iterations replaces the
// library's own choice of how many to run.
BENCHMARK(BM_LoadPoints)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Triangulate)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Contours)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DrawAndSave)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// Reads its own two options first, since WriteSurvey needs the point count. The whole runs come
// before benchmark::Initialize, so a benchmark filter does not affect them.
int main(int argc, char** argv) {
    std::vector<int> thread_counts{1, 2, 4};
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--points=", 9) == 0)
            g_points = std::strtoul(argv[i] + 9, nullptr, 10);
        if (std::strncmp(argv[i], "--threads=", 10) == 0) {
            // A given list replaces the defaults: --threads=2,8 makes two whole runs, and an empty
            // list makes none.
            thread_counts.clear();
            std::istringstream list(argv[i] + 10);
            for (std::string count; std::getline(list, count, ',');) {
                thread_counts.push_back(std::atoi(count.c_str()));
            }
        }
    }
    WriteSurvey();
    for (const int threads : thread_counts) WholeRun(threads);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Must come last: the stage benchmarks still read the CSV and write their DXF in this
    // directory.
    std::filesystem::remove_all(g_dir);
    return 0;
}
