#pragma once

// The information page that the panel shows when the computer is offline: a fixed HTML text
// with the maker's site address and footer line filled in.

#include <QString>

namespace morvex::gui {

// The whole page, line by line, every line ending in CR LF except the last, "</html>", which
// has none. `site_url` is where the page's Visit Website button sends the panel; `footer_text`
// goes into the footer as it stands (it may hold markup).
QString BuiltInPage(const QString& site_url, const QString& footer_text);

}  // namespace morvex::gui
