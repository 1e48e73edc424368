#include "cad/connect_cad.h"

#include <exception>

#include "util/error.h"

namespace morvex::cad {
namespace {

// One attempt: attach, and only when that fails, create. Returns the application or null.
// Errors of both calls are dropped: the caller goes on to the next ProgID.
std::shared_ptr<Application> AttachOrCreate(AutomationSystem& system, const std::string& prog_id) {
    try {
        if (auto app = system.Attach(prog_id)) return app;
    } catch (const std::exception&) {
    }
    try {
        return system.Create(prog_id);
    } catch (const std::exception&) {
    }
    return nullptr;
}

}  // namespace

bool ConnectCAD(AutomationSystem& system, UserInterface& ui, std::shared_ptr<Application>& app,
                std::shared_ptr<Document>& doc) {
    // A failed attempt leaves `app` as it was, so a run whose first attempt fails goes on with
    // the application of an earlier run and skips the retry loop.
    if (auto found = AttachOrCreate(system, kBaseProgId)) app = std::move(found);
    if (!app) {
        std::string prog_id = kBaseProgId;
        for (int16_t version = kFirstVersion;; ++version) {
            if (auto found = AttachOrCreate(system, prog_id)) {
                app = std::move(found);
                break;
            }
            if (version >= kLastVersion) {
                ui.ShowMessage(kConnectFailedMessage);
                return false;
            }
            prog_id = std::string(kBaseProgId) + "." + std::to_string(version + 1);
        }
    }
    // Neither step may stop the run: a document that cannot be read shows up at the first
    // entity call instead, where its error ends the run with a description.
    try {
        app->SetVisible(true);
    } catch (const std::exception&) {
    }
    try {
        if (auto active = app->ActiveDocument()) doc = std::move(active);
    } catch (const std::exception&) {
    }
    return true;
}

Document& OpenDocument(Document* doc) {
    if (doc == nullptr) throw Error("no CAD document is open");
    return *doc;
}

void EnsureLayer(Document* doc, const std::string& name, int16_t color) {
    LayerTable* layers = nullptr;
    try {
        layers = &OpenDocument(doc).Layers();
    } catch (const std::exception&) {
        return;  // neither Item nor Add can run without the table
    }
    Layer* layer = nullptr;
    try {
        layer = &layers->Item(name);
    } catch (const std::exception&) {
    }
    if (layer == nullptr) {
        // Whatever made Item fail (usually the layer is missing), Add is the next try.
        try {
            layer = &layers->Add(name);
        } catch (const std::exception&) {
        }
    }
    if (layer == nullptr) return;
    try {
        layer->SetColor(color);
    } catch (const std::exception&) {
    }
}

void CreateLayers(Document* doc, bool with_strings) {
    for (const auto& row : kLayerTable) {
        if (row.strings_only && !with_strings) continue;
        EnsureLayer(doc, row.name, row.color);
    }
}

}  // namespace morvex::cad
