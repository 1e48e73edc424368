// Hostile points files and typed values, end to end through morvex-batch: for each, the exit
// status, every line the surveyor reads (standard output and standard error), and whether a
// drawing was written; a drawing that was written must be whole (tags in pairs, every section,
// EOF, and ezdxf's audit clean) and hold what the run drew before it stopped.
//
// The peak below is the small survey of most rows: four triangles, closed contour rings at 1, 2
// and 3, so a finished run draws 3 polylines, 3 labels, 5 points and their 5 elevation texts.
//   (0,10,1) ------ (10,10,1)
//       |   (5,5,3.5)   |
//   (0,0,1) ------- (10,0,1)

#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hostile/dxf_checks.h"
#include "support/batch_process.h"

namespace morvex::testing {
namespace {

using namespace std::string_literals;

// The square at elevation 1 only touches level 1 from above: the peak gives the rings at 2 and 3.
const std::string kPeak = "A,0,0,1\nB,10,0,1\nC,10,10,1\nD,0,10,1\nE,5,5,3.5\n";
const std::map<std::string, int64_t> kPeakDrawing{{"LWPOLYLINE", 2}, {"POINT", 5}, {"TEXT", 7}};
const std::set<std::string> kLayers{"0",       "MAJOR_CONTOUR", "MINOR_CONTOUR", "CONTOUR_TEXT",
                                    "POINT",   "POINT_ELEV",    "TIN",           "BOUNDARY",
                                    "POINT_NO"};

struct Outcome {
    BatchResult result;
    bool drawing = false;
    DxfScan scan;
};

class HostileInput : public ::testing::Test {
  protected:
    // Runs the tool on `csv` (written as survey.csv) with `args`, the drawing to out.dxf.
    Outcome Run(const std::string& csv, std::vector<std::string> args = {},
                bool with_ezdxf = true) {
        const std::string path = folder_.Write("survey.csv", csv);
        args.insert(args.begin(), {path, "-o", folder_.File("out.dxf")});
        Outcome outcome;
        outcome.result = RunBatch(args);
        EXPECT_FALSE(outcome.result.hung);
        EXPECT_EQ(outcome.result.signal, 0);
        outcome.drawing = std::filesystem::exists(folder_.File("out.dxf"));
        if (outcome.drawing) outcome.scan = ExpectWholeDrawing(folder_.File("out.dxf"), with_ezdxf);
        // Nothing but the drawing is left beside the survey: no temporary file, no backup.
        std::vector<std::string> expected{"survey.csv"};
        if (outcome.drawing) expected.insert(expected.begin(), "out.dxf");
        EXPECT_EQ(folder_.Entries(), expected);
        return outcome;
    }
    std::string CsvPath() const { return folder_.File("survey.csv"); }
    std::string Replace(std::string text) const {
        for (const auto& [key, value] :
             {std::pair<std::string, std::string>{"{csv}", CsvPath()}, {"{out}", OutPath()}}) {
            for (size_t at; (at = text.find(key)) != std::string::npos;) {
                text.replace(at, key.size(), value);
            }
        }
        return text;
    }
    std::string OutPath() const { return folder_.File("out.dxf"); }

    ScratchFolder folder_;
};

struct Case {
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
std::string Utf16(std::string_view text) {
    std::string bytes;
    for (const char c : text) bytes += std::string{c, '\0'};
    return bytes;
}

std::string Fields(int count) {
    std::string line = "P,5,5,3.5";
    for (int i = 4; i < count; ++i) line += ",x";
    return line + "\n";
}

TEST_F(HostileInput, EachBadFileOrValueGetsItsOutcome) {
    const std::string nul("\0", 1);
    const std::string finished = "Number of points 5\nFinished\n";
    const std::string count_only = "Number of points 5\n";
    const std::string kNothingRead =
        "the file holds no point: it is empty or its lines are blank\n"
        "the drawing \"{out}\" was not replaced: no points were read\n";
    const std::string kRunFailed = "the drawing \"{out}\" was not replaced: the run failed\n";
    const Case cases[] = {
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome got = Run(c.csv, c.args, c.csv.size() < 1'000'000);
        EXPECT_EQ(got.result.status, c.status);
        EXPECT_EQ(got.result.out, c.out);
        EXPECT_EQ(got.result.err, Replace(c.err));
        ASSERT_EQ(got.drawing, c.drawn);
        if (c.drawn) {
            EXPECT_EQ(got.scan.entities, c.entities);
            EXPECT_EQ(got.scan.layers, c.layers.empty() ? kLayers : c.layers);
        }
        std::filesystem::remove(folder_.File("out.dxf"));
    }
}

// The check of a written drawing tells a cut-short file from a whole one.
TEST_F(HostileInput, TheDrawingCheckFindsAFileCutShort) {
    ASSERT_TRUE(Run(kPeak).drawing);
    const std::string whole = ReadWhole(folder_.File("out.dxf"));
    const std::string cut = folder_.File("cut.dxf");
    for (const size_t keep : {whole.size() / 2, whole.size() - 8, whole.size() - 1}) {
        SCOPED_TRACE(keep);
        std::ofstream(cut, std::ios::binary) << whole.substr(0, keep);
        EXPECT_NE(ScanDxf(cut).problem, "");
    }
    std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() / 2);
    const EzdxfCheck check = CheckDxfWithEzdxf(cut);
    if (check.ran) {
        EXPECT_FALSE(check.clean()) << check.output;
    }
}

TEST_F(HostileInput, TextHeightThatIsNotAPositiveNumberGivesLabelsOfTwo) {
    struct Height {
        const char* text;
        std::set<double> heights;  // of every text: the point elevations are 1.5
    };
    const Height heights[] = {
        {"abc", {1.5, 2.0}}, {"", {1.5, 2.0}}, {"0", {1.5, 2.0}},
        {"-1", {1.5, 2.0}},  {"1.5mm", {1.5}}, {"3,5", {1.5, 3.0}},
    };
    for (const Height& h : heights) {
        SCOPED_TRACE(h.text);
        const Outcome got = Run(kPeak, {"--height", h.text}, false);
        EXPECT_EQ(got.result.status, 0) << got.result.err;
        EXPECT_EQ(got.scan.text_heights, h.heights);
        std::filesystem::remove(folder_.File("out.dxf"));
    }
}

// Names are decoded as Windows-1252 and kept as UTF-8, so a UTF-8 name reads as its bytes'
// characters; a byte-order mark at the start is passed over; a NUL past the first 8 KiB (where
// it would make the file binary) stays in its name.
TEST_F(HostileInput, NamesInOtherEncodingsAreKeptAsTheirBytesRead) {
    const std::string csv = std::string("\xEF\xBB\xBF") + "BOM,0,0,1\nCaf\xE9,10,0,1\n" +
                            "Caf\xC3\xA9,10,10,1\n" + "N\x80\x9F,0,10,1\n" +
                            std::string(8192, ' ') +
                            "\nZ\0Z,5,5,3.5,\xB0"
                            "C\n"s;
    const std::string path = folder_.Write("survey.csv", csv);
    const BatchResult got = RunBatch({path, "--dump", "points"});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "Number of points 5\n");
    EXPECT_EQ(got.out,
              "1,BOM,0,0,1,\n"
              "2,Caf\xC3\xA9,10,0,1,\n"
              "3,Caf\xC3\x83\xC2\xA9,10,10,1,\n"
              "4,N\xE2\x82\xAC\xC5\xB8,0,10,1,\n" +
                  "5,Z\0Z,5,5,3.5,\xC2\xB0"
                  "C\n"s);
}

// Writes `count` lines of `line(i)` (i from 0) quickly: the huge files are made in the test.
template <class Line>
std::string ManyLines(int count, Line line) {
    std::string text;
    text.reserve(static_cast<size_t>(count) * 24);
    for (int i = 0; i < count; ++i) line(i, text);
    return text;
}

void AppendNumber(std::string& text, long long value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text.append(digits, end);
}

// 10^5 points that make no triangle: the triangulation has nothing to work with, so no contour
// and no TIN; every point is still drawn with its elevation.
TEST_F(HostileInput, HundredThousandPointsWithoutATriangle) {
    struct Points {
        const char* what;
        std::function<void(int, std::string&)> line;
    };
    const Points cases[] = {
        {"one place measured 10^5 times",
         [](int, std::string& text) { text += "512000.5,4123000.25,97.3\n"; }},
        {"10^5 points on one line",
         [](int i, std::string& text) {
             AppendNumber(text, 1000 + i);
             text += ',';
             AppendNumber(text, 5000 + 2 * i);
             text += ',';
             AppendNumber(text, 100 + i % 17);
             text += '\n';
         }},
    };
    for (const Points& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome got = Run(ManyLines(100'000, c.line), {"--tin"}, false);
        EXPECT_EQ(got.result.status, 0);
        EXPECT_EQ(got.result.out, "Number of points 100000\nFinished\n");
        EXPECT_EQ(got.result.err, "");
        ASSERT_TRUE(got.drawing);
        EXPECT_EQ(got.scan.entities,
                  (std::map<std::string, int64_t>{{"POINT", 100'000}, {"TEXT", 100'000}}));
        std::filesystem::remove(folder_.File("out.dxf"));
    }
}

// A million points of a flat site: one level, equal to every elevation, and no contour.
TEST_F(HostileInput, MillionPointsAllAtOneElevation) {
    uint64_t state = 1;
    const auto next = [&state] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<long long>(state >> 44);  // 20 bits
    };
    const std::string csv = ManyLines(1'000'000, [&next](int, std::string& text) {
        AppendNumber(text, 500000 + next());
        text += '.';
        AppendNumber(text, next() % 10);
        text += ',';
        AppendNumber(text, 4100000 + next());
        text += ".5,100\n";
    });
    const Outcome got = Run(csv, {}, false);
    EXPECT_EQ(got.result.status, 0);
    EXPECT_EQ(got.result.out, "Number of points 1000000\nFinished\n");
    EXPECT_EQ(got.result.err, "");
    ASSERT_TRUE(got.drawing);
    EXPECT_EQ(got.scan.entities,
              (std::map<std::string, int64_t>{{"POINT", 1'000'000}, {"TEXT", 1'000'000}}));
    EXPECT_EQ(got.scan.text_heights, std::set<double>{1.5});
}

}  // namespace
}  // namespace morvex::testing
