// The Windows window under Wine on a virtual display: its layout read back from the controls,
// its start-up against a scripted browser, and its events driven as a user would, with the
// modal dialogs answered from another thread (DialogWatcher). The CAD application is the
// recording backend, or the stand-in automation server through the COM client.

#include <gtest/gtest.h>
#include <ole2.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cad/com/com_automation.h"
#include "cad/com/com_text.h"
#include "cad/recording.h"
#include "com/standin_harness.h"
#include "panel/built_in_page.h"
#include "platform/windows/frm_main.h"
#include "platform_windows/dialog_watcher.h"
#include "platform_windows/fake_browser.h"
#include "run/generate_run.h"
#include "support/recording_ui.h"

namespace morvex::win_test {
namespace {

using win::ControlId;
using win::FrmMain;

constexpr const char* kSmallSite = MORVEX_SMALL_SITE;  // nine points

// `system` as the window takes it, still owned by the test.
std::shared_ptr<cad::AutomationSystem> Unowned(cad::AutomationSystem& system) {
    // The aliasing constructor with an empty owner gives a pointer that is not null but owns
    // nothing. Dropping the last copy destroys nothing, so the caller has to keep `system` alive
    // for as long as it is used.
    return std::shared_ptr<cad::AutomationSystem>(std::shared_ptr<void>(), &system);
}

std::wstring TextOf(HWND window) {
    wchar_t text[4096];
    const int length = ::GetWindowTextW(window, text, 4096);
    // A failed read and an empty text both come out as an empty string; a text longer than 4095
    // characters is cut there.
    return std::wstring(text, static_cast<size_t>(length > 0 ? length : 0));
}

std::wstring Wide(const std::string& text) { return cad::com::WideFromUtf8(text); }

std::wstring ProgramFolder() {
    wchar_t path[MAX_PATH];
    // The call fills `path` and returns the length, which together make the string. The folder
    // comes back without its last backslash, so C:\t\tests.exe gives C:\t and callers add the
    // separator.
    const std::wstring program(path, ::GetModuleFileNameW(nullptr, path, MAX_PATH));
    return program.substr(0, program.find_last_of(L'\\'));
}

class Window : public ::testing::Test {
  protected:
    // The DPI awareness has to be set before the process makes its first window. OLE is
    // initialised for this thread, on which the windows are made.
    static void SetUpTestSuite() {
        ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
        // SUCCEEDED also accepts S_FALSE, the answer when OLE was already initialised on this
        // thread.
        ASSERT_TRUE(SUCCEEDED(::OleInitialize(nullptr)));
    }

    void SetUp() override { system_.AnswerAttach("AutoCAD.Application"); }
    void TearDown() override {
        // The watcher's thread may be calling Busy() through this pointer's value, so it is
        // cleared before the window is destroyed and no later dialog looks at a dead window.
        current_ = nullptr;
        window_.reset();
    }

    // The window with the scripted browser, shown; `make_system` defaults to one that hands
    // out the recording system.
    FrmMain& Make(bool online = false, win::MakeAutomationSystem make_system = {},
                  bool browser_fails = false) {
        win::WindowServices services;
        services.make_system = make_system ? make_system : [this] { return Unowned(system_); };
        services.is_online = [online] { return online; };
        services.make_browser = [this, browser_fails](HWND) -> std::unique_ptr<win::Browser> {
            // Stands for a machine on which the browser control cannot be made; Load then has to
            // answer with its message box.
            if (browser_fails) throw Error("no browser control");
            return std::make_unique<FakeBrowser>(browser_);
        };
        // The lambda captures the fixture, so browser_starts_ is read when the link is clicked and
        // not when the window is made.
        services.open_address = [this](HWND, const std::string& url) {
            opened_.push_back(url);
            return browser_starts_;
        };
        // Only counts. The process lives on, so the code after the request to end it runs here,
        // and a second request can be tested.
        services.end_process = [this] { ++ended_; };
        services.program_folder = program_folder_;
        window_ = std::make_unique<FrmMain>(std::move(services));
        // The window must exist before it can be shown. Load is not called here, so a test that
        // needs the start-up calls it itself.
        window_->Create();
        window_->Show();
        // Set only now, so a dialog that came up during creation would be recorded as not busy.
        current_ = window_.get();
        return *window_;
    }

    HWND Control(ControlId id) const { return window_->Control(id); }
    // Sent, not posted: the call returns once the click's handler has returned, with its modal
    // dialogs answered by the watcher's thread. That is why tests can read the results on the next
    // line.
    void Click(ControlId id) { ::SendMessageW(Control(id), BM_CLICK, 0, 0); }
    void SetText(ControlId id, const std::wstring& text) {
        ::SetWindowTextW(Control(id), text.c_str());
    }

    // A control's rectangle in the window's client area.
    RECT Placed(ControlId id) const {
        // GetWindowRect gives screen coordinates; mapping the rectangle as two points turns both
        // corners into client coordinates.
        RECT rect;
        ::GetWindowRect(Control(id), &rect);
        ::MapWindowPoints(HWND_DESKTOP, window_->Handle(), reinterpret_cast<POINT*>(&rect), 2);
        return rect;
    }

    cad::RecordingSystem system_;
    FakeBrowserState browser_;
    std::vector<std::string> opened_;
    bool browser_starts_ = true;  // what the stand-in desktop browser answers
    // Make copies this into the window's services, so a test has to set it before calling Make.
    std::string program_folder_;  // empty: the test program's own
    int ended_ = 0;
    std::unique_ptr<FrmMain> window_;
    // Written by the test's thread and read by the watcher's, hence atomic.
    std::atomic<FrmMain*> current_ = nullptr;
    // Declared last so that it is destroyed first: its thread is joined while the members that its
    // callback uses still exist. The watched thread is the one that constructs the fixture, which
    // is also the one that makes the windows. The callback loads the pointer once, so the null
    // check and the call see the same value.
    DialogWatcher dialogs_{::GetCurrentThreadId(), [this] {
                               FrmMain* window = current_;
                               return window != nullptr && window->Busy();
                           }};
};

// The design, in twips: left, top, width, height; how the control sizes itself.
enum class Sizing { kFixed, kToText, kToPicture };
struct Design {
    ControlId id;
    const char* name;
    int left, top, width, height;
    Sizing sizing;
    bool visible;
};
// At 96 DPI a pixel is 15 twips, so txtCSV lies at 16, 56 and measures 353 by 26 pixels. The two
// check boxes are hidden but still placed, so their positions are checked as well.
constexpr Design kDesign[] = {
    {win::kLbl5, "lbl(5)", 120, 120, 7095, 255, Sizing::kFixed, true},
    {win::kLbl0, "lbl(0)", 240, 480, 1980, 300, Sizing::kToText, true},
    {win::kTxtCSV, "txtCSV", 240, 840, 5295, 390, Sizing::kFixed, true},
    {win::kCmdBrowse, "cmdBrowse", 5880, 600, 1575, 615, Sizing::kFixed, true},
    {win::kLbl1, "lbl(1)", 240, 1560, 2025, 300, Sizing::kFixed, true},
    {win::kTxtInterval, "txtInterval", 2280, 1560, 975, 390, Sizing::kFixed, true},
    {win::kChkTIN, "chkTIN", 3960, 1560, 975, 375, Sizing::kFixed, false},
    {win::kCmdGenerate, "cmdGenerate", 5880, 1320, 1575, 615, Sizing::kFixed, true},
    {win::kLbl2, "lbl(2)", 240, 2040, 2760, 300, Sizing::kFixed, true},
    {win::kTxtMajor, "txtMajor", 3120, 2040, 855, 390, Sizing::kFixed, true},
    {win::kCmdExit, "cmdExit", 5880, 2040, 1575, 615, Sizing::kFixed, true},
    {win::kLbl3, "lbl(3)", 240, 2520, 1545, 300, Sizing::kFixed, true},
    {win::kTxtHeight, "txtHeight", 2160, 2520, 975, 420, Sizing::kFixed, true},
    {win::kLblLink, "lblLink", 3480, 2640, 2325, 270, Sizing::kToText, true},
    {win::kPicQR, "picQR", 6000, 3120, 1410, 1905, Sizing::kToPicture, true},
    {win::kLbl4, "lbl(4)", 240, 3480, 5535, 1335, Sizing::kFixed, true},
    {win::kChkEndLbl, "chkEndLbl", 7080, 0, 3375, 375, Sizing::kFixed, false},
    {win::kWebBrowser1, "WebBrowser1", 7560, 120, 5685, 4995, Sizing::kFixed, true},
};

// Converts twips at 1440 to the inch, and MulDiv rounds to the nearest pixel: 120 twips are 8
// pixels at 96 DPI and 12 at 144, while a height of 255 at 144 DPI is 25.5 and becomes 26.
// Position and size are each rounded on their own.
void ExpectAtDesign(const RECT& placed, const Design& design, unsigned dpi) {
    const auto pixels = [dpi](int twips) { return ::MulDiv(twips, static_cast<int>(dpi), 1440); };
    EXPECT_EQ(placed.left, pixels(design.left));
    EXPECT_EQ(placed.top, pixels(design.top));
    const LONG width = placed.right - placed.left;
    const LONG height = placed.bottom - placed.top;
    switch (design.sizing) {
        case Sizing::kFixed:
            EXPECT_EQ(width, pixels(design.width));
            EXPECT_EQ(height, pixels(design.height));
            break;
        case Sizing::kToText:
            // The size depends on the font's metrics, so the design's numbers cannot be demanded;
            // the control only must not be empty.
            EXPECT_GT(width, 0);
            EXPECT_GT(height, 0);
            break;
        case Sizing::kToPicture:
            // A square QR code (its size is the picture's, not the design box's).
            EXPECT_EQ(width, height);
            // A lower bound of 600 twips, 40 pixels at 96 DPI, so that a missing or collapsed
            // picture does not pass as a square.
            EXPECT_GT(width, pixels(600));
            break;
    }
}

TEST_F(Window, StartsWithItsControlsAtTheDesignsTwipsAndItsTextsAndDefaults) {
    FrmMain& window = Make();
    window.Load();
    // The pixel numbers below hold at this DPI only, so another one ends the test here instead of
    // failing line after line.
    ASSERT_EQ(window.Dpi(), 96u);  // Xvfb's; 15 twips a pixel
    RECT client;
    ::GetClientRect(window.Handle(), &client);
    // The browser is the control furthest right and down: (7560 + 5685) / 15 = 883 and (120 +
    // 4995) / 15 = 341, which leaves margins of 8 and 10 pixels.
    EXPECT_EQ(client.right, 891);
    EXPECT_EQ(client.bottom, 351);
    const LONG_PTR style = ::GetWindowLongPtrW(window.Handle(), GWL_STYLE);
    // WS_CAPTION is made of two bits, one of which is WS_BORDER, so the whole mask is compared; a
    // window with just a border would pass a plain test for non-zero.
    EXPECT_TRUE((style & WS_CAPTION) == WS_CAPTION && (style & WS_SYSMENU));
    EXPECT_FALSE(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME));
    EXPECT_EQ(TextOf(window.Handle()),
              L"Morvex. " + Wide(win::CompiledWindowSettings().ContactNumbers));
    for (const Design& design : kDesign) {
        SCOPED_TRACE(design.name);
        ASSERT_NE(Control(design.id), nullptr);
        ExpectAtDesign(Placed(design.id), design, 96);
        EXPECT_EQ(::IsWindowVisible(Control(design.id)) != FALSE, design.visible);
    }

    const win::WindowSettings settings = win::CompiledWindowSettings();
    // The site caption and the advert come from the compiled settings, the rest are literals. The
    // ampersand in "E&xit" marks the access key and is part of the text that the control returns.
    const struct {
        ControlId id;
        std::wstring text;
    } texts[] = {
        {win::kLbl5, L"Start this Software + CAD with RUN AS AN ADMINISTRATOR."},
        {win::kLbl0, L"Select CSV File:"},
        {win::kTxtCSV, ProgramFolder() + L"\\SampleG.scv"},
        {win::kCmdBrowse, L"Browse"},
        {win::kLbl1, L"Contour Interval:"},
        {win::kTxtInterval, L"1"},
        {win::kChkTIN, L"TIN"},
        {win::kCmdGenerate, L"Generate"},
        {win::kLbl2, L"Major Contour Interval:"},
        {win::kTxtMajor, L"5"},
        {win::kCmdExit, L"E&xit"},
        {win::kLbl3, L"Text Height :"},
        {win::kTxtHeight, L"1.1"},
        {win::kLblLink, Wide(settings.SiteCaption)},
        {win::kLbl4, Wide(settings.AdvertText)},
        {win::kChkEndLbl, L"Contour Text at END"},
    };
    for (const auto& expected : texts) {
        SCOPED_TRACE(expected.id);
        EXPECT_EQ(TextOf(Control(expected.id)), expected.text);
    }
    for (ControlId id : {win::kTxtInterval, win::kTxtMajor, win::kTxtHeight}) {
        EXPECT_TRUE(::GetWindowLongPtrW(Control(id), GWL_STYLE) & ES_CENTER) << id;
    }
    EXPECT_TRUE(dialogs_.Seen().empty());
}

TEST_F(Window, LaysItselfOutAgainForTheDpiOfANewMonitor) {
    FrmMain& window = Make();
    // Ends at the DPI it began with, so the layout is checked while shrinking as well as growing,
    // and an error that adds up from one change to the next would show at 96.
    for (const unsigned dpi : {144u, 120u, 96u}) {
        SCOPED_TRACE(dpi);
        // The message carries a suggested window rectangle; the current one is passed, as this
        // test is about the controls inside.
        RECT frame;
        ::GetWindowRect(window.Handle(), &frame);
        ::SendMessageW(window.Handle(), WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                       reinterpret_cast<LPARAM>(&frame));
        EXPECT_EQ(window.Dpi(), dpi);
        for (const Design& design : kDesign) {
            SCOPED_TRACE(design.name);
            ExpectAtDesign(Placed(design.id), design, dpi);
        }
        LOGFONTW font;
        ::GetObjectW(
            reinterpret_cast<HFONT>(::SendMessageW(Control(win::kTxtCSV), WM_GETFONT, 0, 0)),
            sizeof font, &font);
        // A negative height is the character height without the internal leading. Twelve points
        // give 24, 20 and 16 pixels at 144, 120 and 96 DPI.
        EXPECT_EQ(font.lfHeight, -::MulDiv(12, static_cast<int>(dpi), 72));
    }
}

LOGFONTW FontOf(HWND control) {
    // Zeroed first, so a control that has no font of its own gives an all-zero description instead
    // of stray values.
    LOGFONTW font{};
    ::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0)), sizeof font,
                 &font);
    return font;
}

// A fresh device context has the default font, so the control's own is selected for measuring, and
// the old one is put back before the context is released.
LONG TextWidth(HWND control) {
    const std::wstring text = TextOf(control);
    const HDC dc = ::GetDC(control);
    const HGDIOBJ old =
        ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0)));
    SIZE size{};
    ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    ::SelectObject(dc, old);
    ::ReleaseDC(control, dc);
    return size.cx;
}

TEST_F(Window, TheFourInputLabelsShareOneBoldSizeAtWhichEachFitsItsBox) {
    Make();
    const HFONT shared =
        reinterpret_cast<HFONT>(::SendMessageW(Control(win::kLbl0), WM_GETFONT, 0, 0));
    for (const Design& design : kDesign) {
        // lbl(5), the notice, is let through for the weight and width checks but is left out of
        // the shared-font check below, as it has its own size.
        if (design.id != win::kLbl0 && design.id != win::kLbl1 && design.id != win::kLbl2 &&
            design.id != win::kLbl3 && design.id != win::kLbl5) {
            continue;
        }
        SCOPED_TRACE(design.name);
        if (design.id != win::kLbl5) {
            EXPECT_EQ(reinterpret_cast<HFONT>(::SendMessageW(Control(design.id), WM_GETFONT, 0, 0)),
                      shared);
        }
        EXPECT_EQ(FontOf(Control(design.id)).lfWeight, FW_BOLD);
        // The design width in pixels at 96 DPI: the 2760 twips of lbl(2) allow 184 pixels.
        EXPECT_LE(TextWidth(Control(design.id)), design.width / 15);
    }
    // 12 points at 96 DPI is 16 pixels; the labels never grow past it, the notice past 9.75.
    EXPECT_GE(FontOf(Control(win::kLbl0)).lfHeight, -16);
    // Heights are negative, so "at least -13" means no taller than 13 pixels, and 9.75 * 96 / 72
    // is 13.
    EXPECT_GE(FontOf(Control(win::kLbl5)).lfHeight, -13);
    EXPECT_EQ(FontOf(Control(win::kTxtHeight)).lfWeight, FW_BOLD);
    EXPECT_EQ(FontOf(Control(win::kTxtCSV)).lfWeight, FW_NORMAL);
}

TEST_F(Window, LoadFillsThePanelOrSaysConnectToInternetAndLeavesThePathEmpty) {
    const std::string message_page = win::CompiledWindowSettings().MessagePageUrl;
    struct Case {
        const char* name;
        bool online;
        bool no_document;
        bool browser_fails;
        std::vector<std::string> calls;
        bool path_set;
    };
    // The path is filled in only after the panel step has succeeded. Without a document the
    // browser is still read once before the failure; without a browser control nothing is logged,
    // because its making already throws.
    const Case cases[] = {
        {"offline", false, false, false, {"busy", "open", "write", "close"}, true},
        {"online", true, false, false, {"navigate " + message_page, "busy"}, true},
        {"offline, no document", false, true, false, {"busy"}, false},
        {"no browser control", false, false, true, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigned in place, since the fake browsers hold a reference to this object. It clears
        // the calls, the text and the handler of the round before.
        browser_ = FakeBrowserState{};
        browser_.no_document = c.no_document;
        dialogs_.Clear();
        FrmMain& window = Make(c.online, {}, c.browser_fails);
        window.Load();
        EXPECT_EQ(browser_.calls, c.calls);
        EXPECT_EQ(TextOf(Control(win::kTxtCSV)),
                  c.path_set ? ProgramFolder() + L"\\SampleG.scv" : L"");
        EXPECT_EQ(dialogs_.Messages(), c.path_set
                                           ? std::vector<std::string>{}
                                           : std::vector<std::string>{"Connect to Internet..."});
        EXPECT_FALSE(window.RunSession().EndLabels);
    }
}

TEST_F(Window, AnOnlinePageThatFailsToLoadIsReplacedByTheBuiltInPage) {
    FrmMain& window = Make(true);
    window.Load();
    // Stops here if Load registered no handler, because calling an empty std::function throws.
    ASSERT_TRUE(browser_.on_failure);
    // Drops the navigation and the busy read of Load, so that what follows is the handler's work
    // alone.
    browser_.calls.clear();
    // Called directly, as the browser would on a failed load. The page is then written without
    // another busy read.
    browser_.on_failure();
    EXPECT_EQ(browser_.calls, (std::vector<std::string>{"open", "write", "close"}));
    const win::WindowSettings settings = win::CompiledWindowSettings();
    EXPECT_EQ(browser_.written,
              BuiltInPage(settings.SiteUrl, settings.FooterText, settings.PageTitle));
    EXPECT_TRUE(dialogs_.Seen().empty());
}

TEST_F(Window, BrowseOffersPointsFilesFirstAndCancelledLeavesThePath) {
    Make();
    SetText(win::kTxtCSV, L"C:\\Survey\\site.csv");
    Click(win::kCmdBrowse);
    // No ChooseFile came before the click, so the watcher cancelled the dialog, and the path set
    // above must survive.
    const std::vector<SeenDialog> seen = dialogs_.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].caption, L"Morvex");  // the file-open dialog, cancelled
    EXPECT_EQ(seen[0].file_types,
              (std::vector<std::wstring>{L"Points files (*.csv;*.txt;*.scv)", L"All files (*.*)"}));
    // The index counts from 0, so the points files are preselected.
    EXPECT_EQ(seen[0].file_type, 0);
    EXPECT_EQ(TextOf(Control(win::kTxtCSV)), L"C:\\Survey\\site.csv");
}

// Checks that the one-line edit box `box` shows the last character of its text and not its
// first.
void ExpectShowsTheEnd(HWND box) {
    const int length = ::GetWindowTextLengthW(box);
    ASSERT_GT(length, 0);
    // For a one-line edit box this message returns the index of the first visible character, so
    // more than 0 means that the text has scrolled.
    EXPECT_GT(::SendMessageW(box, EM_GETFIRSTVISIBLELINE, 0, 0), 0) << "the start scrolled out";
    RECT client;
    ::GetClientRect(box, &client);
    // The last character has index length - 1; the position one past the end has no character to
    // ask about.
    const auto last = static_cast<DWORD>(::SendMessageW(box, EM_POSFROMCHAR, length - 1, 0));
    // The coordinate is packed into 16 bits and is negative when the character lies left of the
    // box, so the cast to short keeps the sign: 0xFFF6 is -10 and not 65526.
    const int x = static_cast<short>(LOWORD(last));
    EXPECT_GE(x, 0);
    EXPECT_LT(x, client.right);
}

TEST_F(Window, ThePathFieldShowsTheFileNameOfALongPathAtStartUpAndAfterBrowse) {
    // Far wider than the field.
    const std::string folder =
        "C:\\Surveys\\2024\\North field, second visit\\Corrected heights after the audit";
    program_folder_ = folder;
    Make().Load();
    EXPECT_EQ(TextOf(Control(win::kTxtCSV)), Wide(folder) + L"\\SampleG.scv");
    {
        SCOPED_TRACE("start-up");
        ExpectShowsTheEnd(Control(win::kTxtCSV));
    }

    com_test::ScratchFolder scratch;
    const std::wstring file =
        scratch.Path(L"Survey of the north field, second visit, corrected heights.csv");
    // TRUE makes the copy fail rather than overwrite, so the file is known to be this test's own.
    ASSERT_TRUE(::CopyFileW(com_test::WindowsPath(kSmallSite).c_str(), file.c_str(), TRUE));
    // A short path first, so that the scroll checked below comes from Browse and is not left over
    // from the long path at start-up.
    SetText(win::kTxtCSV, L"C:\\site.csv");
    // Has to come before the click, which returns only after the dialog has been answered.
    dialogs_.ChooseFile(file);
    Click(win::kCmdBrowse);
    ASSERT_EQ(dialogs_.Seen().size(), 1u);
    EXPECT_EQ(TextOf(Control(win::kTxtCSV)), file);
    {
        SCOPED_TRACE("after Browse");
        ExpectShowsTheEnd(Control(win::kTxtCSV));
    }
}

TEST_F(Window, GenerateShowsTheCountAndFinishedOrTheErrorWithTheHourglassOnlyWhileItWorks) {
    struct Case {
        const char* name;
        const wchar_t* interval;
        std::vector<std::string> messages;
        bool drawn;
    };
    // The points are counted before the interval is looked at, so the bad value still gets the
    // count box first, then the error in place of "Finished", and nothing is drawn.
    const Case cases[] = {
        {"a good run", L"1", {"Number of points 9", "Finished"}, true},
        {"a bad interval",
         L"one",
         {"Number of points 9", "contour interval \"one\" is not a number"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs_.Clear();
        Make();
        // Both cases share one recording system whose log keeps growing, so only the calls from
        // this index on belong to this run.
        const size_t calls_before = system_.Calls().size();
        SetText(win::kTxtCSV, com_test::WindowsPath(kSmallSite));
        SetText(win::kTxtInterval, c.interval);
        Click(win::kCmdGenerate);
        EXPECT_EQ(dialogs_.Messages(), c.messages);
        const std::vector<SeenDialog> seen = dialogs_.Seen();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_TRUE(seen[0].busy) << "the count is shown while the run works";
        EXPECT_FALSE(seen[1].busy) << "the pointer is back before the run's last message";
        EXPECT_FALSE(window_->Busy());
        // One polyline among the new calls is taken as proof that contours were drawn.
        bool polyline = false;
        for (size_t i = calls_before; i < system_.Calls().size(); ++i) {
            polyline =
                polyline || system_.Calls()[i].kind == cad::CallKind::kAddLightWeightPolyline;
        }
        EXPECT_EQ(polyline, c.drawn);
    }
}

// A run takes the code table beside its points file, and none when the folder holds none;
// without one, the messages are the count and "Finished" as they always were.
TEST_F(Window, GeneratePassesTheCodeTableBesideThePointsWhenThereIsOne) {
    for (const bool beside : {true, false}) {
        SCOPED_TRACE(beside ? "a table beside the points" : "no table");
        // A new folder each round, so the table written in the first round cannot be found in the
        // second.
        com_test::ScratchFolder scratch;
        const std::wstring csv = scratch.Path(L"site.csv");
        ASSERT_TRUE(::CopyFileW(com_test::WindowsPath(kSmallSite).c_str(), csv.c_str(), TRUE));
        const std::wstring table = scratch.Path(L"morvex-codes.csv");
        if (beside) {
            const HANDLE file = ::CreateFileW(table.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                              FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            // Sixteen characters and the terminator; the write leaves the terminator out, so the
            // file holds exactly one line.
            const char text[] = "KERB,breakline\r\n";
            DWORD written = 0;
            EXPECT_TRUE(::WriteFile(file, text, sizeof text - 1, &written, nullptr));
            ::CloseHandle(file);
        }
        dialogs_.Clear();
        FrmMain& window = Make();
        SetText(win::kTxtCSV, csv);
        Click(win::kCmdGenerate);
        const std::vector<std::string> messages = dialogs_.Messages();
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[1], "Finished");
        // With a table the first message is not compared here, only that there are two messages
        // and that the last is "Finished".
        if (!beside) {
            EXPECT_EQ(messages[0], "Number of points 9");
        }
        // The pointer is dereferenced next, so a window that kept no inputs has to end the test
        // here.
        ASSERT_NE(window.LastRunInputs(), nullptr);
        EXPECT_EQ(window.LastRunInputs()->code_table_path,
                  beside ? cad::com::Utf8FromWide(table) : std::string());
    }
}

TEST_F(Window, MessageBoxesHaveOnlyOkNoIconTheCaptionMorvexAndRoomForIt) {
    Make();
    SetText(win::kTxtCSV, com_test::WindowsPath(kSmallSite));
    Click(win::kCmdGenerate);
    const std::vector<SeenDialog> seen = dialogs_.Seen();
    // Without this the loop below would pass on an empty list.
    ASSERT_FALSE(seen.empty());
    NONCLIENTMETRICSW metrics{};
    // The system call needs the structure's size filled in beforehand.
    metrics.cbSize = sizeof metrics;
    ::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    // The caption's width is measured in the font that the system uses for captions. The font has
    // to be deselected again before it can be deleted.
    const HFONT caption_font = ::CreateFontIndirectW(&metrics.lfCaptionFont);
    const HDC dc = ::GetDC(nullptr);
    const HGDIOBJ old = ::SelectObject(dc, caption_font);
    SIZE caption{};
    ::GetTextExtentPoint32W(dc, L"Morvex", 6, &caption);
    ::SelectObject(dc, old);
    ::ReleaseDC(nullptr, dc);
    ::DeleteObject(caption_font);
    // The caption, the close box and the frame on both sides.
    const LONG needed =
        caption.cx + ::GetSystemMetrics(SM_CXSIZE) + 4 * ::GetSystemMetrics(SM_CXFIXEDFRAME);
    for (const SeenDialog& box : seen) {
        SCOPED_TRACE(cad::com::Utf8FromWide(box.text));
        EXPECT_EQ(box.caption, L"Morvex");
        EXPECT_EQ(box.buttons, std::vector<int>{IDOK});
        EXPECT_FALSE(box.icon);
        EXPECT_GE(box.frame.right - box.frame.left, needed);
    }
}

TEST_F(Window, ExitAndTheCloseBoxSayThanksOnceAndEndTheProcess) {
    // The contact numbers come from the compiled settings, so the text follows them when they
    // change.
    const std::string thanks = "Thanks for using this software, Please whatsApp your comment on " +
                               win::CompiledWindowSettings().ContactNumbers + "..";
    for (const bool close_box : {false, true}) {
        SCOPED_TRACE(close_box ? "close box" : "Exit");
        dialogs_.Clear();
        ended_ = 0;
        // A new window each round, because a window that has said its thanks stays silent from
        // then on.
        Make();
        if (close_box) {
            ::SendMessageW(window_->Handle(), WM_CLOSE, 0, 0);
        } else {
            Click(win::kCmdExit);
        }
        EXPECT_EQ(dialogs_.Messages(), std::vector<std::string>{thanks});
        EXPECT_EQ(ended_, 1);
        // The stand-in end of the process returned; a second request says nothing more.
        ::SendMessageW(window_->Handle(), WM_CLOSE, 0, 0);
        EXPECT_EQ(dialogs_.Messages().size(), 1u);
        EXPECT_EQ(ended_, 1);
    }
}

// Forwards to `inner`, but holds the run in its last drawing call, the zoom (long after the
// count box was answered), until the test lets it go.
class HeldAtZoom : public cad::AutomationSystem {
  public:
    // The test's thread and the run's thread meet through two events: the run sets held_ when it
    // arrives at the zoom and then blocks on release_.
    explicit HeldAtZoom(cad::AutomationSystem& inner) : inner_(inner) {}
    ~HeldAtZoom() override {
        ::CloseHandle(held_);
        ::CloseHandle(release_);
    }
    HeldAtZoom(const HeldAtZoom&) = delete;
    HeldAtZoom& operator=(const HeldAtZoom&) = delete;

    // Attach and Create both wrap their result, so the zoom is held whichever way the run gets its
    // application.
    std::shared_ptr<cad::Application> Attach(const std::string& prog_id) override {
        return Held(inner_.Attach(prog_id));
    }
    std::shared_ptr<cad::Application> Create(const std::string& prog_id) override {
        return Held(inner_.Create(prog_id));
    }
    void RunStarting(const cad::RunStart& run) override { inner_.RunStarting(run); }

    HANDLE HeldEvent() const { return held_; }
    // The event stays set, so a release that comes before the wait is not lost and any later zoom
    // passes straight through.
    void Release() { ::SetEvent(release_); }

  private:
    class App : public cad::Application {
      public:
        App(std::shared_ptr<cad::Application> inner, HeldAtZoom& owner)
            : inner_(std::move(inner)), owner_(owner) {}
        void SetVisible(bool visible) override { inner_->SetVisible(visible); }
        std::shared_ptr<cad::Document> ActiveDocument() override {
            return inner_->ActiveDocument();
        }
        // Runs on the run's thread. It reports its arrival before it blocks, and forwards the zoom
        // only after the release, so the inner system sees the call when the run goes on.
        void ZoomExtents() override {
            ::SetEvent(owner_.held_);
            ::WaitForSingleObject(owner_.release_, INFINITE);
            inner_->ZoomExtents();
        }
        void RunEnded(const cad::RunEnd& run) override { inner_->RunEnded(run); }

      private:
        std::shared_ptr<cad::Application> inner_;
        HeldAtZoom& owner_;
    };

    std::shared_ptr<cad::Application> Held(std::shared_ptr<cad::Application> app) {
        // A null application stays null, so the run still sees that there is none.
        return app ? std::make_shared<App>(std::move(app), *this) : nullptr;
    }

    cad::AutomationSystem& inner_;
    // Both events are manual-reset and start unset, so once signalled they stay so for whoever
    // waits later.
    HANDLE held_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

// Looks for a visible standard dialog as the watcher does, but only reports it and answers
// nothing.
bool ShowsADialog(DWORD thread) {
    bool shown = false;
    ::EnumThreadWindows(
        thread,
        [](HWND window, LPARAM found) -> BOOL {
            wchar_t name[16];
            if (::GetClassNameW(window, name, 16) > 0 && std::wstring(name) == L"#32770" &&
                ::IsWindowVisible(window)) {
                *reinterpret_cast<bool*>(found) = true;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&shown));
    return shown;
}

TEST_F(Window, WhileARunWorksTheWindowPaintsWithItsInputsDisabledAndClosingWaitsForTheEnd) {
    HeldAtZoom held(system_);
    // The window gets the holding system instead of the recording one, which still receives each
    // call through it.
    FrmMain& window = Make(false, [&held] { return Unowned(held); });
    SetText(win::kTxtCSV, com_test::WindowsPath(kSmallSite));
    const HWND frame = window.Handle();
    const ControlId inputs[] = {win::kTxtCSV,      win::kCmdBrowse, win::kTxtInterval,
                                win::kCmdGenerate, win::kTxtMajor,  win::kCmdExit,
                                win::kTxtHeight};
    // What a user sees while the run is held, looked at from another thread.
    struct During {
        bool held = false;
        // The starting values are the failing ones where a value is checked on its own, so an
        // observation that was never made does not pass as a good one.
        bool dialog = true;
        bool answers = false;
        bool paints = false;
        bool busy = false;
        std::vector<ControlId> enabled;
    } during;
    // Set when the click has returned. Should the run end without reaching the zoom, this wakes
    // the second thread, which would otherwise wait for ever and block the join.
    const HANDLE over = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread user([&] {
        const HANDLE events[] = {held.HeldEvent(), over};
        // WAIT_OBJECT_0 is the held event, the first in the array. Any other result means that
        // there is nothing to observe, and the thread leaves without posting or releasing
        // anything.
        if (::WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) return;
        during.held = true;
        during.dialog = ShowsADialog(::GetWindowThreadProcessId(frame, nullptr));
        // The bounds only keep a window that answers nothing from stalling the test.
        DWORD_PTR result = 0;
        during.answers =
            ::SendMessageTimeoutW(frame, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &result) != 0;
        ::InvalidateRect(frame, nullptr, TRUE);
        // At most 500 waits of 10 ms, about five seconds, for the window's own thread to paint the
        // area invalidated above.
        for (int i = 0; i < 500 && ::GetUpdateRect(frame, nullptr, FALSE); ++i) ::Sleep(10);
        // An empty update region means that the painting was done.
        during.paints = !::GetUpdateRect(frame, nullptr, FALSE);
        during.busy = window.Busy();
        for (ControlId id : inputs) {
            if (::IsWindowEnabled(::GetDlgItem(frame, id))) during.enabled.push_back(id);
        }
        // The user clicks Generate again and closes the window.
        ::PostMessageW(::GetDlgItem(frame, win::kCmdGenerate), BM_CLICK, 0, 0);
        ::PostMessageW(frame, WM_CLOSE, 0, 0);
        // Released only after both messages were posted, so they are in the window's queue while
        // the run is still held. Posting returns at once; the second thread does not wait for the
        // window to handle them.
        held.Release();
    });
    // Runs the whole course on this thread: the click returns when the run is over, while the
    // other thread looks on.
    Click(win::kCmdGenerate);
    ::SetEvent(over);
    user.join();
    ::CloseHandle(over);

    // Checked first, because the observations below mean nothing when the run was never held.
    ASSERT_TRUE(during.held) << "the run never reached the zoom";
    EXPECT_FALSE(during.dialog) << "the count box is gone before the run goes on";
    EXPECT_TRUE(during.answers) << "the window lets messages through while the run works";
    EXPECT_TRUE(during.paints);
    EXPECT_TRUE(during.busy);
    // Compared as a list, so a failure names the controls that were left enabled.
    EXPECT_EQ(during.enabled, std::vector<ControlId>{});
    // One run, its messages in their order, then the thanks of the close and the end.
    EXPECT_EQ(dialogs_.Messages(),
              (std::vector<std::string>{
                  "Number of points 9", "Finished",
                  "Thanks for using this software, Please whatsApp your comment on " +
                      win::CompiledWindowSettings().ContactNumbers + ".."}));
    EXPECT_EQ(ended_, 1);
    for (ControlId id : inputs) EXPECT_TRUE(::IsWindowEnabled(Control(id))) << id;
}

TEST_F(Window, TheLinkOpensTheSiteOrSaysThatNoBrowserCouldBeStarted) {
    const std::string site = win::CompiledWindowSettings().SiteUrl;
    for (const bool starts : {true, false}) {
        SCOPED_TRACE(starts ? "a browser starts" : "no browser");
        browser_starts_ = starts;
        opened_.clear();
        dialogs_.Clear();
        // The click on the link is a press and a release sent to the label at 2, 2, a point just
        // inside its corner.
        Make();
        ::SendMessageW(Control(win::kLblLink), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(2, 2));
        ::SendMessageW(Control(win::kLblLink), WM_LBUTTONUP, 0, MAKELPARAM(2, 2));
        // Exactly one request for the site, whether or not a browser starts.
        EXPECT_EQ(opened_, std::vector<std::string>{site});
        const std::vector<SeenDialog> seen = dialogs_.Seen();
        if (starts) {
            EXPECT_TRUE(seen.empty());
            continue;
        }
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].caption, L"Morvex");
        EXPECT_EQ(cad::com::Utf8FromWide(seen[0].text),
                  "No web browser could be started to open " + site);
        EXPECT_EQ(seen[0].buttons, std::vector<int>{IDOK});
        EXPECT_FALSE(seen[0].icon);
    }
}

// The cursor the window sets when the pointer is over `control`, asked as the system asks.
HCURSOR CursorOver(HWND control) {
    ::SetCursor(nullptr);
    ::SendMessageW(control, WM_SETCURSOR, reinterpret_cast<WPARAM>(control),
                   MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    // The cursor was cleared beforehand, so a null result means that the message set none, and one
    // left from an earlier call cannot pass.
    return ::GetCursor();
}

TEST_F(Window, TheLinkShowsTheHandCursorAndTheHourglassWinsWhileARunWorks) {
    FrmMain& window = Make();
    // Cursors loaded from the system are shared: each load gives the same handle, so handles can
    // be compared and none has to be destroyed.
    const HCURSOR hand = ::LoadCursorW(nullptr, IDC_HAND);
    const HCURSOR arrow = ::LoadCursorW(nullptr, IDC_ARROW);
    const HCURSOR wait = ::LoadCursorW(nullptr, IDC_WAIT);
    EXPECT_EQ(CursorOver(Control(win::kLblLink)), hand);
    EXPECT_EQ(CursorOver(Control(win::kCmdGenerate)), arrow);
    // Set directly, without a run, so this test needs no second thread. The second look at the
    // link afterwards shows that the hand comes back.
    window.SetBusy(true);
    EXPECT_EQ(CursorOver(Control(win::kLblLink)), wait);
    window.SetBusy(false);
    EXPECT_EQ(CursorOver(Control(win::kLblLink)), hand);
}

TEST_F(Window, TheHiddenBoxSetsEndLabels) {
    FrmMain& window = Make();
    // A sent click reaches the box although it is hidden; the first ticks it and the second clears
    // it again.
    Click(win::kChkEndLbl);
    EXPECT_TRUE(window.RunSession().EndLabels);
    Click(win::kChkEndLbl);
    EXPECT_FALSE(window.RunSession().EndLabels);
    EXPECT_TRUE(dialogs_.Seen().empty());
}

TEST_F(Window, APointsFileWithANonAsciiNameIsRead) {
    com_test::ScratchFolder scratch;
    // The letter is written as an escape, so the name does not depend on the encoding in which the
    // source is read. It has to survive the way from the edit box to the opened file.
    const std::wstring file = scratch.Path(L"H\u00f6hen 100k.csv");
    ASSERT_TRUE(::CopyFileW(com_test::WindowsPath(kSmallSite).c_str(), file.c_str(), TRUE));
    Make();
    SetText(win::kTxtCSV, file);
    Click(win::kCmdGenerate);
    EXPECT_EQ(dialogs_.Messages(), (std::vector<std::string>{"Number of points 9", "Finished"}));
}

TEST_F(Window, GenerateDrawsIntoTheStandInCadApplicationTheCallsOfTheRecordingBackend) {
    using namespace com_test;
    // Clears a registration that an earlier, interrupted run may have left behind.
    UnregisterStandIn();
    ScratchFolder scratch;
    const std::wstring log = scratch.Path(L"calls.log");
    ASSERT_TRUE(RegisterStandIn(StandIn(log)));
    {
        // Made on the window's thread of the runs, whose apartment its objects belong to.
        Make(false, [] { return std::make_shared<cad::com::ComAutomationSystem>(); });
        SetText(win::kTxtCSV, WindowsPath(kSmallSite));
        Click(win::kCmdGenerate);
        EXPECT_EQ(dialogs_.Messages(),
                  (std::vector<std::string>{"Number of points 9", "Finished"}));
        current_ = nullptr;
        window_.reset();  // lets go of the CAD application, then of the client
    }
    // The server has to be gone before its log is read below, so that the log is complete.
    EXPECT_TRUE(WaitStandInGone());
    UnregisterStandIn();

    // The same run with the recording backend, whose log the stand-in writes in the same form.
    cad::RecordingSystem recording;
    recording.AnswerCreate("AutoCAD.Application");
    Session session;
    morvex::testing::RecordingUi ui;
    RunInputs inputs;
    // Only the points file is set. The logs can therefore match only if the window's own fields
    // lead to the same drawing as the defaults of RunInputs.
    inputs.csv_path = kSmallSite;
    ASSERT_EQ(GenerateRun(session, inputs, ui, recording), RunOutcome::kFinished);
    const std::vector<std::string> expected = ObjectModelCalls(recording.LogLines());
    const std::vector<std::string> actual = ObjectModelCalls(ReadLines(log));
    EXPECT_FALSE(actual.empty());
    // Compared through the first difference, so a failure shows where the logs part and not both
    // of them in full.
    EXPECT_EQ(FirstDifference(expected, actual), "");
}

}  // namespace
}  // namespace morvex::win_test
