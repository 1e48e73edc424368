// Long work is visible: the run names each step as it begins, and morvex-batch turns that into
// a progress line on standard error when it is a terminal and the run takes more than a
// second. Redirected, standard error gets nothing extra (the hostile-input tests read it whole
// after runs of several seconds, the million points among them).

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "cad/recording.h"
#include "run/generate_run.h"
#include "run/session.h"
#include "support/batch_process.h"
#include "support/recording_ui.h"

namespace morvex::testing {
namespace {

const std::string kPeak = "A,0,0,1\nB,10,0,1\nC,10,10,1\nD,0,10,1\nE,5,5,3.5\n";

const std::vector<std::string> kSteps{
    "connecting to the CAD application",
    "reading the points",
    "triangulating",
    "generating contours",
    "joining contours",
    "smoothing contours",
    "drawing contours",
    "labelling contours",
    "drawing points",
    "zooming the drawing",
    "ending the run",
};

class StageHook : public ::testing::Test {
  protected:
    void SetUp() override {
        inputs_.csv_path = folder_.Write("peak.csv", kPeak);
        system_.AnswerAttach("AutoCAD.Application");
        hooks_.on_stage = [this](std::string_view what, int step, int steps) {
            seen_.emplace_back(what);
            EXPECT_EQ(step, static_cast<int>(seen_.size()));
            total_ = steps;
        };
    }
    RunOutcome Run() { return GenerateRun(session_, inputs_, ui_, system_, hooks_); }

    ScratchFolder folder_;
    RunInputs inputs_;
    Session session_;
    RecordingUi ui_;
    cad::RecordingSystem system_;
    RunHooks hooks_;
    std::vector<std::string> seen_;
    int total_ = 0;
};

TEST_F(StageHook, NamesEveryStepInOrderAndCountsThem) {
    EXPECT_EQ(Run(), RunOutcome::kFinished);
    EXPECT_EQ(seen_, kSteps);
    EXPECT_EQ(total_, 11);

    seen_.clear();
    inputs_.tin_checked = true;
    EXPECT_EQ(Run(), RunOutcome::kFinished);
    std::vector<std::string> with_tin = kSteps;
    with_tin.insert(with_tin.begin() + 3, "drawing the triangulation");
    EXPECT_EQ(seen_, with_tin);
    EXPECT_EQ(total_, 12);
}

TEST_F(StageHook, AFailedOrStoppedRunNamesNoStepAfterIt) {
    inputs_.interval_text = "abc";
    EXPECT_EQ(Run(), RunOutcome::kFailed);
    EXPECT_EQ(seen_, std::vector<std::string>(kSteps.begin(), kSteps.begin() + 4));
    EXPECT_EQ(ui_.events.back(), "error: contour interval \"abc\" is not a number");

    seen_.clear();
    inputs_.interval_text = "1";
    hooks_.after_stage = [](Stage stage) { return stage != Stage::kTin; };
    EXPECT_EQ(Run(), RunOutcome::kStopped);
    EXPECT_EQ(seen_, std::vector<std::string>(kSteps.begin(), kSteps.begin() + 3));
}

// A hook that throws ends the run through the error path; even when it throws as the run
// ends, the application still hears that the run ended (and keeps its drawing).
TEST_F(StageHook, AThrowingHookEndsTheRunButTheApplicationHearsTheEnd) {
    for (const std::string& failing : {kSteps[2], kSteps.back()}) {
        SCOPED_TRACE(failing);
        seen_.clear();
        const size_t ends_before = system_.RunEnds().size();
        hooks_.on_stage = [&failing](std::string_view what, int, int) {
            if (what == failing) throw std::runtime_error("display gone");
        };
        EXPECT_EQ(Run(), RunOutcome::kFailed);
        ASSERT_EQ(system_.RunEnds().size(), ends_before + 1);
        EXPECT_TRUE(system_.RunEnds().back().failed);
        EXPECT_NE(ui_.events.back().find("display gone"), std::string::npos) << ui_.events.back();
        EXPECT_FALSE(ui_.busy);
    }
}

// A run of a few seconds with standard error on a terminal: one line redrawn in place (carriage
// return, the line, erase to its end) with the step count, then erased as the run ends; the
// messages on standard output are unchanged.
TEST(ProgressLine, ShownOnATerminalForALongRunAndErasedAtTheEnd) {
    ScratchFolder folder;
    std::string csv;
    csv.reserve(20'000'000);
    uint64_t state = 7;
    for (int i = 0; i < 1'000'000; ++i) {
        char line[64];
        state = state * 6364136223846793005u + 1442695040888963407u;
        const auto x = static_cast<long long>(state >> 44), y = static_cast<long long>(state >> 24);
        char* end = std::to_chars(line, line + 20, 500000 + x).ptr;
        *end++ = ',';
        end = std::to_chars(end, end + 20, 4100000 + y % 1'000'000).ptr;
        csv.append(line, end);
        csv += ",100\n";  // a flat site: no contours, most of the time goes to the TIN
    }
    BatchOptions options;
    options.args = {folder.Write("site.csv", csv), "-o", folder.File("site.dxf")};
    options.stderr_on_terminal = true;
    const auto start = std::chrono::steady_clock::now();
    const BatchResult got = RunBatch(options);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "Number of points 1000000\nFinished\n");
    if (seconds < 1.5) GTEST_SKIP() << "the run took only " << seconds << " s";

    const std::string erase = "\x1b[K";
    ASSERT_GE(got.err.size(), erase.size() + 1);
    EXPECT_EQ(got.err.substr(got.err.size() - 1 - erase.size()), "\r" + erase);
    // Each drawing of the line: "\r[bar] k/11 what  t s" up to the next "\r".
    std::vector<std::string> lines;
    for (size_t at = got.err.find('\r'); at != std::string::npos;) {
        const size_t next = got.err.find('\r', at + 1);
        lines.push_back(got.err.substr(at + 1, next == std::string::npos ? next : next - at - 1));
        at = next;
    }
    int last_step = 0, drawn = 0;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        if (line == erase) continue;
        ++drawn;
        ASSERT_EQ(line.substr(line.size() - erase.size()), erase);
        ASSERT_EQ(line.front(), '[');
        EXPECT_LE(line.size() - erase.size(), 100u);  // never wider than the terminal
        const size_t slash = line.find("/11 ");
        ASSERT_NE(slash, std::string::npos);
        const int step = std::stoi(line.substr(line.find(']') + 1, slash));
        EXPECT_GE(step, last_step);
        last_step = step;
        EXPECT_NE(line.find(" s" + erase), std::string::npos);
    }
    EXPECT_GE(drawn, 2);
    EXPECT_EQ(got.err.find("Number of points"), std::string::npos);
}

TEST(ProgressLine, NothingOnATerminalForAShortRun) {
    ScratchFolder folder;
    BatchOptions options;
    options.args = {folder.Write("site.csv", kPeak), "-o", folder.File("site.dxf")};
    options.stderr_on_terminal = true;
    const BatchResult got = RunBatch(options);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "Number of points 5\nFinished\n");
    EXPECT_EQ(got.err, "");
}

}  // namespace
}  // namespace morvex::testing
