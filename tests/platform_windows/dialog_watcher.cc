/*
 * Polls one thread for standard dialog boxes every 20 ms and answers each from a second thread,
 * since the watched thread is stuck inside its modal call. Watch() reads what a new dialog shows,
 * stores it, and only then posts the answer, so a test finds the record once the modal call
 * returns. The mutex guards the records and the pending file name, which both threads touch; the
 * list of answered windows belongs to the watching thread alone.
 */
#include "platform_windows/dialog_watcher.h"

#include <dlgs.h>

#include <algorithm>
#include <utility>

#include "cad/com/com_text.h"

namespace morvex::win_test {

namespace {

// The message box's text and icon controls.
constexpr int kMessageTextId = 0xFFFF;
constexpr int kMessageIconId = 0x0440;

std::wstring TextOf(HWND window) {
    wchar_t text[4096];
    const int length = ::GetWindowTextW(window, text, 4096);
    return std::wstring(text, static_cast<size_t>(std::max(length, 0)));
}

bool Shown(HWND dialog, int id) {
    const HWND control = ::GetDlgItem(dialog, id);
    return control != nullptr && ::IsWindowVisible(control);
}

}  // namespace

// The thread starts in the last initializer, and the header declares watcher_ last, so Watch()
// finds the other members constructed.
DialogWatcher::DialogWatcher(DWORD thread, std::function<bool()> busy)
    : thread_(thread),
      busy_(std::move(busy)),
      stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      watcher_([this] { Watch(); }) {}

// The order matters: the event ends the loop, the join waits for the scan in progress, and only
// then may the handle that the loop waits on be closed.
DialogWatcher::~DialogWatcher() {
    ::SetEvent(stop_);
    watcher_.join();
    ::CloseHandle(stop_);
}

std::vector<SeenDialog> DialogWatcher::Seen() {
    const std::lock_guard lock(mutex_);
    return seen_;
}

std::vector<std::string> DialogWatcher::Messages() {
    std::vector<std::string> texts;
    for (const SeenDialog& dialog : Seen()) {
        if (dialog.caption == L"Morvex") texts.push_back(cad::com::Utf8FromWide(dialog.text));
    }
    return texts;
}

void DialogWatcher::Clear() {
    // Only the records go: a dialog still open stays in answered_ and is not recorded again, and a
    // pending file name is kept.
    const std::lock_guard lock(mutex_);
    seen_.clear();
}

void DialogWatcher::ChooseFile(const std::wstring& path) {
    const std::lock_guard lock(mutex_);
    file_to_choose_ = path;
}

void DialogWatcher::Watch() {
    // This wait is both the polling interval and the stop signal, so stopping does not have to sit
    // out the 20 ms.
    while (::WaitForSingleObject(stop_, 20) == WAIT_TIMEOUT) {
        std::vector<HWND> dialogs;
        ::EnumThreadWindows(
            thread_,
            [](HWND window, LPARAM found) -> BOOL {
                wchar_t name[16];
                if (::GetClassNameW(window, name, 16) > 0 && std::wstring(name) == L"#32770" &&
                    ::IsWindowVisible(window)) {
                    reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&dialogs));
        // A window handle is used again once its dialog is gone.
        std::erase_if(answered_, [](HWND window) { return !::IsWindow(window); });
        for (HWND dialog : dialogs) {
            // A posted answer takes effect later, so the same dialog can still be open at the next
            // scan and would otherwise be recorded twice.
            if (std::find(answered_.begin(), answered_.end(), dialog) != answered_.end()) continue;
            SeenDialog seen;
            seen.caption = TextOf(dialog);
            if (const HWND text = ::GetDlgItem(dialog, kMessageTextId)) seen.text = TextOf(text);
            // Some systems keep the icon's control, empty, in a box without an icon.
            seen.icon = Shown(dialog, kMessageIconId) &&
                        ::SendDlgItemMessageW(dialog, kMessageIconId, STM_GETICON, 0, 0) != 0;
            if (const HWND types = ::GetDlgItem(dialog, cmb1)) {
                const LRESULT count = ::SendMessageW(types, CB_GETCOUNT, 0, 0);
                for (LRESULT i = 0; i < count; ++i) {
                    // The length excludes the terminator, which CB_GETLBTEXT writes onto the null
                    // that the string already keeps after its last character.
                    std::wstring type(
                        static_cast<size_t>(::SendMessageW(types, CB_GETLBTEXTLEN, i, 0)), L'\0');
                    ::SendMessageW(types, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(type.data()));
                    seen.file_types.push_back(type);
                }
                seen.file_type = static_cast<int>(::SendMessageW(types, CB_GETCURSEL, 0, 0));
            }
            for (int id = IDOK; id <= IDCONTINUE; ++id) {
                if (Shown(dialog, id)) seen.buttons.push_back(id);
            }
            ::GetWindowRect(dialog, &seen.frame);
            if (busy_) seen.busy = busy_();
            {
                const std::lock_guard lock(mutex_);
                seen_.push_back(seen);
            }
            answered_.push_back(dialog);
            int answer = IDOK;
            if (seen.caption != L"Morvex") {
                std::wstring file;
                {
                    const std::lock_guard lock(mutex_);
                    // Taking the path also empties it, so one ChooseFile serves one dialog and the
                    // next is cancelled.
                    file = std::exchange(file_to_choose_, std::wstring());
                }
                // The file name box: a combo box in newer dialogs, an edit box in older ones.
                HWND name = ::GetDlgItem(dialog, cmb13);
                if (name == nullptr) name = ::GetDlgItem(dialog, edt1);
                if (!file.empty() && name != nullptr) {
                    ::SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(file.c_str()));
                } else {
                    answer = IDCANCEL;
                }
            }
            ::PostMessageW(dialog, WM_COMMAND, answer, 0);
        }
    }
}

}  // namespace morvex::win_test
