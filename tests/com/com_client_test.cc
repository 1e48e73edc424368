// The automation client in this process against the stand-in CAD application in its own: what
// a failing attach, create or call tells the user, and what crosses for a 3-D polyline.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cad/com/com_automation.h"
#include "com/standin_harness.h"
#include "support/error_of.h"

namespace morvex::com_test {
namespace {

using cad::Application;
using cad::com::ComAutomationSystem;

using ComClient = StandInTest;

// Each case starts from an empty registry, registers what it needs, runs its action in a
// ComAutomationSystem of its own and compares the error text with the expected opening. The
// message must name the ProgID or the member, then carry what the application said.
TEST_F(ComClient, FailuresNameTheMemberAndCarryTheApplicationsDescription) {
    struct Case {
        const char* name;
        const char* prog_id;  // registered; nullptr: nothing is
        const char* fail;
        std::function<void(ComAutomationSystem&)> act;
        std::string message;
    };
    // Starts the registered server through COM. The cases below hold this by reference, so it has
    // to be declared before them and live as long as they do.
    const auto created = [](ComAutomationSystem& system) {
        return system.Create("AutoCAD.Application");
    };
    // Messages that end in a colon and a space are only beginnings: the text after them is not
    // compared.
    const Case cases[] = {
        {"nothing registered", nullptr, "",
         [](ComAutomationSystem& system) { system.Attach("AutoCAD.Application"); },
         "no CAD application is registered as \"AutoCAD.Application\": "},
        {"registered, none running", "AutoCAD.Application", "",
         [](ComAutomationSystem& system) { system.Attach("AutoCAD.Application"); },
         "no CAD application is running as \"AutoCAD.Application\": "},
        {"another version registered", "AutoCAD.Application.17", "",
         [](ComAutomationSystem& system) { system.Create("AutoCAD.Application.16"); },
         "no CAD application is registered as \"AutoCAD.Application.16\": "},
        {"a refused method", "AutoCAD.Application", "AddPoint:1",
         [&created](ComAutomationSystem& system) {
             created(system)->ActiveDocument()->GetModelSpace().AddPoint({1, 2, 3});
         },
         "the CAD application failed AddPoint: refused by the test"},
        {"a refused property", "AutoCAD.Application", "SetLayer:2",
         [&created](ComAutomationSystem& system) {
             // The rule is SetLayer:2, so the first line gets its layer and the second is refused,
             // which shows that failures are counted per call and not per entity.
             const auto doc = created(system)->ActiveDocument();
             doc->GetModelSpace().AddLine({0, 0, 0}, {1, 1, 0}).SetLayer("TIN");
             doc->GetModelSpace().AddLine({1, 1, 0}, {2, 0, 0}).SetLayer("TIN");
         },
         "the CAD application could not set Layer: refused by the test"},
        {"a missing layer", "AutoCAD.Application", "",
         [&created](ComAutomationSystem& system) {
             // No failure rule is needed here: the layer table starts with layer "0" alone and
             // refuses the unknown name itself.
             created(system)->ActiveDocument()->Layers().Item("NO_SUCH_LAYER");
         },
         "the CAD application failed Item: layer \"NO_SUCH_LAYER\" not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnregisterStandIn();
        if (c.prog_id != nullptr) {
            ASSERT_TRUE(RegisterStandIn(
                StandIn(scratch_.Path(L"calls.log"), c.prog_id, c.fail, "refused by the test")));
        }
        {
            // The block ends the client before the wait below. A server started by COM runs until
            // its last outside reference goes, so a system still alive there could keep it
            // running.
            ComAutomationSystem system;
            const std::string message = testing::ErrorOf([&] { c.act(system); });
            // Compares only as many characters as the expected text has; the whole message is
            // printed on a mismatch.
            EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
        }
        EXPECT_TRUE(WaitStandInGone());
    }
}

// The vertices go as one SAFEARRAY of 3n doubles to Add3DPoly, the closed flag as the entity's
// Closed property; the stand-in logs them as the recording backend does.
TEST_F(ComClient, AThreeDPolylineCrossesAsItsDoublesAndClosedAsAProperty) {
    const std::wstring log = scratch_.Path(L"calls.log");
    ASSERT_TRUE(RegisterStandIn(StandIn(log)));
    {
        ComAutomationSystem system;
        const auto doc = system.Create("AutoCAD.Application")->ActiveDocument();
        // Two vertices, so six doubles. The fractions .125, .5 and .25 are exact in binary, so the
        // logged digits can be compared as text.
        const std::vector<double> kerb = {512000.125, 4123000.5, 100.25, 512003, 4123001, -2.5};
        doc->GetModelSpace().Add3DPoly(kerb).SetLayer("BREAKLINE");
        const std::vector<double> pond = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        cad::Polyline3DEntity& boundary = doc->GetModelSpace().Add3DPoly(pond);
        // Only the second polyline is closed, so the expected log has a SetClosed for #2 and none
        // for #1.
        boundary.SetClosed(true);
        boundary.SetLayer("BOUNDARY");
    }
    EXPECT_TRUE(WaitStandInGone());
    // ModelSpace appears twice because it is fetched anew for each polyline. The Create line is
    // absent because ObjectModelCalls drops it.
    const std::vector<std::string> expected = {
        "ActiveDocument",
        "ModelSpace",
        "Add3DPoly #1 [512000.125, 4123000.5, 100.25, 512003, 4123001, -2.5]",
        "SetLayer #1 BREAKLINE",
        "ModelSpace",
        "Add3DPoly #2 [1, 2, 3, 4, 5, 6, 7, 8, 9]",
        "SetClosed #2 true",
        "SetLayer #2 BOUNDARY",
    };
    EXPECT_EQ(FirstDifference(expected, ObjectModelCalls(ReadLines(log))), "");
}

}  // namespace
}  // namespace morvex::com_test
