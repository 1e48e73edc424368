#pragma once

// Driving the stand-in CAD application and the batch tool from a test under Windows or Wine:
// registering the stand-in, running an instance of it, running programs with their output
// caught, and reading and comparing call logs.

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace morvex::com_test {

// A path the Windows API takes: a Unix path (as the build gives them under Wine) becomes its
// DOS form, "Z:\work\...".
std::wstring WindowsPath(const std::string& path);

struct ProgramResult {
    DWORD status = 0;
    std::string out;
    std::string err;
};

// Runs `program` with `arguments` (already quoted), standard input empty, and waits for it.
// A program still running after `timeout_ms` is ended, and the result's err says so.
ProgramResult RunProgram(const std::wstring& program, const std::wstring& arguments,
                         DWORD timeout_ms = 10 * 60 * 1000);

// A folder of its own under the temporary folder, removed with everything in it.
class ScratchFolder {
  public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    std::wstring Path(const std::wstring& name) const { return path_ + L"\\" + name; }

  private:
    std::wstring path_;
};

// What the stand-in is told: where it logs and which call fails (`fail` "AddText:3", or empty).
struct StandInOptions {
    std::wstring log;
    std::string prog_id;
    std::string fail;
    std::string fail_text;
};

inline StandInOptions StandIn(std::wstring log, std::string prog_id = "AutoCAD.Application",
                              std::string fail = {}, std::string fail_text = {}) {
    return {std::move(log), std::move(prog_id), std::move(fail), std::move(fail_text)};
}

// Registers the stand-in for CoCreateInstance; false after telling why on standard error.
bool RegisterStandIn(const StandInOptions& options);
// Removes every ProgID the stand-in may have been registered under, and its class.
void UnregisterStandIn();
// Waits until no stand-in runs; false when one still runs after `timeout_ms` (a reference that
// its client never released keeps it alive).
bool WaitStandInGone(DWORD timeout_ms = 20000);

// A running instance of the stand-in, in the running-object table from construction (when
// ready() says so) until destruction, which ends it.
class RunningStandIn {
  public:
    explicit RunningStandIn(const StandInOptions& options);
    ~RunningStandIn();
    RunningStandIn(const RunningStandIn&) = delete;
    RunningStandIn& operator=(const RunningStandIn&) = delete;
    bool ready() const { return ready_; }
    // Whether the instance still runs.
    bool Running() const;

  private:
    PROCESS_INFORMATION process_{};
    HANDLE quit_ = nullptr;
    bool ready_ = false;
};

// The file's lines without their line ends; empty when it cannot be read.
std::vector<std::string> ReadLines(const std::wstring& path);
bool FileExists(const std::wstring& path);

// The lines of a call log that are calls on the automation object model: without attach and
// create (COM's activation, which the stand-in cannot see from the client's side) and without
// the run's own end hook.
std::vector<std::string> ObjectModelCalls(const std::vector<std::string>& lines);

// Where two logs first differ ("line 17: expected ... got ..."); empty when they are equal.
std::string FirstDifference(const std::vector<std::string>& expected,
                            const std::vector<std::string>& actual);

// A test that drives the stand-in: it starts and ends with nothing registered, and fails when
// a stand-in still runs at its end (its client kept a reference).
class StandInTest : public ::testing::Test {
  protected:
    void SetUp() override { UnregisterStandIn(); }
    void TearDown() override {
        UnregisterStandIn();
        EXPECT_TRUE(WaitStandInGone()) << "a stand-in still runs: its client kept a reference";
    }
    ScratchFolder scratch_;
};

}  // namespace morvex::com_test
