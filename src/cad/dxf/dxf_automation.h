#pragma once

// The DXF backend of the CAD automation interface: an in-process drawing application that keeps
// its drawing in memory (DxfDrawing) and writes it as a DXF file when a run ends.
//
// DxfAutomationSystem is the process's registry of automation servers. It knows one ProgID,
// "AutoCAD.Application" (compared without regard to case): attaching fails until an instance
// was created, and from then on both attach and create give that same instance for the rest of
// the process, so the drawing lives for the process and every run adds to it. Any other ProgID,
// versioned forms included, is not registered.
//
// Drawings: one per points file, as a surveyor keeps one drawing per site. RunStarting makes
// the drawing of the run's points file the active document (the same file on disk, however
// its path is spelt: the same path once made absolute with its links resolved, or the same
// file by the system's file identity, as hard links are), making a new one for a file not seen
// before; the drawing made with the application serves the first run. Every drawing stays in memory
// for the process; runs on its points file add to it, and each keeps its own save path.
//
// Saving: RunEnded writes the drawing unless nothing was ever added to it (no layer, colour or
// entity), nothing changed since it was last saved, or the run failed or read no point (the
// drawing file and its backup then stay as they are; what the run drew is saved with the next
// save). The file is the run's output path, else
// the points file's folder and stem with ".dxf"; the first successful save fixes it for the
// rest of the process (SaveAs moves it). See drawing_file.h for how a save keeps the previous
// file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cad/automation.h"
#include "cad/dxf/drawing.h"
#include "cad/dxf/drawing_observer.h"

namespace morvex::cad {

class DxfDocument;

class DxfApplication : public Application {
  public:
    explicit DxfApplication(DrawingObserver* observer = nullptr);
    ~DxfApplication() override;

    void SetVisible(bool visible) override;
    std::shared_ptr<Document> ActiveDocument() override;
    void ZoomExtents() override;
    // Saves as described above. Throws morvex::Error naming the path and the reason.
    void RunEnded(const RunEnd& run) override;

    // Makes the drawing of the run's points file active, as described above. Never throws.
    void RunStarting(const RunStart& run);
    // Drawings held, the active one included.
    size_t DrawingCount() const { return 1 + kept_.size(); }

    // The active drawing, for a viewer: layers with colours, entities in order, extents and
    // view.
    const DxfDrawing& Drawing() const;
    bool Visible() const { return visible_; }
    // Not owned; nullptr stops the notifications.
    void SetObserver(DrawingObserver* observer);
    // The file saves go to; empty before the first save.
    const std::string& SavePath() const { return save_path_; }
    // Writes the drawing to `path` now and makes it the file of later saves. Throws
    // morvex::Error naming the path and the reason; the previous save path then stays.
    void SaveAs(const std::string& path);
    // The threads a save formats the file on: DefaultWriterThreads() until set; 1 starts none.
    int SaveThreads() const { return save_threads_; }
    void SetSaveThreads(int threads) { save_threads_ = threads < 1 ? 1 : threads; }
    // What the user should read about the last save or the last run's end: the drawing was not
    // replaced and why, the backup went to another name, the folder could not be flushed.
    const std::vector<std::string>& SaveNotes() const { return save_notes_; }

  private:
    // A points file as typed and resolved (absolute, links and dots resolved as far as the
    // path exists).
    struct PointsFile {
        std::string typed;
        std::string canonical;
    };
    static PointsFile PointsFileOf(const std::string& path);
    // The same resolved path, or the same file on disk (a hard link).
    static bool SameFile(const PointsFile& a, const PointsFile& b);
    // The drawing of a points file while another one is active.
    struct KeptDrawing {
        PointsFile file;
        std::shared_ptr<DxfDocument> document;
        std::string save_path;
        uint64_t saved_revision;
        std::string points_file;
    };

    // What RunEnded does with the active drawing: saves it, or stages it in the run's commit
    // (then true). Throws when it cannot keep it.
    bool KeepDrawing(const RunEnd& run);

    // The active drawing: its document and what saving it needs.
    std::shared_ptr<DxfDocument> document_;
    std::string save_path_;
    uint64_t saved_revision_ = 0;  // the drawing's revision at the last save
    std::string points_file_;      // the last run's points file, which a save never replaces
    std::vector<std::string> save_notes_;
    bool has_file_ = false;  // false until a run names the active drawing's points file
    PointsFile file_;
    std::vector<KeptDrawing> kept_;
    DrawingObserver* observer_ = nullptr;
    bool visible_ = false;
    int save_threads_;
};

class DxfAutomationSystem : public AutomationSystem {
  public:
    static constexpr std::string_view kProgId = "AutoCAD.Application";

    // Throws morvex::Error for an unknown ProgID and, before the first Create, for the known one.
    std::shared_ptr<Application> Attach(const std::string& prog_id) override;
    // Throws morvex::Error for an unknown ProgID.
    std::shared_ptr<Application> Create(const std::string& prog_id) override;

    // The instance Create made; nullptr before that.
    std::shared_ptr<DxfApplication> RunningApplication() const { return application_; }
    // Observer of the application, now or when it is created. Not owned.
    void SetObserver(DrawingObserver* observer);
    // The application's save threads (DxfApplication::SetSaveThreads), now or when it is
    // created; 0 leaves its default.
    void SetSaveThreads(int threads);
    // Passed on to the application, or kept for it until the run creates it.
    void RunStarting(const RunStart& run) override;

  private:
    std::shared_ptr<DxfApplication> application_;
    DrawingObserver* observer_ = nullptr;
    int save_threads_ = 0;
    std::optional<RunStart> starting_;
};

}  // namespace morvex::cad
