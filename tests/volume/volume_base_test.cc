// The base of a volume: a level or a file (LandXML by its content, a points file built as the
// run builds its own), the refusals, and the texts of the figures.

#include "volume/volume_base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error_of.h"
#include "support/recording_ui.h"
#include "support/scratch_folder.h"
#include "support/synthetic.h"
#include "util/numbers.h"

namespace morvex::volume {
namespace {

using testing::ErrorOf;
using testing::RecordingUi;
using testing::ScratchFolder;

TEST(VolumeLine, FormatsTheFiguresInTheUnitsOfTheCoordinates) {
    struct Case {
        CutFill figures;
        LinearUnit unit;
        std::string line;
    };
    const Case cases[] = {
        {{1234.5674, 89.0125, 5678.94, 5000, 678.94},
         LinearUnit::kMetre,
         "cut 1234.567 m\u00b3, fill 89.013 m\u00b3, net 1145.555 m\u00b3 over 5678.9 m\u00b2 "
         "(cut: this survey above the base)"},
        {{0.0, 12.5, 100.0, 0, 100},
         LinearUnit::kFoot,
         "cut 0.000 ft\u00b3, fill 12.500 ft\u00b3, net -12.500 ft\u00b3 over 100.0 ft\u00b2 "
         "(cut: this survey above the base)"},
        // A net that rounds to zero is not written "-0.000".
        {{1.0, 1.0002, 3.0, 1, 2},
         LinearUnit::kUsSurveyFoot,
         "cut 1.000 ft\u00b3, fill 1.000 ft\u00b3, net 0.000 ft\u00b3 over 3.0 ft\u00b2 "
         "(cut: this survey above the base)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(VolumeLine(c.figures, c.unit), c.line);
    }
}

TEST(VolumeReport, WritesEveryFigureToReadBackExactly) {
    const CutFill figures{0.1, 2.0 / 3.0, 1e6, 250000.25, 0.0};
    const std::string report = VolumeReport(figures, LinearUnit::kFoot);
    EXPECT_EQ(report,
              "cut,fill,net,area,cut_area,fill_area,unit\n"
              "0.1,0.6666666666666666,-0.5666666666666667,1000000,250000.25,0,feet\n");
    EXPECT_EQ(VolumeReport({}, LinearUnit::kMetre).substr(42), "0,0,0,0,0,0,meters\n");
    EXPECT_EQ(VolumeReport({}, LinearUnit::kUsSurveyFoot).substr(42), "0,0,0,0,0,0,us-feet\n");
}

// The survey of the tests: a square of 10 m at 100, its centre at 103, triangulated.
//   4 (0,10)    3 (10,10)
//         5 (5,5)
//   1 (0,0)     2 (10,0)
struct Survey {
    PointStore points;
    TinState tin;
    Survey() {
        testing::FillStore(points,
                           {{0, 0, 100}, {10, 0, 100}, {10, 10, 100}, {0, 10, 100}, {5, 5, 103}});
        Triangulate(points, tin);
    }
};

TEST(VolumeBase, ANumberIsALevelAndAnythingElseAFile) {
    const Survey survey;
    struct Case {
        std::string text;
        bool level;
    };
    for (const Case& c :
         {Case{"100", true}, Case{" -3.5 ", true}, Case{"1e2", true}, Case{"./100", false},
          Case{"100.csv", false}, Case{"1,5", false}, Case{"nan", false}}) {
        SCOPED_TRACE(c.text);
        const VolumeBase base(c.text);
        EXPECT_EQ(base.IsLevel(), c.level);
        EXPECT_EQ(base.Path(), c.level ? "" : c.text);
    }
    // The pyramid above 100: a third of 100 m2 times 3 m.
    const CutFill figures = VolumeBase("100").Against(survey.points, survey.tin);
    EXPECT_NEAR(figures.cut, 100.0, 1e-9);
    EXPECT_EQ(ErrorOf([] { VolumeBase(" "); }),
              "the volume base is empty: give a level (a number) or a file");
}

// The LandXML text of a surface, written here: its points as N E Z, its triangles as faces.
std::string LandXmlOf(const PointStore& points, const TinState& tin) {
    std::string text =
        "<?xml version=\"1.0\"?>\n<LandXML xmlns=\"http://www.landxml.org/schema/LandXML-1.2\">"
        "<Surfaces><Surface name=\"base\"><Definition surfType=\"TIN\"><Pnts>\n";
    for (int32_t i = 1; i <= points.VertexCount(); ++i) {
        text += "<P id=\"" + std::to_string(i) + "\">" + ShortestDouble(points[i].Y) + " " +
                ShortestDouble(points[i].X) + " " + ShortestDouble(points[i].Z) + "</P>\n";
    }
    text += "</Pnts><Faces>\n";
    for (const Triangle& t : tin.Triangles) {
        text += "<F>" + std::to_string(t.P1) + " " + std::to_string(t.P2) + " " +
                std::to_string(t.P3) + "</F>\n";
    }
    return text + "</Faces></Definition></Surface></Surfaces></LandXML>\n";
}

TEST(VolumeBase, APointsFileIsBuiltAsTheRunBuildsItsOwnAndItsLandXmlGivesTheSameFigures) {
    ScratchFolder folder;
    // A second survey of a hill over the first's ground, shot elsewhere, with a boundary code
    // that keeps only its middle.
    const auto shots = testing::UniformPoints(300, 3, 512000.0, 4123000.0, 200.0, 200.0);
    std::string csv = "Name,X,Y,Z,Desc\n";
    int name = 0;
    for (const PointXYZ& p : shots) {
        csv += std::to_string(++name) + "," + ShortestDouble(p.X) + "," + ShortestDouble(p.Y) +
               "," + ShortestDouble(p.Z) + ",\n";
    }
    for (const auto& [x, y] : std::vector<std::pair<double, double>>{
             {512020, 4123020}, {512180, 4123030}, {512170, 4123180}, {512030, 4123170}}) {
        csv += "B" + std::to_string(++name) + "," + ShortestDouble(x) + "," + ShortestDouble(y) +
               ",120,BDY\n";
    }
    const std::string base_csv = folder.Write("base.csv", csv);
    const std::string codes = folder.Write("codes.csv", "BDY,boundary\n");
    // The survey: the same hill, 60 points, a metre lower.
    PointStore points;
    auto lower = testing::UniformPoints(60, 9, 512000.0, 4123000.0, 200.0, 200.0);
    for (PointXYZ& p : lower) p.Z -= 1.0;
    testing::FillStore(points, lower);
    TinState tin;
    Triangulate(points, tin);

    RecordingUi ui;
    VolumeBase base(base_csv);
    base.Load(codes, "40", ui);
    ASSERT_GE(ui.events.size(), 2u);
    EXPECT_EQ(ui.events[0].rfind("message: volume base \"" + base_csv +
                                     "\": Number of points 304\nvolume base \"" + base_csv +
                                     "\": strings: 0 breaklines, 1 boundary",
                                 0),
              0u)
        << ui.events[0];
    EXPECT_EQ(ui.events[1].rfind("message: volume base \"" + base_csv + "\": Triangles kept ", 0),
              0u)
        << ui.events[1];
    const CutFill figures = base.Against(points, tin);
    EXPECT_GT(figures.fill, figures.cut);

    // The same surface, built here step by step, written as LandXML and read back.
    TinSurface surface;
    RecordingUi quiet;
    SurfaceSource source{base_csv, codes, "40", std::nullopt};
    BuildSurface(source, surface, quiet);
    const std::string xml = folder.Write("base.xml", LandXmlOf(surface.Points, surface.Tin));
    VolumeBase from_xml(xml);
    RecordingUi xml_ui;
    from_xml.Load("", "", xml_ui);
    EXPECT_EQ(xml_ui.events,
              std::vector<std::string>{"message: volume base \"" + xml +
                                       "\": LandXML surface \"base\", 304 points, " +
                                       std::to_string(surface.Tin.Triangles.size()) + " faces"});
    const CutFill again = from_xml.Against(points, tin);
    EXPECT_EQ(again.cut, figures.cut);
    EXPECT_EQ(again.fill, figures.fill);
    EXPECT_EQ(again.area, figures.area);
}

TEST(VolumeBase, RefusesABaseThatDoesNotOverlapAndASurveyWithoutTriangles) {
    ScratchFolder folder;
    const Survey survey;
    // A points file beside the survey's square, touching it along x = 10 only, and a LandXML
    // file far away; a file named like a number is a file when written with its folder.
    const std::string beside = folder.Write("100", "10,0,100\n20,0,100\n20,10,100\n10,10,100\n");
    const std::string far = folder.Write(
        "far.landxml",
        "<LandXML><Surfaces><Surface><Definition surfType=\"TIN\"><Pnts><P id=\"1\">500 500 "
        "1</P><P id=\"2\">500 510 1</P><P id=\"3\">510 500 1</P></Pnts><Faces><F>1 2 "
        "3</F></Faces></Definition></Surface></Surfaces></LandXML>");
    for (const std::string& path : {beside, far}) {
        SCOPED_TRACE(path);
        RecordingUi ui;
        VolumeBase base(path);
        base.Load("", "", ui);
        EXPECT_EQ(ErrorOf([&] { base.Against(survey.points, survey.tin); }),
                  "the volume base \"" + path + "\" does not overlap the survey");
    }
    const PointStore none;
    EXPECT_EQ(ErrorOf([&] { VolumeBase("5").Against(none, TinState{}); }),
              "the survey has no triangle to measure a volume on");
    RecordingUi ui;
    VolumeBase base(beside);
    base.Load("", "", ui);
    EXPECT_EQ(ErrorOf([&] { base.Against(none, TinState{}); }),
              "the survey has no triangle to measure a volume on");
    // The reader's own error, whose reason is the system's.
    EXPECT_EQ(ErrorOf([&] {
                  VolumeBase(folder.File("missing.csv")).Load("", "", ui);
              }).rfind("cannot open \"" + folder.File("missing.csv") + "\": ", 0),
              0u);
}

}  // namespace
}  // namespace morvex::volume
