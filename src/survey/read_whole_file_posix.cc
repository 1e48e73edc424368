#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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

// A range of a file read on a thread of its own is at least this long.
constexpr size_t kMinRangeBytes = size_t{2} << 20;

// Reads the first bytes.size() bytes of the regular file `fd` into `bytes` in `ranges` ranges,
// each on a thread of its own (the calling thread does those it could not start) with pread,
// which leaves the file's offset alone: the copy out of the system's cache, and the first touch
// of the buffer's pages, go on in parallel. Returns how many bytes from the start were read
// without a gap, fewer when the file was cut short meanwhile. Throws `cannot read`.
size_t ReadInRanges(int fd, std::string& bytes, size_t ranges, const std::string& path) {
    const size_t size = bytes.size();
    std::vector<size_t> got(ranges);
    std::vector<int> errors(ranges);
    const auto begin_of = [size, ranges](size_t k) {
        return k == ranges ? size : size / ranges * k;
    };
    const auto read_range = [&](size_t k) {
        const size_t begin = begin_of(k), end = begin_of(k + 1);
        size_t at = begin;
        while (at < end) {
            const ssize_t n = ::pread(fd, bytes.data() + at, end - at, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) errors[k] = errno;
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        got[k] = at - begin;
    };
    std::vector<std::thread> threads;
    size_t started = 1;
    for (; started < ranges; ++started) {
        try {
            threads.emplace_back(read_range, started);
        } catch (const std::system_error&) {
            break;  // no thread to spare
        }
    }
    read_range(0);
    for (size_t k = started; k < ranges; ++k) read_range(k);
    for (std::thread& thread : threads) thread.join();
    size_t whole = 0;
    for (size_t k = 0; k < ranges; ++k) {
        if (errors[k] != 0) ThrowCannotRead(path, errors[k]);
    }
    for (size_t k = 0; k < ranges; ++k) {
        whole += got[k];
        if (got[k] < begin_of(k + 1) - begin_of(k)) break;
    }
    return whole;
}

}  // namespace

std::string ReadWholeFile(const std::string& path, const ReadHooks& hooks, std::string_view what,
                          int threads) {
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
    if (hooks.after_open) hooks.after_open();
    const size_t ranges = S_ISREG(info.st_mode) && threads > 1
                              ? std::min(static_cast<size_t>(threads), expected / kMinRangeBytes)
                              : 1;
    if (ranges > 1) {
        // The rest, if the file grew meanwhile, is read as a pipe is, from where this stops.
        used = ReadInRanges(fd, bytes, ranges, path);
        if (::lseek(fd, static_cast<off_t>(used), SEEK_SET) < 0) ThrowCannotRead(path, errno);
    }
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
