#pragma once

// The information panel's browser: a Qt WebEngine view. Qt's view has no busy property, so the
// panel keeps one: true from the moment of navigating (or writing a document) until the view
// reports that the load has finished, whether it succeeded or not.

#include <QWebEngineView>

#include "app/gui/info_panel.h"

namespace morvex::gui {

class WebPanel : public QWebEngineView, public BrowserPanel {
    Q_OBJECT

  public:
    explicit WebPanel(QWidget* parent = nullptr);

    QWidget* Widget() override { return this; }
    void Navigate(const QString& url) override;
    bool Busy() override { return busy_; }
    // Throws when the page is larger than the view can take in one piece (2 MB).
    void WriteDocument(const QString& html) override;

  private:
    bool busy_ = false;
};

}  // namespace morvex::gui
