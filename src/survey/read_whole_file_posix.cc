#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "survey/load_points.h"
#include "util/error.h"
#include "util/file_kind.h"
#include "util/memory_hint.h"

namespace morvex {
namespace {

std::string SystemErrorText(int error) { return std::strerror(error); }

[[noreturn]] void ThrowCannotOpen(const std::string& path, int error) {
    throw Error("cannot open \"" + path + "\": " + SystemErrorText(error));
}

[[noreturn]] void ThrowCannotRead(const std::string& path, int error) {
    throw Error("cannot read \"" + path + "\": " + SystemErrorText(error));
}

// Closes the descriptor on every path out of the read.
struct DescriptorCloser {
    int fd;
    ~DescriptorCloser() { ::close(fd); }
};

// A points file may take at most this share of the memory the process may have (the physical
// memory, or less under a limit): the points, the triangulation and the drawing built from it
// take several times the file's size, so a larger file could only end with the system killing
// the process.
constexpr uint64_t kReadShare = 4;

size_t ReadLimit() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    uint64_t memory = pages > 0 && page_size > 0
                          ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size)
                          : uint64_t{1} << 40;
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
            memory = std::min<uint64_t>(memory, limit.rlim_cur);
        }
    }
    return static_cast<size_t>(std::min<uint64_t>(memory / kReadShare, SIZE_MAX));
}

}  // namespace

std::string ReadWholeFile(const std::string& path, const ReadHooks& hooks, std::string_view what) {
    // Asked before opening: opening a device can act on it (a tape rewinds), and opening a
    // socket fails with a reason that says nothing to a surveyor. The descriptor opened below
    // must then be the file asked about.
    struct stat kind {};
    if (::stat(path.c_str(), &kind) != 0) ThrowCannotOpen(path, errno);
    const auto refuse_device = [&path](mode_t mode) {
        if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode)) {
            throw Error("cannot open \"" + path + "\": it is " + FileKindName(mode) +
                        ", not a regular file");
        }
    };
    refuse_device(kind.st_mode);
    const size_t limit = ReadLimit();
    const auto too_large = [&path, what] {
        return Error(std::string(what) + " \"" + path +
                     "\" is larger than this computer's memory allows");
    };
    if (hooks.before_open) hooks.before_open();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ThrowCannotOpen(path, errno);
    const DescriptorCloser closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) ThrowCannotOpen(path, errno);
    // Another file put in the path's place between the two questions (renamed over it, a link
    // changed) is not read: it is not the one whose kind was asked, and it may be half-written.
    refuse_device(info.st_mode);
    if (info.st_dev != kind.st_dev || info.st_ino != kind.st_ino ||
        (info.st_mode & S_IFMT) != (kind.st_mode & S_IFMT)) {
        throw Error(ChangedWhileReadText(path, what));
    }
    if (S_ISDIR(info.st_mode)) ThrowCannotOpen(path, EISDIR);
    if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > limit) throw too_large();
    // Read straight into the string, sized from the file's length; a pipe is read to its end,
    // up to the limit, and so is a file that grows meanwhile, to be refused below.
    std::string bytes;
    size_t used = 0;
    const size_t expected = S_ISREG(info.st_mode) && info.st_size > 0
                                ? static_cast<size_t>(info.st_size)
                                : size_t{1} << 16;
    // Large pages: the first touch of a file of tens of megabytes is otherwise a page fault
    // every 4 KiB, which costs as much as the reading itself.
    bytes.reserve(expected);
    AdviseHugePages(bytes.data(), bytes.capacity());
    bytes.resize(expected);
    char probe[4096];
    while (true) {
        // Past the expected length, read through a small buffer so that the usual last read,
        // which returns nothing, does not grow the string.
        const bool in_place = used < bytes.size();
        char* target = in_place ? bytes.data() + used : probe;
        const size_t room = in_place ? bytes.size() - used : sizeof probe;
        const ssize_t got = ::read(fd, target, room);
        if (got < 0) {
            if (errno == EINTR) continue;
            ThrowCannotRead(path, errno);
        }
        if (got == 0) break;
        if (used + static_cast<size_t>(got) > limit) throw too_large();
        if (!in_place) {
            bytes.resize(used);
            bytes.append(probe, static_cast<size_t>(got));
        }
        used += static_cast<size_t>(got);
    }
    bytes.resize(used);
    if (hooks.after_read) hooks.after_read();
    // A file that a program is still writing, or rewrites, would give a part of its points
    // and a run that looks complete. Its size or modification time tells; a pipe has neither.
    if (S_ISREG(info.st_mode)) {
        struct stat after {};
        if (::fstat(fd, &after) != 0) ThrowCannotRead(path, errno);
        if (after.st_size != info.st_size || after.st_mtim.tv_sec != info.st_mtim.tv_sec ||
            after.st_mtim.tv_nsec != info.st_mtim.tv_nsec) {
            throw Error(ChangedWhileReadText(path, what));
        }
    }
    return bytes;
}

}  // namespace morvex
