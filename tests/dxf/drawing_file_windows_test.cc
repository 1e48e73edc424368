// The crash-safe save through the Win32 API: the previous drawing kept as the backup, a failure
// at any step leaving the old files as they were with no temporary file behind, and the
// system's refusals (a drawing another program holds open, a read-only drawing) reported with
// the path.

#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cad/dxf/drawing_file.h"
#include "cad/dxf/dxf_writer.h"
#include "dxf/dxf_test_support.h"
#include "support/error_of.h"
#include "util/error.h"
#include "util/utf16.h"

namespace morvex::cad {
namespace {

using testing::ReadFile;
using testing::ScratchFolder;

// Two drawings made here differ only in the z of their points, so comparing a file's whole text
// with Text(Drawing(z)) tells which save it came from.
DxfDrawing Drawing(double z) {
    DxfDrawing drawing;
    for (int i = 0; i < 20000; ++i) {  // more than one buffer of the writer
        drawing.AddPoint({512000.0 + i, 4123000.0 + i, z});
        drawing.SetOpenLayer("POINT");
    }
    return drawing;
}

// Runs the same writer into memory, which gives the bytes a save should leave on disk; the tests
// compare against these and not against a stored sample.
std::string Text(const DxfDrawing& drawing) {
    StringSink sink;
    WriteDxf(drawing, sink);
    return sink.text;
}

// With null faults the save runs undisturbed. The notes that SaveDxfFile returns are dropped here,
// so a test that checks them calls SaveDxfFile itself.
std::string ErrorOf(const DxfDrawing& drawing, const std::string& path,
                    const SaveFaults* faults = nullptr) {
    return testing::ErrorOf([&] { SaveDxfFile(drawing, path, faults); });
}

// wchar_t is 16 bits on Windows, so copying unit by unit keeps UTF-16 intact, surrogate pairs
// included: the two UTF-8 bytes of "ä" become the single unit 0x00E4.
std::wstring Wide(const std::string& path) {
    const std::u16string wide = Utf8ToUtf16(path);
    return std::wstring(wide.begin(), wide.end());
}

TEST(SaveDxfFileWindows, KeepsThePreviousDrawingAsBackup) {
    ScratchFolder folder;
    const std::string path = folder.File("Lageplan ä.dxf");
    const DxfDrawing first = Drawing(1.0), second = Drawing(2.0), third = Drawing(3.0);
    SaveDxfFile(first, path);
    // Nothing was there to back up, so the first save leaves one name; a forgotten temporary file
    // would show up here too.
    EXPECT_EQ(folder.Entries(), std::vector<std::string>{"Lageplan ä.dxf"});
    SaveDxfFile(second, path);
    SaveDxfFile(third, path);
    EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"Lageplan ä.bak", "Lageplan ä.dxf"}));
    // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing two drawings of 20000
    // points each.
    EXPECT_TRUE(ReadFile(path) == Text(third));
    // The backup goes back one save only: the second save kept drawing 1 here, and the third
    // replaced it with drawing 2.
    EXPECT_TRUE(ReadFile(folder.File("Lageplan ä.bak")) == Text(second));
}

// A failure at any step leaves the drawing and its backup as they were and no temporary file
// behind: a backup already moved into place is put back when the drawing's own move fails.
TEST(SaveDxfFileWindows, AFailureAtAnyStepLeavesTheOldFilesIntact) {
    struct Case {
        SaveStep step;
        const char* failure;  // the message's start, before the path
        const char* file;     // the file it names
    };
    // The two steps that deal with the older backup name site.bak in their message; a failure at
    // the others names the drawing.
    const Case cases[] = {
        {SaveStep::kCreateTemporary, "cannot save the drawing", "site.dxf"},
        {SaveStep::kWrite, "cannot save the drawing", "site.dxf"},
        {SaveStep::kSyncFile, "cannot save the drawing", "site.dxf"},
        {SaveStep::kCloseFile, "cannot save the drawing", "site.dxf"},
        {SaveStep::kLinkOld, "cannot save the drawing", "site.dxf"},
        {SaveStep::kKeepUndo, "cannot save the drawing's backup", "site.bak"},
        {SaveStep::kRenameBackup, "cannot save the drawing's backup", "site.bak"},
        {SaveStep::kReplace, "cannot save the drawing", "site.dxf"},
    };
    const std::string old_text = Text(Drawing(1.0));
    const DxfDrawing new_drawing = Drawing(2.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        // Each case gets its own folder, so files left by one failing case cannot change the
        // result of the next.
        ScratchFolder folder;
        const std::string path = folder.File("site.dxf");
        SaveDxfFile(Drawing(1.0), path);
        // The older backup begins as our drawings do, so the save may replace it. A file with
        // another start would be kept and the previous drawing would go to site.bak.1, leaving
        // nothing to put back.
        const std::string older_backup = std::string(kOurDrawingStart) + "an older backup";
        testing::WriteFile(folder.File("site.bak"), older_backup);
        SaveFaults faults;
        // The hook is asked before each step: 0 lets the step run, an errno value makes it fail
        // with that error. For kWrite this already stops the first buffer.
        faults.before = [&c](SaveStep step) { return step == c.step ? ENOSPC : 0; };
        EXPECT_EQ(
            ErrorOf(new_drawing, path, &faults),
            std::string(c.failure) + " \"" + folder.File(c.file) + "\": " + std::strerror(ENOSPC));
        EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"site.bak", "site.dxf"}));
        EXPECT_TRUE(ReadFile(path) == old_text);
        EXPECT_EQ(ReadFile(folder.File("site.bak")), older_backup);
    }
}

TEST(SaveDxfFileWindows, ADrawingOpenInAnotherProgramIsNotReplaced) {
    ScratchFolder folder;
    const std::string path = folder.File("site.dxf");
    SaveDxfFile(Drawing(1.0), path);
    // Another program (a CAD application) holds the drawing open and lets nobody delete it.
    const HANDLE holder = ::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null. Without a held handle the
    // save would go through and the test would show nothing.
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    // The message is stored so that the handle can be closed before the checks read the file.
    const std::string error = ErrorOf(Drawing(2.0), path);
    ::CloseHandle(holder);
    // rfind from position 0 can match only at the start, so 0 means the message begins with this
    // text. The reason after the colon is the system's and is left open.
    EXPECT_EQ(error.rfind("cannot save the drawing \"" + path + "\": ", 0), 0u) << error;
    EXPECT_TRUE(ReadFile(path) == Text(Drawing(1.0)));
    EXPECT_EQ(folder.Entries(), std::vector<std::string>{"site.dxf"});
}

TEST(SaveDxfFileWindows, AReadOnlyDrawingOrAFolderIsNotReplaced) {
    ScratchFolder folder;
    const std::string path = folder.File("site.dxf");
    SaveDxfFile(Drawing(1.0), path);
    // The attribute is taken off again after the refused save, because DeleteFileW refuses a
    // read-only file.
    ASSERT_TRUE(::SetFileAttributesW(Wide(path).c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(ErrorOf(Drawing(2.0), path),
              "cannot save the drawing \"" + path + "\": it is read-only");
    ::SetFileAttributesW(Wide(path).c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(ReadFile(path) == Text(Drawing(1.0)));
    ASSERT_TRUE(::CreateDirectoryW(Wide(folder.File("plans.dxf")).c_str(), nullptr));
    EXPECT_EQ(ErrorOf(Drawing(2.0), folder.File("plans.dxf")),
              "cannot save the drawing \"" + folder.File("plans.dxf") +
                  "\": it is a folder, not a regular file");
    // Neither refusal left a backup or a temporary file: there is no site.bak and no plans.bak.
    EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"plans.dxf", "site.dxf"}));
}

TEST(SaveDxfFileWindows, ABackupThatIsNotOursIsKept) {
    ScratchFolder folder;
    const std::string path = folder.File("site.dxf");
    SaveDxfFile(Drawing(1.0), path);
    // This text lacks the start of our drawings, so the save must leave it alone and find another
    // name for the previous drawing.
    testing::WriteFile(folder.File("site.bak"), "the surveyor's own notes");
    const std::vector<std::string> notes = SaveDxfFile(Drawing(2.0), path);
    EXPECT_EQ(notes, std::vector<std::string>{
                         "\"" + folder.File("site.bak") +
                         "\" is not a drawing of this program and was kept; the previous drawing "
                         "was kept as \"" +
                         folder.File("site.bak") + ".1\""});
    EXPECT_EQ(ReadFile(folder.File("site.bak")), "the surveyor's own notes");
    EXPECT_TRUE(ReadFile(folder.File("site.bak.1")) == Text(Drawing(1.0)));
    // The next save replaces the backup of ours, not the notes.
    EXPECT_EQ(SaveDxfFile(Drawing(3.0), path).size(), 1u);
    // The notes still hold site.bak, so the third save gives a note again. Drawing 1 at site.bak.1
    // is ours and makes way for drawing 2, so no site.bak.2 appears.
    EXPECT_TRUE(ReadFile(folder.File("site.bak.1")) == Text(Drawing(2.0)));
    EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"site.bak", "site.bak.1", "site.dxf"}));

    ASSERT_TRUE(::CreateDirectoryW(Wide(folder.File("plan.bak")).c_str(), nullptr));
    // The folder at plan.bak does not hinder this first save, as there is no previous drawing to
    // keep. The next save needs that place and fails.
    SaveDxfFile(Drawing(1.0), folder.File("plan.dxf"));
    EXPECT_EQ(
        ErrorOf(Drawing(2.0), folder.File("plan.dxf")),
        "cannot save the drawing's backup \"" + folder.File("plan.bak") + "\": it is a folder");
    // When the previous drawing cannot be kept, the new one is not put in place either.
    EXPECT_TRUE(ReadFile(folder.File("plan.dxf")) == Text(Drawing(1.0)));
}

TEST(SaveDxfFileWindows, DrawingAndBackupPathsKeepNonAsciiNames) {
    // Only the extension changes; the backslashes, the blank and the bytes of "ö" pass through as
    // they are.
    EXPECT_EQ(BackupPathFor("C:\\Vermessung\\Höhen 100k.dxf"), "C:\\Vermessung\\Höhen 100k.bak");
    RunEnd run;
    // With just the CSV path set, the drawing takes the CSV's folder and stem.
    run.csv_path = "C:\\Vermessung\\Höhen 100k.csv";
    EXPECT_EQ(DrawingPathFor(run), "C:\\Vermessung\\Höhen 100k.dxf");
}

}  // namespace
}  // namespace morvex::cad
