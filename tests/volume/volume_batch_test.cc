// --volume end to end: the line the batch tool prints and the CSV report, a level or a file
// named like one, a LandXML base against the points file it came from, and the refusals, each
// before or instead of the run's outputs.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "run/units.h"
#include "support/batch_process.h"
#include "support/scratch_folder.h"
#include "support/synthetic.h"
#include "survey/load_points.h"
#include "tin/triangulation.h"
#include "util/numbers.h"
#include "volume/cut_fill.h"
#include "volume/volume_base.h"

namespace morvex::volume {
namespace {

using testing::BatchResult;
using testing::ReadWhole;
using testing::RunBatch;
using testing::ScratchFolder;

// The lines of a text.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A points file of X,Y,Z lines.
std::string Csv(const std::vector<PointXYZ>& points) { return morvex::testing::CsvOf(points); }

class VolumeBatch : public ::testing::Test {
  protected:
    ScratchFolder folder_;
};

TEST_F(VolumeBatch, PrintsTheLineBeforeFinishedAndWritesTheReport) {
    // The sample's own TIN against 110, computed here through the library.
    PointStore points;
    struct Quiet : UserInterface {
        void ShowMessage(const std::string&) override {}
        void SetBusy(bool) override {}
    } quiet;
    LoadPoints(MORVEX_SAMPLE, points, quiet);
    ComputeExtents(points);
    TinState tin;
    Triangulate(points, tin);
    const CutFill figures = CutFillAgainstLevel(points, tin.Triangles, 110.0);
    ASSERT_GT(figures.fill, 0.0);

    for (const auto& [units, unit] : {std::pair{"meters", LinearUnit::kMetre},
                                      std::pair{"us-feet", LinearUnit::kUsSurveyFoot}}) {
        SCOPED_TRACE(units);
        const std::string report = folder_.File(std::string("volume-") + units + ".csv");
        const BatchResult r = RunBatch({MORVEX_SAMPLE, "-o", folder_.File("sample.dxf"), "--units",
                                        units, "--volume", "110", "--volume-report", report});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> lines = Lines(r.out);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 2], VolumeLine(figures, unit));
        EXPECT_EQ(lines.back(), "Finished");
        EXPECT_EQ(ReadWhole(report), VolumeReport(figures, unit));
        EXPECT_TRUE(std::filesystem::exists(folder_.File("sample.dxf")));
    }
}

TEST_F(VolumeBatch, ANumberIsALevelAndAFileNamedLikeOneIsWrittenWithItsFolder) {
    // The survey: a 10 m square at 100 with its centre at 103 (cut 100 m3 above 100). The file
    // "100" holds the square at 101, triangulated on its own.
    folder_.Write("site.csv",
                  Csv({{0, 0, 100}, {10, 0, 100}, {10, 10, 100}, {0, 10, 100}, {5, 5, 103}}));
    folder_.Write("100", Csv({{0, 0, 101}, {10, 0, 101}, {10, 10, 101}, {0, 10, 101}}));
    const std::string dir = morvex::testing::PathUtf8(folder_.path());
    const auto run = [&](const std::string& base) {
        testing::BatchOptions options;
        options.args = {"site.csv", "--volume", base};
        options.working_folder = dir;
        return RunBatch(options);
    };
    const BatchResult level = run("100");
    ASSERT_EQ(level.status, 0) << level.err;
    EXPECT_NE(level.out.find("cut 100.000 m\u00b3, fill 0.000 m\u00b3, net 100.000 m\u00b3 over "
                             "100.0 m\u00b2 (cut: this survey above the base)"),
              std::string::npos)
        << level.out;
    const BatchResult file = run("./100");
    ASSERT_EQ(file.status, 0) << file.err;
    // Against the file's 101: above it the pyramid's top, of height 2 over (2/3)^2 of the
    // square, 800/27 m3; the net is that of the pyramid above 100 less 1 m over the square, 0.
    EXPECT_NE(file.out.find("volume base \"./100\": Number of points 4\n"), std::string::npos)
        << file.out;
    EXPECT_NE(file.out.find("cut 29.630 m\u00b3, fill 29.630 m\u00b3, net 0.000 m\u00b3 over "
                            "100.0 m\u00b2 (cut: this survey above the base)"),
              std::string::npos)
        << file.out;
}

// The volumes and the GIS data set are both outputs of the run's commit: written together, or,
// when the volumes fail, neither.
TEST_F(VolumeBatch, GoesInPlaceWithTheGisDataSetOrNeitherDoes) {
    const std::string site = folder_.Write(
        "site.csv", Csv({{0, 0, 100}, {10, 0, 100}, {10, 10, 100}, {0, 10, 100}, {5, 5, 103}}));
    const std::string far = folder_.Write("far.csv", Csv({{50, 50, 1}, {60, 50, 1}, {55, 60, 1}}));
    const std::string gpkg = folder_.File("site.gpkg");
    const std::string report = folder_.File("report.csv");
    const BatchResult r =
        RunBatch({site, "--volume", "100", "--volume-report", report, "--gis", gpkg});
    if (r.status == 1 && r.err.find("GIS export") != std::string::npos) {
        GTEST_SKIP() << "this build has no GIS export: " << r.err;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(gpkg));
    EXPECT_TRUE(std::filesystem::exists(report));
    std::filesystem::remove(gpkg);
    std::filesystem::remove(report);
    std::filesystem::remove(folder_.File("site.dxf"));
    const BatchResult refused =
        RunBatch({site, "--volume", far, "--volume-report", report, "--gis", gpkg});
    EXPECT_EQ(refused.status, 1);
    EXPECT_FALSE(std::filesystem::exists(gpkg));
    EXPECT_FALSE(std::filesystem::exists(report));
    EXPECT_FALSE(std::filesystem::exists(folder_.File("site.dxf")));
}

// A LandXML text of the base from its --dump points and --dump tin: what the run built.
std::string LandXmlFromDumps(const std::string& points_dump, const std::string& tin_dump) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LandXML "
        "xmlns=\"http://www.landxml.org/schema/LandXML-1.2\" version=\"1.2\">\n<Surfaces>\n"
        "<Surface name=\"base\"><Definition surfType=\"TIN\"><Pnts>\n";
    for (const std::string& line : Lines(points_dump)) {
        // number,name,X,Y,Z,description
        std::vector<std::string> f;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, ',');) f.push_back(field);
        text += "<P id=\"" + f[0] + "\">" + f[3] + " " + f[2] + " " + f[4] + "</P>\n";
    }
    text += "</Pnts><Faces>\n";
    for (std::string line : Lines(tin_dump)) {
        for (char& c : line) c = c == ',' ? ' ' : c;
        text += "<F>" + line + "</F>\n";
    }
    return text + "</Faces></Definition></Surface></Surfaces></LandXML>\n";
}

TEST_F(VolumeBatch, ALandXmlOfTheBaseGivesTheFiguresOfItsPointsFile) {
    // The base: another survey of the sample's site, a metre higher, with a boundary code that
    // keeps its middle, and trimmed by --max-edge as the survey is.
    const auto shots = morvex::testing::UniformPoints(400, 4, 511850.0, 4122900.0, 250.0, 150.0);
    std::string csv = "Name,X,Y,Z,Desc\n";
    int name = 0;
    for (PointXYZ p : shots) {
        csv += std::to_string(++name) + "," + ShortestDouble(p.X) + "," + ShortestDouble(p.Y) +
               "," + ShortestDouble(p.Z + 1.0) + ",\n";
    }
    for (const auto& [x, y] : std::vector<std::pair<double, double>>{
             {511870, 4122910}, {512080, 4122915}, {512085, 4123040}, {511875, 4123035}}) {
        csv += "B" + std::to_string(++name) + "," + ShortestDouble(x) + "," + ShortestDouble(y) +
               ",120,BDY\n";
    }
    const std::string base = folder_.Write("base.csv", csv);
    const std::string codes = folder_.Write("codes.csv", "BDY,boundary\n");
    const BatchResult points =
        RunBatch({base, "--codes", codes, "--max-edge", "auto", "--dump", "points"});
    const BatchResult tin =
        RunBatch({base, "--codes", codes, "--max-edge", "auto", "--dump", "tin"});
    ASSERT_EQ(points.status, 0) << points.err;
    ASSERT_EQ(tin.status, 0) << tin.err;
    const std::string xml = folder_.Write("base.landxml", LandXmlFromDumps(points.out, tin.out));

    const auto volume_line = [&](const std::vector<std::string>& base_options) {
        std::vector<std::string> args{MORVEX_SAMPLE, "-o", folder_.File("s.dxf"), "--max-edge",
                                      "auto"};
        args.insert(args.end(), base_options.begin(), base_options.end());
        const BatchResult r = RunBatch({args});
        EXPECT_EQ(r.status, 0) << r.err;
        for (const std::string& line : Lines(r.out)) {
            if (line.rfind("cut ", 0) == 0) return line;
        }
        return std::string("(no line)");
    };
    const std::string from_points = volume_line({"--volume", base, "--volume-codes", codes});
    EXPECT_NE(from_points.find("fill"), std::string::npos) << from_points;
    EXPECT_EQ(volume_line({"--volume", xml}), from_points);
    // And so does the LandXML that --landxml writes of the base.
    const std::string written = folder_.File("written.xml");
    const BatchResult landxml = RunBatch({base, "--codes", codes, "--max-edge", "auto", "--landxml",
                                          written, "-o", folder_.File("b.dxf")});
    ASSERT_EQ(landxml.status, 0) << landxml.err;
    EXPECT_EQ(volume_line({"--volume", written}), from_points);
    // Without its code table the base keeps the ground outside its boundary: other figures.
    EXPECT_NE(volume_line({"--volume", base}), from_points);
}

TEST_F(VolumeBatch, RefusesClearlyAndWritesNothing) {
    const std::string site = folder_.Write(
        "site.csv", Csv({{0, 0, 100}, {10, 0, 100}, {10, 10, 100}, {0, 10, 100}, {5, 5, 103}}));
    const std::string far = folder_.Write("far.csv", Csv({{50, 50, 1}, {60, 50, 1}, {55, 60, 1}}));
    const std::string grid =
        folder_.Write("grid.xml",
                      "<?xml version=\"1.0\"?>\n<LandXML><Surfaces><Surface name=\"g\"><Definition "
                      "surfType=\"grid\"/></Surface></Surfaces></LandXML>\n");
    const std::string bad_codes = folder_.Write("bad-codes.csv", "BDY,fence\n");
    const std::string coded =
        folder_.Write("coded.csv", "1,0,0,1,BDY\n2,10,0,1,BDY\n3,5,9,1,BDY\n");
    // The run's own error for the faulty code table, with the base as the survey.
    const BatchResult as_survey = RunBatch({coded, "--codes", bad_codes});
    ASSERT_EQ(as_survey.status, 1);
    ASSERT_FALSE(as_survey.err.empty());

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string error;  // the first line of standard error
    };
    const std::string drawing = folder_.File("site.dxf");
    const std::string report = folder_.File("report.csv");
    const Case cases[] = {
        {"a base that does not overlap",
         {site, "--volume", far, "--volume-report", report},
         1,
         "the volume base \"" + far + "\" does not overlap the survey"},
        {"a LandXML file without a TIN surface",
         {site, "--volume", grid},
         1,
         "the LandXML file \"" + grid +
             "\" has no TIN surface (a Surface whose Definition has surfType=\"TIN\")"},
        {"a base whose code table is faulty",
         {site, "--volume", coded, "--volume-codes", bad_codes},
         1,
         as_survey.err.substr(0, as_survey.err.find('\n'))},
        {"a missing base",
         {site, "--volume", folder_.File("none.csv")},
         1,
         "cannot open \"" + folder_.File("none.csv") + "\": No such file or directory"},
        {"a report over the base",
         {site, "--volume", far, "--volume-report", far},
         1,
         "cannot write the volume report \"" + far + "\": it is the volume base of the run"},
        {"a drawing over the base",
         {site, "--volume", far, "-o", far},
         1,
         "cannot save the drawing \"" + far + "\": it is the volume base of the run"},
        {"an empty base",
         {site, "--volume", " "},
         2,
         "--volume needs a base: a level (a number) or a file"},
        {"a code table without a base",
         {site, "--volume-codes", bad_codes},
         2,
         "--volume-codes requires --volume"},
        {"volumes of a dump",
         {site, "--volume", "100", "--dump", "tin"},
         2,
         "--volume excludes --dump"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BatchResult r = RunBatch({c.args});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.error);
        EXPECT_FALSE(std::filesystem::exists(drawing));
        EXPECT_FALSE(std::filesystem::exists(report));
    }
}

}  // namespace
}  // namespace morvex::volume
