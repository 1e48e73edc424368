/*
 * Fills the panel's browser with the online page or with the built-in page, written into the
 * browser's own document; either way it waits through WaitWhileBusy with the caller's message pump
 * and counts.
 */
#include "platform/windows/info_panel.h"

#include <utility>

#include "panel/built_in_page.h"

namespace morvex::win {

void ShowOfflinePage(Browser& browser, const PanelPages& pages,
                     const std::function<void()>& pass_messages, WaitCounts& counts) {
    const std::string page = BuiltInPage(pages.site_url, pages.footer_text, pages.page_title);
    // The control starts by loading about:blank, and its document is there to write into once that
    // load has ended.
    WaitWhileBusy([&browser] { return browser.Busy(); }, pass_messages, counts);
    const std::unique_ptr<HtmlDocument> document = browser.Document();
    document->Open();
    document->Write(page);
    document->Close();
}

void FillPanel(Browser& browser, bool online, const PanelPages& pages,
               const std::function<void()>& pass_messages, WaitCounts& counts,
               std::function<void()> on_failure) {
    if (online) {
        // The handler travels with the navigation because a failed load is reported later, from
        // the message loop.
        browser.Navigate(pages.message_page_url, std::move(on_failure));
        WaitWhileBusy([&browser] { return browser.Busy(); }, pass_messages, counts);
    } else {
        ShowOfflinePage(browser, pages, pass_messages, counts);
    }
}

}  // namespace morvex::win
