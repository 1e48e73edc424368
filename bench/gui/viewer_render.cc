// The drawing viewer's redraw: the drawing of a survey (uniform random points at the bundled
// sample's density, about 46 square metres a point: 10^5 points on about 2.1 km x 2.1 km, 10^6
// on 6.8 km x 6.8 km; 1 m contours, major every 5 m, labels 1.1 high, point elevations 1.5
// high) painted offscreen into a 1280 x 800 QImage with QPainter, as the viewer paints its
// picture. Target: a frame while the view moves (a wheel step, a pan) within 50 ms at 10^6
// points at any zoom.
//
//   Coarse/N    the frame drawn while the view moves, 1/N of the extents' width about the
//               centre (1: the extents, 2: half, 8: an eighth); the renderer has seen the
//               drawing (its index and simplified polylines are made)
//   Full/N      the picture drawn once the view rests, identical to the literal one
//   Literal/N   every entity through the same rules, nothing skipped: the reference
//   FirstCoarse the first coarse frame at the extents of a fresh renderer, which indexes the
//               drawing and simplifies its polylines first (once per drawing)
//
//   bench_viewer_render [--points=N] [--area=SQUARE_METRES_PER_POINT]

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cad/connect_cad.h"
#include "cad/draw.h"
#include "cad/dxf/dxf_automation.h"
#include "contour/generate_contours.h"
#include "contour/join_segments.h"
#include "contour/smooth_polylines.h"
#include "gui/drawing_render.h"
#include "label/label_contours.h"
#include "run/session.h"
#include "support/synthetic.h"
#include "tin/triangulation.h"

namespace {

constexpr QSize kImage(1280, 800);

size_t g_points = 100'000;
double g_area_per_point = 46.0;

class QuietUi : public morvex::UserInterface {
  public:
    void ShowMessage(const std::string&) override {}
    void SetBusy(bool) override {}
};

// The drawing a Generate run makes of the survey, made stage by stage without a points file.
struct Survey {
    morvex::cad::DxfAutomationSystem system;
    morvex::Session session;
    std::shared_ptr<morvex::cad::DxfApplication> application;
};

Survey& Drawn() {
    static Survey* survey = [] {
        auto* s = new Survey;
        const double side = std::sqrt(static_cast<double>(g_points) * g_area_per_point);
        morvex::testing::FillStore(
            s->session.Points,
            morvex::testing::UniformPoints(g_points, 7, 512000.0, 4123000.0, side, side));
        QuietUi ui;
        morvex::Session& session = s->session;
        morvex::cad::ConnectCAD(s->system, ui, session.AcadApp, session.AcadDoc);
        morvex::Triangulate(session.Points, session.Tin);
        morvex::GenerateContours(session.Points, session.Tin, 1.0, session.Segments);
        morvex::JoinSegments(session.Segments, session.Polylines);
        morvex::SmoothAll(session.Polylines, 3);
        morvex::cad::DrawContours(session.Polylines, 5.0, session.AcadDoc.get());
        morvex::LabelContours(session.Polylines, 1.1, false, session.AcadDoc.get());
        morvex::cad::DrawPoints(session.Points, session.AcadDoc.get());
        morvex::cad::DrawPointElevations(session.Points, 1.5, session.AcadDoc.get());
        morvex::cad::ZoomAll(*session.AcadApp);
        s->application = s->system.RunningApplication();

        size_t vertices = 0;
        for (const auto& polyline : session.Polylines) vertices += polyline.Pts.size();
        std::printf(
            "survey: %zu points on %.0f m x %.0f m, %zu polylines, %zu vertices, %lld "
            "entities\n",
            g_points, side, side, session.Polylines.size(), vertices,
            static_cast<long long>(s->application->Drawing().EntityCount()));
        return s;
    }();
    return *survey;
}

void Report(benchmark::State& state, const morvex::gui::RenderStats& stats) {
    state.counters["entities"] = static_cast<double>(stats.entities);
    state.counters["drawn"] = static_cast<double>(stats.drawn);
    state.counters["culled"] = static_cast<double>(stats.culled);
    state.counters["tiny_texts"] = static_cast<double>(stats.tiny_texts);
}

// Paints the drawing `state.range(0)` times smaller than the extents' width (1: the extents).
void Redraw(benchmark::State& state, morvex::gui::RenderMode mode, bool fresh_renderer) {
    const morvex::cad::DxfDrawing& drawing = Drawn().application->Drawing();
    morvex::gui::DrawingView view =
        morvex::gui::DrawingView::Framing(drawing.ComputeExtents(), QSizeF(kImage));
    view.pixel_size /= static_cast<double>(state.range(0));
    QImage image(kImage, QImage::Format_RGB32);
    auto renderer = std::make_unique<morvex::gui::DrawingRenderer>();
    morvex::gui::RenderOptions options;
    options.mode = mode;
    morvex::gui::RenderStats stats;
    if (!fresh_renderer) {
        QPainter painter(&image);
        stats = renderer->Render(painter, drawing, view, QSizeF(kImage), options);
    }
    for (auto _ : state) {
        if (fresh_renderer) {
            state.PauseTiming();
            renderer = std::make_unique<morvex::gui::DrawingRenderer>();
            state.ResumeTiming();
        }
        QPainter painter(&image);
        stats = renderer->Render(painter, drawing, view, QSizeF(kImage), options);
        painter.end();
        benchmark::DoNotOptimize(image.constBits());
    }
    Report(state, stats);
}

using morvex::gui::RenderMode;
void BM_Coarse(benchmark::State& state) { Redraw(state, RenderMode::kCoarse, false); }
void BM_Full(benchmark::State& state) { Redraw(state, RenderMode::kFull, false); }
void BM_Literal(benchmark::State& state) { Redraw(state, RenderMode::kLiteral, false); }
void BM_FirstCoarse(benchmark::State& state) { Redraw(state, RenderMode::kCoarse, true); }

BENCHMARK(BM_Coarse)
    ->Arg(1)
    ->Arg(2)
    ->Arg(8)
    ->Arg(32)
    ->Arg(128)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_Full)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Literal)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_FirstCoarse)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--points=", 9) == 0) {
            g_points = std::strtoul(argv[i] + 9, nullptr, 10);
        } else if (std::strncmp(argv[i], "--area=", 7) == 0) {
            g_area_per_point = std::strtod(argv[i] + 7, nullptr);
        }
    }
    // Offscreen rendering needs no display; the fonts still come from the system.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    int qt_argc = 1;
    QGuiApplication app(qt_argc, argv);
    Drawn();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
