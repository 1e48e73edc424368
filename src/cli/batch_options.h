#pragma once

// The batch tool's command line: the window's inputs as texts, and the options of the batch
// tool alone (what it writes, where it draws).

#include <optional>
#include <string>

#include "run/generate_run.h"

namespace morvex::cli {

// The exit status of a usage error (an unknown option, a missing points file).
inline constexpr int kUsageStatus = 2;

struct BatchOptions {
    RunInputs inputs;
    bool end_labels = false;
    // The stage whose result is written to standard output, ending the run after it.
    std::optional<Stage> dump;
    // --dump strings: the strings, written once the TIN is made (dump is then kTin).
    bool dump_strings = false;
    // --dump points with strings: the points, written once the TIN is made (dump is then kTin).
    bool dump_points_late = false;
    std::string gis_path;
    std::string landxml_path;
    // The spatial reference of the GIS data set and the LandXML, as given.
    std::string crs;
    // --volume BASE (a level or a file), the base's code table and the report's path.
    std::string volume_base;
    std::string volume_codes;
    std::string volume_report;
    // Where the run draws: "dxf", "automation" or "recording".
    std::string cad = "dxf";
    std::string calls_path;
    // Threads that read the points and format the drawing; 0: the default.
    int save_threads = 0;

    bool DrawsDxf() const { return cad == "dxf"; }
};

// Parses the command line into `options` and checks the options against each other. Returns
// -1 to go on, else the exit status: 0 after --help, kUsageStatus for a usage error (told on
// standard error with a hint to --help).
int ParseBatchOptions(int argc, char** argv, BatchOptions& options);

// Tells a usage error on standard error with the hint to --help; returns kUsageStatus.
int UsageError(const std::string& message);

}  // namespace morvex::cli
