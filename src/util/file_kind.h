#pragma once

#include <sys/stat.h>

namespace morvex {

// What a file of this mode is, for messages that refuse a file that is not a regular one:
// "a folder", "a character device", ...
inline const char* FileKindName(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a file";
}

}  // namespace morvex
