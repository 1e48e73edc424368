/*
 * Drives the recording CAD backend through the same object model the drawing code uses, then reads
 * back what it kept: the call log, the entities and the run ends. The calls go from application to
 * document to model space to entity, and each step on that path is a logged and counted call of
 * its own. The tests also cover calls refused by rule, a closed document, unknown layers, and
 * counting with the log and the entities switched off.
 */
#include "cad/recording.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/error_of.h"
#include "util/error.h"

namespace morvex::cad {
namespace {

using ::testing::ElementsAre;
using testing::ErrorOf;

// Draws one entity of each kind with every property set, through a fresh model-space fetch.
void DrawOneOfEach(Document& doc) {
    // Entities are numbered from 1 in the order they are made, so this point is #1, the text #2,
    // the line #3 and the polyline #4.
    doc.GetModelSpace().AddPoint({1, 2, 3}).SetLayer("POINT");
    TextEntity& text = doc.GetModelSpace().AddText("5.00", {0.5, -1, 5}, 1.1);
    text.SetAlignment(10);
    text.SetTextAlignmentPoint({0.5, -1, 5});
    text.SetRotation(-0.25);
    text.SetLayer("CONTOUR_TEXT");
    text.Update();
    doc.GetModelSpace().AddLine({0, 0, 0}, {1e6, 4.1e6, 0}).SetLayer("TIN");
    // Flat x, y pairs: the vertices (0, 0) and (10, 0.125). The height is set separately, through
    // the elevation.
    const std::vector<double> xy{0, 0, 10, 0.125};
    PolylineEntity& polyline = doc.GetModelSpace().AddLightWeightPolyline(xy);
    polyline.SetElevation(12.5);
    polyline.SetLayer("MINOR_CONTOUR");
}

TEST(RecordingSystem, LogsEveryCallWithItsArgumentsAndKeepsTheEntities) {
    RecordingSystem system;
    // Preparing the answer is not itself a call: the log checked below starts with the Attach
    // line.
    system.AnswerAttach("CAD.A");
    auto app = system.Attach("CAD.A");
    app->SetVisible(true);
    auto doc = app->ActiveDocument();
    doc->Layers().Add("TIN").SetColor(8);
    DrawOneOfEach(*doc);
    app->ZoomExtents();
    app->RunEnded({"site.csv", "", true});
    // Numbers are logged in their shorter form: 1e6 appears as 1e+06, while 4.1e6 stays 4100000
    // because the exponent form would be no shorter. Layer calls name the layer, entity calls the
    // entity number.
    EXPECT_THAT(
        system.LogLines(),
        ElementsAre("Attach CAD.A", "SetVisible true", "ActiveDocument", "Layers", "Add TIN",
                    "SetColor TIN 8", "ModelSpace", "AddPoint #1 (1, 2, 3)", "SetLayer #1 POINT",
                    "ModelSpace", "AddText #2 \"5.00\" (0.5, -1, 5) 1.1", "SetAlignment #2 10",
                    "SetTextAlignmentPoint #2 (0.5, -1, 5)", "SetRotation #2 -0.25",
                    "SetLayer #2 CONTOUR_TEXT", "Update #2", "ModelSpace",
                    "AddLine #3 (0, 0, 0) (1e+06, 4100000, 0)", "SetLayer #3 TIN", "ModelSpace",
                    "AddLightWeightPolyline #4 [0, 0, 10, 0.125]", "SetElevation #4 12.5",
                    "SetLayer #4 MINOR_CONTOUR", "ZoomExtents", "RunEnded \"site.csv\" failed"));
    // Stops the test on a wrong count, since the indexing below would run past the end. Entity #n
    // is at index n - 1, so the text, #2, is at 1.
    ASSERT_EQ(system.Entities().size(), 4u);
    const RecordedEntity& text = system.Entities()[1];
    EXPECT_EQ(text.kind, EntityKind::kText);
    EXPECT_EQ(text.text, "5.00");
    EXPECT_EQ(text.height, 1.1);
    EXPECT_EQ(text.alignment, 10);
    EXPECT_EQ(text.rotation, -0.25);
    EXPECT_EQ(text.layer, "CONTOUR_TEXT");
    EXPECT_EQ(text.updates, 1);
    EXPECT_EQ(system.Entities()[3].elevation, 12.5);
    EXPECT_EQ(system.Entities()[3].coords, (std::vector<double>{0, 0, 10, 0.125}));
    ASSERT_EQ(system.RunEnds().size(), 1u);
    EXPECT_TRUE(system.RunEnds()[0].failed);
}

TEST(RecordingSystem, FailureRulesPickTheNthCallOfAKindOrASubject) {
    RecordingSystem system;
    // Taking the document straight from the system adds no call, so the numbering starts with
    // GetModelSpace below.
    auto doc = system.document();
    // Three ways to choose a failure: the second AddPoint, a SetLayer whose subject is TIN, and
    // the ninth call of whatever kind. Each rule counts on its own.
    system.FailCall(CallKind::kAddPoint, 2);
    system.FailCall(CallKind::kSetLayer, 0, "TIN");
    system.FailCall(CallKind::kAnyCall, 9);
    ModelSpace& space = doc->GetModelSpace();  // call 1
    space.AddPoint({0, 0, 0});                 // call 2, #1
    // The second AddPoint is refused but still takes its place in the count, as call 3.
    EXPECT_EQ(ErrorOf([&] {
                  space.AddPoint({1, 1, 1});
              }),
              "the CAD application refused AddPoint (call 3)");
    space.AddPoint({2, 2, 2}).SetLayer("POINT");  // calls 4, 5: #2, the refused Add used none
    // AddLine is call 6 and succeeds, so line #3 exists by the time call 7, its SetLayer, is
    // refused.
    EXPECT_EQ(ErrorOf([&] {
                  space.AddLine({0, 0, 0}, {1, 0, 0}).SetLayer("TIN");
              }),
              "the CAD application refused SetLayer \"TIN\" (call 7)");
    space.AddText("a", {0, 0, 0}, 1);  // call 8
    EXPECT_EQ(ErrorOf([&] { doc->GetModelSpace(); }),
              "the CAD application refused ModelSpace (call 9)");
    // LogLines(2) leaves out the first two lines, ModelSpace and AddPoint #1. A refused call is
    // logged with "-> error", and a refused Add has no entity number.
    EXPECT_THAT(
        system.LogLines(2),
        ElementsAre("AddPoint (1, 1, 1) -> error", "AddPoint #2 (2, 2, 2)", "SetLayer #2 POINT",
                    "AddLine #3 (0, 0, 0) (1, 0, 0)", "SetLayer #3 TIN -> error",
                    "AddText #4 \"a\" (0, 0, 0) 1", "ModelSpace -> error"));
    EXPECT_EQ(system.Entities()[2].layer, "0");  // the refused SetLayer changed nothing
}

TEST(RecordingSystem, ClosedDocumentAndUnknownLayers) {
    // With this option a layer must exist before it is looked up or set on an entity; both fail
    // with the same message.
    RecordingSystem system({.unknown_layer_fails = true});
    auto app = system.application();
    auto doc = system.document();
    EXPECT_EQ(ErrorOf([&] { doc->Layers().Item("TIN"); }), "layer \"TIN\" not found");
    EXPECT_EQ(ErrorOf([&] {
                  doc->GetModelSpace().AddPoint({0, 0, 0}).SetLayer("TIN");
              }),
              "layer \"TIN\" not found");
    // Layer "0" is accepted although nothing added it.
    doc->GetModelSpace().AddPoint({0, 0, 0}).SetLayer("0");
    // Both handles were taken before the close, so they show what a caller still holding them
    // gets: the document refuses calls, while the application has no document to give but still
    // takes ZoomExtents.
    system.CloseDocument();
    EXPECT_EQ(ErrorOf([&] { doc->GetModelSpace(); }), "the CAD document is closed");
    EXPECT_EQ(ErrorOf([&] { app->ActiveDocument(); }), "no document is open");
    app->ZoomExtents();
    EXPECT_EQ(system.LogLines().back(), "ZoomExtents");
}

TEST(RecordingSystem, WithoutLogOrEntitiesCallsAreStillCounted) {
    // Counting must not depend on the log or on kept entities, so a long run can be measured
    // without storing it.
    RecordingSystem system({.log_calls = false, .keep_entities = false});
    auto doc = system.document();
    for (int i = 0; i < 1000; ++i) {
        doc->GetModelSpace().AddPoint({1.0 * i, 0, 0}).SetLayer("POINT");
    }
    EXPECT_TRUE(system.Calls().empty());
    EXPECT_TRUE(system.Entities().empty());
    EXPECT_EQ(system.EntityCount(), 1000);
    EXPECT_EQ(system.CallCount(CallKind::kModelSpace), 1000);
    // Each round makes three calls, ModelSpace, AddPoint and SetLayer, so 1000 rounds give 3000.
    EXPECT_EQ(system.CallCount(CallKind::kAnyCall), 3000);
}

}  // namespace
}  // namespace morvex::cad
