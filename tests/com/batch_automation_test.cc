// morvex-batch --cad automation end to end: the batch tool draws through the automation
// client into the stand-in CAD application, which logs every call it receives. The calls must
// be those the recording backend records on Linux for the same run, in order and with the same
// values; and the client must find the application the way ConnectCAD asks: a running one,
// a created one, a versioned ProgID only, or none at all.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cad/com/com_text.h"
#include "com/standin_harness.h"

namespace morvex::com_test {
namespace {

using cad::com::WideFromUtf8;

ProgramResult RunBatch(const std::wstring& arguments) {
    return RunProgram(WindowsPath(MORVEX_BATCH_EXE), L"--cad automation " + arguments);
}

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

// The object-model calls the recording backend made on Linux for a run of the sample.
std::vector<std::string> LinuxCalls(const std::string& name) {
    const std::string path = std::string(MORVEX_LINUX_CALLS) + "/" + name;
    auto lines = ReadLines(WindowsPath(path));
    EXPECT_FALSE(lines.empty()) << "no Linux recording at " << path
                                << " (the Linux build's morvex-batch --cad recording makes it)";
    return ObjectModelCalls(lines);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A failed Add makes no entity, so its line names none: "AddText #7 ..." fails as "AddText ...".
std::string Failed(std::string line) {
    const size_t hash = line.find(" #");
    if (hash != std::string::npos && StartsWith(line, "Add")) {
        const size_t end = line.find(' ', hash + 2);
        line.erase(hash, end - hash);
    }
    return line + " -> error";
}

class BatchAutomation : public StandInTest {
  protected:
    // A copy of the small survey (nine points on a slope, so that a run is quick) in the
    // scratch folder, where a drawing saved beside it would show.
    std::wstring SmallSurvey() {
        const std::wstring path = scratch_.Path(L"site.csv");
        ::CopyFileW(WindowsPath(MORVEX_SMALL_SITE).c_str(), path.c_str(), FALSE);
        return path;
    }

    std::wstring Log() const { return scratch_.Path(L"calls.log"); }
};

TEST_F(BatchAutomation, SampleMakesTheCallsTheLinuxRecordingMakes) {
    struct Case {
        std::wstring options;
        const char* points;
        const char* linux_calls;
        const char* second_line;  // the message after the count, or nothing
    };
    // The coded sample's strings are 3-D polylines on the BREAKLINE layer.
    const std::wstring codes = L"--codes " + Quoted(WindowsPath(MORVEX_CODED_TABLE));
    for (const Case& c :
         {Case{L"", MORVEX_SAMPLE, "sample.calls", ""},
          Case{L"--tin --end-labels", MORVEX_SAMPLE, "sample-tin-end-labels.calls", ""},
          Case{codes, MORVEX_CODED_SAMPLE, "coded-sample.calls",
               "strings: 9 breaklines, 0 boundaries, 0 holes, 195 segments"}}) {
        SCOPED_TRACE(c.linux_calls);
        UnregisterStandIn();
        ASSERT_TRUE(RegisterStandIn(StandIn(Log())));
        const ProgramResult r = RunBatch(c.options + L" " + Quoted(WindowsPath(c.points)));
        EXPECT_EQ(r.status, 0u) << r.err;
        if (*c.second_line == 0) {
            EXPECT_EQ(r.out, "Number of points 2914\nFinished\n") << r.err;
        } else {
            EXPECT_TRUE(StartsWith(r.out, std::string("Number of points 2914\n") + c.second_line))
                << r.out;
        }
        const auto logged = ReadLines(Log());
        ASSERT_FALSE(logged.empty());
        // Nothing ran, so COM started the registered server.
        EXPECT_EQ(logged.front(), "Create AutoCAD.Application");
        const auto expected = LinuxCalls(c.linux_calls);
        const auto calls = ObjectModelCalls(logged);
        EXPECT_EQ(FirstDifference(expected, calls), "");
        EXPECT_TRUE(WaitStandInGone()) << "the batch tool left the stand-in running";
        ::DeleteFileW(Log().c_str());
    }
}

TEST_F(BatchAutomation, AttachesToTheRunningApplicationAndSavesNothing) {
    const std::wstring registered_log = scratch_.Path(L"registered.log");
    ASSERT_TRUE(RegisterStandIn(StandIn(registered_log)));
    RunningStandIn running(StandIn(Log()));
    ASSERT_TRUE(running.ready());
    const std::wstring survey = SmallSurvey();
    const ProgramResult r = RunBatch(Quoted(survey));
    EXPECT_EQ(r.status, 0u) << r.err;
    EXPECT_EQ(r.out, "Number of points 9\nFinished\n") << r.err;
    // The running instance took every call, those of the Linux recording: no create, and the
    // registered server never started.
    EXPECT_EQ(FirstDifference(LinuxCalls("small-site.calls"), ReadLines(Log())), "");
    EXPECT_FALSE(FileExists(registered_log));
    // The drawing stays in the CAD application: no DXF file beside the survey, and the running
    // application is left running.
    EXPECT_FALSE(FileExists(scratch_.Path(L"site.dxf")));
    EXPECT_TRUE(running.Running());
}

TEST_F(BatchAutomation, FindsTheApplicationUnderAVersionedProgIdOnly) {
    for (const char* prog_id : {"AutoCAD.Application.24", "AutoCAD.Application.40"}) {
        SCOPED_TRACE(prog_id);
        UnregisterStandIn();
        ASSERT_TRUE(RegisterStandIn(StandIn(Log(), prog_id)));
        const ProgramResult r = RunBatch(Quoted(SmallSurvey()));
        EXPECT_EQ(r.status, 0u) << r.err;
        EXPECT_EQ(r.out, "Number of points 9\nFinished\n") << r.err;
        const auto calls = ReadLines(Log());
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0], std::string("Create ") + prog_id);
        EXPECT_EQ(FirstDifference(LinuxCalls("small-site.calls"), ObjectModelCalls(calls)), "");
        EXPECT_TRUE(WaitStandInGone());
        ::DeleteFileW(Log().c_str());
    }
}

TEST_F(BatchAutomation, NothingRegisteredCannotConnect) {
    const ProgramResult r = RunBatch(Quoted(SmallSurvey()));
    EXPECT_EQ(r.status, 1u) << r.err;
    // Both messages, after every ProgID was tried; the points file is never read.
    EXPECT_EQ(r.out,
              "CAD not found or not permission to connect the CAD (or CAD run as an admin)...\n"
              "Cannot connect AutoCAD\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(BatchAutomation, FailingCallShowsTheApplicationsDescription) {
    struct Case {
        const char* fail;
        const char* first_of_kind;  // the failing call is the n-th line starting with this
        int nth;
        bool ends_run;
    };
    const std::string description = "Layer CONTOUR_TEXT is locked";
    const Case cases[] = {
        // Entity calls end the run where they fail; what was drawn stays.
        {"AddText:3", "AddText ", 3, true},
        {"SetRotation:1", "SetRotation ", 1, true},
        // The layer table carries on past a refused colour.
        {"SetColor:2", "SetColor ", 2, false},
    };
    const auto expected_all = LinuxCalls("small-site.calls");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        UnregisterStandIn();
        ASSERT_TRUE(RegisterStandIn(StandIn(Log(), "AutoCAD.Application", c.fail, description)));
        const ProgramResult r = RunBatch(Quoted(SmallSurvey()));
        std::vector<std::string> expected = expected_all;
        int seen = 0;
        const auto failing = std::find_if(expected.begin(), expected.end(), [&](const auto& line) {
            return StartsWith(line, c.first_of_kind) && ++seen == c.nth;
        });
        ASSERT_NE(failing, expected.end());
        *failing = Failed(*failing);
        if (c.ends_run) {
            expected.erase(failing + 1, expected.end());
            EXPECT_EQ(r.status, 1u);
            EXPECT_EQ(r.out, "Number of points 9\n");
            EXPECT_NE(r.err.find(description), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.status, 0u) << r.err;
            EXPECT_EQ(r.out, "Number of points 9\nFinished\n");
        }
        EXPECT_EQ(FirstDifference(expected, ObjectModelCalls(ReadLines(Log()))), "");
        EXPECT_TRUE(WaitStandInGone());
        ::DeleteFileW(Log().c_str());
    }
}

}  // namespace
}  // namespace morvex::com_test
