// A surveyor's file name with non-ASCII letters and a blank, through the whole batch run: read,
// drawn, saved beside it, and the previous drawing kept as the backup. Paths are UTF-8 inside
// the program; on Windows they reach the system as UTF-16.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cad/dxf/dxf_automation.h"
#include "dxf/dxf_test_support.h"
#include "run/generate_run.h"
#include "support/recording_ui.h"

namespace morvex {
namespace {

using testing::ReadFile;
using testing::ScratchFolder;

TEST(UnicodePaths, ANonAsciiPointsFileIsReadAndItsDrawingSavedBesideIt) {
    ScratchFolder folder;
    RunInputs inputs;
    inputs.csv_path = folder.Write("Höhen 100k.csv", "A,0,0,1\nB,10,0,1\nC,10,10,1\nD,0,10,4\n");
    std::vector<std::string> drawings;
    for (const char* major : {"5", "2"}) {
        SCOPED_TRACE(major);
        inputs.major_text = major;
        Session session;
        testing::RecordingUi ui;
        cad::DxfAutomationSystem system;
        ASSERT_EQ(GenerateRun(session, inputs, ui, system, {}), RunOutcome::kFinished);
        EXPECT_EQ(ui.events.at(1), "message: Number of points 4");
        drawings.push_back(ReadFile(folder.File("Höhen 100k.dxf")));
        EXPECT_EQ(drawings.back().rfind("  0\nSECTION\n", 0), 0u);
    }
    EXPECT_NE(drawings[0], drawings[1]);
    EXPECT_EQ(folder.Entries(),
              (std::vector<std::string>{"Höhen 100k.bak", "Höhen 100k.csv", "Höhen 100k.dxf"}));
    EXPECT_EQ(ReadFile(folder.File("Höhen 100k.bak")), drawings[0]);
    EXPECT_EQ(ReadFile(folder.File("Höhen 100k.dxf")), drawings[1]);
}

}  // namespace
}  // namespace morvex
