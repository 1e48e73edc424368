#pragma once

// UTF-8, the text of every string inside the program, and UTF-16, the text of the Windows API's
// wide functions. Both directions are plain code (no system call), so they are tested on every
// platform.

#include <string>
#include <string_view>

namespace morvex {

// The UTF-16 form of a UTF-8 text. A byte that does not begin or continue a well-formed
// sequence (a Windows-1252 name, a lone surrogate's encoding) becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);

// The UTF-8 form of a UTF-16 text; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);

}  // namespace morvex
