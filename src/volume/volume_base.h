#pragma once

// The base of a volume (--volume BASE, the viewer's Volume...) and the figures' texts.
//
// BASE is a level when its text is a number as the run reads numbers (util/numbers.h: "100",
// " -3.5 ", "1e2"); any other text names a file, so a file named like a number is given as
// "./100". A file whose text begins with '<' (after a UTF-8 byte-order mark and white space) is
// a LandXML document, whatever its name: its first TIN surface is the base as it stands
// (volume/landxml_surface.h). Any other file is a points file, built into a TIN exactly as the
// run builds its own (run/build_surface.h), with its own code table and the run's --max-edge.
//
// The figures are those of volume/cut_fill.h, "cut" where the run's survey is above the base,
// in the cube and the square of the coordinates' unit (--units; nothing is converted).

#include <optional>
#include <string>
#include <string_view>

#include "files/output_commit.h"
#include "run/build_surface.h"
#include "run/run_results.h"
#include "run/units.h"
#include "run/user_interface.h"
#include "volume/cut_fill.h"

namespace morvex::volume {

class VolumeBase {
  public:
    // A level when `text` is a number, else the file it names (read by Load). Throws
    // morvex::Error for an empty text.
    explicit VolumeBase(std::string text);

    bool IsLevel() const { return level_.has_value(); }
    // The file; empty for a level.
    const std::string& Path() const { return path_; }

    // Reads a file base: a LandXML surface, or a points file triangulated with the code table
    // `code_table_path` (empty: none) and the maximum edge `max_edge_text` (empty: none; "auto"
    // or a length). Its messages go through `ui` after `volume base "PATH": `, its errors are
    // thrown as the run throws them. A level reads nothing.
    void Load(const std::string& code_table_path, const std::string& max_edge_text,
              UserInterface& ui);

    // The cut and fill of the survey `points`, `tin` against the base (loaded first), the
    // overlay on `threads` threads (0: the processors this process may use, at most 8; the
    // figures are the same for every count). Throws morvex::Error `the survey has no triangle to
    // measure a volume on` and `the volume base "PATH" does not overlap the survey`.
    CutFill Against(const PointStore& points, const TinState& tin, int threads = 1) const;

  private:
    std::string path_;
    std::optional<double> level_;
    bool loaded_ = false;
    TinSurface surface_;
};

// `cut 1234.567 m³, fill 89.012 m³, net 1145.555 m³ over 5678.9 m² (cut: this survey above the
// base)`: volumes to 3 decimals, the area to 1, in m³ and m² for metres and ft³ and ft² for both
// feet.
std::string VolumeLine(const CutFill& figures, LinearUnit unit);

// The report: the header `cut,fill,net,area,cut_area,fill_area,unit` and one line of the
// figures, each as the shortest text without an exponent that reads back to it, and the --units
// word ("meters",
// "feet", "us-feet"), each line ended by "\n".
std::string VolumeReport(const CutFill& figures, LinearUnit unit);

// The volume of a run against a base, as the run's extra output: Load reads the base before the
// run; Prepare computes the figures on the run's surface, shows the line and, with a report
// path, writes the report as an output of the run's commit. The base's file and its code table
// are inputs that no output of the run may replace.
class VolumeOutput : public RunOutputs {
  public:
    // `report_path` empty: no report. `threads` as VolumeBase::Against takes them.
    VolumeOutput(std::string base_text, std::string code_table_path, std::string report_path,
                 LinearUnit unit, int threads, UserInterface& ui);

    const char* StepName() const override { return "computing the volumes"; }

    // VolumeBase::Load with the run's maximum edge.
    void Load(const std::string& max_edge_text);
    // Protects the base's files in `commit` (before any output is added to it), computes, shows
    // the line and adds the report. Throws morvex::Error.
    void Prepare(const RunResults& results, files::OutputCommit& commit) override;
    // For the checks before a run: the base's files, which no output may be (before the outputs
    // are added), and the report's target, added without being written. Throws morvex::Error.
    void ProtectInputs(files::OutputCommit& commit) const;
    void Check(files::OutputCommit& commit) const;

    // The figures of the last Prepare.
    const std::optional<CutFill>& Figures() const { return figures_; }

  private:
    VolumeBase base_;
    std::string code_table_path_;
    std::string report_path_;
    LinearUnit unit_;
    int threads_;
    UserInterface& ui_;
    std::optional<CutFill> figures_;
};

}  // namespace morvex::volume
