// A run's outputs as one commit: the drawing, its backup and a GIS data set of several files
// are replaced together or not at all, and the data set keeps every rule the drawing keeps.

#include <cpl_error.h>
#include <fcntl.h>
#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cad/dxf/dxf_automation.h"
#include "dxf/dxf_test_support.h"
#include "files/output_commit.h"
#include "gis/gis_export.h"
#include "run/generate_run.h"
#include "support/batch_process.h"
#include "support/recording_ui.h"
#include "support/scratch_folder.h"
#include "support/synthetic.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;
using testing::BatchOptions;
using testing::ReadFile;
using testing::RunBatch;
using testing::ScratchFolder;

// A survey of `count` shots over 300 m, elevations in centimetres, every seventh on a whole
// metre.
std::string SurveyCsv(size_t count = 300) {
    const auto points = testing::UniformPoints(count, 23, 512000.0, 4123000.0, 300.0, 300.0);
    std::string csv;
    for (size_t i = 0; i < points.size(); ++i) {
        double z = std::round(points[i].Z * 100.0) / 100.0;
        if (i % 7 == 0) z = std::round(z);
        char line[120];
        std::snprintf(line, sizeof line, "P%zu,%.3f,%.3f,%.2f\n", i + 1, points[i].X, points[i].Y,
                      z);
        csv += line;
    }
    return csv;
}

// Every entry of a folder (hidden ones included) with what identifies its state: kind, mode,
// owner and bytes.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::directory_iterator(folder)) {
        struct stat info;
        ::lstat(entry.path().c_str(), &info);
        std::string state = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + ":" +
                            std::to_string(info.st_gid) + " ";
        // The bytes by their length and hash, so that a failure prints a short difference.
        if (S_ISREG(info.st_mode)) {
            const std::string bytes = ReadFile(entry.path().string());
            state += std::to_string(bytes.size()) + " bytes, hash " +
                     std::to_string(std::hash<std::string>{}(bytes));
        }
        if (S_ISLNK(info.st_mode)) state += fs::read_symlink(entry.path()).string();
        entries[entry.path().filename().string()] = state;
    }
    return entries;
}

// The access list of a file as text ("user::rw-\nuser:65534:rw-\n...").
std::string AccessList(const std::string& path) {
    acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    if (acl == nullptr) return "(none)";
    char* text = ::acl_to_text(acl, nullptr);
    std::string result = text != nullptr ? text : "";
    ::acl_free(text);
    ::acl_free(acl);
    return result;
}

// One run in this process, with faults injected into its commit.
RunOutcome RunWithFaults(const std::string& csv, const std::string& interval,
                         const std::string& gis, const files::Faults* faults,
                         std::string* error = nullptr) {
    cad::DxfAutomationSystem system;
    system.SetSaveThreads(1);
    gis::GisExport data_set(gis, {"EPSG:32611", false});
    RunInputs inputs;
    inputs.csv_path = csv;
    inputs.interval_text = interval;
    RunHooks hooks;
    hooks.outputs = &data_set;
    hooks.save_faults = faults;
    testing::RecordingUi ui;
    Session session;
    const RunOutcome outcome = GenerateRun(session, inputs, ui, system, hooks);
    if (error != nullptr && !ui.events.empty()) *error = ui.events.back();
    return outcome;
}

// A failure at every step of the commit of a run with a drawing, its backup and a GIS data set
// (GeoJSON: three files; Shapefile: a folder swapped whole) leaves every file as it was, byte
// for byte, mode and owner, and no other file; the failure is the run's error.
TEST(RunCommit, AFailureAtEveryStepLeavesEveryEarlierFile) {
    struct Case {
        const char* gis;
        long replaces;  // the drawing and each file or folder of the data set
        long kept;      // files kept to be put back: the old backup, the old drawing, the layers
    };
    for (const Case& c : {Case{"site.geojson", 4, 5}, Case{"site.shp", 2, 2}}) {
        SCOPED_TRACE(c.gis);
        ScratchFolder folder;
        const std::string csv = folder.Write("site.csv", SurveyCsv());
        const std::string gis = folder.File(c.gis);
        ASSERT_EQ(RunWithFaults(csv, "1", gis, nullptr), RunOutcome::kFinished);
        ASSERT_EQ(RunWithFaults(csv, "2", gis, nullptr), RunOutcome::kFinished);
        ::chmod(folder.File("site.dxf").c_str(), 0640);

        // The steps of a run's commit, writes counted once each.
        std::vector<files::Step> steps;
        {
            ScratchFolder dry;
            const std::string dry_csv = dry.Write("site.csv", SurveyCsv());
            const std::string dry_gis = dry.File(c.gis);
            ASSERT_EQ(RunWithFaults(dry_csv, "1", dry_gis, nullptr), RunOutcome::kFinished);
            ASSERT_EQ(RunWithFaults(dry_csv, "2", dry_gis, nullptr), RunOutcome::kFinished);
            files::Faults watch;
            watch.before = [&steps](files::Step step) {
                steps.push_back(step);
                return 0;
            };
            ASSERT_EQ(RunWithFaults(dry_csv, "0.5", dry_gis, &watch), RunOutcome::kFinished);
        }
        const auto count = [&steps](files::Step step) {
            return std::count(steps.begin(), steps.end(), step);
        };
        EXPECT_EQ(count(files::Step::kReplace), c.replaces);
        EXPECT_EQ(count(files::Step::kKeepUndo), c.kept);
        EXPECT_EQ(count(files::Step::kRenameBackup), 1);

        const auto before = Snapshot(folder.path().string());
        // The Shapefile folder's own entries too.
        const std::string inner = gis.ends_with(".shp") ? gis : folder.path().string();
        const auto layers = Snapshot(inner);
        for (size_t k = 0; k < steps.size(); ++k) {
            // A failed folder flush is a note, not a failure: the files are in place by then.
            if (steps[k] == files::Step::kSyncFolder) continue;
            SCOPED_TRACE("failure at step " + std::to_string(k + 1) + " of " +
                         std::to_string(steps.size()));
            size_t seen = 0;
            files::Faults faults;
            faults.before = [&seen, k](files::Step) { return seen++ == k ? EIO : 0; };
            std::string error;
            EXPECT_EQ(RunWithFaults(csv, "0.5", gis, &faults, &error), RunOutcome::kFailed);
            EXPECT_NE(error.find("Input/output error"), std::string::npos) << error;
            EXPECT_EQ(Snapshot(folder.path().string()), before);
            EXPECT_EQ(Snapshot(inner), layers);
        }
    }
}

// The drawing's viewer hears how the commit ended: saved, or why not, when another output of
// the run failed to go in place after the drawing was staged.
TEST(RunCommit, TheViewerHearsWhetherTheCommitPutTheDrawingInPlace) {
    struct Viewer : cad::DrawingObserver {
        std::vector<std::string> events;
        void DrawingSaved(const std::string&) override { events.push_back("saved"); }
        void RunEnded(const std::string& error) override {
            events.push_back(error.empty() ? "ended" : "ended: " + error);
        }
    };
    ScratchFolder folder;
    const std::string csv = folder.Write("site.csv", SurveyCsv());
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "a layer file cannot be put in place" : "all in place");
        Viewer viewer;
        cad::DxfAutomationSystem system;
        system.SetObserver(&viewer);
        gis::GisExport data_set(folder.File("site.geojson"), {"EPSG:32611", false});
        RunInputs inputs;
        inputs.csv_path = csv;
        RunHooks hooks;
        hooks.outputs = &data_set;
        files::Faults faults;
        int replaces = 0;
        faults.before = [&](files::Step step) {
            return fail && step == files::Step::kReplace && ++replaces == 2 ? EACCES : 0;
        };
        hooks.save_faults = &faults;
        testing::RecordingUi ui;
        Session session;
        EXPECT_EQ(GenerateRun(session, inputs, ui, system, hooks),
                  fail ? RunOutcome::kFailed : RunOutcome::kFinished);
        if (fail) {
            ASSERT_EQ(viewer.events.size(), 1u);
            EXPECT_NE(viewer.events[0].find("ended: cannot write the GIS data set"),
                      std::string::npos)
                << viewer.events[0];
            // Not saved: a later save still goes where the run's would have.
            EXPECT_EQ(system.RunningApplication()->SavePath(), "");
        } else {
            EXPECT_EQ(viewer.events, (std::vector<std::string>{"saved", "ended"}));
        }
    }
}

// The checks that keep a Shapefile folder's swap from deleting what the user keeps there, and
// an output out of the folder that the swap replaces.
TEST(RunCommit, AShapefileFolderHoldsOnlyItsLayers) {
    struct Case {
        const char* name;
        const char* points;  // the points file
        const char* extra;   // a file of the user's in the folder, or nullptr
        std::vector<std::string> options;
        const char* message;
    };
    const Case cases[] = {
        {"the survey kept in the folder",
         "export.shp/points.csv",
         nullptr,
         {"-o", "site.dxf"},
         "holds \"points.csv\", which is not a layer of the data set"},
        {"the survey and its drawing in the folder",
         "export.shp/points.csv",
         nullptr,
         {},
         "export.shp/points.dxf\" is inside it"},
        {"a file of the user's with a layer's stem",
         "site.csv",
         "export.shp/contours.pdf",
         {},
         "holds \"contours.pdf\", which is not a layer of the data set"},
        {"the drawing inside the folder",
         "site.csv",
         nullptr,
         {"-o", "export.shp/site.dxf"},
         "is inside it"},
        {"the call log inside the folder",
         "site.csv",
         nullptr,
         {"--cad", "recording", "--calls", "export.shp/calls.txt"},
         "is inside the GIS data set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        fs::create_directory(folder.File("export.shp"));
        if (c.extra != nullptr) folder.Write(c.extra, "a plot of the contours\n");
        const std::string csv = folder.Write(c.points, SurveyCsv());
        const auto before = Snapshot(folder.File("export.shp"));
        const auto top = Snapshot(folder.path().string());
        std::vector<std::string> args{csv, "--gis", folder.File("export.shp")};
        for (const std::string& option : c.options) {
            args.push_back(option.find('/') != std::string::npos || option.ends_with(".dxf")
                               ? folder.File(option)
                               : option);
        }
        const auto run = RunBatch(args);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(Snapshot(folder.File("export.shp")), before);
        EXPECT_EQ(Snapshot(folder.path().string()), top);
    }
}

// A GIS data set's files keep the rules of the drawing: a read-only one is refused, a link is
// written through and stays a link, mode, owner and access list are kept.
TEST(RunCommit, TheDataSetKeepsTheDrawingsRules) {
    ScratchFolder folder;
    const std::string csv = folder.Write("site.csv", SurveyCsv());
    const std::string gpkg = folder.File("site.gpkg");
    ASSERT_EQ(RunBatch({csv, "--gis", gpkg, "--crs", "EPSG:32611"}).status, 0);

    // Read-only: refused before anything is replaced.
    ::chmod(gpkg.c_str(), 0444);
    auto before = Snapshot(folder.path().string());
    auto run = RunBatch({csv, "--interval", "2", "--gis", gpkg, "--crs", "EPSG:32611"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot write the GIS data set \"" + gpkg + "\": \"" + gpkg +
                           "\": it is read-only"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(Snapshot(folder.path().string()), before);

    // Mode, group and a named user's entry, on the data set and the drawing alike.
    ::chmod(gpkg.c_str(), 0640);
    ASSERT_EQ(::chown(gpkg.c_str(), ::geteuid(), 100), 0);
    const std::string drawing = folder.File("site.dxf");
    for (const std::string& file : {gpkg, drawing}) {
        if (std::system(("setfacl -m u:65534:rw '" + file + "'").c_str()) != 0) {
            GTEST_SKIP() << "setfacl is not installed or the file system keeps no ACL";
        }
    }
    const std::string gpkg_acl = AccessList(gpkg), drawing_acl = AccessList(drawing);
    ASSERT_NE(gpkg_acl.find("user:nobody:rw-"), std::string::npos) << gpkg_acl;
    run = RunBatch({csv, "--interval", "2", "--gis", gpkg, "--crs", "EPSG:32611"});
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat info;
    ASSERT_EQ(::stat(gpkg.c_str(), &info), 0);
    EXPECT_EQ(info.st_gid, 100u);
    EXPECT_EQ(AccessList(gpkg), gpkg_acl);
    EXPECT_EQ(AccessList(drawing), drawing_acl);

    // A link: the file it names is replaced, the link stays.
    fs::create_directory(folder.File("real"));
    fs::rename(gpkg, folder.File("real/data.gpkg"));
    fs::create_symlink("real/data.gpkg", gpkg);
    run = RunBatch({csv, "--interval", "5", "--gis", gpkg, "--crs", "EPSG:32611"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_symlink(gpkg));
    EXPECT_EQ(fs::read_symlink(gpkg), "real/data.gpkg");
    EXPECT_EQ(ReadFile(folder.File("real/data.gpkg")).substr(0, 15), "SQLite format 3");
    EXPECT_EQ(fs::directory_iterator(folder.File("real"))->path().filename(), "data.gpkg");
}

// Regression: a data set whose name came near the folder's limit on a name's length could not
// be written, since its temporary names were longer still.
TEST(RunCommit, LongDataSetNamesAreWritten) {
    ScratchFolder folder;
    const std::string csv = folder.Write("site.csv", SurveyCsv());
    // 255 bytes for the longest file each makes: site-tin.geojson files add the layer's name.
    for (const std::string& name :
         {std::string(250, 'g') + ".gpkg", std::string(236, 'j') + ".geojson"}) {
        SCOPED_TRACE(name.substr(name.size() - 8));
        const auto run = RunBatch({csv, "--gis", folder.File(name), "--crs", "EPSG:32611"});
        EXPECT_EQ(run.status, 0) << run.err;
    }
    size_t hidden = 0;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        hidden += entry.path().filename().string()[0] == '.' ? 1 : 0;
    }
    EXPECT_EQ(hidden, 0u);
}

// Regression: the commit flushed the whole tree below the data set's folder, following links
// and opening every entry: a named pipe there hung the run, a link to its own folder failed it.
// Only the files written and their folder are flushed now.
TEST(RunCommit, NothingBelowTheFolderIsOpened) {
    ScratchFolder folder;
    const std::string csv = folder.Write("site.csv", SurveyCsv());
    fs::create_directory(folder.File("older"));
    ASSERT_EQ(::mkfifo(folder.File("older/pipe").c_str(), 0600), 0);
    fs::create_directory_symlink(".", folder.File("current"));
    for (const char* gis : {"site.gpkg", "site.shp"}) {
        SCOPED_TRACE(gis);
        BatchOptions options;
        options.args = {csv, "--gis", folder.File(gis), "--crs", "EPSG:32611"};
        options.time_limit = std::chrono::seconds(60);
        const auto run = RunBatch(options);
        EXPECT_EQ(run.status, 0) << run.err;
    }
}

// Regression: without a reference, marking the GeoPackage's layers as undefined Cartesian ran
// while the driver's deferred spatial index still held its temporary database, and failed with
// "database is locked" from about 10^5 points on.
TEST(RunCommit, AGeoPackageWithoutReferenceAtSurveySize) {
    ScratchFolder folder;
    const std::string csv = folder.Write("site.csv", SurveyCsv(100'000));
    const std::string gpkg = folder.File("site.gpkg");
    const auto run = RunBatch({csv, "--interval", "5", "--gis", gpkg});
    ASSERT_EQ(run.status, 0) << run.err;
    GDALAllRegister();
    GDALDataset* data_set = GDALDataset::FromHandle(
        GDALOpenEx(gpkg.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr));
    ASSERT_NE(data_set, nullptr);
    OGRLayer* points = data_set->GetLayerByName("points");
    ASSERT_NE(points, nullptr);
    EXPECT_EQ(points->GetFeatureCount(), 100'000);
    OGRLayer* ids =
        data_set->ExecuteSQL("SELECT DISTINCT srs_id FROM gpkg_contents", nullptr, nullptr);
    ASSERT_NE(ids, nullptr);
    OGRFeature* id = ids->GetNextFeature();
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->GetFieldAsInteger(0), -1);
    OGRFeature::DestroyFeature(id);
    EXPECT_EQ(ids->GetNextFeature(), nullptr);
    data_set->ReleaseResultSet(ids);
    GDALClose(data_set);
}

// Regression: INT, TERM or HUP during the export left its temporary files (hundreds of
// megabytes on a large survey). A signal that comes once every file of the run is written
// under its temporary name (the drawing, a GeoPackage with its journal, each GeoJSON file, a
// Shapefile folder) ends the run as the signal does, and leaves the previous files alone and
// nothing else.
TEST(RunCommit, ASignalRemovesEveryTemporaryFileOfTheRun) {
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1};
    for (const char* gis : {"site.gpkg", "site.geojson", "site.shp"}) {
        for (const int signal : signals) {
            SCOPED_TRACE(std::string(gis) + " signal " + std::to_string(signal));
            ScratchFolder folder;
            const std::string csv = folder.Write("site.csv", SurveyCsv());
            ASSERT_EQ(RunWithFaults(csv, "1", folder.File(gis), nullptr), RunOutcome::kFinished);
            const auto before = Snapshot(folder.path().string());
            const pid_t pid = ::fork();
            if (pid == 0) {
                files::Faults faults;
                // The first step after every file is complete.
                faults.before = [signal](files::Step step) {
                    if (step == files::Step::kLinkOld) ::raise(signal);
                    return 0;
                };
                RunWithFaults(csv, "2", folder.File(gis), &faults);
                ::_exit(0);
            }
            int status = -1;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
            EXPECT_EQ(Snapshot(folder.path().string()), before);
        }
    }
}

// A spatial reference may name a file of its definition, but only a regular one: a named pipe
// would make the export wait for a writer that never comes.
TEST(RunCommit, ASpatialReferenceNamingAPipeIsRefused) {
    ScratchFolder folder;
    const std::string csv = folder.Write("site.csv", SurveyCsv());
    ASSERT_EQ(::mkfifo(folder.File("crs.prj").c_str(), 0600), 0);
    BatchOptions options;
    options.args = {csv, "--gis", folder.File("site.gpkg"), "--crs", folder.File("crs.prj")};
    options.time_limit = std::chrono::seconds(60);
    const auto run = RunBatch(options);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("spatial reference \"" + folder.File("crs.prj") +
                           "\" names a named pipe, not a file of a definition"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(Snapshot(folder.path().string()).size(), 2u);
}

// GDAL ends the process after a fatal error (out of memory); the export ends it first, with
// every temporary file of the run removed and a message of its own.
TEST(RunCommitDeathTest, AFatalGdalErrorRemovesTheTemporaries) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScratchFolder folder;
    const std::string path = folder.File("site.gpkg");
    const auto fatal_error_mid_export = [&path] {
        gis::GisExport data_set(path, {});
        files::OutputCommit commit;
        files::OutputOptions options;
        options.names.failure = "cannot write the GIS data set";
        options.names.shown_path = path;
        const std::string temporary = commit.Add(path, options).TemporaryPath(".gpkg");
        std::FILE* file = std::fopen(temporary.c_str(), "wb");
        std::fputs("half a data set", file);
        std::fclose(file);
        CPLError(CE_Fatal, CPLE_OutOfMemory, "CPLMalloc(): Out of memory allocating 8 bytes");
    };
    EXPECT_EXIT(fatal_error_mid_export(), ::testing::ExitedWithCode(1),
                "^out of memory while writing the GIS data set\n$");
    EXPECT_TRUE(fs::is_empty(folder.path()));
}

}  // namespace
}  // namespace morvex
