#include "app/gui/web_panel.h"

#include <QUrl>
#include <string>

#include "util/error.h"

namespace morvex::gui {

namespace {

// setHtml passes the document as a data URL, which the view refuses above this size.
constexpr qsizetype kMaxDocumentBytes = 2 * 1024 * 1024;

}  // namespace

WebPanel::WebPanel(QWidget* parent) : QWebEngineView(parent) {
    // Loads started from inside the page (its links, the Visit Website button) count as busy
    // too.
    connect(this, &QWebEngineView::loadStarted, this, [this] { busy_ = true; });
    connect(this, &QWebEngineView::loadFinished, this, [this](bool) { busy_ = false; });
}

void WebPanel::Navigate(const QString& url) {
    // loadStarted arrives only from the event loop; the panel is busy from this call on.
    busy_ = true;
    load(QUrl(url));
}

void WebPanel::WriteDocument(const QString& html) {
    const QByteArray bytes = html.toUtf8();
    if (bytes.size() > kMaxDocumentBytes) {
        throw Error("the information page of " + std::to_string(bytes.size()) +
                    " bytes is larger than the panel can show (2 MB)");
    }
    // setHtml is the view's open, write and close: it replaces the document with the text.
    busy_ = true;
    setHtml(html, QUrl());
}

}  // namespace morvex::gui
