// The batch tool end to end: its messages, exit status and dumps.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs morvex-batch with `args` (already quoted for the shell), standard input closed.
Result RunBatch(const std::string& args) {
    const auto err_file =
        std::filesystem::temp_directory_path() / ("morvex_batch_err_" + std::to_string(::getpid()));
    const std::string command =
        std::string("'") + MORVEX_BATCH + "' " + args + " 2>'" + err_file.string() + "' </dev/null";
    Result result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    std::array<char, 65536> buffer{};
    size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        result.out.append(buffer.data(), got);
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream err(err_file);
    result.err.assign(std::istreambuf_iterator<char>(err), {});
    std::filesystem::remove(err_file);
    return result;
}

class Batch : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("morvex_batch_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string Write(const std::string& name, const std::string& text) {
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    std::filesystem::path dir_;
};

TEST_F(Batch, SampleReportsItsPointCount) {
    const Result r = RunBatch(std::string("'") + MORVEX_SAMPLE + "' --dump points");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("Number of points ", 0), 0u) << r.err;
    // The dump holds one line per point, as many as the message counts.
    const size_t lines = static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Number of points " + std::to_string(lines));
    EXPECT_GT(lines, 2000u);
}

TEST_F(Batch, MissingFileFailsWithItsPathAndCreatesNothing) {
    const auto missing = dir_ / "site.csv";
    const Result r = RunBatch("'" + missing.string() + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot open \"" + missing.string() + "\": No such file or directory"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(Batch, DumpPointsWritesShortestNumbersAndNames) {
    const std::string path = Write(
        "p.csv", "Name,X,Y,Z,D\r\nA,512000.1,4123000.25,100,TREE\r\n1,2,0.30000000000000004\r\n");
    const Result r = RunBatch("'" + path + "' --dump points");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1,A,512000.1,4123000.25,100,TREE\n2,2,1,2,0.30000000000000004,\n");
}

// The drawing of the sample's run, with the TIN, is the same file whatever --threads says; a
// count that is not 1 to 64 is refused before anything runs.
TEST_F(Batch, ThreadsChangeNoByteOfTheDrawing) {
    std::string first;
    for (const char* threads : {"1", "2", "64"}) {
        SCOPED_TRACE(std::string("--threads ") + threads);
        const auto out = dir_ / (std::string("t") + threads + ".dxf");
        const Result r = RunBatch(std::string("'") + MORVEX_SAMPLE + "' --tin --threads " +
                                  threads + " -o '" + out.string() + "'");
        EXPECT_EQ(r.status, 0) << r.err;
        std::ifstream in(out, std::ios::binary);
        const std::string text(std::istreambuf_iterator<char>(in), {});
        EXPECT_GT(text.size(), size_t{1} << 20);
        if (first.empty()) first = text;
        EXPECT_TRUE(text == first);
    }
    for (const char* bad : {"0", "65", "two"}) {
        SCOPED_TRACE(std::string("--threads ") + bad);
        const auto out = dir_ / "bad.dxf";
        const Result r = RunBatch(std::string("'") + MORVEX_SAMPLE + "' --threads " + bad +
                                  " -o '" + out.string() + "'");
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("--threads"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

}  // namespace
