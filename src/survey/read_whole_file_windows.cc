#include <windows.h>

#include <string>

#include "survey/load_points.h"
#include "util/error.h"
#include "util/utf16.h"
#include "util/win32_error.h"

namespace morvex {
namespace {

[[noreturn]] void ThrowCannotOpen(const std::string& path, const std::string& reason) {
    throw Error("cannot open \"" + path + "\": " + reason);
}

// Closes the handle on every path out of the read.
struct HandleCloser {
    HANDLE handle;
    ~HandleCloser() { ::CloseHandle(handle); }
};

}  // namespace

std::string ReadWholeFile(const std::string& path) {
    const std::u16string wide = Utf8ToUtf16(path);
    const auto* name = reinterpret_cast<const wchar_t*>(wide.c_str());
    // Others may go on reading, writing or renaming the file while it is read, as on POSIX
    // systems: a surveyor's editor or the CAD application may hold it open.
    const HANDLE file = ::CreateFileW(
        name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        // Opening a folder as a file is refused as "Access is denied"; say what it is.
        const DWORD attributes = ::GetFileAttributesW(name);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            ThrowCannotOpen(path, "Is a directory");
        }
        ThrowCannotOpen(path, Win32ErrorText(error));
    }
    const HandleCloser closer{file};
    LARGE_INTEGER size{};
    const bool sized = ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileSizeEx(file, &size) != 0;
    // Read straight into the string, sized from the file's length; a file that grows while it
    // is read (or a pipe) is still read to its end.
    std::string bytes;
    size_t used = 0;
    bytes.resize(sized && size.QuadPart > 0 ? static_cast<size_t>(size.QuadPart) : size_t{1} << 16);
    char probe[4096];
    while (true) {
        // Past the expected length, read through a small buffer so that the usual last read,
        // which returns nothing, does not grow the string.
        const bool in_place = used < bytes.size();
        char* target = in_place ? bytes.data() + used : probe;
        const size_t room = in_place ? bytes.size() - used : sizeof probe;
        const DWORD ask = room > (DWORD{1} << 30) ? DWORD{1} << 30 : static_cast<DWORD>(room);
        DWORD got = 0;
        if (!::ReadFile(file, target, ask, &got, nullptr)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_BROKEN_PIPE) break;  // the writing end of a pipe has closed
            throw Error("cannot read \"" + path + "\": " + Win32ErrorText(error));
        }
        if (got == 0) break;
        if (!in_place) {
            bytes.resize(used);
            bytes.append(probe, got);
        }
        used += got;
    }
    bytes.resize(used);
    return bytes;
}

}  // namespace morvex
