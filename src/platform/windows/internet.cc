#include "platform/windows/internet.h"

#include <shellapi.h>
#include <wininet.h>

namespace morvex::win {

bool IsOnline(ConnectedStateQuery query) {
    if (query == nullptr) query = ::InternetGetConnectedState;
    DWORD flags = 0;
    return query(&flags, 0) != 0;
}

bool OpenAddress(HWND parent, const std::string& url, ShellOpen shell) {
    if (shell == nullptr) shell = ::ShellExecuteA;
    // The address is a build setting in plain ASCII, which every ANSI code page holds as is.
    const HINSTANCE result = shell(parent, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // The answer is a number dressed as a handle, for compatibility with 16-bit Windows.
    return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace morvex::win
