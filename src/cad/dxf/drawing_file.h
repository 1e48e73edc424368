#pragma once

// Saving the drawing so that a crash, a full disk or a signal never costs the previous file:
//
//   1. the drawing path is resolved through its symbolic links (a chain of them, a dangling one
//      too) to the file that is replaced, the target; a link stays a link. A link in a shared
//      sticky folder (such as /tmp) that belongs neither to this user nor to the folder's owner
//      is not followed, as the kernel's protected-symlinks rule would not follow it;
//   2. only a regular file is replaced, and only one that its owner may write and this process
//      could open for writing (a 0444 drawing stays as it is, for root too);
//   3. the DXF goes to a new temporary file (mode 0600) in the target's folder; it is given the
//      old file's permission bits and, where the process may, its owner and group (a new
//      drawing gets 0666 less the umask), and flushed to disk;
//   4. when the target exists, it is hard-linked to a temporary name that is renamed over the
//      backup (TARGET's stem with ".bak" beside it), so the previous drawing is kept; on a file
//      system without hard links its bytes are copied instead. A backup that is not a drawing
//      of this program is kept, and the previous drawing goes to the first NAME.bak.N that is
//      free or holds one of ours. A backup that already is the target (a save killed between
//      the two renames leaves them hard-linked) is left as it is;
//   5. the temporary file is renamed over the target and the folder is flushed. SIGINT,
//      SIGTERM and SIGHUP are held back across the two renames; arriving at any other moment of
//      the save, they remove the temporary files and then end the process as they would have.
//
// At every moment the target is the old drawing or the new one, whole. A failure removes the
// temporary files and leaves the target and the backup as they were. A failure of the final
// folder flush is not a failure of the save: the new drawing is in place, and a note says so.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cad/automation.h"
#include "cad/dxf/drawing.h"

namespace morvex::cad {

// The steps of a save, in order; kWrite comes once for each buffer handed to the file.
enum class SaveStep {
    kCreateTemporary,
    kWrite,
    kSetMode,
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

// Writes the drawing to `path` as above and returns the notes the user should read (the backup
// went elsewhere, the folder could not be flushed); empty for an ordinary save. `points_file`,
// when not empty, is the run's points file, which a save never replaces: a drawing path naming
// it is refused, and a backup path naming it is treated as a file that is not ours. `threads`
// format the text (WriteDxf); the file's bytes are the same for every count. Throws
// morvex::Error `cannot save the drawing "PATH": REASON`, or `cannot save the drawing's backup
// "PATH": REASON` when the backup's place cannot take it.
std::vector<std::string> SaveDxfFile(const DxfDrawing& drawing, const std::string& path,
                                     const SaveFaults* faults = nullptr,
                                     const std::string& points_file = {}, int threads = 1);

// How every drawing of this program begins (no marker of ours: the DXF header's first
// variables as the writer puts them). A file that begins otherwise was written by someone else
// and is never replaced as a backup. A test of the writer keeps the two alike.
inline constexpr std::string_view kOurDrawingStart =
    "  0\nSECTION\n  2\nHEADER\n  9\n$ACADVER\n  1\nAC1015\n  9\n$DWGCODEPAGE\n  3\nANSI_1252\n";

// True when `start`, the first bytes of a file, begin as every drawing this program writes
// begins. Decides whether a backup may be replaced.
inline bool LooksLikeOurDrawing(std::string_view start) {
    return start.starts_with(kOurDrawingStart);
}

// The backup kept beside `path`: its extension replaced by ".bak" ("site.dxf" -> "site.bak").
std::string BackupPathFor(const std::string& path);

// The note of a save whose previous drawing went to `place` because `backup` holds a file that
// is not one of our drawings.
std::string BackupKeptNote(const std::string& backup, const std::string& place);

// Where a run's drawing is saved: the run's output path if it is not empty, else the points
// file's folder and stem with ".dxf" ("survey/site.csv" -> "survey/site.dxf"). Throws
// morvex::Error when both are empty, and when the points file is not a regular file in an
// ordinary folder (a pipe, /dev/stdin), since no drawing can go beside it.
std::string DrawingPathFor(const RunEnd& run);

}  // namespace morvex::cad
