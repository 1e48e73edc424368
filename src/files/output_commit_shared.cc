// The parts of the writer that are the same on every platform: the messages.

#include "files/output_commit_shared.h"

namespace morvex::files {

// Puts quotes around the path and escapes nothing inside it; the message builders below rely on it
// for the paths they show.
std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

std::string FailureText(const OutputNames& names, const std::string& reason) {
    return names.failure + " " + Quoted(names.shown_path) + ": " + reason;
}

std::string FileReason(const OutputNames& names, const std::string& file,
                       const std::string& reason) {
    // With the flag set, "it is read-only" for a.dxf becomes "a.dxf": it is read-only, which
    // FailureText then prefixes.
    return names.name_file_in_reason ? Quoted(file) + ": " + reason : reason;
}

// A note rather than an error, because Apply adds it once the new file is already in place.
std::string NotFlushedNote(const OutputNames& names, const std::string& reason) {
    return names.saved_note_noun + " " + Quoted(names.shown_path) +
           " was saved, but its folder could not be flushed to disk: " + reason;
}

std::string SameFileReason(const OutputNames& other, bool as_backup) {
    return "it is the same file as " + std::string(as_backup ? "the backup of " : "") +
           other.saved_note_noun + " " + Quoted(other.shown_path);
}

}  // namespace morvex::files
