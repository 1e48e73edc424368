// Fuzzes the whole Generate run on small inputs, drawing into the recording backend. An input is
// four lines and then the points file:
//
//   contour interval \n major interval \n text height \n options \n points file bytes ...
//
// Options, in any order: 't' draws the TIN, 'e' adds the end labels, 'f' and a number fails
// that call of the backend (counted over all kinds), 'c' closes the drawing before the run.
//
// No run may crash, throw out of GenerateRun, leave the busy pointer on, hand the CAD a value
// that is not finite, or fail with anything but the system's own errors. A finished run's
// network, segments and smoothed polylines are those of the plain reference versions of the
// stages (tests/tin, tests/contour) when the input is small enough for them. A run with points
// gives the same calls and messages in a process that has run something else before as in a
// fresh one. Inputs whose contour work would not fit in milliseconds (many levels over many
// points, yet too few to be refused) are passed over.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cad/recording.h"
#include "contour/contour_checks.h"
#include "contour/join_segments.h"
#include "contour/literal_contours.h"
#include "run/generate_run.h"
#include "run/session.h"
#include "support/recording_ui.h"
#include "survey/load_points.h"
#include "tin/literal_triangulation.h"
#include "util/error.h"
#include "util/numbers.h"

namespace {

using morvex::RunOutcome;
using morvex::cad::CallKind;
using morvex::cad::RecordingSystem;

constexpr size_t kMaxInput = 16 * 1024;
// Contour levels times points beyond which a run is passed over, unless the levels are so many
// that the interval is refused before any triangle is visited.
constexpr double kMaxLevelWork = 5.0e3;
constexpr double kSurelyRefusedLevels = 1.1e6;
// Sizes up to which a finished run is compared with the reference stages, which are quadratic.
constexpr int32_t kMaxReferencePoints = 300;
constexpr size_t kMaxReferenceSegments = 3000;

// Aborts, naming the line, when a property of the run does not hold.
#define CHECK(condition)                                                          \
    do {                                                                          \
        if (!(condition)) {                                                       \
            std::fprintf(stderr, "run_fuzzer.cc:%d: %s\n", __LINE__, #condition); \
            std::abort();                                                         \
        }                                                                         \
    } while (false)

// Takes the next line of `rest` (without its LF).
std::string_view TakeLine(std::string_view& rest) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}

struct Options {
    bool tin = false;
    bool end_labels = false;
    bool close_document = false;
    int64_t fail_call = 0;  // 0: no call fails
};

Options ReadOptions(std::string_view text) {
    Options options;
    for (size_t i = 0; i < text.size(); ++i) {
        switch (text[i]) {
            case 't':
                options.tin = true;
                break;
            case 'e':
                options.end_labels = true;
                break;
            case 'c':
                options.close_document = true;
                break;
            case 'f':
                options.fail_call = 0;
                while (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9' &&
                       options.fail_call < 1'000'000) {
                    options.fail_call = options.fail_call * 10 + (text[++i] - '0');
                }
                break;
            default:
                break;
        }
    }
    return options;
}

// The points file lives in memory: one memfd for the process, rewritten for each input and
// opened by the run through its /proc path.
const std::string& PointsPath(std::string_view bytes) {
    static const int fd = ::memfd_create("points", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    CHECK(fd >= 0);
    CHECK(::ftruncate(fd, 0) == 0);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
    return path;
}

// Whether the run's contour work is small enough, judged from the points and the interval.
bool AffordableContours(std::string_view csv, std::string_view interval_text) {
    morvex::PointStore store;
    try {
        morvex::ParsePoints(csv, "fuzz", store);
    } catch (const morvex::Error&) {
        return true;  // the run ends at the reader
    }
    const auto interval = morvex::ParseStrictNumber(interval_text);
    if (!interval || !(*interval > 0.0) || store.PointCount() == 0) return true;
    morvex::ComputeExtents(store);
    const double levels = (store.MaxZ - store.MinZ) / *interval;  // may be infinite
    if (!(levels < kSurelyRefusedLevels)) return true;
    return (levels + 2.0) * store.PointCount() <= kMaxLevelWork;
}

// Compares a finished run's stages with the plain references. A reference that raises an
// arithmetic fault where the fast stage did not (it forms predicates the fast one skips) is
// passed over.
void CompareWithReferences(const morvex::Session& session, const morvex::RunInputs& inputs) {
    if (session.Points.PointCount() > kMaxReferencePoints) return;
    morvex::PointStore store = session.Points;
    std::vector<morvex::Triangle> triangles;
    try {
        triangles = morvex::testing::LiteralTriangles(store);
    } catch (const morvex::Error&) {
        return;
    }
    CHECK(triangles.size() == session.Tin.Triangles.size());
    for (size_t i = 0; i < triangles.size(); ++i) {
        const auto& a = triangles[i];
        const auto& b = session.Tin.Triangles[i];
        CHECK(a.P1 == b.P1 && a.P2 == b.P2 && a.P3 == b.P3);
    }

    std::vector<morvex::ContourSegment> segments;
    try {
        morvex::literal::GenerateContours(session.Points, session.Tin,
                                          *morvex::ParseStrictNumber(inputs.interval_text),
                                          segments);
    } catch (const morvex::Error&) {
        return;
    }
    CHECK(segments.size() == session.Segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        const auto& a = segments[i];
        const auto& b = session.Segments[i];
        CHECK(a.X1 == b.X1 && a.Y1 == b.Y1 && a.X2 == b.X2 && a.Y2 == b.Y2 && a.Z == b.Z);
    }
    if (segments.size() > kMaxReferenceSegments) return;
    // The join through places takes every segment once, piece by piece between its vertices.
    std::vector<morvex::ContourPolyline> joined;
    morvex::PolylinePieces pieces;
    morvex::JoinSegments(session.Segments, session.SegmentPlaces, joined, &pieces);
    CHECK(pieces.Of == session.Pieces.Of);
    CHECK(joined.size() == session.Polylines.size());
    std::vector<int> taken(segments.size(), 0);
    for (size_t p = 0; p < joined.size(); ++p) {
        CHECK(pieces.Of[p].size() + 1 == joined[p].Pts.size());
        for (size_t k = 0; k < pieces.Of[p].size(); ++k) {
            const auto& s = segments[static_cast<size_t>(pieces.Of[p][k])];
            const auto& a = joined[p].Pts[k];
            const auto& b = joined[p].Pts[k + 1];
            CHECK((a.X == s.X1 && a.Y == s.Y1) || (a.X == s.X2 && a.Y == s.Y2) ||
                  (b.X == s.X1 && b.Y == s.Y1) || (b.X == s.X2 && b.Y == s.Y2));
            ++taken[static_cast<size_t>(pieces.Of[p][k])];
        }
    }
    for (const int t : taken) CHECK(t == 1);
    // Smoothing keeps every polyline's ends and level, and makes no crossing of two levels and
    // no vertex far off its ground that the joined lines do not have already.
    for (size_t p = 0; p < joined.size(); ++p) {
        const auto& j = joined[p];
        const auto& s = session.Polylines[p];
        CHECK(s.Z == j.Z || (std::isnan(s.Z) && std::isnan(j.Z)));
        CHECK(s.Pts.front() == j.Pts.front() && s.Pts.back() == j.Pts.back());
    }
    const double interval = *morvex::ParseStrictNumber(inputs.interval_text);
    CHECK(morvex::testing::CountCrossings(session.Polylines).between == 0 ||
          morvex::testing::CountCrossings(joined).between > 0);
    CHECK(morvex::testing::CountOffGround(session.Points, session.Tin, session.Polylines,
                                          interval / 2)
                  .vertices == 0 ||
          morvex::testing::CountOffGround(session.Points, session.Tin, joined, interval / 2)
                  .vertices > 0);
}

struct Result {
    RunOutcome outcome = RunOutcome::kFailed;
    std::vector<std::string> events;
    std::vector<morvex::cad::RecordedCall> calls;
    int32_t point_count = 0;
};

bool SameCalls(const std::vector<morvex::cad::RecordedCall>& a,
               const std::vector<morvex::cad::RecordedCall>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind || a[i].entity != b[i].entity || a[i].subject != b[i].subject ||
            a[i].numbers != b[i].numbers || a[i].failed != b[i].failed) {
            return false;
        }
    }
    return true;
}

void Configure(RecordingSystem& system, const Options& options) {
    system.AnswerAttach("AutoCAD.Application");
    if (options.fail_call > 0) system.FailCall(CallKind::kAnyCall, options.fail_call);
    if (options.close_document) system.CloseDocument();
}

Result RunOnce(morvex::Session& session, const morvex::RunInputs& inputs, const Options& options,
               bool with_references) {
    RecordingSystem system;
    Configure(system, options);
    morvex::testing::RecordingUi ui;
    session.EndLabels = options.end_labels;

    // Steps are announced in order, numbered from 1 up to the run's count.
    int last_step = 0, steps_seen = 0;
    morvex::RunHooks hooks;
    hooks.on_stage = [&](std::string_view what, int step, int steps) {
        CHECK(!what.empty() && step == last_step + 1 && step <= steps);
        CHECK(steps_seen == 0 || steps == steps_seen);
        last_step = step;
        steps_seen = steps;
    };
    Result result;
    result.outcome = morvex::GenerateRun(session, inputs, ui, system, hooks);
    result.events = ui.events;
    result.point_count = session.Points.PointCount();

    // The pointer is back to its default shape, and the last thing shown says how it ended.
    CHECK(!ui.busy);
    CHECK(!ui.events.empty());
    const std::string& last = ui.events.back();
    switch (result.outcome) {
        case RunOutcome::kFinished:
            CHECK(last == "message: Finished");
            CHECK(last_step == steps_seen && steps_seen == (inputs.tin_checked ? 12 : 11));
            break;
        case RunOutcome::kNotConnected:
            CHECK(last == "message: Cannot connect AutoCAD");
            break;
        case RunOutcome::kFailed:
            // Only the system's own errors: a library's exception would mean an unchecked
            // case somewhere (an index out of range, a length error).
            CHECK(last.rfind("error: ", 0) == 0 && last.size() > 7);
            // The run words those as "error while STAGE: ...", "unexpected error while STAGE"
            // and "out of memory while STAGE".
            CHECK(last.rfind("error: error while ", 0) != 0);
            CHECK(last.rfind("error: unexpected error while ", 0) != 0);
            CHECK(last.rfind("error: out of memory while ", 0) != 0);
            break;
        case RunOutcome::kStopped:
            CHECK(false);  // no hook stops this run
            break;
    }

    // Every number handed to the CAD application is finite.
    for (const auto& call : system.Calls()) {
        for (const double value : call.numbers) CHECK(std::isfinite(value));
    }
    result.calls = system.Calls();
    const auto& points = session.Points;
    if (result.outcome == RunOutcome::kFinished) {
        // Everything was drawn: a point and an elevation text per point, a polyline and at
        // least one label per contour, three lines per triangle when asked.
        const int64_t n = points.PointCount();
        for (const auto& t : session.Tin.Triangles) {
            CHECK(t.P1 >= 1 && t.P1 <= n && t.P2 >= 1 && t.P2 <= n && t.P3 >= 1 && t.P3 <= n);
        }
        const auto polylines = static_cast<int64_t>(session.Polylines.size());
        CHECK(system.CallCount(CallKind::kAddPoint) == n);
        CHECK(system.CallCount(CallKind::kAddLightWeightPolyline) == polylines);
        CHECK(system.CallCount(CallKind::kAddText) >= n + polylines);
        CHECK(system.CallCount(CallKind::kAddLine) ==
              (inputs.tin_checked ? 3 * static_cast<int64_t>(session.Tin.Triangles.size()) : 0));
        for (const auto& polyline : session.Polylines) {
            CHECK(polyline.Count() >= 2 && std::isfinite(polyline.Z));
        }
        // Busy, the number of points, busy off and "Finished", and at most one note (how a
        // major interval that is no whole number was used).
        const auto notes = std::count_if(ui.events.begin(), ui.events.end(),
                                         [](const auto& e) { return e.rfind("note: ", 0) == 0; });
        CHECK(notes <= 1 && ui.events.size() == 4 + static_cast<size_t>(notes));
        if (with_references) CompareWithReferences(session, inputs);
        CHECK(ui.events[1] == "message: Number of points " + std::to_string(points.PointCount()));
    }
    return result;
}

// A session that has already run a survey with contours, TIN and end labels, and holds no
// CAD connection.
void WarmUp(morvex::Session& session) {
    std::string csv;
    for (int i = 0; i < 16; ++i) {
        const int x = (i * 7) % 16, y = (i * 5) % 13;
        csv += std::to_string(x) + "," + std::to_string(y) + "," +
               std::to_string(100 + (x * y) % 13) + "\n";
    }
    morvex::RunInputs inputs;
    inputs.csv_path = PointsPath(csv);
    inputs.tin_checked = true;
    Options options;
    options.tin = true;
    options.end_labels = true;
    RunOnce(session, inputs, options, false);
    // The stages' lists stay; the connection goes with the backend of the warm-up, so that
    // both runs connect alike (a held application is kept when no attach answers).
    session.AcadApp.reset();
    session.AcadDoc.reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    morvex::RunInputs inputs;
    inputs.interval_text = TakeLine(rest);
    inputs.major_text = TakeLine(rest);
    inputs.height_text = TakeLine(rest);
    const Options options = ReadOptions(TakeLine(rest));
    inputs.tin_checked = options.tin;
    const std::string_view csv = rest;
    if (!AffordableContours(csv, inputs.interval_text)) return 0;

    morvex::Session fresh;
    inputs.csv_path = PointsPath(csv);
    const Result first = RunOnce(fresh, inputs, options, true);

    // What an earlier run left in the process changes nothing once points are loaded.
    if (first.point_count > 0) {
        morvex::Session used;
        WarmUp(used);
        inputs.csv_path = PointsPath(csv);
        const Result second = RunOnce(used, inputs, options, false);
        CHECK(second.outcome == first.outcome);
        CHECK(second.events == first.events);
        CHECK(SameCalls(second.calls, first.calls));
    }
    return 0;
}
