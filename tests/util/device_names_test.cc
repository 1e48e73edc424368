/*
 * Looks for a reserved Windows device name in the last component of a path. One table drives both
 * functions: the stem must come back spelled as in the path, and the yes-or-no answer must agree
 * with whether that stem is empty.
 */
#include "util/device_names.h"

#include <gtest/gtest.h>

#include <string>

namespace morvex {
namespace {

TEST(WindowsDeviceNames, ReservedStemsInAnyCaseWithAnyExtension) {
    struct Case {
        const char* path;
        const char* stem;  // empty: no device name
    };
    // The stem ends at the first dot or colon, less any spaces before it: "aux .csv" gives "aux".
    // A leading space counts as part of the name, so " aux.csv" is ordinary. CONIN$ is stricter
    // than AUX: a real extension, as in "conin$.csv", makes it ordinary.
    const Case cases[] = {
        {"aux.csv", "aux"},
        {"AUX", "AUX"},
        {"Con.txt", "Con"},
        {"prn.tar.gz", "prn"},
        {"nul", "nul"},
        {"NuL.", "NuL"},
        {"aux...", "aux"},
        {"aux  ", "aux"},
        {"aux .csv", "aux"},
        {"aux. .", "aux"},
        {"aux:stream", "aux"},
        {"com1.csv", "com1"},
        {"COM9", "COM9"},
        {"com0.csv", "com0"},
        {"LPT1", "LPT1"},
        {"lpt0.txt", "lpt0"},
        {"com\xC2\xB9.csv", "com\xC2\xB9"},  // COM¹
        {"LPT\xC2\xB2", "LPT\xC2\xB2"},
        {"lpt\xC2\xB3.x", "lpt\xC2\xB3"},
        {"CONIN$", "CONIN$"},
        {"conout$.", "conout$"},
        // The last component counts, whatever the folders are called.
        {"C:\\survey\\aux.csv", "aux"},
        {"survey/nul.csv", "nul"},
        {"\\\\server\\share\\con", "con"},
        {"C:aux.csv", "aux"},
        {"aux\\site.csv", ""},
        {"con/site.csv", ""},
        // Names that only look like one.
        {"", ""},
        {"auxiliary.csv", ""},
        {"aux1.csv", ""},
        {"xaux.csv", ""},
        {" aux.csv", ""},
        {"com.csv", ""},
        {"com10.csv", ""},
        {"comA.csv", ""},
        {"lpt\xC2\xB4.csv", ""},  // an acute accent, no digit
        {"com\xC2\xB9\xC2\xB9", ""},
        {"con_site.csv", ""},
        {"conin$.csv", ""},
        {"site.csv", ""},
        {"site.aux", ""},
        {"site.csv:aux", ""},  // a stream called aux of site.csv
        {"C:\\", ""},
        {"C:", ""},
        {"survey/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(std::string(WindowsDeviceStem(c.path)), c.stem);
        // Building a string compares the characters; two bare char pointers would compare
        // addresses.
        EXPECT_EQ(IsWindowsDeviceName(c.path), std::string(c.stem) != "");
    }
}

}  // namespace
}  // namespace morvex
