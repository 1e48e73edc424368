/*
 * Gathers the text macros fixed by the build into one BuildSettings value.
 */
#include "gui/build_settings.h"

#include "gui/build_settings_values.h"

namespace morvex::gui {

// Each call decodes the macros afresh, so a caller may change its copy without affecting what
// later calls return.
BuildSettings CompiledBuildSettings() {
    // The cache variables are UTF-8 text.
    return BuildSettings{
        .ContactNumbers = QString::fromUtf8(MORVEX_CONTACT_NUMBERS),
        .SiteCaption = QString::fromUtf8(MORVEX_SITE_CAPTION),
        .SiteUrl = QString::fromUtf8(MORVEX_SITE_URL),
        .AdvertText = QString::fromUtf8(MORVEX_ADVERT_TEXT),
        .MessagePageUrl = QString::fromUtf8(MORVEX_MESSAGE_PAGE_URL),
        .FooterText = QString::fromUtf8(MORVEX_FOOTER_TEXT),
        .PageTitle = QString::fromUtf8(MORVEX_PAGE_TITLE),
    };
}

}  // namespace morvex::gui
