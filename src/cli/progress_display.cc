/*
 * Keeps one status line redrawn in place, fed by two threads: the caller sets the step, and a
 * ticker thread repaints as time passes. One mutex guards the step, the flags and the writes to
 * the stream. Stop ends the ticker first and then clears the line, so nothing can be redrawn after
 * it.
 */
#include "cli/progress_display.h"

#include <system_error>

#include "util/console.h"

namespace morvex::cli {

ProgressDisplay::ProgressDisplay(bool enabled) : ProgressDisplay(enabled, Options{}) {}

ProgressDisplay::ProgressDisplay(bool enabled, Options options)
    : options_(std::move(options)), enabled_(enabled), start_(options_.now()) {
    if (!options_.columns) options_.columns = [] { return StandardErrorColumns(); };
    if (!enabled_ || !options_.ticker) return;
    try {
        ticker_ = std::thread([this] { Tick(); });
    } catch (const std::system_error&) {
        // No thread to spare: the run goes on without a progress line.
    }
}

void ProgressDisplay::Step(std::string_view what, int step, int steps) {
    const std::lock_guard lock(mutex_);
    what_.assign(what);
    step_ = step;
    steps_ = steps;
    if (shown_) Draw();
}

void ProgressDisplay::Refresh() {
    const std::lock_guard lock(mutex_);
    RefreshLocked();
}

void ProgressDisplay::Stop() {
    {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    // The mutex is free again here: the ticker must take it to see the flag and return, so joining
    // with it held would deadlock.
    wake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
    const std::lock_guard lock(mutex_);
    if (shown_) Erase();
    shown_ = false;
}

void ProgressDisplay::Tick() {
    std::unique_lock lock(mutex_);
    // The wait releases the mutex, so steps and messages go on meanwhile; a run stopped within the
    // delay never shows a line.
    if (wake_.wait_until(lock, start_ + kDelay, [this] { return stopped_; })) return;
    do {
        RefreshLocked();
    } while (!wake_.wait_for(lock, kRedraw, [this] { return stopped_; }));
}

void ProgressDisplay::RefreshLocked() {
    if (!enabled_ || stopped_) return;
    if (!shown_ && options_.now() - start_ < kDelay) return;
    shown_ = true;
    Draw();
}

void ProgressDisplay::Draw() {
    std::string line = "\r[";
    // Counts the steps finished before this one: step 5 of 11 gives 4 * 10 / 11 = 3, so three "="
    // and then ">".
    const int done = steps_ > 0 ? (step_ - 1) * kBarWidth / steps_ : 0;
    for (int i = 0; i < kBarWidth; ++i) line += i < done ? '=' : i == done ? '>' : ' ';
    line += "] ";
    line += std::to_string(step_) + "/" + std::to_string(steps_) + " " + what_;
    const double seconds = std::chrono::duration<double>(options_.now() - start_).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "  %.1f s", seconds);
    line += elapsed;
    // A line that wraps could not be redrawn in place.
    const int columns = options_.columns();
    // At 80 columns the cut keeps the "\r" and 79 bytes of text.
    if (columns > 1 && line.size() > static_cast<size_t>(columns)) {
        line.resize(static_cast<size_t>(columns));  // the "\r" takes no column
    }
    line += "\x1b[K";  // erase what a longer earlier line left
    std::fwrite(line.data(), 1, line.size(), options_.out);
    std::fflush(options_.out);
}

void ProgressDisplay::Erase() {
    std::fputs("\r\x1b[K", options_.out);
    std::fflush(options_.out);
}

}  // namespace morvex::cli
