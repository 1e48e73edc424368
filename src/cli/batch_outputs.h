#pragma once

// The batch tool's own outputs beside the run's: the file of recorded CAD calls, and the check
// of every output path before the run does any work.

#include <string>
#include <vector>

#include "cad/recording.h"
#include "files/output_commit.h"
#include "gis/gis_export.h"
#include "run/generate_run.h"
#include "volume/volume_base.h"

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
                  const std::string& calls_path, const volume::VolumeOutput* volume = nullptr);

// The run's extra outputs together, prepared one after the other in the order added, in one
// step of the run.
class OutputList : public RunOutputs {
  public:
    // Adds `output` (not owned); nullptr adds nothing.
    void Add(RunOutputs* output) {
        if (output != nullptr) outputs_.push_back(output);
    }
    // The outputs for the run's hooks: nullptr when there is none.
    RunOutputs* ForRun() { return outputs_.empty() ? nullptr : this; }

    const char* StepName() const override {
        return outputs_.size() == 1 ? outputs_[0]->StepName() : "writing the outputs";
    }
    void Prepare(const RunResults& results, files::OutputCommit& commit) override {
        for (RunOutputs* output : outputs_) output->Prepare(results, commit);
    }

  private:
    std::vector<RunOutputs*> outputs_;
};

}  // namespace morvex::cli
