/*
 * Bridges Qt and the panel's std::string page builder, converting through UTF-8 both ways.
 */
#include "gui/built_in_page.h"

#include "panel/built_in_page.h"

namespace morvex::gui {

QString BuiltInPage(const BuildSettings& settings) {
    // All three arguments are strings, so swapping them would still compile.
    return QString::fromStdString(morvex::BuiltInPage(settings.SiteUrl.toStdString(),
                                                      settings.FooterText.toStdString(),
                                                      settings.PageTitle.toStdString()));
}

}  // namespace morvex::gui
