#pragma once

// The batch tool's own outputs beside the run's: the file of recorded CAD calls, the run's extra
// outputs as one, and the check of every output path before the run does any work.

#include <string>
#include <vector>

#include "cad/recording.h"
#include "files/output_commit.h"
#include "gis/gis_export.h"
#include "landxml/landxml_export.h"
#include "run/generate_run.h"
#include "volume/volume_base.h"

namespace morvex::cli {

// Several extra outputs of a run as the one its hooks take: Prepare prepares each in the order
// added, all in the run's commit, so that they go in place together with the drawing or none of
// them; the first that fails fails the run. The outputs are not owned.
class RunOutputList : public RunOutputs {
  public:
    void Add(RunOutputs* output);
    bool Empty() const { return outputs_.empty(); }

    // The outputs' step names joined: "writing the GIS data set and the LandXML".
    const char* StepName() const override { return step_name_.c_str(); }
    void Prepare(const RunResults& results, files::OutputCommit& commit) override;

  private:
    std::vector<RunOutputs*> outputs_;
    std::string step_name_;
};

// Writes the recorded CAD calls, one a line, failed calls included, through the writer: like
// every output, it never replaces the points file, a folder or a read-only file. Returns false
// after telling why on standard error.
bool WriteCalls(const cad::RecordingSystem& recording, const std::string& path,
                const std::string& points_file);

// Every file the run will write, checked before any work: none may be the points file, another
// output or its backup, or lie inside a Shapefile data set (what stands at each path is the
// commit's to check as it writes). Returns false after telling why on standard error.
bool CheckOutputs(const RunInputs& inputs, bool draws_dxf, bool dumps, const gis::GisExport* gis,
                  const landxml::LandXmlExport* landxml, const std::string& calls_path,
                  const volume::VolumeOutput* volume = nullptr);

}  // namespace morvex::cli
