// Where a drawing goes beside its points file, on Windows. The save itself is the writer's
// (files/output_commit_windows.cc), through drawing_file_shared.cc as on every platform.

#include <filesystem>
#include <string>

#include "cad/dxf/drawing_file.h"
#include "util/error.h"
#include "util/utf16.h"

namespace morvex::cad {

std::string DrawingPathFor(const RunEnd& run) {
    if (!run.output_path.empty()) return run.output_path;
    if (run.csv_path.empty()) {
        throw Error("cannot save the drawing: neither an output path nor a points file names it");
    }
    // Through UTF-16 explicitly: a plain string would be read in the ANSI code page.
    const std::u16string csv = Utf8ToUtf16(run.csv_path);
    const std::filesystem::path path =
        std::filesystem::path(std::wstring(csv.begin(), csv.end())).replace_extension(".dxf");
    return Utf16ToUtf8(path.u16string());
}

}  // namespace morvex::cad
