#pragma once

// The system's own text for a Win32 error code, for the messages of the Windows pieces. Only
// the *_windows.cc files include this header.

#include <string>

namespace morvex {

// The text of a Win32 error code (a GetLastError value or an HRESULT) in UTF-8. Codes that have
// a C library equivalent read as the C library's text ("No such file or directory",
// "Permission denied", "No space left on device"), so that a message reads the same on every
// platform; the others read as the system's message without its closing full stop and line
// break ("The process cannot access the file because it is being used by another process").
// Unknown codes read "error 0x...".
std::string Win32ErrorText(unsigned long code);

}  // namespace morvex
