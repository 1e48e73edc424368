/*
 * Resolves a code table choice to a path, then words that path for the status line.
 */
#include "gui/code_table_choice.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include "strings/code_table.h"

namespace morvex::gui {

std::string CodeTablePath(const CodeTableChoice& choice, const std::string& csv_path) {
    switch (choice.kind) {
        case CodeTableChoice::Kind::kBeside:
            return CodeTableBeside(csv_path);
        case CodeTableChoice::Kind::kNone:
            return std::string();
        case CodeTableChoice::Kind::kPicked:
            return choice.path;
    }
    // Reached only when kind holds no listed enumerator; treated as no table.
    return std::string();
}

std::string CodeTableNote(const CodeTableChoice& choice, const std::string& path) {
    // Tested before the kind, so an empty path gives no note even under kBeside.
    if (path.empty()) return std::string();
    if (choice.kind == CodeTableChoice::Kind::kBeside) {
        return std::string("code table ") + kCodeTableFileName + " from the points file's folder";
    }
    // The path holds file-system bytes, so decodeName makes it text before toStdString yields
    // UTF-8.
    return "code table " +
           QDir::toNativeSeparators(QFile::decodeName(QByteArray::fromStdString(path)))
               .toStdString();
}

}  // namespace morvex::gui
