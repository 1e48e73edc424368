// Reading a points file through the Win32 API: the system's texts for a missing file and a
// folder, and a file that another program holds open for writing.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "support/error_of.h"
#include "support/recording_ui.h"
#include "support/scratch_folder.h"
#include "survey/load_points.h"
#include "util/error.h"
#include "util/utf16.h"

namespace morvex {
namespace {

std::string ErrorText(const std::string& path) {
    PointStore store;
    testing::RecordingUi ui;
    return testing::ErrorOf([&] { LoadPoints(path, store, ui); });
}

TEST(ReadWholeFileWindows, MissingFileAndFolderNameThePathAndTheReason) {
    testing::ScratchFolder folder;
    const std::string missing = folder.File("fehlt ö.csv");
    const std::string text = ErrorText(missing);
    EXPECT_EQ(text.rfind("cannot open \"" + missing + "\": ", 0), 0u) << text;
    EXPECT_GT(text.size(), ("cannot open \"" + missing + "\": ").size()) << text;
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(ErrorText(folder.File("")),
              "cannot open \"" + folder.File("") + "\": Is a directory");
}

TEST(ReadWholeFileWindows, AFileOpenForWritingElsewhereIsRead) {
    testing::ScratchFolder folder;
    const std::string path = folder.Write("offen.csv", "1,2,3\n4,5,6\n");
    const std::u16string wide = Utf8ToUtf16(path);
    const HANDLE writer = ::CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()),
                                        GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadWholeFile(path), "1,2,3\n4,5,6\n");
    ::CloseHandle(writer);
}

}  // namespace
}  // namespace morvex
