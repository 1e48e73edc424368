#pragma once

// Windows's reserved device names. On Windows a file name whose stem is CON, PRN, AUX, NUL,
// COM0..COM9 or LPT0..LPT9 names a device in every folder, whatever its extension: opening
// "aux.csv" opens the auxiliary port and a read waits for it forever. The test is plain text
// work, so it lives here on every platform; only the Windows file code acts on it.

#include <string_view>

namespace morvex {

// True when the last component of `path` (after the last '/', '\' or drive ':') is a device
// name as Windows reads it: the reserved stem in any ASCII case, the superscript digits ¹ ² ³
// (UTF-8) as COM and LPT numbers too, followed by nothing or by an extension, a stream (':'),
// trailing spaces or dots; CONIN$ and CONOUT$ alone or with trailing spaces and dots.
bool IsWindowsDeviceName(std::string_view path);

// The device stem of that component as written ("aux" of "c:\survey\aux.csv"); empty when it
// is no device name.
std::string_view WindowsDeviceStem(std::string_view path);

}  // namespace morvex
