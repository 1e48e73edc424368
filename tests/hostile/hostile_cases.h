#pragma once

// The table of hostile points files and typed values that the batch tool is run on
// (hostile_input_test.cc), each with the outcome a surveyor sees. The reader's tests read the
// same files on several threads.
//
// The peak below is the small survey of most rows: four triangles, closed contour rings at 1, 2
// and 3, so a finished run draws 3 polylines, 3 labels, 5 points and their 5 elevation texts.
//   (0,10,1) ------ (10,10,1)
//       |   (5,5,3.5)   |
//   (0,0,1) ------- (10,0,1)

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morvex::testing {

// The square at elevation 1 only touches level 1 from above: the peak gives the rings at 2 and 3.
inline const std::string kPeak = "A,0,0,1\nB,10,0,1\nC,10,10,1\nD,0,10,1\nE,5,5,3.5\n";
inline const std::map<std::string, int64_t> kPeakDrawing{
    {"LWPOLYLINE", 2}, {"POINT", 5}, {"TEXT", 7}};

// A points file or a typed value, and what the batch tool makes of it.
struct HostileCase {
    const char* what;
    std::string csv;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // "{csv}" stands for the points file's path, "{out}" for the drawing's
    // Entities of the drawing by kind; no drawing at all when `drawn` is false.
    bool drawn;
    std::map<std::string, int64_t> entities;
    // The drawing's layers; empty for the whole layer table.
    std::set<std::string> layers = {};
};

// `text` (ASCII) as UTF-16 LE.
inline std::string Utf16(std::string_view text) {
    std::string bytes;
    for (const char c : text) bytes += std::string{c, '\0'};
    return bytes;
}

// A point's line of `count` fields.
inline std::string Fields(int count) {
    std::string line = "P,5,5,3.5";
    for (int i = 4; i < count; ++i) line += ",x";
    return line + "\n";
}

// Every case of the table, its files made anew (some are 10^7 bytes).
inline std::vector<HostileCase> HostileCases() {
    using namespace std::string_literals;
    const std::string nul("\0", 1);
    const std::string finished = "Number of points 5\nFinished\n";
    const std::string count_only = "Number of points 5\n";
    const std::string kNothingRead =
        "the file holds no point: it is empty or its lines are blank\n"
        "the drawing \"{out}\" was not replaced: no points were read\n";
    const std::string kRunFailed = "the drawing \"{out}\" was not replaced: the run failed\n";
    return {
        // Files with nothing to read: a count of 0, why, and no drawing.
        {"empty file", "", {}, 0, "Number of points 0\nFinished\n", kNothingRead, false, {}},
        {"only blanks",
         "   \n\n \r\n\r  \r\n   ",
         {},
         0,
         "Number of points 0\nFinished\n",
         kNothingRead,
         false,
         {}},
        // NUL bytes near the start: not text, refused with the line of the first. Further on a
        // name may hold any byte; a number may not.
        {"NUL bytes",
         nul + nul + nul + "\n" + kPeak + "F,1" + nul + ",2,3\n" + "G" + nul + "H,0,0,1\n" + nul,
         {},
         1,
         "",
         "\"{csv}\" seems to be a binary file, not comma-separated text: line 1 holds a NUL "
         "byte\n",
         false,
         {}},
        {"NUL bytes past the first 8 KiB",
         kPeak + std::string(8192, ' ') + "\n" + "F,1" + nul + ",2,3\n" + "G" + nul + "H,0,0,1\n" +
             nul,
         {},
         0,
         "Number of points 6\nFinished\n",
         "skipped 2 lines that gave no point; line 7: field 2 \"1\\x00\" is not a number\n",
         true,
         {{"LWPOLYLINE", 2}, {"POINT", 6}, {"TEXT", 8}}},
        // Files of another kind: what they seem to be, and nothing read.
        {"UTF-16 text",
         "\xFF\xFE" + Utf16(kPeak),
         {},
         1,
         "",
         "\"{csv}\" seems to be UTF-16 text; save the points as UTF-8 or ANSI comma-separated "
         "text\n",
         false,
         {}},
        {"an Excel workbook",
         // The first entry's header: signature, 22 bytes of versions, dates and sizes, the
         // name's length (15) and the extra field's (0), then the name.
         "PK\x03\x04"s + std::string(22, '\0') + "\x0f\0\0\0"s + "xl/workbook.xml\x8d\x90\xcb",
         {},
         1,
         "",
         "\"{csv}\" seems to be an Excel workbook (zip), not comma-separated text\n",
         false,
         {}},
        {"a 10^7-character name",
         std::string(10'000'000, 'N') + ",5,5,3.5\n" + kPeak,
         {},
         0,
         "Number of points 6\nFinished\n",
         "",
         true,
         {{"LWPOLYLINE", 2}, {"POINT", 6}, {"TEXT", 8}}},
        {"a 10^7-digit coordinate",
         std::string(10'000'000, '1') + ",3,3\n" + kPeak,
         {},
         0,
         finished,
         "",
         true,
         kPeakDrawing},
        {"a 10^7-character line of blanks around a point",
         std::string(10'000'000, ' ') + "5,5,3.5" + std::string(10, ' ') + "\n" + kPeak,
         {},
         0,
         "Number of points 6\nFinished\n",
         "",
         true,
         {{"LWPOLYLINE", 2}, {"POINT", 6}, {"TEXT", 8}}},
        {"a 10^7-character line of commas",
         kPeak + std::string(10'000'000, ','),
         {},
         1,
         "",
         "overflow: line 6 of \"{csv}\" has more than 32767 fields\n",
         false,
         {}},
        {"32,768 fields",
         kPeak + Fields(32768) + "Q,6,6,2\n",
         {},
         1,
         "",
         "overflow: line 6 of \"{csv}\" has more than 32767 fields\n",
         false,
         {}},
        {"32,767 fields",
         kPeak + Fields(32767),
         {},
         0,
         "Number of points 6\nFinished\n",
         "",
         true,
         {{"LWPOLYLINE", 2}, {"POINT", 6}, {"TEXT", 8}}},
        // Names in other encodings are kept (see NamesInOtherEncodings); a byte-order mark
        // before the first point is passed over.
        {"Latin-1 and UTF-8 names",
         "Caf\xE9,0,0,1\nCaf\xC3\xA9,10,0,1\nC,10,10,1\nD,0,10,1\nE,5,5,3.5\n",
         {},
         0,
         finished,
         "",
         true,
         kPeakDrawing},
        {"UTF-8 byte-order mark",
         "\xEF\xBB\xBF"
         "3,3,2\n" +
             kPeak,
         {},
         0,
         "Number of points 6\nFinished\n",
         "",
         true,
         {{"LWPOLYLINE", 2}, {"POINT", 6}, {"TEXT", 8}}},
        // Coordinates beyond what the arithmetic can carry: an overflow error that names the
        // line of the coordinate farthest from 0, nothing drawn.
        {"X and Y near 1e300",
         "1e300,1,1\n2e300,5,2\n1.5e300,9,3\n",
         {},
         1,
         "Number of points 3\n",
         "arithmetic overflow in the triangulation's orientation test; the coordinate farthest "
         "from 0 is X = 2e+300, on line 2 of \"{csv}\"\n",
         false,
         {}},
        {"X and Y near 1e300, both",
         "1e300,1e300,1\n-1e300,1e300,2\n1e300,-1e300,3\n",
         {},
         1,
         "Number of points 3\n",
         "arithmetic overflow in the triangulation's orientation test; the coordinate farthest "
         "from 0 is X = 1e+300, on line 1 of \"{csv}\"\n",
         false,
         {}},
        {"X and Y beyond half the double range",
         "1.7e308,0,1\n-1.7e308,0,2\n0,1,3\n",
         {},
         1,
         "Number of points 3\n",
         "arithmetic overflow in the extents' width; the coordinate farthest from 0 is X = "
         "1.7e+308, on line 1 of \"{csv}\"\n",
         false,
         {}},
        {"one mistyped Y among the points",
         "Name,X,Y,Z\n" + kPeak + "F,5,-5e100,2\n",
         {},
         1,
         "Number of points 6\n",
         "arithmetic overflow in the triangulation's in-circle test; the coordinate farthest from "
         "0 is Y = -5e+100, on line 7 of \"{csv}\"\n",
         false,
         {}},
        // Elevations so far apart that the levels cannot be counted or stepped.
        {"Z near 1e300",
         "0,0,1\n10,0,1e300\n0,10,5\n",
         {},
         1,
         "Number of points 3\n",
         "contour interval \"1\" would give more than 1000000 contour levels over the "
         "elevation range 1 to 1e+300\n",
         false,
         {}},
        {"Z near 1e300, the TIN already drawn",
         "0,0,1\n10,0,1e300\n0,10,5\n",
         {"--tin"},
         1,
         "Number of points 3\n",
         "contour interval \"1\" would give more than 1000000 contour levels over the "
         "elevation range 1 to 1e+300\n" +
             kRunFailed,
         false,
         {}},
        {"Z near -1e300 and 1e300",
         "0,0,-1e300\n10,0,1e300\n0,10,5\n",
         {},
         1,
         "Number of points 3\n",
         "contour interval \"1\" is too small: adding it to the contour level -1e+300 leaves "
         "that level unchanged\n",
         false,
         {}},
        // Not numbers: those lines are skipped.
        {"nan, inf and 1e400 as coordinates",
         "nan,1,2\n1,inf,2\n1,2,1e400\nNaN,1,2\n-inf,1,2\ninfinity,1,2\n1,2,-1e400\n"
         "1,0x10,2\n1,2,1e-400x\n" +
             kPeak,
         {},
         0,
         finished,
         "skipped 9 lines that gave no point; line 2: field 2 \"inf\" is not a number\n",
         true,
         kPeakDrawing},
        // The contour interval: refused after the count, before anything is drawn.
        {"interval 0",
         kPeak,
         {"--interval", "0"},
         1,
         count_only,
         "contour interval \"0\" must be greater than 0\n",
         false,
         {}},
        {"interval -1",
         kPeak,
         {"--interval", "-1"},
         1,
         count_only,
         "contour interval \"-1\" must be greater than 0\n",
         false,
         {}},
        {"interval 1e-300",
         kPeak,
         {"--interval", "1e-300"},
         1,
         count_only,
         "contour interval \"1e-300\" is too small: adding it to the contour level "
         "0.9999999999999999 "
         "leaves that level unchanged\n",
         false,
         {}},
        {"interval 1e-6",
         kPeak,
         {"--interval", "1e-6"},
         1,
         count_only,
         "contour interval \"1e-06\" would give more than 1000000 contour levels over the "
         "elevation range 1 to 3.5\n",
         false,
         {}},
        {"interval abc",
         kPeak,
         {"--interval", "abc"},
         1,
         count_only,
         "contour interval \"abc\" is not a number\n",
         false,
         {}},
        {"interval empty",
         kPeak,
         {"--interval", ""},
         1,
         count_only,
         "contour interval \"\" is not a number\n",
         false,
         {}},
        {"interval 1e400",
         kPeak,
         {"--interval", "1e400"},
         1,
         count_only,
         "contour interval \"1e400\" is not a number\n",
         false,
         {}},
        {"interval nan",
         kPeak,
         {"--interval", "nan"},
         1,
         count_only,
         "contour interval \"nan\" is not a number\n",
         false,
         {}},
        // The major interval: the layers and the first contour are drawn, then the error.
        {"major 0.4",
         kPeak,
         {"--major", "0.4"},
         1,
         count_only,
         "major contour interval \"0.4\" rounds to 0\n" + kRunFailed,
         false,
         {}},
        {"major 1e20",
         kPeak,
         {"--major", "1e20"},
         1,
         count_only,
         "overflow: major contour interval 1e+20 does not fit in a 32-bit integer\n" + kRunFailed,
         false,
         {}},
        {"major abc",
         kPeak,
         {"--major", "abc"},
         1,
         count_only,
         "major contour interval \"abc\" is not a number\n",
         false,
         {}},
        // The text height: anything that is not a positive number gives labels of 2.
        {"text height abc", kPeak, {"--height", "abc"}, 0, finished, "", true, kPeakDrawing},
        {"text height 1e400",
         kPeak,
         {"--height", "1e400"},
         1,
         "",
         "overflow: text height \"1e400\" is too large\n",
         false,
         {}},
    };
}

}  // namespace morvex::testing
