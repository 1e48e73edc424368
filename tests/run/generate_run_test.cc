/*
 * Runs GenerateRun on a small CSV terrain against a recording CAD system and a recording UI, then
 * checks what reached the user, the drawing and the session. A run goes from the points through
 * the triangulation, segments, joined and smoothed contours to the drawn layers, and the stage
 * hook lets a test look at the session in between, stop the run or throw from inside a stage. The
 * fixture's Run passes the same session, UI and system on every call, so events, calls and
 * entities pile up; a test with several runs clears the events or notes a start index first.
 * Phases reduces the call log to an order of groups, and failures are set up on the system before
 * the run that should meet them.
 */
#include "run/generate_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cad/recording.h"
#include "support/recording_ui.h"
#include "support/scratch_folder.h"
#include "util/error.h"

namespace morvex {
namespace {

using cad::CallKind;
using cad::RecordingSystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A low square with a peak in its middle: four triangles, closed rings at 2 and 3.
//   (0,10,1) ------ (10,10,1)
//       |   (5,5,3.5)   |
//   (0,0,1) ------- (10,0,1)
constexpr const char* kPeak =
    "Name,X,Y,Z\n"
    "A,0,0,1\n"
    "B,10,0,1\n"
    "C,10,10,1\n"
    "D,0,10,1\n"
    "E,5,5,3.5\n";

// Counts the five data rows of kPeak without its header. The tests match this text whole, so
// adding a row to kPeak means changing it here too.
const std::string kCount = "message: Number of points 5";
const std::string kCadMissing =
    "message: CAD not found or not permission to connect the CAD (or CAD run as an admin)...";

// The run's calls grouped into what they do, runs of one group collapsed: "connect", "layers",
// the layer of each entity ("TIN", "contours" for both contour layers, "CONTOUR_TEXT", "POINT",
// "POINT_ELEV"), "refused entity", "zoom", "ended ok" or "ended failed".
std::vector<std::string> Phases(const RecordingSystem& system, size_t from = 0) {
    // The start index counts calls, not entities: a test that wants only its latest run takes
    // Calls().size() before that run.
    std::vector<std::string> phases;
    const auto& calls = system.Calls();
    for (size_t i = from; i < calls.size(); ++i) {
        const auto& call = calls[i];
        std::string phase;
        switch (call.kind) {
            case CallKind::kAttach:
            case CallKind::kCreate:
            case CallKind::kSetVisible:
            case CallKind::kActiveDocument:
                phase = "connect";
                break;
            case CallKind::kLayers:
            case CallKind::kItem:
            case CallKind::kAdd:
            case CallKind::kSetColor:
                phase = "layers";
                break;
            case CallKind::kModelSpace:
                // The continue leaves the whole iteration, so a successful lookup of model space
                // neither adds a phase nor splits a run of equal ones.
                if (!call.failed) continue;  // belongs to the entity that follows
                phase = "refused entity";
                break;
            case CallKind::kZoomExtents:
                phase = "zoom";
                break;
            case CallKind::kRunEnded:
                // The first number of a RunEnded call is the failed flag; anything but zero means
                // the run ended in failure.
                phase = call.numbers[0] != 0.0 ? "ended failed" : "ended ok";
                break;
            default: {
                // Entity number 0 marks a call that produced no entity. It has to be caught here,
                // because the numbers start at 1 and the lookup below subtracts 1.
                if (call.entity == 0) {
                    phase = "refused entity";
                    break;
                }
                // This reads the layer the entity has now, not the one it had at the time of the
                // call, so the call that created an entity is already filed under the layer it was
                // given later.
                phase = system.Entities()[static_cast<size_t>(call.entity - 1)].layer;
                // Layer "0" is AutoCAD's default layer. Counting it as contours keeps a polyline
                // in that group even when the run broke off before moving it to a contour layer.
                if (phase == "MAJOR_CONTOUR" || phase == "MINOR_CONTOUR" || phase == "0") {
                    phase = "contours";
                }
            }
        }
        // Only neighbours collapse: connect, connect, layers becomes connect, layers, while a
        // group that comes back after another one is listed again. That is what lets the tests
        // check order.
        if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    }
    return phases;
}

class GenerateRunTest : public ::testing::Test {
  protected:
    // Without an answer to attach, a RecordingSystem lets no run connect, as the test of the
    // failed connection shows with a system of its own.
    void SetUp() override {
        inputs_.csv_path = folder_.Write("peak.csv", kPeak);
        system_.AnswerAttach("AutoCAD.Application");
    }

    RunOutcome Run(const RunHooks& hooks = {}) {
        return GenerateRun(session_, inputs_, ui_, system_, hooks);
    }
    // Counts over all runs made on the fixture's system, not just the last one.
    int64_t EntitiesOn(const std::string& layer) const {
        int64_t n = 0;
        for (const auto& e : system_.Entities()) n += e.layer == layer ? 1 : 0;
        return n;
    }

    // Must stay declared before dir_, which is initialised from it; members are initialised in the
    // order of their declaration.
    const testing::ScratchFolder folder_;
    const std::filesystem::path dir_ = folder_.path();
    RunInputs inputs_;
    Session session_;
    testing::RecordingUi ui_;
    RecordingSystem system_;
};

TEST_F(GenerateRunTest, SuccessDrawsEverythingInStageOrder) {
    session_.EndLabels = true;
    EXPECT_EQ(Run(), RunOutcome::kFinished);
    EXPECT_THAT(ui_.events, ElementsAre("busy", kCount, "default pointer", "message: Finished"));
    EXPECT_THAT(Phases(system_), ElementsAre("connect", "layers", "contours", "CONTOUR_TEXT",
                                             "POINT", "POINT_ELEV", "zoom", "ended ok"));
    ASSERT_EQ(session_.Points.PointCount(), 5);
    ASSERT_FALSE(session_.Polylines.empty());
    EXPECT_EQ(system_.CallCount(CallKind::kAddLightWeightPolyline),
              static_cast<int64_t>(session_.Polylines.size()));
    EXPECT_EQ(EntitiesOn("POINT"), 5);
    EXPECT_EQ(EntitiesOn("POINT_ELEV"), 5);
    // The test leaves the height text as RunInputs sets it, so 1.1 is the height of an untouched
    // input, unlike the 2.0 that unusable text falls back to.
    EXPECT_EQ(session_.THgt, 1.1);
    for (const auto& e : system_.Entities()) {
        if (e.layer == "CONTOUR_TEXT") {
            EXPECT_EQ(e.height, 1.1);
        }
    }
    // Exactly one end is recorded for the run, and it carries the path of the points file along
    // with the failed flag.
    ASSERT_EQ(system_.RunEnds().size(), 1u);
    EXPECT_EQ(system_.RunEnds()[0].csv_path, inputs_.csv_path);
    EXPECT_FALSE(system_.RunEnds()[0].failed);
}

// A missing or extra pass changes every contour's shape while leaving everything else alone.
TEST_F(GenerateRunTest, ContoursAreDrawnAfterThreeSmoothingPasses) {
    std::vector<std::pair<double, int32_t>> joined;  // each polyline's level and vertex count
    RunHooks hooks;
    hooks.after_stage = [&](Stage stage) {
        // The levels and counts have to be copied at this stage, because the smoothing that
        // follows changes the session's polylines in place of keeping the joined ones.
        if (stage == Stage::kJoined) {
            for (const auto& p : session_.Polylines) joined.emplace_back(p.Z, p.Count());
        }
        // Returning true lets the run go on; false would end it as stopped.
        return true;
    };
    ASSERT_EQ(Run(hooks), RunOutcome::kFinished);
    // The rings at 2 and 3 cross all four triangles: 4 pieces, 5 vertices with the closing one.
    std::vector<size_t> expected;
    int rings = 0;
    for (const auto& [z, count] : joined) {
        if (z == 2 || z == 3) {
            EXPECT_EQ(count, 5) << z;
            ++rings;
        }
        // Each pass doubles the vertices of a polyline of 3 or more.
        expected.push_back(static_cast<size_t>(count >= 3 ? count * 8 : count));
    }
    EXPECT_EQ(rings, 2);
    std::vector<size_t> drawn;
    for (const auto& e : system_.Entities()) {
        if (e.layer == "MAJOR_CONTOUR" || e.layer == "MINOR_CONTOUR") {
            // The coordinates of a contour are flat x, y pairs, so half their number is the vertex
            // count.
            drawn.push_back(e.coords.size() / 2);
        }
    }
    // Compares element by element, so it also requires one entity for each joined polyline, drawn
    // in the session's order.
    EXPECT_EQ(drawn, expected);
}

TEST_F(GenerateRunTest, TinIsDrawnRightAfterTheTriangulationBeforeTheLayers) {
    inputs_.tin_checked = true;
    EXPECT_EQ(Run(), RunOutcome::kFinished);
    EXPECT_THAT(Phases(system_), ElementsAre("connect", "TIN", "layers", "contours", "CONTOUR_TEXT",
                                             "POINT", "POINT_ELEV", "zoom", "ended ok"));
    // Three entities for each triangle, with shared edges counted once per triangle: the 4
    // triangles give 12, although the figure has only 8 different edges.
    EXPECT_EQ(EntitiesOn("TIN"), 3 * session_.Tin.TriangleCount());
    EXPECT_EQ(session_.Tin.TriangleCount(), 4);
}

TEST_F(GenerateRunTest, TextHeightReadsLeniently) {
    struct Case {
        const char* text;
        double height;
    };
    // The number at the start of the text counts and the rest is dropped, so "1,5" stops at the
    // comma and gives 1.0. Text without a leading number, zero and negative values give 2.0.
    // Leading blanks are skipped.
    for (const Case& k : {Case{"0", 2.0}, Case{"-2", 2.0}, Case{"abc", 2.0}, Case{"", 2.0},
                          Case{"1.5mm", 1.5}, Case{"1,5", 1.0}, Case{" 0.25", 0.25}}) {
        SCOPED_TRACE(k.text);
        inputs_.height_text = k.text;
        // Earlier cases drew on the same system with other heights, so only entities from this
        // index on belong to the current case.
        const size_t from = system_.EntityCount();
        EXPECT_EQ(Run(), RunOutcome::kFinished);
        EXPECT_EQ(session_.THgt, k.height);
        size_t labels = 0;
        for (size_t i = from; i < system_.Entities().size(); ++i) {
            const auto& e = system_.Entities()[i];
            if (e.layer != "CONTOUR_TEXT") continue;
            ++labels;
            EXPECT_EQ(e.height, k.height);
        }
        // Without this check the height comparison above would pass even if the run had drawn no
        // label.
        EXPECT_GT(labels, 0u);
    }
    // Too large for a double. Unlike the unusable texts above, an overflowing number fails the run
    // instead of falling back to 2.0.
    inputs_.height_text = "1e999";
    EXPECT_EQ(Run(), RunOutcome::kFailed);
    EXPECT_THAT(ui_.events.back(), HasSubstr("text height \"1e999\""));
}

// The interval text is first needed for the contours, so a bad one is noticed only after the
// points were read and the triangulation drawn. The TIN entities stay in the drawing although the
// run failed.
TEST_F(GenerateRunTest, BadIntervalIsReportedAfterTheCountAndTheTin) {
    inputs_.tin_checked = true;
    inputs_.interval_text = "abc";
    EXPECT_EQ(Run(), RunOutcome::kFailed);
    EXPECT_THAT(ui_.events, ElementsAre("busy", kCount, "default pointer",
                                        "error: contour interval \"abc\" is not a number"));
    EXPECT_THAT(Phases(system_), ElementsAre("connect", "TIN", "ended failed"));
    EXPECT_EQ(EntitiesOn("TIN"), 12);
    EXPECT_TRUE(system_.RunEnds().back().failed);
}

// The major interval is checked after smoothing and before the layers are set up: all five stages
// are reported, the drawing gets nothing, and the session keeps the polylines it computed.
TEST_F(GenerateRunTest, BadMajorIsReportedBeforeAnyContourIsDrawn) {
    inputs_.major_text = "x";
    std::vector<Stage> stages;
    RunHooks hooks;
    hooks.after_stage = [&stages](Stage s) {
        stages.push_back(s);
        return true;
    };
    EXPECT_EQ(Run(hooks), RunOutcome::kFailed);
    EXPECT_THAT(ui_.events, ElementsAre("busy", kCount, "default pointer",
                                        "error: major contour interval \"x\" is not a number"));
    EXPECT_THAT(Phases(system_), ElementsAre("connect", "ended failed"));
    EXPECT_THAT(stages, ElementsAre(Stage::kPoints, Stage::kTin, Stage::kSegments, Stage::kJoined,
                                    Stage::kSmoothed));
    EXPECT_FALSE(session_.Polylines.empty());
}

// 0.4 is a valid number, so it passes the check that stops "x" and the layers are still made. The
// rounding to 0 surfaces only with the first polyline, which has already been created and given
// its elevation, so one entity remains. The message shows the text without its blanks.
TEST_F(GenerateRunTest, MajorRoundingToZeroFailsAtTheFirstContour) {
    inputs_.major_text = " 0.4 ";
    EXPECT_EQ(Run(), RunOutcome::kFailed);
    EXPECT_EQ(ui_.events.back(), "error: major contour interval \"0.4\" rounds to 0");
    EXPECT_THAT(Phases(system_), ElementsAre("connect", "layers", "contours", "ended failed"));
    EXPECT_EQ(system_.EntityCount(), 1);
    EXPECT_TRUE(system_.Entities()[0].elevation.has_value());
}

// The specified style says how a major interval that is not a whole number was used, once its
// contours are drawn; the map style uses it as typed and says nothing.
TEST_F(GenerateRunTest, MajorIntervalThatIsNoWholeNumberIsToldInTheSpecifiedStyle) {
    struct Case {
        const char* major;
        DrawingStyle style;
        const char* note;  // nullptr: none
    };
    // Halves go to the even neighbour: 2.5 becomes 2 and -3.5 becomes -4, while 0.6 becomes 1 and
    // 0.4 becomes 0. "5.0" is whole despite its decimal point and gives no note.
    const Case cases[] = {
        {"2.5", DrawingStyle::kSpecified,
         "the major interval 2.5 is used as 2: majors fall on whole multiples of a whole number"},
        {" 0.6 ", DrawingStyle::kSpecified,
         "the major interval 0.6 is used as 1: majors fall on whole multiples of a whole number"},
        {"-3.5", DrawingStyle::kSpecified,
         "the major interval -3.5 is used as -4: majors fall on whole multiples of a whole "
         "number"},
        {"5", DrawingStyle::kSpecified, nullptr},
        {"5.0", DrawingStyle::kSpecified, nullptr},
        {"2.5", DrawingStyle::kMap, nullptr},
        {"0.4", DrawingStyle::kSpecified, nullptr},  // fails: rounds to 0
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << "major \"" << k.major << "\""
                                          << (k.style == DrawingStyle::kMap ? ", map" : ""));
        inputs_.major_text = k.major;
        inputs_.style = k.style;
        ui_.events.clear();
        // The outcome is left unchecked because the last case fails on purpose; what counts for it
        // is that no note was shown.
        Run();
        std::vector<std::string> notes;
        for (const std::string& e : ui_.events) {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test; 6 is the length of "note: ".
            if (e.rfind("note: ", 0) == 0) notes.push_back(e.substr(6));
        }
        if (k.note == nullptr) {
            EXPECT_THAT(notes, ElementsAre());
        } else {
            // Matching the whole list also fixes the place of the note: after the point count and
            // while the UI is still busy.
            EXPECT_THAT(ui_.events, ElementsAre("busy", kCount, std::string("note: ") + k.note,
                                                "default pointer", "message: Finished"));
        }
    }
}

// The map style: majors at multiples of 1.5 as typed (3 major, 2 not; rounded, 1.5 would act as
// 2 and make it the other way round), labels centred on their line, point texts at the label
// height one height north of their point.
TEST_F(GenerateRunTest, MapStyleReachesTheLayersTheLabelsAndThePointTexts) {
    inputs_.major_text = "1.5";
    inputs_.height_text = "0.5";
    for (const DrawingStyle style : {DrawingStyle::kSpecified, DrawingStyle::kMap}) {
        const bool map = style == DrawingStyle::kMap;
        SCOPED_TRACE(map ? "map" : "specified");
        inputs_.style = style;
        // An index into the entities, not into the calls, since the loop below walks the entities
        // of this style's run only.
        const size_t from = system_.Entities().size();
        EXPECT_EQ(Run(), RunOutcome::kFinished);
        EXPECT_THAT(Phases(system_), ::testing::IsSupersetOf({"contours", "CONTOUR_TEXT"}));
        for (size_t i = from; i < system_.Entities().size(); ++i) {
            const auto& e = system_.Entities()[i];
            if (e.kind == cad::EntityKind::kPolyline) {
                // The comparison with map swaps the layers between the styles. In the map style
                // the ring at 3 is major, being 2 times 1.5, and the ring at 2 is minor; in the
                // specified style 1.5 acts as 2, so 2 is major and 3 is minor.
                EXPECT_EQ(e.layer, (*e.elevation == 3) == map ? "MAJOR_CONTOUR" : "MINOR_CONTOUR")
                    << "ring at " << *e.elevation;
            } else if (e.layer == "CONTOUR_TEXT" && map) {
                EXPECT_EQ(e.alignment, 10);
            } else if (e.layer == "POINT_ELEV") {
                // One number serves as both text height and distance north of the point. The map
                // style takes it from the height text, 0.5 here; the specified style uses 1.5
                // whatever the height text says.
                const double offset = map ? 0.5 : 1.5;
                EXPECT_EQ(e.height, offset);
                bool above_a_point = false;
                // A text entity does not tell which point it belongs to, so a match with any point
                // is accepted. Points are numbered from 1 up to and including PointCount.
                for (int32_t p = 1; p <= session_.Points.PointCount(); ++p) {
                    const PointXYZ& q = session_.Points[p];
                    above_a_point =
                        above_a_point || e.coords == std::vector<double>{q.X, q.Y + offset, q.Z};
                }
                EXPECT_TRUE(above_a_point) << e.text;
            }
        }
    }
}

TEST_F(GenerateRunTest, FailedConnectionShowsBothMessagesAndReadsNothing) {
    // Given no answer to attach, unlike the fixture's system, so the search for an application
    // fails.
    RecordingSystem nothing;
    EXPECT_EQ(GenerateRun(session_, inputs_, ui_, nothing), RunOutcome::kNotConnected);
    EXPECT_THAT(ui_.events, ElementsAre("busy", kCadMissing, "default pointer",
                                        "message: Cannot connect AutoCAD"));
    EXPECT_EQ(session_.Points.PointCount(), 0);
    // Counts calls of every kind, which pins the length of the whole search; a change in what the
    // search tries changes this number. No run end follows, because nothing was connected.
    EXPECT_EQ(nothing.CallCount(CallKind::kAnyCall), 54);
    EXPECT_TRUE(nothing.RunEnds().empty());
}

TEST_F(GenerateRunTest, ApplicationOfAnEarlierRunGoesOnAndEveryRunDrawsAgain) {
    ASSERT_EQ(Run(), RunOutcome::kFinished);
    const int64_t first = system_.EntityCount();
    const size_t first_log = system_.Calls().size();
    // From here on attaching fails, so the second run can finish only by going on with the
    // application that the session kept.
    system_.FailCall(CallKind::kAttach);
    ui_.events.clear();
    EXPECT_EQ(Run(), RunOutcome::kFinished);
    EXPECT_THAT(ui_.events, ElementsAre("busy", kCount, "default pointer", "message: Finished"));
    // The second run neither removes nor reuses what the first one drew.
    EXPECT_EQ(system_.EntityCount(), 2 * first);
    EXPECT_EQ(system_.CallCount(CallKind::kAdd), 8);  // the second run found every layer
    EXPECT_EQ(Phases(system_, first_log).front(), "connect");
}

TEST_F(GenerateRunTest, StageErrorsEndTheRunWithTheirDescription) {
    struct Case {
        const char* name;
        std::function<void(RecordingSystem&, RunInputs&)> setup;
        std::string error;
        std::vector<std::string> phases;
    };
    const std::string missing = (dir_ / "missing.csv").string();
    const std::vector<Case> cases{
        {"missing file",
         [&missing](RecordingSystem&, RunInputs& in) { in.csv_path = missing; },
         "cannot open \"" + missing + "\": No such file or directory",
         {"connect", "ended failed"}},
        {"unreadable document",
         [](RecordingSystem& s, RunInputs&) { s.FailCall(CallKind::kActiveDocument); },
         "no CAD document is open",
         {"connect", "ended failed"}},
        {"refused point",
         [](RecordingSystem& s, RunInputs&) { s.FailCall(CallKind::kAddPoint, 3); },
         "the CAD application refused AddPoint",
         {"connect", "layers", "contours", "CONTOUR_TEXT", "POINT", "refused entity",
          "ended failed"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new session and system for each case keep a set-up failure or a kept connection from
        // reaching the next case.
        Session session;
        RunInputs inputs = inputs_;
        testing::RecordingUi ui;
        RecordingSystem system;
        system.AnswerAttach("AutoCAD.Application");
        k.setup(system, inputs);
        EXPECT_EQ(GenerateRun(session, inputs, ui, system), RunOutcome::kFailed);
        ASSERT_GE(ui.events.size(), 3u);
        EXPECT_EQ(ui.events.front(), "busy");
        // The pointer is restored before the error is shown, so the user never reads the message
        // under a busy pointer.
        EXPECT_EQ(ui.events[ui.events.size() - 2], "default pointer");
        EXPECT_THAT(ui.events.back(), HasSubstr("error: " + k.error));
        EXPECT_FALSE(ui.busy);
        EXPECT_THAT(Phases(system), ElementsAreArray(k.phases));
    }
}

TEST_F(GenerateRunTest, DocumentClosedSinceTheLastRunFailsAtTheFirstEntity) {
    ASSERT_EQ(Run(), RunOutcome::kFinished);
    const size_t from = system_.Calls().size();
    // The session still holds the document from the first run, and reading the points does not
    // touch it, so the count is reported before the run fails.
    system_.CloseDocument();
    ui_.events.clear();
    EXPECT_EQ(Run(), RunOutcome::kFailed);
    // The old document is kept, its layers are passed over, and its first entity fails.
    EXPECT_THAT(ui_.events, ElementsAre("busy", kCount, "default pointer",
                                        "error: the CAD document is closed"));
    EXPECT_THAT(Phases(system_, from),
                ElementsAre("connect", "layers", "refused entity", "ended failed"));
}

TEST_F(GenerateRunTest, HookEndsTheRunQuietlyAfterItsStage) {
    struct Case {
        Stage stage;
        std::vector<std::string> phases;
    };
    inputs_.tin_checked = true;
    // Stopping at kTin leaves no TIN in the drawing although it was asked for, because the hook
    // runs before the triangulation is drawn; by kSegments it is there. A stopped run is ended as
    // ok and shows neither "Finished" nor an error.
    for (const Case& k :
         {Case{Stage::kPoints, {"connect", "ended ok"}}, Case{Stage::kTin, {"connect", "ended ok"}},
          Case{Stage::kSegments, {"connect", "TIN", "ended ok"}},
          Case{Stage::kSmoothed, {"connect", "TIN", "ended ok"}}}) {
        SCOPED_TRACE(static_cast<int>(k.stage));
        const size_t from = system_.Calls().size();
        ui_.events.clear();
        RunHooks hooks;
        // False for the case's own stage only, so the earlier stages pass and the run stops
        // exactly there.
        hooks.after_stage = [&k](Stage s) { return s != k.stage; };
        EXPECT_EQ(Run(hooks), RunOutcome::kStopped);
        EXPECT_THAT(ui_.events, ElementsAre("busy", kCount, "default pointer"));
        EXPECT_THAT(Phases(system_, from), ElementsAreArray(k.phases));
    }
}

TEST_F(GenerateRunTest, ForeignExceptionsGetADescriptionNamingTheStage) {
    struct Case {
        Stage stage;
        std::function<void()> raise;
        const char* error;
    };
    // The three kinds of exception are described differently: running out of memory has its own
    // wording, a standard exception adds its what() text, and anything else, such as a thrown int,
    // is only called unexpected. The hook throws while its stage still counts as current, so that
    // stage is the one named.
    const Case cases[] = {
        {Stage::kJoined, [] { throw std::bad_alloc(); },
         "error: out of memory while joining contours"},
        {Stage::kTin, [] { throw std::length_error("vector::reserve"); },
         "error: error while triangulating: vector::reserve"},
        {Stage::kPoints, [] { throw 42; }, "error: unexpected error while reading the points"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.error);
        ui_.events.clear();
        RunHooks hooks;
        hooks.after_stage = [&k](Stage s) {
            if (s == k.stage) k.raise();
            return true;
        };
        EXPECT_EQ(Run(hooks), RunOutcome::kFailed);
        EXPECT_THAT(ui_.events, ElementsAre("busy", kCount, "default pointer", k.error));
        EXPECT_TRUE(system_.RunEnds().back().failed);
    }
}

// Everything may be drawn and the run still fails, if the application refuses to end it. The
// refusal takes the place of "Finished", or is appended after a semicolon when the run already has
// an error, so the first cause stays in front.
TEST_F(GenerateRunTest, FailingRunEndReplacesFinishedOrJoinsTheRunsError) {
    system_.FailCall(CallKind::kRunEnded);
    EXPECT_EQ(Run(), RunOutcome::kFailed);
    ASSERT_EQ(ui_.events.size(), 4u);
    EXPECT_EQ(ui_.events[2], "default pointer");
    EXPECT_THAT(ui_.events[3], HasSubstr("error: the CAD application refused RunEnded"));
    // A refused end is not tried again.
    EXPECT_EQ(system_.CallCount(CallKind::kRunEnded), 1);

    ui_.events.clear();
    inputs_.interval_text = "abc";
    EXPECT_EQ(Run(), RunOutcome::kFailed);
    ASSERT_EQ(ui_.events.size(), 4u);
    EXPECT_THAT(ui_.events[3], HasSubstr("error: contour interval \"abc\" is not a number; the CAD "
                                         "application refused RunEnded"));
}

// Extra outputs are written before the application keeps the drawing and put in place after it
// did, in the run's commit; when either step fails, or the run read no point, no output is kept
// and nothing of them is left.
TEST_F(GenerateRunTest, ExtraOutputsAreKeptOnlyWithTheDrawing) {
    // Logs each step with the number of runs ended so far, which makes the order readable: "ends
    // 0" is before the application kept the drawing and "ends 1" after it. The log and system
    // pointers must be set before the run, and the object must outlive it, because the commit
    // callback captures this.
    struct LoggedOutputs : RunOutputs {
        std::vector<std::string>* log = nullptr;
        RecordingSystem* system = nullptr;
        std::string path;
        bool fail_prepare = false;
        const char* StepName() const override { return "writing the extras"; }
        void Prepare(const RunResults& results, files::OutputCommit& commit) override {
            // The comparison turns into 1 or 0 in the log, telling whether the results held
            // polylines.
            log->push_back("prepare " + std::to_string(results.polylines.size() > 0) + " ends " +
                           std::to_string(system->RunEnds().size()));
            files::OutputOptions options;
            options.names.failure = "cannot write the extras";
            options.names.shown_path = path;
            files::Output& output = commit.Add(path, std::move(options));
            // 7 is the length of the text with its newline.
            output.Open().Write("extras\n", 7);
            output.Finish();
            output.on_committed = [this](const std::vector<std::string>&) {
                log->push_back("commit ends " + std::to_string(system->RunEnds().size()));
            };
            // Throws only after the output was written and finished, so the case shows that even a
            // complete output is discarded.
            if (fail_prepare) throw Error("no room for the extras");
        }
    };
    struct Case {
        const char* name;
        bool fail_prepare;
        bool fail_run_end;
        bool no_points;
        std::vector<std::string> log;
        const char* last_event;
        int64_t run_ends;  // RunEnded calls
    };
    // When Prepare throws, RunEnded is not called at all. With no point read the run still
    // finishes and ends normally, but its output is dropped, so the log lacks the commit entry.
    const Case cases[] = {
        {"both kept",
         false,
         false,
         false,
         {"prepare 1 ends 0", "commit ends 1"},
         "message: Finished",
         1},
        {"outputs fail",
         true,
         false,
         false,
         {"prepare 1 ends 0"},
         "error: no room for the extras",
         0},
        {"drawing not kept",
         false,
         true,
         false,
         {"prepare 1 ends 0"},
         "error: the CAD application refused RunEnded",
         1},
        {"no point read", false, false, true, {"prepare 0 ends 0"}, "message: Finished", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSystem system;
        system.AnswerAttach("AutoCAD.Application");
        if (c.fail_run_end) system.FailCall(CallKind::kRunEnded);
        testing::RecordingUi ui;
        std::vector<std::string> log;
        LoggedOutputs outputs;
        outputs.log = &log;
        outputs.system = &system;
        outputs.fail_prepare = c.fail_prepare;
        testing::ScratchFolder extras;
        outputs.path = extras.File("extras.txt");
        RunHooks hooks;
        hooks.outputs = &outputs;
        std::vector<std::string> steps;
        hooks.on_stage = [&steps](std::string_view what, int step, int count) {
            steps.push_back(std::string(what) + " " + std::to_string(step) + "/" +
                            std::to_string(count));
        };
        Session session;
        RunInputs inputs = inputs_;
        if (c.no_points) inputs.csv_path = folder_.Write("header-only.csv", "X,Y,Z\r\n");
        const RunOutcome outcome = GenerateRun(session, inputs, ui, system, hooks);
        EXPECT_EQ(outcome,
                  c.fail_prepare || c.fail_run_end ? RunOutcome::kFailed : RunOutcome::kFinished);
        EXPECT_EQ(log, c.log);
        EXPECT_THAT(ui.events.back(), HasSubstr(c.last_event));
        EXPECT_EQ(system.CallCount(CallKind::kRunEnded), c.run_ends);
        // Two log entries mean that the commit took place, and only then may the file exist.
        // Comparing the whole folder also catches a temporary file left behind.
        EXPECT_EQ(extras.Entries(), c.log.size() == 2 ? std::vector<std::string>{"extras.txt"}
                                                      : std::vector<std::string>{});
        // The step is announced before Prepare runs, so it appears even in the case where Prepare
        // throws; the final step is then never reached.
        EXPECT_THAT(steps, ::testing::Contains("writing the extras 11/12"));
        if (!c.fail_prepare) {
            EXPECT_EQ(steps.back(), "ending the run 12/12");
        }
    }
}

}  // namespace
}  // namespace morvex
