#include "label/label_contours.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "cad/recording.h"
#include "util/error.h"

namespace morvex {
namespace {

using cad::CallKind;
using cad::RecordedEntity;
using cad::RecordingSystem;
using ::testing::ElementsAre;

struct Label {
    double x;
    double y;
    int16_t alignment;
};

// Labels `polylines` into the recording's document.
void Labelled(RecordingSystem& system, const std::vector<ContourPolyline>& polylines,
              bool end_labels, double height = 1.1) {
    LabelContours(polylines, height, end_labels, system.document().get());
}

// Compares in creation order, so `expected` lists the middle label first, then the side labels,
// then the end labels.
void ExpectLabels(const RecordingSystem& system, const std::vector<Label>& expected, double z,
                  double rotation) {
    // Stops on a count mismatch, since the loop indexes both lists with the same i.
    ASSERT_EQ(system.Entities().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "label " << i + 1);
        const RecordedEntity& e = system.Entities()[i];
        ASSERT_EQ(e.coords.size(), 3u);
        EXPECT_NEAR(e.coords[0], expected[i].x, 1e-12);
        EXPECT_NEAR(e.coords[1], expected[i].y, 1e-12);
        EXPECT_EQ(e.coords[2], z);
        EXPECT_EQ(e.alignment, expected[i].alignment);
        EXPECT_EQ(e.alignment_point, (cad::Point3{e.coords[0], e.coords[1], e.coords[2]}));
        EXPECT_EQ(e.rotation, rotation);
        EXPECT_EQ(e.layer, "CONTOUR_TEXT");
        EXPECT_EQ(e.updates, 1);
    }
}

TEST(LabelContours, OpenLineGetsMiddleSideAndEndLabels) {
    const std::vector<ContourPolyline> line{{5, {{0, 0}, {10, 0}}}};
    {
        SCOPED_TRACE("without end labels");
        RecordingSystem system;
        Labelled(system, line, false);
        // On a length of 10 the labels sit at fractions 0.5, 0.15 and 0.85, giving 5, 1.5 and 8.5.
        // Alignment 11 goes with the start side, 9 with the far side.
        ExpectLabels(system, {{5, 0, 10}, {1.5, 0, 11}, {8.5, 0, 9}}, 5, 0);
    }
    {
        SCOPED_TRACE("with end labels");
        RecordingSystem system;
        Labelled(system, line, true);
        // End labels follow the other three, at fractions 0.02 and 0.98 of the length: 0.2 and
        // 9.8.
        ExpectLabels(system, {{5, 0, 10}, {1.5, 0, 11}, {8.5, 0, 9}, {0.2, 0, 11}, {9.8, 0, 9}}, 5,
                     0);
        for (const auto& e : system.Entities()) EXPECT_EQ(e.text, "5.00");
    }
}

TEST(LabelContours, CallsOfOneLabelComeInOrder) {
    RecordingSystem system;
    Labelled(system, {{9.5, {{0, 0}, {10, 0}}}}, false, 2);
    const auto log = system.LogLines();
    // Three labels of seven calls each, so the second label's calls begin at index 7.
    ASSERT_EQ(log.size(), 3u * 7u);
    EXPECT_EQ(log[7], "ModelSpace");
    EXPECT_EQ(log[8], "AddText #2 \"9.50\" (1.5, 0, 9.5) 2");
    EXPECT_THAT(std::vector<std::string>(log.begin(), log.begin() + 7),
                ElementsAre("ModelSpace", "AddText #1 \"9.50\" (5, 0, 9.5) 2", "SetAlignment #1 10",
                            "SetTextAlignmentPoint #1 (5, 0, 9.5)", "SetRotation #1 0",
                            "SetLayer #1 CONTOUR_TEXT", "Update #1"));
}

TEST(LabelContours, ReversedLineIsTurnedAroundButKeepsItsAlignments) {
    RecordingSystem system;
    Labelled(system, {{5, {{10, 0}, {0, 0}}}}, true);
    // The direction is the short pi, folded by the short half turn: 3.14159265358979 -
    // 3.14159265359 is -2.1e-13, a tiny negative angle (the constants' doubles make it
    // -2.1005419625907962e-13), and the labels read left to right.
    ExpectLabels(system, {{5, 0, 10}, {8.5, 0, 11}, {1.5, 0, 9}, {9.8, 0, 11}, {0.2, 0, 9}}, 5,
                 -2.1005419625907962e-13);
}

TEST(LabelContours, VerticalLinesSwapSideAlignmentsGoingDown) {
    struct Case {
        const char* name;
        std::vector<Vertex2D> pts;
        int16_t start_alignment;
        int16_t end_alignment;
    };
    const Case cases[] = {
        {"straight up", {{0, 0}, {0, 10}}, 11, 9},
        {"straight down", {{0, 10}, {0, 0}}, 9, 11},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RecordingSystem system;
        Labelled(system, {{3, k.pts}}, false);
        ASSERT_EQ(system.Entities().size(), 3u);
        EXPECT_EQ(system.Entities()[1].alignment, k.start_alignment);
        EXPECT_EQ(system.Entities()[2].alignment, k.end_alignment);
    }
    // Up: half the short pi, 1.570796326794895, is above the limit 1.57079632679, folds to
    // -1.570796326795105 and back: a hair below a right angle. Down: -1.570796326794895 folds
    // once, to 1.570796326795105, a hair beyond a right angle.
    const double up = ReadableAngle(AngleOf(10, 0));
    EXPECT_EQ(up, 1.570796326794895);
    EXPECT_GT(std::cos(up), 0.0);
    const double down = ReadableAngle(AngleOf(-10, 0));
    EXPECT_EQ(down, 1.570796326795105);
    EXPECT_LT(std::cos(down), 0.0);
    EXPECT_EQ(AngleOf(0, 0), -1.570796326794895);
}

TEST(LabelContours, ClosedRingsGetOnlyTheMiddleLabel) {
    //  (0,4) +-----+ (4,4)
    //        |     |      perimeter 16: the middle lies opposite the start, at (4, 4)
    //  (0,0) +-----+ (4,0)
    for (const bool end_labels : {false, true}) {
        SCOPED_TRACE(end_labels);
        RecordingSystem system;
        Labelled(system, {{0, {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 0}}}}, end_labels);
        ASSERT_EQ(system.Entities().size(), 1u);
        EXPECT_EQ(system.Entities()[0].coords, (std::vector<double>{4, 4, 0}));
        EXPECT_EQ(system.Entities()[0].text, "0.00");
        EXPECT_EQ(system.Entities()[0].alignment, 10);
        // The window of piece 2 (4,0)-(4,4) runs from vertex 1 to vertex 5: a zero vector, whose
        // angle -1.570796326794895 folds to 1.570796326795105.
        EXPECT_EQ(system.Entities()[0].rotation, 1.570796326795105);
    }
}

TEST(LabelContours, PolylinesInIndexOrderAndNoneGivesNoText) {
    RecordingSystem system;
    Labelled(system, {}, true);
    // With no polylines, not even ModelSpace is asked for.
    EXPECT_EQ(system.CallCount(CallKind::kAnyCall), 0);
    // The second polyline returns to its start, so it counts as closed and adds one text where its
    // neighbours add three.
    Labelled(system, {{1, {{0, 0}, {1, 0}}}, {2, {{0, 0}, {1, 1}, {0, 0}}}, {3, {{0, 0}, {2, 0}}}},
             false);
    std::vector<std::string> texts;
    for (const auto& e : system.Entities()) texts.push_back(e.text);
    EXPECT_THAT(texts, ElementsAre("1.00", "1.00", "1.00", "2.00", "3.00", "3.00", "3.00"));
}

TEST(LabelContours, RefusedCallEndsTheStageKeepingEarlierLabels) {
    RecordingSystem system;
    // The second SetLayer belongs to the second label: seven calls for the first label plus six of
    // the second make it call 13.
    system.FailCall(CallKind::kSetLayer, 2);
    try {
        Labelled(system, {{5, {{0, 0}, {10, 0}}}}, false);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "the CAD application refused SetLayer \"CONTOUR_TEXT\" (call 13)");
    }
    // The second text was already added when its layer was refused, so it stays in the drawing
    // without an Update.
    EXPECT_EQ(system.Entities().size(), 2u);
    EXPECT_EQ(system.Entities()[1].updates, 0);
    EXPECT_THROW(LabelContours({{5, {{0, 0}, {1, 0}}}}, 1, false, nullptr), Error);
}

TEST(PlaceLabel, OtherModesLeaveTheAlignmentUnset) {
    RecordingSystem system;
    PlaceLabel({{5, {{0, 0}, {10, 0}}}}, 1, 0.5, 1, 3, system.document().get());
    // Skipping the alignment does not cut the sequence short: the label still gets its one Update.
    EXPECT_EQ(system.CallCount(CallKind::kSetAlignment), 0);
    EXPECT_EQ(system.CallCount(CallKind::kUpdate), 1);
}

TEST(PointAtFraction, TargetOnAVertexTakesThePieceEndingThere) {
    // Eight unit pieces; half the length is vertex 5. Piece 4 looks from vertex 1 to 7 (along
    // x); piece 5 would look from vertex 2 to 8, which bends up.
    const std::vector<ContourPolyline> p{
        {0, {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {6, 1}, {6, 2}}}};
    double x = -1, y = -1, angle = -1;
    PointAtFraction(p, 1, 0.5, x, y, angle);
    // Half of 8 is 4, reached exactly at the end of piece 4. Piece 5 would give atan(1/5), from
    // (1,0) to (6,1), instead of 0.
    EXPECT_EQ(x, 4);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(angle, 0);
}

TEST(PointAtFraction, DirectionWindowReachesThreeBackAndTwoBeyondThePiece) {
    // Vertices 2 and 8 are lifted off the x axis: piece 5 (4,0)-(5,0) looks from vertex 2 to
    // vertex 8, and a window one vertex wider or narrower would see a different direction.
    const std::vector<ContourPolyline> p{
        {0, {{0, 0}, {1, 0.5}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, -0.5}, {8, 0}, {9, 0}}}};
    double x = 0, y = 0, angle = 0;
    PointAtFraction(p, 1, 0.5, x, y, angle);
    EXPECT_DOUBLE_EQ(x, 4.5);
    EXPECT_EQ(y, 0);
    EXPECT_EQ(angle, -0.16514867741462683);  // atan(-1/6) = -0.165148677414626829...
    // Near the start the window is clipped to vertex 1: piece 1 looks from 1 to 4.
    PointAtFraction(p, 1, 0.02, x, y, angle);
    EXPECT_EQ(angle, 0);
    // Near the end it is clipped to the last vertex: piece 9 looks from 6 to 10.
    PointAtFraction(p, 1, 0.98, x, y, angle);
    EXPECT_EQ(angle, 0);
}

TEST(PointAtFraction, DegenerateLines) {
    double x = 7, y = 7, angle = 7;
    PointAtFraction({{0, {{3, 4}}}}, 1, 0.5, x, y, angle);
    EXPECT_EQ(x, 7);  // fewer than two vertices: nothing written
    EXPECT_EQ(y, 7);
    EXPECT_EQ(angle, 7);
    for (const double fraction : {0.02, 0.5, 0.98}) {
        SCOPED_TRACE(fraction);
        PointAtFraction({{0, {{3, 4}, {3, 4}, {3, 4}}}}, 1, fraction, x, y, angle);
        EXPECT_EQ(x, 3);
        EXPECT_EQ(y, 4);
        EXPECT_EQ(angle, -1.570796326794895);
    }
    EXPECT_FALSE(IsOpenPolyline({{0, {{3, 4}}}}, 1));
    EXPECT_FALSE(IsOpenPolyline({{0, {}}}, 1));
    EXPECT_TRUE(IsOpenPolyline({{0, {{0, 0}, {0.001, 0}}}}, 1));
    EXPECT_FALSE(IsOpenPolyline({{0, {{0, 0}, {0.0009, -0.0009}}}}, 1));
    EXPECT_THROW(PointAtFraction({{0, {{-1e200, 0}, {1e200, 0}}}}, 1, 0.5, x, y, angle), Error);
}

TEST(ReadableAngle, FoldsByTheShortHalfTurnWithStrictLimits) {
    struct Case {
        double angle;
        double expected;
    };
    // The limit is 1.57079632679 and the step 3.14159265359, both a little off pi/2 and pi.
    const Case cases[] = {
        {0, 0},
        {1.57079632679, 1.57079632679},
        {-1.57079632679, -1.57079632679},
        {2, -1.14159265359},
        {-2, 1.14159265359},
        {3.14159265358979, -2.1005419625907962e-13},
        {4.5, 1.35840734641},       // about 3pi/2 - a little: one fold is enough
        {4.8, 1.6584073464099998},  // beyond what AngleOf gives: one fold only (4.8 - 3.14...)
        {-1.6, 1.54159265359},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.angle);
        EXPECT_EQ(ReadableAngle(k.angle), k.expected);
    }
    // atan(1) = pi/4 = 0.785398163397448309...; plus the short pi for a direction to the west.
    EXPECT_EQ(AngleOf(1, 1), 0.7853981633974483);
    EXPECT_EQ(AngleOf(1, -1), 2.3561944901923417);
    EXPECT_EQ(AngleOf(-1, -1), 3.9269908169872383);
}

}  // namespace
}  // namespace morvex
