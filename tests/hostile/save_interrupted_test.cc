// A save killed at any point. The save's own tests make a step fail and watch the files; here
// the process doing the save dies (SIGKILL, as a crash or a power cut would end it) before each
// step in turn, every write of the file included, so no clean-up runs. Afterwards the drawing
// file is the previous drawing or the new one, whole, and the backup the one before it or the
// previous drawing; a later save goes through.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cad/dxf/drawing.h"
#include "cad/dxf/drawing_file.h"
#include "cad/dxf/dxf_automation.h"
#include "cad/dxf/dxf_writer.h"
#include "hostile/dxf_checks.h"
#include "run/generate_run.h"
#include "support/batch_process.h"
#include "support/synthetic.h"
#include "util/error.h"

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

void WriteWholeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string Text(const DxfDrawing& drawing) {
    cad::StringSink sink;
    cad::WriteDxf(drawing, sink);
    return sink.text;
}

// The wait status of a child process that saves `drawing` to `path`, calling `before` before
// each step of the save, and exits 0 unless something ends it first.
int StatusOfASaveInAChild(const DxfDrawing& drawing, const std::string& path,
                          const std::function<void(SaveStep)>& before) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        SaveFaults faults;
        faults.before = [&before](SaveStep step) {
            before(step);
            return 0;
        };
        try {
            SaveDxfFile(drawing, path, &faults);
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = -1;
    if (pid > 0) ::waitpid(pid, &status, 0);
    return status;
}

// The steps of a save of `drawing` over an existing file with a backup, in order, writes one
// by one.
std::vector<SaveStep> StepsOfASave(const DxfDrawing& drawing) {
    ScratchFolder folder;
    const std::string path = folder.File("site.dxf");
    SaveDxfFile(drawing, path);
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

        size_t seen = 0;
        const int status = StatusOfASaveInAChild(new_drawing, path, [&seen, k](SaveStep) {
            if (seen++ == k) ::kill(::getpid(), SIGKILL);
        });
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        // Steps before step k have run: a rename has happened once its step came earlier.
        if (k > 0 && steps[k - 1] == SaveStep::kRenameBackup) backup_renamed = true;
        if (k > 0 && steps[k - 1] == SaveStep::kReplace) drawing_renamed = true;
        const std::string now = ReadWhole(path);
        EXPECT_TRUE(now == (drawing_renamed ? new_text : old_text));
        EXPECT_TRUE(ReadWhole(backup) == (backup_renamed ? old_text : older_text));
        // The drawing left behind reads as a whole drawing; ezdxf once is enough, since every
        // later case leaves the same bytes.
        ExpectWholeDrawing(path, k == 0);

        // What a killed save leaves is only its hidden temporary files; the next save goes
        // through, keeps the drawing that was in place as the backup and leaves no file of its
        // own behind, even when the killed save left the drawing and the backup as two names
        // of one file.
        const std::vector<std::string> left = folder.Entries();
        for (const std::string& name : left) {
            if (name == "site.dxf" || name == "site.bak") continue;
            EXPECT_EQ(name.rfind(".site.dxf.", 0), 0u) << name;
        }
        SaveDxfFile(new_drawing, path);
        EXPECT_TRUE(ReadWhole(path) == new_text);
        EXPECT_TRUE(ReadWhole(backup) == now);
        EXPECT_EQ(folder.Entries(), left);
    }
}

struct SignalCase {
    int signal;
    const char* name;
};
constexpr SignalCase kSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
// Every signal whose default ends the process without a core dump worth keeping.
constexpr SignalCase kEndingSignals[] = {
    {SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},  {SIGQUIT, "SIGQUIT"},
    {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}};

// A signal that comes while the save writes removes the temporary files and ends the process
// as the signal would have; one that comes across the two renames waits until both are done,
// so the drawing and its backup are never caught half way.
TEST(SaveInterrupted, ASignalRemovesTheTemporaryFilesOrWaitsForTheRenames) {
    const DxfDrawing older = Survey(90.0), old_drawing = Survey(100.0), new_drawing = Survey(110);
    const std::string older_text = Text(older), old_text = Text(old_drawing),
                      new_text = Text(new_drawing);
    struct Case {
        SaveStep step;
        int occurrence;
        bool renamed;  // the save is past the point where the signal waits for the renames
    };
    const Case cases[] = {
        {SaveStep::kWrite, 2, false},       {SaveStep::kSetMode, 1, false},
        {SaveStep::kLinkOld, 1, false},     {SaveStep::kKeepUndo, 2, false},
        {SaveStep::kRenameBackup, 1, true}, {SaveStep::kReplace, 1, true},
        {SaveStep::kSyncFolder, 1, true},
    };
    for (const SignalCase& signal : kEndingSignals) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(signal.name) + " before step " +
                         std::to_string(static_cast<int>(c.step)) + " #" +
                         std::to_string(c.occurrence));
            ScratchFolder folder;
            const std::string path = folder.File("site.dxf");
            SaveDxfFile(older, path);
            SaveDxfFile(old_drawing, path);
            int seen = 0;
            const int status = StatusOfASaveInAChild(new_drawing, path, [&](SaveStep step) {
                if (step == c.step && ++seen == c.occurrence) ::raise(signal.signal);
            });
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal.signal) << status;
            EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"site.bak", "site.dxf"}));
            EXPECT_TRUE(ReadWhole(path) == (c.renamed ? new_text : old_text));
            EXPECT_TRUE(ReadWhole(folder.File("site.bak")) == (c.renamed ? old_text : older_text));
        }
    }
}

// A file-size limit ends a process by default (SIGXFSZ); in a save it is a write that fails:
// the error says so and nothing is left behind.
TEST(SaveInterrupted, AFileSizeLimitIsAnOrdinaryWriteError) {
    ScratchFolder folder;
    const std::string path = folder.File("site.dxf");
    SaveDxfFile(Survey(90.0), path);
    SaveDxfFile(Survey(100.0), path);
    const std::string old_text = ReadWhole(path), older_text = ReadWhole(folder.File("site.bak"));
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit limit{64 << 10, 64 << 10};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            SaveDxfFile(Survey(110.0), path);
        } catch (const morvex::Error& error) {
            ::_exit(std::string(error.what()) ==
                            "cannot save the drawing \"" + path + "\": File too large"
                        ? 3
                        : 4);
        }
        ::_exit(0);
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"site.bak", "site.dxf"}));
    EXPECT_TRUE(ReadWhole(path) == old_text);
    EXPECT_TRUE(ReadWhole(folder.File("site.bak")) == older_text);
}

// The run's messages as lines in a file, errors after "error: ", for a run in a child process
// that a signal ends.
class MessagesToFile : public UserInterface {
  public:
    explicit MessagesToFile(int fd) : fd_(fd) {}
    void ShowMessage(const std::string& text) override { Line(text); }
    void ShowError(const std::string& text) override { Line("error: " + text); }
    void SetBusy(bool) override {}

  private:
    void Line(const std::string& text) {
        const std::string line = text + "\n";
        if (::write(fd_, line.data(), line.size()) < 0) ::_exit(125);
    }
    int fd_;
};

// The names in `folder`, sorted.
std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The size of the temporary file of a save to FOLDER/site.dxf, or 0 when there is none.
uintmax_t TemporarySize(const std::string& folder) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::error_code ignored;
        if (entry.path().filename().string().rfind(".site.dxf.new-", 0) == 0) {
            return std::filesystem::file_size(entry.path(), ignored);
        }
    }
    return 0;
}

// In a child process: the run the batch tool makes of `points`, into FOLDER/site.dxf, with its
// messages written to `messages`. Before the first write that finds the temporary file holding
// a few megabytes, the save writes a byte to `ready` and waits there, between two writes, for
// the signal that ends the process. Never returns.
[[noreturn]] void RunUntilSignalledMidSave(const std::string& points, const std::string& folder,
                                           int messages, int ready) {
    // A test that ends early takes its runs with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    RunInputs inputs;
    inputs.csv_path = points;
    inputs.output_path = folder + "/site.dxf";
    inputs.interval_text = "50";
    SaveFaults faults;
    faults.before = [&folder, ready](SaveStep step) {
        if (step == SaveStep::kWrite && TemporarySize(folder) >= (4u << 20)) {
            const char byte = 1;
            if (::write(ready, &byte, 1) != 1) ::_exit(126);
            for (;;) ::pause();
        }
        return 0;
    };
    RunHooks hooks;
    hooks.save_faults = &faults;
    // The batch tool's drawing, formatted on its default number of threads.
    cad::DxfAutomationSystem system;
    MessagesToFile ui(messages);
    Session session;
    GenerateRun(session, inputs, ui, system, hooks);
    ::_exit(0);
}

// Signals during the save of a whole run of 10^6 points with their elevation texts (about
// 250 MB), made as the batch tool makes it: each signal is sent from outside to the process, while
// its save has written the first few megabytes of the drawing and waits between two writes, with
// the threads that format the drawing running. The three runs go at once, each in a process and a
// folder of its own.
TEST(SaveInterrupted, EachSignalMidSaveOfAMillionPointDrawing) {
    ScratchFolder folder;
    const std::string points = folder.Write("survey.csv", CsvOf(UniformPoints(1'000'000, 13)));
    const std::string old_text = Text(Survey(100.0)), older_text = Text(Survey(90.0));

    struct Run {
        std::string folder;
        std::string messages;
        pid_t pid = -1;
        int ready = -1;  // the read end of the pipe the save writes its byte to
    };
    std::vector<Run> runs(std::size(kSignals));
    for (size_t i = 0; i < runs.size(); ++i) {
        Run& run = runs[i];
        run.folder = folder.File(kSignals[i].name);
        run.messages = folder.File(std::string(kSignals[i].name) + ".messages");
        std::filesystem::create_directory(run.folder);
        WriteWholeFile(run.folder + "/site.dxf", old_text);
        WriteWholeFile(run.folder + "/site.bak", older_text);
        const int messages =
            ::open(run.messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(messages, 0);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        run.pid = ::fork();
        if (run.pid == 0) {
            ::close(ready[0]);
            RunUntilSignalledMidSave(points, run.folder, messages, ready[1]);
        }
        // Only the child holds the write end, so the pipe reads as ended if the child ends
        // before its save writes.
        ::close(ready[1]);
        ::close(messages);
        ASSERT_GT(run.pid, 0);
        run.ready = ready[0];
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(kSignals[i].name);
        const Run& run = runs[i];
        char byte = 0;
        const bool writing = ::read(run.ready, &byte, 1) == 1;
        ::close(run.ready);
        EXPECT_TRUE(writing) << "the run ended before its save wrote: " << ReadWhole(run.messages);
        if (writing) {
            // The save waits: beside the old files, its temporary file of a few megabytes.
            const std::vector<std::string> names = Names(run.folder);
            EXPECT_EQ(names.size(), 3u);
            const std::string first = names.empty() ? "" : names.front();
            EXPECT_EQ(first.rfind(".site.dxf.new-", 0), 0u) << first;
            EXPECT_GE(TemporarySize(run.folder), 4u << 20);
            EXPECT_EQ(::kill(run.pid, kSignals[i].signal), 0);
        }
        int status = -1;
        ::waitpid(run.pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == kSignals[i].signal) << status;
        EXPECT_EQ(ReadWhole(run.messages), "Number of points 1000000\n");
        EXPECT_EQ(Names(run.folder), (std::vector<std::string>{"site.bak", "site.dxf"}));
        EXPECT_TRUE(ReadWhole(run.folder + "/site.dxf") == old_text);
        EXPECT_TRUE(ReadWhole(run.folder + "/site.bak") == older_text);
    }
}

// The order of a save's calls to the system, as strace records them: the new file's data and
// mode are flushed before it is renamed into place, the backup is in place before the drawing
// is replaced, and the folder is flushed after the rename.
TEST(SaveInterrupted, TheNewFileIsSyncedBeforeItsRenameAndTheFolderAfter) {
    // strace needs ptrace, which some containers refuse.
    if (std::system("strace -qq -o /dev/null true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "strace is not installed or cannot trace here";
    }
    ScratchFolder folder;
    const std::string csv = folder.Write("site.csv", "A,0,0,1\nB,10,0,1\nC,10,10,1\nE,5,5,3.5\n");
    const std::string out = folder.File("site.dxf");
    ASSERT_EQ(RunBatch({csv, "-o", out}).status, 0);  // an old drawing, so the backup is made
    const std::string log = folder.File("calls.log");
    // The leak checker of a sanitizer build refuses to run under ptrace.
    const std::string command = "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o '" + log +
                                "' -e trace=openat,write,fchmod,fsync,fdatasync,link,rename,"
                                "renameat,renameat2 '" +
                                MORVEX_BATCH + "' '" + csv + "' -o '" + out + "' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_EQ(status, 0);
    std::vector<std::string> calls;
    {
        std::istringstream lines(ReadWhole(log));
        for (std::string line; std::getline(lines, line);) calls.push_back(line);
    }
    const auto find = [&calls](const std::string& text, size_t from = 0) {
        for (size_t i = from; i < calls.size(); ++i) {
            if (calls[i].find(text) != std::string::npos) return static_cast<long>(i);
        }
        return -1L;
    };
    const auto last = [&calls](const std::string& text) {
        for (size_t i = calls.size(); i-- > 0;) {
            if (calls[i].find(text) != std::string::npos) return static_cast<long>(i);
        }
        return -1L;
    };
    // openat(AT_FDCWD, ".../.site.dxf.new-PID-0", O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, 0600) = FD
    const long create = find("/.site.dxf.new-");
    ASSERT_GE(create, 0) << ReadWhole(log);
    EXPECT_NE(calls[create].find("O_CREAT|O_EXCL"), std::string::npos) << calls[create];
    EXPECT_NE(calls[create].find(", 0600) = "), std::string::npos) << calls[create];
    const std::string fd = calls[create].substr(calls[create].rfind("= ") + 2);
    const std::string temporary = calls[create].substr(
        calls[create].find('"') + 1,
        calls[create].find('"', calls[create].find('"') + 1) - calls[create].find('"') - 1);
    const long last_write = last("write(" + fd + ",");
    const long mode = find("fchmod(" + fd + ", 0644)", create);
    const long sync = find("fsync(" + fd + ")", create);
    const long link = find("link(\"" + out + "\", ");
    // A free backup place is taken with RENAME_NOREPLACE, so that a file that appeared there
    // meanwhile is not replaced.
    const long backup = find("renameat2(AT_FDCWD, \"" + folder.File(".site.dxf.old-"), create);
    const long rename = find("rename(\"" + temporary + "\", \"" + out + "\") = 0");
    const long open_folder = find("openat(AT_FDCWD, \"" + folder.path().string() +
                                  "\", O_RDONLY|O_CLOEXEC|O_DIRECTORY)");
    ASSERT_GE(open_folder, 0) << ReadWhole(log);
    const std::string folder_fd = calls[open_folder].substr(calls[open_folder].rfind("= ") + 2);
    const long folder_sync = find("fsync(" + folder_fd + ")", open_folder);
    for (const long at : {last_write, mode, sync, link, backup, rename, folder_sync}) {
        ASSERT_GE(at, 0) << ReadWhole(log);
    }
    // Each flush succeeded: "fsync(3)    = 0".
    EXPECT_EQ(calls[sync].substr(calls[sync].size() - 3), "= 0") << calls[sync];
    EXPECT_EQ(calls[folder_sync].substr(calls[folder_sync].size() - 3), "= 0");
    EXPECT_LT(create, last_write);
    EXPECT_LT(last_write, sync);
    EXPECT_LT(mode, sync);
    EXPECT_LT(sync, link);
    EXPECT_LT(link, backup);
    EXPECT_LT(backup, rename);
    EXPECT_LT(rename, open_folder);
    EXPECT_LT(open_folder, folder_sync);
}

}  // namespace
}  // namespace morvex::testing
