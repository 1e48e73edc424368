#include "util/device_names.h"

namespace morvex {
namespace {

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsIgnoringAsciiCase(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (AsciiUpper(text[i]) != upper[i]) return false;
    }
    return true;
}

// A COM or LPT port number: one ASCII digit, or a superscript one, two or three in UTF-8.
bool IsPortNumber(std::string_view text) {
    if (text.size() == 1) return text[0] >= '0' && text[0] <= '9';
    return text == "\xC2\xB9" || text == "\xC2\xB2" || text == "\xC2\xB3";
}

bool IsDeviceStem(std::string_view stem) {
    for (const std::string_view name : {"CON", "PRN", "AUX", "NUL"}) {
        if (EqualsIgnoringAsciiCase(stem, name)) return true;
    }
    if (stem.size() < 4) return false;
    const std::string_view prefix = stem.substr(0, 3);
    return (EqualsIgnoringAsciiCase(prefix, "COM") || EqualsIgnoringAsciiCase(prefix, "LPT")) &&
           IsPortNumber(stem.substr(3));
}

std::string_view TrimTrailing(std::string_view text, std::string_view characters) {
    const size_t last = text.find_last_not_of(characters);
    return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

}  // namespace

std::string_view WindowsDeviceStem(std::string_view path) {
    // The last component: after the last separator, or after a drive's colon ("C:aux.csv").
    // A colon further on starts a stream name and belongs to the component.
    std::string_view name = path;
    if (const size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    } else if (name.size() >= 2 && name[1] == ':' &&
               ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        name.remove_prefix(2);
    }
    // Windows drops trailing dots and spaces from a name, and reads the device names before
    // any extension or stream, spaces before it dropped too ("nul .txt").
    const std::string_view whole = TrimTrailing(name, ". ");
    if (EqualsIgnoringAsciiCase(whole, "CONIN$") || EqualsIgnoringAsciiCase(whole, "CONOUT$")) {
        return whole;
    }
    const std::string_view stem = TrimTrailing(name.substr(0, name.find_first_of(".:")), " ");
    return IsDeviceStem(stem) ? stem : std::string_view();
}

bool IsWindowsDeviceName(std::string_view path) { return !WindowsDeviceStem(path).empty(); }

}  // namespace morvex
