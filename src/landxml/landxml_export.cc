/*
 * Produces the run's LandXML through a commit shared with the run's other outputs. Prepare adds
 * the target, streams the whole document into it and finishes it, while Check stops after adding
 * the same path with the same options.
 */
#include "landxml/landxml_export.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include "util/error.h"
#include "util/processor_count.h"

namespace morvex::landxml {

int DefaultLandXmlThreads() { return std::min(UsableProcessorCount(), 8); }

files::OutputOptions LandXmlFileOptions(const std::string& path) {
    files::OutputOptions options;
    options.names = {"cannot write the LandXML", path, "", "the LandXML", false};
    return options;
}

LandXmlExport::LandXmlExport(std::string path, LandXmlOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
    if (options_.threads <= 0) options_.threads = DefaultLandXmlThreads();
}

void LandXmlExport::Prepare(const RunResults& results, files::OutputCommit& commit) {
    // Tested before anything is added to the commit, since WriteLandXml only asserts that there is
    // a triangle.
    if (results.tin.Triangles.empty()) {
        throw Error("cannot write the LandXML \"" + path_ +
                    "\": the TIN has no triangle, and a LandXML surface needs one");
    }
    // Stamping a copy leaves options_ as constructed, so each call writes its own time.
    LandXmlOptions options = options_;
    options.written = LocalTimeOf(std::time(nullptr));
    files::Output& output = commit.Add(path_, LandXmlFileOptions(path_));
    WriteLandXml(results, options, output.Open());
    output.Finish();
}

void LandXmlExport::Check(files::OutputCommit& commit) const {
    commit.Add(path_, LandXmlFileOptions(path_));
}

}  // namespace morvex::landxml
