// The parts of the save that are the same on every platform: names and the user's notes.

#include <filesystem>
#include <string>

#include "cad/dxf/drawing_file.h"

namespace morvex::cad {

std::string BackupPathFor(const std::string& path) {
    // Through UTF-8 explicitly: on Windows a plain string would be read in the ANSI code page.
    const std::u8string text(path.begin(), path.end());
    const std::u8string backup = std::filesystem::path(text).replace_extension(".bak").u8string();
    return std::string(backup.begin(), backup.end());
}

std::string BackupKeptNote(const std::string& backup, const std::string& place) {
    return "\"" + backup +
           "\" is not a drawing of this program and was kept; the previous drawing was kept as "
           "\"" +
           place + "\"";
}

}  // namespace morvex::cad
