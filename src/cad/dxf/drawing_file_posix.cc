// Where a drawing goes beside its points file, on POSIX systems.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "cad/dxf/drawing_file.h"
#include "util/error.h"

namespace morvex::cad {

namespace fs = std::filesystem;

std::string DrawingPathFor(const RunEnd& run) {
    if (!run.output_path.empty()) return run.output_path;
    if (run.csv_path.empty()) {
        throw Error("cannot save the drawing: neither an output path nor a points file names it");
    }
    // A pipe or a terminal has no folder of its own to put the drawing in, and /dev/stdin's
    // folder is the system's.
    struct stat info;
    std::error_code ignored;
    const fs::path csv(run.csv_path);
    const fs::path folder = fs::weakly_canonical(
        csv.parent_path().empty() ? fs::path(".") : csv.parent_path(), ignored);
    const auto system_folder = [&folder](const char* root) {
        return folder == root || folder.string().starts_with(std::string(root) + "/");
    };
    if (::stat(run.csv_path.c_str(), &info) == 0 &&
        (S_ISFIFO(info.st_mode) ||
         (S_ISREG(info.st_mode) && (system_folder("/dev") || system_folder("/proc"))))) {
        throw Error("cannot save the drawing: the points file \"" + run.csv_path +
                    "\" is not a file in a folder of yours; name the drawing with -o");
    }
    return fs::path(csv).replace_extension(".dxf").string();
}

}  // namespace morvex::cad
