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

// The message of the error that parsing `bytes` into `store` throws, or "(no error)".
std::string ParseError(std::string_view bytes, PointStore& store) {
    try {
        ParsePoints(bytes, "test.csv", store);
    } catch (const Error& error) {
        return error.what();
    }
    return "(no error)";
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

TEST(ParsePoints, ByteOrderMarkAtTheStartIsSkipped) {
    const std::string bom = "\xEF\xBB\xBF";
    const PointStore three = Parse(bom + "1,2,3\n4,5,6\n");
    ASSERT_EQ(three.PointCount(), 2);
    EXPECT_EQ(three.Name(1), "1");
    EXPECT_EQ(three[1].X, 1.0);
    const PointStore four = Parse(bom + "P1,1,2,3\n");
    ASSERT_EQ(four.PointCount(), 1);
    EXPECT_EQ(four.Name(1), "P1");
    // The mark is no line: a header after it is still line 1, the usual header.
    const PointStore header = Parse(bom + "Name,X,Y,Z\nP1,1,2,3\n");
    EXPECT_EQ(header.PointCount(), 1);
    EXPECT_TRUE(header.Report.OnlyHeader);
    EXPECT_EQ(Parse(bom).PointCount(), 0);
    EXPECT_EQ(Parse(bom + "\r\n").Report.Skipped, 0);
    // Only at the very start: elsewhere the bytes are characters of their field.
    const PointStore later = Parse("1,2,3\n" + bom + "P2,4,5,6\n");
    ASSERT_EQ(later.PointCount(), 2);
    EXPECT_EQ(later.Name(2), "\xC3\xAF\xC2\xBB\xC2\xBFP2");  // the bytes read as Windows-1252
    const PointStore twice = Parse(bom + bom + "P1,1,2,3\n");
    ASSERT_EQ(twice.PointCount(), 1);
    EXPECT_EQ(twice.Name(1), "\xC3\xAF\xC2\xBB\xC2\xBFP1");
}

// `text` (ASCII) as UTF-16 or UTF-32, little- or big-endian, without a byte-order mark.
std::string Wide(std::string_view text, int width, bool big_endian) {
    std::string bytes;
    for (const char c : text) {
        std::string unit(static_cast<size_t>(width), '\0');
        unit[big_endian ? unit.size() - 1 : 0] = c;
        bytes += unit;
    }
    return bytes;
}

TEST(ParsePoints, FilesThatAreNotTextAreRefusedWithWhatTheySeemToBe) {
    const std::string points = "Name,X,Y,Z\r\nP1,512000.5,4123000.25,97.3\r\nP2,1,2,3\r\n";
    const std::string utf16 =
        "\"test.csv\" seems to be UTF-16 text; save the points as UTF-8 or ANSI "
        "comma-separated text";
    const std::string utf32 =
        "\"test.csv\" seems to be UTF-32 text; save the points as UTF-8 or ANSI "
        "comma-separated text";
    // A zip archive's first entry header: signature, version, flags, method, time, date, CRC,
    // sizes, the name's length and the extra field's, then the name.
    const auto zip = [](const std::string& name, const std::string& data) {
        std::string entry("PK\x03\x04\x14\0\0\0\x08\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 26);
        entry += static_cast<char>(name.size());
        entry += std::string("\0\0\0", 3);
        return entry + name + data;
    };
    const std::string deflated("\x8d\x90\xcb\x01\xc3\0\xf7\x9b", 8);
    struct Case {
        const char* what;
        std::string bytes;
        std::string error;
    };
    const Case cases[] = {
        {"UTF-16 LE with its mark", "\xFF\xFE" + Wide(points, 2, false), utf16},
        {"UTF-16 BE with its mark", "\xFE\xFF" + Wide(points, 2, true), utf16},
        {"UTF-16 LE without a mark", Wide(points, 2, false), utf16},
        {"UTF-16 BE without a mark", Wide(points, 2, true), utf16},
        {"UTF-16 of a name in another alphabet",
         Wide("1,2,3\n", 2, false) + "\x1F\x04\x40\x04\x38\x04" + Wide(",4,5,6\n", 2, false),
         utf16},
        {"only a UTF-16 mark", "\xFF\xFE", utf16},
        {"UTF-32 LE with its mark", std::string("\xFF\xFE\0\0", 4) + Wide(points, 4, false), utf32},
        {"UTF-32 BE with its mark", std::string("\0\0\xFE\xFF", 4) + Wide(points, 4, true), utf32},
        {"UTF-32 LE without a mark", Wide(points, 4, false), utf32},
        {"UTF-32 BE without a mark", Wide(points, 4, true), utf32},
        {"an Excel workbook",
         zip("[Content_Types].xml", deflated) + zip("_rels/.rels", deflated) +
             zip("xl/workbook.xml", deflated),
         "\"test.csv\" seems to be an Excel workbook (zip), not comma-separated text"},
        {"an OpenDocument spreadsheet",
         zip("mimetype", "application/vnd.oasis.opendocument.spreadsheet") +
             zip("content.xml", deflated),
         "\"test.csv\" seems to be an OpenDocument spreadsheet (zip), not comma-separated text"},
        {"a zip archive of the points", zip("site.csv", deflated),
         "\"test.csv\" seems to be a zip archive, not comma-separated text"},
        {"an empty zip archive", std::string("PK\x05\x06", 4) + std::string(18, '\0'),
         "\"test.csv\" seems to be a zip archive, not comma-separated text"},
        {"an Excel 97-2003 workbook",
         std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0'),
         "\"test.csv\" seems to be an Excel 97-2003 workbook or another Office document, not "
         "comma-separated text"},
        {"a PDF document", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj\n",
         "\"test.csv\" seems to be a PDF document, not comma-separated text"},
        {"a NUL byte on line 3", std::string("1,2,3\r\n4,5,6\rP\0,7,8,9\n", 20),
         "\"test.csv\" seems to be a binary file, not comma-separated text: line 3 holds a NUL "
         "byte"},
        {"NUL bytes after a UTF-8 mark", std::string("\xEF\xBB\xBF\0\0\0\n1,2,3\n", 10),
         "\"test.csv\" seems to be a binary file, not comma-separated text: line 1 holds a NUL "
         "byte"},
        {"a NUL byte at the end of the first 8 KiB",
         std::string(8191, ' ') + std::string("\0\n1,2,3\n", 8),
         "\"test.csv\" seems to be a binary file, not comma-separated text: line 1 holds a NUL "
         "byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PointStore store = Parse("P,1,2,3,D\n");
        store.Report.Skipped = 7;
        EXPECT_EQ(ParseError(c.bytes, store), c.error);
        // Refused before anything is read: the store is as it was.
        EXPECT_EQ(store.PointCount(), 1);
        EXPECT_EQ(store.Name(1), "P");
        EXPECT_EQ(store.Report.Skipped, 7);
    }
}

// Only NUL bytes and signatures at the start tell a file that is not text: every other byte is
// a character of Windows-1252, so no text in that code page is refused, and a NUL byte past the
// first 8 KiB is a character of its field as before.
TEST(ParsePoints, Windows1252TextIsNeverTakenForAnotherFormat) {
    std::string every_byte;
    for (int b = 1; b < 256; ++b) every_byte += static_cast<char>(b);
    std::string random;
    uint64_t state = 7;
    for (int i = 0; i < 20000; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        random += static_cast<char>(1 + (state >> 33) % 255);
    }
    const std::string late_nul = std::string(8192, ' ') + "\n" + std::string("Z\0Z,1,2,3\n", 10);
    struct Case {
        const char* what;
        std::string bytes;
        int32_t points;
    };
    const Case cases[] = {
        {"every byte but NUL", every_byte + "\nP,1,2,3\n", 1},
        {"every byte but NUL, from 0x80 on",
         every_byte.substr(127) + every_byte.substr(0, 127) + "\nP,1,2,3\n", 1},
        {"random bytes but NUL", random, 0},
        {"a name of \xFF\xFF", "\xFF\xFF,1,2,3\n", 1},
        {"a name of \xFE", "\xFE,1,2,3\n", 1},
        {"a name starting PK", "PK,1,2,3\n", 1},
        {"a name starting %PDF", "%PDF,1,2,3\n", 1},
        {"Latin-1 names", "Caf\xE9,1,2,3\n\xD0\xCF\xE0,4,5,6\n", 2},
        {"a NUL byte past the first 8 KiB", late_nul, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PointStore store;
        EXPECT_EQ(ParseError(c.bytes, store), "(no error)");
        if (c.points > 0) {
            EXPECT_EQ(store.PointCount(), c.points);
        }
    }
    const PointStore late = Parse(late_nul);
    ASSERT_EQ(late.PointCount(), 1);
    EXPECT_EQ(late.Name(1), std::string("Z\0Z", 3));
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

// The plan coordinate farthest from 0 among the accepted points, for the message of a stage
// whose arithmetic it overflows; skipped lines and elevations do not count, the first of equals
// does.
TEST(ParsePoints, NotesTheLineOfThePlanCoordinateFarthestFromZero) {
    struct Case {
        const char* what;
        std::string csv;
        std::string text;
    };
    const Case cases[] = {
        {"a mistyped easting",
         "Name,X,Y,Z\nA,512000,4123000,97\nB,5120000000000000000000000,4123001,98\n",
         "the coordinate farthest from 0 is X = 5.12e+24, on line 3 of \"test.csv\""},
        {"a northing, negative", "1,2,3\n\n1,-4e200,3\n3,2e200,1\n",
         "the coordinate farthest from 0 is Y = -4e+200, on line 3 of \"test.csv\""},
        {"equals: the first", "5,-5,1\n-5,5,1\n",
         "the coordinate farthest from 0 is X = 5, on line 1 of \"test.csv\""},
        {"elevations and skipped lines do not count",
         "1,2,1e300\nP,1e400,1e300,3\n0,0,0\n1e300,2\nQ,\t1e300,1,2\n3,4,5\n",
         "the coordinate farthest from 0 is Y = 4, on line 6 of \"test.csv\""},
        {"after a byte-order mark",
         "\xEF\xBB\xBF"
         "7,1,1\n",
         "the coordinate farthest from 0 is X = 7, on line 1 of \"test.csv\""},
        {"no point", "X,Y,Z\n0,0,0\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FarthestCoordinateText(Parse(c.csv).Report), c.text);
    }
    // Each load notes its own.
    PointStore store = Parse("1e100,1,1\n");
    ParsePoints("1,2,3\n", "b.csv", store);
    EXPECT_EQ(FarthestCoordinateText(store.Report),
              "the coordinate farthest from 0 is Y = 2, on line 1 of \"b.csv\"");
    ParsePoints("X,Y,Z\n", "c.csv", store);
    EXPECT_EQ(FarthestCoordinateText(store.Report), "");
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

// Each point knows its line for messages: across a header, blank and skipped lines, every
// kind of line end and a byte-order mark; a later load starts again, super vertices have none.
TEST(ParsePoints, EachPointKeepsItsLine) {
    PointStore s;
    ParsePoints(
        "\xEF\xBB\xBFName,X,Y,Z\r\nA,1,2,3\r\nB,1,2,3\r\n\r\n  \rC,1,2,3\rD,x,2,3\n"
        "0,0,0\nE,1,2,3\nF,1,2,3\n1,2\nG,1,2,3",
        "a.csv", s);
    ASSERT_EQ(s.PointCount(), 6);
    const int64_t lines[] = {2, 3, 6, 9, 10, 12};
    for (int32_t i = 1; i <= 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.Line(i), lines[i - 1]);
    }
    s.Resize(9);
    EXPECT_EQ(s.Line(7), 0);
    ParsePoints("\n\nP,1,2,3\nQ,1,2,3\n", "b.csv", s);
    EXPECT_EQ(s.Line(1), 3);
    EXPECT_EQ(s.Line(2), 4);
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
