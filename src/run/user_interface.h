#pragma once

#include <string>

namespace morvex {

// How a run talks to the user. The window shows modal message boxes and the application's
// busy pointer; the batch tool prints each message as a line.
class UserInterface {
  public:
    virtual ~UserInterface() = default;

    // Shows one message and returns when the user has acknowledged it.
    virtual void ShowMessage(const std::string& text) = 0;

    // Shows the message of the run's error path. The window shows it like any other message;
    // the batch tool writes it to standard error.
    virtual void ShowError(const std::string& text) { ShowMessage(text); }

    // Tells how the run took one of its inputs, without waiting for the user: the batch tool
    // writes it to standard error, the Linux window to the drawing viewer's status line. By
    // default it is not shown (the Windows window).
    virtual void ShowNote(const std::string& text) { (void)text; }

    // Busy (hourglass) pointer on, or back to the default shape.
    virtual void SetBusy(bool busy) = 0;
};

}  // namespace morvex
