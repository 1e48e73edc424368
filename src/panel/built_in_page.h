#pragma once

// The information page that the panel shows when the computer is offline: a fixed HTML text
// with the maker's site address and footer line filled in. Shared by the Qt window and the
// Windows window.

#include <string>
#include <string_view>

namespace morvex {

// The whole page in UTF-8, line by line, every line ending in CR LF except the last,
// "</html>", which has none. `site_url` is where the page's Visit Website button sends the
// panel; `footer_text` goes into the footer and `page_title` into the title as they stand
// (they may hold markup).
std::string BuiltInPage(std::string_view site_url, std::string_view footer_text,
                        std::string_view page_title);

}  // namespace morvex
