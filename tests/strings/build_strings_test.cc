/*
 * Checks how point descriptions are joined into strings (breaklines, boundaries and holes), how
 * these are reported and which are refused. Most tests turn a list of descriptions into a small
 * points file, parse it into a store, run BuildStrings on it with one shared code table, and
 * compare the text of the result. Points are numbered from 1 in file order, and these numbers are
 * what the expected texts list. The last test does the same with the sample files on disk,
 * comparing the coded copy with the plain one.
 */
#include "strings/build_strings.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/error_of.h"
#include "survey/load_points.h"

namespace morvex {
namespace {

// WALL9 is listed without its stem, so WALL alone matches nothing and gives plain points. Changing
// an entry here changes the expected results of nearly all tests below.
constexpr std::string_view kTable =
    "code,kind\n"
    "KERB,breakline\n"
    "EP,breakline\n"
    "BDY,boundary\n"
    "POND,hole\n"
    "TREE,point\n"
    "KERB2,point\n"  // an exact entry: KERB2 is a plain point, KERB1 and KERB3 are strings
    "BM,point\n"     // BM1, BM2 are plain points through their stem
    "WALL9,breakline\n";

// A points file with a header, then the point Pk on line k + 1 with the k-th description.
PointStore Coded(const std::vector<std::string>& descriptions) {
    std::string csv = "Name,X,Y,Z,Description\n";
    for (size_t k = 0; k < descriptions.size(); ++k) {
        const std::string n = std::to_string(k + 1);
        // X is the point's own number, so no two points coincide. The description goes in
        // unquoted, so a case must not hold a comma; a tab is fine and one case uses it.
        csv += "P" + n + "," + n + ",0,100," + descriptions[k] + "\n";
    }
    PointStore store;
    ParsePoints(csv, "site.csv", store);
    // A line that gave no point would shift the numbers of all later points, so the expected lists
    // would fail for the wrong reason. Points with an empty description count too.
    EXPECT_EQ(store.PointCount(), static_cast<int32_t>(descriptions.size()));
    return store;
}

// The dump of the strings and then their notes, one a line.
std::string Built(const std::vector<std::string>& descriptions) {
    const PointStore store = Coded(descriptions);
    const Strings strings = BuildStrings(store, ParseCodeTable(kTable, "codes.csv"));
    // Each string is one line: kind, code, open or closed, number of points, then the point
    // numbers. "breakline,KERB,open,3,1,2,3" is an open breakline through points 1, 2 and 3.
    std::string text = DumpStrings(strings);
    for (const std::string& note : strings.Notes) text += note + "\n";
    return text;
}

TEST(BuildStrings, Rules) {
    struct Case {
        const char* what;
        std::vector<std::string> descriptions;
        std::string expected;
    };
    const Case cases[] = {
        {"a code of the table, free text after it",
         {"KERB top of kerb", "KERB", "KERB"},
         "breakline,KERB,open,3,1,2,3\n"},
        {"codes not in the table, empty descriptions and plain-point kinds make no string",
         {"TOPO", "", "TREE", "TREE", "FOO1", "123", "7"},
         ""},
        {"a numbered stem makes one string a number; the stem alone is another",
         {"EP1", "EP2", "EP", "EP1", "EP2", "EP"},
         "breakline,EP1,open,2,1,4\n"
         "breakline,EP2,open,2,2,5\n"
         "breakline,EP,open,2,3,6\n"},
        {"the digits are text: EP01 and EP1 are two strings",
         {"EP01", "EP1", "EP01", "EP1"},
         "breakline,EP01,open,2,1,3\n"
         "breakline,EP1,open,2,2,4\n"},
        {"an exact entry wins over its stem, a stem of kind point gives plain points",
         {"KERB1", "KERB2", "KERB1", "KERB2", "BM1", "BM1", "WALL9", "WALL9", "WALL", "WALL"},
         "breakline,KERB1,open,2,1,3\n"
         "breakline,WALL9,open,2,7,8\n"},
        {"codes and commands in any case; the code as written at the first point",
         {"kerb", "Kerb", "KERB st", "kErB", "kerb End", "KERB", "KERB", "kerb clo"},
         "breakline,kerb,open,2,1,2\n"
         "breakline,KERB,open,3,3,4,5\n"
         "breakline,KERB,closed,3,6,7,8\n"},
        {"ST ends the open string before this point and starts a new one at it",
         {"KERB ST", "KERB", "KERB ST", "KERB", "KERB"},
         "breakline,KERB,open,2,1,2\n"
         "breakline,KERB,open,3,3,4,5\n"},
        {"END ends the string after this point",
         {"KERB", "KERB END", "KERB", "KERB"},
         "breakline,KERB,open,2,1,2\n"
         "breakline,KERB,open,2,3,4\n"},
        {"CLO closes back to the first point and ends the string",
         {"KERB", "KERB", "KERB CLO", "KERB", "KERB"},
         "breakline,KERB,closed,3,1,2,3\n"
         "breakline,KERB,open,2,4,5\n"},
        {"CLO on two points closes nothing", {"KERB", "KERB CLO"}, "breakline,KERB,open,2,1,2\n"},
        {"boundaries and holes close without CLO",
         {"BDY", "POND", "BDY", "POND", "BDY", "POND", "POND END", "BDY CLO"},
         "boundary,BDY,closed,4,1,3,5,8\n"
         "hole,POND,closed,4,2,4,6,7\n"},
        {"a command only as the second word, and only as a whole word",
         {"KERB STOP", "KERB ENDS", "KERB x END", "KERB", "KERB\tEND", "KERB", "KERB"},
         "breakline,KERB,open,5,1,2,3,4,5\n"
         "breakline,KERB,open,2,6,7\n"},
        {"interleaved strings join in file order, each of its own code",
         {"EP1", "KERB1", "TOPO", "EP2", "EP1", "KERB1", "EP2 END", "EP1", "TOPO", "KERB1"},
         "breakline,EP1,open,3,1,5,8\n"
         "breakline,KERB1,open,3,2,6,10\n"
         "breakline,EP2,open,2,4,7\n"},
        {"a command on a plain point is free text", {"TREE ST", "TOPO END", "KERB2 CLO"}, ""},
        {"a breakline of one point is left out with a note, once a string",
         {"KERB1", "EP", "EP", "KERB3", "EP ST", "KERB3 END", "KERB3", "EP END"},
         "breakline,EP,open,2,2,3\n"
         "breakline,KERB3,open,2,4,6\n"
         "breakline,EP,open,2,5,8\n"
         "breakline KERB1 has only one point (\"P1\", line 2); it is left out\n"
         "breakline KERB3 has only one point (\"P7\", line 8); it is left out\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Built(c.descriptions), c.expected);
    }
}

TEST(BuildStrings, EachStringKeepsTheLineOfItsFirstPoint) {
    // Lines 1 and 3 give no point: a header and a comment line.
    PointStore store;
    ParsePoints(
        "Name,X,Y,Z,Description\nA,1,0,0,EP\nnote\nB,2,0,0,KERB\n\nC,3,0,0,EP\n"
        "D,4,0,0,KERB\n",
        "site.csv", store);
    const Strings strings = BuildStrings(store, ParseCodeTable(kTable, "codes.csv"));
    ASSERT_EQ(strings.List.size(), 2u);
    EXPECT_EQ(strings.List[0].Line, 2);
    EXPECT_EQ(strings.List[1].Line, 4);
    EXPECT_EQ(strings.List[0].Kind, CodeKind::kBreakline);
}

TEST(BuildStrings, AnEnclosingStringOfFewerThanThreePointsIsRefused) {
    // Too few points in a boundary or hole is an error, while a lone breakline point only earns a
    // note. In the last case the boundary ends at point 3 and POND1 only at point 4, but POND1
    // began at point 1 and so is the one named. The message keeps the code as written, as with
    // pond7.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"BDY", "TOPO", "BDY"},
         "boundary BDY has only 2 points (\"P1\", line 2; \"P3\", line 4); a boundary needs at "
         "least 3"},
        {{"KERB", "KERB", "pond7", "BDY", "BDY", "BDY"},
         "hole pond7 has only 1 point (\"P3\", line 4); a hole needs at least 3"},
        // The first such string in the file is named, though it ended later.
        {{"POND1", "BDY", "BDY END", "POND1"},
         "hole POND1 has only 2 points (\"P1\", line 2; \"P4\", line 5); a hole needs at least 3"},
    };
    for (const auto& [descriptions, expected] : cases) {
        SCOPED_TRACE(expected);
        const PointStore store = Coded(descriptions);
        // Parsed outside the lambda, so that only an error from BuildStrings itself can match the
        // expected text.
        const CodeTable table = ParseCodeTable(kTable, "codes.csv");
        EXPECT_EQ(testing::ErrorOf([&] { BuildStrings(store, table); }), expected);
    }
}

TEST(BuildStrings, SuperVerticesAreNoPoints) {
    PointStore store = Coded({"KERB", "KERB"});
    // Entries 3 to 5 now exist in the store without being survey points; the string must still end
    // at point 2.
    store.Resize(5);  // as the triangulation appends its three vertices
    const Strings strings = BuildStrings(store, ParseCodeTable(kTable, "codes.csv"));
    EXPECT_EQ(DumpStrings(strings), "breakline,KERB,open,2,1,2\n");
}

TEST(StringsReport, CountsInTheSingularForOne) {
    struct Case {
        std::vector<std::string> descriptions;
        std::string expected;
    };
    // An open string of n points has n - 1 segments and a closed one n. The third case gives 3 + 4
    // + 3 = 10. The fourth gives four closed strings of 3, then 1 for EP1 and 2 for EP2, 15 in
    // all; the lone KERB1 is left out and counts neither as a breakline nor as a segment.
    const Case cases[] = {
        {{}, "strings: 0 breaklines, 0 boundaries, 0 holes, 0 segments (code table codes.csv)"},
        {{"KERB", "KERB"},
         "strings: 1 breakline, 0 boundaries, 0 holes, 1 segment (code table codes.csv)"},
        // Closed strings have a segment back to the first point.
        {{"BDY", "BDY", "BDY", "POND", "POND", "POND", "POND", "KERB", "KERB", "KERB CLO"},
         "strings: 1 breakline, 1 boundary, 1 hole, 10 segments (code table codes.csv)"},
        {{"BDY1", "BDY1", "BDY1", "BDY2", "BDY2", "BDY2", "POND1", "POND1", "POND1", "POND2",
          "POND2", "POND2", "EP1", "EP1", "EP2", "EP2", "EP2", "KERB1"},
         "strings: 2 breaklines, 2 boundaries, 2 holes, 15 segments (code table codes.csv)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const PointStore store = Coded(c.descriptions);
        EXPECT_EQ(StringsReport(BuildStrings(store, ParseCodeTable(kTable, "codes.csv"))),
                  c.expected);
    }
}

// The coded copy of the sample: the same points, and each line that a code runs along is one
// string of its own: the road's lines one point a cross-section, the stream either side of the
// road, none of one point.
TEST(CodedSample, EachCodedLineIsOneString) {
    PointStore plain, coded;
    ParsePoints(ReadWholeFile(MORVEX_SAMPLE), "SampleG.scv", plain);
    const std::string data = std::string(MORVEX_SOURCE_DIR) + "/data/";
    ParsePoints(ReadWholeFile(data + "SampleG-coded.csv"), "SampleG-coded.csv", coded);
    // Must hold before the loop, which reads both stores by the same point number. Coordinates are
    // then compared exactly, since both files should hold the same values.
    ASSERT_EQ(coded.PointCount(), plain.PointCount());
    for (int32_t i = 1; i <= plain.PointCount(); ++i) {
        ASSERT_EQ(coded.Name(i), plain.Name(i));
        ASSERT_EQ(coded[i].X, plain[i].X);
        ASSERT_EQ(coded[i].Y, plain[i].Y);
        ASSERT_EQ(coded[i].Z, plain[i].Z);
    }
    const Strings strings = BuildStrings(coded, LoadCodeTable(data + "SampleG-codes.csv"));
    EXPECT_TRUE(strings.Notes.empty());
    size_t centre = 0;
    // Counts the centre line's points, one for each cross-section, which is the length expected of
    // every other road line.
    for (int32_t i = 1; i <= plain.PointCount(); ++i) centre += plain.Desc(i) == "CL";
    std::set<std::string> codes;
    for (const PointString& s : strings.List) {
        SCOPED_TRACE(s.Code);
        codes.insert(s.Code);
        EXPECT_EQ(s.Kind, CodeKind::kBreakline);
        EXPECT_FALSE(s.Closed);
        // The stream does not have a point at each cross-section, so its strings may have another
        // length.
        if (!s.Code.starts_with("STREAM")) {
            EXPECT_EQ(s.Points.size(), centre);
        }
        for (const int32_t entry : s.Points) {
            // The coded copy may only add to the plain description, as EP becomes EP1 or EP2, so a
            // point that strayed into another line's string shows up here.
            EXPECT_TRUE(s.Code.starts_with(plain.Desc(entry))) << plain.Desc(entry);
        }
    }
    EXPECT_EQ(codes, (std::set<std::string>{"CL", "EP1", "EP2", "SH1", "SH2", "TOE1", "TOE2",
                                            "STREAM1", "STREAM2"}));
}

}  // namespace
}  // namespace morvex
