#include "gui/start_window.h"

#include <QApplication>
#include <memory>

#include "cad/dxf/dxf_automation.h"
#include "gui/drawing_viewer.h"
#include "gui/frm_main.h"
#include "gui/info_panel.h"
#include "gui/web_panel.h"

namespace morvex::gui {

int StartWindow(int argc, char** argv, const std::function<void(FrmMain&, WebPanel&)>& started) {
    // As root the renderer runs without its sandbox and must never load a remote page: the
    // panel is offline and kept to the built-in page.
    const bool root = PrepareWebEngine();
    // Qt WebEngine shares its OpenGL contexts with the widgets; this must precede the
    // application object.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(kApplicationTitle));

    cad::DxfAutomationSystem system;
    // Watches the drawing application for the whole process, before the first run creates it.
    DrawingViewer viewer(system);
    std::unique_ptr<Connectivity> connectivity;
    if (root) {
        connectivity = std::make_unique<OfflineConnectivity>();
    } else {
        connectivity = std::make_unique<NetworkConnectivity>();
    }
    WindowServices services;
    services.system = &system;
    services.connectivity = connectivity.get();
    auto* panel = new WebPanel;
    services.panel = panel;
    const QUrl site_url(services.settings.SiteUrl);
    FrmMain window(std::move(services));
    if (root) {
        panel->KeepToWrittenPages(site_url,
                                  [&window](const QUrl& url) { window.OpenInBrowser(url); });
    }
    PairWithWindow(viewer, window);
    window.Load();
    window.show();
    if (started) started(window, *panel);
    return QApplication::exec();
}

}  // namespace morvex::gui
