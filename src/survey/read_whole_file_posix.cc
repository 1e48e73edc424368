#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "survey/load_points.h"
#include "util/error.h"

namespace morvex {
namespace {

std::string SystemErrorText(int error) { return std::strerror(error); }

[[noreturn]] void ThrowCannotOpen(const std::string& path, int error) {
    throw Error("cannot open \"" + path + "\": " + SystemErrorText(error));
}

}  // namespace

std::string ReadWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ThrowCannotOpen(path, errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        ThrowCannotOpen(path, error);
    }
    if (S_ISDIR(info.st_mode)) {
        ::close(fd);
        ThrowCannotOpen(path, EISDIR);
    }
    // Read straight into the string, sized from the file's length; a file that grows while
    // it is read (or a pipe) is still read to its end.
    std::string bytes;
    size_t used = 0;
    bytes.resize(S_ISREG(info.st_mode) && info.st_size > 0 ? static_cast<size_t>(info.st_size)
                                                           : size_t{1} << 16);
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
            const int error = errno;
            ::close(fd);
            throw Error("cannot read \"" + path + "\": " + SystemErrorText(error));
        }
        if (got == 0) break;
        if (!in_place) {
            bytes.resize(used);
            bytes.append(probe, static_cast<size_t>(got));
        }
        used += static_cast<size_t>(got);
    }
    bytes.resize(used);
    ::close(fd);
    return bytes;
}

}  // namespace morvex
