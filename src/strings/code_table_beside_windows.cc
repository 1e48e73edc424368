#include <windows.h>

#include <string>

#include "strings/code_table.h"
#include "util/utf16.h"

namespace morvex {

std::string CodeTableBeside(const std::string& points_file) {
    // Either slash ends a folder on Windows; "C:site.csv" is in the current folder of drive C.
    const size_t end = points_file.find_last_of("/\\:");
    const std::string path =
        (end == std::string::npos ? std::string() : points_file.substr(0, end + 1)) +
        kCodeTableFileName;
    const std::u16string wide = Utf8ToUtf16(path);
    const DWORD attributes = ::GetFileAttributesW(reinterpret_cast<const wchar_t*>(wide.c_str()));
    return attributes != INVALID_FILE_ATTRIBUTES ? path : std::string();
}

}  // namespace morvex
