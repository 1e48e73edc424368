#pragma once

// The thread on which the window's Generate runs go, so that the window's own thread goes on
// painting and answering while a run works. The CAD application's automation system is made
// on this thread and used only there: the COM client's objects belong to the thread that made
// them, and the session keeps the application between runs. One task at a time; while it
// waits, the thread lets its own messages through, as a thread of a COM apartment must.

#include <windows.h>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "cad/automation.h"

namespace morvex::win {

using MakeAutomationSystem = std::function<std::shared_ptr<cad::AutomationSystem>()>;

class RunThread {
  public:
    using Task = std::function<void(cad::AutomationSystem& system)>;

    // Starts the thread and makes the system on it with `make_system`; throws what that threw,
    // or morvex::Error when it made none.
    explicit RunThread(MakeAutomationSystem make_system);
    // Lets go of the system on the thread, then ends it. No task may be running.
    ~RunThread();
    RunThread(const RunThread&) = delete;
    RunThread& operator=(const RunThread&) = delete;

    // Runs `task` on the thread and returns at once; Done() is signalled when it has returned.
    // A task must not throw. No task may be running.
    void Start(Task task);
    // Runs `task` on the thread and waits for it: for work that sends nothing to the caller's
    // thread, which lets no message through meanwhile.
    void Run(Task task);
    // A manual-reset event, signalled while no task is running.
    HANDLE Done() const { return done_; }

  private:
    void Main(const MakeAutomationSystem& make_system);

    HANDLE wake_;  // auto-reset: a task or the end is due
    HANDLE done_;
    std::mutex mutex_;
    Task task_;
    bool ending_ = false;
    std::exception_ptr start_error_;
    std::thread thread_;
};

}  // namespace morvex::win
