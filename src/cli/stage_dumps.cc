/*
 * Prints one stage's result as comma-separated records on standard output. Each dump collects its
 * text in a local DumpWriter, which writes it out in large blocks and again when it goes out of
 * scope. Failed writes do not stop a dump; they are noted in the caller's OutputErrors, which
 * keeps the first. ExplainCount is separate: it reports through the user interface why input lines
 * gave no point.
 */
#include "cli/stage_dumps.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "util/numbers.h"

namespace morvex::cli {

namespace {

// Writes a stage's result to standard output through one large buffer.
class DumpWriter {
  public:
    explicit DumpWriter(OutputErrors& errors) : errors_(errors) {}
    ~DumpWriter() { Flush(); }
    std::string& Line() { return buffer_; }
    void EndLine() {
        buffer_.push_back('\n');
        // Tested only at the end of a record, so the buffer may pass 1 MiB (1,048,576 bytes) by up
        // to one record.
        if (buffer_.size() > (1u << 20)) Flush();
    }
    void Number(double value) { AppendShortest(buffer_, value); }
    void Comma() { buffer_.push_back(','); }
    void Flush() {
        // Cleared so that an earlier call's error is not noted as this write's; an empty buffer
        // writes 0 of 0 bytes and counts as written.
        errno = 0;
        errors_.Note(std::fwrite(buffer_.data(), 1, buffer_.size(), stdout) == buffer_.size());
        buffer_.clear();
    }

  private:
    std::string buffer_;
    OutputErrors& errors_;
};

}  // namespace

void DumpPoints(const Session& session, OutputErrors& errors) {
    DumpWriter out(errors);
    const auto& points = session.Points;
    // The added vertices have no name, and "added" stands in their description's place.
    for (int32_t i = 1; i <= points.VertexCount(); ++i) {
        // Added vertices are numbered on from the points: with 3 points and 2 added vertices, rows
        // 4 and 5 are the added ones.
        const bool added = i > points.PointCount();
        const PointXYZ& p = points[i];
        AppendInteger(out.Line(), i);
        out.Comma();
        if (!added) out.Line().append(points.Name(i));
        out.Comma();
        out.Number(p.X);
        out.Comma();
        out.Number(p.Y);
        out.Comma();
        out.Number(p.Z);
        out.Comma();
        out.Line().append(added ? std::string_view("added") : points.Desc(i));
        out.EndLine();
    }
}

void DumpStrings(const Session& session, OutputErrors& errors) {
    DumpWriter out(errors);
    // Replaces the whole buffer with the finished text; no line end is added here.
    out.Line() = morvex::DumpStrings(session.TinStrings);
    out.Flush();
}

void DumpTin(const Session& session, OutputErrors& errors) {
    DumpWriter out(errors);
    for (const auto& t : session.Tin.Triangles) {
        // These are the numbers in the first column of DumpPoints, so the two dumps can be
        // matched.
        AppendInteger(out.Line(), t.P1);
        out.Comma();
        AppendInteger(out.Line(), t.P2);
        out.Comma();
        AppendInteger(out.Line(), t.P3);
        out.EndLine();
    }
}

void DumpSegments(const Session& session, OutputErrors& errors) {
    DumpWriter out(errors);
    for (const auto& s : session.Segments) {
        out.Number(s.X1);
        out.Comma();
        out.Number(s.Y1);
        out.Comma();
        out.Number(s.X2);
        out.Comma();
        out.Number(s.Y2);
        out.Comma();
        out.Number(s.Z);
        out.EndLine();
    }
}

void DumpPolylines(const Session& session, OutputErrors& errors) {
    DumpWriter out(errors);
    for (const auto& polyline : session.Polylines) {
        out.Number(polyline.Z);
        out.Comma();
        // The count tells a reader where the record ends: n vertices make 2 + 2n fields, so 2
        // vertices make 6.
        AppendInteger(out.Line(), polyline.Count());
        for (const auto& v : polyline.Pts) {
            out.Comma();
            out.Number(v.X);
            out.Comma();
            out.Number(v.Y);
        }
        out.EndLine();
    }
}

void ExplainCount(const PointStore& points, UserInterface& ui) {
    const LoadReport& report = points.Report;
    // With no point read, even a lone header line is explained.
    if (points.PointCount() > 0 && (report.Skipped == 0 || report.OnlyHeader)) return;
    if (report.Skipped == 0) {
        ui.ShowError("the file holds no point: it is empty or its lines are blank");
        return;
    }
    ui.ShowError("skipped " + std::to_string(report.Skipped) +
                 (report.Skipped == 1 ? " line" : " lines") + " that gave no point; line " +
                 std::to_string(report.Line) + ": " + report.Reason);
    if (report.Separator != 0) {
        ui.ShowError(std::string("the file seems to use ") +
                     (report.Separator == ';' ? "\";\"" : "tabs") +
                     " between fields; Morvex reads comma-separated points with \".\" as the "
                     "decimal point");
    }
}

}  // namespace morvex::cli
