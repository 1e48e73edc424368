#pragma once

// The system's own text for a Win32 error code, for the messages of the Windows pieces. Only
// the *_windows.cc files include this header.

#include <string>

namespace morvex {

// The system message of `code` (a GetLastError value or an HRESULT) in UTF-8, without its
// closing full stop and line break: "The system cannot find the file specified". Unknown codes
// read "error 0x...".
std::string Win32ErrorText(unsigned long code);

}  // namespace morvex
