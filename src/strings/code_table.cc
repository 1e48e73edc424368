/*
 * Parses code,kind lines into a map from code to kind, and supplies the hash and equality that let
 * codes match whatever their ASCII case. Loading reads the whole file and hands its bytes to the
 * parser, which refuses bytes that are not text before it splits lines. Each entry is then checked
 * for field count, header, code, kind and conflict with an earlier line, in that order. The first
 * fault throws, so a caller gets a complete table or none.
 */
#include "strings/code_table.h"

#include <algorithm>

#include "survey/load_points.h"
#include "util/error.h"
#include "util/numbers.h"

namespace morvex {
namespace {

// Only a to z change ('k', 107, becomes 'K', 75). Bytes above 0x7F stay as they are, so accented
// letters that differ in case are different codes.
constexpr char FoldAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

struct KindWord {
    std::string_view word;
    CodeKind kind;
};
// Serves both the parser and CodeKindName: a kind without a row here could not be read and would
// have an empty name.
constexpr KindWord kKinds[] = {{"breakline", CodeKind::kBreakline},
                               {"boundary", CodeKind::kBoundary},
                               {"hole", CodeKind::kHole},
                               {"point", CodeKind::kPoint}};

std::string OnLine(int64_t line, std::string_view source) {
    return "line " + std::to_string(line) + " of \"" + std::string(source) + "\"";
}

}  // namespace

std::string_view CodeKindName(CodeKind kind) {
    for (const KindWord& k : kKinds) {
        if (k.kind == kind) return k.word;
    }
    return {};
}

size_t AsciiCaseHash::operator()(std::string_view text) const {
    // FNV-1a over the folded bytes: equal for texts that AsciiCaseEqual calls equal.
    uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        // Where char is signed, a byte above 0x7F would otherwise extend its sign into the upper
        // bits of the hash.
        hash ^= static_cast<unsigned char>(FoldAscii(c));
        hash *= 1099511628211ull;
    }
    return static_cast<size_t>(hash);
}

bool AsciiCaseEqual::operator()(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

std::optional<CodeKind> CodeTable::Find(std::string_view code) const {
    // Looks up by the view itself, without building a string, because the hash and the equality
    // are both transparent.
    const auto found = entries_.find(code);
    if (found == entries_.end()) return std::nullopt;
    return found->second.Kind;
}

CodeTable ParseCodeTable(std::string_view bytes, std::string_view source) {
    CheckCommaSeparatedText(bytes, source, "the code table");
    // Left in place, the mark would become part of the first line and hide its '#', its header or
    // its code.
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    CodeTable table;
    table.Source = source;
    const AsciiCaseEqual same;
    bool first_entry_line = true;
    int64_t line_number = 0;
    std::string code;
    size_t pos = 0;
    while (pos < bytes.size()) {
        // Lines end as in the points file: LF, CR LF or a lone CR.
        size_t end = pos;
        while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r') ++end;
        const std::string_view line = TrimSpaces(bytes.substr(pos, end - pos));
        // Steps over two bytes for CR LF, else one. A last line without an ending leaves `pos` one
        // past the size, which ends the loop.
        pos =
            end + (end + 1 < bytes.size() && bytes[end] == '\r' && bytes[end + 1] == '\n' ? 2 : 1);
        // Counted before the skip below, so blank and comment lines keep the numbers in messages
        // true to the file.
        ++line_number;
        if (line.empty() || line.front() == '#') continue;

        const size_t comma = line.find(',');
        // KERB gives 1, KERB,breakline gives 1 + 1 + 0 = 2, and KERB,breakline,x gives 1 + 1 + 1 =
        // 3.
        const size_t fields = 1 + (comma == std::string_view::npos
                                       ? 0
                                       : 1 + std::count(line.begin() + comma + 1, line.end(), ','));
        if (fields != 2) {
            throw Error(OnLine(line_number, source) + " (" + ShownField(line) + ") has " +
                        std::to_string(fields) + (fields == 1 ? " field" : " fields") +
                        "; a line of the code table is code,kind");
        }
        const std::string_view code_field = TrimSpaces(line.substr(0, comma));
        const std::string_view kind_field = TrimSpaces(line.substr(comma + 1));
        // Only the first line that is neither blank nor a comment can be the header; a later
        // code,kind is refused as an unknown kind.
        const bool header =
            first_entry_line && same(code_field, "code") && same(kind_field, "kind");
        first_entry_line = false;
        if (header) continue;

        if (code_field.empty()) {
            throw Error(OnLine(line_number, source) + " (" + ShownField(line) + ") has no code");
        }
        // The ends are already trimmed, so this finds inner blanks. Such a code could never equal
        // the first word of a description.
        if (code_field.find_first_of(" \t") != std::string_view::npos) {
            throw Error("code \"" + ShownField(code_field) + "\" on " +
                        OnLine(line_number, source) +
                        " is more than one word; a code is the first word of a point's "
                        "description");
        }
        const KindWord* kind = nullptr;
        for (const KindWord& k : kKinds) {
            if (same(kind_field, k.word)) kind = &k;
        }
        if (kind == nullptr) {
            throw Error("unknown kind \"" + ShownField(kind_field) + "\" on " +
                        OnLine(line_number, source) + " (" + ShownField(line) +
                        "); the kinds are breakline, boundary, hole and point");
        }

        // Codes are kept as UTF-8, as the points' descriptions are, so that they compare.
        code.clear();
        AppendWindows1252AsUtf8(code_field, code);
        const auto [entry, added] =
            table.entries_.try_emplace(code, CodeTable::Entry{kind->kind, line_number});
        if (!added && entry->second.Kind != kind->kind) {
            throw Error("code \"" + ShownField(code_field) + "\" on " +
                        OnLine(line_number, source) + " is a " + std::string(kind->word) +
                        ", but line " + std::to_string(entry->second.Line) + " made it a " +
                        std::string(CodeKindName(entry->second.Kind)));
        }
    }
    return table;
}

// The table holds its own copies of the codes, so the bytes need to last only through the parse.
CodeTable LoadCodeTable(const std::string& path) {
    const std::string bytes = ReadWholeFile(path, {}, "the code table");
    return ParseCodeTable(bytes, path);
}

}  // namespace morvex
