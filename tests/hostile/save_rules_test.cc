// What a save may do to the files around it, end to end through morvex-batch: which paths it
// replaces (regular files only, through symbolic links), what it keeps (modes, owners, write
// protection, a backup that is not ours), and that failed or empty runs write nothing. Each
// case checks the exit status, standard error, and the exact state of every file in the
// folder afterwards: kind, mode, owner, bytes (or a link's target).
//
// Where the user matters the cases run twice: as the test's own user (root in CI) and, when
// that is root, as the unprivileged uid 65534 in a folder of its own.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/batch_process.h"

namespace morvex::testing {
namespace {

namespace fs = std::filesystem;

const std::string kPeak = "A,0,0,1\nB,10,0,1\nC,10,10,1\nD,0,10,1\nE,5,5,3.5\n";
const std::string kOtherPeak = "A,0,0,2\nB,10,0,2\nC,10,10,2\nD,0,10,2\nE,5,5,6.5\n";

// One entry of a folder as the user sees it.
struct FileState {
    char kind = '?';  // f file, d folder, l link, p named pipe, s socket, c device
    mode_t mode = 0;  // permission bits; 0 for a link
    uid_t uid = 0;
    std::string content;  // a file's bytes, a link's target
    bool operator==(const FileState&) const = default;
};

void PrintTo(const FileState& state, std::ostream* out) {
    *out << state.kind << " " << std::oct << state.mode << std::dec << " uid " << state.uid << " ";
    if (state.content.size() > 40) {
        *out << state.content.size() << " bytes";
    } else {
        *out << '"' << state.content << '"';
    }
}

using FolderState = std::map<std::string, FileState>;

// Every entry below `root`, by its path relative to it.
FolderState StateOf(const fs::path& root) {
    FolderState state;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat info;
        if (::lstat(entry.path().c_str(), &info) != 0) continue;
        FileState file;
        file.uid = info.st_uid;
        file.mode = info.st_mode & 07777;
        if (S_ISREG(info.st_mode)) {
            file.kind = 'f';
            file.content = ReadWhole(entry.path());
        } else if (S_ISDIR(info.st_mode)) {
            file.kind = 'd';
        } else if (S_ISLNK(info.st_mode)) {
            file.kind = 'l';
            file.mode = 0;
            file.content = fs::read_symlink(entry.path()).string();
        } else if (S_ISFIFO(info.st_mode)) {
            file.kind = 'p';
        } else if (S_ISSOCK(info.st_mode)) {
            file.kind = 's';
        } else if (S_ISCHR(info.st_mode)) {
            file.kind = 'c';
        }
        state[entry.path().lexically_relative(root).string()] = file;
    }
    return state;
}

mode_t Umask() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// The drawings the cases compare against, made once by the tool itself.
struct Drawings {
    std::string peak;   // the drawing of kPeak: what a case's run writes
    std::string other;  // the drawing of kOtherPeak: the "old" drawing on file
};

const Drawings& Reference() {
    static const Drawings drawings = [] {
        ScratchFolder folder;
        Drawings d;
        for (auto [csv, out] : {std::pair{&kPeak, &d.peak}, std::pair{&kOtherPeak, &d.other}}) {
            const std::string path = folder.Write("ref.csv", *csv);
            const BatchResult got = RunBatch({path, "-o", folder.File("ref.dxf")});
            EXPECT_EQ(got.status, 0) << got.err;
            *out = ReadWhole(folder.File("ref.dxf"));
        }
        return d;
    }();
    return drawings;
}

// Who runs the tool: the test's own user, and uid 65534 when the test is root and may switch.
struct Runner {
    const char* name;
    std::optional<uid_t> user;
};

std::vector<Runner> Runners() {
    std::vector<Runner> runners{{"as the test's user", std::nullopt}};
    if (::geteuid() == 0 && CannotDropPrivileges().empty()) {
        runners.push_back({"as uid 65534", kNobody});
    }
    return runners;
}

// A case's world: the points file beside a folder "work" owned by the runner, where the
// drawing goes.
class World {
  public:
    explicit World(const Runner& runner, const std::string& csv = kPeak) : runner_(runner) {
        csv_ = folder_.Write("site.csv", csv);
        work_ = folder_.File("work");
        fs::create_directory(work_);
        ::chmod(work_.c_str(), 0755);
        if (runner.user) Own(work_);
    }
    std::string Work(const std::string& name) const { return work_ + "/" + name; }
    const std::string& work() const { return work_; }
    const std::string& csv() const { return csv_; }
    // A file of the runner's, `bytes` with `mode`.
    std::string File(const std::string& name, const std::string& bytes, mode_t mode = 0644) {
        const std::string path = Work(name);
        std::ofstream(path, std::ios::binary) << bytes;
        ::chmod(path.c_str(), mode);
        if (runner_.user) Own(path);
        return path;
    }
    std::string Link(const std::string& name, const std::string& target) {
        const std::string path = Work(name);
        fs::create_symlink(target, path);
        if (runner_.user) {
            EXPECT_EQ(::lchown(path.c_str(), *runner_.user, *runner_.user), 0);
        }
        return path;
    }
    void Own(const std::string& path) const {
        EXPECT_EQ(::lchown(path.c_str(), *runner_.user, *runner_.user), 0);
    }
    uid_t uid() const { return runner_.user ? *runner_.user : ::geteuid(); }
    FileState Regular(const std::string& bytes, mode_t mode = 0644) const {
        return FileState{'f', mode, uid(), bytes};
    }
    FileState Symlink(const std::string& target) const { return FileState{'l', 0, uid(), target}; }
    FolderState State() const { return StateOf(work_); }

    BatchResult Run(std::vector<std::string> args) const {
        BatchOptions options;
        options.args = {csv_};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.user = runner_.user;
        return RunBatch(options);
    }

  private:
    Runner runner_;
    ScratchFolder folder_;
    std::string csv_;
    std::string work_;
};

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

TEST(SaveRules, OnlyRegularFilesAreReplaced) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* kind;
        bool needs_root;
    };
    const Case cases[] = {
        {"a folder", [](const std::string& p) { fs::create_directory(p); }, "a folder", false},
        {"a named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
         "a named pipe", false},
        {"a socket",
         [](const std::string& p) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             ASSERT_LT(p.size(), sizeof address.sun_path);
             std::strcpy(address.sun_path, p.c_str());
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         },
         "a socket", false},
        {"a character device (a copy of /dev/null)",
         [](const std::string& p) {
             ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
         },
         "a character device", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) continue;
        World world(Runner{"", std::nullopt});
        // A short folder name: a socket's path must fit in 108 bytes.
        const std::string target = world.Work("x");
        c.make(target);
        const FolderState before = world.State();
        const BatchResult got = world.Run({"-o", target});
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.out, "Number of points 5\n");
        EXPECT_EQ(got.err, "cannot save the drawing " + Quoted(target) + ": it is " + c.kind +
                               ", not a regular file\n");
        EXPECT_EQ(world.State(), before);
    }
}

// Regression: the link itself was replaced by a regular file, and NAME.bak became a hard link
// to the symlink.
TEST(SaveRules, LinksAreWrittenThroughAndStayLinks) {
    const Drawings& d = Reference();
    for (const Runner& runner : Runners()) {
        SCOPED_TRACE(runner.name);
        struct Case {
            const char* what;
            std::function<std::string(World&)> make;  // returns the -o path
            std::function<FolderState(const World&)> expected;
            std::string err;  // "{out}" stands for the -o path
        };
        const mode_t fresh = 0666 & ~Umask();
        const Case cases[] = {
            {"a link to a drawing",
             [&](World& w) {
                 w.File("real.dxf", d.other, 0640);
                 return w.Link("site.dxf", "real.dxf");
             },
             [&](const World& w) {
                 return FolderState{{"real.dxf", w.Regular(d.peak, 0640)},
                                    {"real.bak", w.Regular(d.other, 0640)},
                                    {"site.dxf", w.Symlink("real.dxf")}};
             },
             ""},
            {"a chain of links, the last one absolute",
             [&](World& w) {
                 w.File("real.dxf", d.other);
                 w.Link("b.dxf", w.Work("real.dxf"));
                 return w.Link("a.dxf", "b.dxf");
             },
             [&](const World& w) {
                 return FolderState{{"real.dxf", w.Regular(d.peak)},
                                    {"real.bak", w.Regular(d.other)},
                                    {"a.dxf", w.Symlink("b.dxf")},
                                    {"b.dxf", w.Symlink(w.Work("real.dxf"))}};
             },
             ""},
            {"a link into a subfolder: the backup goes beside the target",
             [&](World& w) {
                 fs::create_directory(w.Work("sub"));
                 ::chmod(w.Work("sub").c_str(), 0755);
                 if (w.uid() != ::geteuid()) w.Own(w.Work("sub"));
                 w.File("sub/real.dxf", d.other);
                 return w.Link("site.dxf", "sub/real.dxf");
             },
             [&](const World& w) {
                 return FolderState{{"sub", FileState{'d', 0755, w.uid(), ""}},
                                    {"sub/real.dxf", w.Regular(d.peak)},
                                    {"sub/real.bak", w.Regular(d.other)},
                                    {"site.dxf", w.Symlink("sub/real.dxf")}};
             },
             ""},
            {"a dangling link: the drawing goes where it points",
             [&](World& w) { return w.Link("site.dxf", "new.dxf"); },
             [&](const World& w) {
                 return FolderState{{"new.dxf", w.Regular(d.peak, fresh)},
                                    {"site.dxf", w.Symlink("new.dxf")}};
             },
             ""},
            {"a loop of links",
             [&](World& w) {
                 w.Link("b.dxf", "a.dxf");
                 return w.Link("a.dxf", "b.dxf");
             },
             [&](const World& w) {
                 return FolderState{{"a.dxf", w.Symlink("b.dxf")}, {"b.dxf", w.Symlink("a.dxf")}};
             },
             "cannot save the drawing \"{out}\": Too many levels of symbolic links\n"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            World world(runner);
            const std::string out = c.make(world);
            const BatchResult got = world.Run({"-o", out});
            std::string err = c.err;
            if (const size_t at = err.find("{out}"); at != std::string::npos) {
                err.replace(at, 5, out);
            }
            EXPECT_EQ(got.status, err.empty() ? 0 : 1);
            EXPECT_EQ(got.err, err);
            EXPECT_EQ(world.State(), c.expected(world));
        }
    }
}

// In a sticky folder that everyone may write (/tmp), a link planted by another user is not
// followed: it could point at any file of the user who saves. Needs root to make such a link.
TEST(SaveRules, ALinkPlantedInASharedFolderIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a link of another user";
    const Drawings& d = Reference();
    ScratchFolder folder;
    const std::string csv = folder.Write("site.csv", kPeak);
    const std::string shared = folder.File("shared");
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    const std::string victim = folder.Write("victim.dxf", d.other);
    struct Case {
        const char* what;
        uid_t link_owner;
        bool followed;
    };
    const Case cases[] = {
        {"a link of another user", kNobody, false},
        {"a link of the folder's owner", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string link = shared + "/site.dxf";
        fs::create_symlink(victim, link);
        ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
        const BatchResult got = RunBatch({csv, "-o", link});
        if (c.followed) {
            EXPECT_EQ(got.status, 0) << got.err;
            EXPECT_TRUE(ReadWhole(victim) == d.peak);
        } else {
            EXPECT_EQ(got.status, 1);
            EXPECT_EQ(got.err, "cannot save the drawing " + Quoted(link) +
                                   ": it is a symbolic link of another user in a folder shared "
                                   "by all users, which is not followed\n");
            EXPECT_TRUE(ReadWhole(victim) == d.other);
            EXPECT_EQ(fs::read_symlink(link), victim);
        }
        fs::remove(link);
        std::ofstream(victim, std::ios::binary) << d.other;
    }
}

// Regression: a 0600 drawing became 0644, and a 0444 one was replaced.
TEST(SaveRules, PermissionsAndWriteProtectionAreKept) {
    const Drawings& d = Reference();
    const mode_t fresh = 0666 & ~Umask();
    for (const Runner& runner : Runners()) {
        SCOPED_TRACE(runner.name);
        struct Case {
            const char* what;
            std::optional<mode_t> mode;  // the drawing on file; none for a new drawing
            bool root_owns_it = false;   // owned by root rather than by the runner
            bool refused = false;
        };
        const Case cases[] = {
            {"a new drawing gets 0666 less the umask", std::nullopt},
            {"a private drawing stays 0600", 0600},
            {"a shared drawing stays 0664", 0664},
            {"a drawing without its owner's write bit is read-only", 0444, false, true},
            {"a drawing of 0200 is written", 0200},
            {"another user's drawing that this one cannot write", 0644, true, true},
        };
        for (const Case& c : cases) {
            if (c.root_owns_it && !runner.user) continue;
            SCOPED_TRACE(c.what);
            World world(runner);
            const std::string out = world.Work("site.dxf");
            if (c.mode) world.File("site.dxf", d.other, *c.mode);
            if (c.root_owns_it) {
                ASSERT_EQ(::chown(out.c_str(), 0, 0), 0);
            }
            const FolderState before = world.State();
            const BatchResult got = world.Run({"-o", out});
            if (c.refused) {
                EXPECT_EQ(got.status, 1);
                EXPECT_EQ(got.err,
                          "cannot save the drawing " + Quoted(out) + ": it is read-only\n");
                EXPECT_EQ(world.State(), before);
                continue;
            }
            EXPECT_EQ(got.status, 0) << got.err;
            FolderState expected{{"site.dxf", world.Regular(d.peak, c.mode.value_or(fresh))}};
            if (c.mode) expected["site.bak"] = world.Regular(d.other, *c.mode);
            EXPECT_EQ(world.State(), expected);
        }
    }
}

// Files that a rename would replace although they may not be written: a read-only backup, a
// drawing the system marks append-only, another user's drawing in a folder where only a file's
// owner may replace it. Each is refused before anything is written, and every file stays.
// Regression: each of them was replaced, or the run failed after the backup had been replaced.
TEST(SaveRules, FilesThatMayNotBeReplacedAreRefusedFirst) {
    const Drawings& d = Reference();
    for (const Runner& runner : Runners()) {
        SCOPED_TRACE(runner.name);
        struct Case {
            const char* what;
            const char* reason;
            bool backup_named;  // the message names the backup
        };
        const Case cases[] = {
            {"a read-only backup", "it is read-only", true},
            {"an append-only drawing", "it is marked append-only", false},
            {"another user's drawing in a sticky folder",
             "it belongs to another user in a folder where only its owner may replace it", false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string what = c.what;
            if (what.find("sticky") != std::string::npos && !runner.user) continue;
            World world(runner);
            const std::string out = world.File("site.dxf", d.other);
            const std::string backup = world.File("site.bak", d.other, 0644);
            if (what == "a read-only backup") ::chmod(backup.c_str(), 0444);
            if (what == "an append-only drawing" &&
                std::system(("chattr +a '" + out + "' 2>/dev/null").c_str()) != 0) {
                continue;  // the file system keeps no such flag, or the test may not set it
            }
            if (what.find("sticky") != std::string::npos) {
                ::chmod(world.work().c_str(), 01777);
                ASSERT_EQ(::chown(world.work().c_str(), 0, 0), 0);
                ASSERT_EQ(::chown(out.c_str(), kNobody + 1, kNobody + 1), 0);
                ::chmod(out.c_str(), 0666);
            }
            const FolderState before = world.State();
            const BatchResult got = world.Run({"-o", out});
            if (what == "an append-only drawing") {
                (void)std::system(("chattr -a '" + out + "'").c_str());
            }
            EXPECT_EQ(got.status, 1);
            EXPECT_EQ(got.err,
                      (c.backup_named ? "cannot save the drawing's backup " + Quoted(backup)
                                      : "cannot save the drawing " + Quoted(out)) +
                          ": " + c.reason + "\n");
            EXPECT_EQ(world.State(), before);
        }
    }
}

// Root saving over another user's drawing keeps that user as the owner.
TEST(SaveRules, OwnershipIsKeptWhereTheProcessMayKeepIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    const Drawings& d = Reference();
    World world(Runner{"", std::nullopt});
    const std::string out = world.File("site.dxf", d.other, 0640);
    ASSERT_EQ(::chown(out.c_str(), kNobody, kNobody), 0);
    const BatchResult got = world.Run({"-o", out});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(world.State(), (FolderState{{"site.dxf", FileState{'f', 0640, kNobody, d.peak}},
                                          {"site.bak", FileState{'f', 0640, kNobody, d.other}}}));
    struct stat info;
    ASSERT_EQ(::stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_gid, kNobody);
}

// Regression: two failed runs (or two runs that read no point) replaced both the drawing and
// its backup, and the good drawing was gone.
TEST(SaveRules, FailedAndEmptyRunsLeaveTheDrawingAndItsBackup) {
    const Drawings& d = Reference();
    struct Case {
        const char* what;
        std::string csv;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;  // before the note
        const char* why;
    };
    const Case cases[] = {
        {"a run that fails",
         kPeak,
         {"--major", "0.4"},
         1,
         "Number of points 5\n",
         "major contour interval \"0.4\" rounds to 0\n",
         "the run failed"},
        {"a file whose every field is quoted",
         "\"A\",\"0\",\"0\",\"1\"\n\"B\",\"10\",\"0\",\"1\"\n\"C\",\"10\",\"10\",\"1\"\n",
         {},
         0,
         "Number of points 0\nFinished\n",
         "skipped 3 lines that gave no point; line 2: field 2 \"\"10\"\" is not a number\n",
         "no points were read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World world(Runner{"", std::nullopt}, c.csv);
        const std::string out = world.File("site.dxf", d.peak);
        world.File("site.bak", d.other);
        const FolderState before = world.State();
        std::vector<std::string> args{"-o", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            const BatchResult got = world.Run(args);
            EXPECT_EQ(got.status, c.status);
            EXPECT_EQ(got.out, c.out);
            EXPECT_EQ(got.err,
                      c.err + "the drawing " + Quoted(out) + " was not replaced: " + c.why + "\n");
            EXPECT_EQ(world.State(), before);
        }
    }
    // A failed first run creates nothing.
    World world(Runner{"", std::nullopt});
    const BatchResult got = world.Run({"-o", world.Work("site.dxf"), "--major", "0.4"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(world.State(), FolderState{});
}

// Regression: whatever NAME.bak held was replaced, a file of the user's own included.
TEST(SaveRules, ABackupThatIsNotOursIsKept) {
    const Drawings& d = Reference();
    const std::string notes = "my notes about the site\n";
    const std::string older = d.other + "  0\nEOF\n";  // any drawing of ours, by its start
    struct Case {
        const char* what;
        std::function<void(World&)> make;  // besides site.dxf, the old drawing
        std::function<FolderState(const World&)> expected;
        std::string err;  // "{work}" stands for the folder
        int status = 0;
    };
    const Case cases[] = {
        {"a backup of ours is replaced", [&](World& w) { w.File("site.bak", older); },
         [&](const World& w) {
             return FolderState{{"site.dxf", w.Regular(d.peak)}, {"site.bak", w.Regular(d.other)}};
         },
         ""},
        {"the user's own file named site.bak", [&](World& w) { w.File("site.bak", notes); },
         [&](const World& w) {
             return FolderState{{"site.dxf", w.Regular(d.peak)},
                                {"site.bak", w.Regular(notes)},
                                {"site.bak.1", w.Regular(d.other)}};
         },
         "\"{work}/site.bak\" is not a drawing of this program and was kept; the previous "
         "drawing was kept as \"{work}/site.bak.1\"\n"},
        {"site.bak and site.bak.1 not ours, site.bak.2 ours",
         [&](World& w) {
             w.File("site.bak", notes);
             w.File("site.bak.1", "");
             w.File("site.bak.2", older);
         },
         [&](const World& w) {
             return FolderState{{"site.dxf", w.Regular(d.peak)},
                                {"site.bak", w.Regular(notes)},
                                {"site.bak.1", w.Regular("")},
                                {"site.bak.2", w.Regular(d.other)}};
         },
         "\"{work}/site.bak\" is not a drawing of this program and was kept; the previous "
         "drawing was kept as \"{work}/site.bak.2\"\n"},
        {"site.bak a link elsewhere", [&](World& w) { w.Link("site.bak", "/etc/hostname"); },
         [&](const World& w) {
             return FolderState{{"site.dxf", w.Regular(d.peak)},
                                {"site.bak", w.Symlink("/etc/hostname")},
                                {"site.bak.1", w.Regular(d.other)}};
         },
         "\"{work}/site.bak\" is not a drawing of this program and was kept; the previous "
         "drawing was kept as \"{work}/site.bak.1\"\n"},
        {"site.bak a folder",
         [&](World& w) {
             fs::create_directory(w.Work("site.bak"));
             ::chmod(w.Work("site.bak").c_str(), 0755);
         },
         [&](const World& w) {
             return FolderState{{"site.dxf", w.Regular(d.other)},
                                {"site.bak", FileState{'d', 0755, w.uid(), ""}}};
         },
         "cannot save the drawing's backup \"{work}/site.bak\": it is a folder\n", 1},
        // Regression: rename() between two names of one file does nothing and succeeds, so the
        // save left a hidden hard link behind and three names for two drawings.
        {"site.bak the same file as site.dxf (a save killed between its renames)",
         [&](World& w) { fs::create_hard_link(w.Work("site.dxf"), w.Work("site.bak")); },
         [&](const World& w) {
             return FolderState{{"site.dxf", w.Regular(d.peak)}, {"site.bak", w.Regular(d.other)}};
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World world(Runner{"", std::nullopt});
        const std::string out = world.File("site.dxf", d.other);
        c.make(world);
        const BatchResult got = world.Run({"-o", out});
        std::string err = c.err;
        for (size_t at; (at = err.find("{work}")) != std::string::npos;) {
            err.replace(at, 6, world.work());
        }
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.err, err);
        EXPECT_EQ(world.State(), c.expected(world));
        struct stat info;
        if (c.status == 0 && ::lstat(world.Work("site.bak").c_str(), &info) == 0 &&
            S_ISREG(info.st_mode)) {
            EXPECT_EQ(info.st_nlink, 1u);
        }
    }
}

// Regression: a drawing name near the file-name limit failed with "File name too long",
// because the temporary names add a suffix to it.
TEST(SaveRules, LongDrawingNamesSave) {
    const Drawings& d = Reference();
    for (const size_t length : {250u, 255u}) {
        SCOPED_TRACE(std::to_string(length) + " characters");
        World world(Runner{"", std::nullopt});
        const std::string stem(length - 4, 'n');
        const std::string out = world.Work(stem + ".dxf");
        world.File(stem + ".dxf", d.other);
        const BatchResult got = world.Run({"-o", out});
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(world.State(), (FolderState{{stem + ".dxf", world.Regular(d.peak)},
                                              {stem + ".bak", world.Regular(d.other)}}));
    }
}

// Regression: a folder that cannot be opened for its flush (mode 0300) made a save that had
// put the drawing in place end in failure.
TEST(SaveRules, AFolderThatCannotBeFlushedStillSaves) {
    const Drawings& d = Reference();
    for (const Runner& runner : Runners()) {
        // Root opens any folder; only another user sees the 0300 folder's refusal.
        if (::geteuid() == 0 && !runner.user) continue;
        SCOPED_TRACE(runner.name);
        World world(runner);
        const std::string out = world.Work("site.dxf");
        ::chmod(world.work().c_str(), 0300);
        const BatchResult got = world.Run({"-o", out});
        ::chmod(world.work().c_str(), 0755);
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.out, "Number of points 5\nFinished\n");
        EXPECT_EQ(got.err, "the drawing " + Quoted(out) +
                               " was saved, but its folder could not be flushed to disk: "
                               "Permission denied\n");
        EXPECT_EQ(world.State(),
                  (FolderState{{"site.dxf", world.Regular(d.peak, 0666 & ~Umask())}}));
    }
}

}  // namespace
}  // namespace morvex::testing
