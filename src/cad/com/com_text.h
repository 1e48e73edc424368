#pragma once

// Text at the COM boundary (Windows only): UTF-8 inside the program, UTF-16 as wchar_t in
// BSTRs and the Win32 API.

#include <string>
#include <string_view>

#include "util/utf16.h"

namespace morvex::cad::com {

// Malformed input becomes U+FFFD, as in Utf8ToUtf16.
inline std::wstring WideFromUtf8(std::string_view text) {
    const std::u16string wide = Utf8ToUtf16(text);
    return {wide.begin(), wide.end()};
}

inline std::string Utf8FromWide(std::wstring_view text) {
    return Utf16ToUtf8({reinterpret_cast<const char16_t*>(text.data()), text.size()});
}

}  // namespace morvex::cad::com
