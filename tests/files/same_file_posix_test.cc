// When two paths name one file on a file system that tells names apart by case (the FAT and
// exFAT volumes that do not are tested in tests/volumes).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "files/output_commit.h"
#include "support/scratch_folder.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;

TEST(SameFile, IdentityAndSpelling) {
    testing::ScratchFolder folder;
    folder.Write("site.csv", "1,2,3\n");
    folder.Write("SITE.CSV", "4,5,6\n");
    fs::create_hard_link(folder.File("site.csv"), folder.File("linked.csv"));
    fs::create_symlink("site.csv", folder.File("pointer.csv"));
    fs::create_directory(folder.File("sub"));
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"site.csv", "site.csv", true},           {"site.csv", "sub/../site.csv", true},
        {"site.csv", "linked.csv", true},         {"site.csv", "pointer.csv", true},
        {"site.csv", "SITE.CSV", false},  // two files that differ by case
        {"site.dxf", "site.dxf", true},   // one name, not yet a file
        {"site.dxf", "SITE.DXF", false},  // this folder tells them apart
        {"site.dxf", "sub/site.dxf", false},      {"site.csv", "site.dxf", false},
        {"missing/a.dxf", "missing/a.dxf", true}, {"missing/a.dxf", "missing/A.dxf", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " ~ " + c.b);
        EXPECT_EQ(files::SameFile(folder.File(c.a), folder.File(c.b)), c.same);
        EXPECT_EQ(files::SameFile(folder.File(c.b), folder.File(c.a)), c.same);
    }
    EXPECT_FALSE(files::SameFile("", folder.File("site.csv")));
    // The probe that asks the folder about case leaves nothing behind.
    EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"SITE.CSV", "linked.csv", "pointer.csv",
                                                          "site.csv", "sub"}));
}

}  // namespace
}  // namespace morvex
