// The DXF backend on the drawing a 10^6-point survey makes: 10^6 points and their elevation
// texts, 10^4 smoothed contour polylines with 8 * 10^6 vertices in all and three labels each,
// on the eight layers. Measured:
//   BM_BuildDrawing  adding everything through the automation interface (bytes per point of
//                    the drawing's storage reported);
//   BM_DrawPoints    the run's drawing of 10^6 survey points and their elevation texts (ns an
//                    entity);
//   BM_WriteDxf      the writer alone on 1, 2, 4 and 8 threads, into a sink that only counts
//                    (MB/s of file text, wall time);
//   BM_SaveDxfFile   the whole save of a new drawing on 1 and 4 threads to a file in the
//                    temporary folder, with its flushes;
//   BM_CopyAndFsync  the reference for the save: copying a file of the same size (read from
//                    the page cache) to a new file in the same folder and flushing it to disk.
// The summary at the end sets the 4-thread figures against their targets.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cad/draw.h"
#include "cad/dxf/drawing_file.h"
#include "cad/dxf/dxf_automation.h"
#include "cad/dxf/dxf_writer.h"
#include "support/synthetic.h"
#include "util/numbers.h"

namespace {

using morvex::cad::DxfApplication;
using morvex::cad::DxfDrawing;

constexpr int kPoints = 1'000'000;
constexpr int kPolylines = 10'000;
constexpr int kVerticesPerPolyline = 800;
constexpr size_t kCopyBuffer = size_t{1} << 20;

void Draw(DxfApplication& app) {
    auto document = app.ActiveDocument();
    const char* names[] = {"POINT",         "POINT_NO",      "POINT_ELEV",   "TIN",
                           "MAJOR_CONTOUR", "MINOR_CONTOUR", "CONTOUR_TEXT", "BOUNDARY"};
    const int16_t colors[] = {7, 2, 3, 8, 1, 4, 5, 6};
    for (int i = 0; i < 8; ++i) document->Layers().Add(names[i]).SetColor(colors[i]);

    // Contours: wandering lines with full-precision vertices, as smoothing leaves them.
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> xy(2 * kVerticesPerPolyline);
    for (int c = 0; c < kPolylines; ++c) {
        double x = 512000.0 + 2000.0 * (u(rng) + 1.0) / 2.0;
        double y = 4123000.0 + 2000.0 * (u(rng) + 1.0) / 2.0;
        for (int k = 0; k < kVerticesPerPolyline; ++k) {
            x += 0.5 + 0.25 * u(rng);
            y += 0.25 * u(rng);
            xy[2 * k] = x;
            xy[2 * k + 1] = y;
        }
        const double z = 80.0 + (c % 80);
        auto& polyline = document->GetModelSpace().AddLightWeightPolyline(xy);
        polyline.SetElevation(z);
        polyline.SetLayer(c % 5 == 0 ? "MAJOR_CONTOUR" : "MINOR_CONTOUR");
        for (const double fraction : {0.5, 0.15, 0.85}) {
            const int k = static_cast<int>(fraction * (kVerticesPerPolyline - 1));
            const double angle =
                std::atan2(xy[2 * k + 3] - xy[2 * k + 1], xy[2 * k + 2] - xy[2 * k]);
            const morvex::cad::Point3 at{xy[2 * k], xy[2 * k + 1], z};
            auto& label = document->GetModelSpace().AddText(morvex::ElevationText(z), at, 1.1);
            label.SetAlignment(fraction == 0.5 ? 10 : fraction < 0.5 ? 11 : 9);
            label.SetTextAlignmentPoint(at);
            label.SetRotation(angle);
            label.SetLayer("CONTOUR_TEXT");
            label.Update();
        }
    }

    const auto points =
        morvex::testing::UniformPoints(kPoints, 5, 512000.0, 4123000.0, 2000.0, 2000.0);
    for (const auto& p : points) {
        document->GetModelSpace().AddPoint({p.X, p.Y, p.Z}).SetLayer("POINT");
    }
    for (const auto& p : points) {
        auto& text = document->GetModelSpace().AddText(morvex::ElevationText(p.Z),
                                                       {p.X, p.Y + 1.5, p.Z}, 1.5);
        text.SetLayer("POINT_ELEV");
    }
    app.ZoomExtents();
}

DxfApplication& Survey() {
    static const std::unique_ptr<DxfApplication> app = [] {
        auto made = std::make_unique<DxfApplication>();
        Draw(*made);
        return made;
    }();
    return *app;
}

class CountingSink : public morvex::cad::ByteSink {
  public:
    void Write(const char* data, size_t size) override {
        bytes += size;
        // Touch the buffer so the formatting cannot be optimised away.
        if (size > 0) last = data[size - 1];
    }
    size_t bytes = 0;
    char last = 0;
};

void BM_BuildDrawing(benchmark::State& state) {
    size_t storage = 0;
    for (auto _ : state) {
        DxfApplication app;
        Draw(app);
        storage = app.Drawing().StorageBytes();
        benchmark::DoNotOptimize(storage);
    }
    state.counters["drawing_bytes_per_point"] = static_cast<double>(storage) / kPoints;
    state.counters["entities"] =
        static_cast<double>(kPoints) * 2 + kPolylines * 4;  // points, texts, polylines, labels
}
BENCHMARK(BM_BuildDrawing)->Unit(benchmark::kMillisecond)->Iterations(1);

// The run's own drawing of the survey points: DrawPoints and DrawPointElevations on 10^6
// points into a fresh drawing.
void BM_DrawPoints(benchmark::State& state) {
    morvex::PointStore store;
    morvex::testing::FillStore(
        store, morvex::testing::UniformPoints(kPoints, 5, 512000.0, 4123000.0, 2000.0, 2000.0));
    for (auto _ : state) {
        state.PauseTiming();
        auto app = std::make_unique<DxfApplication>();
        auto document = app->ActiveDocument();
        state.ResumeTiming();
        morvex::cad::DrawPoints(store, document.get());
        morvex::cad::DrawPointElevations(store, 1.5, document.get());
        benchmark::DoNotOptimize(app->Drawing().EntityCount());
        state.PauseTiming();
        document.reset();
        app.reset();
        state.ResumeTiming();
    }
    state.counters["ns_per_entity"] = benchmark::Counter(
        2.0 * kPoints, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert,
        benchmark::Counter::kIs1000);
}
BENCHMARK(BM_DrawPoints)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Wall seconds per iteration, by benchmark name, for the summary.
std::map<std::string, double> g_seconds;
size_t g_file_bytes = 0;

void Record(benchmark::State& state, const std::string& name, double seconds) {
    g_seconds[name] = seconds / static_cast<double>(state.iterations());
}

void BM_WriteDxf(benchmark::State& state) {
    const DxfDrawing& drawing = Survey().Drawing();
    const int threads = static_cast<int>(state.range(0));
    size_t bytes = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        CountingSink sink;
        morvex::cad::WriteDxf(drawing, sink, threads);
        benchmark::DoNotOptimize(sink.last);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bytes = sink.bytes;
    }
    Record(state, "write/" + std::to_string(threads), seconds);
    g_file_bytes = bytes;
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["drawing_bytes_per_point"] =
        static_cast<double>(drawing.StorageBytes()) / kPoints;
}
BENCHMARK(BM_WriteDxf)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

std::filesystem::path BenchFile(const char* what) {
    return std::filesystem::temp_directory_path() /
           ("morvex_bench_" + std::to_string(::getpid()) + what);
}

void BM_SaveDxfFile(benchmark::State& state) {
    const DxfDrawing& drawing = Survey().Drawing();
    const int threads = static_cast<int>(state.range(0));
    const auto path = BenchFile(".dxf");
    double seconds = 0.0;
    for (auto _ : state) {
        // A new drawing, as the reference writes a new file: replacing an earlier one would
        // also free the backup it pushes out (0.4 to 1 s for this size on this disk).
        std::filesystem::remove(path);
        std::filesystem::remove(morvex::cad::BackupPathFor(path.string()));
        const auto start = std::chrono::steady_clock::now();
        morvex::cad::SaveDxfFile(drawing, path.string(), nullptr, {}, threads);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    Record(state, "save/" + std::to_string(threads), seconds);
    const auto bytes = std::filesystem::file_size(path);
    g_file_bytes = bytes;
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
    std::filesystem::remove(morvex::cad::BackupPathFor(path.string()));
}
BENCHMARK(BM_SaveDxfFile)
    ->Arg(1)
    ->Arg(4)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// What cp and then fsync do: the source is the drawing just saved, so it is in the page cache.
void BM_CopyAndFsync(benchmark::State& state) {
    const auto source = BenchFile(".dxf");
    const auto copy = BenchFile(".copy");
    std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
    double seconds = 0.0;
    size_t bytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (in < 0 || out < 0) {
            state.SkipWithError("cannot open the files to copy");
            break;
        }
        bytes = 0;
        for (ssize_t n; (n = ::read(in, buffer.get(), kCopyBuffer)) > 0;) {
            if (::write(out, buffer.get(), static_cast<size_t>(n)) != n) {
                state.SkipWithError("short write");
                break;
            }
            bytes += static_cast<size_t>(n);
        }
        if (::fsync(out) != 0) state.SkipWithError("fsync failed");
        ::close(out);
        ::close(in);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::filesystem::remove(copy);
    }
    Record(state, "copy", seconds);
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_CopyAndFsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void PrintSummary() {
    const auto seconds = [](const std::string& name) {
        const auto it = g_seconds.find(name);
        return it == g_seconds.end() ? 0.0 : it->second;
    };
    const double mb = static_cast<double>(g_file_bytes) / 1e6;
    std::printf("\nDXF of %.1f MB\n", mb);
    for (const int threads : {1, 2, 4, 8}) {
        const double s = seconds("write/" + std::to_string(threads));
        if (s > 0.0) {
            std::printf("formatting, %d thread%s: %.0f MB/s%s\n", threads, threads == 1 ? "" : "s",
                        mb / s, threads == 4 ? " (target >= 1000)" : "");
        }
    }
    const double copy = seconds("copy");
    for (const int threads : {1, 4}) {
        const double s = seconds("save/" + std::to_string(threads));
        if (s > 0.0 && copy > 0.0) {
            std::printf(
                "save with fsync, %d thread%s: %.2f s, %.0f MB/s; copy-and-fsync %.2f s, %.0f "
                "MB/s; ratio %.2f%s\n",
                threads, threads == 1 ? "" : "s", s, mb / s, copy, mb / copy, s / copy,
                threads == 4 ? " (target <= 1.5)" : "");
        }
    }
    std::filesystem::remove(BenchFile(".dxf"));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    return 0;
}
