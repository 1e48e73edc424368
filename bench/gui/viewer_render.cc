// The drawing viewer's full redraw: the drawing of a 10^5-point survey (uniform random points
// at the bundled sample's density, about 46 square metres a point, so a site of about
// 2.1 km x 2.1 km; 1 m contours, major every 5 m, labels 1.1 high, point elevations) painted
// offscreen into a 1280 x 800 QImage with QPainter, as the viewer paints its picture. Target:
// a full redraw at the drawing's extents under 100 ms.
//
//   Extents        the view after Zoom Extents, polyline boxes already known (every redraw
//                  after the first)
//   ExtentsFirst   the same with a fresh renderer, which first measures every polyline
//   Zoomed/N       1/N of the extents' width about the centre: at 2 most of the point
//                  elevations are a pixel or two high, at 8 they are legible
//   ExtentsLiteral every entity painted whole, clipping left to Qt (what culling saves)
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

#include "app/gui/drawing_render.h"
#include "app/session.h"
#include "cad/connect_cad.h"
#include "cad/draw.h"
#include "cad/dxf/dxf_automation.h"
#include "contour/generate_contours.h"
#include "contour/join_segments.h"
#include "contour/smooth_polylines.h"
#include "label/label_contours.h"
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
void Redraw(benchmark::State& state, bool fresh_renderer, bool literal) {
    const morvex::cad::DxfDrawing& drawing = Drawn().application->Drawing();
    morvex::gui::DrawingView view =
        morvex::gui::DrawingView::Framing(drawing.ComputeExtents(), QSizeF(kImage));
    view.pixel_size /= static_cast<double>(state.range(0));
    QImage image(kImage, QImage::Format_RGB32);
    auto renderer = std::make_unique<morvex::gui::DrawingRenderer>();
    morvex::gui::RenderOptions options;
    options.literal = literal;
    morvex::gui::RenderStats stats;
    if (!fresh_renderer) {
        QPainter painter(&image);
        stats = renderer->Render(painter, drawing, view, QSizeF(kImage), options);
    }
    for (auto _ : state) {
        if (fresh_renderer) renderer = std::make_unique<morvex::gui::DrawingRenderer>();
        QPainter painter(&image);
        stats = renderer->Render(painter, drawing, view, QSizeF(kImage), options);
        painter.end();
        benchmark::DoNotOptimize(image.constBits());
    }
    Report(state, stats);
}

void BM_Extents(benchmark::State& state) { Redraw(state, false, false); }
void BM_ExtentsFirst(benchmark::State& state) { Redraw(state, true, false); }
void BM_Zoomed(benchmark::State& state) { Redraw(state, false, false); }
void BM_ExtentsLiteral(benchmark::State& state) { Redraw(state, false, true); }

BENCHMARK(BM_Extents)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ExtentsFirst)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Zoomed)->Arg(2)->Arg(3)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ExtentsLiteral)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
