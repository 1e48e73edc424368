#pragma once

// A run's user interface that keeps everything the run told the user, in order, as lines:
// "busy", "default pointer", "message: TEXT", "error: TEXT", "note: TEXT".

#include <string>
#include <vector>

#include "run/user_interface.h"

namespace morvex::testing {

class RecordingUi : public UserInterface {
  public:
    void ShowMessage(const std::string& text) override { events.push_back("message: " + text); }
    void ShowError(const std::string& text) override { events.push_back("error: " + text); }
    void ShowNote(const std::string& text) override { events.push_back("note: " + text); }
    void SetBusy(bool on) override {
        busy = on;
        events.push_back(on ? "busy" : "default pointer");
    }

    std::vector<std::string> events;
    bool busy = false;
};

}  // namespace morvex::testing
