#pragma once

// The information panel's browser: a Qt WebEngine view. Qt's view has no busy property, so the
// panel keeps one: true from the moment of navigating (or writing a document) until the view
// reports that the load has finished, whether it succeeded or not.
//
// Chromium cannot sandbox its renderers in a process that runs as root, and refuses to start
// at all unless told to run without the sandbox. PrepareWebEngine does that for root only; an
// unsandboxed renderer must then never load a remote page, so the window treats the computer
// as offline and the panel is kept to the documents written into it (KeepToWrittenPages).

#include <QUrl>
#include <QWebEngineView>
#include <functional>

#include "gui/info_panel.h"

namespace morvex::gui {

// The line on standard error that says what running as root changes.
inline constexpr const char* kRootNotice =
    "running as root: the information panel shows its built-in page only";

// Call before the application object. When the process runs as root, turns the web engine's
// sandbox off, writes kRootNotice on standard error and returns true; otherwise changes
// nothing and returns false.
bool PrepareWebEngine();

class WebPanel : public QWebEngineView, public BrowserPanel {
    Q_OBJECT

  public:
    explicit WebPanel(QWidget* parent = nullptr);

    QWidget* Widget() override { return this; }
    void Navigate(const QString& url) override;
    void OnLoadFailed(std::function<void()> on_failure) override;
    bool Busy() override { return busy_; }
    // Throws when the page is larger than the view can take in one piece (2 MB).
    void WriteDocument(const QString& html) override;

    // From now on the panel shows only the documents written into it: a navigation to
    // `site_url` (the built-in page's Visit Website) opens it through `open_url`, in the
    // desktop's browser (after the navigation has been refused, from the event loop), and every
    // other navigation is refused.
    void KeepToWrittenPages(const QUrl& site_url, std::function<void(const QUrl&)> open_url);

  private:
    class Page;

    bool busy_ = false;
    std::function<void()> on_failure_;
};

}  // namespace morvex::gui
