// The LandXML writer on drawn fixtures, its escaping and names, its threads, and the export as an
// output of a run's commit. The document's rules are checked by an independent reader in
// lxml_check_test.cc (Linux).

#include "landxml/landxml_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cad/dxf/dxf_automation.h"
#include "landxml/landxml_export.h"
#include "run/generate_run.h"
#include "run/session.h"
#include "support/recording_ui.h"
#include "support/scratch_folder.h"
#include "support/synthetic.h"
#include "tin/triangulation.h"

namespace morvex::landxml {
namespace {

using testing::ScratchFolder;

// Pins the LandXML export down at three levels. The document tests run the writer straight into
// memory through StringStream, either over the small Fixture, whose text can be spelled out in
// full, or over a large triangulated survey that compares thread counts. Table-driven tests cover
// the helpers for escaping, EPSG codes and surface names. The LandXmlRun tests go through
// GenerateRun with real files in a scratch folder, where the export must appear together with the
// drawing or leave what was there untouched.
class StringStream : public files::OutputStream {
  public:
    // Appends by size, so a zero byte in a piece would be kept, and counts the call, which lets a
    // test see how finely the writer cuts its output.
    void Write(const char* data, size_t size) override {
        text.append(data, size);
        ++writes;
    }
    std::string text;
    int writes = 0;
};

// Binary mode keeps line ends as they are on disk, which the byte-for-byte comparisons rely on. A
// file that cannot be opened reads as "", so a lost file shows up as a mismatch against its
// expected text.
std::string Read(const std::string& path) {
    std::ifstream in(testing::Utf8Path(path), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The version of the project, as its top CMakeLists.txt gives it.
std::string ProjectVersion() {
    // Read from the source tree, so the expected document follows a version bump without an edit
    // here.
    const std::string cmake = Read(std::string(MORVEX_SOURCE_DIR) + "/CMakeLists.txt");
    constexpr std::string_view kProject = "project(Morvex VERSION ";
    const size_t at = cmake.find(kProject);
    EXPECT_NE(at, std::string::npos);
    // A failed EXPECT does not leave the function, so this return keeps npos out of the arithmetic
    // below.
    if (at == std::string::npos) return "";
    const size_t from = at + kProject.size();
    // Takes the run of digits and dots: from "1.2.3)" it keeps "1.2.3". If nothing else followed,
    // npos minus from would still be past the end and substr would stop at the end of the text.
    return cmake.substr(from, cmake.find_first_not_of("0123456789.", from) - from);
}

// Entries 1..4 are survey points, 5 a vertex that a string added; 3 lies on 1 and is in no
// triangle. Plan, from the south-west corner at (512000, 4123000):
//
//     4 ------ 5        triangles 1 2 4 and 2 5 4, both anticlockwise
//     |  \     |
//     |    \   |
//    1,3 ----- 2
struct Fixture {
    PointStore points;
    TinState tin;
    // Stays empty; it is here because RunResults takes polylines as well.
    std::vector<ContourPolyline> polylines;
    Strings strings;

    Fixture() {
        // The fractions .25, .5 and .125 are exact in binary, so the shortest decimal text of each
        // coordinate is the one written here.
        testing::FillStore(points, {{512000, 4123000, 100.25},
                                    {512010.5, 4123000, 101},
                                    {512000, 4123000, 100.25},
                                    {512000, 4123010.125, 99.5}});
        // Becomes entry 5, after the four points above. Its height is tiny so that the expected
        // text also covers exponent form, 1e-07.
        points.AppendAdded({512010.5, 4123010.125, 1e-7});
        tin.Triangles = {{1, 2, 4}, {2, 5, 4}};
        // The indices are 1-based store entries and the last member says whether the string is
        // closed. A closed one does not repeat its first entry here; the writer does that, so WALL
        // with 1, 2, 5 comes out as four positions and the open KERB as two.
        strings.List = {{CodeKind::kBoundary, "BDY & <lot>", {1, 2, 5, 4}, true},
                        {CodeKind::kBreakline, "KERB", {1, 2}, false},
                        {CodeKind::kHole, "POND", {2, 5, 4}, true},
                        {CodeKind::kBreakline, "WALL", {1, 2, 5}, true}};
    }

    // The result points at this fixture's strings when with_strings is set, so the fixture must
    // outlive it. Without them, the writer is expected to leave out SourceData.
    RunResults Results(const std::string& points_file, bool with_strings) const {
        RunResults results{points, tin, polylines, 5.0, 1.1, false, points_file, ""};
        if (with_strings) results.strings = &strings;
        return results;
    }
};

std::string Written(const RunResults& results, const LandXmlOptions& options) {
    StringStream stream;
    WriteLandXml(results, options, stream);
    return stream.text;
}

TEST(LandXmlWriter, TwoTrianglesAndTheirStringsMakeThisDocument) {
    const Fixture fixture;
    LandXmlOptions options;
    // A fixed time makes the header predictable, and its one-digit month, day, hour and minute
    // show the zero padding: 2025-03-07 and 09:05:00.
    options.written = {2025, 3, 7, 9, 5, 0};
    // Positions read north, east, height, so the point filled in as 512010.5, 4123000, 101 appears
    // as "4123000 512010.5 101". P ids stay the store's entry numbers: 3, which is in no triangle,
    // leaves a gap instead of renumbering 4 and 5. Breaklines come before boundaries although the
    // list starts with a boundary, and the hole becomes a boundary of type void.
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<LandXML xmlns=\"http://www.landxml.org/schema/LandXML-1.2\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xsi:schemaLocation=\"http://www.landxml.org/schema/LandXML-1.2 "
        "http://www.landxml.org/schema/LandXML-1.2/LandXML-1.2.xsd\" version=\"1.2\" "
        "date=\"2025-03-07\" time=\"09:05:00\">\n"
        "  <Units>\n"
        "    <Metric linearUnit=\"meter\" areaUnit=\"squareMeter\" volumeUnit=\"cubicMeter\" "
        "temperatureUnit=\"celsius\" pressureUnit=\"milliBars\"/>\n"
        "  </Units>\n"
        "  <Application name=\"Morvex\" version=\"" +
        ProjectVersion() +
        "\"/>\n"
        "  <Surfaces>\n"
        "    <Surface name=\"site.csv\">\n"
        "      <SourceData>\n"
        "        <Breaklines>\n"
        "          <Breakline name=\"KERB\" brkType=\"standard\"><PntList3D>4123000 512000 100.25 "
        "4123000 512010.5 101</PntList3D></Breakline>\n"
        "          <Breakline name=\"WALL\" brkType=\"standard\"><PntList3D>4123000 512000 100.25 "
        "4123000 512010.5 101 4123010.125 512010.5 1e-07 4123000 512000 100.25</PntList3D>"
        "</Breakline>\n"
        "        </Breaklines>\n"
        "        <Boundaries>\n"
        "          <Boundary name=\"BDY &amp; &lt;lot&gt;\" bndType=\"outer\" edgeTrim=\"true\">"
        "<PntList3D>4123000 512000 100.25 4123000 512010.5 101 4123010.125 512010.5 1e-07 "
        "4123010.125 512000 99.5 4123000 512000 100.25</PntList3D></Boundary>\n"
        "          <Boundary name=\"POND\" bndType=\"void\" edgeTrim=\"true\"><PntList3D>"
        "4123000 512010.5 101 4123010.125 512010.5 1e-07 4123010.125 512000 99.5 "
        "4123000 512010.5 101</PntList3D></Boundary>\n"
        "        </Boundaries>\n"
        "      </SourceData>\n"
        "      <Definition surfType=\"TIN\">\n"
        "        <Pnts>\n"
        "<P id=\"1\">4123000 512000 100.25</P>\n"
        "<P id=\"2\">4123000 512010.5 101</P>\n"
        "<P id=\"4\">4123010.125 512000 99.5</P>\n"
        "<P id=\"5\">4123010.125 512010.5 1e-07</P>\n"
        "        </Pnts>\n"
        "        <Faces>\n"
        "<F>1 2 4</F>\n"
        "<F>2 5 4</F>\n"
        "        </Faces>\n"
        "      </Definition>\n"
        "    </Surface>\n"
        "  </Surfaces>\n"
        "</LandXML>\n";
    EXPECT_EQ(Written(fixture.Results("/survey/site.csv", true), options), expected);
}

// The Units element of each unit, the CoordinateSystem of each kind of reference, and no
// SourceData without strings.
TEST(LandXmlWriter, UnitsAndSpatialReferenceAsGiven) {
    const Fixture fixture;
    struct Case {
        LinearUnit units;
        int epsg_code;
        std::string wkt;
        const char* units_line;
        const char* crs_line;  // "" for none
    };
    // An epsg_code of 0 with an empty wkt stands for no reference. The units lines may stop short
    // of the element's end, since they are only searched for as a beginning. The WKT's quotes must
    // arrive as &quot; because it is written inside an attribute.
    const Case cases[] = {
        {LinearUnit::kMetre, 0, "", "<Metric linearUnit=\"meter\" areaUnit=\"squareMeter\"", ""},
        {LinearUnit::kFoot, 2229, "",
         "<Imperial linearUnit=\"foot\" areaUnit=\"squareFoot\" volumeUnit=\"cubicFeet\" "
         "temperatureUnit=\"fahrenheit\" pressureUnit=\"inchHG\"/>",
         "  <CoordinateSystem epsgCode=\"2229\"/>\n"},
        {LinearUnit::kUsSurveyFoot, 0, "PROJCS[\"NAD83 / California zone 5 (ftUS)\",UNIT[\"US\"]]",
         "<Imperial linearUnit=\"USSurveyFoot\" areaUnit=\"squareFoot\" volumeUnit=\"cubicFeet\"",
         "  <CoordinateSystem ogcWktCode=\"PROJCS[&quot;NAD83 / California zone 5 (ftUS)&quot;,"
         "UNIT[&quot;US&quot;]]\"/>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.units_line);
        LandXmlOptions options;
        options.units = c.units;
        options.epsg_code = c.epsg_code;
        options.wkt = c.wkt;
        const std::string text = Written(fixture.Results("site.csv", false), options);
        EXPECT_NE(text.find("  <Units>\n    " + std::string(c.units_line)), std::string::npos)
            << text;
        // Needed for the row without a reference: its crs_line is "", which the next search finds
        // in any text, so only this check proves that the element is absent.
        EXPECT_EQ(text.find("CoordinateSystem") != std::string::npos, *c.crs_line != '\0');
        EXPECT_NE(text.find(c.crs_line), std::string::npos) << text;
        EXPECT_EQ(text.find("SourceData"), std::string::npos);
    }
}

// The points and faces of a 100,000-point survey (enough triangles that several threads mark
// the vertices) are the same bytes on every count of threads, in pieces that the stream takes
// whole.
TEST(LandXmlWriter, EveryThreadCountWritesTheSameBytes) {
    PointStore points;
    testing::FillStore(points, testing::UniformPoints(100000, 7, 512000.0, 4123000.0, 800, 600));
    TinState tin;
    Triangulate(points, tin);
    const std::vector<ContourPolyline> polylines;
    const RunResults results{points, tin, polylines, 5.0, 1.1, false, "big.csv", ""};
    // One options object serves every write below and only its thread count changes, so a
    // difference in the bytes can come only from the threading.
    LandXmlOptions options;
    StringStream one;
    WriteLandXml(results, options, one);
    size_t faces = 0;
    // Stepping one past each match keeps find from returning the same one again. The closing
    // bracket in "<F>" keeps "<Faces>" out of the count.
    for (size_t at = 0; (at = one.text.find("<F>", at)) != std::string::npos; ++at) ++faces;
    EXPECT_EQ(faces, tin.Triangles.size());
    for (const int threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        options.threads = threads;
        StringStream many;
        WriteLandXml(results, options, many);
        // Not EXPECT_EQ: gtest's difference of two texts of megabytes takes gigabytes.
        const auto [differs, _] =
            std::mismatch(one.text.begin(), one.text.end(), many.text.begin(), many.text.end());
        EXPECT_TRUE(many.text == one.text)
            << "first difference at byte " << differs - one.text.begin() << " of "
            << one.text.size() << " (" << many.text.size() << " written)";
        // About 200 KiB a write, not a line at a time.
        EXPECT_LT(many.writes, 100);
    }
}

TEST(AppendXmlText, EscapesWhatXmlReadsOtherwiseAndReplacesWhatItForbids) {
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    // Bytes that are not valid UTF-8 are expected to be taken one by one as Latin-1: F6 becomes C3
    // B6, and the cut-off pair E6 B8 becomes C3 A6 C2 B8. Characters XML forbids become U+FFFD,
    // the bytes EF BF BD. Literals are split before "and" because the letter a would otherwise be
    // read as part of the hex escape, and the zero byte is added separately because it would end a
    // plain literal.
    const Case cases[] = {
        {"plain", "site 12.csv", "site 12.csv"},
        {"markup", "a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e'f"},
        {"an entity's text stays text", "&amp;", "&amp;amp;"},
        {"tab, line feed, carriage return", "a\tb\nc\rd", "a&#9;b&#10;c&#13;d"},
        {"other control bytes", std::string("a\x01z\x1f", 4) + std::string(1, '\0'),
         "a\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"UTF-8 letters",
         "\xC3\x91"
         "and\xC3\xBA \xE6\xB8\xAC \xF0\x9F\x97\xBA",
         "\xC3\x91"
         "and\xC3\xBA \xE6\xB8\xAC \xF0\x9F\x97\xBA"},
        {"U+FFFE and U+FFFF", "\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a Latin-1 byte", "H\xF6he", "H\xC3\xB6he"},
        {"a truncated sequence", "\xE6\xB8", "\xC3\xA6\xC2\xB8"},
        {"an overlong slash", "\xC0\xAF", "\xC3\x80\xC2\xAF"},
        {"a surrogate", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},
        {"DEL and C1 controls are allowed", "\x7F\xC2\x85", "\x7F\xC2\x85"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts with a bare "<" to show that the function appends and leaves what is already in
        // the string unescaped.
        std::string out = "<";
        AppendXmlText(out, c.text);
        EXPECT_EQ(out, "<" + c.expected);
    }
}

TEST(EpsgCodeOf, TakesEpsgColonDigitsOnly) {
    struct Case {
        const char* crs;
        int code;
    };
    // 0 means "not an EPSG code", so EPSG:0 cannot be told from a refusal. The prefix matches in
    // either case, but blanks are not trimmed. Nine digits are the most accepted, and 999999999
    // still fits a 32-bit int, while ten digits may not.
    const Case cases[] = {{"EPSG:32611", 32611},
                          {"epsg:2229", 2229},
                          {"EpSg:4326", 4326},
                          {"EPSG:123456789", 123456789},
                          {"EPSG:0", 0},
                          {"EPSG:", 0},
                          {"EPSG:1234567890", 0},
                          {"EPSG: 4326", 0},
                          {"EPSG:4326 ", 0},
                          {"EPSG:43a6", 0},
                          {"ESRI:102003", 0},
                          {"+proj=utm", 0},
                          {"", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.crs);
        EXPECT_EQ(EpsgCodeOf(c.crs), c.code);
    }
}

TEST(SurfaceNameOf, ThePointsFilesNameWithoutItsFolder) {
    // A backslash separates folders only on Windows; elsewhere it is an ordinary character of a
    // file name, so the last row expects the whole path back.
    const bool backslash = std::filesystem::path::preferred_separator == '\\';
    struct Case {
        std::string path;
        std::string name;
    };
    const Case cases[] = {
        {"site.csv", "site.csv"},
        {"survey/2025/site.csv", "site.csv"},
        {"/dev/stdin", "stdin"},
        {"H\xC3\xB6he & <1>.csv", "H\xC3\xB6he & <1>.csv"},
        {"C:\\survey\\site.csv", backslash ? "site.csv" : "C:\\survey\\site.csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(SurfaceNameOf(c.path), c.name);
    }
}

// The export as a run's output: written with the drawing, or, when the run fails, not at all.
class LandXmlRun : public ::testing::Test {
  protected:
    // Each call has its own session, drawing system and export, so runs in one test share only the
    // folder and ui_. With no drawing path given, the drawing is expected beside the points file
    // under the same stem.
    RunOutcome Run(const std::string& csv, const std::string& landxml,
                   const std::string& drawing = "") {
        cad::DxfAutomationSystem system;
        // Declared before the hooks that point to it and alive until GenerateRun returns, since
        // the hooks hold only its address.
        LandXmlExport output(landxml, {});
        RunInputs inputs;
        inputs.csv_path = csv;
        inputs.output_path = drawing;
        RunHooks hooks;
        hooks.outputs = &output;
        // Cleared so that LastEvent cannot report a message left by an earlier run.
        ui_.events.clear();
        Session session;
        return GenerateRun(session, inputs, ui_, system, hooks);
    }
    std::string LastEvent() const { return ui_.events.empty() ? "" : ui_.events.back(); }

    ScratchFolder folder_;
    testing::RecordingUi ui_;
};

TEST_F(LandXmlRun, IsWrittenWithTheDrawing) {
    const std::string csv = folder_.Write(
        "site.csv", testing::CsvOf(testing::UniformPoints(200, 3, 512000, 4123000, 100, 100)));
    ASSERT_EQ(Run(csv, folder_.File("site.xml")), RunOutcome::kFinished) << LastEvent();
    // The exact listing also proves that no temporary file stays behind.
    EXPECT_EQ(folder_.Entries(), (std::vector<std::string>{"site.csv", "site.dxf", "site.xml"}));
    const std::string text = Read(folder_.File("site.xml"));
    EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LandXML ")) << text;
    EXPECT_NE(text.find("<Surface name=\"site.csv\">"), std::string::npos);
    EXPECT_TRUE(text.ends_with("</LandXML>\n"));
}

// A failed run keeps the LandXML an earlier run wrote, byte for byte, and a LandXML that cannot
// be written fails the run, which then keeps its old drawing too.
TEST_F(LandXmlRun, AFailedRunReplacesNothing) {
    const std::string csv = folder_.Write(
        "site.csv", testing::CsvOf(testing::UniformPoints(200, 3, 512000, 4123000, 100, 100)));
    // Neither text could come from a real export or drawing, so a single changed byte shows that
    // the run touched the file.
    const std::string landxml = folder_.Write("site.xml", "an earlier LandXML");
    const std::string drawing = folder_.Write("site.dxf", "an earlier drawing");

    struct Case {
        const char* what;
        std::string csv;
        std::string landxml;
        std::string drawing;
        std::string error;
    };
    // Two points cannot form a triangle, so this run gets as far as the export and is refused
    // there.
    const std::string two = folder_.Write("two.csv", "1,1,5\n2,2,6\n");
    // The first row gives the export a usable path and fails on the drawing, while the other rows
    // fail on the export with a usable drawing path, so both directions of all-or-nothing are
    // covered. Some messages end at the path, leaving the rest of the reason open.
    const Case cases[] = {
        {"the drawing cannot be saved", csv, landxml, folder_.File("missing/site.dxf"),
         "cannot save the drawing \"" + folder_.File("missing/site.dxf") + "\""},
        {"no triangle", two, landxml, drawing,
         "cannot write the LandXML \"" + landxml +
             "\": the TIN has no triangle, and a LandXML surface needs one"},
        {"the LandXML is the points file", csv, csv, drawing,
         "cannot write the LandXML \"" + csv + "\""},
        {"the LandXML is in a missing folder", csv, folder_.File("missing/site.xml"), drawing,
         "cannot write the LandXML \"" + folder_.File("missing/site.xml") + "\""},
    };
    // The cases share one folder and do not reset it, so each relies on the one before having
    // changed nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Run(c.csv, c.landxml, c.drawing), RunOutcome::kFailed);
        EXPECT_NE(LastEvent().find("error: " + c.error), std::string::npos) << LastEvent();
        EXPECT_EQ(Read(landxml), "an earlier LandXML");
        EXPECT_EQ(Read(drawing), "an earlier drawing");
        // The same four names after each case: no temporary file, and no "missing" folder created
        // on the way.
        EXPECT_EQ(folder_.Entries(),
                  (std::vector<std::string>{"site.csv", "site.dxf", "site.xml", "two.csv"}));
    }
}

}  // namespace
}  // namespace morvex::landxml
