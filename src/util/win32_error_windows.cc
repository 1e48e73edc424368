/*
 * Builds the message text for a Win32 error code in three tries. Codes that ErrnoOf maps take
 * strerror's text; the others take the system's message, converted to UTF-8 and stripped of its
 * ending; a code that leaves no text is written in hexadecimal.
 */
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/utf16.h"
#include "util/win32_error.h"

namespace morvex {

namespace {

// The errno value of the Win32 codes whose meaning the C library names, or 0.
int ErrnoOf(unsigned long code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_CURRENT_DIRECTORY:
        case ERROR_WRITE_PROTECT:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        default:
            return 0;
    }
}

}  // namespace

std::string Win32ErrorText(unsigned long code) {
    if (const int error = ErrnoOf(code)) return std::strerror(error);
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the argument is the address of the pointer, and the memory must go back
    // through LocalFree. IGNORE_INSERTS leaves placeholders such as %1 in the text, since no
    // arguments are passed for them.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) {
        text = Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), length));
    }
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    // Also catches a message made up only of stripped characters.
    if (text.empty()) {
        char hex[32];
        // Eight digits with leading zeros: code 0x2A reads "error 0x0000002A".
        std::snprintf(hex, sizeof hex, "error 0x%08lX", code);
        text = hex;
    }
    return text;
}

}  // namespace morvex
