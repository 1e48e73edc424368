#pragma once

// The information panel's browser: the system's web browser control (Shell.Explorer.2, reached
// through IWebBrowser2) hosted in the window by a minimal OLE container of our own: a client
// site that activates the control in place, inside the window, with no menus, toolbars or
// borders of its own.
//
// At creation the control loads "about:blank", so that a document exists to write the
// built-in page into once that load has ended (the busy state covers it). A failed navigation
// is reported by the control's NavigateError event; the panel then cancels the control's own
// error page and, from the message loop, runs the failure handler Navigate was given.
//
// Must be made and used on the window's thread, with OLE initialised there (OleInitialize).

#include <memory>

#include "platform/windows/browser.h"

namespace morvex::win {

// The browser control as a child of `parent`. Throws morvex::Error when the system has no
// browser control or it cannot be activated in the window.
std::unique_ptr<Browser> MakeWebBrowser(HWND parent);

}  // namespace morvex::win
