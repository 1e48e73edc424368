#pragma once

// Answers the modal dialogs that a window's thread shows, from a thread of its own, the way a
// user would: a message box with the application's caption gets OK, any other dialog (the
// file-open dialog) is cancelled, or given a file name when the test said which.
// What each dialog showed is kept for the test to read.

#include <windows.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvex::win_test {

struct SeenDialog {
    std::wstring caption;
    std::wstring text;  // a message box's text
    bool icon = false;  // a message box's icon is shown
    // The standard buttons (IDOK, IDCANCEL, ...) that are shown.
    std::vector<int> buttons;
    // A file dialog's file types as its list shows them, and the one chosen (-1: none).
    std::vector<std::wstring> file_types;
    int file_type = -1;
    RECT frame{};
    // What `on_seen` answered, for the test to read (the window's busy state at that moment).
    bool busy = false;
};

class DialogWatcher {
  public:
    // Watches the dialogs of `thread`; `busy`, when set, is asked as each one is seen.
    explicit DialogWatcher(DWORD thread, std::function<bool()> busy = {});
    ~DialogWatcher();
    DialogWatcher(const DialogWatcher&) = delete;
    DialogWatcher& operator=(const DialogWatcher&) = delete;

    std::vector<SeenDialog> Seen();
    // The texts of the message boxes seen so far, in order.
    std::vector<std::string> Messages();
    void Clear();
    // The next file dialog gets `path` typed as its file name, then OK.
    void ChooseFile(const std::wstring& path);

  private:
    void Watch();

    DWORD thread_;
    std::function<bool()> busy_;
    std::mutex mutex_;
    std::vector<SeenDialog> seen_;
    std::vector<HWND> answered_;
    std::wstring file_to_choose_;
    HANDLE stop_;
    std::thread watcher_;
};

}  // namespace morvex::win_test
