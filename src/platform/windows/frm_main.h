#pragma once

// frmMain on Windows: the program's only window, made with the Win32 API. It holds the inputs
// of a contour job, Browse, Generate and Exit, the maker's texts and the information panel, and
// is the Generate run's user interface (modal message boxes, the hourglass pointer). The run is
// the same code as everywhere (run/generate_run.h); the window only turns its text boxes into
// the run's inputs, UTF-16 at the Windows API and UTF-8 inside, and gives the run the code table
// beside the points file when there is one (strings/code_table.h).
//
// A run goes on a thread of its own (run_thread.h), which also holds the CAD application's
// automation system. Meanwhile the window's thread waits for it the way a modal box does: it
// lets the window's messages through, so the window paints and the run's message boxes show on
// it, one at a time and in the run's order, while the run's inputs and buttons are disabled. A
// request to close the window during a run is kept until the run has ended.
//
// Layout: the design's positions and sizes are twips, 1440 to the inch, so 15 twips a pixel at
// 96 DPI; the window is per-monitor DPI aware and lays itself out again, fonts included, when
// it moves to a monitor of another DPI. A fixed-size label whose text is wider than its box
// takes a smaller point size, in half points, until the text fits; the four input labels read
// as one column and share the size at which all four fit.
//
// Everything the window reaches outside its own controls comes in through WindowServices, so
// that tests can stand in for the CAD system, the connectivity query, the panel's browser, the
// desktop's browser, the program's folder and the end of the process.

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cad/automation.h"
#include "panel/panel_wait.h"
#include "platform/windows/browser.h"
#include "platform/windows/run_thread.h"
#include "run/generate_run.h"
#include "run/session.h"
#include "run/user_interface.h"

namespace morvex::win {

// The caption of every message box.
inline constexpr const wchar_t* kApplicationTitle = L"Morvex";

// The maker's texts and addresses, UTF-8.
struct WindowSettings {
    std::string ContactNumbers;  // in the window's caption and the thanks message
    std::string SiteCaption;     // the text of the web link
    std::string SiteUrl;         // opened by the web link and the built-in page's Visit Website
    std::string AdvertText;      // the advertising text box
    std::string MessagePageUrl;  // the online message page of the information panel
    std::string FooterText;      // the maker's line in the built-in page's footer
    std::string PageTitle;       // the built-in page's title, the maker's name
};

// The values this program was built with.
WindowSettings CompiledWindowSettings();

// The controls' identifiers (GetDlgItem on the window).
enum ControlId : int {
    kLbl0 = 100,
    kLbl1,
    kLbl2,
    kLbl3,
    kLbl4,
    kLbl5,
    kTxtCSV,
    kCmdBrowse,
    kTxtInterval,
    kChkTIN,
    kCmdGenerate,
    kTxtMajor,
    kCmdExit,
    kTxtHeight,
    kLblLink,
    kPicQR,
    kChkEndLbl,
    kWebBrowser1,  // the panel's host; the browser fills it
};

struct WindowServices {
    // Makes the CAD application's automation system, once, on the thread of the runs, which
    // alone uses it; unset: the platform's client (cad/automation_client.h).
    MakeAutomationSystem make_system;
    // Whether the computer is online; unset: IsOnline (internet.h).
    std::function<bool()> is_online;
    // Makes the panel's browser inside `host`; unset: the system's browser control. A browser
    // that cannot be made leaves the panel empty, and the Load then fails as a failing browser
    // call would.
    std::function<std::unique_ptr<Browser>(HWND host)> make_browser;
    // Opens an address in the user's default browser, false when no browser could be started;
    // unset: OpenAddress (internet.h).
    std::function<bool(HWND parent, const std::string& url)> open_address;
    // Ends the process at once; unset: ExitProcess(0).
    std::function<void()> end_process;
    // The folder whose SampleG.scv the Load puts in the path field, UTF-8, without a trailing
    // separator; empty: the running program's own folder.
    std::string program_folder;
    WindowSettings settings = CompiledWindowSettings();
};

class FrmMain : public UserInterface {
  public:
    explicit FrmMain(WindowServices services);
    ~FrmMain() override;
    FrmMain(const FrmMain&) = delete;
    FrmMain& operator=(const FrmMain&) = delete;

    // Starts the thread of the runs with its automation system, then makes the window (hidden)
    // with its controls at the system's default position, laid out for the DPI of the monitor
    // it lands on. Throws morvex::Error when the window cannot be made, or what making the
    // automation system threw.
    void Create();
    // Shows the window and brings it to the front.
    void Show();
    // The window's start-up: EndLabels off, the information panel filled, and the default
    // points file, the sample beside the program. A failing step shows "Connect to
    // Internet..." and skips the rest.
    void Load();

    // A plain modal message box: the text, an OK button, no icon, the caption "Morvex". From
    // the thread of the runs, the window's thread shows it and the call returns once it is
    // answered.
    void ShowMessage(const std::string& text) override;
    // The hourglass pointer over the window on or off; from the thread of the runs too.
    void SetBusy(bool busy) override;

    HWND Handle() const { return window_; }
    HWND Control(ControlId id) const { return ::GetDlgItem(window_, id); }
    bool Busy() const { return busy_; }
    unsigned Dpi() const { return dpi_; }
    Session& RunSession() { return session_; }
    // The inputs of the last run the window started; nullptr before the first.
    const RunInputs* LastRunInputs() const { return last_inputs_ ? &*last_inputs_ : nullptr; }
    // Everything the start-up waits did so far.
    const WaitCounts& PanelWaits() const { return panel_waits_; }

  private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT OnMessage(UINT message, WPARAM wparam, LPARAM lparam);

    void CreateControls();
    void MakeFonts();
    void Layout();
    int Pixels(int twips) const;
    RECT TwipsRect(int left, int top, int width, int height) const;
    SIZE TextSize(HWND control, HFONT font) const;
    double FittingPoints(HWND control, double points, int width_twips) const;
    LRESULT ControlColors(HDC dc, HWND control);
    void DrawPicture(const DRAWITEMSTRUCT& item) const;

    void Command(int id, int code);
    void Browse();
    void Generate();
    // The run's inputs and the buttons on or off.
    void EnableInputs(bool enabled);
    // Lets the window's messages through until `done` is signalled.
    void PassMessagesUntil(HANDLE done);
    bool OnWindowThread() const;
    void LinkClicked();
    // The thanks message, then the end of the process; runs once.
    void ExitProgram();
    void PassMessages();
    // Puts `path` into the path field, scrolled to its end: the file name is what tells one
    // points file from another.
    void ShowPath(const std::wstring& path);
    void ShowOfflinePageAfterFailure();

    WindowServices services_;
    // Filled on the thread of the runs while a run works, read here only between runs.
    Session session_;
    std::optional<RunInputs> last_inputs_;
    std::unique_ptr<RunThread> run_thread_;
    WaitCounts panel_waits_;
    std::unique_ptr<Browser> browser_;
    std::string browser_error_;
    HWND window_ = nullptr;
    unsigned dpi_ = 96;
    std::atomic<bool> busy_ = false;
    bool running_ = false;
    bool exit_requested_ = false;  // Exit or the close box during a run
    bool exiting_ = false;

    HBRUSH background_ = nullptr;
    HBRUSH link_background_ = nullptr;
    HFONT font_default_ = nullptr;  // the window's 12-point font: text boxes, buttons
    HFONT font_bold_ = nullptr;     // 12-point bold: the height box, the link, the advert
    HFONT font_labels_ = nullptr;   // the four input labels, fitted together
    HFONT font_admin_ = nullptr;    // the red notice, 9.75-point bold, fitted
};

// Runs the window's message loop until the process ends or WM_QUIT arrives; returns its code.
int RunMessageLoop(HWND window);

}  // namespace morvex::win
