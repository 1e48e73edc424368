// The DXF backend on the drawing a 10^6-point survey makes: 10^6 points and their elevation
// texts, 10^4 smoothed contour polylines with 8 * 10^6 vertices in all and three labels each,
// on the eight layers. Measured:
//   BM_BuildDrawing  adding everything through the automation interface (bytes per point of
//                    the drawing's storage reported);
//   BM_WriteDxf      the writer alone, into a sink that only counts (MB/s of file text);
//   BM_SaveDxfFile   the whole save to a file in the temporary folder, with its flushes.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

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

void BM_WriteDxf(benchmark::State& state) {
    const DxfDrawing& drawing = Survey().Drawing();
    size_t bytes = 0;
    for (auto _ : state) {
        CountingSink sink;
        morvex::cad::WriteDxf(drawing, sink);
        benchmark::DoNotOptimize(sink.last);
        bytes = sink.bytes;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["drawing_bytes_per_point"] =
        static_cast<double>(drawing.StorageBytes()) / kPoints;
}
BENCHMARK(BM_WriteDxf)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_SaveDxfFile(benchmark::State& state) {
    const DxfDrawing& drawing = Survey().Drawing();
    const auto path = std::filesystem::temp_directory_path() /
                      ("morvex_bench_" + std::to_string(::getpid()) + ".dxf");
    for (auto _ : state) morvex::cad::SaveDxfFile(drawing, path.string());
    const auto bytes = std::filesystem::file_size(path);
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
    std::filesystem::remove(path);
    std::filesystem::remove(morvex::cad::BackupPathFor(path.string()));
}
BENCHMARK(BM_SaveDxfFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
