#include "platform/windows/frm_main.h"

#include <commdlg.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <utility>

#include "build_settings_values.h"
#include "cad/automation_client.h"
#include "cad/com/com_text.h"
#include "panel/built_in_page.h"
#include "platform/windows/info_panel.h"
#include "platform/windows/internet.h"
#include "platform/windows/web_browser.h"
#include "qr_site.h"
#include "run/generate_run.h"
#include "strings/code_table.h"
#include "util/error.h"
#include "util/win32_error.h"

namespace morvex::win {

namespace {

constexpr const wchar_t* kWindowClass = L"MorvexFrmMain";
constexpr int kTwipsPerInch = 1440;
constexpr COLORREF kBackground = RGB(192, 255, 255);
constexpr COLORREF kRed = RGB(255, 0, 0);
constexpr COLORREF kWhite = RGB(255, 255, 255);
// The window's frame: a fixed single border and a caption with the system menu's close box.
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD kWindowExStyle = WS_EX_CONTROLPARENT;
// What the thread of the runs asks of the window's thread: a message box (lparam: the text, a
// std::string) and the busy pointer (wparam: on or off).
constexpr UINT kRunShowsMessage = WM_APP + 1;
constexpr UINT kRunSetsBusy = WM_APP + 2;
// The QR picture's modules, in pixels at 96 DPI.
constexpr int kQrModulePixels = 3;
// The scalable form of MS Sans Serif that Windows ships: the bitmap face would not scale with
// the monitor's DPI.
constexpr const wchar_t* kFontFace = L"Microsoft Sans Serif";

using cad::com::Utf8FromWide;
using cad::com::WideFromUtf8;

// The reported length can be larger than the real one, so the buffer takes that length plus one
// for the terminator and is then cut to the count actually copied.
std::wstring WindowText(HWND window) {
    std::wstring text(static_cast<size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(
        static_cast<size_t>(::GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return text;
}

// The folder of the running executable, without a trailing separator.
std::wstring ProgramFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        // A result equal to the buffer size means the path was cut off, so the buffer doubles, 260
        // to 520 and so on, until the result is smaller. A failed call returns 0, which also ends
        // the loop and gives an empty folder.
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// A negative height asks for the height of the characters without internal leading, which is what
// a point size measures: 12 points at 96 DPI give -16, and 9.75 points give -13. The caller owns
// the font and must delete it.
HFONT MakeFont(double points, bool bold, unsigned dpi) {
    const int height = -static_cast<int>(std::lround(points * dpi / 72.0));
    return ::CreateFontW(height, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                         DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                         CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS, kFontFace);
}

// Nulls the handle after deleting, so that MakeFonts and the destructor can both call it on the
// same member, set or not.
void DeleteFont(HFONT& font) {
    if (font != nullptr) ::DeleteObject(font);
    font = nullptr;
}

// Every control of the design: its identifier, window class, style, text at start and twips.
struct ControlSpec {
    ControlId id;
    const wchar_t* window_class;
    DWORD style;
    DWORD ex_style;
    int left, top, width, height;
};

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
constexpr DWORD kTextBox = kChild | WS_TABSTOP | ES_AUTOHSCROLL;
constexpr DWORD kButton = kChild | WS_TABSTOP | BS_PUSHBUTTON;
// SS_NOPREFIX shows an ampersand in a label as itself; without it the next letter would be
// underlined, which matters for texts that come from the settings.
constexpr DWORD kLabel = kChild | SS_LEFT | SS_NOPREFIX;
// The check boxes are hidden and nothing makes them visible.
constexpr DWORD kHiddenCheckBox = WS_CHILD | WS_TABSTOP | BS_AUTOCHECKBOX;

// The order of the rows is also the Tab order: children are created in this order, each one below
// the last, and Layout moves them without changing it. The fields are id, class, style, extended
// style, then left, top, width and height in twips.
constexpr ControlSpec kControls[] = {
    {kLbl5, L"STATIC", kLabel, 0, 120, 120, 7095, 255},
    {kLbl0, L"STATIC", kLabel, 0, 240, 480, 1980, 300},
    {kTxtCSV, L"EDIT", kTextBox, WS_EX_CLIENTEDGE, 240, 840, 5295, 390},
    {kCmdBrowse, L"BUTTON", kButton, 0, 5880, 600, 1575, 615},
    {kLbl1, L"STATIC", kLabel, 0, 240, 1560, 2025, 300},
    {kTxtInterval, L"EDIT", kTextBox | ES_CENTER, WS_EX_CLIENTEDGE, 2280, 1560, 975, 390},
    {kChkTIN, L"BUTTON", kHiddenCheckBox, 0, 3960, 1560, 975, 375},
    {kCmdGenerate, L"BUTTON", kButton, 0, 5880, 1320, 1575, 615},
    {kLbl2, L"STATIC", kLabel, 0, 240, 2040, 2760, 300},
    {kTxtMajor, L"EDIT", kTextBox | ES_CENTER, WS_EX_CLIENTEDGE, 3120, 2040, 855, 390},
    {kCmdExit, L"BUTTON", kButton, 0, 5880, 2040, 1575, 615},
    {kLbl3, L"STATIC", kLabel, 0, 240, 2520, 1545, 300},
    {kTxtHeight, L"EDIT", kTextBox | ES_CENTER, WS_EX_CLIENTEDGE, 2160, 2520, 975, 420},
    {kLblLink, L"STATIC", kLabel | SS_NOTIFY, 0, 3480, 2640, 2325, 270},
    {kPicQR, L"STATIC", kChild | SS_OWNERDRAW, 0, 6000, 3120, 1410, 1905},
    {kLbl4, L"STATIC", kChild | SS_CENTER | SS_NOPREFIX | WS_BORDER, 0, 240, 3480, 5535, 1335},
    {kChkEndLbl, L"BUTTON", kHiddenCheckBox, 0, 7080, 0, 3375, 375},
    {kWebBrowser1, L"STATIC", kChild | WS_CLIPCHILDREN, 0, 7560, 120, 5685, 4995},
};

// The design's client area.
constexpr int kClientWidth = 13365;
// In pixels at 96 DPI the client area is 891 by 351; Layout adds the frame and caption around it.
constexpr int kClientHeight = 5265;

// Every id passed in must have a row in kControls; an id without one stops a debug build and gets
// the first row in a release build.
const ControlSpec& SpecOf(ControlId id) {
    for (const ControlSpec& spec : kControls) {
        if (spec.id == id) return spec;
    }
    assert(false);
    return kControls[0];
}

}  // namespace

WindowSettings CompiledWindowSettings() {
    return WindowSettings{
        .ContactNumbers = MORVEX_CONTACT_NUMBERS,
        .SiteCaption = MORVEX_SITE_CAPTION,
        .SiteUrl = MORVEX_SITE_URL,
        .AdvertText = MORVEX_ADVERT_TEXT,
        .MessagePageUrl = MORVEX_MESSAGE_PAGE_URL,
        .FooterText = MORVEX_FOOTER_TEXT,
        .PageTitle = MORVEX_PAGE_TITLE,
    };
}

FrmMain::FrmMain(WindowServices services) : services_(std::move(services)) {
    if (!services_.make_system) {
        services_.make_system = [] {
            return std::shared_ptr<cad::AutomationSystem>(cad::MakeAutomationClient());
        };
    }
    if (!services_.is_online) services_.is_online = [] { return IsOnline(); };
    if (!services_.make_browser) services_.make_browser = MakeWebBrowser;
    if (!services_.open_address) {
        services_.open_address = [](HWND parent, const std::string& url) {
            return OpenAddress(parent, url);
        };
    }
    if (!services_.end_process) services_.end_process = [] { ::ExitProcess(0); };
}

FrmMain::~FrmMain() {
    if (run_thread_) {
        // The session's hold of the CAD application belongs to the thread of the runs.
        run_thread_->Run([this](cad::AutomationSystem&) {
            session_.AcadDoc.reset();
            session_.AcadApp.reset();
        });
        run_thread_.reset();
    }
    browser_.reset();
    if (window_ != nullptr) {
        ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        ::DestroyWindow(window_);
    }
    for (HFONT* font : {&font_default_, &font_bold_, &font_labels_, &font_admin_}) {
        DeleteFont(*font);
    }
    if (background_ != nullptr) ::DeleteObject(background_);
    if (link_background_ != nullptr) ::DeleteObject(link_background_);
}

void FrmMain::Create() {
    run_thread_ = std::make_unique<RunThread>(services_.make_system);
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    background_ = ::CreateSolidBrush(kBackground);
    link_background_ = ::CreateSolidBrush(kRed);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &FrmMain::WindowProc;
    window_class.hInstance = instance;
    window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    window_class.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
    window_class.hbrBackground = background_;
    window_class.lpszClassName = kWindowClass;
    // A second window of the same process finds the class registered already.
    if (::RegisterClassExW(&window_class) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        throw Error("cannot register the window class: " + Win32ErrorText(::GetLastError()));
    }
    const std::wstring caption = L"Morvex. " + WideFromUtf8(services_.settings.ContactNumbers);
    window_ =
        ::CreateWindowExW(kWindowExStyle, kWindowClass, caption.c_str(), kWindowStyle,
                          CW_USEDEFAULT, CW_USEDEFAULT, 100, 100, nullptr, nullptr, instance, this);
    if (window_ == nullptr) {
        throw Error("cannot make the window: " + Win32ErrorText(::GetLastError()));
    }
    dpi_ = ::GetDpiForWindow(window_);
    CreateControls();
    MakeFonts();
    Layout();
    try {
        browser_ = services_.make_browser(Control(kWebBrowser1));
        RECT host;
        ::GetClientRect(Control(kWebBrowser1), &host);
        browser_->Place(host);
    } catch (const std::exception& error) {
        browser_.reset();
        browser_error_ = error.what();
    }
}

void FrmMain::CreateControls() {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    const WindowSettings& settings = services_.settings;
    for (const ControlSpec& spec : kControls) {
        // Stays empty for the file box, the picture and the browser host, which fall to the
        // default case; Load fills the file box later.
        std::wstring text;
        switch (spec.id) {
            case kLbl5:
                text = L"Start this Software + CAD with RUN AS AN ADMINISTRATOR.";
                break;
            case kLbl0:
                text = L"Select CSV File:";
                break;
            case kCmdBrowse:
                text = L"Browse";
                break;
            case kLbl1:
                text = L"Contour Interval:";
                break;
            case kTxtInterval:
                text = L"1";
                break;
            case kChkTIN:
                text = L"TIN";
                break;
            case kCmdGenerate:
                text = L"Generate";
                break;
            case kLbl2:
                text = L"Major Contour Interval:";
                break;
            case kTxtMajor:
                text = L"5";
                break;
            case kCmdExit:
                text = L"E&xit";
                break;
            case kLbl3:
                text = L"Text Height :";
                break;
            case kTxtHeight:
                text = L"1.1";
                break;
            case kLblLink:
                text = WideFromUtf8(settings.SiteCaption);
                break;
            case kLbl4:
                text = WideFromUtf8(settings.AdvertText);
                break;
            case kChkEndLbl:
                text = L"Contour Text at END";
                break;
            default:
                break;
        }
        // Created with no size, since Layout places every control. For a child window the menu
        // argument carries the control's identifier, which Control and Command rely on.
        const HWND control = ::CreateWindowExW(
            spec.ex_style, spec.window_class, text.c_str(), spec.style, 0, 0, 0, 0, window_,
            reinterpret_cast<HMENU>(static_cast<INT_PTR>(spec.id)), instance, nullptr);
        if (control == nullptr) {
            throw Error("cannot make the window's controls: " + Win32ErrorText(::GetLastError()));
        }
    }
}

// MulDiv works with a 64-bit product and rounds to the nearest: 7095 twips are 473 pixels at 96
// DPI, and 709.5 becomes 710 at 144 DPI.
int FrmMain::Pixels(int twips) const {
    return ::MulDiv(twips, static_cast<int>(dpi_), kTwipsPerInch);
}

// Scales the width and height by themselves, not as differences of scaled edges, so controls of
// equal twip size have equal pixel size wherever they stand.
RECT FrmMain::TwipsRect(int left, int top, int width, int height) const {
    const int x = Pixels(left);
    const int y = Pixels(top);
    return RECT{x, y, x + Pixels(width), y + Pixels(height)};
}

// Measures the control's current text in the given font, which need not be the one the control
// uses. The previous font is selected back before the context is released, because a font still
// selected into a context cannot be deleted properly.
SIZE FrmMain::TextSize(HWND control, HFONT font) const {
    const std::wstring text = WindowText(control);
    SIZE size{0, 0};
    const HDC dc = ::GetDC(control);
    const HGDIOBJ old = ::SelectObject(dc, font);
    ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    TEXTMETRICW metrics;
    ::GetTextMetricsW(dc, &metrics);
    // The height comes from the font, not the text, so an empty label still gets one line's
    // height.
    size.cy = metrics.tmHeight;
    ::SelectObject(dc, old);
    ::ReleaseDC(control, dc);
    return size;
}

// Tries bold fonts in steps of half a point until the text fits the width. The search stops at 6
// points, and the size it stops on is returned without being measured: starting from 12 that is 6,
// starting from 9.75 it is 5.75.
double FrmMain::FittingPoints(HWND control, double points, int width_twips) const {
    const int width = Pixels(width_twips);
    for (; points > 6.0; points -= 0.5) {
        const HFONT font = MakeFont(points, true, dpi_);
        const LONG text_width = TextSize(control, font).cx;
        ::DeleteObject(font);
        if (text_width <= width) break;
    }
    return points;
}

// Deletes the old fonts while the controls still hold their handles, so Layout must follow at once
// to send them the new ones.
void FrmMain::MakeFonts() {
    for (HFONT* font : {&font_default_, &font_bold_, &font_labels_, &font_admin_}) {
        DeleteFont(*font);
    }
    font_default_ = MakeFont(12, false, dpi_);
    font_bold_ = MakeFont(12, true, dpi_);
    font_admin_ = MakeFont(FittingPoints(Control(kLbl5), 9.75, SpecOf(kLbl5).width), true, dpi_);
    double labels = 12;
    // The label that needs the smallest size decides for all four: fits of 12, 11, 12 and 11.5
    // give 11.
    for (ControlId id : {kLbl0, kLbl1, kLbl2, kLbl3}) {
        labels = std::min(labels, FittingPoints(Control(id), 12, SpecOf(id).width));
    }
    font_labels_ = MakeFont(labels, true, dpi_);
}

// Runs at creation and again after each DPI change, and needs dpi_ and the fonts to be current. It
// resizes the window but leaves it where it is.
void FrmMain::Layout() {
    // The client area of the design, and the frame around it at this DPI.
    RECT frame{0, 0, Pixels(kClientWidth), Pixels(kClientHeight)};
    ::AdjustWindowRectExForDpi(&frame, kWindowStyle, FALSE, kWindowExStyle, dpi_);
    ::SetWindowPos(window_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    for (const ControlSpec& spec : kControls) {
        const HWND control = Control(spec.id);
        HFONT font = font_default_;
        switch (spec.id) {
            case kLbl5:
                font = font_admin_;
                break;
            case kLbl0:
            case kLbl1:
            case kLbl2:
            case kLbl3:
                font = font_labels_;
                break;
            case kTxtHeight:
            case kLblLink:
            case kLbl4:
                font = font_bold_;
                break;
            default:
                break;
        }
        ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        RECT rect = TwipsRect(spec.left, spec.top, spec.width, spec.height);
        if (spec.id == kLbl0 || spec.id == kLblLink) {
            // These labels size themselves to their text, keeping their left and top.
            const SIZE text = TextSize(control, font);
            rect.right = rect.left + text.cx;
            rect.bottom = rect.top + text.cy;
        } else if (spec.id == kPicQR) {
            // The picture box sizes itself to the picture.
            const int side = kQrModules * ::MulDiv(kQrModulePixels, static_cast<int>(dpi_), 96);
            rect.right = rect.left + side;
            rect.bottom = rect.top + side;
        }
        ::SetWindowPos(control, nullptr, rect.left, rect.top, rect.right - rect.left,
                       rect.bottom - rect.top, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // Null on the first call from Create, which places the browser itself once it is made; on
    // later calls the browser must follow its resized host.
    if (browser_) {
        RECT host;
        ::GetClientRect(Control(kWebBrowser1), &host);
        browser_->Place(host);
    }
    ::InvalidateRect(window_, nullptr, TRUE);
}

void FrmMain::Show() {
    ::ShowWindow(window_, SW_SHOWNORMAL);
    ::UpdateWindow(window_);
    ::SetForegroundWindow(window_);
}

void FrmMain::Load() {
    try {
        session_.EndLabels = false;
        if (!browser_) throw Error(browser_error_);
        const PanelPages pages{services_.settings.MessagePageUrl, services_.settings.SiteUrl,
                               services_.settings.FooterText, services_.settings.PageTitle};
        FillPanel(
            *browser_, services_.is_online(), pages, [this] { PassMessages(); }, panel_waits_,
            [this] { ShowOfflinePageAfterFailure(); });
        const std::wstring folder = services_.program_folder.empty()
                                        ? ProgramFolder()
                                        : WideFromUtf8(services_.program_folder);
        ShowPath(folder + L"\\SampleG.scv");
    } catch (const std::exception&) {
        ShowMessage("Connect to Internet...");
    }
}

void FrmMain::ShowOfflinePageAfterFailure() {
    // Runs from the message loop, where nothing may throw; a browser that cannot take the
    // built-in page keeps whatever it shows.
    if (!browser_) return;
    try {
        const std::unique_ptr<HtmlDocument> document = browser_->Document();
        document->Open();
        document->Write(BuiltInPage(services_.settings.SiteUrl, services_.settings.FooterText,
                                    services_.settings.PageTitle));
        document->Close();
    } catch (const std::exception&) {
    }
}

bool FrmMain::OnWindowThread() const {
    return ::GetWindowThreadProcessId(window_, nullptr) == ::GetCurrentThreadId();
}

void FrmMain::ShowMessage(const std::string& text) {
    if (!OnWindowThread()) {
        ::SendMessageW(window_, kRunShowsMessage, 0, reinterpret_cast<LPARAM>(&text));
        return;
    }
    const std::wstring wide = WideFromUtf8(text);
    ::MessageBoxW(window_, wide.c_str(), kApplicationTitle, MB_OK);
}

void FrmMain::SetBusy(bool busy) {
    if (!OnWindowThread()) {
        ::SendMessageW(window_, kRunSetsBusy, busy ? 1 : 0, 0);
        return;
    }
    busy_ = busy;
    ::SetCursor(::LoadCursorW(nullptr, busy ? IDC_WAIT : IDC_ARROW));
}

// Handles what is already queued and returns without waiting for more. It treats messages as
// RunMessageLoop does, so Tab and the other dialog keys work during a wait too.
void FrmMain::PassMessages() {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
            // Left for the message loop to end on.
            ::PostQuitMessage(static_cast<int>(message.wParam));
            return;
        }
        if (!::IsDialogMessageW(window_, &message)) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }
}

void FrmMain::Browse() {
    std::wstring file(32768, L'\0');
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = window_;
    dialog.lpstrFile = file.data();
    dialog.nMaxFile = static_cast<DWORD>(file.size());
    // The points files first, the sample's own .scv among them; then everything.
    dialog.lpstrFilter =
        L"Points files (*.csv;*.txt;*.scv)\0*.csv;*.txt;*.scv\0All files (*.*)\0*.*\0";
    dialog.nFilterIndex = 1;
    dialog.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR;
    if (!::GetOpenFileNameW(&dialog)) return;  // cancelled (or failed): the path stays
    file.resize(file.find(L'\0'));
    if (!file.empty()) ShowPath(file);
}

void FrmMain::ShowPath(const std::wstring& path) {
    const HWND field = Control(kTxtCSV);
    ::SetWindowTextW(field, path.c_str());
    const auto end = static_cast<WPARAM>(path.size());
    ::SendMessageW(field, EM_SETSEL, end, static_cast<LPARAM>(end));
    ::SendMessageW(field, EM_SCROLLCARET, 0, 0);
}

void FrmMain::Generate() {
    // Messages are let through while the run works; a click that reaches the button then (a
    // message sent to a disabled button still reaches it) must not start a second run inside
    // the first.
    if (running_) return;
    running_ = true;
    RunInputs inputs;
    try {
        inputs.csv_path = Utf8FromWide(WindowText(Control(kTxtCSV)));
        inputs.interval_text = Utf8FromWide(WindowText(Control(kTxtInterval)));
        inputs.major_text = Utf8FromWide(WindowText(Control(kTxtMajor)));
        inputs.height_text = Utf8FromWide(WindowText(Control(kTxtHeight)));
        inputs.tin_checked = ::SendMessageW(Control(kChkTIN), BM_GETCHECK, 0, 0) == BST_CHECKED;
        // A table beside the points makes strings of their codes; without one, none.
        inputs.code_table_path = CodeTableBeside(inputs.csv_path);
        last_inputs_ = inputs;
    } catch (const std::exception& error) {
        // Nothing may throw through the window procedure.
        running_ = false;
        ShowMessage(error.what());
        return;
    }
    EnableInputs(false);
    run_thread_->Start([this, inputs = std::move(inputs)](cad::AutomationSystem& system) {
        try {
            GenerateRun(session_, inputs, *this, system);
            SetBusy(false);
        } catch (const std::exception& error) {
            // The run reports its own errors; this catches what fails around it (memory).
            SetBusy(false);
            ShowMessage(error.what());
        }
    });
    PassMessagesUntil(run_thread_->Done());
    EnableInputs(true);
    running_ = false;
    if (exit_requested_) ExitProgram();
}

void FrmMain::EnableInputs(bool enabled) {
    for (ControlId id : {kTxtCSV, kCmdBrowse, kTxtInterval, kChkTIN, kCmdGenerate, kTxtMajor,
                         kCmdExit, kTxtHeight, kChkEndLbl}) {
        ::EnableWindow(Control(id), enabled ? TRUE : FALSE);
    }
}

void FrmMain::PassMessagesUntil(HANDLE done) {
    // A quit that arrives meanwhile is kept for the message loop; the messages the run sends
    // must still get through.
    bool quit = false;
    WPARAM quit_code = 0;
    while (::MsgWaitForMultipleObjectsEx(1, &done, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE) !=
           WAIT_OBJECT_0) {
        MSG message;
        while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                quit = true;
                quit_code = message.wParam;
            } else if (!::IsDialogMessageW(window_, &message)) {
                ::TranslateMessage(&message);
                ::DispatchMessageW(&message);
            }
        }
    }
    if (quit) ::PostQuitMessage(static_cast<int>(quit_code));
}

void FrmMain::LinkClicked() {
    // A click that does nothing visible would leave the user waiting for a browser.
    const std::string& url = services_.settings.SiteUrl;
    if (!services_.open_address(window_, url)) {
        ShowMessage("No web browser could be started to open " + url);
    }
}

void FrmMain::ExitProgram() {
    // During a run the thanks and the end wait for the run's last message.
    if (running_) {
        exit_requested_ = true;
        return;
    }
    if (exiting_) return;
    exiting_ = true;
    ShowMessage("Thanks for using this software, Please whatsApp your comment on " +
                services_.settings.ContactNumbers + "..");
    services_.end_process();
}

// The code is checked because controls send other notifications under the same identifier, such as
// focus changes. The IDOK and IDCANCEL commands that IsDialogMessageW makes from Enter and Escape
// are below 100, where the control identifiers start, and fall to the default.
void FrmMain::Command(int id, int code) {
    switch (id) {
        case kCmdBrowse:
            if (code == BN_CLICKED) Browse();
            break;
        case kCmdGenerate:
            if (code == BN_CLICKED) Generate();
            break;
        case kCmdExit:
            if (code == BN_CLICKED) ExitProgram();
            break;
        case kChkEndLbl:
            // A grayed box counts as unchecked.
            if (code == BN_CLICKED) {
                session_.EndLabels =
                    ::SendMessageW(Control(kChkEndLbl), BM_GETCHECK, 0, 0) == BST_CHECKED;
            }
            break;
        case kLblLink:
            // Static controls send this only with SS_NOTIFY, which the link's row in kControls
            // sets.
            if (code == STN_CLICKED) LinkClicked();
            break;
        default:
            break;
    }
}

// The returned brush paints the control's background and stays owned here or by the system, so the
// caller must not delete it. The link and the advert return early to keep an opaque background;
// the others share the transparent ending.
LRESULT FrmMain::ControlColors(HDC dc, HWND control) {
    switch (::GetDlgCtrlID(control)) {
        case kLblLink:
            ::SetTextColor(dc, kWhite);
            ::SetBkColor(dc, kRed);
            return reinterpret_cast<LRESULT>(link_background_);
        case kLbl4:
            ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
            ::SetBkColor(dc, ::GetSysColor(COLOR_WINDOW));
            return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
        case kLbl5:
            ::SetTextColor(dc, kRed);
            break;
        default:
            ::SetTextColor(dc, ::GetSysColor(COLOR_BTNTEXT));
            break;
    }
    // The transparent labels show the window's colour behind their text.
    ::SetBkMode(dc, TRANSPARENT);
    return reinterpret_cast<LRESULT>(background_);
}

// Must use the same module size as Layout, or the code would not fill its box. The module is
// rounded to whole pixels first, 3 at 96 DPI and 4.5 to 5 at 144, so all modules are equally
// large.
void FrmMain::DrawPicture(const DRAWITEMSTRUCT& item) const {
    const int module = ::MulDiv(kQrModulePixels, static_cast<int>(dpi_), 96);
    ::FillRect(item.hDC, &item.rcItem, static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH)));
    const HBRUSH black = static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH));
    for (int row = 0; row < kQrModules; ++row) {
        for (int column = 0; column < kQrModules; ++column) {
            if (kQrRows[row][column] != '#') continue;
            // The right and bottom edges are not painted, so each cell ends exactly where the next
            // begins and neighbours join without gaps or overlap.
            const RECT cell{column * module, row * module, (column + 1) * module,
                            (row + 1) * module};
            ::FillRect(item.hDC, &cell, black);
        }
    }
}

// Links the window handle to its object. The handle is stored during WM_NCCREATE because OnMessage
// needs it for messages that arrive before CreateWindowExW returns.
LRESULT CALLBACK FrmMain::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        auto* self = static_cast<FrmMain*>(create->lpCreateParams);
        self->window_ = window;
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<FrmMain*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    // Some messages come before WM_NCCREATE, and others after the destructor has cleared the
    // pointer; both get default handling.
    if (self == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
    return self->OnMessage(message, wparam, lparam);
}

LRESULT FrmMain::OnMessage(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_COMMAND:
            Command(LOWORD(wparam), HIWORD(wparam));
            return 0;
        case WM_CTLCOLORSTATIC:
            return ControlColors(reinterpret_cast<HDC>(wparam), reinterpret_cast<HWND>(lparam));
        case WM_CTLCOLORBTN:
            return reinterpret_cast<LRESULT>(background_);
        case WM_DRAWITEM: {
            const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
            if (item->CtlID == kPicQR) {
                DrawPicture(*item);
                return TRUE;
            }
            break;
        }
        case WM_SETCURSOR:
            if (busy_) {
                ::SetCursor(::LoadCursorW(nullptr, IDC_WAIT));
                return TRUE;
            }
            // The web link shows the hand, as links do.
            if (reinterpret_cast<HWND>(wparam) == Control(kLblLink) && LOWORD(lparam) == HTCLIENT) {
                ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
                return TRUE;
            }
            break;
        case WM_DPICHANGED: {
            dpi_ = HIWORD(wparam);
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            ::SetWindowPos(window_, nullptr, suggested->left, suggested->top, 0, 0,
                           SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            MakeFonts();
            Layout();
            return 0;
        }
        case WM_CLOSE:
            // The close box says the same thanks as Exit; the process then ends.
            ExitProgram();
            return 0;
        case kRunShowsMessage:
            ShowMessage(*reinterpret_cast<const std::string*>(lparam));
            return 0;
        case kRunSetsBusy:
            SetBusy(wparam != 0);
            return 0;
        default:
            break;
    }
    return ::DefWindowProcW(window_, message, wparam, lparam);
}

// IsDialogMessageW sees each message first and uses up the keys that move between controls; what
// it leaves is dispatched normally. A result of 0 means WM_QUIT and a negative one an error, and
// both end the loop.
int RunMessageLoop(HWND window) {
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (!::IsDialogMessageW(window, &message)) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }
    return static_cast<int>(message.wParam);
}

}  // namespace morvex::win
