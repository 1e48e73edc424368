// A save killed at any point. The save's own tests make a step fail and watch the files; here
// the process doing the save dies (SIGKILL, as a crash or a power cut would end it) before each
// step in turn, every write of the file included, so no clean-up runs. Afterwards the drawing
// file is the previous drawing or the new one, whole, and the backup the one before it or the
// previous drawing; a later save goes through.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cad/dxf/drawing.h"
#include "cad/dxf/drawing_file.h"
#include "cad/dxf/dxf_writer.h"
#include "hostile/batch_process.h"
#include "hostile/dxf_checks.h"

namespace morvex::testing {
namespace {

using cad::DxfDrawing;
using cad::SaveDxfFile;
using cad::SaveFaults;
using cad::SaveStep;

// A survey's worth of points with their elevation texts: a few megabytes, several writes.
DxfDrawing Survey(double z) {
    DxfDrawing drawing;
    for (int i = 0; i < 15000; ++i) {
        const double x = 512000.0 + i % 150, y = 4123000.0 + i / 150;
        drawing.AddPoint({x, y, z});
        drawing.SetOpenLayer("POINT");
        drawing.AddText("100.00", {x, y + 1.5, z}, 1.5);
        drawing.SetOpenLayer("POINT_ELEV");
    }
    return drawing;
}

std::string Text(const DxfDrawing& drawing) {
    cad::StringSink sink;
    cad::WriteDxf(drawing, sink);
    return sink.text;
}

// The steps of a save of `drawing` over an existing file, in order, writes one by one.
std::vector<SaveStep> StepsOfASave(const DxfDrawing& drawing) {
    ScratchFolder folder;
    const std::string path = folder.File("site.dxf");
    SaveDxfFile(drawing, path);
    std::vector<SaveStep> steps;
    SaveFaults watch;
    watch.before = [&steps](SaveStep step) {
        steps.push_back(step);
        return 0;
    };
    SaveDxfFile(drawing, path, &watch);
    return steps;
}

TEST(SaveInterrupted, AKilledSaveLeavesTheOldDrawingOrTheNewOneWhole) {
    const DxfDrawing older = Survey(90.0), old_drawing = Survey(100.0), new_drawing = Survey(110);
    const std::string older_text = Text(older), old_text = Text(old_drawing),
                      new_text = Text(new_drawing);
    const std::vector<SaveStep> steps = StepsOfASave(new_drawing);
    size_t writes = 0;
    for (const SaveStep step : steps) writes += step == SaveStep::kWrite ? 1 : 0;
    ASSERT_GE(writes, 3u) << "the drawing should take several writes";

    bool backup_renamed = false, drawing_renamed = false;
    for (size_t k = 0; k < steps.size(); ++k) {
        SCOPED_TRACE("killed before step " + std::to_string(k + 1) + " of " +
                     std::to_string(steps.size()));
        ScratchFolder folder;
        const std::string path = folder.File("site.dxf");
        const std::string backup = folder.File("site.bak");
        SaveDxfFile(older, path);
        SaveDxfFile(old_drawing, path);

        const pid_t pid = ::fork();
        if (pid == 0) {
            size_t seen = 0;
            SaveFaults faults;
            faults.before = [&seen, k](SaveStep) {
                if (seen++ == k) ::kill(::getpid(), SIGKILL);
                return 0;
            };
            try {
                SaveDxfFile(new_drawing, path, &faults);
            } catch (...) {
            }
            ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        // Steps before step k have run: a rename has happened once its step came earlier.
        if (k > 0 && steps[k - 1] == SaveStep::kRenameBackup) backup_renamed = true;
        if (k > 0 && steps[k - 1] == SaveStep::kRenameDrawing) drawing_renamed = true;
        const std::string now = ReadWhole(path);
        EXPECT_TRUE(now == (drawing_renamed ? new_text : old_text));
        EXPECT_TRUE(ReadWhole(backup) == (backup_renamed ? old_text : older_text));
        // The drawing left behind reads as a whole drawing; ezdxf once is enough, since every
        // later case leaves the same bytes.
        ExpectWholeDrawing(path, k == 0);

        // What a killed save leaves is only its hidden temporary files; the next save goes
        // through and keeps the drawing that was in place as the backup.
        for (const std::string& name : folder.Entries()) {
            if (name == "site.dxf" || name == "site.bak") continue;
            EXPECT_EQ(name.rfind(".site.dxf.", 0), 0u) << name;
        }
        SaveDxfFile(new_drawing, path);
        EXPECT_TRUE(ReadWhole(path) == new_text);
        EXPECT_TRUE(ReadWhole(backup) == now);
    }
}

}  // namespace
}  // namespace morvex::testing
