#pragma once

// The operating system's services behind the information panel: the connection-state query
// and opening an address in the user's default browser.

#include <windows.h>

#include <string>

namespace morvex::win {

// The signature of InternetGetConnectedState, so that tests can answer for the system.
using ConnectedStateQuery = BOOL(WINAPI*)(LPDWORD flags, DWORD reserved);

// True exactly when `query` (the system's InternetGetConnectedState unless given), asked with a
// flags word of 0 and the reserved value 0, answers non-zero. The flags are not used. Like the
// system's query, a route to a local network counts as online.
bool IsOnline(ConnectedStateQuery query = nullptr);

// Asks the shell to "open" `url` (ShellExecuteA, no parameters, no working folder, shown
// normally) with `parent` as the parent window. The shell's answer is not examined: a failure
// shows nothing.
void OpenAddress(HWND parent, const std::string& url);

}  // namespace morvex::win
