// The batch tool end to end: its messages, exit status and dumps.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dxf/dxf_test_support.h"
#include "support/batch_process.h"
#include "support/scratch_folder.h"

namespace {

using morvex::testing::BatchResult;
using morvex::testing::ReadFile;
using morvex::testing::ReadObjects;
using morvex::testing::ReadTags;
using morvex::testing::RunBatch;
using morvex::testing::ScratchFolder;

class Batch : public ::testing::Test {
  protected:
    std::string Write(const std::string& name, const std::string& text) {
        return folder_.Write(name, text);
    }
    const std::filesystem::path& dir() const { return folder_.path(); }
    ScratchFolder folder_;
};

TEST_F(Batch, SampleReportsItsPointCount) {
    const BatchResult r = RunBatch({MORVEX_SAMPLE, "--dump", "points"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("Number of points ", 0), 0u) << r.err;
    // The dump holds one line per point, as many as the message counts.
    const size_t lines = static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Number of points " + std::to_string(lines));
    EXPECT_GT(lines, 2000u);
}

TEST_F(Batch, MissingFileFailsWithItsPathAndCreatesNothing) {
    const auto missing = dir() / "site.csv";
    const BatchResult r = RunBatch({missing.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot open \"" + missing.string() + "\": No such file or directory"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_TRUE(std::filesystem::is_empty(dir()));
}

TEST_F(Batch, DumpPointsWritesShortestNumbersAndNames) {
    const std::string path = Write(
        "p.csv", "Name,X,Y,Z,D\r\nA,512000.1,4123000.25,100,TREE\r\n1,2,0.30000000000000004\r\n");
    const BatchResult r = RunBatch({path, "--dump", "points"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1,A,512000.1,4123000.25,100,TREE\n2,2,1,2,0.30000000000000004,\n");
}

// The drawing of the sample's run, with the TIN, is the same file whatever --threads says; a
// count that is not 1 to 64 is refused before anything runs.
TEST_F(Batch, ThreadsChangeNoByteOfTheDrawing) {
    std::string first;
    for (const char* threads : {"1", "2", "64"}) {
        SCOPED_TRACE(std::string("--threads ") + threads);
        const auto out = dir() / (std::string("t") + threads + ".dxf");
        const BatchResult r = RunBatch({MORVEX_SAMPLE, "--tin", "--threads", threads, "-o", out});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string text = ReadFile(out);
        EXPECT_GT(text.size(), size_t{1} << 20);
        if (first.empty()) first = text;
        EXPECT_TRUE(text == first);
    }
    for (const char* bad : {"0", "65", "two"}) {
        SCOPED_TRACE(std::string("--threads ") + bad);
        const auto out = dir() / "bad.dxf";
        const BatchResult r = RunBatch({MORVEX_SAMPLE, "--threads", bad, "-o", out});
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("--threads"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

// A slope over a 40 m square of 25 points, rising 0.09 m a metre eastwards from 101.25: its
// contours are straight and open, running north-south: 102, 103 and 104 every metre, seven
// from 101.5 every half metre. No point lies on a level.
std::string Slope() {
    std::string csv = "Name,X,Y,Z\n";
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j) {
            const char* z[] = {"101.25", "102.15", "103.05", "103.95", "104.85"};
            csv += "P" + std::to_string(5 * i + j + 1) + "," + std::to_string(512000 + 10 * i) +
                   "," + std::to_string(4123000 + 10 * j) + "," + z[i] + "\n";
        }
    }
    return csv;
}

// What a drawing holds on the layers the options change.
struct DrawingContent {
    std::vector<std::pair<std::string, double>> contours;  // each polyline's layer and level
    std::vector<double> label_heights;                     // each contour label's height
    int tin_lines = 0;
};

DrawingContent ReadDrawing(const std::string& path) {
    DrawingContent content;
    for (const auto& object : ReadObjects(ReadTags(ReadFile(path)))) {
        if (object.section != "ENTITIES") continue;
        const std::string layer = object.Get(8);
        if (object.type == "LWPOLYLINE") {
            content.contours.emplace_back(layer, std::stod(object.Get(38)));
        } else if (object.type == "TEXT" && layer == "CONTOUR_TEXT") {
            content.label_heights.push_back(std::stod(object.Get(40)));
        } else if (object.type == "LINE" && layer == "TIN") {
            ++content.tin_lines;
        }
    }
    return content;
}

// Every option of the tool, each passed on the command line and found in the drawing it writes.
TEST_F(Batch, EachOptionReachesTheDrawing) {
    const std::string csv = Write("slope.csv", Slope());
    const std::string beside = (dir() / "slope.dxf").string();
    const std::string elsewhere = (dir() / "out" / "site.dxf").string();
    std::filesystem::create_directory(dir() / "out");
    const std::vector<std::pair<std::string, double>> minor_every_metre{
        {"MINOR_CONTOUR", 102}, {"MINOR_CONTOUR", 103}, {"MINOR_CONTOUR", 104}};
    struct Case {
        std::vector<std::string> options;
        std::string drawing;  // where it must be written
        std::vector<std::pair<std::string, double>> contours;
        size_t labels;  // three on each open contour, five with the end labels
        double label_height;
        int tin_lines;
    };
    const Case cases[] = {
        {{}, beside, minor_every_metre, 9, 1.1, 0},
        {{"--interval", "0.5"},
         beside,
         {{"MINOR_CONTOUR", 101.5},
          {"MINOR_CONTOUR", 102},
          {"MINOR_CONTOUR", 102.5},
          {"MINOR_CONTOUR", 103},
          {"MINOR_CONTOUR", 103.5},
          {"MINOR_CONTOUR", 104},
          {"MINOR_CONTOUR", 104.5}},
         21,
         1.1,
         0},
        {{"--major", "2"},
         beside,
         {{"MAJOR_CONTOUR", 102}, {"MINOR_CONTOUR", 103}, {"MAJOR_CONTOUR", 104}},
         9,
         1.1,
         0},
        {{"--height", "3.5"}, beside, minor_every_metre, 9, 3.5, 0},
        // The 25 points make 32 triangles, three edges each.
        {{"--tin"}, beside, minor_every_metre, 9, 1.1, 96},
        {{"--end-labels"}, beside, minor_every_metre, 15, 1.1, 0},
        {{"-o", elsewhere}, elsewhere, minor_every_metre, 9, 1.1, 0},
        // Majors at multiples of 1.5 as typed, not of 2; one label on each 40 m contour.
        {{"--style", "map", "--major", "1.5"},
         beside,
         {{"MAJOR_CONTOUR", 102}, {"MINOR_CONTOUR", 103}, {"MINOR_CONTOUR", 104}},
         3,
         1.1,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "no option" : c.options.front());
        std::filesystem::remove(beside);
        std::filesystem::remove(elsewhere);
        std::vector<std::string> args{csv};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const BatchResult r = RunBatch(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "Number of points 25\nFinished\n");
        // Written where asked, and only there.
        EXPECT_EQ(std::filesystem::exists(beside), c.drawing == beside);
        EXPECT_EQ(std::filesystem::exists(elsewhere), c.drawing == elsewhere);
        const DrawingContent got = ReadDrawing(c.drawing);
        EXPECT_EQ(got.contours, c.contours);
        EXPECT_EQ(got.label_heights, std::vector<double>(c.labels, c.label_height));
        EXPECT_EQ(got.tin_lines, c.tin_lines);
    }
}

// A major interval that is no whole number is told on standard error in the specified style,
// and only then; --style takes its two words and refuses any other as a usage error.
TEST_F(Batch, MajorIntervalNoteAndTheStyleChoices) {
    const std::string csv = Write("slope.csv", Slope());
    const std::string note =
        "the major interval 2.5 is used as 2: majors fall on whole multiples of a whole number\n";
    const struct {
        std::vector<std::string> options;
        int status;
        std::string err;  // all of standard error
    } cases[] = {
        {{"--major", "2.5"}, 0, note},
        {{"--major", "2.5", "--style", "specified"}, 0, note},
        {{"--major", "5"}, 0, ""},
        {{"--major", "2.5", "--style", "map"}, 0, ""},
        {{"--style", "fancy"},
         2,
         "--style \"fancy\" is not a style: choose specified (the default) or map\n"
         "Run with --help for more information.\n"},
        {{"--style", "Map"},
         2,
         "--style \"Map\" is not a style: choose specified (the default) or map\n"
         "Run with --help for more information.\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{csv};
        args.insert(args.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(c.options.back());
        const BatchResult r = RunBatch(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.status == 0 ? "Number of points 25\nFinished\n" : "");
        EXPECT_EQ(std::filesystem::exists(dir() / "slope.dxf"), c.status == 0);
        std::filesystem::remove(dir() / "slope.dxf");
    }
    const BatchResult r = RunBatch({csv, "--style"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--style"), std::string::npos) << r.err;
}

// 64-bit FNV-1a.
uint64_t Fnv1a(const std::string& bytes) {
    uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3u;
    }
    return hash;
}

// The specified style draws what the tool drew before there was another: the hashes are of the
// files the batch tool of the commit before the map style wrote for the same options (the
// points file's path in the call log written as FILE). A change meant to change the specified
// drawing updates them and says why: they were last taken after the join through TIN edges and
// the smoothing that never crosses, which change the sample's contours near its wall.
TEST_F(Batch, SpecifiedStyleKeepsTheBytesOfTheDrawingBeforeTheMapStyle) {
    const std::string dxf = (dir() / "sample.dxf").string();
    const std::string calls = (dir() / "sample.calls").string();
    const struct {
        std::vector<std::string> options;
        std::string output;
        uint64_t hash;
        size_t size;
    } cases[] = {
        {{"-o", dxf}, dxf, 0x2a818579f7142e8fu, 2602748},
        {{"--style", "specified", "-o", dxf}, dxf, 0x2a818579f7142e8fu, 2602748},
        {{"--interval", "0.25", "--major", "2.5", "-o", dxf}, dxf, 0x5e741ca262e2918au, 7888406},
        {{"--interval", "0.5", "--major", "2.5", "--end-labels", "--tin", "--cad", "recording",
          "--calls", calls},
         calls,
         0xb542b3f07e8a7fcu,
         5552673},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{MORVEX_SAMPLE};
        args.insert(args.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(c.options.front());
        const BatchResult r = RunBatch(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string bytes = ReadFile(c.output);
        const std::string path = std::string("\"") + MORVEX_SAMPLE + "\"";
        for (size_t at = bytes.find(path); at != std::string::npos; at = bytes.find(path, at)) {
            bytes.replace(at, path.size(), "\"FILE\"");
        }
        EXPECT_EQ(bytes.size(), c.size);
        EXPECT_EQ(Fnv1a(bytes), c.hash);
    }
}

TEST_F(Batch, RecordingWritesEveryCadCallAndNoDrawing) {
    const std::string csv = Write("site.csv", "0,0,10\n10,0,11\n0,10,12\n10,10,13.5\n");
    const std::string calls = (dir() / "site.calls").string();
    const BatchResult r = RunBatch({csv, "--cad", "recording", "--calls", calls});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Number of points 4\nFinished\n");
    std::istringstream in(ReadFile(calls));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Attach AutoCAD.Application");
    EXPECT_EQ(lines[1], "SetVisible true");
    // Points come after the contours and their labels, so their entity numbers follow those.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("AddPoint #", 0) == 0 && line.ends_with(" (0, 0, 10)");
    }));
    EXPECT_EQ(lines[lines.size() - 2], "ZoomExtents");
    EXPECT_EQ(lines.back(), "RunEnded \"" + csv + "\" ok");
    // Nothing drawn means nothing saved.
    EXPECT_FALSE(std::filesystem::exists(dir() / "site.dxf"));
}

TEST_F(Batch, CadChoicesThatCannotWorkAreRefusedBeforeTheRun) {
    const std::string csv = Write("site.csv", "0,0,10\n10,0,11\n0,10,12\n");
    const struct {
        std::vector<std::string> options;
        const char* message;
    } cases[] = {
        {{"--cad", "automation"}, "--cad automation needs the Windows build"},
        {{"--cad", "automation", "-o", "site.dxf"},
         "--output names a DXF file, which only --cad dxf writes"},
        {{"--cad", "recording"}, "--calls and --cad recording go together"},
        {{"--calls", "site.calls"}, "--calls and --cad recording go together"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{csv};
        args.insert(args.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(args.back());
        const BatchResult r = RunBatch(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir() / "site.dxf"));
    }
}

}  // namespace

// A coded run: the report after the count, the strings and the added vertex in the dumps, and a
// faulty string that leaves the previous drawing as it was.
TEST_F(Batch, CodedRunReportsDumpsAndKeepsTheDrawingOnAFault) {
    const std::string codes = Write("codes.csv", "KERB,breakline\nWALL,breakline\n");
    const std::string site = Write("site.csv",
                                   "Name,X,Y,Z,Description\n"
                                   "A,0,0,10,\nB,100,0,10,\nC,100,100,12,\nD,0,100,12,\n"
                                   "K1,10,50,11,KERB1\nK2,90,50,11,KERB1\n"
                                   "W1,50,10,11,WALL\nW2,50,90,11,WALL\n");
    BatchResult r = RunBatch({site, "--codes", codes});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Number of points 8\nstrings: 2 breaklines, 0 boundaries, 0 holes, 2 segments "
              "(code table " +
                  codes + ")\nFinished\n");
    r = RunBatch({site, "--codes", codes, "--dump", "strings"});
    EXPECT_EQ(r.out, "breakline,KERB1,open,2,5,6\nbreakline,WALL,open,2,7,8\n");
    r = RunBatch({site, "--codes", codes, "--dump", "points"});
    EXPECT_NE(r.out.find("\n8,W2,50,90,11,WALL\n9,,50,50,11,added\n"), std::string::npos) << r.out;
    // The crossing vertex is a vertex of the TIN, numbered after the points, in four triangles.
    r = RunBatch({site, "--codes", codes, "--dump", "tin"});
    int64_t at_crossing = 0;
    std::istringstream tin(r.out);
    for (std::string line; std::getline(tin, line);) {
        std::istringstream fields(line);
        for (std::string v; std::getline(fields, v, ',');) at_crossing += v == "9";
    }
    EXPECT_EQ(at_crossing, 4) << r.out;
    const std::string drawing = ReadFile(dir() / "site.dxf");
    // The call log holds the strings as 3-D polylines on their layer.
    const std::string calls = (dir() / "calls.log").string();
    r = RunBatch({site, "--codes", codes, "--cad", "recording", "--calls", calls});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string log = ReadFile(calls);
    const size_t kerb = log.find("Add3DPoly");
    ASSERT_NE(kerb, std::string::npos) << log;
    EXPECT_EQ(log.find(" [10, 50, 11, 90, 50, 11]\nSetLayer", kerb), log.find(' ', kerb + 10))
        << log.substr(kerb, 80);
    EXPECT_NE(log.find(" BREAKLINE\n", kerb), std::string::npos) << log.substr(kerb, 200);

    // The wall now crosses the kerb 1 m higher: the run stops, naming both, and keeps the
    // drawing of the run before.
    Write("site.csv",
          "Name,X,Y,Z,Description\n"
          "A,0,0,10,\nB,100,0,10,\nC,100,100,12,\nD,0,100,12,\n"
          "K1,10,50,11,KERB1\nK2,90,50,11,KERB1\n"
          "W1,50,10,12,WALL\nW2,50,90,12,WALL\n");
    r = RunBatch({site, "--codes", codes});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.err.find("breakline KERB1 (from \"K1\", line 6 to \"K2\", line 7) and breakline "
                   "WALL (from \"W1\", line 8 to \"W2\", line 9) cross at X = 50.000, Y = 50.000 "
                   "with heights 11.000 and 12.000"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(ReadFile(dir() / "site.dxf"), drawing);
}
