#pragma once

// The information page that the panel shows when the computer is offline: a fixed HTML text
// with the maker's site address, footer line and title filled in from the build settings.

#include <QString>

#include "gui/build_settings.h"

namespace morvex::gui {

// The whole page, line by line, every line ending in CR LF except the last, "</html>", which
// has none. Its Visit Website button sends the panel to `settings.SiteUrl`; the footer holds
// `settings.FooterText` and the title `settings.PageTitle`, as they stand (they may hold
// markup).
QString BuiltInPage(const BuildSettings& settings);

}  // namespace morvex::gui
