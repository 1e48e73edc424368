// Reading a points file through the POSIX system calls: the system's texts for a missing file
// or a folder, and file modes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

}  // namespace
}  // namespace morvex
