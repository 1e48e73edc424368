#pragma once

// The information panel beside the work controls: the browser it is shown in, the connectivity
// query that decides between the online message page and the built-in page, and the bounded
// wait for a busy browser.
//
// Both start-up waits are bounded by a count, not by a time: the busy state is read at most 51
// times and pending events are let through at most 51 times, once after each busy read. A
// browser that is not busy ends the wait after one read and no pass (app/panel_wait.h).

#include <QString>
#include <functional>

#include "panel/panel_wait.h"

class QWidget;

namespace morvex::gui {

// The panel's browser as the window drives it. The production panel is a Qt WebEngine view
// (web_panel.h); tests stand in a scripted one.
class BrowserPanel {
  public:
    virtual ~BrowserPanel() = default;
    // The widget the window places at the panel's position and takes ownership of.
    virtual QWidget* Widget() = 0;
    // Starts loading `url`; the panel is busy from here until the load ends.
    virtual void Navigate(const QString& url) = 0;
    // From now on `on_failure` runs on the window's thread whenever a load of the panel's page
    // fails (the name does not resolve, the connection is refused or times out), at whatever
    // time: the load Navigate started, or one started from within the page (a link, the
    // built-in page's Visit Website). The window then writes its built-in page, since the
    // browser's error page offers no way back. A document written into the panel and a load
    // that another one replaced do not count.
    virtual void OnLoadFailed(std::function<void()> on_failure) = 0;
    // True while a page is loading.
    virtual bool Busy() = 0;
    // Replaces the current document with `html` (opens, writes and closes it). Throws
    // morvex::Error when the browser cannot take the text.
    virtual void WriteDocument(const QString& html) = 0;
};

// Whether the computer has a network connection. Like the operating-system query it stands
// for, a route to a local network counts: it may still report online with no internet.
class Connectivity {
  public:
    virtual ~Connectivity() = default;
    virtual bool IsOnline() = 0;
};

// Offline whatever the network says: where no remote page may be shown.
class OfflineConnectivity : public Connectivity {
  public:
    bool IsOnline() override { return false; }
};

// Qt's network information (reachability), falling back to the network interfaces when no
// reachability backend can be loaded or it has no answer yet.
class NetworkConnectivity : public Connectivity {
  public:
    NetworkConnectivity();
    bool IsOnline() override;
};

using morvex::kBusyWaitLimit;
using morvex::WaitCounts;

// The bounded wait: reads panel.Busy(); while that reads true, calls pass_events once and reads
// again, ending after the 51st pass without a further read. Adds what it did to `counts`.
void WaitWhileBusy(BrowserPanel& panel, const std::function<void()>& pass_events,
                   WaitCounts& counts);

}  // namespace morvex::gui
