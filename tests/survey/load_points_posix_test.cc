// Reading a points file through the POSIX system calls: the system's texts for a missing file
// or a folder, file modes, and a file that changes or is replaced while it is read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/scratch_folder.h"
#include "survey/load_points.h"
#include "util/error.h"

namespace morvex {
namespace {

class RecordingUi : public UserInterface {
  public:
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    void SetBusy(bool) override {}
    std::vector<std::string> messages;
};

class LoadPointsFile : public ::testing::Test {
  protected:
    const testing::ScratchFolder folder_;
    const std::filesystem::path dir_ = folder_.path();
    RecordingUi ui_;
    PointStore store_;

    // Reads `csv` on `threads` threads with each change of AFileChangedWhileItWasReadIsRefused
    // made after the read, and once unchanged.
    void ExpectChangesRefused(const std::string& csv, int threads);
};

TEST_F(LoadPointsFile, ShowsTheCount) {
    const auto path = dir_ / "site.csv";
    std::ofstream(path) << "Name,X,Y,Z\nA,1,2,3\nB,4,5,6\n";
    LoadPoints(path.string(), store_, ui_);
    EXPECT_EQ(store_.PointCount(), 2);
    EXPECT_EQ(ui_.messages, std::vector<std::string>{"Number of points 2"});
}

TEST_F(LoadPointsFile, MissingFileIsAnErrorAndCreatesNothing) {
    const auto path = dir_ / "missing.csv";
    try {
        LoadPoints(path.string(), store_, ui_);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "cannot open \"" + path.string() + "\": No such file or directory");
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(ui_.messages.empty());
}

TEST_F(LoadPointsFile, FolderAndEmptyPathAreErrors) {
    EXPECT_THROW(
        {
            try {
                LoadPoints(dir_.string(), store_, ui_);
            } catch (const Error& e) {
                EXPECT_NE(std::string(e.what()).find("Is a directory"), std::string::npos);
                throw;
            }
        },
        Error);
    EXPECT_THROW(LoadPoints("", store_, ui_), Error);
}

TEST_F(LoadPointsFile, ReadOnlyFileIsRead) {
    const auto path = dir_ / "ro.csv";
    std::ofstream(path) << "1,2,3\n";
    ::chmod(path.c_str(), 0444);
    LoadPoints(path.string(), store_, ui_);
    EXPECT_EQ(store_.PointCount(), 1);
}

std::string ReadError(const std::string& path, const ReadHooks& hooks, int threads = 1) {
    try {
        ReadWholeFile(path, hooks, "the points file", threads);
    } catch (const Error& error) {
        return error.what();
    }
    return "(no error)";
}

// What another program may do to the file while it is read, once it is open and its size known
// and after the last read, before the last look at the file: each change must refuse the run. A
// small file is read on one thread, a large one also in ranges on several, which must notice a
// file cut short or grown before they read it.
TEST_F(LoadPointsFile, AFileChangedWhileItWasReadIsRefused) {
    std::string large;
    while (large.size() < (size_t{9} << 20)) large += std::to_string(large.size()) + ",2,3\n";
    struct File {
        std::string csv;
        int threads;
    };
    for (const File& file : {File{"1,2,3\n4,5,6\n", 1}, File{large, 1}, File{large, 4}}) {
        SCOPED_TRACE(std::to_string(file.csv.size()) + " bytes on " + std::to_string(file.threads) +
                     " threads");
        ExpectChangesRefused(file.csv, file.threads);
    }
}

void LoadPointsFile::ExpectChangesRefused(const std::string& csv, int threads) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
    };
    const auto set_mtime = [](const std::string& path, long nanoseconds_later) {
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        timespec times[2] = {info.st_atim, info.st_mtim};
        times[1].tv_nsec += nanoseconds_later;
        if (times[1].tv_nsec >= 1'000'000'000) {
            times[1].tv_nsec -= 1'000'000'000;
            ++times[1].tv_sec;
        }
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    const Case cases[] = {
        {"a line appended",
         [](const std::string& path) { std::ofstream(path, std::ios::app) << "7,8,9\n"; }},
        {"cut short", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 6), 0); }},
        {"rewritten to the same size, a nanosecond later",
         [&](const std::string& path) {
             std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << "9";
             set_mtime(path, 1);
         }},
        {"only its time changed", [&](const std::string& path) { set_mtime(path, 1); }},
    };
    for (const Case& c : cases) {
        for (const bool before_reading : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (before_reading ? ", before reading" : ""));
            const std::string path = (dir_ / "site.csv").string();
            std::ofstream(path, std::ios::binary | std::ios::trunc) << csv;
            ReadHooks hooks;
            (before_reading ? hooks.after_open : hooks.after_read) = [&] { c.change(path); };
            EXPECT_EQ(ReadError(path, hooks, threads),
                      "the points file \"" + path +
                          "\" changed while it was read; run again once it is complete");
        }
    }
    // Nothing changed: the bytes, and the hook was reached.
    const std::string path = (dir_ / "site.csv").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << csv;
    bool called = false;
    ReadHooks hooks;
    hooks.after_read = [&] { called = true; };
    const std::string bytes = ReadWholeFile(path, hooks, "the points file", threads);
    EXPECT_EQ(bytes.size(), csv.size());
    EXPECT_TRUE(bytes == csv);  // no diff of megabytes
    EXPECT_TRUE(called);
}

// The file is read from the one descriptor opened: a whole new file renamed over the path once
// the old one is read changes nothing of what was read.
TEST_F(LoadPointsFile, AFileReplacedAfterItWasReadWasStillReadWhole) {
    const std::string path = (dir_ / "site.csv").string();
    std::ofstream(path, std::ios::binary) << "1,2,3\n";
    ReadHooks hooks;
    hooks.after_read = [&] {
        std::ofstream(dir_ / "new.csv", std::ios::binary) << "4,5,6\n7,8,9\n";
        std::filesystem::rename(dir_ / "new.csv", path);
    };
    EXPECT_EQ(ReadWholeFile(path, hooks), "1,2,3\n");
}

// Between the look at the path (which keeps devices from being opened) and the opening,
// another file may take the path's place: it is not read.
TEST_F(LoadPointsFile, AFileThatTookThePathsPlaceBeforeItWasOpenedIsRefused) {
    const std::string changed = "changed while it was read; run again once it is complete";
    struct Case {
        const char* what;
        std::function<void(const std::string&)> replace;
        std::string error;  // the end of the message
    };
    const Case cases[] = {
        {"another file renamed over it",
         [this](const std::string& path) {
             std::ofstream(dir_ / "other.csv", std::ios::binary) << "4,5,6\n";
             std::filesystem::rename(dir_ / "other.csv", path);
         },
         changed},
        {"a folder in its place",
         [](const std::string& path) {
             std::filesystem::remove(path);
             std::filesystem::create_directory(path);
         },
         changed},
        {"a link to a device in its place",
         [](const std::string& path) {
             std::filesystem::remove(path);
             std::filesystem::create_symlink("/dev/null", path);
         },
         "it is a character device, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = (dir_ / c.what).string();
        std::ofstream(path, std::ios::binary) << "1,2,3\n";
        ReadHooks hooks;
        hooks.before_open = [&] { c.replace(path); };
        const std::string error = ReadError(path, hooks);
        EXPECT_TRUE(error.ends_with(c.error)) << error;
        EXPECT_TRUE(error.find("\"" + path + "\"") != std::string::npos) << error;
    }
}

}  // namespace
}  // namespace morvex
