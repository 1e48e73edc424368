#pragma once

// The information panel's start-up: when the computer is online the browser loads the maker's
// message page and start-up waits for it, within the bounded wait of app/panel_wait.h;
// otherwise the built-in page is written into the browser's document (open, write, close)
// after the same wait. A failing browser call passes to the caller, the window's Load, whose
// error path then shows "Connect to Internet...".

#include <functional>
#include <string>

#include "panel/panel_wait.h"
#include "platform/windows/browser.h"

namespace morvex::win {

struct PanelPages {
    std::string message_page_url;  // the online page
    std::string site_url;          // where the built-in page's Visit Website goes
    std::string footer_text;       // the built-in page's footer line
    std::string page_title;        // the built-in page's title
};

// Writes the built-in page into `browser`, after waiting while it is busy.
void ShowOfflinePage(Browser& browser, const PanelPages& pages,
                     const std::function<void()>& pass_messages, WaitCounts& counts);

// The panel step of the window's Load. `on_failure` runs when the online page fails to load
// (the window then writes the built-in page in its place).
void FillPanel(Browser& browser, bool online, const PanelPages& pages,
               const std::function<void()>& pass_messages, WaitCounts& counts,
               std::function<void()> on_failure);

}  // namespace morvex::win
