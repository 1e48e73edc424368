#pragma once

// A scripted stand-in for the panel's browser: it logs every call, stays busy for as many busy
// reads as it is told, and can offer no document or refuse a write.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/windows/browser.h"
#include "util/error.h"

namespace morvex::win_test {

struct FakeBrowserState {
    std::vector<std::string> calls;  // "navigate URL", "busy", "open", "write", "close"
    std::string written;             // the text of the last write
    int busy_reads = 0;              // Busy() answers true this many times; -1: always
    bool no_document = false;
    bool refuse_write = false;
    std::function<void()> on_failure;  // the handler the last Navigate was given
};

class FakeBrowser : public win::Browser {
  public:
    explicit FakeBrowser(FakeBrowserState& state) : state_(state) {}

    void Navigate(const std::string& url, std::function<void()> on_failure) override {
        state_.calls.push_back("navigate " + url);
        state_.on_failure = std::move(on_failure);
    }
    bool Busy() override {
        state_.calls.push_back("busy");
        if (state_.busy_reads < 0) return true;
        if (state_.busy_reads == 0) return false;
        --state_.busy_reads;
        return true;
    }
    std::unique_ptr<win::HtmlDocument> Document() override {
        if (state_.no_document) throw Error("the browser has no document");
        return std::make_unique<Document_>(state_);
    }
    void Place(const RECT&) override {}

  private:
    class Document_ : public win::HtmlDocument {
      public:
        explicit Document_(FakeBrowserState& state) : state_(state) {}
        void Open() override { state_.calls.push_back("open"); }
        void Write(const std::string& html) override {
            if (state_.refuse_write) throw Error("the browser refused the write");
            state_.calls.push_back("write");
            state_.written = html;
        }
        void Close() override { state_.calls.push_back("close"); }

      private:
        FakeBrowserState& state_;
    };

    FakeBrowserState& state_;
};

}  // namespace morvex::win_test
