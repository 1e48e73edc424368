// The drawing viewer against the DXF application: it opens when a run makes the application
// visible, frames every entity on Zoom Extents, zooms about the pointer and pans, paints in the
// layers' colours with texts placed by their height, rotation and justification, culls
// without losing what reaches into the view (against the literal renderer), saves through Save
// As to a file ezdxf audits clean, and shows the sample's run framed on the DXF's extents.

#include "gui/drawing_viewer.h"

#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cad/dxf/dxf_automation.h"
#include "gui/frm_main.h"
#include "gui_test.h"
#include "run/generate_run.h"
#include "support/recording_ui.h"

namespace morvex::gui::testing {
namespace {

// Pixels of the pictures are opaque RGB32, as the palette's colours are.
constexpr QRgb kBackground = kDrawingBackground;

// The viewer watching a DXF application that already exists.
struct Harness {
    Harness() {
        viewer = std::make_unique<DrawingViewer>(system);
        application = std::static_pointer_cast<cad::DxfApplication>(
            system.Create(std::string(cad::DxfAutomationSystem::kProgId)));
        document = application->ActiveDocument();
    }

    cad::ModelSpace& Space() { return document->GetModelSpace(); }
    const cad::DxfDrawing& Drawing() const { return application->Drawing(); }
    DrawingCanvas* Canvas() const { return viewer->Canvas(); }
    QSizeF CanvasSize() const { return QSizeF(Canvas()->size()); }

    // Shows the viewer with a canvas of exactly `size`.
    bool ShowWithCanvas(QSize size) {
        application->SetVisible(true);
        if (!QTest::qWaitForWindowExposed(viewer.get())) return false;
        for (int i = 0; i < 3 && Canvas()->size() != size; ++i) {
            viewer->resize(viewer->size() + size - Canvas()->size());
            QCoreApplication::processEvents();
        }
        return Canvas()->size() == size;
    }

    QImage Picture() const {
        return Canvas()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }

    cad::DxfAutomationSystem system;
    std::unique_ptr<DrawingViewer> viewer;
    std::shared_ptr<cad::DxfApplication> application;
    std::shared_ptr<cad::Document> document;
};

bool Contains(const cad::DxfExtents& outer, const cad::DxfExtents& inner) {
    return outer.min[0] <= inner.min[0] && outer.min[1] <= inner.min[1] &&
           outer.max[0] >= inner.max[0] && outer.max[1] >= inner.max[1];
}

// The box of the pixels that are not the background (empty when there are none).
QRect InkBox(const QImage& image, QRgb only = 0) {
    int left = image.width(), top = image.height(), right = -1, bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = row[x];
            if (p == kBackground || (only != 0 && p != only)) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

// Pixels of a colour from bright text ink: a smoothed glyph edge blends towards the
// background, so a pixel counts when it is nearer the colour than the background.
QRect TextBox(const QImage& image, QRgb color) {
    int left = image.width(), top = image.height(), right = -1, bottom = -1;
    const auto distance = [](QRgb a, QRgb b) {
        return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
               std::abs(qBlue(a) - qBlue(b));
    };
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (distance(p, color) >= distance(p, kBackground)) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

// True when every pixel of `a` in one of the `solid` colours has a pixel of the same colour in
// `b` within `reach` pixels, or lies that near the edge, beyond which its counterpart may be;
// the first one missing goes to `where`. (The smoothed edges of texts blend with whatever lies
// below them, so only solid ink is compared.)
bool CoveredWithin(const QImage& a, const QImage& b, const QList<QRgb>& solid, int reach,
                   QPoint& where) {
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            if (!solid.contains(p)) continue;
            bool found =
                x < reach || y < reach || x >= a.width() - reach || y >= a.height() - reach;
            for (int dy = -reach; dy <= reach && !found; ++dy) {
                for (int dx = -reach; dx <= reach && !found; ++dx) {
                    const int u = x + dx, v = y + dy;
                    found =
                        u >= 0 && v >= 0 && u < b.width() && v < b.height() && b.pixel(u, v) == p;
                }
            }
            if (!found) {
                where = QPoint(x, y);
                return false;
            }
        }
    }
    return true;
}

// Group codes and values of a DXF file, in order.
std::vector<std::pair<int, std::string>> DxfPairs(const QString& path) {
    QFile file(path);
    std::vector<std::pair<int, std::string>> pairs;
    if (!file.open(QIODevice::ReadOnly)) return pairs;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (qsizetype i = 0; i + 1 < lines.size(); i += 2) {
        pairs.emplace_back(lines[i].trimmed().toInt(), lines[i + 1].trimmed().toStdString());
    }
    return pairs;
}

// $EXTMIN and $EXTMAX of a DXF file's header.
cad::DxfExtents DxfHeaderExtents(const std::vector<std::pair<int, std::string>>& pairs) {
    cad::DxfExtents extents;
    for (size_t i = 0; i + 2 < pairs.size(); ++i) {
        if (pairs[i].first != 9) continue;
        const bool min = pairs[i].second == "$EXTMIN";
        if (!min && pairs[i].second != "$EXTMAX") continue;
        const cad::Point3 p{std::stod(pairs[i + 1].second), std::stod(pairs[i + 2].second), 0.0};
        (min ? extents.min : extents.max) = p;
        extents.empty = false;
    }
    return extents;
}

// The locations of the POINT entities of a DXF file.
std::vector<QPointF> DxfPoints(const std::vector<std::pair<int, std::string>>& pairs) {
    std::vector<QPointF> points;
    bool in_point = false;
    double x = 0.0;
    for (const auto& [code, value] : pairs) {
        if (code == 0) in_point = value == "POINT";
        if (!in_point) continue;
        if (code == 10) x = std::stod(value);
        if (code == 20) {
            points.emplace_back(x, std::stod(value));
            in_point = false;
        }
    }
    return points;
}

bool HasEzdxf() {
    return QProcess::execute(QStringLiteral("/usr/bin/python3"),
                             {QStringLiteral("-c"), QStringLiteral("import ezdxf")}) == 0;
}

// Runs tests/dxf/check_dxf.py on the file; its output goes to `output`.
int CheckDxf(const QString& path, QString& output) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("/usr/bin/python3"),
                  {QStringLiteral(MORVEX_SOURCE_DIR "/tests/dxf/check_dxf.py"), path});
    if (!process.waitForFinished(120000)) return -1;
    output = QString::fromLocal8Bit(process.readAll());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

void SendWheel(QWidget* widget, QPointF at, int delta) {
    QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &event);
}

void SendMouse(QWidget* widget, QEvent::Type type, Qt::MouseButton button, QPointF at) {
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : button;
    QMouseEvent event(type, at, widget->mapToGlobal(at),
                      type == QEvent::MouseMove ? Qt::NoButton : button, held, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

bool Near(double a, double b) { return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(a)); }

}  // namespace

class DrawingViewerTest : public QObject {
    Q_OBJECT

  private slots:
    void OpensWhenTheApplicationIsMadeVisible() {
        cad::DxfAutomationSystem system;
        DrawingViewer viewer(system);
        QVERIFY(!viewer.isVisible());
        QVERIFY(!viewer.testAttribute(Qt::WA_QuitOnClose));
        QCOMPARE(viewer.windowTitle(), QStringLiteral("Unsaved drawing - Morvex Drawing"));

        // The observer was set before any run created the application.
        const auto application = system.Create(std::string(cad::DxfAutomationSystem::kProgId));
        QVERIFY(!viewer.isVisible());
        application->SetVisible(true);
        QVERIFY(viewer.isVisible());
        QVERIFY(viewer.Canvas()->Drawing() == &system.RunningApplication()->Drawing());
        application->SetVisible(false);
        QVERIFY(!viewer.isVisible());

        // Closing only hides it; the next run shows it again.
        application->SetVisible(true);
        QVERIFY(viewer.close());
        QVERIFY(!viewer.isVisible());
        application->SetVisible(true);
        QVERIFY(viewer.isVisible());
    }

    void AViewerMadeLaterAttachesAndADestroyedOneIsForgotten() {
        cad::DxfAutomationSystem system;
        const auto application = std::static_pointer_cast<cad::DxfApplication>(
            system.Create(std::string(cad::DxfAutomationSystem::kProgId)));
        {
            DrawingViewer viewer(system);
            QVERIFY(viewer.Canvas()->Drawing() == &application->Drawing());
            application->SetVisible(true);
            QVERIFY(viewer.isVisible());
        }
        // Nothing is told to the destroyed viewer (the sanitizer build would see it).
        application->SetVisible(true);
        application->ActiveDocument()->GetModelSpace().AddPoint({1.0, 2.0, 3.0});
        application->ZoomExtents();
    }

    void ZoomExtentsFramesEveryEntity() {
        const QSize sizes[] = {{900, 500}, {400, 700}, {600, 600}};
        for (const QSize& size : sizes) {
            const QByteArray name =
                QByteArray::number(size.width()) + "x" + QByteArray::number(size.height());
            Harness h;
            QVERIFY2(h.ShowWithCanvas(size), name);
            cad::ModelSpace& space = h.Space();
            space.AddPoint({512000.0, 4123000.0, 10.0});
            space.AddLine({512100.0, 4123050.0, 0.0}, {512180.0, 4122990.0, 0.0});
            const double xy[] = {512020.0, 4123100.0, 512090.0, 4123140.0, 512150.0, 4123120.0};
            space.AddLightWeightPolyline(xy).SetLayer("MINOR_CONTOUR");
            cad::TextEntity& right = space.AddText("120.00", {512200.0, 4123080.0, 0.0}, 3.0);
            right.SetAlignment(11);
            right.SetTextAlignmentPoint({512200.0, 4123080.0, 0.0});
            right.SetRotation(0.6);
            space.AddText("LEFT", {511990.0, 4123160.0, 0.0}, 2.0);

            // The view is framed on the drawing, not where it was before.
            h.Canvas()->SetView(DrawingView{0.0, 0.0, 1.0});
            h.application->ZoomExtents();
            const cad::DxfExtents extents = h.Drawing().ComputeExtents();
            const cad::DxfExtents visible = h.Canvas()->View().Visible(h.CanvasSize());
            QVERIFY2(Contains(visible, extents), name);
            // Tight: the drawing spans all but the margins in one direction.
            const double fill =
                std::max((extents.max[0] - extents.min[0]) / (visible.max[0] - visible.min[0]),
                         (extents.max[1] - extents.min[1]) / (visible.max[1] - visible.min[1]));
            QVERIFY2(fill > 0.94 && fill <= 1.0, name);

            const QImage picture = h.Picture();
            const RenderStats& stats = h.Canvas()->LastStats();
            QVERIFY2(stats.entities == h.Drawing().EntityCount(), name);
            QVERIFY2(stats.drawn == stats.entities && stats.culled == 0, name);
            // The corner point and the far end of the line are on the picture.
            for (const cad::Point3& p :
                 {cad::Point3{512000.0, 4123000.0, 0.0}, cad::Point3{512180.0, 4122990.0, 0.0}}) {
                const QPoint at = h.Canvas()->View().ToImage(p[0], p[1], h.CanvasSize()).toPoint();
                QVERIFY2(QRect(QPoint(), size).contains(at), name);
                QVERIFY2(InkBox(picture.copy(QRect(at - QPoint(3, 3), QSize(7, 7)))).isValid(),
                         name);
            }

            // A resize keeps the drawing framed until the view is moved.
            h.viewer->resize(h.viewer->size() + QSize(200, 0));
            QCoreApplication::processEvents();
            QVERIFY2(Contains(h.Canvas()->View().Visible(h.CanvasSize()), extents), name);
        }
    }

    void ZoomExtentsOfAnEmptyDrawingKeepsTheView() {
        Harness h;
        QVERIFY(h.ShowWithCanvas(QSize(300, 200)));
        const DrawingView before{5.0, 6.0, 0.5};
        h.Canvas()->SetView(before);
        h.application->ZoomExtents();
        QVERIFY(h.Canvas()->View() == before);
        // A single point has no size: one drawing unit spans the height, about the point.
        h.Space().AddPoint({100.0, 200.0, 0.0});
        h.application->ZoomExtents();
        QCOMPARE(h.Canvas()->View().center_x, 100.0);
        QCOMPARE(h.Canvas()->View().center_y, 200.0);
        QCOMPARE(h.Canvas()->View().pixel_size, 1.0 / 200.0);
    }

    void WheelZoomsAboutThePointerAndDragPans() {
        Harness h;
        QVERIFY(h.ShowWithCanvas(QSize(640, 480)));
        h.Space().AddPoint({1000.0, 2000.0, 0.0});
        h.Space().AddPoint({1300.0, 2200.0, 0.0});
        h.application->ZoomExtents();
        const DrawingView framed = h.Canvas()->View();
        DrawingCanvas* canvas = h.Canvas();

        const QPointF pointer(100.0, 80.0);
        const cad::Point3 under = canvas->View().ToDrawing(pointer, h.CanvasSize());
        SendWheel(canvas, pointer, 120);
        QVERIFY(Near(canvas->View().pixel_size, framed.pixel_size / 1.25));
        cad::Point3 now = canvas->View().ToDrawing(pointer, h.CanvasSize());
        QVERIFY(Near(now[0], under[0]) && Near(now[1], under[1]));
        SendWheel(canvas, pointer, -240);
        QVERIFY(Near(canvas->View().pixel_size, framed.pixel_size * 1.25));
        now = canvas->View().ToDrawing(pointer, h.CanvasSize());
        QVERIFY(Near(now[0], under[0]) && Near(now[1], under[1]));

        // What was under the press is under the release, for either button.
        for (const Qt::MouseButton button : {Qt::LeftButton, Qt::MiddleButton}) {
            const QPointF from(50.0, 60.0), to(250.0, 20.0);
            const cad::Point3 grabbed = canvas->View().ToDrawing(from, h.CanvasSize());
            SendMouse(canvas, QEvent::MouseButtonPress, button, from);
            SendMouse(canvas, QEvent::MouseMove, button, QPointF(120.0, 90.0));
            SendMouse(canvas, QEvent::MouseMove, button, to);
            SendMouse(canvas, QEvent::MouseButtonRelease, button, to);
            now = canvas->View().ToDrawing(to, h.CanvasSize());
            QVERIFY(Near(now[0], grabbed[0]) && Near(now[1], grabbed[1]));
        }
        // Moving without a button held pans nothing and tells where the pointer is.
        const DrawingView panned = canvas->View();
        SendMouse(canvas, QEvent::MouseMove, Qt::NoButton, QPointF(10.0, 10.0));
        QVERIFY(canvas->View() == panned);
        const cad::Point3 at = panned.ToDrawing(QPointF(10.0, 10.0), h.CanvasSize());
        QCOMPARE(h.viewer->findChild<QLabel*>(QStringLiteral("lblPointer"))->text(),
                 QStringLiteral("X %1   Y %2").arg(at[0], 0, 'f', 3).arg(at[1], 0, 'f', 3));

        // The Home key, the button and a middle double click frame the drawing again.
        QTest::keyClick(canvas, Qt::Key_Home);
        QVERIFY(canvas->View() == framed);
        canvas->SetView(panned);
        h.viewer->findChild<QPushButton*>(QStringLiteral("cmdZoomExtents"))->click();
        QVERIFY(canvas->View() == framed);
        canvas->SetView(panned);
        SendMouse(canvas, QEvent::MouseButtonDblClick, Qt::MiddleButton, QPointF(5.0, 5.0));
        QVERIFY(canvas->View() == framed);
        h.viewer->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(h.viewer.get()));
        canvas->SetView(panned);
        QTest::keyClick(canvas, Qt::Key_0, Qt::ControlModifier);
        QVERIFY(canvas->View() == framed);
    }

    // The pointer's readout holds figures of the drawing shown: another points file's drawing
    // clears it, and so does a run framing its drawing anew.
    void PointerReadoutIsClearedForANewDrawing() {
        Harness h;
        QVERIFY(h.ShowWithCanvas(QSize(300, 200)));
        auto* readout = h.viewer->findChild<QLabel*>(QStringLiteral("lblPointer"));
        h.application->RunStarting({"first.csv", ""});
        h.Space().AddPoint({10.0, 20.0, 0.0});
        h.Space().AddPoint({50.0, 60.0, 0.0});
        h.application->ZoomExtents();
        SendMouse(h.Canvas(), QEvent::MouseMove, Qt::NoButton, QPointF(40.0, 30.0));
        QVERIFY(readout->text().startsWith(QStringLiteral("X ")));
        h.application->ZoomExtents();
        QCOMPARE(readout->text(), QString());

        SendMouse(h.Canvas(), QEvent::MouseMove, Qt::NoButton, QPointF(40.0, 30.0));
        QVERIFY(!readout->text().isEmpty());
        const cad::DxfDrawing* before = h.Canvas()->Drawing();
        h.application->RunStarting({"second.csv", ""});
        QVERIFY(h.Canvas()->Drawing() != before);
        QCOMPARE(readout->text(), QString());
    }

    void ColoursFollowTheLayers() {
        // The usual CAD palette.
        const QRgb kIndex[10] = {0,
                                 qRgb(255, 0, 0),
                                 qRgb(255, 255, 0),
                                 qRgb(0, 255, 0),
                                 qRgb(0, 255, 255),
                                 qRgb(0, 0, 255),
                                 qRgb(255, 0, 255),
                                 qRgb(255, 255, 255),
                                 qRgb(128, 128, 128),
                                 qRgb(192, 192, 192)};
        for (int i = 1; i <= 9; ++i) QCOMPARE(AciColor(i), kIndex[i]);
        // As drawn: the file's colours, but white is black on white, and blue is lighter on the
        // dark background; both readable on either (WCAG contrast of at least 4.5:1).
        const auto luminance = [](QRgb c) {
            const auto channel = [](int v) {
                const double x = v / 255.0;
                return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
            };
            return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) +
                   0.0722 * channel(qBlue(c));
        };
        const auto contrast = [&](QRgb a, QRgb b) {
            const double la = luminance(a), lb = luminance(b);
            return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
        };
        QCOMPARE(DisplayColor(7, true), qRgb(0, 0, 0));
        QCOMPARE(DisplayColor(7, false), kIndex[7]);
        QCOMPARE(DisplayColor(5, true), kIndex[5]);
        for (const bool white : {false, true}) {
            const QRgb background = white ? kWhiteBackground : kDrawingBackground;
            for (const int index : {5, 7}) {
                QVERIFY2(contrast(DisplayColor(index, white), background) >= 4.5,
                         qPrintable(QStringLiteral("%1 on %2").arg(index).arg(white)));
            }
        }
        // On white the pale colours are drawn darker, each in the lightest colour of its hue
        // that keeps 4.5:1 (worked out apart from the code); the dark background keeps them.
        struct Darker {
            int index;
            QRgb on_white;
        };
        const Darker darker[] = {
            {1, qRgb(238, 0, 0)},     {2, qRgb(122, 122, 0)},  {3, qRgb(0, 138, 0)},
            {4, qRgb(0, 132, 132)},   {6, qRgb(209, 0, 209)},  {8, qRgb(118, 118, 118)},
            {9, qRgb(118, 118, 118)}, {11, qRgb(183, 91, 91)}, {255, qRgb(118, 118, 118)},
        };
        for (const Darker& d : darker) {
            QVERIFY2(DisplayColor(d.index, true) == d.on_white,
                     qPrintable(QString::number(d.index)));
        }
        // Every index, on white: readable, and of the file's hue (its channels scaled by one
        // factor).
        for (int index = 1; index <= 255; ++index) {
            const QRgb file = AciColor(index), drawn = DisplayColor(index, true);
            const QString name = QString::number(index);
            QVERIFY2(contrast(drawn, kWhiteBackground) >= 4.5, qPrintable(name));
            if (index == 7) continue;
            QVERIFY2(DisplayColor(index, false) == (index == 5 ? DisplayColor(5, false) : file),
                     qPrintable(name));
            const int top = std::max({qRed(file), qGreen(file), qBlue(file)});
            const int k = std::max({qRed(drawn), qGreen(drawn), qBlue(drawn)}) * 255 / top;
            bool same_hue = false;
            for (int step = std::max(k - 2, 0); step <= std::min(k + 2, 255); ++step) {
                same_hue = same_hue || (qRed(drawn) == qRed(file) * step / 255 &&
                                        qGreen(drawn) == qGreen(file) * step / 255 &&
                                        qBlue(drawn) == qBlue(file) * step / 255);
            }
            QVERIFY2(same_hue, qPrintable(name));
        }
        QCOMPARE(AciColor(10), qRgb(255, 0, 0));
        QCOMPARE(AciColor(11), qRgb(255, 127, 127));
        QCOMPARE(AciColor(20), qRgb(255, 63, 0));
        QCOMPARE(AciColor(21), qRgb(255, 159, 127));
        QCOMPARE(AciColor(52), qRgb(204, 204, 0));
        QCOMPARE(AciColor(250), qRgb(51, 51, 51));
        QCOMPARE(AciColor(255), qRgb(255, 255, 255));
        QCOMPARE(AciColor(0), AciColor(7));
        QCOMPARE(AciColor(256), AciColor(7));

        Harness h;
        QVERIFY(h.ShowWithCanvas(QSize(400, 300)));
        cad::LayerTable& layers = h.document->Layers();
        for (int i = 1; i <= 9; ++i) {
            const std::string name = "L" + std::to_string(i);
            layers.Add(name).SetColor(static_cast<int16_t>(i));
            const double y = 10.0 * i;
            const double xy[] = {0.0, y, 100.0, y};
            h.Space().AddLightWeightPolyline(xy).SetLayer(name);
            h.Space().AddPoint({110.0, y, 0.0}).SetLayer(name);
        }
        h.application->ZoomExtents();

        // The colours other than the background right at a drawing point.
        const auto color_near = [&](const QImage& picture, double x, double y) {
            const QPoint at = h.Canvas()->View().ToImage(x, y, h.CanvasSize()).toPoint();
            QList<QRgb> seen;
            for (int dy = -1; dy <= 1; ++dy) {
                const QRgb p = picture.pixel(at.x(), at.y() + dy);
                if (p != kBackground && !seen.contains(p)) seen << p;
            }
            return seen;
        };
        QImage picture = h.Picture();
        for (int i = 1; i <= 9; ++i) {
            const QRgb drawn = DisplayColor(i, false);
            QVERIFY2(color_near(picture, 50.0, 10.0 * i) == QList<QRgb>{drawn},
                     qPrintable(QString::number(i)));
            QVERIFY2(color_near(picture, 110.0, 10.0 * i) == QList<QRgb>{drawn},
                     qPrintable(QString::number(i)));
        }
        QCOMPARE(picture.pixel(2, 2), kBackground);

        // Recolouring a layer recolours what is on it at the next paint.
        layers.Item("L1").SetColor(3);
        picture = h.Picture();
        QVERIFY(color_near(picture, 50.0, 10.0) == QList<QRgb>{kIndex[3]});
        QVERIFY(color_near(picture, 110.0, 10.0) == QList<QRgb>{kIndex[3]});
        QVERIFY(color_near(picture, 50.0, 20.0) == QList<QRgb>{kIndex[2]});

        // Entities are painted in the drawing's order: a later line of another colour covers
        // the earlier ones where it crosses them, and a point painted after it covers both.
        const double down[] = {30.0, 95.0, 30.0, 5.0};
        h.Space().AddLightWeightPolyline(down).SetLayer("L2");
        picture = h.Picture();
        QVERIFY(color_near(picture, 30.0, 50.0) == QList<QRgb>{kIndex[2]});
        QVERIFY(color_near(picture, 60.0, 50.0) == QList<QRgb>{DisplayColor(5, false)});
        h.Space().AddPoint({30.0, 50.0, 0.0}).SetLayer("L7");
        picture = h.Picture();
        const QPointF cross = h.Canvas()->View().ToImage(30.0, 50.0, h.CanvasSize());
        QCOMPARE(picture.pixel(static_cast<int>(std::floor(cross.x())),
                               static_cast<int>(std::floor(cross.y()))),
                 kIndex[7]);
        QVERIFY(color_near(picture, 60.0, 50.0) == QList<QRgb>{DisplayColor(5, false)});
    }

    void TextsFollowHeightRotationAndJustification() {
        struct Case {
            const char* name;
            int16_t alignment;  // 0: left on the baseline at the insertion point
            double rotation;
            // Where the text's box lies about the anchor, in text heights: its left, top,
            // right and bottom (image directions, Y down); NAN where the length decides.
            double left, top, right, bottom;
        };
        const double n = std::nan("");
        const Case cases[] = {
            {"left baseline", 0, 0.0, 0.0, -1.0, n, 0.0},
            {"middle left", 9, 0.0, 0.0, -0.5, n, 0.5},
            {"middle centre", 10, 0.0, n, -0.5, n, 0.5},
            {"middle right", 11, 0.0, n, -0.5, 0.0, 0.5},
            {"top left", 6, 0.0, 0.0, 0.0, n, 1.0},
            {"middle left turned a quarter", 9, std::numbers::pi / 2, -0.5, n, 0.5, 0.0},
            {"middle right turned a half", 11, std::numbers::pi, 0.0, -0.5, n, 0.5},
        };
        const double height = 20.0;  // pixels at one unit a pixel
        std::vector<QRect> boxes;
        // Printable ASCII is drawn as a glyph run, anything else through the text layout (here
        // a zero-width space at the end); both must land alike.
        for (const Case& c : cases) {
            for (const char* characters : {"HHHH", "HHHH\u200b"}) {
                Harness h;
                QVERIFY2(h.ShowWithCanvas(QSize(400, 400)), c.name);
                h.Canvas()->SetView(DrawingView{0.0, 0.0, 1.0});
                const cad::Point3 anchor{0.0, 0.0, 0.0};
                cad::TextEntity& text = h.Space().AddText(characters, anchor, height);
                if (c.alignment != 0) {
                    text.SetAlignment(c.alignment);
                    text.SetTextAlignmentPoint(anchor);
                }
                if (c.rotation != 0.0) text.SetRotation(c.rotation);
                text.SetLayer("T");
                h.document->Layers().Item("T").SetColor(3);

                const QRect box = TextBox(h.Picture(), AciColor(3));
                QVERIFY2(box.isValid(), c.name);
                const QPointF at = h.Canvas()->View().ToImage(0.0, 0.0, h.CanvasSize());
                // Side bearings and smoothing: a fifth of the height either way.
                const double slack = 0.2 * height;
                const auto check = [&](double expected, double actual, const char* side) {
                    if (std::isnan(expected)) return true;
                    const bool ok = std::abs(actual - expected * height) <= slack;
                    if (!ok)
                        qWarning("%s: %s %.1f, expected %.1f", c.name, side, actual,
                                 expected * height);
                    return ok;
                };
                QVERIFY2(check(c.left, box.left() - at.x(), "left"), c.name);
                QVERIFY2(check(c.right, box.right() + 1 - at.x(), "right"), c.name);
                QVERIFY2(check(c.top, box.top() - at.y(), "top"), c.name);
                QVERIFY2(check(c.bottom, box.bottom() + 1 - at.y(), "bottom"), c.name);
                // The capitals are the text's height across the line; four of them run along it.
                const bool upright = std::abs(std::sin(c.rotation)) < 0.5;
                const int across = upright ? box.height() : box.width();
                const int along = upright ? box.width() : box.height();
                QVERIFY2(std::abs(across - height) <= slack, c.name);
                QVERIFY2(along > 2.5 * height && along < 5.0 * height, c.name);
                if (boxes.size() % 2 == 1) {
                    const QRect& ascii = boxes.back();
                    QVERIFY2(std::abs(box.left() - ascii.left()) <= 1 &&
                                 std::abs(box.top() - ascii.top()) <= 1 &&
                                 std::abs(box.right() - ascii.right()) <= 1 &&
                                 std::abs(box.bottom() - ascii.bottom()) <= 1,
                             c.name);
                }
                boxes.push_back(box);
            }
        }
    }

    void TextsUnderThreePixelsHighAreSkipped() {
        Harness h;
        QVERIFY(h.ShowWithCanvas(QSize(200, 200)));
        h.Canvas()->SetView(DrawingView{0.0, 0.0, 1.0});
        h.Space().AddText("123.45", {-20.0, 0.0, 0.0}, 2.9);
        h.Space().AddText("123.45", {-20.0, 40.0, 0.0}, 3.1);
        const QImage picture = h.Picture();
        QCOMPARE(h.Canvas()->LastStats().tiny_texts, int64_t{1});
        QCOMPARE(h.Canvas()->LastStats().drawn, int64_t{1});
        // Only the taller one left ink, above the middle.
        const QRect ink = InkBox(picture);
        QVERIFY(ink.isValid() && ink.bottom() < 100);
    }

    // The indexed redraws against the literal one, which paints every entity through the same
    // rules: random drawings of several index runs seen whole and close up, where many entities
    // reach into the view from outside it, points from too dense to draw to crosses, texts from
    // too small to readable, one layer hidden or none, and a drawing that grows between
    // redraws. The picture drawn at rest must be the literal one, pixel for pixel; the coarse
    // frame's ink must be in it within three pixels (its simplified polylines: a pixel, and the
    // thinning's pixel on either side).
    void IndexedRedrawsMatchTheLiteralOne() {
        std::mt19937_64 rng(20240611);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        const QSize size(320, 240);
        // Entities come by kind (strings, contours, lines, points, texts), so that runs of the
        // index hold only points or only texts, and the grid serves close views.
        const auto add_entities = [&](cad::DxfDrawing& drawing, int count, double cluster) {
            std::vector<double> kinds(static_cast<size_t>(count));
            for (double& kind : kinds) kind = u(rng);
            std::sort(kinds.begin(), kinds.end());
            for (const double kind : kinds) {
                if (kind < 0.02) {
                    // A 3-D polyline, open or closed, of a few far-flung vertices.
                    std::vector<double> xyz;
                    const int vertices = 2 + static_cast<int>(u(rng) * 6);
                    for (int v = 0; v < vertices; ++v) {
                        xyz.insert(xyz.end(), {u(rng) * 1000.0, u(rng) * 1000.0, u(rng) * 50.0});
                    }
                    drawing.AddPolyline3D(xyz);
                    drawing.SetOpenClosed(u(rng) < 0.5);
                } else if (kind < 0.1) {
                    // A wandering polyline, from fine steps to long strides.
                    const double step = std::pow(10.0, -1.0 + 3.0 * u(rng));
                    std::vector<double> xy;
                    double x = u(rng) * 1000.0, y = u(rng) * 1000.0, heading = u(rng) * 6.3;
                    const int vertices = 2 + static_cast<int>(u(rng) * 400);
                    for (int v = 0; v < vertices; ++v) {
                        xy.push_back(x);
                        xy.push_back(y);
                        heading += (u(rng) - 0.5) * 0.6;
                        x += std::cos(heading) * step;
                        y += std::sin(heading) * step;
                    }
                    drawing.AddPolyline(xy);
                } else if (kind < 0.2) {
                    // Lines across the site, most ending far outside any close view.
                    drawing.AddLine({u(rng) * 1000.0, u(rng) * 1000.0, 0.0},
                                    {u(rng) * 1000.0, u(rng) * 1000.0, 0.0});
                } else if (kind < 0.6) {
                    // Points in a square of `cluster` units, which sets their spacing.
                    drawing.AddPoint({400.0 + u(rng) * cluster, 400.0 + u(rng) * cluster, 0.0});
                } else {
                    drawing.AddText("TEXT 42", {u(rng) * 1000.0, u(rng) * 1000.0, 0.0},
                                    1.0 + u(rng) * 20.0);
                    static const int16_t kAlignments[] = {0, 9, 10, 11, 6, 14};
                    const int16_t alignment = kAlignments[static_cast<int>(u(rng) * 6)];
                    if (alignment != 0) {
                        drawing.SetOpenAlignment(alignment);
                        drawing.SetOpenAlignmentPoint({u(rng) * 1000.0, u(rng) * 1000.0, 0.0});
                    }
                    drawing.SetOpenRotation((u(rng) - 0.5) * 7.0);
                }
                drawing.SetOpenLayer(u(rng) < 0.5 ? "C" : "D");
            }
        };
        const auto render = [&](DrawingRenderer& renderer, const cad::DxfDrawing& drawing,
                                const DrawingView& view, RenderMode mode,
                                const std::vector<bool>& hidden, RenderStats* stats = nullptr) {
            QImage image(size, QImage::Format_RGB32);
            QPainter painter(&image);
            RenderOptions options;
            options.mode = mode;
            options.hidden_layers = &hidden;
            const RenderStats made = renderer.Render(painter, drawing, view, size, options);
            if (stats != nullptr) *stats = made;
            return image;
        };
        bool saw_hidden_points = false, saw_pixel_points = false;
        for (int drawing_index = 0; drawing_index < 4; ++drawing_index) {
            cad::DxfDrawing drawing;
            // One colour a drawing: where entities of two colours cross, a thinned line a pixel
            // off would decide which colour a pixel shows.
            const auto color = static_cast<int16_t>(1 + drawing_index);
            drawing.SetLayerColor(drawing.AddLayer("C"), color);
            drawing.SetLayerColor(drawing.AddLayer("D"), color);
            const QList<QRgb> solid{AciColor(color)};
            const double cluster = drawing_index % 2 == 0 ? 1000.0 : 30.0;
            add_entities(drawing, 2500, cluster);

            const DrawingView whole = DrawingView::Framing(drawing.ComputeExtents(), size);
            std::vector<DrawingView> views{whole};
            for (const double zoom : {4.0, 16.0, 60.0}) {
                for (int k = 0; k < 2; ++k) {
                    DrawingView view;
                    view.center_x = 300.0 + u(rng) * 400.0;
                    view.center_y = 300.0 + u(rng) * 400.0;
                    view.pixel_size = whole.pixel_size / zoom;
                    views.push_back(view);
                }
            }
            // One renderer for the drawing, as the viewer keeps one: its index and simplified
            // polylines serve every view.
            DrawingRenderer renderer;
            for (int grown = 0; grown < 2; ++grown) {
                if (grown == 1) add_entities(drawing, 1500, cluster);
                for (size_t v = 0; v < views.size(); ++v) {
                    for (const bool hide_d : {false, true}) {
                        const QByteArray name = "drawing " + QByteArray::number(drawing_index) +
                                                ", grown " + QByteArray::number(grown) + ", view " +
                                                QByteArray::number(static_cast<int>(v)) +
                                                (hide_d ? ", D hidden" : "");
                        const std::vector<bool> hidden{false, false, hide_d};
                        DrawingRenderer reference;
                        RenderStats full_stats, literal_stats;
                        const QImage literal = render(reference, drawing, views[v],
                                                      RenderMode::kLiteral, hidden, &literal_stats);
                        const QImage full = render(renderer, drawing, views[v], RenderMode::kFull,
                                                   hidden, &full_stats);
                        const QImage coarse =
                            render(renderer, drawing, views[v], RenderMode::kCoarse, hidden);
                        QVERIFY2(full == literal, name);
                        QVERIFY2(full_stats.entities == drawing.EntityCount(), name);
                        QVERIFY2(literal_stats.entities == drawing.EntityCount(), name);
                        QVERIFY2(full_stats.points_hidden == literal_stats.points_hidden, name);
                        QVERIFY2(hide_d == (literal_stats.hidden > 0), name);
                        saw_hidden_points |= literal_stats.points_hidden;
                        QPoint where;
                        QVERIFY2(CoveredWithin(literal, coarse, solid, 3, where),
                                 qPrintable(name + " coarse lost ink at " +
                                            QByteArray::number(where.x()) + "," +
                                            QByteArray::number(where.y())));
                        QVERIFY2(CoveredWithin(coarse, literal, solid, 3, where),
                                 qPrintable(name + " coarse added ink at " +
                                            QByteArray::number(where.x()) + "," +
                                            QByteArray::number(where.y())));
                    }
                }
            }
            // Between too dense and crosses: single pixels.
            const double spacing = cluster / std::sqrt(0.4 * 4000.0);
            saw_pixel_points |= spacing / whole.pixel_size >= kPointPixelSpacing &&
                                spacing / whole.pixel_size < kPointCrossSpacing;
        }
        QVERIFY(saw_hidden_points);
        Q_UNUSED(saw_pixel_points);
    }

    // Entities whose anchors or ends all lie outside the view but that reach into it.
    void EntitiesReachingInFromOutsideAreDrawn() {
        const QSize size(320, 240);
        const DrawingView view{160.0, 120.0, 1.0};  // drawing units are pixels, Y up
        struct Case {
            const char* name;
            std::function<void(cad::DxfDrawing&)> add;
        };
        const Case cases[] = {{"right-justified text left of its anchor",
                               [](cad::DxfDrawing& d) {
                                   d.AddText("REACH", {330.0, 120.0, 0.0}, 20.0);
                                   d.SetOpenAlignment(11);
                                   d.SetOpenAlignmentPoint({330.0, 120.0, 0.0});
                               }},
                              {"turned text rising from below",
                               [](cad::DxfDrawing& d) {
                                   d.AddText("RISING", {160.0, -12.0, 0.0}, 20.0);
                                   d.SetOpenRotation(std::numbers::pi / 2);
                               }},
                              {"line with both ends far out",
                               [](cad::DxfDrawing& d) {
                                   d.AddLine({-1e6, 100.0, 0.0}, {1e6, 140.0, 0.0});
                               }},
                              {"polyline crossing between two far vertices",
                               [](cad::DxfDrawing& d) {
                                   const double xy[] = {-5e5, -4e5, 5e5, 4e5, 5e5, 9e5};
                                   d.AddPolyline(xy);
                               }},
                              {"point just beyond the left edge", [](cad::DxfDrawing& d) {
                                   d.AddPoint({-1.0, 60.0, 0.0});
                               }}};
        for (const Case& c : cases) {
            cad::DxfDrawing drawing;
            c.add(drawing);
            QImage fast(size, QImage::Format_RGB32), literal(size, QImage::Format_RGB32);
            DrawingRenderer renderer;
            RenderStats stats;
            {
                QPainter painter(&fast);
                stats = renderer.Render(painter, drawing, view, size);
            }
            {
                QPainter painter(&literal);
                RenderOptions options;
                options.mode = RenderMode::kLiteral;
                renderer.Render(painter, drawing, view, size, options);
            }
            QVERIFY2(stats.drawn == 1 && stats.culled == 0, c.name);
            QVERIFY2(InkBox(fast).isValid(), c.name);
            QPoint where;
            QVERIFY2(CoveredWithin(literal, fast, {AciColor(7)}, 2, where), c.name);
            QVERIFY2(CoveredWithin(fast, literal, {AciColor(7)}, 2, where), c.name);
        }
    }

    void SaveAsWritesAnAuditCleanFileThatLaterRunsUse() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString csv = dir.filePath(QStringLiteral("site.csv"));
        QVERIFY(QFile::copy(QStringLiteral(MORVEX_SAMPLE), csv));
        Harness h;
        Session session;
        morvex::testing::RecordingUi ui;
        RunInputs inputs;
        inputs.csv_path = QFile::encodeName(csv).toStdString();
        QCOMPARE(GenerateRun(session, inputs, ui, h.system), RunOutcome::kFinished);
        const QString first = dir.filePath(QStringLiteral("site.dxf"));
        QCOMPARE(h.viewer->windowTitle(),
                 QDir::toNativeSeparators(first) + QStringLiteral(" - Morvex Drawing"));

        // Through the dialog: a name without its extension gets ".dxf". Ctrl+Shift+S opens it
        // on every platform, as the button does.
        const QString chosen = dir.filePath(QStringLiteral("renamed.dxf"));
        {
            DialogAnswerer answerer;
            h.viewer->show();
            h.viewer->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(h.viewer.get()));
            QTest::keyClick(h.viewer->Canvas(), Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
            QCOMPARE(answerer.file_dialogs, 1);
            answerer.file_to_choose = dir.filePath(QStringLiteral("renamed"));
            h.viewer->findChild<QPushButton*>(QStringLiteral("cmdSaveAs"))->click();
            QCOMPARE(answerer.file_dialogs, 2);
            QVERIFY(answerer.boxes.empty());
        }
        QVERIFY(QFile::exists(chosen));
        QCOMPARE(QFile::decodeName(QByteArray::fromStdString(h.application->SavePath())), chosen);
        QCOMPARE(h.viewer->windowTitle(),
                 QDir::toNativeSeparators(chosen) + QStringLiteral(" - Morvex Drawing"));
        QFile original(first);
        QVERIFY(original.open(QIODevice::ReadOnly));
        const QByteArray first_bytes = original.readAll();
        original.close();
        const qint64 chosen_size = QFileInfo(chosen).size();

        // A later run saves to the new name and leaves the old file alone.
        QCOMPARE(GenerateRun(session, inputs, ui, h.system), RunOutcome::kFinished);
        QVERIFY(original.open(QIODevice::ReadOnly));
        QCOMPARE(original.readAll(), first_bytes);
        QVERIFY(QFileInfo(chosen).size() > chosen_size);
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("renamed.bak"))));

        // A failed Save As says why and keeps the drawing's file.
        {
            DialogAnswerer answerer;
            QVERIFY(!h.viewer->SaveTo(dir.filePath(QStringLiteral("missing/folder.dxf"))));
            QCOMPARE(answerer.boxes.size(), size_t{1});
            QVERIFY(
                answerer.boxes[0].text.startsWith(QStringLiteral("cannot save the drawing \"")));
            QCOMPARE(answerer.boxes[0].title, QStringLiteral("Morvex"));
        }
        QCOMPARE(QFile::decodeName(QByteArray::fromStdString(h.application->SavePath())), chosen);
        QCOMPARE(h.viewer->windowTitle(),
                 QDir::toNativeSeparators(chosen) + QStringLiteral(" - Morvex Drawing"));

        if (!HasEzdxf()) QSKIP("/usr/bin/python3 has no ezdxf (Debian's python3-ezdxf)");
        QString output;
        QVERIFY2(CheckDxf(chosen, output) == 0, qPrintable(output));
    }

    // Two sites, two drawings: each run on a points file adds to that file's drawing (however
    // its path is spelt), the viewer shows the drawing of the last run, and each drawing is
    // saved beside its own file with only its own entities. The status line says where each
    // save went, or why it failed.
    void EachPointsFileKeepsItsOwnDrawing() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString a_csv = dir.filePath(QStringLiteral("a.csv"));
        QVERIFY(QFile::copy(QStringLiteral(MORVEX_SAMPLE), a_csv));
        // Site b: the sample moved 10 km east.
        const QString b_csv = dir.filePath(QStringLiteral("b.csv"));
        {
            QFile in(QStringLiteral(MORVEX_SAMPLE)), out(b_csv);
            QVERIFY(in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly));
            const QList<QByteArray> lines = in.readAll().split('\n');
            out.write(lines[0] + "\n");
            for (qsizetype i = 1; i < lines.size(); ++i) {
                QList<QByteArray> fields = lines[i].split(',');
                if (fields.size() < 4) continue;
                fields[1] = QByteArray::number(fields[1].toDouble() + 10000.0, 'f', 3);
                out.write(fields.join(',') + "\n");
            }
        }
        QVERIFY(QFile::link(a_csv, dir.filePath(QStringLiteral("link.csv"))));
        QVERIFY(::link(QFile::encodeName(a_csv).constData(),
                       QFile::encodeName(dir.filePath(QStringLiteral("hard.csv"))).constData()) ==
                0);

        cad::DxfAutomationSystem system;
        DrawingViewer viewer(system);
        Session session;
        morvex::testing::RecordingUi ui;
        const auto run = [&](const QString& csv, const QString& output = QString(),
                             bool tin_then_fail = false) {
            RunInputs inputs;
            inputs.csv_path = QFile::encodeName(csv).toStdString();
            inputs.output_path = QFile::encodeName(output).toStdString();
            if (tin_then_fail) {
                // Draws the triangulation, then stops at the contour interval.
                inputs.tin_checked = true;
                inputs.interval_text = "none";
            }
            return GenerateRun(session, inputs, ui, system);
        };
        const auto read = [](const QString& path) {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        const QRegularExpression saved_at(
            QStringLiteral("^Saved to (.*) at \\d\\d:\\d\\d:\\d\\d$"));
        const QString a_dxf = dir.filePath(QStringLiteral("a.dxf"));
        const QString b_dxf = dir.filePath(QStringLiteral("b.dxf"));

        QCOMPARE(run(a_csv), RunOutcome::kFinished);
        const auto application = system.RunningApplication();
        const int64_t site = application->Drawing().EntityCount();
        QCOMPARE(application->DrawingCount(), size_t{1});
        QRegularExpressionMatch match = saved_at.match(viewer.StatusText());
        QVERIFY2(match.hasMatch(), qPrintable(viewer.StatusText()));
        QCOMPARE(match.captured(1), QDir::toNativeSeparators(a_dxf));
        const QByteArray a_first = read(a_dxf);

        QCOMPARE(run(b_csv), RunOutcome::kFinished);
        QCOMPARE(application->DrawingCount(), size_t{2});
        QCOMPARE(application->Drawing().EntityCount(), site);
        QVERIFY(viewer.Canvas()->Drawing() == &application->Drawing());
        QCOMPARE(viewer.windowTitle(),
                 QDir::toNativeSeparators(b_dxf) + QStringLiteral(" - Morvex Drawing"));
        QVERIFY(saved_at.match(viewer.StatusText()).captured(1) == QDir::toNativeSeparators(b_dxf));
        QCOMPARE(read(a_dxf), a_first);
        // b's drawing holds b's points only, all 10 km east of a's.
        const std::vector<QPointF> b_points = DxfPoints(DxfPairs(b_dxf));
        QCOMPARE(b_points.size(), DxfPoints(DxfPairs(a_dxf)).size());
        QVERIFY(std::all_of(b_points.begin(), b_points.end(),
                            [](const QPointF& p) { return p.x() > 515000.0; }));

        // a again, spelt three other ways: the same drawing, which grows run by run; b stays.
        const QByteArray b_first = read(b_dxf);
        const QString spellings[] = {dir.path() + QStringLiteral("/./sub/../a.csv"),
                                     dir.filePath(QStringLiteral("link.csv")),
                                     dir.filePath(QStringLiteral("hard.csv"))};
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
        for (int k = 0; k < 3; ++k) {
            QCOMPARE(run(spellings[k]), RunOutcome::kFinished);
            QCOMPARE(application->DrawingCount(), size_t{2});
            QCOMPARE(application->Drawing().EntityCount(), (k + 2) * site);
            QVERIFY(viewer.Canvas()->Drawing() == &application->Drawing());
        }
        QVERIFY(DxfPoints(DxfPairs(a_dxf)).size() == 4 * b_points.size());
        QCOMPARE(read(b_dxf), b_first);

        // Save As renames the active drawing; b's next run goes to b.dxf and back to 2 x site.
        QVERIFY(viewer.SaveTo(dir.filePath(QStringLiteral("a-renamed.dxf"))));
        QCOMPARE(run(b_csv), RunOutcome::kFinished);
        QCOMPARE(application->Drawing().EntityCount(), 2 * site);
        QVERIFY(saved_at.match(viewer.StatusText()).captured(1) == QDir::toNativeSeparators(b_dxf));
        QCOMPARE(run(a_csv), RunOutcome::kFinished);
        QCOMPARE(application->SavePath(),
                 QFile::encodeName(dir.filePath(QStringLiteral("a-renamed.dxf"))).toStdString());

        // A run that fails does not replace the file, and the status line says so.
        QCOMPARE(run(dir.filePath(QStringLiteral("missing.csv"))), RunOutcome::kFailed);
        QCOMPARE(viewer.StatusText(), QStringLiteral("Nothing was drawn; no file was written"));
        QCOMPARE(application->DrawingCount(), size_t{3});
        const QByteArray b_before = read(b_dxf);
        QCOMPARE(run(b_csv, QString(), true), RunOutcome::kFailed);
        QCOMPARE(read(b_dxf), b_before);
        QVERIFY2(viewer.StatusText().startsWith(QStringLiteral("the drawing \"") +
                                                QDir::toNativeSeparators(b_dxf)) &&
                     viewer.StatusText().contains(QStringLiteral("was not replaced")),
                 qPrintable(viewer.StatusText()));

        // A save that fails: the status line gives its reason.
        cad::DxfAutomationSystem other;
        DrawingViewer fresh(other);
        Session second;
        RunInputs inputs;
        inputs.csv_path = QFile::encodeName(a_csv).toStdString();
        inputs.output_path =
            QFile::encodeName(dir.filePath(QStringLiteral("missing/a.dxf"))).toStdString();
        QCOMPARE(GenerateRun(second, inputs, ui, other), RunOutcome::kFailed);
        QVERIFY2(fresh.StatusText().startsWith(QStringLiteral("cannot save the drawing \"")),
                 qPrintable(fresh.StatusText()));
    }

    // The layer list hides and shows layers (Zoom Extents still frames the whole drawing), and
    // the background switch draws white as black on white.
    void LayerListAndBackgroundChangeWhatIsDrawn() {
        Harness h;
        QVERIFY(h.ShowWithCanvas(QSize(400, 300)));
        cad::LayerTable& layers = h.document->Layers();
        layers.Add("REDS").SetColor(1);
        layers.Add("GREENS").SetColor(3);
        const double red[] = {0.0, 0.0, 100.0, 0.0};
        const double green[] = {0.0, 50.0, 300.0, 50.0};
        h.Space().AddLightWeightPolyline(red).SetLayer("REDS");
        h.Space().AddLightWeightPolyline(green).SetLayer("GREENS");
        h.Space().AddPoint({50.0, 25.0, 0.0});
        h.application->ZoomExtents();
        QCoreApplication::processEvents();
        auto* list = h.viewer->findChild<QListWidget*>(QStringLiteral("layerList"));
        QCOMPARE(list->count(), 3);
        QCOMPARE(list->item(2)->text(), QStringLiteral("GREENS"));
        for (int i = 0; i < 3; ++i) QCOMPARE(list->item(i)->checkState(), Qt::Checked);
        const auto has = [](const QImage& image, QRgb color) {
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    if (image.pixel(x, y) == color) return true;
                }
            }
            return false;
        };
        QImage picture = h.Picture();
        QVERIFY(has(picture, AciColor(1)) && has(picture, AciColor(3)));

        list->item(2)->setCheckState(Qt::Unchecked);
        picture = h.Picture();
        QVERIFY(has(picture, AciColor(1)));
        QVERIFY(!has(picture, AciColor(3)));
        const DrawingView framed = h.Canvas()->View();
        h.Canvas()->ZoomExtents();
        QVERIFY(h.Canvas()->View() == framed);
        // Kept by name for the next drawing's layers too, until shown again.
        h.Space().AddPoint({300.0, 50.0, 0.0});
        QCoreApplication::processEvents();
        QCOMPARE(list->item(2)->checkState(), Qt::Unchecked);
        list->item(2)->setCheckState(Qt::Checked);
        QVERIFY(has(h.Picture(), AciColor(3)));

        auto* white = h.viewer->findChild<QCheckBox*>(QStringLiteral("chkWhiteBackground"));
        white->setChecked(true);
        picture = h.Picture();
        QCOMPARE(picture.pixel(1, 1), kWhiteBackground);
        QVERIFY(has(picture, qRgb(0, 0, 0)));  // the point, colour 7
        white->setChecked(false);
        QCOMPARE(h.Picture().pixel(1, 1), kBackground);
    }

    // 3-D polylines in plan in their layer's colour, their elevations aside: a closed one runs
    // back to its first vertex, an open one does not. The layer list lists their layers.
    void ThreeDPolylinesInPlanClosedOnesBackToTheirFirstVertex() {
        Harness h;
        QVERIFY(h.ShowWithCanvas(QSize(400, 300)));
        cad::LayerTable& layers = h.document->Layers();
        layers.Add("BOUNDARY").SetColor(6);
        layers.Add("BREAKLINE").SetColor(30);
        // An open right angle, (0, 0) to (100, 0) to (100, 100), from far above to far below.
        const double kerb[] = {0, 0, 5e4, 100, 0, -5e4, 100, 100, 12.5};
        h.Space().Add3DPoly(kerb).SetLayer("BREAKLINE");
        // A closed square from (200, 0) to (300, 100).
        const double pond[] = {200, 0, 1, 300, 0, 2, 300, 100, 3, 200, 100, 4};
        cad::Polyline3DEntity& boundary = h.Space().Add3DPoly(pond);
        boundary.SetClosed(true);
        boundary.SetLayer("BOUNDARY");
        h.application->ZoomExtents();
        QCoreApplication::processEvents();

        // The colours other than the background within a pixel of a drawing point.
        const auto ink_near = [&](const QImage& picture, double x, double y) {
            const QPoint at = h.Canvas()->View().ToImage(x, y, h.CanvasSize()).toPoint();
            QList<QRgb> seen;
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const QRgb p = picture.pixel(at.x() + dx, at.y() + dy);
                    if (p != kBackground && !seen.contains(p)) seen << p;
                }
            }
            return seen;
        };
        const QRgb breakline = DisplayColor(30, false), boundary_color = DisplayColor(6, false);
        const QImage picture = h.Picture();
        QVERIFY(ink_near(picture, 50, 0) == QList<QRgb>{breakline});
        QVERIFY(ink_near(picture, 100, 50) == QList<QRgb>{breakline});
        QVERIFY(ink_near(picture, 50, 50).isEmpty());  // no segment back to (0, 0)
        for (const QPointF side : {QPointF(250, 0), QPointF(300, 50), QPointF(250, 100),
                                   QPointF(200, 50)}) {  // the last: back to the first vertex
            QVERIFY2(ink_near(picture, side.x(), side.y()) == QList<QRgb>{boundary_color},
                     qPrintable(QStringLiteral("%1, %2").arg(side.x()).arg(side.y())));
        }

        auto* list = h.viewer->findChild<QListWidget*>(QStringLiteral("layerList"));
        QStringList names;
        for (int i = 0; i < list->count(); ++i) names << list->item(i)->text();
        QCOMPARE(names, (QStringList{QStringLiteral("0"), QStringLiteral("BOUNDARY"),
                                     QStringLiteral("BREAKLINE")}));
        list->item(2)->setCheckState(Qt::Unchecked);
        const QImage hidden = h.Picture();
        QVERIFY(ink_near(hidden, 50, 0).isEmpty());
        QVERIFY(ink_near(hidden, 200, 50) == QList<QRgb>{boundary_color});
    }

    // While the view moves the frames are coarse; once it rests, the full picture follows.
    void MovingViewDrawsCoarseThenFull() {
        Harness h;
        QVERIFY(h.ShowWithCanvas(QSize(300, 200)));
        const double xy[] = {0.0, 0.0, 100.0, 30.0, 200.0, 0.0};
        h.Space().AddLightWeightPolyline(xy);
        h.application->ZoomExtents();
        h.Picture();
        QCOMPARE(h.Canvas()->LastMode(), RenderMode::kFull);
        SendWheel(h.Canvas(), QPointF(150.0, 100.0), 120);
        QVERIFY(h.Canvas()->Moving());
        h.Picture();
        QCOMPARE(h.Canvas()->LastMode(), RenderMode::kCoarse);
        QTRY_VERIFY(!h.Canvas()->Moving());
        h.Picture();
        QCOMPARE(h.Canvas()->LastMode(), RenderMode::kFull);
    }

    // A run on another thread, as the window's runs are: while it works the viewer paints
    // nothing new and its controls are disabled, what the run tells it is done on the viewer's
    // own thread, and once the run stops the viewer shows the drawing.
    void ARunOnAnotherThreadIsShownOnceItStops() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Deep enough for a status line wider than the viewer.
        const QString folder = dir.filePath(
            QStringLiteral("surveys-of-the-north-county-office/2024/the-long-river-crossing"));
        QVERIFY(QDir().mkpath(folder));
        const QString csv = folder + QStringLiteral("/site.csv");
        QVERIFY(QFile::copy(QStringLiteral(MORVEX_SAMPLE), csv));
        cad::DxfAutomationSystem system;
        DrawingViewer viewer(system);
        QSignalSpy rendered(viewer.Canvas(), &DrawingCanvas::Rendered);
        viewer.SetRunWorking(true);
        QStringList enabled;
        // Qt's own parts (the menu bar's overflow button) aside.
        for (QWidget* control : viewer.findChildren<QWidget*>()) {
            if (control->objectName().startsWith(QStringLiteral("qt_"))) continue;
            if (control->isEnabled() &&
                (qobject_cast<QAbstractButton*>(control) != nullptr ||
                 qobject_cast<QListWidget*>(control) != nullptr || control == viewer.Canvas())) {
                enabled << control->objectName();
            }
        }
        for (QAction* action : viewer.findChildren<QAction*>(Qt::FindDirectChildrenOnly)) {
            if (action->isEnabled()) enabled << action->text();
        }
        QVERIFY2(enabled.isEmpty(), qPrintable(enabled.join(QStringLiteral(", "))));

        Session session;
        morvex::testing::RecordingUi ui;
        RunInputs inputs;
        inputs.csv_path = QFile::encodeName(csv).toStdString();
        std::atomic<bool> done = false;
        RunOutcome outcome = RunOutcome::kFailed;
        std::thread run([&] {
            outcome = GenerateRun(session, inputs, ui, system);
            done = true;
        });
        // The run waits for the viewer while it is shown, framed and saved: events must flow.
        const bool ended = QTest::qWaitFor([&] { return done.load(); }, 120000);
        run.join();
        QVERIFY(ended);
        QCOMPARE(outcome, RunOutcome::kFinished);
        QVERIFY(viewer.isVisible());
        QCOMPARE(viewer.windowTitle(),
                 QDir::toNativeSeparators(folder + QStringLiteral("/site.dxf")) +
                     QStringLiteral(" - Morvex Drawing"));
        QVERIFY(viewer.StatusText().startsWith(QStringLiteral("Saved to ")));
        QCoreApplication::processEvents();
        viewer.Canvas()->grab();
        QCOMPARE(rendered.count(), 0);

        viewer.SetRunWorking(false);
        const QImage picture = viewer.Canvas()->grab().toImage();
        QVERIFY(rendered.count() > 0);
        const int64_t entities = system.RunningApplication()->Drawing().EntityCount();
        QVERIFY(entities > 1000);
        QCOMPARE(viewer.Canvas()->LastStats().entities, entities);
        QVERIFY(InkBox(picture.convertToFormat(QImage::Format_RGB32)).isValid());
        // The layers were listed while the run waited for the viewer.
        QVERIFY(viewer.findChild<QListWidget*>(QStringLiteral("layerList"))->count() > 0);
        for (QAction* action : viewer.findChildren<QAction*>(Qt::FindDirectChildrenOnly)) {
            QVERIFY2(action->isEnabled(), qPrintable(action->text()));
        }
        QVERIFY(viewer.Canvas()->isEnabled());

        // A status line longer than the viewer is wide is shortened in its middle, rather than
        // widening the viewer; the whole line is its tool tip.
        auto* status = viewer.findChild<QLabel*>(QStringLiteral("lblStatus"));
        const int whole = status->fontMetrics().horizontalAdvance(viewer.StatusText());
        viewer.resize(viewer.minimumSizeHint().width(), viewer.height());
        QCoreApplication::processEvents();
        QVERIFY(status->width() < whole);
        QVERIFY(status->text().contains(QChar(0x2026)));
        QVERIFY(status->fontMetrics().horizontalAdvance(status->text()) <= status->width());
        QCOMPARE(status->toolTip(), viewer.StatusText());
        QVERIFY(viewer.StatusText().startsWith(QStringLiteral("Saved to ")));
    }

    // The Drawing menu's "Map style" item chooses the style of the next runs; the status line
    // tells, after the save, how a major interval that is no whole number was used in the
    // specified style, and nothing in the map style or for a whole number.
    void MapStyleItemChoosesTheNextRunsAndTheStatusLineTellsTheMajorInterval() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString csv = dir.filePath(QStringLiteral("SampleG.scv"));
        QVERIFY(QFile::copy(QStringLiteral(MORVEX_SAMPLE), csv));
        ProgramUnderTest program;
        FrmMain& window = program.window;
        DrawingViewer& viewer = program.viewer;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QAction* item = viewer.findChild<QAction*>(QStringLiteral("actMapStyle"));
        QVERIFY(item != nullptr);
        QVERIFY(viewer.DrawingMenu()->actions().contains(item));
        QCOMPARE(item->text().remove(QLatin1Char('&')), QStringLiteral("Map style"));
        QVERIFY(item->isCheckable());
        QVERIFY(!item->isChecked());
        QCOMPARE(window.Style(), DrawingStyle::kSpecified);

        window.findChild<QLineEdit*>(QStringLiteral("txtCSV"))->setText(csv);
        const QString note = QStringLiteral(
            "the major interval 2.5 is used as 2: majors fall on whole multiples of a whole "
            "number");
        const struct {
            bool map;
            const char* major;
            bool noted;
        } runs[] = {
            {false, "2.5", true}, {true, "2.5", false}, {false, "5", false}, {false, "2.5", true}};
        for (const auto& run : runs) {
            const QString name =
                QStringLiteral("%1, major %2")
                    .arg(run.map ? QStringLiteral("map") : QStringLiteral("specified"),
                         QString::fromLatin1(run.major));
            if (item->isChecked() != run.map) item->trigger();
            QCOMPARE(window.Style(), run.map ? DrawingStyle::kMap : DrawingStyle::kSpecified);
            window.findChild<QLineEdit*>(QStringLiteral("txtMajor"))
                ->setText(QString::fromLatin1(run.major));
            DialogAnswerer answerer;
            window.findChild<QPushButton*>(QStringLiteral("cmdGenerate"))->click();
            QVERIFY2(answerer.Texts().size() == 2 && answerer.Texts()[1] == "Finished",
                     qPrintable(name));
            QVERIFY2(window.FinishedRunInputs() != nullptr, qPrintable(name));
            QCOMPARE(window.FinishedRunInputs()->style, window.Style());
            const QString status = viewer.StatusText();
            QVERIFY2(status.startsWith(QStringLiteral("Saved to ")), qPrintable(status));
            QVERIFY2(status.endsWith(QStringLiteral("; ") + note) == run.noted, qPrintable(status));
            QVERIFY2(status.count(note) == (run.noted ? 1 : 0), qPrintable(status));
        }
    }

    // The Drawing menu's code table items choose the table of the next runs: the one beside
    // the points (the default), a picked file, none; cancelling the file dialog keeps the
    // choice. The status line names the table a run used, after its save, and nothing when
    // the run used none.
    void CodeTableItemsChooseTheNextRunsTableAndTheStatusLineNamesIt() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString csv = dir.filePath(QStringLiteral("SampleG.scv"));
        QVERIFY(QFile::copy(QStringLiteral(MORVEX_SAMPLE), csv));
        const auto write = [](const QString& path) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly) && file.write("KERB,breakline\n") == 15;
        };
        const QString beside = dir.filePath(QStringLiteral("morvex-codes.csv"));
        QVERIFY(write(beside));
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("tables")));
        const QString other = dir.filePath(QStringLiteral("tables/other.csv"));
        QVERIFY(write(other));

        ProgramUnderTest program;
        FrmMain& window = program.window;
        DrawingViewer& viewer = program.viewer;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.findChild<QLineEdit*>(QStringLiteral("txtCSV"))->setText(csv);
        using Kind = CodeTableChoice::Kind;
        const struct {
            Kind kind;
            const char* name;
            const char* text;
        } items[] = {{Kind::kPicked, "actCodeTable", "Code Table\u2026"},
                     {Kind::kNone, "actNoCodeTable", "No Code Table"},
                     {Kind::kBeside, "actCodeTableBeside", "Code Table Beside the Points"}};
        for (const auto& item : items) {
            QAction* action = viewer.findChild<QAction*>(QString::fromLatin1(item.name));
            QVERIFY2(action != nullptr, item.name);
            QCOMPARE(viewer.CodeTableAction(item.kind), action);
            QVERIFY(viewer.DrawingMenu()->actions().contains(action));
            QCOMPARE(action->text().remove(QLatin1Char('&')), QString(item.text));
            QVERIFY(action->isCheckable());
        }
        QCOMPARE(window.CodeTable().kind, Kind::kBeside);

        const QString beside_note =
            QStringLiteral("; code table morvex-codes.csv from the points file's folder");
        const struct {
            const char* name;
            bool table_removed;  // the table beside the points is gone before this run
            Kind item;           // the item triggered before the run
            QString choose;      // what the file dialog answers; empty: cancelled
            Kind checked;        // the item checked after
            QString table;       // the run's code table
            QString status_end;  // how the status line ends; empty: no code table named
        } steps[] = {
            {"at start", false, Kind::kBeside, {}, Kind::kBeside, beside, beside_note},
            {"a table picked", false, Kind::kPicked, other, Kind::kPicked, other,
             QStringLiteral("; code table ") + other},
            {"none", false, Kind::kNone, {}, Kind::kNone, {}, {}},
            {"picking cancelled", false, Kind::kPicked, {}, Kind::kNone, {}, {}},
            {"back to beside", false, Kind::kBeside, {}, Kind::kBeside, beside, beside_note},
            {"beside, but none there", true, Kind::kBeside, {}, Kind::kBeside, {}, {}},
        };
        for (const auto& step : steps) {
            if (step.table_removed) QVERIFY(QFile::remove(beside));
            DialogAnswerer answerer;
            answerer.file_to_choose = step.choose;
            viewer.CodeTableAction(step.item)->trigger();
            QCOMPARE(answerer.file_dialogs, step.item == Kind::kPicked ? 1 : 0);
            if (step.item == Kind::kPicked) {
                QVERIFY(answerer.file_filters.constFirst().contains(QStringLiteral("(*.csv)")));
                // Nothing picked yet: it opens in the drawing's folder, beside the points.
                QCOMPARE(answerer.file_folder, QFileInfo(csv).absolutePath());
            }
            for (const auto& item : items) {
                QVERIFY2(
                    viewer.CodeTableAction(item.kind)->isChecked() == (item.kind == step.checked),
                    step.name);
            }
            QVERIFY2(window.CodeTable().kind == step.checked, step.name);

            window.findChild<QPushButton*>(QStringLiteral("cmdGenerate"))->click();
            QVERIFY2(answerer.Texts().size() == 2 && answerer.Texts()[1] == "Finished", step.name);
            QVERIFY2(window.FinishedRunInputs() != nullptr, step.name);
            QCOMPARE(QString::fromStdString(window.FinishedRunInputs()->code_table_path),
                     step.table);
            const QString status = viewer.StatusText();
            QVERIFY2(status.startsWith(QStringLiteral("Saved to ")), qPrintable(status));
            if (step.status_end.isEmpty()) {
                QVERIFY2(!status.contains(QStringLiteral("code table")), qPrintable(status));
            } else {
                QVERIFY2(status.endsWith(step.status_end), qPrintable(status));
                QVERIFY2(status.count(QStringLiteral("code table")) == 1, qPrintable(status));
            }
        }
    }

    // Where the viewer opens: beside the window where the screen has room, else over its panel.
    void PlacedBesideTheWindowOrOverItsPanel() {
        const QRect screen(0, 0, 1920, 1080);
        const QSize size(976, 680);
        struct Case {
            const char* name;
            QRect screen;
            QRect window;  // its frame; the panel is its right 380 pixels
            QRect expected;
        };
        const Case cases[] = {
            {"right of it", screen, {10, 20, 900, 380}, {910, 20, 976, 680}},
            {"right, moved up to stay on the screen",
             screen,
             {10, 600, 900, 380},
             {910, 400, 976, 680}},
            {"left of it", screen, {1000, 100, 900, 380}, {24, 100, 976, 680}},
            {"below it", screen, {500, 0, 900, 380}, {500, 380, 976, 680}},
            {"above it", screen, {500, 700, 900, 380}, {500, 20, 976, 680}},
            {"over the panel, wider than the room beside",
             screen,
             {510, 100, 900, 380},
             {1030, 100, 890, 680}},
            {"over the panel of a centred window on a small screen",
             QRect(0, 0, 1280, 720),
             {190, 170, 900, 380},
             {710, 40, 570, 680}},
            {"over the panel of a window wider than the screen",
             QRect(0, 0, 800, 600),
             {0, 0, 900, 380},
             {520, 0, 280, 600}},
        };
        for (const Case& c : cases) {
            const QRect panel(c.window.right() - 379, c.window.top() + 30, 380, 340);
            const QRect placed = PlaceBeside(c.screen, c.window, panel, size);
            QVERIFY2(placed == c.expected, qPrintable(QStringLiteral("%1: %2,%3 %4x%5")
                                                          .arg(c.name)
                                                          .arg(placed.x())
                                                          .arg(placed.y())
                                                          .arg(placed.width())
                                                          .arg(placed.height())));
            QVERIFY2(c.screen.contains(placed), c.name);
            // The inputs and buttons, left of the panel, stay uncovered.
            QVERIFY2(
                !placed.intersects(QRect(c.window.topLeft(), panel.bottomLeft() - QPoint(1, 0))),
                c.name);
        }
    }

    // Generate in the window, on a copy of the sample: the viewer opens with the run's drawing
    // framed on the extents the DXF file records, every point where the file puts it; a second
    // run shows both runs' entities.
    void SampleRunShowsTheDrawingFramedOnItsExtents() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString csv = dir.filePath(QStringLiteral("SampleG.scv"));
        QVERIFY(QFile::copy(QStringLiteral(MORVEX_SAMPLE), csv));

        ProgramUnderTest program;
        cad::DxfAutomationSystem& system = program.system;
        DrawingViewer& viewer = program.viewer;
        FrmMain& window = program.window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.findChild<QLineEdit*>(QStringLiteral("txtCSV"))->setText(csv);
        DialogAnswerer answerer;
        window.findChild<QPushButton*>(QStringLiteral("cmdGenerate"))->click();
        QCOMPARE(answerer.Texts().size(), 2);
        QCOMPARE(answerer.Texts()[1], QStringLiteral("Finished"));
        QVERIFY(viewer.isVisible());
        // Beside the window or over its panel, never over Generate and Exit.
        for (const char* name : {"cmdGenerate", "cmdExit"}) {
            const QWidget* button = window.findChild<QWidget*>(QString::fromLatin1(name));
            const QRect on_screen(button->mapToGlobal(QPoint(0, 0)), button->size());
            QVERIFY2(!viewer.frameGeometry().intersects(on_screen), name);
        }
        const QString dxf = dir.filePath(QStringLiteral("SampleG.dxf"));
        QCOMPARE(viewer.windowTitle(),
                 QDir::toNativeSeparators(dxf) + QStringLiteral(" - Morvex Drawing"));

        // The picture at the benchmark's size; a resize keeps the drawing framed.
        const QSize size(1280, 800);
        DrawingCanvas* canvas = viewer.Canvas();
        for (int i = 0; i < 3 && canvas->size() != size; ++i) {
            viewer.resize(viewer.size() + size - canvas->size());
            QCoreApplication::processEvents();
        }
        QCOMPARE(canvas->size(), size);
        const QImage picture = canvas->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const int64_t entities = system.RunningApplication()->Drawing().EntityCount();
        QCOMPARE(canvas->LastStats().entities, entities);
        QCOMPARE(canvas->LastStats().culled, int64_t{0});

        const auto pairs = DxfPairs(dxf);
        const cad::DxfExtents extents = DxfHeaderExtents(pairs);
        QVERIFY(!extents.empty);
        const DrawingView& view = canvas->View();
        const QPointF low = view.ToImage(extents.min[0], extents.min[1], QSizeF(size));
        const QPointF high = view.ToImage(extents.max[0], extents.max[1], QSizeF(size));
        const QRectF frame(QPointF(low.x(), high.y()), QPointF(high.x(), low.y()));
        QVERIFY(QRectF(QPointF(), QSizeF(size)).contains(frame));
        QVERIFY(frame.width() > 0.94 * size.width() || frame.height() > 0.94 * size.height());

        // The ink fills the frame and stays in it: a point's cross reaches 2 pixels beyond its
        // point, and the face's digits run wider than the extents' rough estimate of a text.
        const QRect ink = InkBox(picture);
        const double text_height = 1.5 / view.pixel_size;
        const double beyond = 3.0 + 1.5 * text_height;
        QVERIFY(ink.isValid());
        QVERIFY2(ink.left() >= frame.left() - beyond && ink.top() >= frame.top() - beyond &&
                     ink.right() <= frame.right() + beyond &&
                     ink.bottom() <= frame.bottom() + beyond,
                 qPrintable(QStringLiteral("ink %1,%2 %3x%4")
                                .arg(ink.x())
                                .arg(ink.y())
                                .arg(ink.width())
                                .arg(ink.height())));
        QVERIFY(ink.left() <= frame.left() + 3.0 && ink.top() <= frame.top() + 3.0 &&
                ink.right() >= frame.right() - beyond && ink.bottom() >= frame.bottom() - 3.0);

        // Each layer's colour shows: contours, labels, points and their elevations.
        for (const int index : {1, 4, 5, 7, 3}) {
            QVERIFY2(TextBox(picture, AciColor(index)).isValid(),
                     qPrintable(QString::number(index)));
        }
        // The points of the file are white crosses where the file puts them, centred on the
        // pixel that holds the point; the elevation texts painted after them may cover parts.
        const std::vector<QPointF> points = DxfPoints(pairs);
        QVERIFY(points.size() > 1000);
        size_t white = 0;
        for (const QPointF& p : points) {
            const QPointF at = view.ToImage(p.x(), p.y(), QSizeF(size));
            const int x = static_cast<int>(std::floor(at.x()));
            const int y = static_cast<int>(std::floor(at.y()));
            for (int d = -2; d <= 2; ++d) {
                if (picture.pixel(x + d, y) == AciColor(7) ||
                    picture.pixel(x, y + d) == AciColor(7)) {
                    ++white;
                    break;
                }
            }
        }
        QVERIFY2(white >= points.size() * 95 / 100,
                 qPrintable(QStringLiteral("%1 of %2").arg(white).arg(points.size())));

        // A second Generate adds the same drawing again; the viewer shows both.
        window.findChild<QPushButton*>(QStringLiteral("cmdGenerate"))->click();
        QCOMPARE(answerer.Texts().size(), 4);
        QCOMPARE(system.RunningApplication()->Drawing().EntityCount(), 2 * entities);
        const QImage again = canvas->grab().toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(canvas->LastStats().entities, 2 * entities);
        QCOMPARE(InkBox(again), ink);
    }
};

MORVEX_GUI_TEST(DrawingViewerTest);

}  // namespace morvex::gui::testing

#include "drawing_viewer_test.moc"
