// The LandXML writer on the TIN of a 10^6-point survey (uniform over 2 km by 2 km, millimetre
// coordinates, about 2 * 10^6 triangles), against the DXF writer on the drawing a run makes of
// the same network with --tin: the points, their elevation texts and the triangles' edges.
// Measured:
//   BM_WriteLandXml  the whole document on 1, 4 and the default number of threads into a stream
//                    that only counts (MB/s of file text, wall time);
//   BM_WriteDxf      the DXF writer on 1, 4 and the default number of threads (the batch tool's
//                    own: the usable cores, at most 8), into a sink that only counts.
// The summary at the end sets the LandXML's bytes per second against the DXF's at each count;
// the target is the DXF's at the default count, which is what a run uses.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "cad/draw.h"
#include "cad/dxf/dxf_automation.h"
#include "cad/dxf/dxf_writer.h"
#include "landxml/landxml_export.h"
#include "landxml/landxml_writer.h"
#include "support/synthetic.h"
#include "tin/triangulation.h"

namespace {

constexpr int kPoints = 1'000'000;

struct Survey {
    morvex::PointStore points;
    morvex::TinState tin;
    std::vector<morvex::ContourPolyline> polylines;
    std::unique_ptr<morvex::cad::DxfApplication> drawing;
};

const Survey& TheSurvey() {
    static const std::unique_ptr<Survey> survey = [] {
        auto made = std::make_unique<Survey>();
        morvex::testing::FillStore(
            made->points,
            morvex::testing::UniformPoints(kPoints, 5, 512000.0, 4123000.0, 2000.0, 2000.0));
        morvex::Triangulate(made->points, made->tin);
        made->drawing = std::make_unique<morvex::cad::DxfApplication>();
        auto document = made->drawing->ActiveDocument();
        morvex::cad::DrawPoints(made->points, document.get());
        morvex::cad::DrawPointElevations(made->points, 1.5, document.get());
        morvex::cad::DrawTIN(made->points, made->tin, document.get());
        made->drawing->ZoomExtents();
        return made;
    }();
    return *survey;
}

class CountingStream : public morvex::files::OutputStream {
  public:
    void Write(const char* data, size_t size) override {
        bytes += size;
        // Touch the buffer so the formatting cannot be optimised away.
        if (size > 0) last = data[size - 1];
    }
    size_t bytes = 0;
    char last = 0;
};

class CountingSink : public morvex::cad::ByteSink {
  public:
    void Write(const char* data, size_t size) override {
        bytes += size;
        if (size > 0) last = data[size - 1];
    }
    size_t bytes = 0;
    char last = 0;
};

using Clock = std::chrono::steady_clock;

// MB/s of each benchmark by name, for the summary.
std::map<std::string, double> g_rates;

void Report(benchmark::State& state, const std::string& name, size_t bytes, double seconds) {
    g_rates[name] =
        static_cast<double>(bytes) * static_cast<double>(state.iterations()) / seconds / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_WriteLandXml(benchmark::State& state) {
    const Survey& survey = TheSurvey();
    const morvex::RunResults results{survey.points, survey.tin, survey.polylines, 5.0,
                                     1.1,           false,      "site.csv",       ""};
    morvex::landxml::LandXmlOptions options;
    options.threads = state.range(0) > 0 ? static_cast<int>(state.range(0))
                                         : morvex::landxml::DefaultLandXmlThreads();
    size_t bytes = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = Clock::now();
        CountingStream stream;
        morvex::landxml::WriteLandXml(results, options, stream);
        benchmark::DoNotOptimize(stream.last);
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        bytes = stream.bytes;
    }
    Report(state, "landxml/" + std::to_string(options.threads), bytes, seconds);
    state.counters["triangles"] = static_cast<double>(survey.tin.Triangles.size());
}
// 0: the default count.
BENCHMARK(BM_WriteLandXml)
    ->Arg(1)
    ->Arg(4)
    ->Arg(0)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

void BM_WriteDxf(benchmark::State& state) {
    const Survey& survey = TheSurvey();
    const int threads =
        state.range(0) > 0 ? static_cast<int>(state.range(0)) : morvex::cad::DefaultWriterThreads();
    size_t bytes = 0;
    double seconds = 0.0;
    for (auto _ : state) {
        const auto start = Clock::now();
        CountingSink sink;
        morvex::cad::WriteDxf(survey.drawing->Drawing(), sink, threads);
        benchmark::DoNotOptimize(sink.last);
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        bytes = sink.bytes;
    }
    Report(state, "dxf/" + std::to_string(threads), bytes, seconds);
}
// 0: the default count.
BENCHMARK(BM_WriteDxf)
    ->Arg(1)
    ->Arg(4)
    ->Arg(0)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

void PrintSummary() {
    const auto rate = [](const std::string& name) {
        const auto it = g_rates.find(name);
        return it == g_rates.end() ? 0.0 : it->second;
    };
    const int standard = morvex::cad::DefaultWriterThreads();
    std::printf("\nLandXML of %d points against the DXF of the same network (MB/s):\n", kPoints);
    for (const int threads : {1, 4, standard}) {
        const double landxml = rate("landxml/" + std::to_string(threads));
        const double dxf = rate("dxf/" + std::to_string(threads));
        if (landxml > 0.0 && dxf > 0.0) {
            std::printf("%d thread%s: LandXML %.0f, DXF %.0f, LandXML / DXF %.2f%s\n", threads,
                        threads == 1 ? "" : "s", landxml, dxf, landxml / dxf,
                        threads == standard ? " (the default count; target >= 1)" : "");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintSummary();
    return 0;
}
