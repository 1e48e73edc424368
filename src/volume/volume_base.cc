/*
 * Measures the cut and fill between a run's survey and a base, either a level or a surface read
 * from a file, and words the figures as a message and a CSV report. The base's text settles its
 * kind at construction; a file must go through Load before Against, while a level needs no
 * loading. In a run, Prepare protects the input files first, then computes, shows the figures and
 * adds the report to the commit.
 */
#include "volume/volume_base.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <string>
#include <utility>

#include "survey/load_points.h"
#include "util/error.h"
#include "util/numbers.h"
#include "util/processor_count.h"
#include "volume/landxml_surface.h"

namespace morvex::volume {
namespace {

// Shows a base's messages after `volume base "PATH": `, so that its count of points is not
// taken for the survey's.
class BaseMessages : public UserInterface {
  public:
    BaseMessages(UserInterface& ui, const std::string& path)
        : ui_(ui), prefix_("volume base \"" + path + "\": ") {}
    void ShowMessage(const std::string& text) override { ui_.ShowMessage(Prefixed(text)); }
    void ShowError(const std::string& text) override { ui_.ShowError(text); }
    void ShowNote(const std::string& text) override { ui_.ShowNote(Prefixed(text)); }
    void SetBusy(bool busy) override { ui_.SetBusy(busy); }

  private:
    // Every line of a message of several lines gets the prefix.
    std::string Prefixed(const std::string& text) const {
        // The text "a\nb" gets the prefix before a and again after the line break, before b.
        std::string out = prefix_;
        for (const char c : text) {
            out += c;
            if (c == '\n') out += prefix_;
        }
        return out;
    }

    // Not owned: the wrapped interface must outlive this object, as it does in Load, where the
    // wrapper is a local.
    UserInterface& ui_;
    std::string prefix_;
};

// A figure to `decimals` places, never "-0.000".
std::string Fixed(double value, int decimals) {
    // Room for the largest double: 309 digits before the point, and with a sign, the point and 3
    // decimals 314 characters.
    char buffer[400];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    std::string text(buffer, result.ptr);
    // -0.0004 to 3 places prints as "-0.000", which holds no other digit than 0, so the sign goes;
    // "-0.001" keeps it.
    if (text[0] == '-' && text.find_first_not_of("-0.") == std::string::npos) text.erase(0, 1);
    return text;
}

const char* UnitWord(LinearUnit unit) {
    switch (unit) {
        case LinearUnit::kFoot:
            return "feet";
        case LinearUnit::kUsSurveyFoot:
            return "us-feet";
        case LinearUnit::kMetre:
            break;
    }
    return "meters";
}

files::OutputOptions ReportOptions(const std::string& path) {
    files::OutputOptions options;
    options.names = {"cannot write the volume report", path, "", "the volume report", false};
    return options;
}

}  // namespace

VolumeBase::VolumeBase(std::string text) {
    if (TrimSpaces(text).empty()) {
        throw Error("the volume base is empty: give a level (a number) or a file");
    }
    // Must come before the move below, which empties `text`. A path is kept as given, with any
    // spaces around it.
    level_ = ParseStrictNumber(text);
    if (!level_) path_ = std::move(text);
}

void VolumeBase::Load(const std::string& code_table_path, const std::string& max_edge_text,
                      UserInterface& ui) {
    if (IsLevel()) return;
    BaseMessages messages(ui, path_);
    std::string bytes = ReadWholeFile(path_, {}, "the volume base");
    // The content decides, not the file's extension. A LandXML surface brings its own faces, so
    // the code table and the maximum edge play no part in that branch.
    if (LooksLikeXml(bytes)) {
        const LandXmlSurfaceInfo info =
            ReadLandXmlSurface(bytes, path_, surface_.Points, surface_.Tin);
        std::string message = "LandXML surface \"" + info.name + "\", ";
        AppendInteger(message, info.points);
        message += " points, ";
        AppendInteger(message, info.faces);
        message += " faces";
        if (info.left_out > 0) {
            message += " (";
            AppendInteger(message, info.left_out);
            message += " invisible or flat, left out)";
        }
        messages.ShowMessage(message);
    } else {
        SurfaceSource source{path_, code_table_path, max_edge_text, std::move(bytes)};
        BuildSurface(source, surface_, messages);
    }
    // Reached only when the reading succeeded; an exception above leaves the flag false, and the
    // assertion in Against then catches a use of the half-read base.
    loaded_ = true;
}

CutFill VolumeBase::Against(const PointStore& points, const TinState& tin, int threads) const {
    assert(IsLevel() || loaded_);
    CutFill figures;
    if (IsLevel()) {
        figures = CutFillAgainstLevel(points, tin.Triangles, *level_);
    } else {
        OverlayOptions options;
        // A positive count is taken as it is, even above 8. Otherwise 16 usable processors give 8
        // threads, and a count of 0 would still give 1.
        options.threads = threads > 0 ? threads : std::clamp(UsableProcessorCount(), 1, 8);
        figures =
            CutFillBetween(points, tin.Triangles, surface_.Points, surface_.Tin.Triangles, options);
    }
    if (figures.area > 0.0) return figures;
    // No common area has two causes. A level extends everywhere, so there the survey itself has no
    // area; for a file base, measuring the survey against level 0 tells an empty survey from one
    // that lies beside the base.
    if (IsLevel() || CutFillAgainstLevel(points, tin.Triangles, 0.0).area == 0.0) {
        throw Error("the survey has no triangle to measure a volume on");
    }
    throw Error("the volume base \"" + path_ + "\" does not overlap the survey");
}

std::string VolumeLine(const CutFill& figures, LinearUnit unit) {
    const char* volume = unit == LinearUnit::kMetre ? " m\u00b3" : " ft\u00b3";
    const char* area = unit == LinearUnit::kMetre ? " m\u00b2" : " ft\u00b2";
    return "cut " + Fixed(figures.cut, 3) + volume + ", fill " + Fixed(figures.fill, 3) + volume +
           ", net " + Fixed(figures.Net(), 3) + volume + " over " + Fixed(figures.area, 1) + area +
           " (cut: this survey above the base)";
}

std::string VolumeReport(const CutFill& figures, LinearUnit unit) {
    std::string text = "cut,fill,net,area,cut_area,fill_area,unit\n";
    // The order must match the header's columns. Each figure is followed by a comma, the last one
    // too, because the unit ends the row.
    for (const double figure : {figures.cut, figures.fill, figures.Net(), figures.area,
                                figures.cut_area, figures.fill_area}) {
        // The shortest text that reads back to the figure, without an exponent, which not
        // every spreadsheet reads.
        char buffer[400];
        const auto result =
            std::to_chars(buffer, buffer + sizeof buffer, figure, std::chars_format::fixed);
        text.append(buffer, result.ptr);
        text += ',';
    }
    text += UnitWord(unit);
    text += '\n';
    return text;
}

VolumeOutput::VolumeOutput(std::string base_text, std::string code_table_path,
                           std::string report_path, LinearUnit unit, int threads, UserInterface& ui)
    : base_(std::move(base_text)),
      code_table_path_(std::move(code_table_path)),
      report_path_(std::move(report_path)),
      unit_(unit),
      threads_(threads),
      ui_(ui) {}

void VolumeOutput::Load(const std::string& max_edge_text) {
    base_.Load(code_table_path_, max_edge_text, ui_);
}

// A level has an empty path and the code table may be empty as well; both are passed on as they
// stand.
void VolumeOutput::ProtectInputs(files::OutputCommit& commit) const {
    commit.Protect(base_.Path(), "the volume base of the run");
    commit.Protect(code_table_path_, "the code table of the volume base");
}

void VolumeOutput::Prepare(const RunResults& results, files::OutputCommit& commit) {
    // The drawing, added to the commit as the run ends, may not replace the base either.
    ProtectInputs(commit);
    // If this throws, `figures_` keeps its former value. Once it is set, a failure to write the
    // report leaves both the figures and the shown line in place.
    figures_ = base_.Against(results.points, results.tin, threads_);
    ui_.ShowMessage(VolumeLine(*figures_, unit_));
    if (report_path_.empty()) return;
    files::Output& output = commit.Add(report_path_, ReportOptions(report_path_));
    const std::string text = VolumeReport(*figures_, unit_);
    output.Open().Write(text.data(), text.size());
    output.Finish();
}

// Uses the same options as Prepare, so a target refused here is named in the same words as during
// the run.
void VolumeOutput::Check(files::OutputCommit& commit) const {
    if (!report_path_.empty()) commit.Add(report_path_, ReportOptions(report_path_));
}

}  // namespace morvex::volume
