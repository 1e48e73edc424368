#pragma once

// The progress line of the batch tool: "[====>     ] 5/11 joining contours  2.4 s", shown on
// standard error once the run has taken a second, redrawn when a step begins and every fifth
// of a second, and erased before any other text goes to the terminal and when the run ends.
// The stages run on the main thread; a ticker thread only redraws the line, so that a long step
// still shows its time passing.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace morvex::cli {

class ProgressDisplay {
  public:
    using Clock = std::chrono::steady_clock;

    // Where the line goes and what it asks of the world; tests give their own.
    struct Options {
        std::FILE* out = stderr;
        // The terminal's width in columns; 0 or less: unknown.
        std::function<int()> columns;
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
        // Whether a thread shows and redraws the line; without it, Refresh does.
        bool ticker = true;
    };

    // Disabled, it shows nothing and starts no thread.
    explicit ProgressDisplay(bool enabled);
    ProgressDisplay(bool enabled, Options options);
    ~ProgressDisplay() { Stop(); }
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    // A step begins: the line says so at once if it is shown.
    void Step(std::string_view what, int step, int steps);

    // What the ticker does at each redraw: shows the line once the run has taken kDelay, and
    // redraws it. Does nothing when disabled or stopped.
    void Refresh();

    // Runs `print`, which writes to the terminal, with the progress line out of its way.
    template <class Print>
    void Around(Print print) {
        const std::lock_guard lock(mutex_);
        if (shown_) Erase();
        print();
    }

    // Ends the display and erases its line.
    void Stop();

    static constexpr auto kDelay = std::chrono::seconds(1);
    static constexpr auto kRedraw = std::chrono::milliseconds(200);

  private:
    static constexpr int kBarWidth = 10;

    void Tick();
    void RefreshLocked();
    void Draw();  // with the mutex held
    void Erase();

    Options options_;
    bool enabled_;
    const Clock::time_point start_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    bool shown_ = false;
    std::string what_;
    int step_ = 0;
    int steps_ = 0;
    std::thread ticker_;
};

}  // namespace morvex::cli
