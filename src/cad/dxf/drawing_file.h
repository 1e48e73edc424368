#pragma once

// Saving the drawing so that a crash, a full disk or a signal never costs the previous file.
// The rules of every output (links, modes, owners, access lists, write protection, signals,
// one commit for all of a run's outputs) are the writer's (files/output_commit.h); a drawing
// adds its backup: the drawing it replaces is kept as TARGET's stem with ".bak" beside it. A
// backup that is not a drawing of this program is kept, and the previous drawing goes to the
// first NAME.bak.N that is free or holds one of ours. A backup that already is the target (a
// save killed between two renames leaves them hard-linked) is left as it is.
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
#include "files/output_commit.h"

namespace morvex::cad {

using SaveStep = files::Step;
using SaveFaults = files::Faults;

// How the writer treats a drawing at `path`: its messages and its backup.
files::OutputOptions DxfFileOptions(const std::string& path);

// Writes the drawing complete under a temporary name as an output of `commit`, which puts it
// in place (with its backup) when applied. Throws morvex::Error as SaveDxfFile does.
files::Output& AddDxfFile(files::OutputCommit& commit, const DxfDrawing& drawing,
                          const std::string& path, int threads = 1);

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
