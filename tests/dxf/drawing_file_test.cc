#include "cad/dxf/drawing_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "cad/dxf/dxf_writer.h"
#include "dxf/dxf_test_support.h"
#include "util/error.h"

namespace morvex::cad {
namespace {

using testing::ReadFile;
using testing::ScratchFolder;
using testing::WriteFile;

std::string Text(const DxfDrawing& drawing) {
    StringSink sink;
    WriteDxf(drawing, sink);
    return sink.text;
}

// Big enough that the writer hands the file more than one buffer.
DxfDrawing LargeDrawing(double z) {
    DxfDrawing drawing;
    for (int i = 0; i < 40000; ++i) {
        drawing.AddPoint({512000.0 + i, 4123000.0 + i, z});
        drawing.SetOpenLayer("POINT");
    }
    return drawing;
}

std::string ErrorOf(const DxfDrawing& drawing, const std::string& path,
                    const SaveFaults* faults = nullptr) {
    try {
        SaveDxfFile(drawing, path, faults);
    } catch (const Error& error) {
        return error.what();
    }
    return "(no error)";
}

const char* StepName(SaveStep step) {
    switch (step) {
        case SaveStep::kCreateTemporary:
            return "create temporary";
        case SaveStep::kWrite:
            return "write";
        case SaveStep::kSetMode:
            return "set mode";
        case SaveStep::kSyncFile:
            return "sync file";
        case SaveStep::kCloseFile:
            return "close file";
        case SaveStep::kLinkOld:
            return "link old";
        case SaveStep::kKeepUndo:
            return "keep undo";
        case SaveStep::kRenameBackup:
            return "rename backup";
        case SaveStep::kReplace:
            return "rename drawing";
        case SaveStep::kSyncFolder:
            return "sync folder";
    }
    return "?";
}

TEST(SaveDxfFile, FirstSaveWritesTheFileAndNoBackup) {
    ScratchFolder folder;
    const DxfDrawing drawing = LargeDrawing(100);
    SaveDxfFile(drawing, folder.File("site.dxf"));
    EXPECT_TRUE(ReadFile(folder.File("site.dxf")) == Text(drawing));
    EXPECT_EQ(folder.Entries(), std::vector<std::string>{"site.dxf"});

    // The file gets the usual permissions of a new file, not a temporary file's 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat info;
    ASSERT_EQ(::stat(folder.File("site.dxf").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST(SaveDxfFile, KeepsThePreviousDrawingAsBackup) {
    ScratchFolder folder;
    const std::string path = folder.File("site.dxf");
    const DxfDrawing first = LargeDrawing(100);
    const DxfDrawing second = LargeDrawing(200);
    const DxfDrawing third = LargeDrawing(300);
    SaveDxfFile(first, path);
    SaveDxfFile(second, path);
    EXPECT_TRUE(ReadFile(path) == Text(second));
    EXPECT_TRUE(ReadFile(folder.File("site.bak")) == Text(first));
    SaveDxfFile(third, path);
    EXPECT_TRUE(ReadFile(path) == Text(third));
    EXPECT_TRUE(ReadFile(folder.File("site.bak")) == Text(second));
    EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"site.bak", "site.dxf"}));
}

// A failure at any step leaves the drawing and its backup as they were, and no temporary file
// behind: a backup already renamed into place is put back when the drawing's own rename fails.
TEST(SaveDxfFile, AFailureAtAnyStepLeavesTheOldFilesIntact) {
    struct Case {
        SaveStep step;
        int occurrence;  // which time the step comes (writes come once per buffer)
        int error;
        const char* failure;  // the message's start, before the path
        const char* file;     // the file it names
        const char* reason;
    };
    const char* const kDrawing = "cannot save the drawing";
    const char* const kBackup = "cannot save the drawing's backup";
    const Case cases[] = {
        {SaveStep::kCreateTemporary, 1, EACCES, kDrawing, "site.dxf", "Permission denied"},
        {SaveStep::kWrite, 1, ENOSPC, kDrawing, "site.dxf", "No space left on device"},
        {SaveStep::kWrite, 2, ENOSPC, kDrawing, "site.dxf", "No space left on device"},
        {SaveStep::kWrite, 2, EFBIG, kDrawing, "site.dxf", "File too large"},
        {SaveStep::kSetMode, 1, EIO, kDrawing, "site.dxf", "Input/output error"},
        {SaveStep::kSyncFile, 1, EIO, kDrawing, "site.dxf", "Input/output error"},
        {SaveStep::kCloseFile, 1, EDQUOT, kDrawing, "site.dxf", "Disk quota exceeded"},
        {SaveStep::kLinkOld, 1, EIO, kDrawing, "site.dxf", "Input/output error"},
        {SaveStep::kKeepUndo, 1, EIO, kBackup, "site.bak", "Input/output error"},
        {SaveStep::kKeepUndo, 2, EIO, kDrawing, "site.dxf", "Input/output error"},
        {SaveStep::kRenameBackup, 1, EROFS, kBackup, "site.bak", "Read-only file system"},
        {SaveStep::kReplace, 1, EXDEV, kDrawing, "site.dxf", "Invalid cross-device link"},
    };
    const DxfDrawing old_drawing = LargeDrawing(100);
    const DxfDrawing new_drawing = LargeDrawing(200);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(StepName(c.step)) + " #" + std::to_string(c.occurrence));
        ScratchFolder folder;
        const std::string path = folder.File("site.dxf");
        SaveDxfFile(old_drawing, path);
        const std::string older_backup = Text(LargeDrawing(50));
        WriteFile(folder.File("site.bak"), older_backup);
        const std::string old_text = ReadFile(path);

        int seen = 0;
        SaveFaults faults;
        faults.before = [&](SaveStep step) {
            return step == c.step && ++seen == c.occurrence ? c.error : 0;
        };
        EXPECT_EQ(ErrorOf(new_drawing, path, &faults),
                  std::string(c.failure) + " \"" + folder.File(c.file) + "\": " + c.reason);
        EXPECT_EQ(seen, c.occurrence);
        EXPECT_TRUE(ReadFile(path) == old_text);
        EXPECT_TRUE(ReadFile(folder.File("site.bak")) == older_backup);
        EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"site.bak", "site.dxf"}));
    }
}

// A file system that keeps no modes (FAT through FUSE) refuses to set one even to the file's
// owner: the drawing is saved all the same.
TEST(SaveDxfFile, AModeTheFileSystemCannotKeepIsNoFailure) {
    for (const int error : {EPERM, ENOTSUP, ENOSYS}) {
        SCOPED_TRACE(error);
        ScratchFolder folder;
        const std::string path = folder.File("site.dxf");
        SaveDxfFile(LargeDrawing(100), path);
        SaveFaults faults;
        faults.before = [error](SaveStep step) { return step == SaveStep::kSetMode ? error : 0; };
        SaveDxfFile(LargeDrawing(200), path, &faults);
        EXPECT_TRUE(ReadFile(path) == Text(LargeDrawing(200)));
        EXPECT_TRUE(ReadFile(folder.File("site.bak")) == Text(LargeDrawing(100)));
        EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"site.bak", "site.dxf"}));
    }
}

// Regression: a file that appeared at the free backup place between the save's look at it and
// the backup's rename was replaced. It is kept now, and the previous drawing takes the next
// free name, which the note gives.
TEST(SaveDxfFile, ABackupThatAppearsDuringTheSaveIsKept) {
    ScratchFolder folder;
    const std::string path = folder.File("site.dxf");
    SaveDxfFile(LargeDrawing(100), path);
    SaveFaults faults;
    faults.before = [&folder](SaveStep step) {
        if (step == SaveStep::kRenameBackup) WriteFile(folder.File("site.bak"), "my notes\n");
        return 0;
    };
    const std::vector<std::string> notes = SaveDxfFile(LargeDrawing(200), path, &faults);
    EXPECT_EQ(ReadFile(folder.File("site.bak")), "my notes\n");
    EXPECT_TRUE(ReadFile(folder.File("site.bak.1")) == Text(LargeDrawing(100)));
    EXPECT_TRUE(ReadFile(path) == Text(LargeDrawing(200)));
    EXPECT_EQ(notes, (std::vector<std::string>{
                         BackupKeptNote(folder.File("site.bak"), folder.File("site.bak.1"))}));
    EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"site.bak", "site.bak.1", "site.dxf"}));
}

// Watching the target before every step: until the rename it is the old drawing whole, after
// it the new one; the backup changes only at its own rename.
TEST(SaveDxfFile, TheTargetIsTheOldOrTheNewDrawingAtEveryStep) {
    ScratchFolder folder;
    const std::string path = folder.File("site.dxf");
    const DxfDrawing old_drawing = LargeDrawing(100);
    const DxfDrawing new_drawing = LargeDrawing(200);
    SaveDxfFile(old_drawing, path);
    const std::string old_text = Text(old_drawing);
    const std::string new_text = Text(new_drawing);

    std::vector<std::string> steps;
    bool renamed = false;
    SaveFaults faults;
    faults.before = [&](SaveStep step) {
        if (steps.empty() || steps.back() != StepName(step)) steps.push_back(StepName(step));
        EXPECT_EQ(ReadFile(path) == new_text, renamed) << StepName(step);
        if (!renamed) {
            EXPECT_TRUE(ReadFile(path) == old_text) << StepName(step);
        }
        if (step == SaveStep::kReplace) renamed = true;
        return 0;
    };
    SaveDxfFile(new_drawing, path, &faults);
    EXPECT_EQ(steps, (std::vector<std::string>{"create temporary", "write", "set mode", "sync file",
                                               "close file", "link old", "keep undo",
                                               "rename backup", "rename drawing", "sync folder"}));
    EXPECT_TRUE(ReadFile(path) == new_text);
    EXPECT_TRUE(ReadFile(folder.File("site.bak")) == old_text);
}

TEST(SaveDxfFile, WithoutHardLinksTheOldBytesAreCopiedToTheBackup) {
    ScratchFolder folder;
    const std::string path = folder.File("site.dxf");
    const DxfDrawing old_drawing = LargeDrawing(100);
    const DxfDrawing new_drawing = LargeDrawing(200);
    SaveDxfFile(old_drawing, path);
    SaveFaults faults;
    // What link() answers on FAT and some network shares.
    faults.before = [](SaveStep step) { return step == SaveStep::kLinkOld ? EPERM : 0; };
    SaveDxfFile(new_drawing, path, &faults);
    EXPECT_TRUE(ReadFile(path) == Text(new_drawing));
    EXPECT_TRUE(ReadFile(folder.File("site.bak")) == Text(old_drawing));
    EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"site.bak", "site.dxf"}));
}

// Regression: a folder that cannot be flushed (opening a 0300 folder gives EACCES) made a save
// that had put the new drawing in place report failure. It is a note now.
TEST(SaveDxfFile, AFailedFolderFlushIsANoteWithTheNewDrawingInPlace) {
    ScratchFolder folder;
    const std::string path = folder.File("site.dxf");
    const DxfDrawing drawing = LargeDrawing(100);
    SaveFaults faults;
    faults.before = [](SaveStep step) { return step == SaveStep::kSyncFolder ? EIO : 0; };
    EXPECT_EQ(SaveDxfFile(drawing, path, &faults),
              std::vector<std::string>{"the drawing \"" + path +
                                       "\" was saved, but its folder could not be flushed to "
                                       "disk: Input/output error"});
    EXPECT_TRUE(ReadFile(path) == Text(drawing));
    EXPECT_EQ(folder.Entries(), std::vector<std::string>{"site.dxf"});
}

// Regression: a text so tall that its box overflows put "inf" into the header's extents. The
// save refuses such a drawing and leaves nothing behind.
TEST(SaveDxfFile, ExtentsThatAreNotFiniteAreAnOverflowAndNothingIsWritten) {
    ScratchFolder folder;
    DxfDrawing drawing;
    drawing.AddText("100.00", {10, 20, 5}, 1.7e308);
    EXPECT_EQ(ErrorOf(drawing, folder.File("site.dxf")),
              "overflow: the drawing's extents (10, 20, 5) to (inf, 1.7e+308, 5) are not finite");
    EXPECT_TRUE(folder.Entries().empty());
}

// The test of a backup that may be replaced accepts what the writer writes.
TEST(SaveDxfFile, EveryDrawingWeWriteLooksLikeOurs) {
    EXPECT_TRUE(LooksLikeOurDrawing(Text(DxfDrawing())));
    EXPECT_TRUE(LooksLikeOurDrawing(Text(LargeDrawing(1))));
    EXPECT_FALSE(LooksLikeOurDrawing("0\nSECTION\n2\nHEADER\n"));
    EXPECT_FALSE(LooksLikeOurDrawing(""));
}

TEST(SaveDxfFile, RealFailuresNameThePathAndTheReason) {
    ScratchFolder folder;
    DxfDrawing drawing;
    drawing.AddPoint({1, 2, 3});

    const std::string missing = folder.File("no such folder/site.dxf");
    EXPECT_EQ(ErrorOf(drawing, missing),
              "cannot save the drawing \"" + missing + "\": No such file or directory");

    // A folder where the drawing should be: neither it nor anything in it is touched.
    const std::string occupied = folder.File("taken.dxf");
    std::filesystem::create_directory(occupied);
    WriteFile(occupied + "/inside", "kept");
    EXPECT_EQ(ErrorOf(drawing, occupied),
              "cannot save the drawing \"" + occupied + "\": it is a folder, not a regular file");
    EXPECT_EQ(ReadFile(occupied + "/inside"), "kept");
    EXPECT_EQ(folder.Entries(), std::vector<std::string>{"taken.dxf"});

    if (::geteuid() != 0) {
        const std::string locked = folder.File("locked");
        std::filesystem::create_directory(locked);
        std::filesystem::permissions(
            locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        EXPECT_EQ(ErrorOf(drawing, locked + "/site.dxf"),
                  "cannot save the drawing \"" + locked + "/site.dxf\": Permission denied");
    }
}

TEST(SaveDxfFile, ADrawingNamedLikeItsBackupIsStillSaved) {
    ScratchFolder folder;
    const std::string path = folder.File("site.bak");
    const DxfDrawing first = LargeDrawing(100);
    const DxfDrawing second = LargeDrawing(200);
    SaveDxfFile(first, path);
    SaveDxfFile(second, path);
    EXPECT_TRUE(ReadFile(path) == Text(second));
    EXPECT_EQ(folder.Entries(), std::vector<std::string>{"site.bak"});
}

TEST(DrawingPathFor, OutputPathElseTheCsvFolderAndStem) {
    struct Case {
        const char* csv;
        const char* output;
        const char* path;
    };
    const Case cases[] = {
        {"site.csv", "", "site.dxf"},
        {"survey/site.csv", "", "survey/site.dxf"},
        {"/data/SampleG.scv", "", "/data/SampleG.dxf"},
        {"job.v2/site", "", "job.v2/site.dxf"},
        {"archive.tar.csv", "", "archive.tar.dxf"},
        {"site.csv", "out/drawing.dxf", "out/drawing.dxf"},
        {"", "drawing.dxf", "drawing.dxf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.csv);
        EXPECT_EQ(DrawingPathFor({c.csv, c.output, false}), c.path);
    }
    EXPECT_THROW(DrawingPathFor({"", "", false}), Error);
    EXPECT_EQ(BackupPathFor("survey/site.dxf"), "survey/site.bak");
    EXPECT_EQ(BackupPathFor("out/drawing"), "out/drawing.bak");
}

}  // namespace
}  // namespace morvex::cad
