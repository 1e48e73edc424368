# The maker's texts and addresses, shared by the Qt window and the Windows window. The defaults
# are placeholders of our own; set real values with -D<name>=<value> when configuring.
set(ContactNumbers "+1 555 0100, +1 555 0199" CACHE STRING
    "The maker's telephone numbers: in the window's caption and the thanks message")
set(SiteCaption "morvex.example.org" CACHE STRING "The text of the window's web link")
set(SiteUrl "https://morvex.example.org/" CACHE STRING
    "The maker's web site: opened by the web link, the built-in page's button and the QR code")
set(AdvertText
    "Contours, TIN and labels from your survey points, straight into a drawing. Training and custom tools on request."
    CACHE STRING "The maker's advertising text in the window")
set(MessagePageUrl "https://morvex.example.org/messages/" CACHE STRING
    "The online message page that the information panel shows")
set(FooterText "Morvex contour tools for land surveyors" CACHE STRING
    "The maker's line in the footer of the built-in information page")
set(PageTitle "Brindle Software" CACHE STRING
    "The title of the built-in information page: the maker's name")

# Writes the settings as C string literals (UTF-8) into `output`, from
# src/gui/build_settings_values.h.in.
function(morvex_write_build_settings output)
  foreach(setting ContactNumbers SiteCaption SiteUrl AdvertText MessagePageUrl FooterText
          PageTitle)
    string(REPLACE "\\" "\\\\" literal "${${setting}}")
    string(REPLACE "\"" "\\\"" literal "${literal}")
    string(REPLACE "\n" "\\n" literal "${literal}")
    set(MORVEX_LITERAL_${setting} "\"${literal}\"")
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/src/gui/build_settings_values.h.in ${output} @ONLY)
endfunction()
