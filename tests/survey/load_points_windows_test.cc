// Reading a points file through the Win32 API: the system's texts for a missing file and a
// folder, a file that another program holds open for writing or changes while it is read, and
// the reserved device names.

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <utility>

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

// A reserved name is a device in every folder: opening aux.csv would open the port and the
// read would wait forever. The name is refused before anything is opened.
TEST(ReadWholeFileWindows, DeviceNamesAreRefusedBeforeOpening) {
    testing::ScratchFolder folder;
    const std::pair<const char*, const char*> names[] = {
        {"aux.csv", "aux"},          {"CON", "CON"},     {"nul.txt", "nul"}, {"Com1.csv", "Com1"},
        {"lpt9.points.csv", "lpt9"}, {"prn .csv", "prn"}};
    for (const auto& [name, stem] : names) {
        SCOPED_TRACE(name);
        const std::string path = folder.File(name);
        EXPECT_EQ(ErrorText(path),
                  "cannot open \"" + path + "\": \"" + stem + "\" is a device name on Windows");
    }
    // A name that only begins like one is an ordinary file.
    EXPECT_EQ(ReadWholeFile(folder.Write("auxiliary.csv", "1,2,3\n")), "1,2,3\n");
}

HANDLE OpenForWriting(const std::string& path) {
    const std::u16string wide = Utf8ToUtf16(path);
    return ::CreateFileW(reinterpret_cast<const wchar_t*>(wide.c_str()), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Another program changes the file after the last read and before the last look at it.
TEST(ReadWholeFileWindows, AFileChangedWhileItWasReadIsRefused) {
    testing::ScratchFolder folder;
    const std::string path = folder.Write("site.csv", "1,2,3\n4,5,6\n");
    struct Case {
        const char* what;
        std::function<void(HANDLE)> change;
    };
    const Case cases[] = {
        {"a line appended",
         [](HANDLE file) {
             ::SetFilePointer(file, 0, nullptr, FILE_END);
             DWORD written = 0;
             ASSERT_TRUE(::WriteFile(file, "7,8,9\n", 6, &written, nullptr));
         }},
        {"only its last-write time changed, by 100 ns",
         [](HANDLE file) {
             FILETIME written{};
             ASSERT_TRUE(::GetFileTime(file, nullptr, nullptr, &written));
             ULARGE_INTEGER time{};
             time.LowPart = written.dwLowDateTime;
             time.HighPart = written.dwHighDateTime;
             ++time.QuadPart;
             written.dwLowDateTime = time.LowPart;
             written.dwHighDateTime = time.HighPart;
             ASSERT_TRUE(::SetFileTime(file, nullptr, nullptr, &written));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HANDLE writer = OpenForWriting(path);
        ASSERT_NE(writer, INVALID_HANDLE_VALUE);
        ReadHooks hooks;
        hooks.after_read = [&] { c.change(writer); };
        EXPECT_EQ(testing::ErrorOf([&] { ReadWholeFile(path, hooks); }),
                  "the points file \"" + path +
                      "\" changed while it was read; run again once it is complete");
        ::CloseHandle(writer);
    }
    bool called = false;
    ReadHooks hooks;
    hooks.after_read = [&] { called = true; };
    EXPECT_EQ(ReadWholeFile(path, hooks).substr(0, 12), "1,2,3\n4,5,6\n");
    EXPECT_TRUE(called);
}

}  // namespace
}  // namespace morvex
