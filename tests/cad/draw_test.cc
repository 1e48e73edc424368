#include "cad/draw.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "cad/recording.h"
#include "support/error_of.h"
#include "support/synthetic.h"
#include "util/error.h"

namespace morvex::cad {
namespace {

using ::testing::ElementsAre;
using testing::ErrorOf;

// The elevation comes first, then the vertices, so that a polyline fits on one line in the tests
// below.
ContourPolyline Line(double z, std::vector<Vertex2D> pts) { return {z, std::move(pts)}; }

// Both stages draw into one document, so the entity numbers run on: the texts are #3 and #4. A
// text stands its own height above its point (20 + 1.5 = 21.5) and shows two decimals, 5.6 as
// "5.60".
TEST(DrawPoints, PointAndElevationTextPerPoint) {
    RecordingSystem system;
    PointStore points;
    testing::FillStore(points, {{10, 20, 5.6}, {-1.5, 2, 0}});
    points.Resize(5);  // entries beyond PointCount (super vertices) are not drawn
    DrawPoints(points, system.document().get());
    DrawPointElevations(points, 1.5, system.document().get());
    EXPECT_THAT(system.LogLines(),
                ElementsAre("ModelSpace", "AddPoint #1 (10, 20, 5.6)", "SetLayer #1 POINT",
                            "ModelSpace", "AddPoint #2 (-1.5, 2, 0)", "SetLayer #2 POINT",
                            "ModelSpace", "AddText #3 \"5.60\" (10, 21.5, 5.6) 1.5",
                            "SetLayer #3 POINT_ELEV", "ModelSpace",
                            "AddText #4 \"0.00\" (-1.5, 3.5, 0) 1.5", "SetLayer #4 POINT_ELEV"));
}

TEST(DrawTIN, ThreeLinesPerTriangleAtZeroElevationBeforeAnyLayerExists) {
    //  3 ---- 4
    //  | \    |     triangles (1, 2, 3) and (2, 4, 3) share the edge 2-3
    //  1 ---- 2
    RecordingSystem system;
    PointStore points;
    // The elevations differ from 0 on purpose: the zeros in the expected lines then prove that the
    // store's elevations are not used.
    testing::FillStore(points, {{0, 0, 7}, {10, 0, 8}, {0, 10, 9}, {10, 10, 6}});
    TinState tin;
    tin.Triangles = {{1, 2, 3}, {2, 4, 3}};
    DrawTIN(points, tin, system.document().get());
    // Shared edges are not merged: 2-3 appears twice, as #2 from the first triangle and, in the
    // other direction, as #6 from the second.
    EXPECT_THAT(system.LogLines(),
                ElementsAre("ModelSpace", "AddLine #1 (0, 0, 0) (10, 0, 0)", "SetLayer #1 TIN",
                            "ModelSpace", "AddLine #2 (10, 0, 0) (0, 10, 0)", "SetLayer #2 TIN",
                            "ModelSpace", "AddLine #3 (0, 10, 0) (0, 0, 0)", "SetLayer #3 TIN",
                            "ModelSpace", "AddLine #4 (10, 0, 0) (10, 10, 0)", "SetLayer #4 TIN",
                            "ModelSpace", "AddLine #5 (10, 10, 0) (0, 10, 0)", "SetLayer #5 TIN",
                            "ModelSpace", "AddLine #6 (0, 10, 0) (10, 0, 0)", "SetLayer #6 TIN"));
    // DrawTIN only names the layer on its lines; it does not create it.
    EXPECT_EQ(system.FindLayer("TIN"), nullptr);
}

TEST(DrawContours, LayersFirstThenEachPolylineAtItsElevation) {
    RecordingSystem system;
    // With a major interval of 5, level 10 is a major contour and 11 a minor one. The ring repeats
    // its first vertex, and no SetClosed call is expected for it.
    const std::vector<ContourPolyline> polylines{
        Line(10, {{0, 0}, {1, 0.5}, {2, 0}}),
        Line(11, {{5, 5}, {6, 6}, {5, 7}, {5, 5}}),  // closed ring: still never closed
    };
    DrawContours(polylines, 5, system.document().get());
    const auto log = system.LogLines();
    // Eight layers take 32 entries and two polylines 8 more, 40 in all. Entry 31 is thus the last
    // of the layer table and entry 32 the first of the drawing.
    ASSERT_EQ(log.size(), 8u * 4u + 2u * 4u);  // Layers, Item, Add, SetColor per layer
    EXPECT_EQ(log[0], "Layers");
    EXPECT_EQ(log[31], "SetColor BOUNDARY 6");
    EXPECT_THAT(std::vector<std::string>(log.begin() + 32, log.end()),
                ElementsAre("ModelSpace", "AddLightWeightPolyline #1 [0, 0, 1, 0.5, 2, 0]",
                            "SetElevation #1 10", "SetLayer #1 MAJOR_CONTOUR", "ModelSpace",
                            "AddLightWeightPolyline #2 [5, 5, 6, 6, 5, 7, 5, 5]",
                            "SetElevation #2 11", "SetLayer #2 MINOR_CONTOUR"));
}

// With strings, the table gains BREAKLINE after BOUNDARY; without, it is the table of old.
TEST(DrawContours, TheBreaklineLayerComesOnlyWithStrings) {
    for (const bool with_strings : {false, true}) {
        SCOPED_TRACE(with_strings ? "with strings" : "without strings");
        RecordingSystem system;
        DrawContours({Line(10, {{0, 0}, {1, 0}})}, 5, system.document().get(),
                     MajorRule::kRoundedInterval, with_strings);
        const auto log = system.LogLines();
        // The layer table takes 36 entries with strings and 32 without; the one polyline adds 4.
        // BOUNDARY ends at entry 31 either way, which shows that BREAKLINE is appended and shifts
        // no earlier layer.
        const size_t layer_calls = (with_strings ? 9u : 8u) * 4u;
        ASSERT_EQ(log.size(), layer_calls + 4u);
        EXPECT_EQ(log[31], "SetColor BOUNDARY 6");
        if (with_strings) {
            // The failed Item lookup is the normal path for a layer that does not exist yet: it
            // leads to Add, not to an error.
            EXPECT_THAT(std::vector<std::string>(log.begin() + 32, log.begin() + 36),
                        ElementsAre("Layers", "Item BREAKLINE -> error", "Add BREAKLINE",
                                    "SetColor BREAKLINE 30"));
        } else {
            EXPECT_EQ(system.FindLayer("BREAKLINE"), nullptr);
        }
        EXPECT_EQ(log[layer_calls], "ModelSpace");
    }
}

// Three strings over five points, drawn from their store entries in joining order:
//
//   4 ------ 3        breakline 1-2-5 (open), boundary 1-2-3-4 (closed), hole 5-3-2 (closed)
//   |        |
//   |    5   |
//   1 ------ 2
TEST(DrawStrings, EachStringAThreeDPolylineOnItsLayerInListOrder) {
    RecordingSystem system;
    PointStore points;
    testing::FillStore(points,
                       {{0, 0, 10}, {20, 0, 11.5}, {20, 20, 12}, {0, 20, 9.25}, {10, 10, -0.5}});
    const std::vector<PointString> strings{
        {CodeKind::kBreakline, "KERB1", {1, 2, 5}, false},
        {CodeKind::kBoundary, "BDY", {1, 2, 3, 4}, true},
        {CodeKind::kHole, "POND", {5, 3, 2}, true},
    };
    DrawStrings(points, strings, system.document().get());
    // Each vertex carries its own elevation from the store. A closed string lists its points once
    // and is closed by SetClosed, so the boundary has four vertices, not five. The hole goes on
    // the BOUNDARY layer, and the open breakline gets no SetClosed call.
    EXPECT_THAT(system.LogLines(),
                ElementsAre("ModelSpace", "Add3DPoly #1 [0, 0, 10, 20, 0, 11.5, 10, 10, -0.5]",
                            "SetLayer #1 BREAKLINE", "ModelSpace",
                            "Add3DPoly #2 [0, 0, 10, 20, 0, 11.5, 20, 20, 12, 0, 20, 9.25]",
                            "SetClosed #2 true", "SetLayer #2 BOUNDARY", "ModelSpace",
                            "Add3DPoly #3 [10, 10, -0.5, 20, 20, 12, 20, 0, 11.5]",
                            "SetClosed #3 true", "SetLayer #3 BOUNDARY"));
    ASSERT_EQ(system.Entities().size(), 3u);
    EXPECT_FALSE(system.Entities()[0].closed);
    EXPECT_TRUE(system.Entities()[2].closed);
    EXPECT_EQ(system.Entities()[2].kind, EntityKind::kPolyline3D);
}

TEST(DrawStrings, NoStringsDrawNothingAndARefusedPolylineEndsTheStage) {
    RecordingSystem system;
    PointStore points;
    testing::FillStore(points, {{0, 0, 1}, {1, 0, 2}, {1, 1, 3}});
    DrawStrings(points, {}, system.document().get());
    // An empty list makes no call at all, not even ModelSpace.
    EXPECT_EQ(system.CallCount(CallKind::kAnyCall), 0);

    // The second string is refused. An open string takes three calls (ModelSpace, Add3DPoly,
    // SetLayer), so the refused one is call 3 + 2 = 5, the number in the message.
    system.FailCall(CallKind::kAdd3DPoly, 2);
    const std::vector<PointString> strings{{CodeKind::kBreakline, "A", {1, 2}, false},
                                           {CodeKind::kBreakline, "B", {2, 3}, false},
                                           {CodeKind::kBreakline, "C", {3, 1}, false}};
    EXPECT_EQ(ErrorOf([&] { DrawStrings(points, strings, system.document().get()); }),
              "the CAD application refused Add3DPoly (call 5)");
    // The refused call ends the log, so string C was not tried; string A stays in the drawing,
    // already on its layer.
    EXPECT_EQ(system.LogLines().back(), "Add3DPoly [1, 0, 2, 1, 1, 3] -> error");
    ASSERT_EQ(system.Entities().size(), 1u);
    EXPECT_EQ(system.Entities()[0].layer, "BREAKLINE");
    EXPECT_EQ(ErrorOf([&] { DrawStrings(points, strings, nullptr); }), "no CAD document is open");
}

TEST(DrawContours, NoPolylinesStillAppliesTheLayerTable) {
    RecordingSystem system;
    // The interval is looked at only when a polyline needs its layer, so 0 raises no error here,
    // while the eight layers are still made.
    DrawContours({}, 0.0, system.document().get());  // no polyline: no division by zero
    EXPECT_EQ(system.CallCount(CallKind::kLayers), 8);
    EXPECT_EQ(system.EntityCount(), 0);
    DrawPoints(PointStore{}, system.document().get());
    DrawTIN(PointStore{}, TinState{}, system.document().get());
    // The count covers the whole test: neither the empty contour list nor the empty store and TIN
    // asked for the model space.
    EXPECT_EQ(system.CallCount(CallKind::kModelSpace), 0);
}

// The sum of ten tenths, one unit in the last place below 1.
double TenTenths() {
    // 0.1 has no exact binary form, so the sum is 0.9999999999999999, whereas 10 * 0.1 gives
    // exactly 1.
    double sum = 0.0;
    for (int k = 0; k < 10; ++k) sum += 0.1;
    return sum;
}

TEST(ContourLayer, WholeMultiplesOfTheRoundedMajorInterval) {
    struct Case {
        double z;
        double major;
        bool on_major;
    };
    // The level is not rounded: 9.5 would otherwise become 10 and count as major for 2. The
    // interval is, with halves going to the even number, so 2.5 acts as 2 and level 5 is minor.
    // Its sign does not matter. A tiny error in the level is forgiven (TenTenths counts as 1), but
    // 1.00001 is not, and a level that is not a number is minor.
    const Case cases[] = {
        {10, 2, true},
        {10.5, 2, false},
        {9.5, 2, false},
        {110.5, 2, false},
        {111, 2, false},
        {112, 2, true},
        {10, 5, true},
        {10.5, 5, false},
        {9.5, 5, false},
        {12.5, 5, false},
        {-10, 5, true},
        {-3, 5, false},
        {10, -5, true},
        {-10, -5, true},
        {-10, 1, true},
        {0.1 + 0.1 + 0.1 + 0.7, 1, true},
        {TenTenths(), 1, true},  // a level accumulated by repeated addition
        {1.00001, 1, false},
        {0.5, 1, false},
        {12, 2.5, true},  // 2.5 rounds to 2
        {4, 2.5, true},
        {5, 2.5, false},
        {7, 0.6, true},  // 0.6 rounds to 1: only whole metres are major
        {7.5, 0.6, false},
        {-7.3, 0.6, false},
        {0, 5, true},
        {3e9, 2, true},  // no longer rounded into 32 bits first
        {3e9 + 1, 2, false},
        {-2147483648.0, -1, true},
        {2147483647.4, 1, false},
        {std::numeric_limits<double>::quiet_NaN(), 5, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << "z " << k.z << " major " << k.major);
        // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(ContourLayer(k.z, k.major), k.on_major ? "MAJOR_CONTOUR" : "MINOR_CONTOUR");
    }
}

TEST(ContourLayer, MajorIntervalThatDoesNotRoundIntoThirtyTwoBitsOrRoundsToZero) {
    struct Case {
        double z;
        double major;
        const char* error;
    };
    // -2147483648.6 rounds to -2147483649, one below the lowest 32-bit integer. Both 0.5 and -0.5
    // round to 0, the even neighbour. The messages quote the interval as given, not as rounded,
    // and a bad interval is reported whatever the level, even for 3e9.
    const Case cases[] = {
        {10, 1e10, "overflow: major contour interval 1e+10 does not fit in a 32-bit integer"},
        {10, -2147483648.6,
         "overflow: major contour interval -2147483648.6 does not fit in a 32-bit integer"},
        {3e9, 0.4, "major contour interval \"0.4\" rounds to 0"},
        {10, 0.4, "major contour interval \"0.4\" rounds to 0"},
        {10, 0.5, "major contour interval \"0.5\" rounds to 0"},
        {10, -0.5, "major contour interval \"-0.5\" rounds to 0"},
        {10, 0, "major contour interval \"0\" rounds to 0"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.error);
        EXPECT_EQ(ErrorOf([&] { ContourLayer(k.z, k.major); }), k.error);
    }
}

// The map style's rule: multiples of the interval as typed, not rounded.
TEST(ContourLayer, WholeMultiplesOfTheTypedMajorInterval) {
    struct Case {
        double z;
        double major;
        bool on_major;
    };
    // Several rows come out differently under the rounded rule: for 2.5 it would make level 2
    // major and 2.5 minor. An interval of 0.4, which that rule refuses, works here, as 12 is 30
    // times 0.4. Small floating-point errors are forgiven here too, but 1.000001 is too far from 2
    // times 0.5.
    const Case cases[] = {
        {0, 2.5, true},         {2.5, 2.5, true},   {5, 2.5, true},
        {7.5, 2.5, true},       {4, 2.5, false},    {2, 2.5, false},
        {-2.5, 2.5, true},      {-3, 2.5, false},   {110.5, 0.5, true},
        {110.25, 0.5, false},   {3, 0.5, true},     {0.5, 0.5, true},
        {12, 0.4, true},        {12.2, 0.4, false}, {10, 5, true},
        {12.5, 5, false},       {7.5, -2.5, true},  {TenTenths() * 0.5, 0.5, true},
        {0.1 + 0.2, 0.1, true},  // 3.0000000000000004 tenths
        {1.000001, 0.5, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << "z " << k.z << " major " << k.major);
        EXPECT_STREQ(ContourLayer(k.z, k.major, MajorRule::kTypedInterval),
                     k.on_major ? "MAJOR_CONTOUR" : "MINOR_CONTOUR");
    }
    // Without rounding only 0 itself is refused here, in different words from the rounded rule.
    EXPECT_EQ(ErrorOf([] { ContourLayer(10, 0, MajorRule::kTypedInterval); }),
              "major contour interval \"0\" must not be 0");
    // The rule reaches every polyline DrawContours draws.
    RecordingSystem system;
    // These two levels tell the rules apart: the default rule rounds 2.5 to 2 and would swap the
    // two layers.
    DrawContours({Line(2.5, {{0, 0}, {1, 0}}), Line(2, {{0, 1}, {1, 1}})}, 2.5,
                 system.document().get(), MajorRule::kTypedInterval);
    ASSERT_EQ(system.Entities().size(), 2u);
    EXPECT_EQ(system.Entities()[0].layer, "MAJOR_CONTOUR");
    EXPECT_EQ(system.Entities()[1].layer, "MINOR_CONTOUR");
}

TEST(DrawContours, ZeroMajorFailsAfterTheFirstPolylineAndItsElevation) {
    RecordingSystem system;
    const std::vector<ContourPolyline> polylines{Line(10, {{0, 0}, {1, 0}}),
                                                 Line(11, {{0, 1}, {1, 1}})};
    EXPECT_EQ(ErrorOf([&] { DrawContours(polylines, 0.4, system.document().get()); }),
              "major contour interval \"0.4\" rounds to 0");
    // All eight layers were set up before the interval was found to be unusable.
    EXPECT_EQ(system.CallCount(CallKind::kSetColor), 8);
    const auto log = system.LogLines();
    // The layer is chosen after the elevation is set, so the first polyline stays in the drawing
    // without a SetLayer call, and the second is not begun.
    EXPECT_THAT(
        std::vector<std::string>(log.end() - 3, log.end()),
        ElementsAre("ModelSpace", "AddLightWeightPolyline #1 [0, 0, 1, 0]", "SetElevation #1 10"));
}

TEST(DrawContours, MissingOrClosedDocumentFailsAtTheFirstEntity) {
    const std::vector<ContourPolyline> polylines{Line(10, {{0, 0}, {1, 0}})};
    EXPECT_EQ(ErrorOf([&] { DrawContours(polylines, 5, nullptr); }), "no CAD document is open");
    RecordingSystem system;
    system.CloseDocument();
    EXPECT_EQ(ErrorOf([&] { DrawContours(polylines, 5, system.document().get()); }),
              "the CAD document is closed");
    EXPECT_EQ(system.LogLines().back(), "ModelSpace -> error");
    // The layer stage went through all eight layers without ending the drawing; the closed
    // document surfaces only when the first polyline asks for the model space.
    EXPECT_EQ(system.CallCount(CallKind::kLayers), 8);
}

TEST(DrawPoints, RefusedEntityCallEndsTheStageAndKeepsWhatWasDrawn) {
    RecordingSystem system;
    // The first text takes ModelSpace, AddText and SetLayer, so the second AddText is call 5. Its
    // message also quotes the refused text, "2.00".
    system.FailCall(CallKind::kAddText, 2);
    PointStore points;
    testing::FillStore(points, {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}});
    EXPECT_EQ(ErrorOf([&] { DrawPointElevations(points, 1.5, system.document().get()); }),
              "the CAD application refused AddText \"2.00\" (call 5)");
    // Nothing is rolled back: the first text remains, on its layer.
    EXPECT_EQ(system.EntityCount(), 1);
    EXPECT_EQ(system.Entities()[0].layer, "POINT_ELEV");
}

TEST(ZoomAll, FitsTheView) {
    RecordingSystem system;
    // Zooming goes through the application, not through a document as the drawing functions do.
    ZoomAll(*system.application());
    EXPECT_THAT(system.LogLines(), ElementsAre("ZoomExtents"));
}

}  // namespace
}  // namespace morvex::cad
