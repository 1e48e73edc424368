/*
 * Builds the code table's path in the points file's folder and returns it if stat succeeds, so
 * even a directory of that name counts.
 */
#include <sys/stat.h>

#include <string>

#include "strings/code_table.h"

namespace morvex {

std::string CodeTableBeside(const std::string& points_file) {
    const size_t slash = points_file.rfind('/');
    const std::string path =
        (slash == std::string::npos ? std::string() : points_file.substr(0, slash + 1)) +
        kCodeTableFileName;
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? path : std::string();
}

}  // namespace morvex
