#pragma once

// Which code table (strings/code_table.h) the window's runs use: the one beside the points
// file, which is the default, none, or a file the user picked. The drawing viewer's Drawing
// menu chooses it; the choice lasts as long as the window and is not saved.

#include <string>

namespace morvex::gui {

struct CodeTableChoice {
    enum class Kind { kBeside, kNone, kPicked };
    Kind kind = Kind::kBeside;
    // The picked table as the file system names it; empty unless kPicked.
    std::string path;

    friend bool operator==(const CodeTableChoice&, const CodeTableChoice&) = default;
};

// The code table of a run on the points file `csv_path` under `choice`, as RunInputs takes it:
// CodeTableBeside(csv_path), empty for none, or the picked path.
std::string CodeTablePath(const CodeTableChoice& choice, const std::string& csv_path);

// What the status line says of the table `path` (CodeTablePath's answer) that a run used:
// "code table morvex-codes.csv from the points file's folder", "code table /path/other.csv";
// empty when the run used none.
std::string CodeTableNote(const CodeTableChoice& choice, const std::string& path);

}  // namespace morvex::gui
