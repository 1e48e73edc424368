#pragma once

// Every file a run writes (the drawing and its backup, the GIS data set's files or folder, the
// CAD call log) goes through one OutputCommit, so that one set of rules holds for all of them
// and a run's outputs are replaced together or not at all.
//
// The rules, for each output:
//   - its path is resolved through symbolic links to the file that is replaced (the target); a
//     link stays a link. In a folder shared by all users (sticky, world-writable) a link of
//     another user is not followed;
//   - only a regular file is replaced (a Shapefile data set: only a folder of its own layer
//     files), and only one that its owner may write and this process could open for writing;
//     a file marked append-only or immutable is refused too;
//   - no output is the same file as an input the commit protects (the points file), as another
//     output or as a backup, also where a case-insensitive file system gives each spelling of a
//     name its own identity;
//   - the new bytes go to a new hidden temporary file in the target's folder, named to fit the
//     folder's limit on a name's length; it gets the old file's permission bits, owner and group
//     where the process may, and its access control list (Linux; on Windows its security
//     descriptor), and is flushed to disk. A file system that keeps no modes (FAT) is not an
//     error;
//
// and for the commit as a whole (Apply):
//   1. every output is complete under its temporary name before anything is renamed;
//   2. each file that is about to be replaced (a backup place, a target) is kept under a hidden
//      name (a hard link, or where the file system has none, a copy) so that it can be put back;
//   3. the backups go in place first (a backup place that was free is taken without replacing
//      a file that appeared there meanwhile), then the new files replace their targets;
//   4. a failure at any step puts back every file replaced so far and removes every temporary
//      file: each target and backup is then the file it was, the same bytes, mode and identity;
//   5. once all is in place, the folders of the files written are flushed (a failure here is a
//      note, not an error: the files are in place) and the kept files are removed.
// The termination signals (INT, TERM, HUP, QUIT, USR1, USR2, ALRM) remove every temporary file
// of a commit in progress and then end the process as they would have; across the renames of
// step 3 they are held back until the renames are done or undone. SIGXFSZ is ignored while
// files are written, so a file-size limit is an ordinary write error.
//
// A crash (power, SIGKILL) between two renames of step 3 can leave some outputs new and others
// old, and hidden ".NAME.undo-PID-N" files beside them: each file is whole, old or new.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvex::files {

// The steps of writing and committing, in order; kWrite comes once for each buffer written.
enum class Step {
    kCreateTemporary,
    kWrite,
    kSetMode,
    kSyncFile,
    kCloseFile,
    kLinkOld,       // the old target linked (or copied) to become the backup
    kKeepUndo,      // a file about to be replaced is kept to be put back on failure
    kRenameBackup,  // a backup put in place
    kReplace,       // a new file renamed over its target
    kSyncFolder,
};

// Fault injection for tests: `before` runs before each step; a non-zero errno value makes that
// step fail as if the system had returned it.
struct Faults {
    std::function<int(Step)> before;
};

// Where a replaced file's previous version is kept.
struct BackupRule {
    // The backup's path for a target ("site.dxf" -> "site.bak").
    std::function<std::string(const std::string& target)> path_for;
    // True when `start`, the first bytes of a file at the backup's place, show that it is a file
    // of ours that may be replaced; otherwise the previous version goes to the first PATH.N that
    // is free or holds one of ours, and a note says so.
    std::function<bool(std::string_view start)> is_ours;
    // How many first bytes is_ours needs.
    size_t start_bytes = 0;
    // The note of a previous version kept at `place` because `backup` is not ours.
    std::function<std::string(const std::string& backup, const std::string& place)> kept_note;
};

// How an output is named in messages: "cannot save the drawing "site.dxf": REASON".
struct OutputNames {
    std::string failure;          // "cannot save the drawing", "cannot write the GIS data set"
    std::string shown_path;       // the path as the user gave it
    std::string backup_failure;   // "cannot save the drawing's backup" (with a backup rule)
    std::string saved_note_noun;  // "the drawing": the note of a folder that was not flushed
    // Multi-file outputs name the file a reason is about ("cannot put "F" in place: ...").
    bool name_file_in_reason = false;
};

struct OutputOptions {
    OutputNames names;
    // Keep the target's previous version; none: the old file is simply replaced.
    const BackupRule* backup = nullptr;
    // A folder of files instead of a file (a Shapefile data set): `allowed` says which entry
    // names it may hold; the folder as it stands is checked when added and again right before
    // it is swapped for the new one, and refused when it holds anything else.
    bool folder = false;
    std::function<bool(std::string_view name)> allowed;
    // Entry names the new folder may get, removed with it when a signal ends the process.
    std::vector<std::string> entries;
    // Names that may appear beside a temporary file while another program writes it (a
    // database's "-journal"), removed with it.
    std::vector<std::string> sidecar_suffixes;
};

// Bytes written to an output's temporary file.
class OutputStream {
  public:
    virtual ~OutputStream() = default;
    // Writes all of `data`. Throws morvex::Error as the output's failure.
    virtual void Write(const char* data, size_t size) = 0;
};

class OutputCommit;

// One output of a commit. Either written through Open(), or by another library that creates
// TemporaryPath() itself (GDAL); in both cases Finish() completes it.
class Output {
  public:
    virtual ~Output() = default;
    // The file (or folder) this output replaces: the path given, through its links.
    virtual const std::string& Target() const = 0;
    // Creates the temporary file and returns its stream, valid until Finish.
    virtual OutputStream& Open() = 0;
    // A free hidden name beside the target, ending in `extension`, for a library that creates
    // the file (or folder) itself; removed on failure and on signals.
    virtual const std::string& TemporaryPath(const std::string& extension) = 0;
    // Gives the temporary file the old file's mode, owner and access list and flushes it (a
    // folder: every file in it, then the folder). Throws morvex::Error.
    virtual void Finish() = 0;
    // Called once the commit put this output in place, with its notes (the backup went
    // elsewhere, a folder was not flushed).
    std::function<void(const std::vector<std::string>& notes)> on_committed;
    // Called when the commit failed and left every file as it was, with the commit's error.
    std::function<void(const std::string& error)> on_failed;
};

class OutputCommit {
  public:
    explicit OutputCommit(const Faults* faults = nullptr);
    ~OutputCommit();  // removes every temporary file of a commit not applied
    OutputCommit(const OutputCommit&) = delete;
    OutputCommit& operator=(const OutputCommit&) = delete;

    // From now on Add checks only that the outputs are not the same file as a protected input,
    // another output or its backup, nor inside a folder output: a check made before a run's
    // work, leaving what stands at each path to the commit that writes it.
    void CheckConflictsOnly();

    // An input that no output may replace: `what` names it in the refusal ("the points file of
    // the run"). An empty path is ignored.
    void Protect(const std::string& path, const std::string& what);

    // Adds an output at `path` and checks it against the rules above. Throws morvex::Error
    // ("cannot save the drawing "PATH": it is read-only").
    Output& Add(const std::string& path, OutputOptions options);

    // Puts every finished output in place as above and returns the notes of all of them. Throws
    // morvex::Error naming the output that failed; every file is then as it was.
    std::vector<std::string> Apply();

    // Removes every temporary file; the commit then holds no output.
    void Discard() noexcept;

    bool Empty() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// True when the two paths name one existing file or, where neither or only one exists, would
// name one: the same identity, or the same folder and the same name on a file system that does
// not tell the names' case apart.
bool SameFile(const std::string& a, const std::string& b);

// Removes every temporary file of every commit in progress, at once: for a handler that ends
// the process (a library's fatal error). Safe where only async-signal-safe calls are.
void RemoveTemporariesNow() noexcept;

}  // namespace morvex::files
