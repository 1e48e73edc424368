// Hostile points files and typed values, end to end through morvex-batch: for each, the exit
// status, every line the surveyor reads (standard output and standard error), and whether a
// drawing was written; a drawing that was written must be whole (tags in pairs, every section,
// EOF, and ezdxf's audit clean) and hold what the run drew before it stopped. The table and the
// small survey of most of its rows, kPeak, are in hostile_cases.h.

#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hostile/dxf_checks.h"
#include "hostile/hostile_cases.h"
#include "support/batch_process.h"

namespace morvex::testing {
namespace {

using namespace std::string_literals;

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

TEST_F(HostileInput, EachBadFileOrValueGetsItsOutcome) {
    for (const HostileCase& c : HostileCases()) {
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
