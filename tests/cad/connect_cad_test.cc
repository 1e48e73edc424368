/*
 * Checks how a CAD session is found and how its layers are prepared, by running the code against a
 * recorder that logs each call as text and fails calls on request. The connection tests script
 * which ProgIDs answer, connect once or twice, and compare the exact call log, the objects kept
 * and the message shown. The layer tests then pass the recorder's document to the layer code and
 * compare both the log and the resulting layer table. Since logs are compared line by line, a
 * change in call order fails here even if the final state is the same.
 */
#include "cad/connect_cad.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cad/recording.h"
#include "support/recording_ui.h"
#include "util/error.h"

namespace morvex::cad {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::string kBase = "AutoCAD.Application";

// Attach comes before create, so one failed attempt adds two log lines in this order.
std::vector<std::string> FailedAttempt(const std::string& prog_id) {
    return {"Attach " + prog_id + " -> error", "Create " + prog_id + " -> error"};
}

// The log of every attempt that fails before the versioned ProgID `last`: the base ProgID
// twice, then 16 .. last - 1.
std::vector<std::string> FailedAttemptsBefore(int last) {
    std::vector<std::string> log;
    // The base ProgID fails once as the direct attempt and once more as the first entry of the
    // retry loop, which gives four lines before version 16.
    for (const auto& prog_id : {kBase, kBase}) {
        for (auto& line : FailedAttempt(prog_id)) log.push_back(line);
    }
    // The bound is exclusive: with last = 24 the loop covers 16 to 23, adding 16 lines to the four
    // of the base ProgID.
    for (int version = 16; version < last; ++version) {
        for (auto& line : FailedAttempt(kBase + "." + std::to_string(version))) {
            log.push_back(line);
        }
    }
    return log;
}

// Everything one connection test needs. The app and doc pointers outlive a call to Connect, so
// calling it again on the same object plays a second run that starts with the results of the
// first. Members are destroyed in reverse order, so both pointers are released before the
// recorder.
struct Connection {
    RecordingSystem system;
    testing::RecordingUi ui;
    std::shared_ptr<Application> app;
    std::shared_ptr<Document> doc;
    bool Connect() { return ConnectCAD(system, ui, app, doc); }
};

TEST(ConnectCAD, RunningInstanceIsAttachedAtOnce) {
    Connection c;
    c.system.AnswerAttach(kBase);
    // Create would answer too; its absence from the log shows that a successful attach ends the
    // search.
    c.system.AnswerCreate(kBase);
    EXPECT_TRUE(c.Connect());
    EXPECT_THAT(c.system.LogLines(),
                ElementsAre("Attach AutoCAD.Application", "SetVisible true", "ActiveDocument"));
    EXPECT_NE(c.app, nullptr);
    EXPECT_NE(c.doc, nullptr);
    EXPECT_TRUE(c.ui.events.empty());
}

TEST(ConnectCAD, NewInstanceIsCreatedUnderTheBaseProgId) {
    Connection c;
    c.system.AnswerCreate(kBase);
    EXPECT_TRUE(c.Connect());
    EXPECT_THAT(c.system.LogLines(),
                ElementsAre("Attach AutoCAD.Application -> error", "Create AutoCAD.Application",
                            "SetVisible true", "ActiveDocument"));
}

TEST(ConnectCAD, VersionedProgIdsAreTriedInOrderAttachBeforeCreate) {
    struct Case {
        const char* name;
        int version;
        bool by_attach;
    };
    // 16 and 40 are the two ends of the version range, and 24 lies inside it. Attach and create
    // are tested separately because a version that only creates must first log a failed attach.
    for (const Case& k :
         {Case{"create 24", 24, false}, Case{"attach 24", 24, true}, Case{"create 16", 16, false},
          Case{"attach 40", 40, true}, Case{"create 40", 40, false}}) {
        SCOPED_TRACE(k.name);
        Connection c;
        const std::string prog_id = kBase + "." + std::to_string(k.version);
        if (k.by_attach) {
            c.system.AnswerAttach(prog_id);
        } else {
            c.system.AnswerCreate(prog_id);
        }
        EXPECT_TRUE(c.Connect());
        // For "create 24" this gives 20 failed lines; the failed attach, the create and the two
        // closing calls bring the log to 24.
        std::vector<std::string> expected = FailedAttemptsBefore(k.version);
        if (k.by_attach) {
            expected.push_back("Attach " + prog_id);
        } else {
            expected.push_back("Attach " + prog_id + " -> error");
            expected.push_back("Create " + prog_id);
        }
        expected.push_back("SetVisible true");
        expected.push_back("ActiveDocument");
        EXPECT_THAT(c.system.LogLines(), ElementsAreArray(expected));
        EXPECT_TRUE(c.ui.events.empty());
    }
}

// Two attempts at the base ProgID and one at each of the 25 versions 16 to 40 make 27 attempts of
// two calls, hence 54. Passing 41 as the exclusive bound includes version 40.
TEST(ConnectCAD, NothingAnsweringShowsOneMessageAfter54Calls) {
    Connection c;
    EXPECT_FALSE(c.Connect());
    const auto log = c.system.LogLines();
    EXPECT_THAT(log, ElementsAreArray(FailedAttemptsBefore(41)));
    // An assertion rather than an expectation, because the next line indexes the log.
    ASSERT_EQ(log.size(), 54u);
    EXPECT_EQ(log[4], "Attach AutoCAD.Application.16 -> error");
    EXPECT_THAT(c.ui.events,
                ElementsAre("message: CAD not found or not permission to connect the CAD (or CAD "
                            "run as an admin)..."));
    EXPECT_EQ(c.app, nullptr);
    EXPECT_EQ(c.doc, nullptr);
}

TEST(ConnectCAD, ApplicationOfAnEarlierRunIsKept) {
    Connection c;
    c.system.AnswerAttach(kBase);
    ASSERT_TRUE(c.Connect());
    const auto first_app = c.app;
    // Marks where the second run starts in the log, so that its calls can be compared alone.
    const size_t first_log = c.system.Calls().size();
    // The instance no longer answers: the retry loop is skipped, the old object goes on.
    c.system.FailCall(CallKind::kAttach);
    EXPECT_TRUE(c.Connect());
    EXPECT_EQ(c.app, first_app);
    EXPECT_THAT(c.system.LogLines(first_log), ElementsAre("Attach AutoCAD.Application -> error",
                                                          "Create AutoCAD.Application -> error",
                                                          "SetVisible true", "ActiveDocument"));
    EXPECT_TRUE(c.ui.events.empty());
}

TEST(ConnectCAD, VisibleAndActiveDocumentErrorsAreIgnored) {
    Connection c;
    c.system.AnswerAttach(kBase);
    c.system.FailCall(CallKind::kSetVisible);
    // Fails the second read of the active document, so the first run still obtains one.
    c.system.FailCall(CallKind::kActiveDocument, 2);
    EXPECT_TRUE(c.Connect());
    ASSERT_NE(c.doc, nullptr);
    EXPECT_THAT(c.system.LogLines(), ElementsAre("Attach AutoCAD.Application",
                                                 "SetVisible true -> error", "ActiveDocument"));
    // The second run cannot read the document: the first run's document is kept.
    const auto first_doc = c.doc;
    EXPECT_TRUE(c.Connect());
    EXPECT_EQ(c.doc, first_doc);
    EXPECT_EQ(c.system.LogLines().back(), "ActiveDocument -> error");
}

// A missing document does not make connecting fail: the result is true with an application and a
// null document. Code that draws must therefore cope with null, which the rest of the test covers.
TEST(ConnectCAD, UnreadableDocumentOnTheFirstRunLeavesNoDocument) {
    Connection c;
    c.system.AnswerAttach(kBase);
    c.system.FailCall(CallKind::kActiveDocument);
    EXPECT_TRUE(c.Connect());
    EXPECT_NE(c.app, nullptr);
    EXPECT_EQ(c.doc, nullptr);
    // No document: the layers are passed over without a call, and the first entity fails.
    const size_t before = c.system.Calls().size();
    CreateLayers(c.doc.get());
    EXPECT_EQ(c.system.Calls().size(), before);
    // The inner catch checks the message and rethrows, so that the outer macro still sees the
    // exception and can check its type.
    EXPECT_THROW(
        {
            try {
                OpenDocument(c.doc.get()).GetModelSpace();
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "no CAD document is open");
                throw;
            }
        },
        Error);
}

// Looking the layer up decides the path: a found layer goes straight to its colour, while a failed
// lookup leads to an add first. In both cases the colour is set last, so TIN changes from 3 to 8.
TEST(EnsureLayer, ExistingLayerIsRecolouredMissingLayerIsAdded) {
    RecordingSystem system;
    system.AddExistingLayer("TIN", 3);
    EnsureLayer(system.document().get(), "TIN", 8);
    EnsureLayer(system.document().get(), "BOUNDARY", 6);
    EXPECT_THAT(system.LogLines(), ElementsAre("Layers", "Item TIN", "SetColor TIN 8",  //
                                               "Layers", "Item BOUNDARY -> error", "Add BOUNDARY",
                                               "SetColor BOUNDARY 6"));
    EXPECT_EQ(system.FindLayer("TIN")->color, 8);
    EXPECT_EQ(system.FindLayer("BOUNDARY")->color, 6);
}

TEST(CreateLayers, AppliesTheTableInOrderAndASecondCallAddsNothing) {
    RecordingSystem system;
    system.AddExistingLayer("MINOR_CONTOUR", 1);  // recoloured by the user since
    CreateLayers(system.document().get());
    const size_t first = system.Calls().size();
    CreateLayers(system.document().get());
    // Seven adds over both calls: MINOR_CONTOUR existed beforehand, and the second call finds all
    // eight layers.
    EXPECT_EQ(system.CallCount(CallKind::kAdd), 7);
    // With nothing to add, each of the eight layers costs three calls: Layers, Item and SetColor.
    EXPECT_EQ(system.Calls().size() - first, 8u * 3u);
    const std::vector<std::pair<std::string, int>> table{
        {"POINT", 7},         {"POINT_NO", 2},      {"POINT_ELEV", 3},   {"TIN", 8},
        {"MAJOR_CONTOUR", 1}, {"MINOR_CONTOUR", 4}, {"CONTOUR_TEXT", 5}, {"BOUNDARY", 6}};
    std::vector<std::string> second;
    for (const auto& [name, color] : table) {
        second.push_back("Layers");
        second.push_back("Item " + name);
        second.push_back("SetColor " + name + " " + std::to_string(color));
        SCOPED_TRACE(name);
        ASSERT_NE(system.FindLayer(name), nullptr);
        EXPECT_EQ(system.FindLayer(name)->color, color);
    }
    EXPECT_THAT(system.LogLines(first), ElementsAreArray(second));
    EXPECT_EQ(system.Layers().size(), 9u);  // with layer "0"
}

TEST(CreateLayers, CarriesOnPastFailingLayerSteps) {
    RecordingSystem system;
    system.FailCall(CallKind::kAdd, 0, "TIN");         // TIN can be neither found nor added
    system.FailCall(CallKind::kSetColor, 0, "POINT");  // POINT is made but keeps its colour
    // Each layer reads the table once, in table order, so the second read belongs to POINT_NO.
    system.FailCall(CallKind::kLayers, 2);             // POINT_NO: the table cannot be read
    CreateLayers(system.document().get());
    EXPECT_EQ(system.FindLayer("TIN"), nullptr);
    EXPECT_EQ(system.FindLayer("POINT_NO"), nullptr);
    ASSERT_NE(system.FindLayer("POINT"), nullptr);
    EXPECT_EQ(system.FindLayer("POINT")->color, 7);
    for (const char* name :
         {"POINT_ELEV", "MAJOR_CONTOUR", "MINOR_CONTOUR", "CONTOUR_TEXT", "BOUNDARY"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(system.FindLayer(name), nullptr);
    }
    const auto log = system.LogLines();
    // POINT takes four lines, and the fifth is the refused read for POINT_NO, which ends that
    // layer's work without a lookup or an add.
    EXPECT_THAT(std::vector<std::string>(log.begin(), log.begin() + 5),
                ElementsAre("Layers", "Item POINT -> error", "Add POINT",
                            "SetColor POINT 7 -> error", "Layers -> error"));
    EXPECT_EQ(system.FindLayer("BOUNDARY")->color, 6);
}

// Each of the eight layers stops at its refused table read, so the total call count equals the
// number of reads and layer "0" remains alone.
TEST(CreateLayers, ClosedDocumentRefusesEveryLayerQuietly) {
    RecordingSystem system;
    system.CloseDocument();
    CreateLayers(system.document().get());
    EXPECT_EQ(system.CallCount(CallKind::kLayers), 8);
    EXPECT_EQ(system.CallCount(CallKind::kAnyCall), 8);
    EXPECT_EQ(system.Layers().size(), 1u);
}

}  // namespace
}  // namespace morvex::cad
