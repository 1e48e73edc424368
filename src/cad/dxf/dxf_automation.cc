/*
 * Puts an in-memory drawing behind the CAD automation interface and decides which drawing is
 * active and when it goes to disk. The automation system creates one application, which holds one
 * active document and parks the others with their save state. A run's calls pass from the document
 * through its layer table and model space into the drawing, and the proxies they return change the
 * entity added last. A run must be announced before it draws, so that its entities land in the
 * right drawing, and its end then saves, stages or skips that drawing.
 */
#include "cad/dxf/dxf_automation.h"

#include <algorithm>
#include <cassert>
#include <deque>
#include <filesystem>
#include <system_error>

#include "cad/dxf/drawing_file.h"
#include "cad/dxf/dxf_writer.h"
#include "util/error.h"

namespace morvex::cad {

// The document and its object model. Entities returned by the Add calls are one reusable proxy
// per kind that acts on the drawing's open entity, so adding allocates nothing.
class DxfDocument : public Document {
  public:
    // Both members keep references into this document, and a copy's proxies would still act on the
    // original. Documents are therefore held and handed over by shared_ptr, which leaves the
    // object at one address.
    DxfDocument() : layers_(*this), model_space_(*this) {}

    LayerTable& Layers() override { return layers_; }
    ModelSpace& GetModelSpace() override { return model_space_; }

    DxfDrawing drawing;
    DrawingObserver* observer = nullptr;

    // Call this after the drawing has changed, so that an observer reading it finds the change.
    // The setters of the entity proxies do not call it.
    void Changed() {
        if (observer != nullptr) observer->DrawingChanged();
    }

  private:
    // Holds the layer's index rather than a reference to the layer, so it does not depend on where
    // the drawing stores its layers.
    class LayerProxy : public Layer {
      public:
        LayerProxy(DxfDocument& document, int index) : document_(document), index_(index) {}
        void SetColor(int16_t color_index) override {
            document_.drawing.SetLayerColor(index_, color_index);
            document_.Changed();
        }

      private:
        DxfDocument& document_;
        int index_;
    };

    class DxfLayerTable : public LayerTable {
      public:
        explicit DxfLayerTable(DxfDocument& document) : document_(document) {}
        Layer& Item(const std::string& name) override {
            const int index = document_.drawing.FindLayer(name);
            if (index < 0) throw Error("layer \"" + name + "\" is not in the layer table");
            return Proxy(index);
        }
        Layer& Add(const std::string& name) override {
            // AddLayer returns an index for a new name and for one already present, so only the
            // count tells them apart. Adding an existing layer hands out its proxy without
            // notifying the observer.
            const size_t before = document_.drawing.Layers().size();
            const int index = document_.drawing.AddLayer(name);
            if (document_.drawing.Layers().size() != before) document_.Changed();
            return Proxy(index);
        }

      private:
        // One proxy per layer, in a deque so that a reference handed out stays valid.
        Layer& Proxy(int index) {
            // A proxy's position in the deque is its layer index, so the gaps are filled too: with
            // one proxy held and index 3 asked for, proxies 1, 2 and 3 are made. Appending to a
            // deque leaves references to its elements valid, which a growing vector would not.
            while (static_cast<int>(proxies_.size()) <= index) {
                proxies_.emplace_back(document_, static_cast<int>(proxies_.size()));
            }
            return proxies_[index];
        }

        DxfDocument& document_;
        std::deque<LayerProxy> proxies_;
    };

    class PointProxy : public PointEntity {
      public:
        explicit PointProxy(DxfDrawing& drawing) : drawing_(drawing) {}
        void SetLayer(const std::string& name) override {
            // Catches a point proxy used after an entity of another kind was added, when the layer
            // would go to that entity. A proxy kept from an earlier point passes, and acts on the
            // newest one.
            assert(drawing_.OpenKind() == DxfEntityKind::kPoint);
            drawing_.SetOpenLayer(name);
        }

      private:
        DxfDrawing& drawing_;
    };

    class LineProxy : public LineEntity {
      public:
        explicit LineProxy(DxfDrawing& drawing) : drawing_(drawing) {}
        void SetLayer(const std::string& name) override {
            assert(drawing_.OpenKind() == DxfEntityKind::kLine);
            drawing_.SetOpenLayer(name);
        }

      private:
        DxfDrawing& drawing_;
    };

    class PolylineProxy : public PolylineEntity {
      public:
        explicit PolylineProxy(DxfDrawing& drawing) : drawing_(drawing) {}
        void SetLayer(const std::string& name) override {
            assert(drawing_.OpenKind() == DxfEntityKind::kPolyline);
            drawing_.SetOpenLayer(name);
        }
        void SetElevation(double elevation) override { drawing_.SetOpenElevation(elevation); }

      private:
        DxfDrawing& drawing_;
    };

    class Polyline3DProxy : public Polyline3DEntity {
      public:
        explicit Polyline3DProxy(DxfDrawing& drawing) : drawing_(drawing) {}
        void SetLayer(const std::string& name) override {
            assert(drawing_.OpenKind() == DxfEntityKind::kPolyline3D);
            drawing_.SetOpenLayer(name);
        }
        void SetClosed(bool closed) override { drawing_.SetOpenClosed(closed); }

      private:
        DxfDrawing& drawing_;
    };

    class TextProxy : public TextEntity {
      public:
        explicit TextProxy(DxfDrawing& drawing) : drawing_(drawing) {}
        void SetLayer(const std::string& name) override {
            assert(drawing_.OpenKind() == DxfEntityKind::kText);
            drawing_.SetOpenLayer(name);
        }
        void SetAlignment(int16_t alignment) override { drawing_.SetOpenAlignment(alignment); }
        void SetTextAlignmentPoint(const Point3& point) override {
            drawing_.SetOpenAlignmentPoint(point);
        }
        void SetRotation(double radians) override { drawing_.SetOpenRotation(radians); }
        // The file holds the properties themselves; there is nothing to regenerate.
        void Update() override { assert(drawing_.OpenKind() == DxfEntityKind::kText); }

      private:
        DxfDrawing& drawing_;
    };

    class DxfModelSpace : public ModelSpace {
      public:
        explicit DxfModelSpace(DxfDocument& document)
            : document_(document),
              point_(document.drawing),
              line_(document.drawing),
              polyline_(document.drawing),
              polyline3d_(document.drawing),
              text_(document.drawing) {}

        // Like the other Add calls, this notifies before returning, so the observer is told while
        // the caller has yet to set the layer through the proxy.
        PointEntity& AddPoint(const Point3& point) override {
            document_.drawing.AddPoint(point);
            document_.Changed();
            return point_;
        }
        TextEntity& AddText(const std::string& text, const Point3& insertion,
                            double height) override {
            document_.drawing.AddText(text, insertion, height);
            document_.Changed();
            return text_;
        }
        LineEntity& AddLine(const Point3& start, const Point3& end) override {
            document_.drawing.AddLine(start, end);
            document_.Changed();
            return line_;
        }
        PolylineEntity& AddLightWeightPolyline(std::span<const double> xy) override {
            document_.drawing.AddPolyline(xy);
            document_.Changed();
            return polyline_;
        }
        Polyline3DEntity& Add3DPoly(std::span<const double> xyz) override {
            document_.drawing.AddPolyline3D(xyz);
            document_.Changed();
            return polyline3d_;
        }

      private:
        DxfDocument& document_;
        PointProxy point_;
        LineProxy line_;
        PolylineProxy polyline_;
        Polyline3DProxy polyline3d_;
        TextProxy text_;
    };

    DxfLayerTable layers_;
    DxfModelSpace model_space_;
};

DxfApplication::DxfApplication(DrawingObserver* observer)
    : document_(std::make_shared<DxfDocument>()),
      observer_(observer),
      save_threads_(DefaultWriterThreads()) {
    // Each document carries its own observer pointer, so the one made with the application needs
    // it set as well.
    document_->observer = observer;
}

DxfApplication::~DxfApplication() = default;

void DxfApplication::SetVisible(bool visible) {
    visible_ = visible;
    if (document_->observer != nullptr) document_->observer->VisibilityChanged(visible);
}

// The caller shares ownership of the document active now. A pointer kept across a switch to
// another points file goes on drawing into the earlier document.
std::shared_ptr<Document> DxfApplication::ActiveDocument() { return document_; }

void DxfApplication::ZoomExtents() {
    document_->drawing.ZoomExtents();
    if (document_->observer != nullptr) document_->observer->ZoomedToExtents();
}

// Filesystem errors lead to a weaker form of the path instead of an exception. If no absolute path
// can be made, both fields hold the path as typed; if links cannot be resolved, dots are still
// removed by text alone, so "/w/a/../b.csv" becomes "/w/b.csv".
DxfApplication::PointsFile DxfApplication::PointsFileOf(const std::string& path) {
    namespace fs = std::filesystem;
    PointsFile file{path, path};
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) return file;
    // Links and "." or ".." resolved as far as the path exists.
    const fs::path canonical = fs::weakly_canonical(absolute, error);
    file.canonical = error ? absolute.lexically_normal().string() : canonical.string();
    return file;
}

bool DxfApplication::SameFile(const PointsFile& a, const PointsFile& b) {
    // Comparing the text first also matches files that do not exist, for which the check on disk
    // below reports an error and so counts as different.
    if (a.canonical == b.canonical) return true;
    // Hard links and other spellings the path cannot tell: the same file on disk.
    std::error_code error;
    return std::filesystem::equivalent(a.typed, b.typed, error) && !error;
}

void DxfApplication::RunStarting(const RunStart& run) {
    PointsFile file = PointsFileOf(run.csv_path);
    if (!has_file_) {
        // The drawing made with the application is the first run's.
        has_file_ = true;
        file_ = std::move(file);
        return;
    }
    // Another run on the active file changes nothing: the drawing, its save path and its saved
    // revision carry on, and the observer hears of no switch.
    if (SameFile(file, file_)) return;
    // The outgoing drawing is parked before the search, which therefore stops one short of the
    // end. With A active, a run on B parks A and makes a new document; a later run on A parks B,
    // finds A, takes it out and leaves only B parked.
    kept_.push_back({std::move(file_), std::move(document_), std::move(save_path_), saved_revision_,
                     std::move(points_file_)});
    const auto found =
        std::find_if(kept_.begin(), kept_.end() - 1,
                     [&file](const KeptDrawing& kept) { return SameFile(kept.file, file); });
    if (found != kept_.end() - 1) {
        document_ = std::move(found->document);
        save_path_ = std::move(found->save_path);
        saved_revision_ = found->saved_revision;
        points_file_ = std::move(found->points_file);
        kept_.erase(found);
    } else {
        document_ = std::make_shared<DxfDocument>();
        document_->observer = observer_;
        // These members were moved from above, which leaves their strings in an unspecified state,
        // so they are reset explicitly. An empty save path makes the first save derive its name
        // from the run.
        save_path_.clear();
        saved_revision_ = 0;
        points_file_.clear();
    }
    file_ = std::move(file);
    // Told last, when the document, its save path and its points file all belong to the new
    // drawing, so an observer may read them from inside this call.
    if (observer_ != nullptr) observer_->ActiveDrawingChanged();
}

// A failure reaches both the observer and the caller, since the exception is rethrown after being
// reported. Each path through here, or through the callbacks set by KeepDrawing, gives the
// observer one report.
void DxfApplication::RunEnded(const RunEnd& run) {
    bool staged = false;
    try {
        staged = KeepDrawing(run);
    } catch (const std::exception& error) {
        if (observer_ != nullptr) observer_->RunEnded(error.what());
        throw;
    }
    // A drawing staged in the run's commit is reported when the commit is applied.
    if (!staged && observer_ != nullptr) observer_->RunEnded({});
}

// Returns true only when the drawing was staged and the outcome is still open. False covers a
// finished save as well as the cases where there was nothing to write.
bool DxfApplication::KeepDrawing(const RunEnd& run) {
    save_notes_.clear();
    const DxfDrawing& drawing = document_->drawing;
    // Nothing to keep: a run that failed before drawing leaves no empty file behind.
    if (!drawing.Touched()) return false;
    // Nothing new since the last save (a later run failed before drawing): rewriting the same
    // drawing would only push the previous one out of the backup.
    if (!save_path_.empty() && drawing.Revision() == saved_revision_) return false;
    // A failed run, or one that read no point, must not push the good drawing on file out to
    // the backup: what it drew stays in the drawing and goes with the next save.
    if (run.failed || run.no_points) {
        // Needed only for the wording of the note. A run that names no path makes DrawingPathFor
        // throw, and then there is no file to write a note about.
        std::string where = save_path_;
        try {
            if (where.empty()) where = DrawingPathFor(run);
        } catch (const Error&) {
            return false;  // no drawing path to speak of
        }
        save_notes_ = {"the drawing \"" + where + "\" was not replaced: " +
                       (run.failed ? "the run failed" : "no points were read")};
        return false;
    }
    // Set before saving because SaveAs passes it on to the file writer. A run that failed or read
    // no points returned above and leaves the earlier value.
    points_file_ = run.csv_path;
    // Once a save has succeeded its path wins over the run's own: after a save to "site.dxf", a
    // run asking for "other.dxf" still writes "site.dxf".
    const std::string path = save_path_.empty() ? DrawingPathFor(run) : save_path_;
    if (run.commit == nullptr) {
        SaveAs(path);
        return false;
    }
    // Nothing is recorded as saved yet; that waits for the callbacks below. They hold the
    // application by plain pointer, so it must outlive the commit.
    files::Output& output = AddDxfFile(*run.commit, drawing, path, save_threads_);
    // The commit is applied before the next run can make another drawing active.
    output.on_committed = [this, document = document_, path,
                           revision = drawing.Revision()](const std::vector<std::string>& notes) {
        save_notes_ = notes;
        // The save state belongs to whichever drawing is active, so it is updated only if that is
        // still the staged one. The revision was taken at staging, so anything drawn since then
        // still counts as unsaved.
        if (document == document_) {
            save_path_ = path;
            saved_revision_ = revision;
        }
        // The observer hears of the saved file before the end of the run, the same order as when
        // SaveAs writes directly.
        if (document->observer != nullptr) document->observer->DrawingSaved(path);
        if (observer_ != nullptr) observer_->RunEnded({});
    };
    // The save path and saved revision stay as they were, so the next successful run tries to save
    // again even if it adds nothing.
    output.on_failed = [this](const std::string& error) {
        if (observer_ != nullptr) observer_->RunEnded(error);
    };
    return true;
}

// The reference is to the drawing active now and does not follow a later switch.
const DxfDrawing& DxfApplication::Drawing() const { return document_->drawing; }

void DxfApplication::SetObserver(DrawingObserver* observer) {
    observer_ = observer;
    document_->observer = observer;
    // Parked drawings are updated too, or one made active again would notify the previous
    // observer, which may be gone by then.
    for (KeptDrawing& kept : kept_) kept.document->observer = observer;
}

void DxfApplication::SaveAs(const std::string& path) {
    // This comes first because it may throw: the path, revision and notes of the last good save
    // are then untouched. Recording the revision afterwards lets the next run's end skip an
    // unchanged drawing.
    save_notes_ = SaveDxfFile(document_->drawing, path, nullptr, points_file_, save_threads_);
    save_path_ = path;
    saved_revision_ = document_->drawing.Revision();
    if (document_->observer != nullptr) document_->observer->DrawingSaved(path);
}

namespace {

bool SameProgId(std::string_view a, std::string_view b) {
    // A versioned ID is longer than the plain one and is refused here.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Folds ASCII letters only, so the result does not depend on the locale: 'c' is 99 - 97 +
        // 65 = 67, which is 'C'.
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

void RequireRegistered(const std::string& prog_id) {
    if (!SameProgId(prog_id, DxfAutomationSystem::kProgId)) {
        throw Error("no CAD application is registered under \"" + prog_id + "\"");
    }
}

}  // namespace

std::shared_ptr<Application> DxfAutomationSystem::Attach(const std::string& prog_id) {
    RequireRegistered(prog_id);
    if (!application_) throw Error("no instance of \"" + prog_id + "\" is running");
    return application_;
}

std::shared_ptr<Application> DxfAutomationSystem::Create(const std::string& prog_id) {
    RequireRegistered(prog_id);
    // A single-instance server: creating again hands out the running instance.
    if (!application_) {
        // Observer and thread count are in place before the pending run is replayed. That replay
        // only ties the first drawing to its points file, so it causes no report of a drawing
        // switch.
        application_ = std::make_shared<DxfApplication>(observer_);
        if (save_threads_ > 0) application_->SetSaveThreads(save_threads_);
        // The run that creates the application started before it existed.
        if (starting_) application_->RunStarting(*starting_);
        starting_.reset();
    }
    return application_;
}

void DxfAutomationSystem::SetSaveThreads(int threads) {
    save_threads_ = threads;
    // Zero given to a running application leaves its current count alone; it does not bring the
    // default back.
    if (application_ && threads > 0) application_->SetSaveThreads(threads);
}

void DxfAutomationSystem::RunStarting(const RunStart& run) {
    if (application_) {
        application_->RunStarting(run);
    } else {
        // Only the latest start is kept: if several runs begin before an application exists, the
        // last one names the first drawing's points file.
        starting_ = run;
    }
}

void DxfAutomationSystem::SetObserver(DrawingObserver* observer) {
    observer_ = observer;
    if (application_) application_->SetObserver(observer);
}

}  // namespace morvex::cad
