/*
 * Drives the drawing through an object model: a system hands out one application by ProgID, the
 * application gives a document, and the document gives the layer table and model space whose
 * entities take the setters. Further tests follow what an observer is told and what RunEnded
 * writes to disk. The first successful save fixes the drawing's path, later saves go there and
 * keep the previous file as a backup, and failed or empty runs leave existing files alone. File
 * tests work in a scratch folder and compare contents with the drawing written to memory.
 */
#include "cad/dxf/dxf_automation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cad/dxf/dxf_writer.h"
#include "dxf/dxf_test_support.h"
#include "support/error_of.h"
#include "util/error.h"

namespace morvex::cad {
namespace {

using testing::ErrorOf;
using testing::ReadFile;
using testing::ScratchFolder;

// Gives the text the drawing would have on file right now. Comparing it with a saved file shows
// whether that save holds the drawing's current state.
std::string Text(const DxfDrawing& drawing) {
    StringSink sink;
    WriteDxf(drawing, sink);
    return sink.text;
}

TEST(DxfAutomationSystem, AttachFailsUntilCreateThenGivesTheSameApplication) {
    DxfAutomationSystem system;
    // Asking for the running application gives null when there is none, whereas Attach reports an
    // error.
    EXPECT_EQ(system.RunningApplication(), nullptr);
    EXPECT_EQ(ErrorOf([&] { system.Attach("AutoCAD.Application"); }),
              "no instance of \"AutoCAD.Application\" is running");

    const auto created = system.Create("AutoCAD.Application");
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(system.RunningApplication(), created);
    EXPECT_EQ(system.Attach("AutoCAD.Application"), created);
    // ProgIDs ignore case; creating again hands out the running instance.
    EXPECT_EQ(system.Attach("autocad.application"), created);
    EXPECT_EQ(system.Create("AutoCAD.Application"), created);
    // Asking twice must give the same document, or callers holding one would draw apart from
    // callers holding the other.
    EXPECT_EQ(created->ActiveDocument(), created->ActiveDocument());

    // An application is running by now, so these names must be refused for themselves; neither
    // call may fall back on the running instance.
    for (const char* other :
         {"AutoCAD.Application.16", "AutoCAD.Application.40", "Excel.Application", ""}) {
        SCOPED_TRACE(other);
        const std::string message =
            "no CAD application is registered under \"" + std::string(other) + "\"";
        EXPECT_EQ(ErrorOf([&] { system.Attach(other); }), message);
        EXPECT_EQ(ErrorOf([&] { system.Create(other); }), message);
    }
}

TEST(DxfAutomationSystem, VersionedProgIdsFailBeforeTheFirstCreateToo) {
    DxfAutomationSystem system;
    EXPECT_EQ(ErrorOf([&] { system.Create("AutoCAD.Application.24"); }),
              "no CAD application is registered under \"AutoCAD.Application.24\"");
    // A refused Create must not leave an application behind, or a later Attach would succeed
    // without a valid Create.
    EXPECT_EQ(system.RunningApplication(), nullptr);
}

TEST(DxfApplication, TheObjectModelBuildsTheDrawing) {
    DxfApplication app;
    auto document = app.ActiveDocument();
    LayerTable& layers = document->Layers();
    // Item only looks up and fails on an absent name; Add is the call that creates a layer.
    EXPECT_EQ(ErrorOf([&] { layers.Item("POINT"); }), "layer \"POINT\" is not in the layer table");
    Layer& point = layers.Add("POINT");
    point.SetColor(7);
    Layer& elevation = layers.Add("POINT_ELEV");
    elevation.SetColor(3);
    // A reference handed out earlier still names its own layer.
    point.SetColor(2);
    // Compares addresses: a lookup in another case must give the very same Layer object, not a
    // second one for the same layer.
    EXPECT_EQ(&layers.Item("point"), &point);
    EXPECT_EQ(&layers.Add("POINT"), &point);  // adding an existing name gives that layer
    // Item reports a malformed name simply as absent, while Add, which would have to store it,
    // reports it as invalid.
    EXPECT_EQ(ErrorOf([&] { layers.Item("A:B"); }), "layer \"A:B\" is not in the layer table");
    EXPECT_EQ(ErrorOf([&] { layers.Add("A:B"); }), "layer name \"A:B\" is not valid");
    // The refused colour must leave the layer at 2, which the table compared below confirms.
    EXPECT_EQ(ErrorOf([&] { point.SetColor(300); }),
              "colour index 300 of layer \"POINT\" is not 1 to 255");

    // Add returns a reference to the new entity, so a setter can be chained onto it. In this test
    // each entity gets its properties before the next one is added.
    document->GetModelSpace().AddPoint({10, 20, 5.6}).SetLayer("POINT");
    TextEntity& text = document->GetModelSpace().AddText("5.60", {10, 21.5, 5.6}, 1.5);
    text.SetLayer("POINT_ELEV");
    const std::vector<double> xy = {0, 0, 10, 0};
    PolylineEntity& polyline = document->GetModelSpace().AddLightWeightPolyline(xy);
    polyline.SetElevation(5);
    polyline.SetLayer("MAJOR_CONTOUR");  // not in the table yet: it comes in with colour 7
    TextEntity& label = document->GetModelSpace().AddText("5.00", {5, 0, 5}, 1.1);
    label.SetAlignment(10);
    label.SetTextAlignmentPoint({5, 0, 5});
    label.SetRotation(0.5);
    label.SetLayer("CONTOUR_TEXT");
    label.Update();
    document->GetModelSpace().AddLine({0, 0, 0}, {1, 1, 0}).SetLayer("TIN");
    const std::vector<double> xyz = {0, 0, 1.5, 4, 0, 2.5, 4, 3, 3.5};
    // Three vertices as x, y, z in turn; they read back below as (0, 0), (4, 0), (4, 3) with
    // heights 1.5, 2.5, 3.5.
    Polyline3DEntity& boundary = document->GetModelSpace().Add3DPoly(xyz);
    boundary.SetClosed(true);
    boundary.SetLayer("BOUNDARY");
    // A refused text must add nothing; the count of six below would show it.
    EXPECT_EQ(ErrorOf([&] {
                  document->GetModelSpace().AddText("x", {0, 0, 0}, -1.0);
              }),
              "text height -1 must be greater than 0");

    const DxfDrawing& drawing = app.Drawing();
    std::vector<std::pair<std::string, int>> table;
    for (const auto& layer : drawing.Layers()) table.emplace_back(layer.name, layer.color);
    // The order matters: a layer's place here is the index that entities carry, so "POINT" is 1
    // and "BOUNDARY" is 6. Layers brought in by SetLayer follow in the order they were first
    // named.
    EXPECT_EQ(table, (std::vector<std::pair<std::string, int>>{{"0", 7},
                                                               {"POINT", 2},
                                                               {"POINT_ELEV", 3},
                                                               {"MAJOR_CONTOUR", 7},
                                                               {"CONTOUR_TEXT", 7},
                                                               {"TIN", 7},
                                                               {"BOUNDARY", 7}}));

    std::vector<DxfEntityView> entities;
    DxfDrawing::Reader reader(drawing);
    // The boundary added last is still open and must be read as well.
    for (DxfEntityView e; reader.Next(e);) entities.push_back(e);
    ASSERT_EQ(entities.size(), 6u);
    EXPECT_EQ(entities[0].kind, DxfEntityKind::kPoint);
    EXPECT_EQ(entities[0].first, (Point3{10, 20, 5.6}));
    EXPECT_EQ(entities[0].layer, 1);
    EXPECT_EQ(entities[1].text, "5.60");
    EXPECT_EQ(entities[1].first, (Point3{10, 21.5, 5.6}));
    EXPECT_EQ(entities[1].height, 1.5);
    // No alignment was set on this text, so it keeps 0, unlike the label two entities later.
    EXPECT_EQ(entities[1].alignment, 0);
    EXPECT_EQ(entities[1].layer, 2);
    EXPECT_EQ(entities[2].elevation, 5);
    EXPECT_EQ(entities[2].layer, 3);
    EXPECT_EQ(entities[3].alignment, 10);
    EXPECT_EQ(entities[3].rotation, 0.5);
    // The second point of a text is its alignment point.
    EXPECT_EQ(entities[3].second, (Point3{5, 0, 5}));
    EXPECT_EQ(entities[4].kind, DxfEntityKind::kLine);
    EXPECT_EQ(entities[4].layer, 5);
    EXPECT_EQ(entities[5].kind, DxfEntityKind::kPolyline3D);
    EXPECT_EQ(std::vector<double>(entities[5].xy.begin(), entities[5].xy.end()),
              (std::vector<double>{0, 0, 4, 0, 4, 3}));
    EXPECT_EQ(std::vector<double>(entities[5].z.begin(), entities[5].z.end()),
              (std::vector<double>{1.5, 2.5, 3.5}));
    EXPECT_TRUE(entities[5].closed);
    EXPECT_EQ(entities[5].layer, 6);
}

// Keeps a log of the single events in order, and a plain count of drawing changes, so the exact
// order of events can be checked without an entry for each change.
class CountingObserver : public DrawingObserver {
  public:
    void VisibilityChanged(bool visible) override {
        events.push_back(visible ? "shown" : "hidden");
    }
    void DrawingChanged() override { ++changes; }
    void ZoomedToExtents() override { events.push_back("zoomed"); }
    void DrawingSaved(const std::string& path) override { events.push_back("saved " + path); }
    std::vector<std::string> events;
    int changes = 0;
};

TEST(DxfApplication, TellsItsObserverWhatHappens) {
    ScratchFolder folder;
    CountingObserver observer;
    DxfAutomationSystem system;
    // Set before the application exists, as the window does at start.
    system.SetObserver(&observer);
    auto app = system.Create("AutoCAD.Application");
    app->SetVisible(true);
    auto document = app->ActiveDocument();
    // Counts as two changes, the new layer and its colour.
    document->Layers().Add("POINT").SetColor(7);
    document->Layers().Add("POINT");  // nothing new
    // Three changes, not six: moving the entity just added to a layer is not reported separately.
    for (int i = 0; i < 3; ++i)
        document->GetModelSpace().AddPoint({1.0 * i, 0, 0}).SetLayer("POINT");
    app->ZoomExtents();
    // With no output path given, the drawing takes the name of the points file, site.csv becoming
    // site.dxf, and that path is what the observer is told.
    app->RunEnded({folder.File("site.csv"), "", false});
    EXPECT_EQ(observer.changes, 5);  // a layer, its colour, three points
    EXPECT_EQ(observer.events,
              (std::vector<std::string>{"shown", "zoomed", "saved " + folder.File("site.dxf")}));

    // Null detaches the observer, so the point added next must leave the count at 5.
    system.SetObserver(nullptr);
    document->GetModelSpace().AddPoint({9, 9, 9});
    EXPECT_EQ(observer.changes, 5);
}

// The saving rules, run after run in one process.
TEST(DxfApplication, RunEndedSavesBesideTheCsvAndKeepsThatFile) {
    ScratchFolder folder;
    DxfAutomationSystem system;
    auto app = system.Create("AutoCAD.Application");
    // The same object as app, fetched again from the system for calls on the application itself
    // such as SavePath and SaveNotes.
    auto dxf = system.RunningApplication();
    auto document = app->ActiveDocument();

    // A run that failed before anything was drawn (a mistyped CSV path) writes nothing.
    app->RunEnded({folder.File("missing.csv"), "", true});
    EXPECT_TRUE(folder.Entries().empty());
    // Nothing was saved, so no path is fixed and the next run can still choose one.
    EXPECT_EQ(dxf->SavePath(), "");

    // The layer table alone is a drawing worth keeping.
    document->Layers().Add("POINT").SetColor(7);
    app->RunEnded({folder.File("empty.csv"), "", false});
    EXPECT_EQ(folder.Entries(), std::vector<std::string>{"empty.dxf"});
    EXPECT_EQ(dxf->SavePath(), folder.File("empty.dxf"));

    // The next run adds to the same drawing; its points file does not move the drawing, and
    // the previous save becomes the backup.
    document->GetModelSpace().AddPoint({1, 2, 3}).SetLayer("POINT");
    // Read before the second save, because that save turns this file into the backup.
    const std::string first = ReadFile(folder.File("empty.dxf"));
    // Both the other points file and the output path are ignored here, since the path was fixed by
    // the save above.
    app->RunEnded({folder.File("site.csv"), folder.File("elsewhere.dxf"), false});
    EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"empty.bak", "empty.dxf"}));
    EXPECT_EQ(ReadFile(folder.File("empty.bak")), first);
    // A plain true or false check, so a mismatch does not print two whole DXF files.
    EXPECT_TRUE(ReadFile(folder.File("empty.dxf")) == Text(dxf->Drawing()));
    EXPECT_NE(ReadFile(folder.File("empty.dxf")).find("AcDbPoint"), std::string::npos);
    EXPECT_TRUE(dxf->SaveNotes().empty());
}

// Regression: a failed run, or one that read no point, replaced the drawing on file with its
// partial drawing, and a second such run pushed the good drawing out of the backup too. Now
// neither file changes; what the run drew stays in the drawing and goes with the next save.
TEST(DxfApplication, FailedAndEmptyRunsLeaveTheFilesAsTheyAre) {
    struct Case {
        const char* what;
        bool failed;
        bool no_points;
        // The reason expected at the end of the note. When a run both failed and read nothing, the
        // failure is the one given.
        const char* note;
    };
    const Case cases[] = {
        {"a failed run", true, false, "the run failed"},
        {"a run that read no point", false, true, "no points were read"},
        {"both", true, true, "the run failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        DxfAutomationSystem system;
        auto app = system.Create("AutoCAD.Application");
        auto dxf = system.RunningApplication();
        auto& model = app->ActiveDocument()->GetModelSpace();
        // The fourth member is left out here; the bad runs below are the ones that set it.
        const RunEnd good{folder.File("site.csv"), "", false};
        model.AddPoint({1, 2, 3});
        app->RunEnded(good);
        // A second good run is needed so that there is a backup as well as a drawing to protect.
        model.AddPoint({4, 5, 6});
        app->RunEnded(good);
        const std::string drawing = ReadFile(folder.File("site.dxf"));
        const std::string backup = ReadFile(folder.File("site.bak"));

        const std::string note =
            "the drawing \"" + folder.File("site.dxf") + "\" was not replaced: " + c.note;
        for (int run = 0; run < 2; ++run) {
            // A new point in each bad run, at x = 7 and then 8, means the drawing has really
            // changed. The save is then held back by the outcome of the run and not for lack of
            // changes.
            model.AddPoint({7.0 + run, 8, 9});
            app->RunEnded({folder.File("site.csv"), "", c.failed, c.no_points});
            // Exactly one note after the second bad run too, so notes are replaced from run to run
            // and do not pile up.
            EXPECT_EQ(dxf->SaveNotes(), std::vector<std::string>{note});
            EXPECT_TRUE(ReadFile(folder.File("site.dxf")) == drawing);
            EXPECT_TRUE(ReadFile(folder.File("site.bak")) == backup);
            EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"site.bak", "site.dxf"}));
        }
        // The next good run saves everything drawn, the failed runs' points included.
        app->RunEnded(good);
        EXPECT_TRUE(dxf->SaveNotes().empty());
        EXPECT_TRUE(ReadFile(folder.File("site.dxf")) == Text(dxf->Drawing()));
        // The backup is the last good file from before the bad runs; no state in between was
        // written.
        EXPECT_TRUE(ReadFile(folder.File("site.bak")) == drawing);
    }
}

// A run that fails before drawing (a mistyped points file) after a good one: the drawing has
// not changed, so neither it nor its backup is rewritten.
TEST(DxfApplication, AnUnchangedDrawingIsNotSavedAgain) {
    ScratchFolder folder;
    DxfApplication app;
    auto document = app.ActiveDocument();
    document->GetModelSpace().AddPoint({1, 2, 3});
    app.RunEnded({folder.File("site.csv"), "", false});
    // Changes the drawing so that the second save really happens and creates the backup compared
    // below.
    document->GetModelSpace().AddPoint({4, 5, 6});
    app.RunEnded({folder.File("site.csv"), "", false});
    const std::string backup = ReadFile(folder.File("site.bak"));
    // The drawing is not empty, but it has not changed since the last save. A rule that only asked
    // whether anything had been drawn would write it again and lose the backup.
    app.RunEnded({folder.File("mistyped.csv"), "", true});
    EXPECT_EQ(ReadFile(folder.File("site.bak")), backup);
    EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"site.bak", "site.dxf"}));
    // Any change, even a property of the entity added last, is saved.
    document->GetModelSpace().AddText("1.00", {0, 0, 0}, 1.0);
    app.RunEnded({folder.File("site.csv"), "", false});
    const std::string before = ReadFile(folder.File("site.dxf"));
    app.ActiveDocument()->GetModelSpace();  // fetching model space changes nothing
    auto& text = document->GetModelSpace().AddText("2.00", {0, 0, 0}, 1.0);
    app.RunEnded({folder.File("site.csv"), "", false});
    // The text was already saved by the run above and is still the entity added last. Changing it
    // must mark the drawing as unsaved again, though no entity was added.
    text.SetRotation(1.0);
    app.RunEnded({folder.File("site.csv"), "", false});
    // Group code 50 carries a text's rotation in DXF, so finding it shows that the late change
    // reached the file.
    EXPECT_NE(ReadFile(folder.File("site.dxf")).find("\n 50\n"), std::string::npos);
    EXPECT_NE(ReadFile(folder.File("site.dxf")), before);
}

TEST(DxfApplication, TheOutputPathWinsAtTheFirstSave) {
    ScratchFolder folder;
    DxfApplication app;
    app.ActiveDocument()->GetModelSpace().AddPoint({1, 2, 3});
    // Nothing has been saved yet, so the given output path is used in place of the name derived
    // from site.csv.
    app.RunEnded({folder.File("site.csv"), folder.File("out.dxf"), false});
    EXPECT_EQ(folder.Entries(), std::vector<std::string>{"out.dxf"});
}

TEST(DxfApplication, AFailedSaveNamesThePathAndFixesNothing) {
    ScratchFolder folder;
    DxfApplication app;
    app.ActiveDocument()->GetModelSpace().AddPoint({1, 2, 3});
    // The folder in this path does not exist, so the file derived from it cannot be opened for
    // writing.
    const std::string bad = folder.File("no folder/site.csv");
    EXPECT_EQ(ErrorOf([&] {
                  app.RunEnded({bad, "", false});
              }),
              "cannot save the drawing \"" + folder.File("no folder/site.dxf") +
                  "\": No such file or directory");
    // A path is fixed only by a save that succeeds; otherwise later runs would keep aiming at the
    // unreachable folder.
    EXPECT_EQ(app.SavePath(), "");
    // A later run beside a reachable points file saves the whole drawing there.
    app.RunEnded({folder.File("site.csv"), "", false});
    EXPECT_EQ(app.SavePath(), folder.File("site.dxf"));
    EXPECT_EQ(folder.Entries(), std::vector<std::string>{"site.dxf"});
    // A new application has nothing drawn, so the run ends without a save and the empty paths
    // raise no error.
    EXPECT_EQ(ErrorOf([&] { DxfApplication().RunEnded({"", "", false}); }), "(no error)");
}

TEST(DxfApplication, SaveAsMovesLaterSaves) {
    ScratchFolder folder;
    DxfApplication app;
    auto document = app.ActiveDocument();
    document->GetModelSpace().AddPoint({1, 2, 3});
    app.RunEnded({folder.File("site.csv"), "", false});
    // Writes the drawing to the new path and makes it the one for later runs, even though an
    // earlier save had fixed another.
    app.SaveAs(folder.File("copy.dxf"));
    EXPECT_EQ(app.SavePath(), folder.File("copy.dxf"));
    document->GetModelSpace().AddPoint({4, 5, 6});
    app.RunEnded({folder.File("site.csv"), "", false});
    // The last run replaced copy.dxf and kept its previous contents as copy.bak. There is no
    // site.bak because site.dxf was written once and then left behind with the first point alone.
    EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"copy.bak", "copy.dxf", "site.dxf"}));
    EXPECT_TRUE(ReadFile(folder.File("copy.dxf")) == Text(app.Drawing()));
    EXPECT_FALSE(ReadFile(folder.File("site.dxf")) == Text(app.Drawing()));

    // Checks just that an error is raised. The path must stay on copy.dxf, so a failed SaveAs does
    // not redirect later saves.
    EXPECT_NE(ErrorOf([&] { app.SaveAs(folder.File("none/x.dxf")); }), "(no error)");
    EXPECT_EQ(app.SavePath(), folder.File("copy.dxf"));
}

}  // namespace
}  // namespace morvex::cad
