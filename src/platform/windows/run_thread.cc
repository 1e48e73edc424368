/*
 * Runs tasks one at a time on a thread that makes, uses and releases the automation system. Start
 * stores a task and sets the wake event; Main takes the task, runs it with the system and signals
 * done, on which Run or a holder of Done() waits. The constructor waits on that same event for the
 * system to be made, so a failure there is rethrown to the creator.
 */
#include "platform/windows/run_thread.h"

#include <string>
#include <utility>

#include "util/error.h"
#include "util/win32_error.h"

namespace morvex::win {

RunThread::RunThread(MakeAutomationSystem make_system)
    : wake_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      done_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (wake_ == nullptr || done_ == nullptr) {
        const std::string reason = Win32ErrorText(::GetLastError());
        if (wake_ != nullptr) ::CloseHandle(wake_);
        if (done_ != nullptr) ::CloseHandle(done_);
        throw Error("cannot start the thread of the runs: " + reason);
    }
    thread_ = std::thread([this, make = std::move(make_system)] { Main(make); });
    // Signalled once the system is made, or has failed.
    ::WaitForSingleObject(done_, INFINITE);
    // Main stores the error before it signals, so it can be read here without the lock. A
    // constructor that throws gets no destructor call, hence the join and the closing of both
    // handles here.
    if (start_error_) {
        thread_.join();
        ::CloseHandle(wake_);
        ::CloseHandle(done_);
        std::rethrow_exception(start_error_);
    }
}

RunThread::~RunThread() {
    {
        const std::lock_guard lock(mutex_);
        ending_ = true;
    }
    ::SetEvent(wake_);
    thread_.join();
    ::CloseHandle(wake_);
    ::CloseHandle(done_);
}

void RunThread::Start(Task task) {
    {
        const std::lock_guard lock(mutex_);
        task_ = std::move(task);
    }
    ::ResetEvent(done_);
    ::SetEvent(wake_);
}

void RunThread::Run(Task task) {
    Start(std::move(task));
    ::WaitForSingleObject(done_, INFINITE);
}

void RunThread::Main(const MakeAutomationSystem& make_system) {
    std::shared_ptr<cad::AutomationSystem> system;
    try {
        system = make_system();
        if (!system) throw Error("this platform has no client for the CAD application");
    } catch (...) {
        start_error_ = std::current_exception();
        ::SetEvent(done_);
        return;
    }
    ::SetEvent(done_);
    for (;;) {
        // MWMO_INPUTAVAILABLE also wakes the thread for messages already seen but still queued;
        // without it they would sit until new input came.
        if (::MsgWaitForMultipleObjectsEx(1, &wake_, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE) !=
            WAIT_OBJECT_0) {
            MSG message;
            while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                ::TranslateMessage(&message);
                ::DispatchMessageW(&message);
            }
            continue;
        }
        Task task;
        {
            const std::lock_guard lock(mutex_);
            if (ending_) break;
            // Leaves task_ empty, so a later wake cannot run the same task twice.
            task = std::exchange(task_, nullptr);
        }
        if (task) task(*system);
        ::SetEvent(done_);
    }
    // The system goes on the thread that made it.
    system.reset();
}

}  // namespace morvex::win
