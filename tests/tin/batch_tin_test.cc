// The network through the batch tool: --dump tin writes one line per triangle, in list order.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Runs the batch tool with --dump tin on `csv_text`; standard error is kept only with `errors`.
std::string DumpTin(const std::string& csv_text, int* status, bool errors = false) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("morvex_tin_" + std::to_string(::getpid()) + "_" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    const auto csv = dir / "points.csv";
    std::ofstream(csv, std::ios::binary) << csv_text;
    const std::string command = std::string("'") + MORVEX_BATCH + "' '" + csv.string() +
                                "' --dump tin " + (errors ? "2>&1" : "2>/dev/null") + " </dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        size_t got = 0;
        while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
            out.append(buffer.data(), got);
        }
        const int raw = ::pclose(pipe);
        *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    std::filesystem::remove_all(dir);
    return out;
}

TEST(BatchTin, DumpListsTrianglesInOrder) {
    struct Case {
        const char* name;
        const char* csv;
        const char* expected;
    };
    const Case cases[] = {
        {"square", "0,0,1\n10,0,2\n10,10,3\n0,10,4\n", "1,2,3\n1,3,4\n"},
        {"square and centre, named points with a header",
         "Name,X,Y,Z\nA,0,0,1\nB,10,0,2\nC,10,10,3\nD,0,10,4\nE,5,5,9\n",
         "1,2,5\n2,3,5\n3,4,5\n4,1,5\n"},
        {"points on one line", "0,0,1\n1,1,2\n2,2,3\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int status = -1;
        EXPECT_EQ(DumpTin(c.csv, &status), c.expected);
        EXPECT_EQ(status, 0);
    }
}

TEST(BatchTin, AbsurdCoordinatesFailWithTheOverflow) {
    int status = -1;
    const std::string out =
        DumpTin("1e300,1e300,1\n2e300,1.5e300,2\n1.2e300,3e300,3\n", &status, true);
    EXPECT_NE(out.find("arithmetic overflow in the triangulation's"), std::string::npos) << out;
    EXPECT_EQ(out.find("\n1,"), std::string::npos) << out;
    EXPECT_EQ(status, 1);
}

}  // namespace
