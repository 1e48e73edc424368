#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "survey/load_points.h"
#include "util/device_names.h"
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

std::string ReadWholeFile(const std::string& path, const ReadHooks& hooks, std::string_view what,
                          int) {
    // One thread: reads of one synchronous handle are done one after another whatever threads
    // ask for them.
    // A reserved name opens a device in every folder, and reading the port of aux.csv waits
    // forever: refused before anything is opened.
    if (const std::string_view device = WindowsDeviceStem(path); !device.empty()) {
        ThrowCannotOpen(path, "\"" + std::string(device) + "\" is a device name on Windows");
    }
    const std::u16string wide = Utf8ToUtf16(path);
    const auto* name = reinterpret_cast<const wchar_t*>(wide.c_str());
    if (hooks.before_open) hooks.before_open();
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
    const DWORD type = ::GetFileType(file);
    // A device reached by another name (\\.\COM1) is refused as on POSIX systems.
    if (type == FILE_TYPE_CHAR) {
        ThrowCannotOpen(path, "it is a character device, not a regular file");
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool on_disk = type == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &info) != 0;
    const uint64_t size = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    // Read straight into the string, sized from the file's length; a pipe is read to its end,
    // and so is a file that grows meanwhile, to be refused below.
    std::string bytes;
    size_t used = 0;
    bytes.resize(on_disk && size > 0 ? static_cast<size_t>(size) : size_t{1} << 16);
    if (hooks.after_open) hooks.after_open();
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
    if (hooks.after_read) hooks.after_read();
    // A file that a program is still writing, or rewrites, would give a part of its points
    // and a run that looks complete. Its size or last-write time tells; a pipe has neither.
    if (on_disk) {
        BY_HANDLE_FILE_INFORMATION after{};
        if (!::GetFileInformationByHandle(file, &after)) {
            throw Error("cannot read \"" + path + "\": " + Win32ErrorText(::GetLastError()));
        }
        if (after.nFileSizeHigh != info.nFileSizeHigh || after.nFileSizeLow != info.nFileSizeLow ||
            after.ftLastWriteTime.dwHighDateTime != info.ftLastWriteTime.dwHighDateTime ||
            after.ftLastWriteTime.dwLowDateTime != info.ftLastWriteTime.dwLowDateTime) {
            throw Error(ChangedWhileReadText(path, what));
        }
    }
    return bytes;
}

}  // namespace morvex
