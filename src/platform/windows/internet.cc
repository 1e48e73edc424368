#include "platform/windows/internet.h"

#include <shellapi.h>
#include <wininet.h>

namespace morvex::win {

bool IsOnline(ConnectedStateQuery query) {
    if (query == nullptr) query = ::InternetGetConnectedState;
    DWORD flags = 0;
    return query(&flags, 0) != 0;
}

void OpenAddress(HWND parent, const std::string& url) {
    // The address is a build setting in plain ASCII, which every ANSI code page holds as is.
    ::ShellExecuteA(parent, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace morvex::win
