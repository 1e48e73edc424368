/*
 * Checks how code table text becomes a lookup from a point's code to its kind, and how bad input
 * is refused. Two tests hand bytes straight to the parser with a made-up source name; the last
 * goes through a real file in a scratch folder. Refusals are compared as whole messages through
 * ErrorOf, whose "(no error)" also fails the comparison when a call wrongly succeeds.
 */
#include "strings/code_table.h"

#include <gtest/gtest.h>

#include <string>

#include "support/error_of.h"
#include "support/scratch_folder.h"

namespace morvex {
namespace {

TEST(ParseCodeTable, ReadsEntriesAndSkipsWhatIsNoEntry) {
    const CodeTable table = ParseCodeTable(
        "\xEF\xBB\xBF"
        " Code , KIND \r\n"  // the header, in any case
        "# kerbs and banks\r\n"
        "   # indented comment\r"
        "\n"
        "   \n"
        " kerb , breakline \n"
        "KERB,BreakLine\n"  // the same code and kind again
        "Bdy,boundary\n"
        "POND,hole\n"
        "TREE,point\n"
        "PENTE\xC9,breakline\n"  // Windows-1252, as the points are read
        "code,point\n",          // a header only as the first entry line
        "codes.csv");
    EXPECT_EQ(table.Source, "codes.csv");
    // KERB, BDY, POND, TREE, PENTE\xC9 and CODE: the repeated KERB line adds nothing, and the last
    // line counts because a header is recognised only before the first entry.
    EXPECT_EQ(table.Size(), 6u);
    // Codes match whole and in any case, so KER and KERB1 find nothing beside KERB. The byte C9 in
    // the input is looked up as its UTF-8 form, C3 89.
    const std::pair<const char*, std::optional<CodeKind>> lookups[] = {
        {"KERB", CodeKind::kBreakline}, {"kErB", CodeKind::kBreakline},
        {"BDY", CodeKind::kBoundary},   {"pond", CodeKind::kHole},
        {"tree", CodeKind::kPoint},     {"PENTE\xC3\x89", CodeKind::kBreakline},
        {"CODE", CodeKind::kPoint},     {"KERB1", std::nullopt},
        {"KER", std::nullopt},          {"", std::nullopt},
    };
    for (const auto& [code, kind] : lookups) {
        SCOPED_TRACE(code);
        EXPECT_EQ(table.Find(code), kind);
    }
}

TEST(ParseCodeTable, BadLinesAreRefusedWithTheirNumberAndText) {
    // Line numbers count blank lines, and a CR LF pair ends one line, not two. The UTF-16 case
    // passes its length of 8 because the string would otherwise end at the first zero byte, after
    // K.
    const std::pair<std::string, std::string> cases[] = {
        {"KERB,breakline\n\nEP,brkline\n",
         "unknown kind \"brkline\" on line 3 of \"codes.csv\" (EP,brkline); the kinds are "
         "breakline, boundary, hole and point"},
        {"KERB,\n",
         "unknown kind \"\" on line 1 of \"codes.csv\" (KERB,); the kinds are breakline, "
         "boundary, hole and point"},
        {"code,kind\nKERB\n",
         "line 2 of \"codes.csv\" (KERB) has 1 field; a line of the code table is code,kind"},
        {"KERB,breakline,kerb lip\n",
         "line 1 of \"codes.csv\" (KERB,breakline,kerb lip) has 3 fields; a line of the code "
         "table is code,kind"},
        {"KERB;breakline\n",
         "line 1 of \"codes.csv\" (KERB;breakline) has 1 field; a line of the code table is "
         "code,kind"},
        {" ,hole\n", "line 1 of \"codes.csv\" (,hole) has no code"},
        {"KERB LIP,breakline\n",
         "code \"KERB LIP\" on line 1 of \"codes.csv\" is more than one word; a code is the "
         "first word of a point's description"},
        {"KERB,breakline\r\nEP,breakline\r\nkerb,hole\r\n",
         "code \"kerb\" on line 3 of \"codes.csv\" is a hole, but line 1 made it a breakline"},
        {std::string("\xFF\xFEK\0,\0h\0", 8),
         "\"codes.csv\" seems to be UTF-16 text; save the code table as UTF-8 or ANSI "
         "comma-separated text"},
    };
    for (const auto& [bytes, expected] : cases) {
        SCOPED_TRACE(bytes);
        EXPECT_EQ(testing::ErrorOf([&] { ParseCodeTable(bytes, "codes.csv"); }), expected);
    }
}

TEST(LoadCodeTable, ReadsAFileAndRefusesWhatIsNoFile) {
    testing::ScratchFolder folder;
    const std::string path = folder.Write("morvex-codes.csv", "KERB,breakline\n");
    const CodeTable table = LoadCodeTable(path);
    EXPECT_EQ(table.Find("kerb"), CodeKind::kBreakline);
    EXPECT_EQ(table.Source, path);

    const std::string here = testing::PathUtf8(folder.path());
    EXPECT_EQ(testing::ErrorOf([&] { LoadCodeTable(here); }),
              "cannot open \"" + here + "\": Is a directory");
    // Only the start of the message is compared; the reason that follows is left open.
    EXPECT_NE(testing::ErrorOf([&] {
                  LoadCodeTable(folder.File("none.csv"));
              }).find("cannot open \"" + folder.File("none.csv") + "\": "),
              std::string::npos);
}

}  // namespace
}  // namespace morvex
