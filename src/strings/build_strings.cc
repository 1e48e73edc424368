/*
 * Groups coded points into strings in one pass over the store, then settles closing and length in
 * a second pass over the strings. In the first pass a map holds the string still open under each
 * code, so a point either joins that string or starts a new one. Closing waits for the second pass
 * because a string can gain points up to the last entry. The report and the dump only read the
 * finished list.
 */
#include "strings/build_strings.h"

#include <string_view>
#include <unordered_map>

#include "util/error.h"
#include "util/numbers.h"

namespace morvex {
namespace {

// kNone covers a missing second word and ordinary free text alike, so an unknown word is no error.
enum class Command : uint8_t { kNone, kStart, kEnd, kClose };

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The word of `text` that begins at or after `pos`, and `pos` moved past it.
std::string_view NextWord(std::string_view text, size_t& pos) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    const size_t begin = pos;
    while (pos < text.size() && !IsBlank(text[pos])) ++pos;
    // At the end of the text `begin` equals the size, which substr accepts, so a missing word
    // comes back empty.
    return text.substr(begin, pos - begin);
}

// The whole word must match: "ENDING" is free text, not END.
Command CommandOf(std::string_view word) {
    const AsciiCaseEqual same;
    if (same(word, "ST")) return Command::kStart;
    if (same(word, "END")) return Command::kEnd;
    if (same(word, "CLO")) return Command::kClose;
    return Command::kNone;
}

// The kind of the string that `code` names, or nullopt for a plain point: the code itself, or
// the stem of a code that ends in digits, when the table holds it as a string kind.
std::optional<CodeKind> StringKindOf(std::string_view code, const CodeTable& table) {
    // The full code goes first, so an entry for TREE12 wins over one for TREE.
    std::optional<CodeKind> kind = table.Find(code);
    if (!kind) {
        size_t stem = code.size();
        while (stem > 0 && IsDigit(code[stem - 1])) --stem;
        // A code of digits alone has no stem, and one without trailing digits was already looked
        // up. KERB12 gives stem 4, so KERB is tried.
        if (stem > 0 && stem < code.size()) kind = table.Find(code.substr(0, stem));
    }
    // An empty optional does not equal kPoint, so an unknown code falls through and returns
    // nullopt as well.
    if (kind == CodeKind::kPoint) return std::nullopt;
    return kind;
}

// `"17", line 23` for the message about a short string.
std::string PointPlace(const PointStore& points, int32_t entry) {
    return "\"" + std::string(points.Name(entry)) + "\", line " +
           std::to_string(points.Line(entry));
}

void AppendCount(std::string& out, int64_t count, std::string_view one, std::string_view many) {
    AppendInteger(out, count);
    out += ' ';
    out += count == 1 ? one : many;
}

}  // namespace

Strings BuildStrings(const PointStore& points, const CodeTable& table) {
    Strings result;
    result.CodeTableFile = table.Source;
    // Strings are appended as they start, so List is in the order of first points. The open
    // strings are found by their code, a view into the store's text.
    std::vector<PointString>& built = result.List;
    // The values are indexes, not pointers, since appending to `built` may move its strings.
    std::unordered_map<std::string_view, size_t, AsciiCaseHash, AsciiCaseEqual> open;
    std::vector<bool> close_asked;  // CLO was given, by index in `built`
    // For example, KERB1, KERB2, KERB1 END, KERB1 at points 1 to 4 give the strings {1,3}, {2} and
    // {4}; as breaklines the last two are then left out.
    for (int32_t i = 1; i <= points.PointCount(); ++i) {
        const std::string_view desc = points.Desc(i);
        size_t pos = 0;
        const std::string_view code = NextWord(desc, pos);
        if (code.empty()) continue;
        const std::optional<CodeKind> kind = StringKindOf(code, table);
        if (!kind) continue;
        const Command command = CommandOf(NextWord(desc, pos));

        auto at = open.find(code);
        // Erasing only ends the joining; the earlier string stays in `built`.
        if (command == Command::kStart && at != open.end()) {
            open.erase(at);
            at = open.end();
        }
        // Reached for a new code and after ST, END or CLO, each of which took the code out of the
        // map.
        if (at == open.end()) {
            built.push_back(PointString{*kind, std::string(code), {}, false, points.Line(i)});
            close_asked.push_back(false);
            at = open.emplace(code, built.size() - 1).first;
        }
        // Added before the command is handled, so the point that carries END or CLO belongs to the
        // string it ends.
        built[at->second].Points.push_back(i);
        if (command == Command::kEnd || command == Command::kClose) {
            // Must come before the erase, which invalidates `at`.
            close_asked[at->second] = command == Command::kClose;
            open.erase(at);
        }
    }

    // Closing, and the strings too short to be one.
    size_t kept = 0;
    // Kept strings move down over those left out, which preserves their order. `close_asked` is
    // not compacted, so it is read by the old index `k`.
    for (size_t k = 0; k < built.size(); ++k) {
        PointString& s = built[k];
        const size_t n = s.Points.size();
        const bool encloses = s.Kind == CodeKind::kBoundary || s.Kind == CodeKind::kHole;
        if (encloses && n < 3) {
            std::string places = PointPlace(points, s.Points[0]);
            if (n == 2) places += "; " + PointPlace(points, s.Points[1]);
            const std::string kind(CodeKindName(s.Kind));
            throw Error(kind + " " + s.Code + " has only " + std::to_string(n) +
                        (n == 1 ? " point (" : " points (") + places + "); a " + kind +
                        " needs at least 3");
        }
        if (n == 1) {
            result.Notes.push_back(std::string(CodeKindName(s.Kind)) + " " + s.Code +
                                   " has only one point (" + PointPlace(points, s.Points[0]) +
                                   "); it is left out");
            continue;
        }
        // CLO on a two-point breakline has no effect: it stays open.
        s.Closed = (encloses || close_asked[k]) && n >= 3;
        // The test avoids moving a string onto itself, which could empty it.
        if (kept != k) built[kept] = std::move(s);
        ++kept;
    }
    built.resize(kept);
    return result;
}

std::string StringsReport(const Strings& strings) {
    int64_t breaklines = 0, boundaries = 0, holes = 0, segments = 0;
    for (const PointString& s : strings.List) {
        breaklines += s.Kind == CodeKind::kBreakline;
        boundaries += s.Kind == CodeKind::kBoundary;
        holes += s.Kind == CodeKind::kHole;
        // A closed string of 4 points adds 4, an open one of 3 points adds 2.
        segments += s.Segments();
    }
    std::string text = "strings: ";
    AppendCount(text, breaklines, "breakline", "breaklines");
    text += ", ";
    AppendCount(text, boundaries, "boundary", "boundaries");
    text += ", ";
    AppendCount(text, holes, "hole", "holes");
    text += ", ";
    AppendCount(text, segments, "segment", "segments");
    std::string from;
    if (!strings.CodeTableFile.empty()) from = "code table " + strings.CodeTableFile;
    if (!strings.BreaklineFile.empty()) {
        from += (from.empty() ? "breakline file " : ", breakline file ") + strings.BreaklineFile;
    }
    text += " (" + from + ")";
    return text;
}

std::string DumpStrings(const Strings& strings) {
    std::string out;
    for (const PointString& s : strings.List) {
        out += CodeKindName(s.Kind);
        out += ',';
        out += s.Code;
        out += s.Closed ? ",closed," : ",open,";
        AppendInteger(out, static_cast<long long>(s.Points.size()));
        for (const int32_t entry : s.Points) {
            out += ',';
            AppendInteger(out, entry);
        }
        out += '\n';
    }
    return out;
}

}  // namespace morvex
