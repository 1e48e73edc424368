#pragma once

// Messages of the writer, shared by its POSIX and Windows halves.

#include <string>

#include "files/output_commit.h"

namespace morvex::files {

std::string Quoted(const std::string& path);

// "cannot save the drawing "site.dxf": REASON".
std::string FailureText(const OutputNames& names, const std::string& reason);

// The reason about one file of an output: outputs of many files name it ("F": REASON).
std::string FileReason(const OutputNames& names, const std::string& file,
                       const std::string& reason);

// The note of an output put in place whose folder could not be flushed.
std::string NotFlushedNote(const OutputNames& names, const std::string& reason);

// Why an output is refused that is the same file as `other` (or as its backup).
std::string SameFileReason(const OutputNames& other, bool as_backup);

}  // namespace morvex::files
