#include "gui/built_in_page.h"

#include "panel/built_in_page.h"

namespace morvex::gui {

QString BuiltInPage(const QString& site_url, const QString& footer_text) {
    return QString::fromStdString(
        morvex::BuiltInPage(site_url.toStdString(), footer_text.toStdString()));
}

}  // namespace morvex::gui
