// Saving drawings on the volumes that surveyors carry between the field and the office (USB
// sticks and memory cards with FAT or exFAT), end to end through morvex-batch. Such a file
// system keeps no permission bits, has no hard links, and folds the case of names, while its
// FUSE driver gives each spelling of a name an inode number of its own; the drivers refuse
// calls that ext4 takes for granted (fusefat answers chmod with ENOSYS).
//
// Each test mounts a fresh image: through fusefat and exfat-fuse, Debian's FUSE drivers for
// these file systems, and through the kernel's own vfat and exfat on a loop device where the
// kernel has them. The mounts are made in a mount namespace of the test process's own and
// the FUSE driver runs as its child that ends with it, so that no test, a failed or a killed
// one, leaves a mount behind; teardown unmounts, lazily if something still holds the volume.
// Concurrent saves are checked on ordinary folders too: the temporary folder and a tmpfs.
//
// Every case runs in a folder of its own and checks the exit status of each run, a key phrase
// of its messages, and every entry of the folder afterwards: names and bytes.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/batch_process.h"

namespace morvex::testing {
namespace {

namespace fs = std::filesystem;

// A sloping survey of 300 points on a 20 x 15 grid of about 5 m at survey-size coordinates,
// rising 7 cm a column and 3 cm a row with a gentle bulge. Elevations are in centimetres; the
// five that fall on whole metres (on a contour level) are written without decimals ("101").
std::string SlopePoints() {
    std::string text;
    int number = 1;
    for (int row = 0; row < 15; ++row) {
        for (int column = 0; column < 20; ++column, ++number) {
            const int centimetres =
                10000 + 7 * column + 3 * row + (column * column + row * row) / 8;
            // A few centimetres off the grid, as staked points are.
            const int east_cm = 51230000 + 500 * column + (row * 7 + column * 3) % 5 * 3;
            const int north_cm = 418100000 + 500 * row + (row * 3 + column * 5) % 7 * 2;
            char line[96];
            if (centimetres % 100 == 0) {
                std::snprintf(line, sizeof line, "P%d,%d.%02d,%d.%02d,%d\n", number, east_cm / 100,
                              east_cm % 100, north_cm / 100, north_cm % 100, centimetres / 100);
            } else {
                std::snprintf(line, sizeof line, "P%d,%d.%02d,%d.%02d,%d.%02d\n", number,
                              east_cm / 100, east_cm % 100, north_cm / 100, north_cm % 100,
                              centimetres / 100, centimetres % 100);
            }
            text += line;
        }
    }
    return text;
}

const std::string& Points() {
    static const std::string points = SlopePoints();
    return points;
}

const std::string kNotes = "field notes, not a drawing\n";

// ---- Outside programs

// The path of an installed program: PATH, then the system folders that root's PATH has but a
// user's may not. Empty when it is not installed.
std::string FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(std::string(path != nullptr ? path : "") +
                              ":/usr/sbin:/sbin:/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty()) continue;
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and standard error together
};

// Runs a program to its end, standard input from /dev/null.
CommandResult RunCommand(std::vector<std::string> args) {
    CommandResult result;
    CaptureFile log;
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(null_in, STDIN_FILENO);
        ::dup2(log.fd(), STDOUT_FILENO);
        ::dup2(log.fd(), STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(null_in);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    result.output = log.Text();
    return result;
}

// Puts the test process in a mount namespace of its own (once), with no propagation back to
// the system's: the test's mounts are seen only by it and by the programs it starts, and they
// go when the last of these ends. Returns why it cannot, or "".
const std::string& PrivateMountNamespace() {
    static const std::string failure = []() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0) {
            return std::string("cannot make a mount namespace: ") + std::strerror(errno);
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("cannot make the mounts private: ") + std::strerror(errno);
        }
        return "";
    }();
    return failure;
}

bool KernelHasFileSystem(const std::string& type) {
    std::ifstream list("/proc/filesystems");
    std::string line;
    while (std::getline(list, line)) {
        if (line.substr(line.find_last_of('\t') + 1) == type) return true;
    }
    return false;
}

// ---- Where the cases run

enum class Place { kFusefat, kExfatFuse, kKernelVfat, kKernelExfat, kTmpfs, kTemporaryFolder };

std::string PlaceName(const ::testing::TestParamInfo<Place>& info) {
    switch (info.param) {
        case Place::kFusefat:
            return "fusefat";
        case Place::kExfatFuse:
            return "exfat_fuse";
        case Place::kKernelVfat:
            return "kernel_vfat";
        case Place::kKernelExfat:
            return "kernel_exfat";
        case Place::kTmpfs:
            return "tmpfs";
        case Place::kTemporaryFolder:
            return "temporary_folder";
    }
    return "unknown";
}

void PrintTo(Place place, std::ostream* out) {
    *out << PlaceName(::testing::TestParamInfo<Place>(place, 0));
}

bool IsFuse(Place place) { return place == Place::kFusefat || place == Place::kExfatFuse; }
bool IsKernelLoop(Place place) {
    return place == Place::kKernelVfat || place == Place::kKernelExfat;
}
bool IsExfat(Place place) { return place == Place::kExfatFuse || place == Place::kKernelExfat; }

// The programs a place needs: the driver or mount, the image's formatter, losetup.
std::vector<std::pair<std::string, std::string>> ProgramsFor(Place place) {
    std::vector<std::pair<std::string, std::string>> programs;  // name, Debian package
    if (place == Place::kFusefat) programs.emplace_back("fusefat", "fusefat");
    if (place == Place::kExfatFuse) programs.emplace_back("mount.exfat-fuse", "exfat-fuse");
    if (place == Place::kExfatFuse) programs.emplace_back("losetup", "mount");
    if (IsKernelLoop(place)) programs.emplace_back("mount", "mount");
    if (place == Place::kFusefat || place == Place::kKernelVfat) {
        programs.emplace_back("mkfs.vfat", "dosfstools");
    }
    if (IsExfat(place)) programs.emplace_back("mkfs.exfat", "exfatprogs");
    return programs;
}

// Why the place cannot be made on this machine, or "". Only what the platform lacks counts:
// a mount that fails where everything it needs is there fails the test.
std::string CannotMake(Place place) {
    if (place == Place::kTemporaryFolder) return "";
    if (::geteuid() != 0) return "mounting a volume needs root (CAP_SYS_ADMIN)";
    if (const std::string& failure = PrivateMountNamespace(); !failure.empty()) return failure;
    if (IsFuse(place) && ::access("/dev/fuse", R_OK | W_OK) != 0) {
        return std::string("no /dev/fuse: ") + std::strerror(errno);
    }
    for (const auto& [program, package] : ProgramsFor(place)) {
        if (FindProgram(program).empty()) {
            return program + " is not installed (Debian package " + package + ")";
        }
    }
    if (IsKernelLoop(place)) {
        const std::string type = place == Place::kKernelVfat ? "vfat" : "exfat";
        // A module that is not loaded yet loads on the first mount where the kernel has
        // modules; without them /proc/filesystems tells all.
        if (!KernelHasFileSystem(type) &&
            (!fs::exists("/lib/modules") ||
             RunCommand({FindProgram("modprobe"), "-q", type}).status != 0)) {
            return "the kernel has no " + type +
                   " file system (not in /proc/filesystems, no module)";
        }
    }
    return "";
}

// A fresh volume of one place, mounted for one test, with a folder for each case.
class VolumeTest : public ::testing::TestWithParam<Place> {
  protected:
    void SetUp() override {
        const std::string reason = CannotMake(GetParam());
        if (!reason.empty()) GTEST_SKIP() << reason;
        ASSERT_NO_FATAL_FAILURE(Make(GetParam()));
    }

    void TearDown() override {
        if (!mount_point_.empty()) {
            // A batch run still inside (a failed test's) keeps the volume busy: detach it then,
            // and it goes when the last file on it is closed.
            if (::umount2(mount_point_.c_str(), 0) != 0 && errno == EBUSY) {
                ::umount2(mount_point_.c_str(), MNT_DETACH);
            }
        }
        if (driver_ > 0) {
            // The driver ends once its volume is unmounted; one that does not is ended here.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            int status = 0;
            while (::waitpid(driver_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::umount2(mount_point_.c_str(), MNT_DETACH);
                    ::kill(driver_, SIGKILL);
                    ::waitpid(driver_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            driver_ = -1;
        }
        // A loop device that was never handed to the kernel to free with its mount.
        if (!loop_device_.empty()) RunCommand({FindProgram("losetup"), "-d", loop_device_});
    }

    // Where the cases' folders go: the volume, or a folder in the temporary folder.
    const fs::path& Root() const { return root_; }

  private:
    void Make(Place place) {
        if (place == Place::kTemporaryFolder) {
            root_ = scratch_.path() / "folder";
            ASSERT_TRUE(fs::create_directory(root_));
            return;
        }
        mount_point_ = scratch_.path() / "volume";
        ASSERT_TRUE(fs::create_directory(mount_point_));
        if (place == Place::kTmpfs) {
            ASSERT_EQ(::mount("morvex-test", mount_point_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                              "size=128m,mode=0755"),
                      0)
                << std::strerror(errno);
            root_ = mount_point_;
            return;
        }

        // A 64 MiB image, as a small stick of either kind is formatted.
        const std::string image = scratch_.File("volume.img");
        { std::ofstream(image, std::ios::binary); }
        ASSERT_EQ(::truncate(image.c_str(), off_t{64} << 20), 0) << std::strerror(errno);
        const CommandResult format =
            IsExfat(place) ? RunCommand({FindProgram("mkfs.exfat"), image})
                           : RunCommand({FindProgram("mkfs.vfat"), "-F", "32", image});
        ASSERT_EQ(format.status, 0) << format.output;

        switch (place) {
            case Place::kFusefat:
                StartDriver(
                    {FindProgram("fusefat"), "-f", "-o", "rw+", image, mount_point_.string()});
                break;
            case Place::kExfatFuse: {
                // As root exfat-fuse mounts a block device (fuseblk): a loop device on the image.
                const CommandResult loop =
                    RunCommand({FindProgram("losetup"), "--find", "--show", image});
                ASSERT_EQ(loop.status, 0) << loop.output;
                loop_device_ = loop.output.substr(0, loop.output.find('\n'));
                // -d keeps it in the foreground (and logs every request).
                StartDriver(
                    {FindProgram("mount.exfat-fuse"), "-d", loop_device_, mount_point_.string()});
                break;
            }
            default: {
                const CommandResult mounted = RunCommand(
                    {FindProgram("mount"), "-t", place == Place::kKernelVfat ? "vfat" : "exfat",
                     "-o", "loop", image, mount_point_.string()});
                ASSERT_EQ(mounted.status, 0) << mounted.output;
                break;
            }
        }
        ASSERT_NO_FATAL_FAILURE(WaitForMount());
        if (!loop_device_.empty()) {
            // In use by the mount, the device is now only marked to go with it.
            const CommandResult detach = RunCommand({FindProgram("losetup"), "-d", loop_device_});
            ASSERT_EQ(detach.status, 0) << detach.output;
            loop_device_.clear();
        }
        root_ = mount_point_;
    }

    // Starts a FUSE driver in the foreground as a child that receives SIGTERM when this thread
    // ends (a killed test too); on SIGTERM the driver unmounts its volume and ends.
    void StartDriver(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const std::string log = scratch_.File("driver.log");
        const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(126);
            ::dup2(null_in, STDIN_FILENO);
            ::dup2(log_fd, STDOUT_FILENO);
            ::dup2(log_fd, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(log_fd);
        ::close(null_in);
        ASSERT_GT(pid, 0) << std::strerror(errno);
        driver_ = pid;
    }

    // Waits until the volume is on its mount point (a FUSE driver mounts it once it has read
    // the image); fails when the driver ends first or nothing comes.
    void WaitForMount() {
        struct stat parent;
        ASSERT_EQ(::stat(scratch_.path().c_str(), &parent), 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            struct stat point;
            if (::stat(mount_point_.c_str(), &point) == 0 && point.st_dev != parent.st_dev) {
                return;
            }
            int status = 0;
            if (driver_ > 0 && ::waitpid(driver_, &status, WNOHANG) == driver_) {
                driver_ = -1;
                FAIL() << "the driver ended without mounting (status " << status
                       << "): " << ReadWhole(scratch_.File("driver.log"));
            }
            if (std::chrono::steady_clock::now() > deadline) {
                FAIL() << "the volume was not mounted: " << ReadWhole(scratch_.File("driver.log"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    ScratchFolder scratch_;  // the image, the mount point, the driver's log
    fs::path mount_point_;
    fs::path root_;
    pid_t driver_ = -1;
    std::string loop_device_;  // attached here and not yet left to go with the mount
};

// ---- What the folders hold

// Contents by name: "points" (the survey), "notes" (a file of someone else's), and "drawing"
// followed by the run's options ("drawing --interval 0.5"): the drawing that morvex-batch
// makes of the survey with them, made once in a plain temporary folder.
std::map<std::string, std::string>& Contents() {
    static std::map<std::string, std::string> contents{{"points", Points()}, {"notes", kNotes}};
    return contents;
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

const std::string& BytesOf(const std::string& name) {
    auto& contents = Contents();
    if (const auto found = contents.find(name); found != contents.end()) return found->second;
    const std::vector<std::string> words = Words(name);
    if (words.empty() || words[0] != "drawing") {
        ADD_FAILURE() << "no content is called \"" << name << "\"";
        return contents["points"];
    }
    ScratchFolder folder;
    std::vector<std::string> args{folder.Write("ref.csv", Points())};
    args.insert(args.end(), words.begin() + 1, words.end());
    args.insert(args.end(), {"-o", folder.File("ref.dxf")});
    const BatchResult made = RunBatch(args);
    EXPECT_EQ(made.status, 0) << made.err;
    return contents[name] = ReadWhole(folder.File("ref.dxf"));
}

// What a file holds, by name where the bytes are one of Contents(), else by its size and
// first bytes.
std::string Describe(const std::string& bytes) {
    for (const auto& [name, known] : Contents()) {
        if (bytes == known) return name;
    }
    std::string start = bytes.substr(0, 48);
    for (char& c : start) {
        if (c == '\n') c = '|';
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
            c = '.';
        }
    }
    return std::to_string(bytes.size()) + " other bytes \"" + start + "\"";
}

using FolderState = std::map<std::string, std::string>;  // path in the folder -> contents

// Every entry below `folder`, hidden ones too: a folder as "folder", a file as Describe()
// tells its bytes, read through the name the listing gives.
FolderState StateOf(const fs::path& folder) {
    FolderState state;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).string();
        state[name] = entry.is_directory() ? "folder" : Describe(ReadWhole(entry.path()));
    }
    return state;
}

// Makes the reference contents that a state names, before a run can change what Describe()
// knows.
void Prepare(const FolderState& state) {
    for (const auto& [name, contents] : state) {
        if (contents != "folder" && !name.ends_with("/")) BytesOf(contents);
    }
}

// Puts the case's starting files in place: a name ending in "/" is a folder.
void Lay(const fs::path& folder, const FolderState& files) {
    for (const auto& [name, contents] : files) {
        if (name.ends_with("/")) {
            fs::create_directories(folder / name);
        } else {
            std::ofstream(folder / name, std::ios::binary) << BytesOf(contents);
        }
    }
}

// One run of the tool in a case's folder (its working folder) and what it must leave.
constexpr int kRefused = -2;  // exit status 1 (the run failed) or 2 (a usage error), not 0
struct Step {
    std::vector<std::string> args;
    int status;          // 0, or kRefused
    std::string phrase;  // in standard output for a run that finishes, else in standard error
    std::string note;    // a further phrase standard error must hold, or ""
    FolderState after;   // the folder afterwards
};

// Checks a run against its step; false when it went otherwise.
bool ExpectRun(const BatchResult& got, const Step& step) {
    using ::testing::HasSubstr;
    const bool status_ok =
        step.status == kRefused ? got.status == 1 || got.status == 2 : got.status == step.status;
    EXPECT_TRUE(status_ok) << "exit status " << got.status << (got.hung ? " (hung)" : "")
                           << ", expected " << (step.status == kRefused ? "1 or 2" : "0")
                           << "\nstandard error: " << got.err;
    const std::string& text = step.status == 0 ? got.out : got.err;
    EXPECT_THAT(text, HasSubstr(step.phrase));
    if (!step.note.empty()) {
        EXPECT_THAT(got.err, HasSubstr(step.note));
    } else if (step.status == 0) {
        EXPECT_EQ(got.err, "");
    }
    return status_ok && text.find(step.phrase) != std::string::npos;
}

struct Case {
    const char* name;
    FolderState before;
    std::vector<Step> steps;
};

// Runs each case in a folder of its own under `root`, one step after another.
void RunCases(const fs::path& root, const std::vector<Case>& cases) {
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path folder = root / ("case" + std::to_string(i));
        ASSERT_TRUE(fs::create_directory(folder));
        Lay(folder, c.before);
        for (const Step& step : c.steps) Prepare(step.after);
        for (size_t n = 0; n < c.steps.size(); ++n) {
            const Step& step = c.steps[n];
            SCOPED_TRACE("run " + std::to_string(n + 1) + ": morvex-batch " +
                         ::testing::PrintToString(step.args));
            BatchOptions options;
            options.args = step.args;
            options.working_folder = folder.string();
            options.time_limit = std::chrono::seconds(120);
            const bool ran = ExpectRun(RunBatch(options), step);
            const FolderState state = StateOf(folder);
            EXPECT_EQ(state, step.after);
            if (!ran || state != step.after) break;  // the later steps build on this one
        }
    }
}

using FatVolume = VolumeTest;

// A save must not depend on copying permission bits: FAT keeps none, and fusefat refuses
// chmod (ENOSYS) where exfat-fuse pretends. A save that requires it writes no drawing at all.
TEST_P(FatVolume, SaveNeedsNoPermissionBits) {
    const FolderState survey{{"site.csv", "points"}};
    const std::vector<Case> cases = {
        {"beside the points file, twice",
         survey,
         {{{"site.csv"}, 0, "Finished", "", {{"site.csv", "points"}, {"site.dxf", "drawing"}}},
          {{"site.csv"},
           0,
           "Finished",
           "",
           {{"site.csv", "points"}, {"site.dxf", "drawing"}, {"site.bak", "drawing"}}}}},
        {"named with -o in a subfolder, then with another interval",
         {{"site.csv", "points"}, {"plans/", ""}},
         {{{"site.csv", "-o", "plans/Site Plan.dxf"},
           0,
           "Finished",
           "",
           {{"site.csv", "points"}, {"plans", "folder"}, {"plans/Site Plan.dxf", "drawing"}}},
          {{"site.csv", "-o", "plans/Site Plan.dxf", "--interval", "0.5"},
           0,
           "Finished",
           "",
           {{"site.csv", "points"},
            {"plans", "folder"},
            {"plans/Site Plan.dxf", "drawing --interval 0.5"},
            {"plans/Site Plan.bak", "drawing"}}}}},
        {"over a drawing that another program put there",
         {{"site.csv", "points"}, {"site.dxf", "notes"}},
         {{{"site.csv", "--major", "2"},
           0,
           "Finished",
           "",
           {{"site.csv", "points"}, {"site.dxf", "drawing --major 2"}, {"site.bak", "notes"}}}}},
    };
    RunCases(Root(), cases);
}

// FAT has no hard links (link() gives EPERM): the previous drawing is then copied to the
// backup, so that the backup holds the drawing of the run before, byte for byte.
TEST_P(FatVolume, RefusedHardLinkFallsBackToCopy) {
    const FolderState survey{{"site.csv", "points"}};
    const std::vector<Case> cases = {
        {"two runs with different intervals",
         survey,
         {{{"site.csv"}, 0, "Finished", "", {{"site.csv", "points"}, {"site.dxf", "drawing"}}},
          {{"site.csv", "--interval", "0.5"},
           0,
           "Finished",
           "",
           {{"site.csv", "points"},
            {"site.dxf", "drawing --interval 0.5"},
            {"site.bak", "drawing"}}}}},
        {"three runs: the backup is the second",
         survey,
         {{{"site.csv", "--interval", "2"},
           0,
           "Finished",
           "",
           {{"site.csv", "points"}, {"site.dxf", "drawing --interval 2"}}},
          {{"site.csv", "--interval", "0.5"},
           0,
           "Finished",
           "",
           {{"site.csv", "points"},
            {"site.dxf", "drawing --interval 0.5"},
            {"site.bak", "drawing --interval 2"}}},
          {{"site.csv"},
           0,
           "Finished",
           "",
           {{"site.csv", "points"},
            {"site.dxf", "drawing"},
            {"site.bak", "drawing --interval 0.5"}}}}},
        {"a backup of someone else's is kept, the copy goes beside it",
         {{"site.csv", "points"}, {"site.bak", "notes"}},
         {{{"site.csv"},
           0,
           "Finished",
           "",
           {{"site.csv", "points"}, {"site.dxf", "drawing"}, {"site.bak", "notes"}}},
          {{"site.csv", "--interval", "0.5"},
           0,
           "Finished",
           "\"site.bak\" is not a drawing of this program and was kept",
           {{"site.csv", "points"},
            {"site.dxf", "drawing --interval 0.5"},
            {"site.bak", "notes"},
            {"site.bak.1", "drawing"}}}}},
    };
    RunCases(Root(), cases);
}

// These volumes fold the case of names, and through FUSE each spelling of a name has an inode
// number of its own, so that the two spellings do not look like one file. A drawing or a GIS
// data set named as the points file or the drawing in other letters would replace it; it must
// be refused as the same spelling is. Nothing is written: the folder holds the survey alone.
TEST_P(FatVolume, OtherSpellingOfARunsFileIsRefused) {
    const FolderState survey{{"site.csv", "points"}};
    const std::string points_file = "the points file of the run";
    const std::vector<Case> cases = {
        {"-o the points file (same spelling)",
         survey,
         {{{"site.csv", "-o", "site.csv"}, kRefused, points_file, "", survey}}},
        {"-o the points file in capitals",
         survey,
         {{{"site.csv", "-o", "SITE.CSV"}, kRefused, points_file, "", survey}}},
        {"-o the points file in mixed case",
         survey,
         {{{"site.csv", "-o", "Site.Csv"}, kRefused, points_file, "", survey}}},
        {"a points file whose drawing name is its own in other letters",
         {{"SITE.DXF", "points"}},
         {{{"SITE.DXF"}, kRefused, points_file, "", {{"SITE.DXF", "points"}}}}},
#if MORVEX_TEST_GIS
        {"--gis the drawing (same spelling)",
         survey,
         {{{"site.csv", "-o", "site.gpkg", "--gis", "site.gpkg"},
           kRefused,
           "the drawing of the run",
           "",
           survey}}},
        {"--gis the drawing in small letters",
         survey,
         {{{"site.csv", "-o", "SITE.GPKG", "--gis", "site.gpkg"},
           kRefused,
           "the drawing of the run",
           "",
           survey}}},
        {"--gis the drawing in capitals",
         survey,
         {{{"site.csv", "-o", "site.gpkg", "--gis", "SITE.GPKG"},
           kRefused,
           "the drawing of the run",
           "",
           survey}}},
#endif
    };
    RunCases(Root(), cases);
}

INSTANTIATE_TEST_SUITE_P(Fat, FatVolume,
                         ::testing::Values(Place::kFusefat, Place::kExfatFuse, Place::kKernelVfat,
                                           Place::kKernelExfat),
                         PlaceName);

using AnyFolder = VolumeTest;

// Saves of the same drawing that run at once each leave the drawing and its backup whole and
// take their temporary files with them. Two saves that hard-link the same old drawing to
// temporary names are the trap: renaming one of them over a backup that already is that file
// does nothing (POSIX) and leaves the temporary name behind. On the FUSE volumes a rename over
// a file is not atomic: for a moment its name is missing, and a save that looks then must
// neither fail nor take the backup for a file of someone else's (a "site.bak.1" and a note).
TEST_P(AnyFolder, ConcurrentSavesLeaveNoHiddenFiles) {
    struct Concurrent {
        const char* name;
        int at_once;
        int rounds;
        std::vector<std::string> args;
        FolderState before;  // a drawing on file already, so that every save keeps a backup
        FolderState after;   // after every round
    };
    const std::vector<Concurrent> cases = {
        {"6 at once beside the points file",
         6,
         40,
         {"site.csv"},
         {{"site.csv", "points"}, {"site.dxf", "drawing"}},
         {{"site.csv", "points"}, {"site.dxf", "drawing"}, {"site.bak", "drawing"}}},
        {"3 at once to a drawing named with -o",
         3,
         40,
         {"site.csv", "--interval", "0.5", "-o", "plan.dxf"},
         {{"site.csv", "points"}, {"plan.dxf", "drawing --interval 0.5"}},
         {{"site.csv", "points"},
          {"plan.dxf", "drawing --interval 0.5"},
          {"plan.bak", "drawing --interval 0.5"}}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Concurrent& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path folder = Root() / ("case" + std::to_string(i));
        ASSERT_TRUE(fs::create_directory(folder));
        Lay(folder, c.before);
        Prepare(c.after);
        for (int round = 1; round <= c.rounds; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            std::vector<BatchResult> results(static_cast<size_t>(c.at_once));
            std::vector<std::thread> runs;
            std::latch start(c.at_once);
            for (auto& result : results) {
                runs.emplace_back([&result, &c, &folder, &start] {
                    start.arrive_and_wait();  // all of the round's runs start together
                    BatchOptions options;
                    options.args = c.args;
                    options.working_folder = folder.string();
                    options.time_limit = std::chrono::seconds(120);
                    result = RunBatch(options);
                });
            }
            for (auto& run : runs) run.join();
            for (const BatchResult& result : results) {
                ExpectRun(result, {c.args, 0, "Finished", "", {}});
            }
            const FolderState state = StateOf(folder);
            EXPECT_EQ(state, c.after);
            if (state != c.after) break;  // the first round that shows it tells all
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, AnyFolder,
                         ::testing::Values(Place::kTemporaryFolder, Place::kTmpfs, Place::kFusefat,
                                           Place::kExfatFuse, Place::kKernelVfat,
                                           Place::kKernelExfat),
                         PlaceName);

}  // namespace
}  // namespace morvex::testing
