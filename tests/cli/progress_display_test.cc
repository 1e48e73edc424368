// The progress line, drawn against a clock the test moves: nothing for the first second, then
// the bar, the step and the time, redrawn in place, out of the way of every message, and erased
// at the end.

#include "cli/progress_display.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace morvex::cli {
namespace {

// What the display wrote to its file so far.
std::string Written(std::FILE* file) {
    std::fflush(file);
    const long size = std::ftell(file);
    std::string text(static_cast<size_t>(size), '\0');
    std::rewind(file);
    const size_t got = std::fread(text.data(), 1, text.size(), file);
    text.resize(got);
    std::fseek(file, 0, SEEK_END);
    return text;
}

TEST(ProgressDisplay, ShownAfterASecondRedrawnInPlaceAndErased) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ProgressDisplay::Clock::time_point now{};
    int columns = 100;
    ProgressDisplay::Options options;
    options.out = file;
    options.columns = [&columns] { return columns; };
    options.now = [&now] { return now; };
    options.ticker = false;
    ProgressDisplay progress(true, options);

    progress.Step("reading the points", 2, 11);
    now += std::chrono::milliseconds(999);
    progress.Refresh();
    EXPECT_EQ(Written(file), "") << "shown before a second has passed";

    now += std::chrono::milliseconds(1);
    progress.Refresh();
    const std::string first = "\r[>         ] 2/11 reading the points  1.0 s\x1b[K";
    EXPECT_EQ(Written(file), first);

    // A new step redraws at once; 5 of 11 steps begun fills 3 tenths of the bar.
    now += std::chrono::milliseconds(1400);
    progress.Step("joining contours", 5, 11);
    const std::string second = "\r[===>      ] 5/11 joining contours  2.4 s\x1b[K";
    EXPECT_EQ(Written(file), first + second);

    // A message gets a clean line: the progress line is erased before it.
    progress.Around([file] { std::fputs("Finished\n", file); });
    const std::string erase = "\r\x1b[K";
    EXPECT_EQ(Written(file), first + second + erase + "Finished\n");

    // A narrow terminal gets the line cut to its width, so that it never wraps.
    columns = 20;
    progress.Refresh();
    const std::string narrow = "\r[===>      ] 5/11 j\x1b[K";
    EXPECT_EQ(Written(file), first + second + erase + "Finished\n" + narrow);

    progress.Stop();
    EXPECT_EQ(Written(file), first + second + erase + "Finished\n" + narrow + erase);
    progress.Refresh();  // stopped: nothing more
    progress.Stop();
    EXPECT_EQ(Written(file), first + second + erase + "Finished\n" + narrow + erase);
    std::fclose(file);
}

TEST(ProgressDisplay, DisabledWritesNothing) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    ProgressDisplay::Clock::time_point now{};
    ProgressDisplay::Options options;
    options.out = file;
    options.now = [&now] { return now; };
    options.ticker = false;
    ProgressDisplay progress(false, options);
    now += std::chrono::seconds(5);
    progress.Step("triangulating", 3, 11);
    progress.Refresh();
    progress.Around([] {});
    progress.Stop();
    EXPECT_EQ(Written(file), "");
    std::fclose(file);
}

}  // namespace
}  // namespace morvex::cli
