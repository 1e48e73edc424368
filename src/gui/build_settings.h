#pragma once

// The maker's texts and addresses, fixed when the program is built (CMake cache variables of the
// same names). The window takes them as a value so that tests can point the addresses at a
// server of their own.

#include <QString>

namespace morvex::gui {

struct BuildSettings {
    QString ContactNumbers;  // in the window's caption and the thanks message
    QString SiteCaption;     // the text of the web link
    QString SiteUrl;         // opened by the web link and by the built-in page's Visit Website
    QString AdvertText;      // the advertising text box
    QString MessagePageUrl;  // the online message page of the information panel
    QString FooterText;      // the maker's line in the built-in page's footer
    QString PageTitle;       // the built-in page's title, the maker's name
};

// The values this program was built with.
BuildSettings CompiledBuildSettings();

// Resource path of the QR code of the compiled SiteUrl, made at build time.
inline constexpr const char* kQrResource = ":/morvex/qr_site.png";

}  // namespace morvex::gui
