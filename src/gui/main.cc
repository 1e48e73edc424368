// morvex: the window. Its Generate runs draw into the DXF backend, which saves the drawing
// beside the points file; the drawing viewer is the backend's window, shown when a run makes
// the application visible. The information panel is a Qt WebEngine view and asks Qt's network
// information whether the computer is online. Run as root, the web engine cannot sandbox its
// renderer: the panel then shows only its built-in page and opens the site in the desktop's
// browser.

#include "gui/start_window.h"

int main(int argc, char** argv) { return morvex::gui::StartWindow(argc, argv); }
