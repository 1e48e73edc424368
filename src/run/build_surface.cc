/*
 * Builds a TIN surface in steps that work on one point store: reading the points and the strings
 * of their codes, triangulating and constraining, then trimming long edges. Each step needs the
 * result of the one before; BuildSurface calls them in that order. With a code table, the messages
 * of the loading are held back until the strings are built, so that both come out as one message.
 */
#include "run/build_surface.h"

#include <optional>
#include <string>
#include <utility>

#include "survey/load_points.h"
#include "tin/trim_long_edges.h"
#include "util/numbers.h"

namespace morvex {
namespace {

// Holds the messages of a step, to be shown together with what follows: "Number of points N"
// gets the strings' report as its second line.
class HeldMessages : public UserInterface {
  public:
    explicit HeldMessages(UserInterface& ui) : ui_(ui) {}
    void ShowMessage(const std::string& text) override {
        // Joins messages by line breaks: "Number of points 5" followed by a report becomes one
        // two-line text.
        held_ += held_.empty() ? text : "\n" + text;
    }
    void ShowError(const std::string& text) override { ui_.ShowError(text); }
    void ShowNote(const std::string& text) override { ui_.ShowNote(text); }
    void SetBusy(bool busy) override { ui_.SetBusy(busy); }
    // Shows what is held, with `more` as its last line when not empty.
    void Release(const std::string& more = {}) {
        if (!more.empty()) ShowMessage(more);
        if (!held_.empty()) ui_.ShowMessage(held_);
        held_.clear();
    }

  private:
    UserInterface& ui_;
    std::string held_;
};

}  // namespace

void ReadSurfacePoints(const std::string& path, const RunStrings& strings, PointStore& points,
                       Strings& tin_strings, UserInterface& ui, std::optional<std::string> bytes,
                       int threads) {
    tin_strings = Strings{};
    points.SetAddedCount(0);
    const auto load = [&](UserInterface& to) {
        // The bytes are moved out, so this may run only once per call; each path below calls it
        // once.
        if (bytes) {
            LoadReadPoints(std::move(*bytes), path, points, to, threads);
        } else {
            LoadPoints(path, points, to, threads);
        }
    };
    if (!strings.HasCodeTable()) {
        load(ui);
        ComputeExtents(points);
        return;
    }
    HeldMessages held(ui);
    load(held);
    ComputeExtents(points);
    try {
        strings.BuildFromCodes(points, tin_strings);
    } catch (...) {
        // The point count is still shown before the strings' error goes on to the caller. Loading
        // stands outside this try, so an error there drops what was held.
        held.Release();
        throw;
    }
    // Without points there is no report, and only the loader's own messages are shown.
    held.Release(points.PointCount() > 0 ? StringsReport(tin_strings) : std::string());
    for (const std::string& note : tin_strings.Notes) ui.ShowNote(note);
}

std::vector<uint64_t> TriangulateSurface(RunStrings& strings, PointStore& points, TinState& tin,
                                         const Strings& tin_strings, int threads) {
    Triangulate(points, tin, {.threads = threads});
    // Strings first, so that --max-edge trims what the boundaries keep.
    if (tin_strings.List.empty()) return {};
    return strings.Constrain(points, tin, tin_strings);
}

void TrimSurface(std::string_view max_edge_text, const PointStore& points, TinState& tin,
                 UserInterface& ui) {
    if (max_edge_text.empty()) return;
    // Spaces around "auto" are ignored but its case counts: "Auto" is taken for a number and
    // refused.
    const bool automatic = TrimSpaces(max_edge_text) == "auto";
    const double max_edge =
        automatic ? AutoMaxEdge(points, tin) : StrictNumber(max_edge_text, "maximum triangle edge");
    // Taken before trimming, which lowers the count, for the "of" part of the message.
    const int32_t before = tin.TriangleCount();
    // An automatic limit on an empty TIN ends silently; a typed length still reports, as 0 of 0.
    if (automatic && before == 0) return;
    TrimLongEdges(points, tin, max_edge);
    std::string message = "Triangles kept ";
    AppendInteger(message, tin.TriangleCount());
    message += " of ";
    AppendInteger(message, before);
    message += " (maximum edge ";
    message += ShortestDouble(max_edge);
    message += automatic ? ", automatic)" : ")";
    ui.ShowMessage(message);
}

void BuildSurface(SurfaceSource& source, TinSurface& surface, UserInterface& ui) {
    RunStrings strings;
    strings.ReadCodeTable(source.code_table_path);
    ReadSurfacePoints(source.points_path, strings, surface.Points, surface.TinStrings, ui,
                      std::move(source.bytes), source.threads);
    // A moved-from optional still holds a value, so without the reset a second build from this
    // source would take the leftover string for the file's contents.
    source.bytes.reset();
    TriangulateSurface(strings, surface.Points, surface.Tin, surface.TinStrings, source.threads);
    TrimSurface(source.max_edge_text, surface.Points, surface.Tin, ui);
}

}  // namespace morvex
