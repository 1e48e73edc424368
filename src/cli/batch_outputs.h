#pragma once

// The batch tool's own outputs beside the run's: the file of recorded CAD calls, and the check
// of every output path before the run does any work.

#include <string>

#include "cad/recording.h"
#include "files/output_commit.h"
#include "gis/gis_export.h"
#include "run/generate_run.h"

namespace morvex::cli {

// Writes the recorded CAD calls, one a line, failed calls included, through the writer: like
// every output, it never replaces the points file, a folder or a read-only file. Returns false
// after telling why on standard error.
bool WriteCalls(const cad::RecordingSystem& recording, const std::string& path,
                const std::string& points_file);

// Every file the run will write, checked before any work: none may be the points file, another
// output or its backup, or lie inside a Shapefile data set (what stands at each path is the
// commit's to check as it writes). Returns false after telling why on standard error.
bool CheckOutputs(const RunInputs& inputs, bool draws_dxf, bool dumps, const gis::GisExport* gis,
                  const std::string& calls_path);

}  // namespace morvex::cli
