// morvex.exe: the window of the Windows edition, drawing into the CAD application through its
// automation interface.

#include <ole2.h>
#include <windows.h>

#include <exception>

#include "cad/com/com_text.h"
#include "platform/windows/frm_main.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Pixels are the monitor's own, and the window lays itself out for each monitor's DPI.
    ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    // The browser control is activated in place, which needs OLE on this thread; the
    // automation client has an apartment of its own, on the window's thread of the runs.
    if (FAILED(::OleInitialize(nullptr))) {
        ::MessageBoxW(nullptr, L"cannot start OLE on the window's thread",
                      morvex::win::kApplicationTitle, MB_OK);
        return 1;
    }
    int status = 1;
    try {
        morvex::win::FrmMain window(morvex::win::WindowServices{});
        window.Create();
        window.Show();
        window.Load();
        status = morvex::win::RunMessageLoop(window.Handle());
    } catch (const std::exception& error) {
        ::MessageBoxW(nullptr, morvex::cad::com::WideFromUtf8(error.what()).c_str(),
                      morvex::win::kApplicationTitle, MB_OK);
    }
    ::OleUninitialize();
    return status;
}
