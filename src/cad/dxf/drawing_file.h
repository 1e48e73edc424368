#pragma once

// Saving the drawing so that a crash or a full disk never costs the previous file:
//
//   1. the DXF goes to a new temporary file in the target's folder, which is flushed to disk;
//   2. when the target exists, it is hard-linked to a temporary name that is renamed over the
//      backup (NAME.bak beside NAME.dxf), so the previous drawing is kept; on a file system
//      without hard links its bytes are copied instead;
//   3. the temporary file is renamed over the target and the folder is flushed.
//
// At every moment the target is the old drawing or the new one, whole. A failure removes the
// temporary files and leaves the target and the backup as they were (a failure of the final
// folder flush leaves the new drawing in place).

#include <functional>
#include <string>

#include "cad/automation.h"
#include "cad/dxf/drawing.h"

namespace morvex::cad {

// The steps of a save, in order; kWrite comes once for each buffer handed to the file.
enum class SaveStep {
    kCreateTemporary,
    kWrite,
    kSyncFile,
    kCloseFile,
    kLinkOld,
    kRenameBackup,
    kRenameDrawing,
    kSyncFolder,
};

// Fault injection for tests: `before` runs before each step; a non-zero errno value makes that
// step fail as if the system had returned it.
struct SaveFaults {
    std::function<int(SaveStep)> before;
};

// Writes the drawing to `path` as above. `points_file`, when not empty, is the run's points file,
// which a save never replaces: a drawing path naming it is refused, and a backup path naming it
// is not written (the previous drawing is then replaced without a backup). `threads` format the
// text (WriteDxf); the file's bytes are the same for every count. Throws
// morvex::Error `cannot save the drawing "PATH": REASON`.
void SaveDxfFile(const DxfDrawing& drawing, const std::string& path,
                 const SaveFaults* faults = nullptr, const std::string& points_file = {},
                 int threads = 1);

// The backup kept beside `path`: its extension replaced by ".bak" ("site.dxf" -> "site.bak").
std::string BackupPathFor(const std::string& path);

// Where a run's drawing is saved: the run's output path if it is not empty, else the points
// file's folder and stem with ".dxf" ("survey/site.csv" -> "survey/site.dxf"). Throws
// morvex::Error when both are empty.
std::string DrawingPathFor(const RunEnd& run);

}  // namespace morvex::cad
