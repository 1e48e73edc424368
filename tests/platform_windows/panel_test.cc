// The information panel's start-up against a scripted browser, and the connection-state query
// and the shell's open through stand-ins for the system's.

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <wininet.h>

#include <string>
#include <vector>

#include "panel/built_in_page.h"
#include "platform/windows/info_panel.h"
#include "platform/windows/internet.h"
#include "platform_windows/fake_browser.h"
#include "support/error_of.h"

namespace morvex::win_test {
namespace {

using win::FillPanel;
using win::PanelPages;

// The first address is the one navigated to when online; the others go into the built-in page. The
// two addresses differ, so a mix-up of them shows.
const PanelPages kPages{"https://example.test/messages/", "https://example.test/", "the footer",
                        "the title"};

std::vector<std::string> Repeated(const std::string& call, int times) {
    return std::vector<std::string>(static_cast<size_t>(times), call);
}

// Appends the lists in the order given, so an expected log can be built from a run of busy reads
// and the three write calls.
std::vector<std::string> Joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Each case runs FillPanel on a fresh browser script and compares the full call log, so an extra,
// missing or misplaced call fails as well.
TEST(InfoPanel, WaitsAtMost51BusyReadsAndWritesTheBuiltInPageThroughOpenWriteClose) {
    struct Case {
        const char* name;
        bool online;
        int busy_reads;  // -1: busy for ever
        std::vector<std::string> calls;
        int reads;
        int passes;
    };
    const std::vector<std::string> write = {"open", "write", "close"};
    // Three busy answers need a fourth read that says no, hence 4 reads and 3 event passes. A
    // browser that is busy for ever gives 51 reads with a pass after each one, and offline the
    // page is then written all the same.
    const Case cases[] = {
        {"offline, not busy", false, 0, Joined({{"busy"}, write}), 1, 0},
        {"offline, busy for 3 reads", false, 3, Joined({Repeated("busy", 4), write}), 4, 3},
        {"offline, busy for ever", false, -1, Joined({Repeated("busy", 51), write}), 51, 51},
        {"online, not busy", true, 0, {"navigate https://example.test/messages/", "busy"}, 1, 0},
        {"online, busy for ever", true, -1,
         Joined({{"navigate https://example.test/messages/"}, Repeated("busy", 51)}), 51, 51},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBrowserState state;
        state.busy_reads = c.busy_reads;
        FakeBrowser browser(state);
        WaitCounts counts;
        // Counted by the callback itself, apart from the WaitCounts that FillPanel fills, so that
        // the reported number is checked against the passes really made.
        int passes = 0;
        FillPanel(
            browser, c.online, kPages, [&passes] { ++passes; }, counts, [] {});
        EXPECT_EQ(state.calls, c.calls);
        EXPECT_EQ(counts.busy_reads, c.reads);
        EXPECT_EQ(counts.event_passes, c.passes);
        EXPECT_EQ(passes, c.passes);
        if (!c.online) {
            EXPECT_EQ(state.written,
                      BuiltInPage(kPages.site_url, kPages.footer_text, kPages.page_title));
            // The comparison above calls BuiltInPage for its expected value, so these literals pin
            // down the page's ending and its link independently.
            EXPECT_TRUE(
                state.written.ends_with("\r\n<div class=\"footer\">\r\nthe footer\r\n"
                                        "</div>\r\n</div>\r\n</body>\r\n</html>"));
            EXPECT_NE(state.written.find("window.location=\"https://example.test/\";"),
                      std::string::npos);
        }
    }
}

// The browser's own error text must come out of FillPanel unchanged.
TEST(InfoPanel, ABrowserThatOffersNoDocumentOrRefusesTheWriteFailsThePanelStep) {
    for (const bool no_document : {true, false}) {
        SCOPED_TRACE(no_document ? "no document" : "write refused");
        FakeBrowserState state;
        state.no_document = no_document;
        // One failure a round: without a document the write is never reached, so refusing it too
        // would prove nothing.
        state.refuse_write = !no_document;
        FakeBrowser browser(state);
        WaitCounts counts;
        const std::string message = testing::ErrorOf([&] {
            FillPanel(
                browser, false, kPages, [] {}, counts, [] {});
        });
        EXPECT_EQ(message,
                  no_document ? "the browser has no document" : "the browser refused the write");
    }
}

// Stand-ins for InternetGetConnectedState: each answers its fixed value and keeps what it was
// asked with.
DWORD g_flags_seen = 1;
DWORD g_reserved_seen = 1;
// The query is a plain function pointer and cannot capture a value, so the answer is a template
// argument. The flags are set to 0x10 whatever the answer, so a caller that judged by them instead
// of the return value would fail the zero case.
template <BOOL kAnswer>
BOOL WINAPI Answer(LPDWORD flags, DWORD reserved) {
    g_flags_seen = *flags;
    g_reserved_seen = reserved;
    *flags = 0x10;
    return kAnswer;
}

TEST(IsOnline, IsTrueExactlyWhenTheQueryAnswersNonZeroAskedWithZeroFlagsAndReserved) {
    struct Case {
        const char* name;
        win::ConnectedStateQuery query;
        bool online;
    };
    // The 0x40 case fails a comparison with TRUE, which is 1; the test has to be for non-zero.
    const Case cases[] = {
        {"zero", &Answer<0>, false},
        {"one", &Answer<1>, true},
        {"another non-zero value", &Answer<0x40>, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from 1 because 0 is expected: a query that was never called, or a value left by
        // the case before, cannot pass.
        g_flags_seen = g_reserved_seen = 1;
        EXPECT_EQ(win::IsOnline(c.query), c.online);
        EXPECT_EQ(g_flags_seen, 0u);
        EXPECT_EQ(g_reserved_seen, 0u);
    }
}

TEST(IsOnline, AsksTheSystemWhenGivenNoQuery) {
    // Wine answers online whatever the network; a real Windows answers what it knows. The
    // answer must at least be the system's own.
    DWORD flags = 0;
    EXPECT_EQ(win::IsOnline(), ::InternetGetConnectedState(&flags, 0) != 0);
}

// A stand-in for ShellExecuteA: answers the value it is given and keeps what it was asked.
struct ShellCall {
    // The defaults are the opposite of what the test expects, so a shell that was never called
    // fails each check.
    HWND parent = nullptr;
    std::string verb, file;
    bool parameters = true, folder = true;
    INT show = -1;
};
ShellCall g_shell_call;
INT_PTR g_shell_answer = 0;
HINSTANCE WINAPI Shell(HWND parent, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR folder,
                       INT show) {
    // The strings are copied, as the caller's pointers need not outlive the call; the two optional
    // arguments are kept only as whether they were given.
    g_shell_call = ShellCall{parent, verb, file, parameters != nullptr, folder != nullptr, show};
    return reinterpret_cast<HINSTANCE>(g_shell_answer);
}

TEST(OpenAddress, AsksTheShellToOpenTheAddressAndSucceedsExactlyWhenItAnswersMoreThan32) {
    // 0: out of memory; 2: file not found; 31: no association; 32 is the last failure code.
    const struct {
        INT_PTR answer;
        bool opened;
    } cases[] = {{0, false}, {2, false}, {31, false}, {32, false}, {33, true}, {42, true}};
    const HWND parent = reinterpret_cast<HWND>(0x1234);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        g_shell_call = ShellCall{};
        g_shell_answer = c.answer;
        EXPECT_EQ(win::OpenAddress(parent, "https://example.test/", &Shell), c.opened);
        EXPECT_EQ(g_shell_call.parent, parent);
        EXPECT_EQ(g_shell_call.verb, "open");
        EXPECT_EQ(g_shell_call.file, "https://example.test/");
        EXPECT_FALSE(g_shell_call.parameters);
        EXPECT_FALSE(g_shell_call.folder);
        EXPECT_EQ(g_shell_call.show, SW_SHOWNORMAL);
    }
}

}  // namespace
}  // namespace morvex::win_test
