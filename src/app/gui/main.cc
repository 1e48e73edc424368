// morvex: the window. Its Generate runs draw into the DXF backend, which saves the drawing
// beside the points file; the drawing viewer is the backend's window, shown when a run makes
// the application visible. The information panel is a Qt WebEngine view and asks Qt's network
// information whether the computer is online.

#include <QApplication>

#include "app/gui/drawing_viewer.h"
#include "app/gui/frm_main.h"
#include "app/gui/info_panel.h"
#include "app/gui/web_panel.h"
#include "cad/dxf/dxf_automation.h"

int main(int argc, char** argv) {
    // Qt WebEngine shares its OpenGL contexts with the widgets; this must precede the
    // application object.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(morvex::gui::kApplicationTitle));

    morvex::cad::DxfAutomationSystem system;
    // Watches the drawing application for the whole process, before the first run creates it.
    morvex::gui::DrawingViewer viewer(system);
    morvex::gui::NetworkConnectivity connectivity;
    morvex::gui::WindowServices services;
    services.system = &system;
    services.connectivity = &connectivity;
    services.panel = new morvex::gui::WebPanel;
    morvex::gui::FrmMain window(std::move(services));
    window.Load();
    window.show();
    return QApplication::exec();
}
