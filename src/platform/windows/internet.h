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

// The signature of ShellExecuteA, so that tests can answer for the shell.
using ShellOpen = HINSTANCE(WINAPI*)(HWND parent, LPCSTR verb, LPCSTR file, LPCSTR parameters,
                                     LPCSTR folder, INT show);

// Asks the shell (`shell`, the system's ShellExecuteA unless given) to "open" `url`, with no
// parameters, no working folder, shown normally, with `parent` as the parent window. True when
// the shell started something to show it (its answer is greater than 32); false when it could
// not (no browser, no program for the address's scheme, out of memory).
bool OpenAddress(HWND parent, const std::string& url, ShellOpen shell = nullptr);

}  // namespace morvex::win
