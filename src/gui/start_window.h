#pragma once

// The program's start: the web engine prepared for the user the process runs as, the DXF
// drawing application with its viewer, the window and its information panel, then the event
// loop. `morvex` is this and nothing more; tests start it too, in a process of their own.

#include <functional>

namespace morvex::gui {

class FrmMain;
class WebPanel;

// Runs the program and returns its exit status. `started`, when set, runs once the window is
// shown, before the event loop.
int StartWindow(int argc, char** argv,
                const std::function<void(FrmMain&, WebPanel&)>& started = nullptr);

}  // namespace morvex::gui
