// The thread of the window's runs: the automation system is made, used and dropped on it, and
// never on the thread that asks for the work.

#include "platform/windows/run_thread.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "cad/recording.h"
#include "support/error_of.h"
#include "util/error.h"

namespace morvex::win_test {
namespace {

using win::RunThread;

// A recording system that notes the threads it was made and dropped on.
class ThreadNotingSystem : public cad::RecordingSystem {
  public:
    explicit ThreadNotingSystem(DWORD& dropped_on) : dropped_on_(dropped_on) {}
    ~ThreadNotingSystem() override { dropped_on_ = ::GetCurrentThreadId(); }
    const DWORD made_on = ::GetCurrentThreadId();

  private:
    DWORD& dropped_on_;
};

TEST(RunThread, MakesUsesAndDropsTheSystemOnItsOwnThreadOneTaskAfterAnother) {
    DWORD dropped_on = 0;
    DWORD made_on = 0;
    std::vector<DWORD> used_on;
    {
        RunThread thread([&] {
            auto system = std::make_shared<ThreadNotingSystem>(dropped_on);
            made_on = system->made_on;
            return system;
        });
        EXPECT_EQ(::WaitForSingleObject(thread.Done(), 0), WAIT_OBJECT_0) << "idle at start";
        for (int i = 0; i < 3; ++i) {
            thread.Run([&](cad::AutomationSystem& system) {
                EXPECT_NE(dynamic_cast<ThreadNotingSystem*>(&system), nullptr);
                used_on.push_back(::GetCurrentThreadId());
            });
        }
        // A task that waits is seen running until it has returned.
        const HANDLE go = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread.Start([go](cad::AutomationSystem&) { ::WaitForSingleObject(go, INFINITE); });
        EXPECT_EQ(::WaitForSingleObject(thread.Done(), 0), WAIT_TIMEOUT);
        ::SetEvent(go);
        EXPECT_EQ(::WaitForSingleObject(thread.Done(), INFINITE), WAIT_OBJECT_0);
        ::CloseHandle(go);
    }
    EXPECT_NE(made_on, ::GetCurrentThreadId());
    EXPECT_EQ(used_on, std::vector<DWORD>(3, made_on));
    EXPECT_EQ(dropped_on, made_on);
}

TEST(RunThread, ASystemThatCannotBeMadeFailsTheStartWithItsError) {
    struct Case {
        const char* name;
        win::MakeAutomationSystem make;
        std::string error;
    };
    const Case cases[] = {
        {"throws", []() -> std::shared_ptr<cad::AutomationSystem> { throw Error("COM refused"); },
         "COM refused"},
        {"makes none", [] { return std::shared_ptr<cad::AutomationSystem>(); },
         "this platform has no client for the CAD application"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testing::ErrorOf([&] { RunThread thread(c.make); }), c.error);
    }
}

}  // namespace
}  // namespace morvex::win_test
