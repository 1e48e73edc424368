/*
 * Handles the batch run's output files around the run itself: it joins several outputs into one,
 * writes the recorded CAD calls, and checks the output paths against each other and the inputs.
 * Files are declared to an OutputCommit, which either carries the writing through or, in
 * CheckOutputs, looks for conflicts only. WriteCalls and CheckOutputs print an error and answer
 * false instead of throwing.
 */
#include "cli/batch_outputs.h"

#include <cstdio>
#include <string_view>

#include "cad/dxf/drawing_file.h"
#include "util/error.h"

namespace morvex::cli {

namespace {

// How the writer treats the file of recorded CAD calls.
files::OutputOptions CallsOptions(const std::string& path) {
    // WriteCalls and CheckOutputs both take their options from here, so the check declares the
    // calls file just as the write does.
    files::OutputOptions options;
    options.names = {"cannot write the CAD calls to", path, "", "the CAD calls", false};
    return options;
}

}  // namespace

// Keeps the bare pointer without owning it, so the output must outlive the list. The joint name is
// rebuilt on each call, because one new name without the common prefix changes how the earlier
// ones are joined.
void RunOutputList::Add(RunOutputs* output) {
    outputs_.push_back(output);
    // "writing the GIS data set" and "writing the LandXML" make "writing the GIS data set and
    // the LandXML"; three make "writing A, B and C".
    constexpr std::string_view kWriting = "writing ";
    bool all_writing = true;
    for (const RunOutputs* each : outputs_) {
        all_writing = all_writing && std::string_view(each->StepName()).starts_with(kWriting);
    }
    step_name_ = outputs_.front()->StepName();
    for (size_t i = 1; i < outputs_.size(); ++i) {
        std::string_view name = outputs_[i]->StepName();
        // The first name keeps its "writing "; cutting the others is valid only because the loop
        // above found the prefix on all of them.
        if (all_writing) name.remove_prefix(kWriting.size());
        // With three outputs, i = 1 gets ", " and i = 2, the last, gets " and ".
        step_name_ += i + 1 == outputs_.size() ? " and " : ", ";
        step_name_ += name;
    }
}

void RunOutputList::Prepare(const RunResults& results, files::OutputCommit& commit) {
    for (RunOutputs* output : outputs_) output->Prepare(results, commit);
}

bool WriteCalls(const cad::RecordingSystem& recording, const std::string& path,
                const std::string& points_file) {
    try {
        files::OutputCommit commit;
        commit.Protect(points_file, "the points file of the run");
        files::Output& output = commit.Add(path, CallsOptions(path));
        files::OutputStream& stream = output.Open();
        std::string text;
        for (const auto& call : recording.Calls()) {
            text += call.Line();
            text += '\n';
            // Lines are gathered to 1,048,576 bytes before a write, which bounds the memory for a
            // long log; the rest, shorter than that, is written after the loop.
            if (text.size() >= (size_t{1} << 20)) {
                stream.Write(text.data(), text.size());
                text.clear();
            }
        }
        stream.Write(text.data(), text.size());
        output.Finish();
        for (const std::string& note : commit.Apply()) std::fprintf(stderr, "%s\n", note.c_str());
        return true;
    } catch (const Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return false;
    }
}

bool CheckOutputs(const RunInputs& inputs, bool draws_dxf, bool dumps, const gis::GisExport* gis,
                  const landxml::LandXmlExport* landxml, const std::string& calls_path,
                  const volume::VolumeOutput* volume) {
    try {
        files::OutputCommit check;
        // This commit is never applied and opens no output here; it only collects the paths.
        check.CheckConflictsOnly();
        check.Protect(inputs.csv_path, "the points file of the run");
        if (volume != nullptr) volume->ProtectInputs(check);
        std::string drawing;
        try {
            // A null pointer, an empty path or a dump means that output is not part of the run,
            // and it is left out of the check.
            if (draws_dxf && !dumps) {
                drawing = cad::DrawingPathFor({inputs.csv_path, inputs.output_path});
            }
        } catch (const Error&) {
            // No drawing path (no points file named): the run says so in its own words.
        }
        if (!drawing.empty()) check.Add(drawing, cad::DxfFileOptions(drawing));
        if (gis != nullptr) gis->Check(check);
        if (landxml != nullptr) landxml->Check(check);
        if (volume != nullptr) volume->Check(check);
        if (!calls_path.empty()) check.Add(calls_path, CallsOptions(calls_path));
        return true;
    } catch (const Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return false;
    }
}

}  // namespace morvex::cli
