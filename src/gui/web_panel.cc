#include "gui/web_panel.h"

#include <unistd.h>

#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <cstdio>
#include <string>
#include <utility>

#include "util/error.h"

namespace morvex::gui {

namespace {

// setHtml passes the document as a data URL, which the view refuses above this size.
constexpr qsizetype kMaxDocumentBytes = 2 * 1024 * 1024;

QUrl Normalized(const QUrl& url) {
    return url.adjusted(QUrl::NormalizePathSegments | QUrl::StripTrailingSlash);
}

}  // namespace

bool PrepareWebEngine() {
    if (geteuid() != 0) return false;
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    std::fprintf(stderr, "%s\n", kRootNotice);
    std::fflush(stderr);
    return true;
}

// The page of the view; once kept to written pages it decides every navigation itself.
class WebPanel::Page : public QWebEnginePage {
  public:
    using QWebEnginePage::QWebEnginePage;

    bool kept = false;
    QUrl site_url;
    std::function<void(const QUrl&)> open_url;
    // Documents written and not yet loaded: each may navigate to its data URL once.
    int pending_documents = 0;

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type,
                                 bool is_main_frame) override {
        if (!kept) return QWebEnginePage::acceptNavigationRequest(url, type, is_main_frame);
        if (is_main_frame && url.scheme() == QStringLiteral("data") && pending_documents > 0) {
            --pending_documents;
            return true;
        }
        if (is_main_frame && Normalized(url) == Normalized(site_url) && open_url) {
            // The opener may show a message box: not from inside the engine's decision.
            QMetaObject::invokeMethod(
                this, [open = open_url, url] { open(url); }, Qt::QueuedConnection);
        }
        return false;
    }
};

WebPanel::WebPanel(QWidget* parent) : QWebEngineView(parent) {
    auto* page = new Page(this);
    setPage(page);
    // Loads started from inside the page (its links, the Visit Website button) count as busy
    // too.
    connect(this, &QWebEngineView::loadStarted, this, [this] { busy_ = true; });
    connect(this, &QWebEngineView::loadFinished, this, [this](bool) { busy_ = false; });
    connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        // A load that another one replaced ends without a status of its own; a written
        // document (a data URL) that fails has nothing to fall back on.
        if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus || !on_failure_ ||
            info.url().scheme() == QStringLiteral("data")) {
            return;
        }
        on_failure_();
    });
}

void WebPanel::Navigate(const QString& url) {
    // loadStarted arrives only from the event loop; the panel is busy from this call on.
    busy_ = true;
    load(QUrl(url));
}

void WebPanel::OnLoadFailed(std::function<void()> on_failure) {
    on_failure_ = std::move(on_failure);
}

void WebPanel::WriteDocument(const QString& html) {
    const QByteArray bytes = html.toUtf8();
    if (bytes.size() > kMaxDocumentBytes) {
        throw Error("the information page of " + std::to_string(bytes.size()) +
                    " bytes is larger than the panel can show (2 MB)");
    }
    ++static_cast<Page*>(page())->pending_documents;
    // setHtml is the view's open, write and close: it replaces the document with the text.
    busy_ = true;
    setHtml(html, QUrl());
}

void WebPanel::KeepToWrittenPages(const QUrl& site_url, std::function<void(const QUrl&)> open_url) {
    auto* kept = static_cast<Page*>(page());
    kept->kept = true;
    kept->site_url = site_url;
    kept->open_url = std::move(open_url);
}

}  // namespace morvex::gui
