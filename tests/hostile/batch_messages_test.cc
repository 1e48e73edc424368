// What the batch tool says when it is used wrongly or given what is not a file of points, end
// to end: usage errors (exit status 2 with a hint to --help), the reason behind a low point
// count, points paths that are devices, sockets, pipes or larger
// than memory allows, and a drawing whose extents overflow. Each case checks the exit status,
// both output streams and what was written.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hostile/dxf_checks.h"
#include "support/batch_process.h"

namespace morvex::testing {
namespace {

const std::string kPeak = "A,0,0,1\nB,10,0,1\nC,10,10,1\nD,0,10,1\nE,5,5,3.5\n";
const std::string kHelp = "Run with --help for more information.\n";

std::string Replaced(std::string text, const std::string& key, const std::string& value) {
    for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    return text;
}

// Regression: usage errors ended with CLI11's own codes (105, 106, 109), and "-site.csv" was
// reported as a missing FILE.
TEST(BatchMessages, UsageErrorsExitWithStatus2AndAHint) {
    ScratchFolder folder;
    folder.Write("site.csv", kPeak);
    folder.Write("-site.csv", kPeak);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"no points file", {}, 2, "", "FILE is required\n" + kHelp},
        {"an unknown option",
         {"--bogus", "site.csv"},
         2,
         "",
         "unknown option \"--bogus\"\n" + kHelp},
        {"a file name that looks like an option",
         {"-site.csv"},
         2,
         "",
         "unknown option \"-site.csv\"; a file whose name begins with \"-\" is named after "
         "\"--\": morvex-batch -- -site.csv\n" +
             kHelp},
        {"two points files",
         {"site.csv", "other.csv"},
         2,
         "",
         "The following argument was not expected: other.csv\n" + kHelp},
        {"a stage that does not exist",
         {"site.csv", "--dump", "contours"},
         2,
         "",
         "--dump: contours not in {points,strings,tin,segments,joined,smoothed}\n" + kHelp},
        {"a missing value",
         {"site.csv", "-o"},
         2,
         "",
         "--output: 1 required TEXT missing\n" + kHelp},
        {"that file named after --",
         {"-o", "minus.dxf", "--", "-site.csv"},
         0,
         "Number of points 5\nFinished\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BatchOptions options;
        options.args = c.args;
        options.working_folder = folder.path().string();
        const BatchResult got = RunBatch(options);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, c.err);
    }
    EXPECT_TRUE(std::filesystem::exists(folder.File("minus.dxf")));
    const BatchResult help = RunBatch({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--output"), std::string::npos);
}

// After the count, a line says why lines gave no point: how many, the first and why (the
// second when the first is line 1, the usual header), and a hint when the file seems to use
// another separator.
TEST(BatchMessages, ALowPointCountGetsItsReason) {
    struct Case {
        const char* what;
        std::string csv;
        std::string out;
        std::string err;
    };
    const std::string no_points = "the drawing \"{out}\" was not replaced: no points were read\n";
    const std::string semicolons =
        "the file seems to use \";\" between fields; Morvex reads comma-separated points with "
        "\".\" as the decimal point\n";
    const Case cases[] = {
        {"a header line beside points: nothing to say", "Name,X,Y,Z\n" + kPeak,
         "Number of points 5\nFinished\n", ""},
        {"only a header", "Name,X,Y,Z\n", "Number of points 0\nFinished\n",
         "skipped 1 line that gave no point; line 1: field 2 \"X\" is not a number\n" + no_points},
        {"semicolons and decimal commas, with a header",
         "Name;X;Y;Z\nP1;512010,5;4123000,25;101,5\nP2;512011,5;4123000,25;102,5\n",
         "Number of points 0\nFinished\n",
         "skipped 3 lines that gave no point; line 2: field 2 \"5;4123000\" is not a number\n" +
             semicolons + no_points},
        {"semicolons without a header", "10;4123000;5\n11;4123000;6\n12;4123001;7\n",
         "Number of points 0\nFinished\n",
         "skipped 3 lines that gave no point; line 2: it has 1 field; a point needs 3 (X,Y,Z)\n" +
             semicolons + no_points},
        {"tabs", "X\tY\tZ\n512010.5\t4123000.25\t101.5\n", "Number of points 0\nFinished\n",
         "skipped 2 lines that gave no point; line 2: it has 1 field; a point needs 3 (X,Y,Z)\n"
         "the file seems to use tabs between fields; Morvex reads comma-separated points with "
         "\".\" as the decimal point\n" +
             no_points},
        {"some lines amiss among points", kPeak + "F,1,2\nG,0,0,0\nH,7,x,2\n",
         "Number of points 5\nFinished\n",
         "skipped 3 lines that gave no point; line 6: field 1 \"F\" is not a number\n"},
        {"coordinates all zero", "0,0,0\n0,0,0\n", "Number of points 0\nFinished\n",
         "skipped 2 lines that gave no point; line 2: all three coordinates are 0\n" + no_points},
        {"a long field is cut", std::string(100, '9') + "x,1,2\n", "Number of points 0\nFinished\n",
         "skipped 1 line that gave no point; line 1: field 1 \"" + std::string(40, '9') +
             "...\" is not a number\n" + no_points},
        {"an empty file", "", "Number of points 0\nFinished\n",
         "the file holds no point: it is empty or its lines are blank\n" + no_points},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        const std::string csv = folder.Write("site.csv", c.csv);
        const std::string out = folder.File("site.dxf");
        const BatchResult got = RunBatch({csv, "-o", out});
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, Replaced(c.err, "{out}", out));
        EXPECT_EQ(std::filesystem::exists(out), c.out.find("points 0") == std::string::npos);
    }
}

// Regression: a points path naming a device or a socket was opened (and /dev/zero read until
// memory ran out); a pipe had its drawing put beside it, in /dev.
TEST(BatchMessages, PointsThatAreNotAFile) {
    ScratchFolder folder;
    const std::string socket_path = folder.File("s");
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_path.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    const std::string fifo = folder.File("points.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string csv = folder.Write("site.csv", kPeak);
    const std::string out = folder.File("out.dxf");
    const std::string needs_output =
        "cannot save the drawing: the points file \"{in}\" is not a "
        "file in a folder of yours; name the drawing with -o\n" +
        kHelp;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string stdin_from;  // "|" for a pipe that is fed the peak
        bool feed_fifo;
        int status;
        std::string err;  // "{in}" stands for the first argument
    };
    const Case cases[] = {
        {"a character device",
         {"/dev/zero", "-o", out},
         "",
         false,
         1,
         "cannot open \"{in}\": it is a character device, not a regular file\n"},
        {"a socket",
         {socket_path, "-o", out},
         "",
         false,
         1,
         "cannot open \"{in}\": it is a socket, not a regular file\n"},
        {"a named pipe with -o", {fifo, "-o", out}, "", true, 0, ""},
        {"a named pipe without -o", {fifo}, "", false, 2, needs_output},
        {"standard input from a file, with -o", {"/dev/stdin", "-o", out}, csv, false, 0, ""},
        {"standard input from a file, without -o", {"/dev/stdin"}, csv, false, 2, needs_output},
        {"standard input from a pipe, with -o", {"/dev/stdin", "-o", out}, "|", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::thread feeder;
        if (c.feed_fifo) {
            feeder = std::thread([&fifo] {
                const int fd = ::open(fifo.c_str(), O_WRONLY);
                if (fd < 0) return;
                const ssize_t ignored = ::write(fd, kPeak.data(), kPeak.size());
                (void)ignored;
                ::close(fd);
            });
        }
        BatchOptions options;
        options.args = c.args;
        options.time_limit = std::chrono::seconds(60);
        int pipe_fds[2] = {-1, -1};
        if (c.stdin_from == "|") {
            ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
            options.stdin_fd = pipe_fds[0];
            feeder = std::thread([fd = pipe_fds[1]] {
                const ssize_t ignored = ::write(fd, kPeak.data(), kPeak.size());
                (void)ignored;
                ::close(fd);
            });
        } else {
            options.stdin_from = c.stdin_from;
        }
        const BatchResult got = RunBatch(options);
        if (feeder.joinable()) feeder.join();
        if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.err, Replaced(c.err, "{in}", c.args[0]));
        EXPECT_EQ(got.out, c.status == 0 ? "Number of points 5\nFinished\n" : "");
        EXPECT_EQ(std::filesystem::exists(out), c.status == 0);
        if (c.status == 0) ExpectWholeDrawing(out, false);
        std::filesystem::remove(out);
        std::filesystem::remove(folder.File("out.bak"));
    }
    EXPECT_FALSE(std::filesystem::exists("/dev/stdin.dxf"));
}

// Regression: a points file larger than memory (or an endless pipe) was read until the system
// killed the process. The read is capped at a quarter of the memory the process may have.
TEST(BatchMessages, PointsLargerThanMemoryAllows) {
    ScratchFolder folder;
    // A sparse file of 1 TiB: no disk space, and larger than any memory here.
    const std::string huge = folder.File("huge.csv");
    {
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
        ::close(fd);
    }
    const std::string message =
        "the points file \"{in}\" is larger than this computer's memory "
        "allows\n";
    BatchResult got = RunBatch({huge, "-o", folder.File("out.dxf")});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, Replaced(message, "{in}", huge));

#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer cannot run under a limit on the address space";
#else
    // An endless pipe under a limit of 1 GiB of address space: the read stops at 256 MiB.
    const std::string fifo = folder.File("endless.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    std::atomic<bool> stop = false;
    std::thread feeder([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        const std::string block(1 << 16, '\n');
        while (!stop && ::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    });
    BatchOptions options;
    options.args = {fifo, "-o", folder.File("out.dxf")};
    options.memory_limit = rlim_t{1} << 30;
    ::signal(SIGPIPE, SIG_IGN);  // the feeder's write fails once the tool has gone
    got = RunBatch(options);
    stop = true;
    feeder.join();
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, Replaced(message, "{in}", fifo));
    EXPECT_FALSE(std::filesystem::exists(folder.File("out.dxf")));
#endif
}

// Regression: a text height of 1.7e308 made the labels' boxes overflow, and the drawing's
// header held "inf" as its extents.
TEST(BatchMessages, ExtentsThatOverflowAreAnError) {
    ScratchFolder folder;
    const std::string csv = folder.Write("site.csv", kPeak);
    const std::string out = folder.File("site.dxf");
    const BatchResult got = RunBatch({csv, "--height", "1.7e308", "-o", out});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "Number of points 5\n");
    EXPECT_EQ(got.err,
              "overflow: the drawing's extents (-inf, -inf, 1) to (14.2, 13, 3.5) are not "
              "finite\nthe drawing \"" +
                  out + "\" was not replaced: the run failed\n");
    EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace morvex::testing
