#pragma once

// The information panel's browser as the window drives it: the operations of the embedded web
// browser that the panel uses and nothing more. The window's panel is the system's web browser
// control (web_browser.h); tests stand in a scripted one. Texts are UTF-8.

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

namespace morvex::win {

// The browser's current HTML document.
class HtmlDocument {
  public:
    virtual ~HtmlDocument() = default;
    // The document's open, write and close; each throws morvex::Error when the browser refuses.
    virtual void Open() = 0;
    virtual void Write(const std::string& html) = 0;
    virtual void Close() = 0;
};

class Browser {
  public:
    virtual ~Browser() = default;
    // Starts loading `url`. When this load fails (the name does not resolve, the connection is
    // refused), `on_failure` runs once, later, on the window's thread; later loads, started from
    // within the page, are left to the browser. Throws morvex::Error when the browser refuses.
    virtual void Navigate(const std::string& url, std::function<void()> on_failure) = 0;
    // True while a page is loading. Throws morvex::Error when the browser cannot say.
    virtual bool Busy() = 0;
    // The current document. Throws morvex::Error when the browser offers none.
    virtual std::unique_ptr<HtmlDocument> Document() = 0;
    // Moves the browser to `rect`, in pixels of its parent's client area.
    virtual void Place(const RECT& rect) = 0;
};

}  // namespace morvex::win
