#pragma once

// What the batch tool prints: the run's messages one a line (standard output, or standard error
// while a stage is dumped), its error on standard error, each with the progress line out of the
// way; and the first error met writing standard output, reported when the run has ended.

#include <cerrno>
#include <cstdio>
#include <string>

#include "cli/progress_display.h"
#include "run/user_interface.h"

namespace morvex::cli {

// The first error met writing to standard output (an errno value), so that output that was lost
// (a full disk) is reported when the run has ended instead of ending in success.
struct OutputErrors {
    int first = 0;
    void Note(bool written) {
        if (!written && first == 0) first = errno != 0 ? errno : EIO;
    }
};

class ConsoleInterface : public UserInterface {
  public:
    ConsoleInterface(std::FILE* messages, ProgressDisplay& progress, OutputErrors& errors)
        : messages_(messages), progress_(progress), errors_(errors) {}
    void ShowMessage(const std::string& text) override { Print(messages_, text); }
    void ShowError(const std::string& text) override { Print(stderr, text); }
    void ShowNote(const std::string& text) override { Print(stderr, text); }
    void SetBusy(bool) override {}

  private:
    void Print(std::FILE* to, const std::string& text) {
        progress_.Around([&] {
            errno = 0;
            const bool written = std::fputs(text.c_str(), to) >= 0 && std::fputc('\n', to) != EOF &&
                                 std::fflush(to) == 0;
            if (to == stdout) errors_.Note(written);
        });
    }

    std::FILE* messages_;
    ProgressDisplay& progress_;
    OutputErrors& errors_;
};

}  // namespace morvex::cli
