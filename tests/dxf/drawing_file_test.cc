#include "cad/dxf/drawing_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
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
        // The elevation z is the one thing that differs between two of these drawings, so
        // comparing texts tells which version a file holds.
        drawing.AddPoint({512000.0 + i, 4123000.0 + i, z});
        // This changes the entity added last, so it has to follow its AddPoint.
        drawing.SetOpenLayer("POINT");
    }
    return drawing;
}

// Gives the error's message, or a fixed text when the save succeeds, so a missing error shows up
// as a plain string mismatch. Exceptions of other types pass through and fail the test.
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

// A save in a folder of its own: the drawing site.dxf, the drawing it holds before the save
// that a test watches ("old") and the one that save writes ("new").
class SaveDxfFileTest : public ::testing::Test {
  protected:
    SaveDxfFileTest() { NewFolder(); }

    // Starts again in a new empty folder, as each case of a table does.
    void NewFolder() {
        folder_ = std::make_unique<ScratchFolder>();
        path_ = folder_->File("site.dxf");
    }
    std::string File(const std::string& name) const { return folder_->File(name); }
    std::vector<std::string> Entries() const { return folder_->Entries(); }

    // What the watched save finds: site.dxf holds the old drawing, and, with `older_backup`,
    // site.bak holds an older one that is not the old drawing.
    void SaveOld(bool older_backup = false) {
        SaveDxfFile(old_drawing_, path_);
        if (older_backup) WriteFile(File("site.bak"), older_text_);
    }
    // The watched save, with `faults`; returns its notes.
    std::vector<std::string> SaveNew(const SaveFaults* faults = nullptr) {
        return SaveDxfFile(new_drawing_, path_, faults);
    }
    std::string ErrorOfSavingNew(const SaveFaults& faults) {
        return ErrorOf(new_drawing_, path_, &faults);
    }

    // Success when site.dxf holds `drawing`, site.bak holds `backup` (none when it is empty)
    // and the folder nothing else.
    ::testing::AssertionResult Holds(const std::string& drawing, const std::string& backup) const {
        const std::vector<std::string> names =
            backup.empty() ? std::vector<std::string>{"site.dxf"}
                           : std::vector<std::string>{"site.bak", "site.dxf"};
        if (Entries() != names) {
            std::string listed;
            for (const std::string& name : Entries()) listed += " " + name;
            return ::testing::AssertionFailure() << "the folder holds" << listed;
        }
        if (ReadFile(path_) != drawing) {
            return ::testing::AssertionFailure() << "site.dxf is not the drawing expected";
        }
        if (!backup.empty() && ReadFile(File("site.bak")) != backup) {
            return ::testing::AssertionFailure() << "site.bak is not the backup expected";
        }
        return ::testing::AssertionSuccess();
    }

    const DxfDrawing old_drawing_ = LargeDrawing(100);
    const DxfDrawing new_drawing_ = LargeDrawing(200);
    const std::string older_text_ = Text(LargeDrawing(50));
    const std::string old_text_ = Text(old_drawing_);
    const std::string new_text_ = Text(new_drawing_);
    std::unique_ptr<ScratchFolder> folder_;
    std::string path_;
};

TEST_F(SaveDxfFileTest, FirstSaveWritesTheFileAndNoBackup) {
    SaveNew();
    EXPECT_TRUE(Holds(new_text_, ""));

    // The file gets the usual permissions of a new file, not a temporary file's 0600.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat info;
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(SaveDxfFileTest, KeepsThePreviousDrawingAsBackup) {
    SaveOld();
    SaveNew();
    EXPECT_TRUE(Holds(new_text_, old_text_));
    const DxfDrawing third = LargeDrawing(300);
    SaveDxfFile(third, path_);
    EXPECT_TRUE(Holds(Text(third), new_text_));
}

// A failure at any step leaves the drawing and its backup as they were, and no temporary file
// behind: a backup already renamed into place is put back when the drawing's own rename fails.
TEST_F(SaveDxfFileTest, AFailureAtAnyStepLeavesTheOldFilesIntact) {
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
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(StepName(c.step)) + " #" + std::to_string(c.occurrence));
        NewFolder();
        SaveOld(/*older_backup=*/true);
        int seen = 0;
        SaveFaults faults;
        faults.before = [&](SaveStep step) {
            return step == c.step && ++seen == c.occurrence ? c.error : 0;
        };
        EXPECT_EQ(ErrorOfSavingNew(faults),
                  std::string(c.failure) + " \"" + File(c.file) + "\": " + c.reason);
        EXPECT_EQ(seen, c.occurrence);
        EXPECT_TRUE(Holds(old_text_, older_text_));
    }
}

// A file system that keeps no modes (FAT through FUSE) refuses to set one even to the file's
// owner: the drawing is saved all the same.
TEST_F(SaveDxfFileTest, AModeTheFileSystemCannotKeepIsNoFailure) {
    for (const int error : {EPERM, ENOTSUP, ENOSYS}) {
        SCOPED_TRACE(error);
        NewFolder();
        SaveOld();
        SaveFaults faults;
        faults.before = [error](SaveStep step) { return step == SaveStep::kSetMode ? error : 0; };
        SaveNew(&faults);
        EXPECT_TRUE(Holds(new_text_, old_text_));
    }
}

// Regression: a file that appeared at the free backup place between the save's look at it and
// the backup's rename was replaced. It is kept now, and the previous drawing takes the next
// free name, which the note gives.
TEST_F(SaveDxfFileTest, ABackupThatAppearsDuringTheSaveIsKept) {
    SaveOld();
    SaveFaults faults;
    faults.before = [this](SaveStep step) {
        if (step == SaveStep::kRenameBackup) WriteFile(File("site.bak"), "my notes\n");
        return 0;
    };
    const std::vector<std::string> notes = SaveNew(&faults);
    EXPECT_EQ(ReadFile(File("site.bak")), "my notes\n");
    EXPECT_TRUE(ReadFile(File("site.bak.1")) == old_text_);
    EXPECT_TRUE(ReadFile(path_) == new_text_);
    EXPECT_EQ(notes,
              (std::vector<std::string>{BackupKeptNote(File("site.bak"), File("site.bak.1"))}));
    EXPECT_EQ(Entries(), (std::vector<std::string>{"site.bak", "site.bak.1", "site.dxf"}));
}

// Watching the target before every step: until the rename it is the old drawing whole, after
// it the new one; the backup changes only at its own rename.
TEST_F(SaveDxfFileTest, TheTargetIsTheOldOrTheNewDrawingAtEveryStep) {
    SaveOld();
    std::vector<std::string> steps;
    bool renamed = false;
    SaveFaults faults;
    faults.before = [&](SaveStep step) {
        if (steps.empty() || steps.back() != StepName(step)) steps.push_back(StepName(step));
        EXPECT_EQ(ReadFile(path_) == new_text_, renamed) << StepName(step);
        if (!renamed) {
            EXPECT_TRUE(ReadFile(path_) == old_text_) << StepName(step);
        }
        if (step == SaveStep::kReplace) renamed = true;
        return 0;
    };
    SaveNew(&faults);
    EXPECT_EQ(steps, (std::vector<std::string>{"create temporary", "write", "set mode", "sync file",
                                               "close file", "link old", "keep undo",
                                               "rename backup", "rename drawing", "sync folder"}));
    EXPECT_TRUE(Holds(new_text_, old_text_));
}

// The copy keeps the old drawing's mode, as the link it stands in for would, not the 0600 of
// the temporary file it is made as.
TEST_F(SaveDxfFileTest, WithoutHardLinksTheOldBytesAreCopiedToTheBackup) {
    SaveOld();
    ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
    SaveFaults faults;
    // What link() answers on FAT and some network shares.
    faults.before = [](SaveStep step) { return step == SaveStep::kLinkOld ? EPERM : 0; };
    SaveNew(&faults);
    EXPECT_TRUE(Holds(new_text_, old_text_));
    for (const char* name : {"site.bak", "site.dxf"}) {
        SCOPED_TRACE(name);
        struct stat info;
        ASSERT_EQ(::stat(File(name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0640u);
    }
}

// Regression: a folder that cannot be flushed (opening a 0300 folder gives EACCES) made a save
// that had put the new drawing in place report failure. It is a note now.
TEST_F(SaveDxfFileTest, AFailedFolderFlushIsANoteWithTheNewDrawingInPlace) {
    SaveFaults faults;
    faults.before = [](SaveStep step) { return step == SaveStep::kSyncFolder ? EIO : 0; };
    EXPECT_EQ(SaveNew(&faults),
              std::vector<std::string>{"the drawing \"" + path_ +
                                       "\" was saved, but its folder could not be flushed to "
                                       "disk: Input/output error"});
    EXPECT_TRUE(Holds(new_text_, ""));
}

// Regression: a text so tall that its box overflows put "inf" into the header's extents. The
// save refuses such a drawing and leaves nothing behind.
TEST_F(SaveDxfFileTest, ExtentsThatAreNotFiniteAreAnOverflowAndNothingIsWritten) {
    DxfDrawing drawing;
    drawing.AddText("100.00", {10, 20, 5}, 1.7e308);
    EXPECT_EQ(ErrorOf(drawing, path_),
              "overflow: the drawing's extents (10, 20, 5) to (inf, 1.7e+308, 5) are not finite");
    EXPECT_TRUE(Entries().empty());
}

// The test of a backup that may be replaced accepts what the writer writes.
TEST(LooksLikeOurDrawing, EveryDrawingWeWriteLooksLikeOurs) {
    EXPECT_TRUE(LooksLikeOurDrawing(Text(DxfDrawing())));
    EXPECT_TRUE(LooksLikeOurDrawing(Text(LargeDrawing(1))));
    EXPECT_FALSE(LooksLikeOurDrawing("0\nSECTION\n2\nHEADER\n"));
    EXPECT_FALSE(LooksLikeOurDrawing(""));
}

TEST_F(SaveDxfFileTest, RealFailuresNameThePathAndTheReason) {
    DxfDrawing drawing;
    drawing.AddPoint({1, 2, 3});

    const std::string missing = File("no such folder/site.dxf");
    EXPECT_EQ(ErrorOf(drawing, missing),
              "cannot save the drawing \"" + missing + "\": No such file or directory");

    // A folder where the drawing should be: neither it nor anything in it is touched.
    const std::string occupied = File("taken.dxf");
    std::filesystem::create_directory(occupied);
    WriteFile(occupied + "/inside", "kept");
    EXPECT_EQ(ErrorOf(drawing, occupied),
              "cannot save the drawing \"" + occupied + "\": it is a folder, not a regular file");
    EXPECT_EQ(ReadFile(occupied + "/inside"), "kept");
    EXPECT_EQ(Entries(), std::vector<std::string>{"taken.dxf"});

    if (::geteuid() != 0) {
        const std::string locked = File("locked");
        std::filesystem::create_directory(locked);
        std::filesystem::permissions(
            locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        EXPECT_EQ(ErrorOf(drawing, locked + "/site.dxf"),
                  "cannot save the drawing \"" + locked + "/site.dxf\": Permission denied");
    }
}

TEST_F(SaveDxfFileTest, ADrawingNamedLikeItsBackupIsStillSaved) {
    const std::string path = File("site.bak");
    SaveDxfFile(old_drawing_, path);
    SaveDxfFile(new_drawing_, path);
    EXPECT_TRUE(ReadFile(path) == new_text_);
    EXPECT_EQ(Entries(), std::vector<std::string>{"site.bak"});
}

TEST(DrawingPathFor, OutputPathElseTheCsvFolderAndStem) {
    struct Case {
        const char* csv;
        const char* output;
        const char* path;
    };
    // An output path wins over the CSV path. Otherwise the extension after the last dot of the
    // file name is replaced, whatever it is: the dot in the folder job.v2 does not count, and
    // archive.tar.csv loses only .csv.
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
    // With neither a CSV path nor an output path there is nothing to derive a name from.
    EXPECT_THROW(DrawingPathFor({"", "", false}), Error);
    EXPECT_EQ(BackupPathFor("survey/site.dxf"), "survey/site.bak");
    // A name without an extension gets .bak appended.
    EXPECT_EQ(BackupPathFor("out/drawing"), "out/drawing.bak");
}

}  // namespace
}  // namespace morvex::cad
