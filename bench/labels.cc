// The label stage alone, in both styles, on the contours of a synthetic survey laid out as
// tools/big_survey.sh lays it out (a point every 2 m by 2 m, jittered, over the hilly terrain of
// tests/support/synthetic.h), 1 m contours, text height 1.1: the specified labels, then the map
// style's labels, each followed by the points' elevation texts of its style, each drawn into a
// fresh in-memory DXF drawing. Reports the polylines, their pieces and the labels and texts
// drawn.
//
//   bench_labels [--points=N]   (default 1000000)

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cad/connect_cad.h"
#include "cad/draw.h"
#include "cad/dxf/dxf_automation.h"
#include "contour/generate_contours.h"
#include "contour/join_segments.h"
#include "contour/smooth_polylines.h"
#include "label/label_contours.h"
#include "label/map_labels.h"
#include "run/session.h"
#include "run/user_interface.h"
#include "support/synthetic.h"
#include "tin/triangulation.h"

namespace {

constexpr double kHeight = 1.1;

size_t g_points = 1'000'000;

class QuietUi : public morvex::UserInterface {
  public:
    void ShowMessage(const std::string&) override {}
    void SetBusy(bool) override {}
};

morvex::Session& Prepared() {
    static morvex::Session* session = [] {
        auto* s = new morvex::Session;
        const auto side = static_cast<int>(std::sqrt(static_cast<double>(g_points))) + 1;
        std::mt19937_64 rng(20240601);
        std::uniform_real_distribution<double> jitter(-0.8, 0.8);
        std::vector<morvex::PointXYZ> xyz;
        xyz.reserve(g_points);
        for (size_t i = 0; i < g_points; ++i) {
            const auto row = static_cast<int>(i / static_cast<size_t>(side));
            int col = static_cast<int>(i % static_cast<size_t>(side));
            if (row % 2 == 1) col = side - 1 - col;
            const double x = col * 2.0 + jitter(rng);
            const double y = row * 2.0 + jitter(rng);
            const double z = std::round(morvex::testing::TerrainZ(x, y) * 1000.0) / 1000.0;
            xyz.push_back({500000.0 + x, 4100000.0 + y, z});
        }
        morvex::testing::FillStore(s->Points, xyz);
        morvex::Triangulate(s->Points, s->Tin);
        morvex::GenerateContours(s->Points, s->Tin, 1.0, s->Segments);
        morvex::JoinSegments(s->Segments, s->Polylines);
        morvex::SmoothAll(s->Polylines, 3);
        return s;
    }();
    return *session;
}

// A fresh drawing with the layer table applied, as a run has it when labelling begins.
struct Drawing {
    morvex::cad::DxfAutomationSystem system;
    QuietUi ui;
    std::shared_ptr<morvex::cad::Application> app;
    std::shared_ptr<morvex::cad::Document> doc;
    Drawing() {
        morvex::cad::ConnectCAD(system, ui, app, doc);
        morvex::cad::CreateLayers(doc.get());
    }
};

void Counters(benchmark::State& state, const morvex::Session& s, size_t texts) {
    size_t pieces = 0;
    for (const auto& p : s.Polylines) pieces += p.Pts.size();
    state.counters["points"] = static_cast<double>(s.Points.PointCount());
    state.counters["polylines"] = static_cast<double>(s.Polylines.size());
    state.counters["vertices"] = static_cast<double>(pieces);
    state.counters["texts"] = static_cast<double>(texts);
}

// Times `draw` on a fresh drawing each round and counts the texts it adds.
template <class Draw>
void TimeTexts(benchmark::State& state, const Draw& draw) {
    morvex::Session& s = Prepared();
    size_t texts = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Drawing drawing;
        state.ResumeTiming();
        draw(s, drawing.doc.get());
        texts = static_cast<size_t>(drawing.system.RunningApplication()->Drawing().EntityCount());
    }
    Counters(state, s, texts);
}

void BM_LabelsSpecified(benchmark::State& state) {
    TimeTexts(state, [](morvex::Session& s, morvex::cad::Document* doc) {
        morvex::LabelContours(s.Polylines, kHeight, false, doc);
    });
}

void BM_LabelsMap(benchmark::State& state) {
    TimeTexts(state, [](morvex::Session& s, morvex::cad::Document* doc) {
        morvex::LabelContoursMapStyle(s.Polylines, s.Points, s.Tin, kHeight, doc);
    });
}

void BM_PointElevationsSpecified(benchmark::State& state) {
    TimeTexts(state, [](morvex::Session& s, morvex::cad::Document* doc) {
        morvex::cad::DrawPointElevations(s.Points, 1.5, doc);
    });
}

void BM_PointElevationsMap(benchmark::State& state) {
    morvex::Session& s = Prepared();
    size_t texts = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Drawing drawing;
        const std::vector<morvex::TextBox> labels =
            morvex::LabelContoursMapStyle(s.Polylines, s.Points, s.Tin, kHeight, drawing.doc.get());
        const size_t before =
            static_cast<size_t>(drawing.system.RunningApplication()->Drawing().EntityCount());
        state.ResumeTiming();
        morvex::DrawPointElevationsMapStyle(s.Points, kHeight, labels, drawing.doc.get());
        texts = static_cast<size_t>(drawing.system.RunningApplication()->Drawing().EntityCount()) -
                before;
    }
    Counters(state, s, texts);
}

BENCHMARK(BM_LabelsSpecified)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LabelsMap)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PointElevationsSpecified)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PointElevationsMap)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--points=", 9) == 0) {
            g_points = std::strtoul(argv[i] + 9, nullptr, 10);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
