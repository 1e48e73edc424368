#pragma once

// The LandXML of --landxml as an output of the Generate run: the document of landxml_writer.h,
// written complete under a temporary name as an output of the run's commit and put in place
// together with the drawing, or not at all (files/output_commit.h). A run that fails replaces no
// LandXML; a failed LandXML fails the run, which then replaces no drawing either.

#include <string>

#include "landxml/landxml_writer.h"
#include "run/run_results.h"

namespace morvex::landxml {

// The threads that format a LandXML unless told otherwise: the processor cores this process may
// run on, at most 8, as for the drawing.
int DefaultLandXmlThreads();

class LandXmlExport : public RunOutputs {
  public:
    // `options.written` is replaced by the moment each document is written; `options.threads`
    // 0 or less stands for DefaultLandXmlThreads().
    LandXmlExport(std::string path, LandXmlOptions options);

    const char* StepName() const override { return "writing the LandXML"; }

    // Writes the document as an output of `commit`. Throws morvex::Error `cannot write the
    // LandXML "PATH": REASON`, also when the TIN has no triangle; the commit then removes what
    // was written when it is discarded.
    void Prepare(const RunResults& results, files::OutputCommit& commit) override;
    // Adds the target to `commit` without writing it, for its checks before the run. Throws
    // morvex::Error.
    void Check(files::OutputCommit& commit) const;

    const std::string& Path() const { return path_; }

  private:
    std::string path_;
    LandXmlOptions options_;
};

// How the writer names and treats the LandXML file.
files::OutputOptions LandXmlFileOptions(const std::string& path);

}  // namespace morvex::landxml
