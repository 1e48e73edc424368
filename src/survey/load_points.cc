#include "survey/load_points.h"

#include <cmath>
#include <initializer_list>

#include "util/checked.h"
#include "util/error.h"
#include "util/numbers.h"

namespace morvex {
namespace {

// Windows-1252 code points of the bytes 0x80..0x9F. The five bytes the code page leaves
// undefined map to the C1 control of the same value, as the platform's decoder does.
constexpr char16_t kHighTable[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr int kMaxFields = 32767;  // the field count is a 16-bit signed integer

// Upper bound of the number of lines, to reserve the store once: line feeds, plus carriage
// returns that are not the first half of a CR LF pair.
size_t CountLines(std::string_view bytes) {
    size_t count = 1;
    const size_t n = bytes.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = bytes[i];
        count += (c == '\n') | ((c == '\r') & (i + 1 == n || bytes[i + 1] != '\n'));
    }
    return count;
}

// The separator a skipped line seems to use instead of commas, or 0.
char SeparatorOf(std::string_view line) {
    size_t semicolons = 0, tabs = 0;
    for (const char c : line) {
        semicolons += c == ';';
        tabs += c == '\t';
    }
    if (semicolons >= 2 && semicolons >= tabs) return ';';
    if (tabs >= 2) return '\t';
    return 0;
}

// Counts skipped lines into `report` and keeps the reason of the one it explains. `reason` is
// only called for that line, so that a file of a million skipped lines costs no message text.
class SkipCounter {
  public:
    explicit SkipCounter(LoadReport& report) : report_(report) { report_ = LoadReport{}; }
    template <class Reason>
    void Skip(long long line_number, std::string_view line, Reason reason) {
        ++report_.Skipped;
        if (report_.Skipped == 1 || (report_.Skipped == 2 && report_.Line == 1)) {
            report_.Line = line_number;
            report_.Reason = reason();
            report_.Separator = SeparatorOf(line);
        }
        report_.OnlyHeader = report_.Skipped == 1 && report_.Line == 1;
    }

  private:
    LoadReport& report_;
};

// The number of the line that holds byte `offset`, counting line ends as ParsePoints does.
long long LineOf(std::string_view bytes, size_t offset) {
    long long line = 1;
    for (size_t i = 0; i < offset; ++i) {
        const char c = bytes[i];
        line += (c == '\n') | ((c == '\r') & (i + 1 == bytes.size() || bytes[i + 1] != '\n'));
    }
    return line;
}

// Text of two or four bytes a character in which the characters below U+0100 (digits, commas,
// letters of the Latin alphabets) leave a zero byte at fixed places: `zero` of each group of
// `width` bytes, counted from the group's start, are zero and the others are not. Such text
// without a byte-order mark is told by those places: at least three characters, at least 3 in
// 4 of the places zero (names in other alphabets fill some) where at most 1 in 10 of the other
// places are.
bool HasZeroPattern(std::string_view window, size_t width, std::initializer_list<size_t> zero) {
    const size_t groups = window.size() / width;
    if (groups < 3) return false;
    size_t zeros_expected = 0, zeros_elsewhere = 0;
    for (size_t g = 0; g < groups; ++g) {
        for (size_t k = 0; k < width; ++k) {
            const bool is_zero = window[g * width + k] == '\0';
            bool expected = false;
            for (const size_t z : zero) expected = expected || z == k;
            (expected ? zeros_expected : zeros_elsewhere) += is_zero;
        }
    }
    const size_t expected_places = groups * zero.size();
    const size_t other_places = groups * (width - zero.size());
    return zeros_expected * 4 >= expected_places * 3 && zeros_elsewhere * 10 <= other_places;
}

[[noreturn]] void ThrowNotText(std::string_view source, const std::string& what) {
    throw Error("\"" + std::string(source) + "\" seems to be " + what);
}

}  // namespace

std::string ShownField(std::string_view field) {
    constexpr size_t kShown = 40;
    std::string text;
    for (const char c : field.substr(0, kShown)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            // A control character would act on the terminal instead of showing.
            static constexpr char kHex[] = "0123456789abcdef";
            text += "\\x";
            text += kHex[byte >> 4];
            text += kHex[byte & 15];
        } else {
            AppendWindows1252AsUtf8(std::string_view(&c, 1), text);
        }
    }
    if (field.size() > kShown) text += "...";
    return text;
}

void CheckPointsText(std::string_view bytes, std::string_view source) {
    CheckCommaSeparatedText(bytes, source, "the points");
}

void CheckCommaSeparatedText(std::string_view bytes, std::string_view source,
                             std::string_view what) {
    const auto starts = [bytes](std::string_view mark) { return bytes.starts_with(mark); };
    using namespace std::string_view_literals;
    const std::string kSaveAsText =
        "; save " + std::string(what) + " as UTF-8 or ANSI comma-separated text";
    const std::string kNotText = ", not comma-separated text";
    if (starts("\xFF\xFE\0\0"sv) || starts("\0\0\xFE\xFF"sv)) {
        ThrowNotText(source, "UTF-32 text" + kSaveAsText);
    }
    if (starts("\xFF\xFE"sv) || starts("\xFE\xFF"sv))
        ThrowNotText(source, "UTF-16 text" + kSaveAsText);
    if (starts("PK\x03\x04"sv) || starts("PK\x05\x06"sv)) {
        // A workbook is a zip archive whose entries are named after its parts; the names stand
        // uncompressed in the entries' headers near the start.
        const std::string_view head = bytes.substr(0, 64 * 1024);
        if (head.find("xl/") != std::string_view::npos) {
            ThrowNotText(source, "an Excel workbook (zip)" + kNotText);
        }
        if (head.find("opendocument.spreadsheet") != std::string_view::npos) {
            ThrowNotText(source, "an OpenDocument spreadsheet (zip)" + kNotText);
        }
        ThrowNotText(source, "a zip archive" + kNotText);
    }
    if (starts("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) {
        ThrowNotText(source, "an Excel 97-2003 workbook or another Office document" + kNotText);
    }
    if (starts("%PDF-"sv)) ThrowNotText(source, "a PDF document" + kNotText);

    // Only the start is searched: a whole file could be gigabytes, and a file that is not text
    // shows it at once.
    const size_t skip = starts("\xEF\xBB\xBF"sv) ? 3 : 0;
    const std::string_view window = bytes.substr(skip, 8 * 1024);
    const size_t nul = window.find('\0');
    if (nul == std::string_view::npos) return;
    if (HasZeroPattern(window, 4, {1, 2, 3}) || HasZeroPattern(window, 4, {0, 1, 2})) {
        ThrowNotText(source, "UTF-32 text" + kSaveAsText);
    }
    if (HasZeroPattern(window, 2, {1}) || HasZeroPattern(window, 2, {0})) {
        ThrowNotText(source, "UTF-16 text" + kSaveAsText);
    }
    ThrowNotText(source, "a binary file" + kNotText + ": line " +
                             std::to_string(LineOf(bytes, skip + nul)) + " holds a NUL byte");
}

void AppendWindows1252AsUtf8(std::string_view bytes, std::string& out) {
    for (char ch : bytes) {
        const auto byte = static_cast<unsigned char>(ch);
        if (byte < 0x80) {
            out.push_back(ch);
            continue;
        }
        const char32_t code = byte < 0xA0 ? kHighTable[byte - 0x80] : byte;
        if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
}

void ParsePoints(std::string_view bytes, std::string_view source, PointStore& store) {
    CheckPointsText(bytes, source);
    // A spreadsheet that saves UTF-8 text writes a byte-order mark first; it is no character of
    // the first field (whose point would then be lost) and no line end.
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    int32_t count = 0;
    bool store_cleared = false;
    std::string name_utf8;
    std::string desc_utf8;
    std::string number_text;
    long long line_number = 0;
    SkipCounter skips(store.Report);
    LoadReport& report = store.Report;
    report.Source = source;

    size_t pos = 0;
    while (pos < bytes.size()) {
        // A line ends at LF, at CR LF or at a lone CR.
        const size_t line_begin = pos;
        size_t end = pos;
        while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r') ++end;
        const std::string_view line = bytes.substr(pos, end - pos);
        if (end < bytes.size() && bytes[end] == '\r' && end + 1 < bytes.size() &&
            bytes[end + 1] == '\n') {
            pos = end + 2;
        } else {
            pos = end + 1;
        }
        ++line_number;

        if (TrimSpaces(line).empty()) continue;

        // Split at every comma. Only the first five fields are used, but every field counts
        // toward the 16-bit limit.
        std::string_view fields[5];
        int field_count = 0;
        size_t start = 0;
        while (true) {
            const size_t comma = line.find(',', start);
            const size_t stop = comma == std::string_view::npos ? line.size() : comma;
            if (field_count < 5) fields[field_count] = line.substr(start, stop - start);
            ++field_count;
            if (field_count > kMaxFields) {
                throw Error("overflow: line " + std::to_string(line_number) + " of \"" +
                            std::string(source) + "\" has more than " + std::to_string(kMaxFields) +
                            " fields");
            }
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        if (field_count < 3) {
            skips.Skip(line_number, line, [field_count] {
                return std::string(field_count == 1 ? "it has 1 field" : "it has 2 fields") +
                       "; a point needs 3 (X,Y,Z)";
            });
            continue;
        }

        const int first_coordinate = field_count == 3 ? 0 : 1;
        double xyz[3];
        int not_numeric = -1;  // the index of the first field that is not a number
        for (int k = 0; k < 3 && not_numeric < 0; ++k) {
            const auto value = ParseStrictNumber(fields[first_coordinate + k]);
            if (value) {
                xyz[k] = *value;
            } else {
                not_numeric = first_coordinate + k;
            }
        }
        if (not_numeric >= 0) {
            skips.Skip(line_number, line, [&fields, not_numeric] {
                return "field " + std::to_string(not_numeric + 1) + " \"" +
                       ShownField(TrimSpaces(fields[not_numeric])) + "\" is not a number";
            });
            continue;
        }
        if (xyz[0] == 0.0 && xyz[1] == 0.0 && xyz[2] == 0.0) {
            skips.Skip(line_number, line,
                       [] { return std::string("all three coordinates are 0"); });
            continue;
        }

        if (!store_cleared) {
            // The first accepted point replaces the previous run's store; a load that accepts
            // nothing leaves it as it was.
            store.Clear();
            store.Reserve(CountLines(bytes.substr(line_begin)), bytes.size() / 8);
            store_cleared = true;
        }
        count = CheckedAdd(count, 1, "the point list");

        name_utf8.clear();
        desc_utf8.clear();
        if (field_count == 3) {
            AppendInteger(name_utf8, count);
        } else {
            AppendWindows1252AsUtf8(TrimSpaces(fields[0]), name_utf8);
            if (field_count >= 5) AppendWindows1252AsUtf8(TrimSpaces(fields[4]), desc_utf8);
        }
        store.Append(name_utf8, PointXYZ{xyz[0], xyz[1], xyz[2]}, desc_utf8, line_number);
        for (int k = 0; k < 2; ++k) {
            if (std::fabs(xyz[k]) > std::fabs(report.Farthest) || report.FarthestAxis == 0) {
                report.FarthestAxis = k == 0 ? 'X' : 'Y';
                report.Farthest = xyz[k];
                report.FarthestLine = line_number;
            }
        }
    }
    store.SetPointCount(count);
    if (store_cleared) store.ShrinkText();
}

std::string FarthestCoordinateText(const LoadReport& report) {
    if (report.FarthestAxis == 0) return {};
    return std::string("the coordinate farthest from 0 is ") + report.FarthestAxis + " = " +
           ShortestDouble(report.Farthest) + ", on line " + std::to_string(report.FarthestLine) +
           " of \"" + report.Source + "\"";
}

std::string ChangedWhileReadText(const std::string& path, std::string_view what) {
    return std::string(what) + " \"" + path +
           "\" changed while it was read; run again once it is complete";
}

void LoadPoints(const std::string& path, PointStore& store, UserInterface& ui) {
    store.SetPointCount(0);
    LoadReadPoints(ReadWholeFile(path), path, store, ui);
}

void LoadReadPoints(std::string bytes, const std::string& path, PointStore& store,
                    UserInterface& ui) {
    store.SetPointCount(0);
    ParsePoints(bytes, path, store);
    // The file's bytes are released before the count is shown.
    bytes = std::string();
    ui.ShowMessage("Number of points " + std::to_string(store.PointCount()));
}

}  // namespace morvex
