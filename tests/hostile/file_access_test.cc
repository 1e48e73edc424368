// Files the tool cannot read or write, end to end: a points path that is a folder or names
// nothing, a points file without read permission, an output folder without write permission,
// and a save that fails part way through (a file-size limit, a full file system). Each gets a
// message naming the path and the reason, exit status 1, and either no drawing or, when one
// was there before, that drawing untouched and readable.
//
// The permission cases need a user without the permission: run as root, the tool is started as
// the unprivileged uid 65534; a root that cannot switch users skips them and says so.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hostile/dxf_checks.h"
#include "support/batch_process.h"

namespace morvex::testing {
namespace {

const std::string kPeak = "A,0,0,1\nB,10,0,1\nC,10,10,1\nD,0,10,1\nE,5,5,3.5\n";

// Runs the tool as a user without the permissions the test took away: itself when it is not
// root, else uid 65534.
BatchOptions AsUnprivileged(std::vector<std::string> args) {
    BatchOptions options;
    options.args = std::move(args);
    if (::geteuid() == 0) options.user = kNobody;
    return options;
}

#define SKIP_UNLESS_UNPRIVILEGED_USER_AVAILABLE()                       \
    if (const std::string why = CannotDropPrivileges(); !why.empty()) { \
        GTEST_SKIP() << why;                                            \
    }

TEST(FileAccess, PointsPathsThatNameNoFile) {
    ScratchFolder folder;
    const std::string sub = folder.File("survey");
    std::filesystem::create_directory(sub);
    const std::string notes = folder.Write("notes.txt", "not a folder");
    struct Case {
        const char* what;
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {"a folder", sub, "Is a directory"},
        {"a folder with a trailing slash", sub + "/", "Is a directory"},
        {"nothing", folder.File("site.csv"), "No such file or directory"},
        {"the empty path", "", "No such file or directory"},
        {"a file inside a file", notes + "/site.csv", "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const BatchResult got = RunBatch({c.path});
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, "cannot open \"" + c.path + "\": " + c.reason + "\n");
        // No drawing beside it (the folder's name with .dxf), and nothing created.
        EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"notes.txt", "survey"}));
        EXPECT_TRUE(std::filesystem::is_empty(sub));
    }
}

TEST(FileAccess, PointsFileWithoutReadPermission) {
    SKIP_UNLESS_UNPRIVILEGED_USER_AVAILABLE();
    ScratchFolder folder;
    const std::string path = folder.Write("site.csv", kPeak);
    ::chmod(path.c_str(), ::geteuid() == 0 ? 0600 : 0000);
    const BatchResult got = RunBatch(AsUnprivileged({path}));
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "cannot open \"" + path + "\": Permission denied\n");
    EXPECT_EQ(folder.Entries(), std::vector<std::string>{"site.csv"});
}

// The whole run is made and shown, then the save is refused: no "Finished", no file.
TEST(FileAccess, OutputFolderWithoutWritePermission) {
    SKIP_UNLESS_UNPRIVILEGED_USER_AVAILABLE();
    ScratchFolder folder;
    const std::string path = folder.Write("site.csv", kPeak);
    const std::string locked = folder.File("locked");
    std::filesystem::create_directory(locked);
    ::chmod(locked.c_str(), 0555);
    {
        SCOPED_TRACE("an output path in a read-only folder");
        const std::string out = locked + "/site.dxf";
        const BatchResult got = RunBatch(AsUnprivileged({path, "-o", out}));
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.out, "Number of points 5\n");
        EXPECT_EQ(got.err, "cannot save the drawing \"" + out + "\": Permission denied\n");
        EXPECT_TRUE(std::filesystem::is_empty(locked));
    }
    {
        SCOPED_TRACE("beside a points file in a read-only folder");
        const std::string inside = locked + "/site.csv";
        ::chmod(locked.c_str(), 0755);
        std::filesystem::copy_file(path, inside);
        ::chmod(inside.c_str(), 0644);
        ::chmod(locked.c_str(), 0555);
        const BatchResult got = RunBatch(AsUnprivileged({inside}));
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.out, "Number of points 5\n");
        EXPECT_EQ(got.err,
                  "cannot save the drawing \"" + locked + "/site.dxf\": Permission denied\n");
        EXPECT_EQ(std::vector<std::string>{"site.csv"}, [&] {
            std::vector<std::string> names;
            for (const auto& e : std::filesystem::directory_iterator(locked)) {
                names.push_back(e.path().filename().string());
            }
            return names;
        }());
    }
}

// A drawing saved once, then a bigger run whose save fails part way through: the first drawing
// is still there, byte for byte, readable, with no temporary file beside it; the next save that
// can go through keeps it as the backup.
class FailedSave : public ::testing::Test {
  protected:
    // The first drawing (the small peak) at `out`; returns its bytes.
    std::string SaveFirstDrawing(const std::string& out) {
        const std::string small = folder_.Write("small.csv", kPeak);
        const BatchResult first = RunBatch({small, "-o", out});
        EXPECT_EQ(first.status, 0) << first.err;
        return ReadWhole(out);
    }
    void ExpectFirstDrawingIntact(const std::string& out, const std::string& before) {
        EXPECT_TRUE(ReadWhole(out) == before);
        ExpectWholeDrawing(out);
        const auto folder = std::filesystem::path(out).parent_path();
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            names.push_back(e.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{std::filesystem::path(out).filename()});
    }

    ScratchFolder folder_;
};

TEST_F(FailedSave, AWriteRefusedPartWayThroughLeavesThePreviousDrawing) {
    const std::string drawings = folder_.File("drawings");
    std::filesystem::create_directory(drawings);
    const std::string out = drawings + "/site.dxf";
    const std::string before = SaveFirstDrawing(out);
    ASSERT_FALSE(before.empty());

    // The sample's drawing is about 2.6 MB, written a megabyte at a time: the first buffer
    // goes out whole, the second only in part.
    BatchOptions options;
    options.args = {MORVEX_SAMPLE, "-o", out};
    options.file_size_limit = 1'500'000;
    const BatchResult got = RunBatch(options);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "Number of points 2914\n");
    EXPECT_EQ(got.err, "cannot save the drawing \"" + out + "\": File too large\n");
    ExpectFirstDrawingIntact(out, before);

    // Without the limit the same run saves, and the first drawing becomes the backup.
    const BatchResult again = RunBatch({MORVEX_SAMPLE, "-o", out});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(ReadWhole(drawings + "/site.bak") == before);
    const DxfScan scan = ExpectWholeDrawing(out, false);
    EXPECT_EQ(scan.Count("POINT"), 2914);
}

// A small file system of its own (tmpfs), which only root can mount: the second drawing does
// not fit.
TEST_F(FailedSave, AFullFileSystemLeavesThePreviousDrawing) {
    const std::string mount_point = folder_.File("tiny");
    std::filesystem::create_directory(mount_point);
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1536k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                     << "); needs root with the right to mount";
    }
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mount_point};
    const std::string out = mount_point + "/site.dxf";
    const std::string before = SaveFirstDrawing(out);
    ASSERT_FALSE(before.empty());

    const BatchResult got = RunBatch({MORVEX_SAMPLE, "-o", out});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "Number of points 2914\n");
    EXPECT_EQ(got.err, "cannot save the drawing \"" + out + "\": No space left on device\n");
    ExpectFirstDrawingIntact(out, before);
}

TEST(FileAccess, OutputPathThatIsAFolder) {
    ScratchFolder folder;
    const std::string path = folder.Write("site.csv", kPeak);
    const std::string taken = folder.File("site.dxf");
    std::filesystem::create_directory(taken);
    const BatchResult got = RunBatch({path});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "Number of points 5\n");
    EXPECT_EQ(got.err,
              "cannot save the drawing \"" + taken + "\": it is a folder, not a regular file\n");
    EXPECT_TRUE(std::filesystem::is_empty(taken));
    EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"site.csv", "site.dxf"}));
}

// Messages or a dump that cannot be written (standard output on a full disk, or a pipe whose
// reader has gone, as `| head -1` leaves it) end in exit status 1 with the reason; the drawing
// itself is saved as usual. Regression: the closed pipe killed the tool by SIGPIPE (status
// 141) with no message.
TEST(FileAccess, StandardOutputThatCannotBeWritten) {
    ScratchFolder folder;
    const std::string path = folder.Write("site.csv", kPeak);
    const std::string out = folder.File("site.dxf");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string err;
        bool drawing;
    };
    const Case cases[] = {
        {"the messages", {path}, "", true},
        {"a dump", {path, "--dump", "points"}, "Number of points 5\n", false},
    };
    for (const bool pipe : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (pipe ? " into a closed pipe" : " on a full disk"));
            BatchOptions options;
            options.args = c.args;
            int pipe_fds[2] = {-1, -1};
            if (pipe) {
                ASSERT_EQ(::pipe(pipe_fds), 0);
                ::close(pipe_fds[0]);  // the reader has gone
                options.stdout_fd = pipe_fds[1];
            } else {
                options.stdout_to = "/dev/full";
            }
            const BatchResult got = RunBatch(options);
            if (pipe) ::close(pipe_fds[1]);
            EXPECT_EQ(got.signal, 0);
            EXPECT_EQ(got.status, 1);
            EXPECT_EQ(got.err, c.err + "cannot write to standard output: " +
                                   (pipe ? "Broken pipe" : "No space left on device") + "\n");
            EXPECT_EQ(std::filesystem::exists(out), c.drawing);
            if (c.drawing) ExpectWholeDrawing(out, false);
            std::filesystem::remove(out);
            std::filesystem::remove(folder.File("site.bak"));
        }
    }
    // And through a shell, as a surveyor types it: the tool's own status is 1, not 141.
    const std::string command = "bash -c '\"" + std::string(MORVEX_BATCH) + "\" \"" + path +
                                "\" 2>/dev/null | head -c 0; echo ${PIPESTATUS[0]}'";
    std::FILE* shell = ::popen(command.c_str(), "r");
    ASSERT_NE(shell, nullptr);
    char status[16] = {};
    ASSERT_NE(std::fgets(status, sizeof status, shell), nullptr);
    ::pclose(shell);
    EXPECT_STREQ(status, "1\n") << command;
}

// Regression: the save used to replace whatever file the drawing's path or its backup's path
// named, the run's points file included. "-o site.csv" over site.csv, or a points file named
// site.dxf (whose drawing goes to site.dxf by default), left the survey only as site.bak, which
// the next save replaced; a points file named site.bak was replaced by the previous drawing at
// the second save.
TEST(FileAccess, TheSaveNeverReplacesThePointsFile) {
    struct Case {
        const char* what;
        std::string csv;  // the points file's name
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"output path is the points file", "site.csv", {"-o", "site.csv"}},
        {"a points file named like its drawing", "site.dxf", {}},
        {"a points file named like the drawing's backup", "site.bak", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        const std::string path = folder.Write(c.csv, kPeak);
        std::vector<std::string> args{path};
        for (const std::string& option : c.options) {
            args.push_back(option == c.csv ? path : option);
        }
        // Twice, as a surveyor pressing Generate again would.
        RunBatch(args);
        RunBatch(args);
        EXPECT_TRUE(ReadWhole(path) == kPeak) << "the points file was replaced";
    }
}

// Regression: --calls opened its file with a plain truncating write, so it overwrote whatever
// it named: the points file, a drawing, a write-protected file. It goes through the writer now,
// whose rules hold for it as for the drawing, and the run's own files are checked before the
// run.
TEST(FileAccess, TheCallLogReplacesNothingItMayNot) {
    struct Case {
        const char* what;
        const char* calls;  // the --calls file
        const char* message;
        bool run_first;  // refused before the run, or after it
    };
    const Case cases[] = {
        {"the points file", "site.csv",
         "cannot write the CAD calls to \"DIR/site.csv\": it is the points file of the run", false},
        {"a read-only file", "kept.txt",
         "cannot write the CAD calls to \"DIR/kept.txt\": it is read-only", true},
        {"a folder", "sub",
         "cannot write the CAD calls to \"DIR/sub\": it is a folder, not a regular file", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        const std::string csv = folder.Write("site.csv", kPeak);
        folder.Write("kept.txt", "keep me\n");
        ::chmod(folder.File("kept.txt").c_str(), 0444);
        std::filesystem::create_directory(folder.File("sub"));
        const BatchResult got =
            RunBatch({csv, "--cad", "recording", "--calls", folder.File(c.calls)});
        EXPECT_EQ(got.status, 1);
        std::string message = c.message;
        message.replace(message.find("DIR"), 3, folder.path().string());
        EXPECT_NE(got.err.find(message), std::string::npos) << got.err;
        EXPECT_EQ(got.out.find("Number of points") != std::string::npos, c.run_first) << got.out;
        EXPECT_TRUE(ReadWhole(csv) == kPeak);
        EXPECT_EQ(ReadWhole(folder.File("kept.txt")), "keep me\n");
        EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"kept.txt", "site.csv", "sub"}));
        EXPECT_TRUE(std::filesystem::is_empty(folder.File("sub")));
    }
}

}  // namespace
}  // namespace morvex::testing
