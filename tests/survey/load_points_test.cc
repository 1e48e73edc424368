#include "survey/load_points.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "util/error.h"

namespace morvex {
namespace {

PointStore Parse(std::string_view bytes) {
    PointStore store;
    ParsePoints(bytes, "test.csv", store);
    return store;
}

TEST(ParsePoints, LineShapes) {
    // Three-field lines are named by their number among the accepted points, not the line's.
    const PointStore s = Parse(
        "Name,X,Y,Z\n"       // header: not numeric, skipped
        "1,2\n"              // two fields: skipped
        "10,20,30\n"         // point 1, named "1"
        "P7, 11 , 21 ,31\n"  // four fields, spaces trimmed
        " A ,12,22,32, TREE \n"
        "B,13,23,33,POST,extra,more\n"
        "0,0,0\n"           // all zero: dropped
        "14,24,34\n"        // the fifth accepted point, named "5"
        "\"Q\",15,25,35\n"  // quotes stay in a name
        "R,\"16\",26,36\n"  // a quoted coordinate makes the line non-numeric
        "S,\t17,27,37\n");  // tabs are not trimmed
    ASSERT_EQ(s.PointCount(), 6);
    const std::vector<std::string> names{"1", "P7", "A", "B", "5", "\"Q\""};
    const std::vector<std::string> descs{"", "", "TREE", "POST", "", ""};
    for (int32_t i = 1; i <= 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.Name(i), names[i - 1]);
        EXPECT_EQ(s.Desc(i), descs[i - 1]);
        EXPECT_EQ(s[i].X, 9.0 + i);
        EXPECT_EQ(s[i].Y, 19.0 + i);
        EXPECT_EQ(s[i].Z, 29.0 + i);
    }
}

TEST(ParsePoints, ZeroCoordinatesAreDroppedOnlyWhenAllThreeAreZero) {
    const PointStore s = Parse("0,0,5\n1,0,0\n0,0,0\n-0,0.0,0e5\n0,1,0\n");
    ASSERT_EQ(s.PointCount(), 3);
    EXPECT_EQ(s[1].Z, 5.0);
    EXPECT_EQ(s[2].X, 1.0);
    EXPECT_EQ(s[3].Y, 1.0);
}

TEST(ParsePoints, LineEndsAreReadAlike) {
    for (const char* text : {"1,2,3\n4,5,6\n7,8,9", "1,2,3\r\n4,5,6\r\n7,8,9\r\n",
                             "1,2,3\r4,5,6\r7,8,9\r", "1,2,3\r\n4,5,6\r7,8,9\n\n\r\n"}) {
        SCOPED_TRACE(text);
        const PointStore s = Parse(text);
        ASSERT_EQ(s.PointCount(), 3);
        EXPECT_EQ(s[3].X, 7.0);
        EXPECT_EQ(s.Name(3), "3");
    }
}

TEST(ParsePoints, EmptyAndBlankFilesGiveNoPoints) {
    for (const char* text : {"", "\n", "   \r\n  \n", "\r\r\r"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        EXPECT_EQ(Parse(text).PointCount(), 0);
    }
}

TEST(ParsePoints, ByteOrderMarkBecomesPartOfTheFirstField) {
    const std::string bom = "\xEF\xBB\xBF";
    EXPECT_EQ(Parse(bom + "1,2,3\n4,5,6\n").PointCount(), 1);
    const PointStore s = Parse(bom + "P1,1,2,3\n");
    ASSERT_EQ(s.PointCount(), 1);
    EXPECT_EQ(s.Name(1), "\xC3\xAF\xC2\xBB\xC2\xBFP1");  // the three bytes read as Windows-1252
}

TEST(ParsePoints, NamesAreDecodedAsWindows1252) {
    const PointStore s = Parse("Caf\xE9,1,2,3,\x80 \x93quoted\x94\n\x81,4,5,6\n");
    ASSERT_EQ(s.PointCount(), 2);
    EXPECT_EQ(s.Name(1), "Caf\xC3\xA9");
    EXPECT_EQ(s.Desc(1), "\xE2\x82\xAC \xE2\x80\x9Cquoted\xE2\x80\x9D");
    EXPECT_EQ(s.Name(2), "\xC2\x81");
}

TEST(ParsePoints, NotNumbersSkipTheLine) {
    const PointStore s = Parse("a,nan,1,2\nb,inf,1,2\nc,1e400,1,2\nd,0x1,1,2\ne,1,2,3\n");
    ASSERT_EQ(s.PointCount(), 1);
    EXPECT_EQ(s.Name(1), "e");
}

TEST(ParsePoints, FieldCountLimit) {
    std::string line = "P,1,2,3";
    line.append(32767 - 4, ',');  // 32767 fields
    EXPECT_EQ(Parse(line + "\n").PointCount(), 1);
    try {
        Parse("9,9,9\n" + line + ",\n");  // 32768 fields on line 2
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "overflow: line 2 of \"test.csv\" has more than 32767 fields");
    }
}

TEST(ParsePoints, ALoadWithoutPointsKeepsTheEarlierEntries) {
    PointStore s;
    ParsePoints("P,1,2,3,D\nQ,4,5,6\n", "a.csv", s);
    s.Resize(5);  // as the triangulation does
    ParsePoints("nothing here\n", "b.csv", s);
    EXPECT_EQ(s.PointCount(), 0);
    EXPECT_EQ(s.Size(), 5);
    EXPECT_EQ(s[2].X, 4.0);
    ParsePoints("9,9,9\n", "c.csv", s);
    EXPECT_EQ(s.PointCount(), 1);
    EXPECT_EQ(s.Size(), 1);
    EXPECT_EQ(s.Desc(1), "");
}

TEST(ComputeExtents, MinimaAndMaxima) {
    PointStore s = Parse("5,-1,7\n-2,3,4\n1,10,-6\n");
    ComputeExtents(s);
    EXPECT_EQ(s.MinX, -2);
    EXPECT_EQ(s.MaxX, 5);
    EXPECT_EQ(s.MinY, -1);
    EXPECT_EQ(s.MaxY, 10);
    EXPECT_EQ(s.MinZ, -6);
    EXPECT_EQ(s.MaxZ, 7);

    PointStore one = Parse("3,4,5\n");
    ComputeExtents(one);
    EXPECT_EQ(one.MinX, one.MaxX);
    EXPECT_EQ(one.MinZ, 5);

    // No points: the extents keep their values.
    ParsePoints("", "empty.csv", one);
    ComputeExtents(one);
    EXPECT_EQ(one.MaxZ, 5);
}

}  // namespace
}  // namespace morvex
