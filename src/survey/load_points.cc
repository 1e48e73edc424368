#include "survey/load_points.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "util/checked.h"
#include "util/error.h"
#include "util/memory_hint.h"
#include "util/numbers.h"
#include "util/processor_count.h"

namespace morvex {
namespace {

// Windows-1252 code points of the bytes 0x80..0x9F. The five bytes the code page leaves
// undefined map to the C1 control of the same value, as the platform's decoder does.
constexpr char16_t kHighTable[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr int kMaxFields = 32767;  // the field count is a 16-bit signed integer

// Reading in parts: at most this many parts a thread, and none of fewer bytes.
constexpr size_t kPartsPerThread = 4;
constexpr size_t kMinPartBytes = size_t{2} << 20;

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

namespace {

// Why the reader stops at a line of too many fields.
[[noreturn]] void ThrowTooManyFields(int64_t line_number, std::string_view source) {
    throw Error("overflow: line " + std::to_string(line_number) + " of \"" + std::string(source) +
                "\" has more than " + std::to_string(kMaxFields) + " fields");
}

// Keeps the plan coordinate of `xyz` farthest from 0 so far: the first of equals.
void NoteFarthest(const double* xyz, int64_t line_number, char& axis, double& farthest,
                  int64_t& farthest_line) {
    for (int k = 0; k < 2; ++k) {
        if (std::fabs(xyz[k]) > std::fabs(farthest) || axis == 0) {
            axis = k == 0 ? 'X' : 'Y';
            farthest = xyz[k];
            farthest_line = line_number;
        }
    }
}

// The lines of `bytes` in file order, numbered from 1, as the reader takes them. A line that
// holds something is either accepted, `sink.Accept(line_number, line_begin, fields,
// field_count, xyz)` with its first five fields and its coordinates, or skipped,
// `sink.Skip(line_number, line, reason)` where `reason()` makes the text of why. At a line of
// more than kMaxFields fields `sink.TooManyFields(line_number)` throws, or returns to end the
// reading there. Returns the number of lines read.
template <class Sink>
int64_t ParseLines(std::string_view bytes, Sink& sink) {
    int64_t line_number = 0;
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
                sink.TooManyFields(line_number);
                return line_number;
            }
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        if (field_count < 3) {
            sink.Skip(line_number, line, [field_count] {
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
            sink.Skip(line_number, line, [&fields, not_numeric] {
                return "field " + std::to_string(not_numeric + 1) + " \"" +
                       ShownField(TrimSpaces(fields[not_numeric])) + "\" is not a number";
            });
            continue;
        }
        if (xyz[0] == 0.0 && xyz[1] == 0.0 && xyz[2] == 0.0) {
            sink.Skip(line_number, line, [] { return std::string("all three coordinates are 0"); });
            continue;
        }
        sink.Accept(line_number, line_begin, fields, field_count, xyz);
    }
    return line_number;
}

// The reader on one thread: each accepted line goes straight into the store.
class StoreSink {
  public:
    StoreSink(std::string_view bytes, std::string_view source, PointStore& store)
        : bytes_(bytes), source_(source), store_(store), skips_(store.Report) {
        store.Report.Source = source;
    }

    void Accept(int64_t line_number, size_t line_begin, const std::string_view* fields,
                int field_count, const double* xyz) {
        if (!store_cleared_) {
            // The first accepted point replaces the previous run's store; a load that accepts
            // nothing leaves it as it was.
            store_.Clear();
            store_.Reserve(CountLines(bytes_.substr(line_begin)), bytes_.size() / 8);
            store_cleared_ = true;
        }
        count_ = CheckedAdd(count_, 1, "the point list");

        name_utf8_.clear();
        desc_utf8_.clear();
        if (field_count == 3) {
            AppendInteger(name_utf8_, count_);
        } else {
            AppendWindows1252AsUtf8(TrimSpaces(fields[0]), name_utf8_);
            if (field_count >= 5) AppendWindows1252AsUtf8(TrimSpaces(fields[4]), desc_utf8_);
        }
        store_.Append(name_utf8_, PointXYZ{xyz[0], xyz[1], xyz[2]}, desc_utf8_, line_number);
        LoadReport& report = store_.Report;
        NoteFarthest(xyz, line_number, report.FarthestAxis, report.Farthest, report.FarthestLine);
    }

    template <class Reason>
    void Skip(int64_t line_number, std::string_view line, Reason reason) {
        skips_.Skip(line_number, line, reason);
    }

    void TooManyFields(int64_t line_number) { ThrowTooManyFields(line_number, source_); }

    void Finish() {
        store_.SetPointCount(count_);
        if (store_cleared_) store_.ShrinkText();
    }

  private:
    std::string_view bytes_;
    std::string_view source_;
    PointStore& store_;
    SkipCounter skips_;
    int32_t count_ = 0;
    bool store_cleared_ = false;
    std::string name_utf8_;
    std::string desc_utf8_;
};

void ParseOnOneThread(std::string_view bytes, std::string_view source, PointStore& store) {
    StoreSink sink(bytes, source, store);
    ParseLines(bytes, sink);
    sink.Finish();
}

// Reading in parts. The bytes are cut at line starts into parts, a few a thread, and each part is
// read alone into arrays of its own, the threads taking the parts in turn. What a line's result
// owes to the lines before it is settled when the parts are joined, in file order: its line number
// (the part's lines are counted from 1), the name of a three-field line (its number among the
// accepted points, left out of the part's text until then), whether a point starts a new line jump,
// which skipped line the report explains (the file's first two are among the parts' first two) and
// the farthest coordinate (the first of the parts' own that no later part exceeds). The store is
// then sized once and the parts copied into their places on the threads, so that the new arrays
// are first touched, and their pages faulted in, in parallel.

// What one part of the bytes gave, read alone: its lines numbered from 1 and its points from 0
// within the part. The join turns them into the file's numbers.
struct Part {
    std::string_view bytes;  // whole lines
    int64_t lines = 0;
    int64_t points = 0;
    std::vector<PointXYZ> coords;
    // Names and descriptions as UTF-8, point after point, without the names that are numbers
    // among the accepted points (three-field lines): those depend on the parts before.
    std::string text;
    std::vector<uint64_t> text_ends;  // where point j's name ends in `text` at 2j, its desc at 2j+1
    std::vector<int64_t> numbered;    // the points named by their number, in order
    // The first point and each point whose line is not the one after its predecessor's.
    std::vector<std::pair<int64_t, int64_t>> line_jumps;  // point, line
    int64_t last_line = 0;                                // the last point's
    struct Skip {
        int64_t line = 0;
        std::string reason;
        char separator = 0;
    };
    int64_t skipped = 0;
    Skip first_skips[2];  // the explained line is one of the file's first two skipped lines
    char farthest_axis = 0;
    double farthest = 0.0;
    int64_t farthest_line = 0;
    int64_t too_many_fields_line = 0;  // the line that ended the part; 0: none did
};

// The reader of one part: each accepted line is kept in the part.
class PartSink {
  public:
    explicit PartSink(Part& part) : part_(part) {}

    void Accept(int64_t line_number, size_t line_begin, const std::string_view* fields,
                int field_count, const double* xyz) {
        Part& part = part_;
        if (part.points == 0) {
            const size_t lines = CountLines(part.bytes.substr(line_begin));
            part.coords.reserve(lines);
            AdviseHugePages(part.coords.data(), lines * sizeof(PointXYZ));
            part.text_ends.reserve(2 * lines);
            AdviseHugePages(part.text_ends.data(), 2 * lines * sizeof(uint64_t));
            part.text.reserve(part.bytes.size() / 4);
            AdviseHugePages(part.text.data(), part.text.capacity());
        }
        if (field_count == 3) {
            part.numbered.push_back(part.points);
        } else {
            AppendWindows1252AsUtf8(TrimSpaces(fields[0]), part.text);
        }
        part.text_ends.push_back(part.text.size());
        if (field_count >= 5) AppendWindows1252AsUtf8(TrimSpaces(fields[4]), part.text);
        part.text_ends.push_back(part.text.size());
        part.coords.push_back(PointXYZ{xyz[0], xyz[1], xyz[2]});
        if (part.points == 0 || line_number != part.last_line + 1) {
            part.line_jumps.emplace_back(part.points, line_number);
        }
        part.last_line = line_number;
        ++part.points;
        NoteFarthest(xyz, line_number, part.farthest_axis, part.farthest, part.farthest_line);
    }

    template <class Reason>
    void Skip(int64_t line_number, std::string_view line, Reason reason) {
        if (part_.skipped < 2) {
            part_.first_skips[part_.skipped] = Part::Skip{line_number, reason(), SeparatorOf(line)};
        }
        ++part_.skipped;
    }

    void TooManyFields(int64_t line_number) { part_.too_many_fields_line = line_number; }

  private:
    Part& part_;
};

// Calls `work(k)` for each k in [0, count) on `threads` threads, the calling thread among them
// (as many as the system starts), each taking the next k that none has taken; returns when all
// are done. Rethrows what the first of them in order threw.
template <class Work>
void RunParts(size_t count, size_t threads, const Work& work) {
    std::vector<std::exception_ptr> errors(count);
    std::atomic<size_t> next{0};
    const auto worker = [&] {
        for (size_t k; (k = next.fetch_add(1)) < count;) {
            try {
                work(k);
            } catch (...) {
                errors[k] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> started;
    for (size_t t = 1; t < std::min(threads, count); ++t) {
        try {
            started.emplace_back(worker);
        } catch (const std::system_error&) {
            break;  // no thread to spare: those started do it all
        }
    }
    worker();
    for (std::thread& thread : started) thread.join();
    for (const std::exception_ptr& error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

// The bytes that the decimal numbers base + j + 1 take, for each j of `numbered` (in order).
uint64_t NumberedTextBytes(const std::vector<int64_t>& numbered, int64_t base) {
    uint64_t bytes = numbered.size();
    // One more digit for each power of ten a number reaches: those with j >= power - base - 1.
    for (int64_t power = 10; power <= kMaxCount; power *= 10) {
        const auto from = std::lower_bound(numbered.begin(), numbered.end(), power - base - 1);
        bytes += static_cast<uint64_t>(numbered.end() - from);
    }
    return bytes;
}

// Copies part `part`, whose first point is entry `base` + 1 and whose text begins at
// `text_base`, into the store's bulk entries, writing the numbered names.
void CopyPart(const Part& part, int64_t base, uint64_t text_base,
              const PointStore::BulkEntries& out) {
    if (part.points == 0) return;
    std::copy(part.coords.begin(), part.coords.end(), out.coords + base + 1);
    uint64_t* ends = out.text_ends + 2 * base;
    // The store's text is the part's with each numbered name put in: `shift` is where the
    // part's byte `in` goes.
    uint64_t shift = text_base;
    size_t in = 0;
    size_t next = 0;  // the next numbered point
    for (int64_t j = 0; j < part.points; ++j) {
        const auto k = static_cast<size_t>(2 * j);
        if (next < part.numbered.size() && part.numbered[next] == j) {
            const size_t at = j == 0 ? 0 : part.text_ends[k - 1];
            std::copy(part.text.data() + in, part.text.data() + at, out.text + in + shift);
            char* name = out.text + at + shift;
            const auto written = std::to_chars(name, name + 16, base + j + 1).ptr;
            shift += static_cast<uint64_t>(written - name);
            in = at;
            ++next;
        }
        ends[k] = part.text_ends[k] + shift;
        ends[k + 1] = part.text_ends[k + 1] + shift;
    }
    std::copy(part.text.data() + in, part.text.data() + part.text.size(), out.text + in + shift);
}

// Joins the parts in file order into the store and its report, exactly as the one-thread
// reader would have filled them, up to and including a part that a line of too many fields
// ended (then throws that line's error), copying on `threads` threads. Returns false, having
// changed nothing, when the points would overflow the 32-bit count: the one-thread reader knows
// where that happens.
bool JoinParts(const std::vector<Part>& parts, std::string_view source, PointStore& store,
               size_t threads) {
    size_t used = 0;
    int64_t total = 0;
    while (used < parts.size()) {
        total += parts[used].points;
        if (parts[used++].too_many_fields_line != 0) break;
    }
    if (total > kMaxCount) return false;

    LoadReport& report = store.Report;
    report = LoadReport{};
    report.Source = source;
    std::vector<int64_t> line_bases(used), point_bases(used);
    std::vector<uint64_t> text_bases(used + 1);
    int64_t lines = 0, points = 0;
    for (size_t k = 0; k < used; ++k) {
        const Part& part = parts[k];
        line_bases[k] = lines;
        point_bases[k] = points;
        text_bases[k + 1] =
            text_bases[k] + part.text.size() + NumberedTextBytes(part.numbered, points);
        // The line explained is the first skipped, or the second when the first is line 1.
        for (int64_t s = 0; s < std::min<int64_t>(part.skipped, 2); ++s) {
            const int64_t number = report.Skipped + s + 1;
            if (number == 1 || (number == 2 && report.Line == 1)) {
                const Part::Skip& skip = part.first_skips[s];
                report.Line = lines + skip.line;
                report.Reason = skip.reason;
                report.Separator = skip.separator;
            }
        }
        report.Skipped += part.skipped;
        if (part.farthest_axis != 0 &&
            (report.FarthestAxis == 0 || std::fabs(part.farthest) > std::fabs(report.Farthest))) {
            report.FarthestAxis = part.farthest_axis;
            report.Farthest = part.farthest;
            report.FarthestLine = lines + part.farthest_line;
        }
        lines += part.lines;
        points += part.points;
    }
    report.OnlyHeader = report.Skipped == 1 && report.Line == 1;

    if (total > 0) {
        // As on one thread, only a load that accepts a point replaces the store.
        store.Clear();
        const PointStore::BulkEntries out =
            store.ResizeForBulk(static_cast<int32_t>(total), text_bases[used]);
        int64_t previous_line = 0;  // the line of the entry before, in the file
        for (size_t k = 0; k < used; ++k) {
            const Part& part = parts[k];
            for (const auto& [point, line] : part.line_jumps) {
                const int64_t file_line = line_bases[k] + line;
                if (point != 0 || point_bases[k] == 0 || file_line != previous_line + 1) {
                    store.AddLineJump(static_cast<int32_t>(point_bases[k] + point + 1), file_line);
                }
            }
            if (part.points > 0) previous_line = line_bases[k] + part.last_line;
        }
        RunParts(used, threads,
                 [&](size_t k) { CopyPart(parts[k], point_bases[k], text_bases[k], out); });
    }
    const Part& last = parts[used - 1];
    if (last.too_many_fields_line != 0) {
        ThrowTooManyFields(line_bases[used - 1] + last.too_many_fields_line, source);
    }
    store.SetPointCount(static_cast<int32_t>(total));
    return true;
}

// The first line start at or after `offset`: the start, a byte after LF or after a CR that no
// LF follows, or the end.
size_t LineStartFrom(std::string_view bytes, size_t offset) {
    if (offset == 0) return 0;
    if (offset >= bytes.size()) return bytes.size();
    const char before = bytes[offset - 1];
    if (before == '\n' || (before == '\r' && bytes[offset] != '\n')) return offset;
    for (size_t i = offset; i < bytes.size(); ++i) {
        if (bytes[i] == '\n') return i + 1;
        if (bytes[i] == '\r') return i + 1 < bytes.size() && bytes[i + 1] == '\n' ? i + 2 : i + 1;
    }
    return bytes.size();
}

// Reads `bytes` (checked, without a byte-order mark) on `threads` threads in parts that start at
// the first line start at or after each of `cuts`.
void ParseInParts(std::string_view bytes, std::string_view source, PointStore& store,
                  std::span<const size_t> cuts, size_t threads) {
    std::vector<Part> parts(cuts.size() + 1);
    size_t begin = 0;
    for (size_t k = 0; k < parts.size(); ++k) {
        const size_t end =
            k < cuts.size() ? std::max(begin, LineStartFrom(bytes, cuts[k])) : bytes.size();
        parts[k].bytes = bytes.substr(begin, end - begin);
        begin = end;
    }
    RunParts(parts.size(), threads, [&parts](size_t k) {
        PartSink sink(parts[k]);
        parts[k].lines = ParseLines(parts[k].bytes, sink);
    });
    if (!JoinParts(parts, source, store, threads)) {
        parts.clear();  // the memory is the one-thread reader's now
        ParseOnOneThread(bytes, source, store);
    }
}

// A spreadsheet that saves UTF-8 text writes a byte-order mark first; it is no character of the
// first field (whose point would then be lost) and no line end.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

int ReadThreads(int threads) {
    if (threads > 0) return threads;
    return std::clamp(UsableProcessorCount(), 1, kMaxDefaultReadThreads);
}

void ParsePoints(std::string_view bytes, std::string_view source, PointStore& store, int threads) {
    CheckPointsText(bytes, source);
    if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
    // A few parts a thread, so that a thread that the system holds back (or that meets long
    // lines) leaves more of the parts to the others; none of less than a couple of megabytes,
    // which would cost more to start than it saves.
    const auto workers = static_cast<size_t>(ReadThreads(threads));
    const size_t parts =
        std::min(workers * kPartsPerThread, std::max<size_t>(1, bytes.size() / kMinPartBytes));
    if (workers <= 1 || parts <= 1) {
        ParseOnOneThread(bytes, source, store);
        return;
    }
    std::vector<size_t> cuts;
    for (size_t k = 1; k < parts; ++k) cuts.push_back(bytes.size() / parts * k);
    ParseInParts(bytes, source, store, cuts, workers);
}

void ParsePointsInParts(std::string_view bytes, std::string_view source, PointStore& store,
                        std::span<const size_t> cuts) {
    CheckPointsText(bytes, source);
    std::vector<size_t> shifted(cuts.begin(), cuts.end());
    if (bytes.starts_with(kByteOrderMark)) {
        bytes.remove_prefix(kByteOrderMark.size());
        for (size_t& cut : shifted) cut -= std::min(cut, kByteOrderMark.size());
    }
    ParseInParts(bytes, source, store, shifted, shifted.size() + 1);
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

void LoadPoints(const std::string& path, PointStore& store, UserInterface& ui, int threads) {
    store.SetPointCount(0);
    LoadReadPoints(ReadWholeFile(path, {}, "the points file", ReadThreads(threads)), path, store,
                   ui, threads);
}

void LoadReadPoints(std::string bytes, const std::string& path, PointStore& store,
                    UserInterface& ui, int threads) {
    store.SetPointCount(0);
    ParsePoints(bytes, path, store, threads);
    // The file's bytes are released before the count is shown.
    bytes = std::string();
    ui.ShowMessage("Number of points " + std::to_string(store.PointCount()));
}

}  // namespace morvex
