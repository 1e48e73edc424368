// morvex-screenshot: the window and the drawing viewer as the README shows them. Builds both
// exactly as `morvex` does (DXF backend, drawing viewer, Qt WebEngine panel) but with the panel
// offline, so that it shows the built-in page, presses Generate on the default points file (the
// sample beside the program), acknowledges the run's messages and saves one picture of the
// window and, beside it, the viewer showing the run's drawing, to the PNG file named by the one
// argument. Run it on the offscreen platform (tools/screenshot_window.sh).

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QWebEnginePage>
#include <algorithm>
#include <cstdio>

#include "cad/dxf/dxf_automation.h"
#include "gui/drawing_viewer.h"
#include "gui/frm_main.h"
#include "gui/info_panel.h"
#include "gui/web_panel.h"

namespace {

class Offline : public morvex::gui::Connectivity {
  public:
    bool IsOnline() override { return false; }
};

// Lets pending events through for `ms` milliseconds.
void Settle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: morvex-screenshot OUTPUT.png\n");
        return 2;
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(morvex::gui::kApplicationTitle));

    morvex::cad::DxfAutomationSystem system;
    morvex::gui::DrawingViewer viewer(system);
    Offline connectivity;
    auto* panel = new morvex::gui::WebPanel;
    morvex::gui::WindowServices services;
    services.system = &system;
    services.connectivity = &connectivity;
    services.panel = panel;
    services.end_process = [] {};
    morvex::gui::FrmMain window(std::move(services));
    morvex::gui::PairWithWindow(viewer, window);

    // Every message box of the run is acknowledged as soon as it is open, and echoed.
    QTimer answerer;
    QObject::connect(&answerer, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            std::printf("message: %s\n", qPrintable(box->text()));
            box->button(QMessageBox::Ok)->click();
        }
    });
    answerer.start(20);

    window.Load();
    window.show();
    for (int i = 0; i < 300 && panel->Busy(); ++i) Settle(50);
    window.findChild<QPushButton*>(QStringLiteral("cmdGenerate"))->click();
    // Time for the page's fonts and the marquee to draw; then catch the blinking notice while
    // it shows (it changes every half second).
    Settle(1000);
    for (int i = 0; i < 40; ++i) {
        QString visibility;
        panel->page()->runJavaScript(
            QStringLiteral("document.getElementById('blink').style.visibility"),
            [&visibility](const QVariant& value) { visibility = value.toString() + "."; });
        while (visibility.isEmpty()) Settle(10);
        if (visibility != QStringLiteral("hidden.")) break;
        Settle(50);
    }

    // The two windows side by side, tops aligned, on a plain desktop grey.
    if (!viewer.isVisible()) {
        std::fprintf(stderr, "the run did not show the drawing viewer\n");
        return 1;
    }
    const QPixmap left = window.grab();
    const QPixmap right = viewer.grab();
    constexpr int kGap = 16;
    QPixmap picture(left.width() + kGap + right.width(), std::max(left.height(), right.height()));
    picture.fill(QColor(96, 96, 96));
    {
        QPainter painter(&picture);
        painter.drawPixmap(0, 0, left);
        painter.drawPixmap(left.width() + kGap, 0, right);
    }
    const QString output = QString::fromLocal8Bit(argv[1]);
    if (!picture.save(output, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("saved %s\n", qPrintable(QDir::toNativeSeparators(output)));
    std::fflush(stdout);
    // The same quick end as the window's Exit, without its message.
    std::_Exit(0);
}
