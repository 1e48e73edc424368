// The Windows half of the one writer, under Wine: every rule of output_commit.h checked through
// OutputCommit itself, each case asserting the outcome, the message and every entry of the
// folder afterwards (name, bytes, read-only attribute), hidden files of ours included.
//
// The console control handler is tested in child processes (this program started again with
// "--commit-child CASE FOLDER"), since it ends the process: Wine delivers no console event to a
// process without a console, so the child runs the handler as the system would, on a thread of
// its own, through SimulateConsoleControlForTest.

#include <gtest/gtest.h>
#include <windows.h>
// windows.h first: the access-control headers need its types.
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "files/console_control_windows.h"
#include "files/output_commit.h"
#include "support/error_of.h"
#include "support/scratch_folder.h"
#include "util/error.h"
#include "util/utf16.h"
#include "util/win32_error.h"

namespace morvex::files {
namespace {

using testing::PathUtf8;
using testing::ScratchFolder;
using testing::Utf8Path;

constexpr std::string_view kOurs = "OURS\n";

std::wstring Wide(const std::string& utf8) {
    const std::u16string wide = Utf8ToUtf16(utf8);
    return std::wstring(wide.begin(), wide.end());
}

// The long-path form, for the test's own calls on names beyond MAX_PATH.
std::wstring Long(const std::string& path) { return L"\\\\?\\" + Wide(path); }

// "site.dxf" -> "site.bak"; files that start with kOurs are ours.
const BackupRule& Rule() {
    static const BackupRule rule = [] {
        BackupRule r;
        r.path_for = [](const std::string& target) {
            return PathUtf8(Utf8Path(target).replace_extension(".bak"));
        };
        r.is_ours = [](std::string_view start) { return start.starts_with(kOurs); };
        r.start_bytes = kOurs.size();
        r.kept_note = [](const std::string& backup, const std::string& place) {
            return "\"" + backup + "\" is not ours and was kept; the previous version is \"" +
                   place + "\"";
        };
        return r;
    }();
    return rule;
}

OutputOptions Options(const std::string& shown, bool backup = true) {
    OutputOptions options;
    options.names.failure = "cannot save the drawing";
    options.names.shown_path = shown;
    options.names.backup_failure = "cannot save the drawing's backup";
    options.names.saved_note_noun = "the drawing";
    if (backup) options.backup = &Rule();
    return options;
}

void Write(Output& output, const std::string& bytes) {
    output.Open().Write(bytes.data(), bytes.size());
    output.Finish();
}

// One output with its backup rule, written and committed.
std::vector<std::string> Save(const std::string& path, const std::string& bytes,
                              const Faults* faults = nullptr, const std::string& points = {}) {
    OutputCommit commit(faults);
    commit.Protect(points, "the points file of the run");
    Write(commit.Add(path, Options(path)), bytes);
    return commit.Apply();
}

std::string ErrorOfSave(const std::string& path, const std::string& bytes,
                        const Faults* faults = nullptr, const std::string& points = {}) {
    return testing::ErrorOf([&] { Save(path, bytes, faults, points); });
}

struct Entry {
    std::string name;
    std::string bytes;  // "<folder>" for a folder
    bool read_only = false;
    bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& entry, std::ostream* out) {
    *out << "{" << entry.name << " = \"" << entry.bytes.substr(0, 40)
         << (entry.bytes.size() > 40 ? "..." : "") << "\"" << (entry.read_only ? " read-only" : "")
         << "}";
}

std::string ReadBytes(const std::wstring& path) {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<unreadable>";
    std::string bytes;
    char buffer[65536];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        bytes.append(buffer, got);
    }
    ::CloseHandle(file);
    return bytes;
}

// Every entry of `folder`, hidden ones too, sorted by name.
std::vector<Entry> EntriesOf(const std::string& folder) {
    std::vector<Entry> entries;
    WIN32_FIND_DATAW data;
    const HANDLE find = ::FindFirstFileW((Long(folder) + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return entries;
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        Entry entry;
        entry.name = Utf16ToUtf8(std::u16string(name.begin(), name.end()));
        entry.read_only = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
        entry.bytes = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                          ? "<folder>"
                          : ReadBytes(Long(folder) + L"\\" + name);
        entries.push_back(entry);
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

void Put(const std::string& path, const std::string& bytes, bool read_only = false) {
    const HANDLE file = ::CreateFileW(Long(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << path;
    DWORD written = 0;
    ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    ::CloseHandle(file);
    if (read_only) ::SetFileAttributesW(Long(path).c_str(), FILE_ATTRIBUTE_READONLY);
}

// A scratch folder whose read-only files lose the attribute before it is removed (Windows
// refuses to delete them).
class Folder : public ScratchFolder {
  public:
    ~Folder() {
        for (const Entry& entry : EntriesOf(PathUtf8(path()))) {
            if (entry.read_only) {
                ::SetFileAttributesW(Long(File(entry.name)).c_str(), FILE_ATTRIBUTE_NORMAL);
            }
        }
    }
    std::vector<Entry> State() const { return EntriesOf(PathUtf8(path())); }
};

struct FileIdentity {
    DWORD volume = 0;
    DWORD high = 0, low = 0;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const std::string& path) {
    FileIdentity id;
    const HANDLE file = ::CreateFileW(Long(path).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return id;
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileInformationByHandle(file, &info)) {
        id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    }
    ::CloseHandle(file);
    return id;
}

const std::string kOld = std::string(kOurs) + "the previous drawing";
const std::string kOlder = std::string(kOurs) + "the drawing before it";
const std::string kNew = std::string(kOurs) + "the new drawing";

TEST(OutputCommitWindows, KeepsThePreviousVersionAsBackup) {
    Folder folder;
    const std::string path = folder.File("Lageplan ä.dxf");
    EXPECT_TRUE(Save(path, kOlder).empty());
    EXPECT_EQ(folder.State(), (std::vector<Entry>{{"Lageplan ä.dxf", kOlder}}));
    Save(path, kOld);
    EXPECT_TRUE(Save(path, kNew).empty());
    EXPECT_EQ(folder.State(),
              (std::vector<Entry>{{"Lageplan ä.bak", kOld}, {"Lageplan ä.dxf", kNew}}));
}

// The steps of one output with a backup, in order: each file about to be replaced is kept
// before anything is renamed, the backup goes in place before the new file.
TEST(OutputCommitWindows, TheStepsComeInOrder) {
    Folder folder;
    const std::string path = folder.File("site.dxf");
    Put(path, kOld);
    Put(folder.File("site.bak"), kOlder);
    std::vector<Step> steps;
    Faults faults;
    faults.before = [&](Step step) {
        if (steps.empty() || steps.back() != step) steps.push_back(step);
        return 0;
    };
    Save(path, kNew, &faults);
    EXPECT_EQ(steps,
              (std::vector<Step>{Step::kCreateTemporary, Step::kWrite, Step::kSetMode,
                                 Step::kSyncFile, Step::kCloseFile, Step::kLinkOld, Step::kKeepUndo,
                                 Step::kRenameBackup, Step::kReplace, Step::kSyncFolder}));
}

// Two outputs in one commit: the drawing with its backup and a log without one. A failure at
// any step, the last rename included, leaves every file as it was and no hidden file behind.
TEST(OutputCommitWindows, AFailureAtAnyStepPutsEveryFileBack) {
    enum Failing { kDrawing, kBackup, kLog };  // which the message names
    struct Case {
        Step step;
        int occurrence;
        int error;
        Failing failing;
    };
    // Kept for undoing, in order: the drawing's backup, the drawing, the log.
    const Case cases[] = {
        {Step::kCreateTemporary, 2, EACCES, kLog}, {Step::kWrite, 1, ENOSPC, kDrawing},
        {Step::kSetMode, 1, EIO, kDrawing},        {Step::kSyncFile, 2, EIO, kLog},
        {Step::kCloseFile, 1, EIO, kDrawing},      {Step::kLinkOld, 1, EIO, kDrawing},
        {Step::kKeepUndo, 1, EIO, kBackup},        {Step::kKeepUndo, 2, EIO, kDrawing},
        {Step::kKeepUndo, 3, EIO, kLog},           {Step::kRenameBackup, 1, EROFS, kBackup},
        {Step::kReplace, 1, EXDEV, kDrawing},      {Step::kReplace, 2, EXDEV, kLog},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.step)) + " #" +
                     std::to_string(c.occurrence));
        Folder folder;
        const std::string drawing = folder.File("site.dxf"), log = folder.File("site.log");
        Put(drawing, kOld);
        Put(folder.File("site.bak"), kOlder);
        Put(log, "the old log");
        const FileIdentity drawing_id = IdentityOf(drawing),
                           backup_id = IdentityOf(folder.File("site.bak"));
        int seen = 0;
        Faults faults;
        faults.before = [&](Step step) {
            return step == c.step && ++seen == c.occurrence ? c.error : 0;
        };
        const std::string error = testing::ErrorOf([&] {
            OutputCommit commit(&faults);
            Output& first = commit.Add(drawing, Options(drawing));
            Output& second = commit.Add(log, Options("site.log", false));
            Write(first, kNew);
            Write(second, "the new log");
            commit.Apply();
        });
        const std::string failed =
            c.failing == kLog ? "cannot save the drawing \"site.log\""
            : c.failing == kBackup
                ? "cannot save the drawing's backup \"" + folder.File("site.bak") + "\""
                : "cannot save the drawing \"" + drawing + "\"";
        EXPECT_EQ(error, failed + ": " + std::strerror(c.error));
        EXPECT_EQ(seen, c.occurrence);
        EXPECT_EQ(folder.State(),
                  (std::vector<Entry>{
                      {"site.bak", kOlder}, {"site.dxf", kOld}, {"site.log", "the old log"}}));
        EXPECT_TRUE(IdentityOf(drawing) == drawing_id);
        EXPECT_TRUE(IdentityOf(folder.File("site.bak")) == backup_id);
    }
}

// A volume without hard links (FAT, shares; Wine answers ERROR_ACCESS_DENIED): the files kept
// for undoing and the backup are copies.
TEST(OutputCommitWindows, WithoutHardLinksTheOldFilesAreCopied) {
    for (const Step refused : {Step::kLinkOld, Step::kKeepUndo}) {
        SCOPED_TRACE(static_cast<int>(refused));
        Folder folder;
        const std::string path = folder.File("site.dxf");
        Put(path, kOld);
        Put(folder.File("site.bak"), kOlder);
        Faults faults;
        faults.before = [refused](Step step) { return step == refused ? EPERM : 0; };
        Save(path, kNew, &faults);
        EXPECT_EQ(folder.State(), (std::vector<Entry>{{"site.bak", kOld}, {"site.dxf", kNew}}));
        // And a failure afterwards puts the copies back.
        faults.before = [refused](Step step) {
            return step == refused ? EPERM : step == Step::kReplace ? EIO : 0;
        };
        EXPECT_EQ(ErrorOfSave(path, kNew + "2", &faults),
                  "cannot save the drawing \"" + path + "\": " + std::strerror(EIO));
        EXPECT_EQ(folder.State(), (std::vector<Entry>{{"site.bak", kOld}, {"site.dxf", kNew}}));
    }
}

// What the commit refuses before it writes anything, and the message that says why; the
// folder stays as it was.
TEST(OutputCommitWindows, RefusesWhatItCannotReplace) {
    struct Case {
        const char* name;
        std::function<void(Folder&)> arrange;
        std::string path;  // in the folder
        std::function<std::string(const Folder&)> message;
        const char* held = nullptr;  // a file another program holds open, sharing `share`
        DWORD share = 0;
    };
    const auto drawing_error = [](const char* file, const char* reason) {
        return [=](const Folder& folder) {
            return "cannot save the drawing \"" + folder.File(file) + "\": " + reason;
        };
    };
    const auto backup_error = [](const char* file, std::string reason) {
        return [=](const Folder& folder) {
            return "cannot save the drawing's backup \"" + folder.File(file) + "\": " + reason;
        };
    };
    // The system's own text ("Sharing violation" under Wine).
    const std::string sharing = Win32ErrorText(ERROR_SHARING_VIOLATION);
    const Case cases[] = {
        {"a read-only drawing", [](Folder& f) { Put(f.File("site.dxf"), kOld, true); }, "site.dxf",
         drawing_error("site.dxf", "it is read-only")},
        {"a folder",
         [](Folder& f) { ::CreateDirectoryW(Wide(f.File("site.dxf")).c_str(), nullptr); },
         "site.dxf", drawing_error("site.dxf", "it is a folder, not a regular file")},
        {"a read-only backup",
         [](Folder& f) {
             Put(f.File("site.dxf"), kOld);
             Put(f.File("site.bak"), kOlder, true);
         },
         "site.dxf", backup_error("site.bak", "it is read-only")},
        {"a backup that is a folder",
         [](Folder& f) {
             Put(f.File("site.dxf"), kOld);
             ::CreateDirectoryW(Wide(f.File("site.bak")).c_str(), nullptr);
         },
         "site.dxf", backup_error("site.bak", "it is a folder")},
        {"a backup another program holds open without sharing reading",
         [](Folder& f) {
             Put(f.File("site.dxf"), kOld);
             Put(f.File("site.bak"), kOlder);
         },
         "site.dxf", backup_error("site.bak", "it cannot be read: " + sharing), "site.bak", 0},
        {"a backup another program holds open sharing reading",
         [](Folder& f) {
             Put(f.File("site.dxf"), kOld);
             Put(f.File("site.bak"), kOlder);
         },
         "site.dxf", backup_error("site.bak", sharing), "site.bak", FILE_SHARE_READ},
        {"a drawing another program holds open", [](Folder& f) { Put(f.File("site.dxf"), kOld); },
         "site.dxf",
         [&](const Folder& f) {
             return "cannot save the drawing \"" + f.File("site.dxf") + "\": " + sharing;
         },
         "site.dxf", FILE_SHARE_READ},
        {"the points file, spelt in another case",
         [](Folder& f) { Put(f.File("Site.CSV"), "1,2,3"); }, "site.csv",
         drawing_error("site.csv", "it is the points file of the run")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        c.arrange(folder);
        const std::vector<Entry> before = folder.State();
        HANDLE holder = INVALID_HANDLE_VALUE;
        if (c.held != nullptr) {
            holder = ::CreateFileW(Wide(folder.File(c.held)).c_str(), GENERIC_READ, c.share,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        }
        const std::string path = folder.File(c.path);
        EXPECT_EQ(ErrorOfSave(path, kNew, nullptr, folder.File("Site.CSV")), c.message(folder));
        if (holder != INVALID_HANDLE_VALUE) ::CloseHandle(holder);
        EXPECT_EQ(folder.State(), before);
    }
}

// Two outputs of one commit that are one file, whether they exist or not: Windows folds case.
// An output is neither another output nor its backup, nor has another output as its backup.
TEST(OutputCommitWindows, OutputsThatAreOneFileAreRefused) {
    Folder folder;
    const std::string a = folder.File("site.dxf"), b = folder.File("SITE.Dxf");
    const std::string backup = folder.File("Site.BAK"), log = folder.File("site.log");
    for (const bool exists : {false, true}) {
        SCOPED_TRACE(exists);
        if (exists) Put(a, kOld);
        OutputCommit commit;
        commit.Add(a, Options(a));
        EXPECT_EQ(testing::ErrorOf([&] { commit.Add(b, Options(b, false)); }),
                  "cannot save the drawing \"" + b + "\": it is the same file as the drawing \"" +
                      a + "\"");
        EXPECT_EQ(testing::ErrorOf([&] { commit.Add(backup, Options(backup, false)); }),
                  "cannot save the drawing \"" + backup +
                      "\": it is the same file as the backup of the drawing \"" + a + "\"");
        OutputCommit other;
        other.Add(backup, Options(backup, false));
        EXPECT_EQ(testing::ErrorOf([&] { other.Add(a, Options(a)); }),
                  "cannot save the drawing \"" + a + "\": its backup \"" + folder.File("site.bak") +
                      "\" would be the drawing \"" + backup + "\"");
        EXPECT_EQ(testing::ErrorOf([&] { commit.Add(log, Options(log, false)); }), "(no error)");
    }
    EXPECT_EQ(folder.State(), (std::vector<Entry>{{"site.dxf", kOld}}));
}

TEST(OutputCommitWindows, ABackupThatIsNotOursIsKept) {
    Folder folder;
    const std::string path = folder.File("site.dxf");
    Put(path, kOld);
    Put(folder.File("site.bak"), "the surveyor's own notes");
    EXPECT_EQ(Save(path, kNew),
              std::vector<std::string>{"\"" + folder.File("site.bak") +
                                       "\" is not ours and was kept; the previous version is \"" +
                                       folder.File("site.bak") + ".1\""});
    EXPECT_EQ(folder.State(), (std::vector<Entry>{{"site.bak", "the surveyor's own notes"},
                                                  {"site.bak.1", kOld},
                                                  {"site.dxf", kNew}}));
}

// A backup place that was free when the output was added, and a new target: a file another
// program puts there meanwhile is never replaced.
TEST(OutputCommitWindows, AFileThatAppearsMeanwhileIsKept) {
    {
        Folder folder;
        const std::string path = folder.File("site.dxf");
        Put(path, kOld);
        Faults faults;
        faults.before = [&](Step step) {
            if (step == Step::kRenameBackup) Put(folder.File("site.bak"), "appeared");
            return 0;
        };
        EXPECT_EQ(Save(path, kNew, &faults),
                  std::vector<std::string>{"\"" + folder.File("site.bak") +
                                           "\" is not ours and was kept; the previous version "
                                           "is \"" +
                                           folder.File("site.bak") + ".1\""});
        EXPECT_EQ(folder.State(),
                  (std::vector<Entry>{
                      {"site.bak", "appeared"}, {"site.bak.1", kOld}, {"site.dxf", kNew}}));
    }
    {
        Folder folder;
        const std::string path = folder.File("site.dxf");
        Faults faults;
        faults.before = [&](Step step) {
            if (step == Step::kReplace) Put(path, "appeared");
            return 0;
        };
        EXPECT_EQ(ErrorOfSave(path, kNew, &faults), "cannot save the drawing \"" + path +
                                                        "\": a file appeared at \"" + path +
                                                        "\" meanwhile");
        EXPECT_EQ(folder.State(), (std::vector<Entry>{{"site.dxf", "appeared"}}));
    }
}

// Regression: a drawing name of about 240 characters or more could not be saved, since the
// temporary name ".NAME.new-PID-N" went past the volume's 255 characters for a name; and the
// whole path past MAX_PATH needs the "\\?\" form on Windows (Wine has no such limit).
TEST(OutputCommitWindows, ALongNameBeyondMaxPathIsSaved) {
    Folder folder;
    const std::string sub = folder.File(std::string(50, 'd'));
    ASSERT_TRUE(::CreateDirectoryW(Wide(sub).c_str(), nullptr));
    const std::string name = std::string(246, 'n') + "ä.dxf";
    const std::string path = sub + "\\" + name;
    ASSERT_GT(Wide(path).size(), 300u);
    Save(path, kOld);
    Save(path, kNew);
    const std::string backup = std::string(246, 'n') + "ä.bak";
    EXPECT_EQ(EntriesOf(sub), (std::vector<Entry>{{backup, kOld}, {name, kNew}}));
    // A relative path beyond MAX_PATH once made absolute.
    wchar_t previous[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(::SetCurrentDirectoryW(Wide(sub).c_str()));
    const std::string error = testing::ErrorOf([&] { Save(name, kNew + "2"); });
    ::SetCurrentDirectoryW(previous);
    EXPECT_EQ(error, "(no error)");
    EXPECT_EQ(EntriesOf(sub), (std::vector<Entry>{{backup, kNew}, {name, kNew + "2"}}));
}

// Regression: under Wine, a drawing that another program held open sharing deletion ended as
// two names of one file, the drawing and its backup: the backup went in place, and the move
// over the drawing failed. Now such a drawing is refused before anything is written, and a
// program that opens it during the commit makes the commit put the backup back.
TEST(OutputCommitWindows, ADrawingHeldOpenSharingDeletionNeverBecomesItsBackup) {
    const std::string sharing = Win32ErrorText(ERROR_SHARING_VIOLATION);
    for (const bool during : {false, true}) {
        SCOPED_TRACE(during ? "opened during the commit" : "open before");
        Folder folder;
        const std::string path = folder.File("site.dxf");
        Put(path, kOld);
        Put(folder.File("site.bak"), kOlder);
        HANDLE holder = INVALID_HANDLE_VALUE;
        const auto hold = [&] {
            holder = ::CreateFileW(Wide(path).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        };
        if (!during) hold();
        Faults faults;
        faults.before = [&](Step step) {
            if (during && step == Step::kReplace) hold();
            return 0;
        };
        const std::string error = ErrorOfSave(path, kNew, &faults);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        const bool distinct = !(IdentityOf(path) == IdentityOf(folder.File("site.bak")));
        ::CloseHandle(holder);
        EXPECT_EQ(error, "cannot save the drawing \"" + path + "\": " + sharing);
        EXPECT_TRUE(distinct);
        EXPECT_EQ(folder.State(), (std::vector<Entry>{{"site.bak", kOlder}, {"site.dxf", kOld}}));
    }
}

// Regression: a device name was saved to the device or failed with "Invalid handle" or "No such
// file or directory"; it is refused with its reason, for the output and for its backup.
TEST(OutputCommitWindows, DeviceNamesAreRefused) {
    Folder folder;
    for (const char* name : {"CON", "con.dxf", "Nul.txt", "AUX .dxf", "prn.x.dxf", "COM1.dxf",
                             "lpt9.dxf", "COM\xC2\xB9.dxf", "conin$.dxf"}) {
        SCOPED_TRACE(name);
        const std::string path = folder.File(name);
        EXPECT_EQ(ErrorOfSave(path, kNew),
                  "cannot save the drawing \"" + path + "\": it is a device, not a regular file");
    }
    // Names that only look alike are files.
    for (const char* name : {"CONSOLE.dxf", "COM10.dxf", "LPT.dxf", "nul_.dxf", "CON_site.dxf"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(testing::ErrorOf([&] { Save(folder.File(name), kNew); }), "(no error)");
    }
    EXPECT_EQ(folder.State().size(), 5u);
    EXPECT_EQ(SameFile(folder.File("nul.dxf"), folder.File("site.dxf")), false);
}

// Regression: saves of one drawing running at once under Wine left hidden ".old-" files: the
// move of a link over a backup that was already the same file succeeded without removing the
// link. After any number of concurrent saves there are only the drawing and its backups (a
// save that found its free backup place taken meanwhile uses site.bak.N), each a whole version
// and none the drawing's own file. A save may fail meanwhile (another save holds a file open),
// naming the drawing or its backup.
TEST(OutputCommitWindows, ConcurrentSavesLeaveNoHiddenFile) {
    Folder folder;
    const std::string path = folder.File("site.dxf");
    Put(path, kOld);
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::vector<std::string> errors;
    std::atomic<int> saved{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 20; ++k) {
                const std::string bytes = std::string(kOurs) + std::to_string(t * 100 + k);
                const std::string error = testing::ErrorOf([&] { Save(path, bytes); });
                std::lock_guard lock(mutex);
                if (error == "(no error)") {
                    ++saved;
                } else {
                    errors.push_back(error);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_GT(saved.load(), 0);
    for (const std::string& error : errors) {
        EXPECT_TRUE(
            error.starts_with("cannot save the drawing \"" + path + "\": ") ||
            error.starts_with("cannot save the drawing's backup \"" + folder.File("site.bak")))
            << error;
    }
    const std::vector<Entry> state = folder.State();
    ASSERT_GE(state.size(), 2u);
    EXPECT_EQ(state.back().name, "site.dxf");
    for (size_t i = 0; i < state.size(); ++i) {
        SCOPED_TRACE(state[i].name);
        EXPECT_TRUE(state[i].bytes.starts_with(kOurs));
        if (i + 1 < state.size()) {
            EXPECT_TRUE(state[i].name == "site.bak" || state[i].name.starts_with("site.bak."));
            EXPECT_FALSE(IdentityOf(path) == IdentityOf(folder.File(state[i].name)));
        }
    }
}

std::string SecurityText(const std::string& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(
            Wide(path).c_str(), SE_FILE_OBJECT,
            OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return "<none>";
    }
    LPWSTR text = nullptr;
    ::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1,
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
        nullptr);
    const std::wstring wide = text != nullptr ? text : L"<none>";
    ::LocalFree(text);
    ::LocalFree(descriptor);
    return Utf16ToUtf8(std::u16string(wide.begin(), wide.end()));
}

// The new file gets the old one's security descriptor. Wine keeps a file's access list as its
// POSIX mode, so what it shows is the access of everyone: a drawing that everyone may change
// stays so, and a new drawing gets what the folder gives.
TEST(OutputCommitWindows, TheNewFileKeepsTheOldSecurityDescriptor) {
    Folder folder;
    const std::string path = folder.File("site.dxf");
    Put(path, kOld);
    const std::string fresh = SecurityText(path);
    PSECURITY_DESCRIPTOR wanted = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;;FA;;;WD)", SDDL_REVISION_1, &wanted, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(wanted, &present, &dacl, &defaulted);
    std::wstring wide = Wide(path);
    ASSERT_EQ(
        ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, dacl, nullptr),
        static_cast<DWORD>(ERROR_SUCCESS));
    ::LocalFree(wanted);
    const std::string changed = SecurityText(path);
    ASSERT_NE(changed, fresh) << "the system keeps no access list here";
    Save(path, kNew);
    EXPECT_EQ(SecurityText(path), changed);
    EXPECT_EQ(SecurityText(folder.File("site.bak")), changed);
    Save(folder.File("other.dxf"), kNew);
    EXPECT_EQ(SecurityText(folder.File("other.dxf")), fresh);
}

TEST(OutputCommitWindows, SameFileFoldsCaseAndFollowsSpellings) {
    Folder folder;
    Put(folder.File("site.dxf"), kOld);
    ASSERT_TRUE(::CreateHardLinkW(Wide(folder.File("link.dxf")).c_str(),
                                  Wide(folder.File("site.dxf")).c_str(), nullptr));
    ::CreateDirectoryW(Wide(folder.File("sub")).c_str(), nullptr);
    struct Case {
        std::string a, b;
        bool same;
    };
    const Case cases[] = {
        {folder.File("site.dxf"), folder.File("SITE.DXF"), true},
        {folder.File("site.dxf"), folder.File("sub\\..\\site.dxf"), true},
        {folder.File("site.dxf"), folder.File("link.dxf"), true},
        {folder.File("new.dxf"), folder.File("NEW.dxf"), true},
        {folder.File("new.dxf"), folder.File("sub/../New.DXF"), true},
        {folder.File("new.dxf"), folder.File("sub\\new.dxf"), false},
        {folder.File("site.dxf"), folder.File("new.dxf"), false},
        {folder.File("site.dxf"), "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(SameFile(c.a, c.b), c.same);
    }
}

TEST(OutputCommitWindows, AFolderOutputIsRefusedInThisBuild) {
    Folder folder;
    OutputCommit commit;
    OutputOptions options = Options("site.shp", false);
    options.names.failure = "cannot write the GIS data set";
    options.folder = true;
    EXPECT_EQ(testing::ErrorOf([&] { commit.Add(folder.File("site.shp"), options); }),
              "cannot write the GIS data set \"site.shp\": this build writes no folder outputs");
    EXPECT_TRUE(commit.Empty());
}

// A file that another library writes itself under TemporaryPath(): put in place like the
// others, and removed with its sidecars when the commit is not applied.
TEST(OutputCommitWindows, AFileWrittenUnderItsTemporaryPathIsPutInPlace) {
    Folder folder;
    const std::string path = folder.File("site.gpkg");
    Put(path, "old data set");
    {
        OutputCommit commit;
        OutputOptions options = Options("site.gpkg", false);
        options.sidecar_suffixes = {"-journal"};
        Output& output = commit.Add(path, options);
        const std::string temporary = output.TemporaryPath(".gpkg");
        EXPECT_TRUE(temporary.ends_with(".gpkg"));
        Put(temporary, "new data set");
        Put(temporary + "-journal", "journal");
        output.Finish();
        EXPECT_EQ(folder.State().size(), 3u);
    }  // not applied
    EXPECT_EQ(folder.State(), (std::vector<Entry>{{"site.gpkg", "old data set"}}));
    OutputCommit commit;
    Output& output = commit.Add(path, Options("site.gpkg", false));
    Put(output.TemporaryPath(".gpkg"), "new data set");
    output.Finish();
    std::vector<std::string> committed_notes = {"(not called)"};
    output.on_committed = [&](const std::vector<std::string>& notes) { committed_notes = notes; };
    EXPECT_TRUE(commit.Apply().empty());
    EXPECT_TRUE(committed_notes.empty());
    EXPECT_EQ(folder.State(), (std::vector<Entry>{{"site.gpkg", "new data set"}}));
}

// On Windows the moves are written through; only an injected failure gives the note.
TEST(OutputCommitWindows, AFailedFolderFlushIsANote) {
    Folder folder;
    const std::string path = folder.File("site.dxf");
    Faults faults;
    faults.before = [](Step step) { return step == Step::kSyncFolder ? EIO : 0; };
    EXPECT_EQ(Save(path, kNew, &faults),
              std::vector<std::string>{"the drawing \"" + path +
                                       "\" was saved, but its folder could not be flushed to "
                                       "disk: " +
                                       std::strerror(EIO)});
    EXPECT_EQ(folder.State(), (std::vector<Entry>{{"site.dxf", kNew}}));
}

// The child's side of the console tests: commits to FOLDER\site.dxf and lets the console
// event come at the moment CASE names. The handler ends the process; a child that goes on
// ends with status 1 (or 2, when the handler never ended it).
[[noreturn]] void RunChild(const std::wstring& which, const std::wstring& folder) {
    const std::string path =
        Utf16ToUtf8(std::u16string(folder.begin(), folder.end())) + "\\site.dxf";
    Faults faults;
    faults.before = [&](Step step) {
        if (which == L"write" && step == Step::kWrite) {
            SimulateConsoleControlForTest(CTRL_C_EVENT);
        }
        if ((which == L"renames" || which == L"renames-fail") && step == Step::kReplace) {
            SimulateConsoleControlForTest(CTRL_BREAK_EVENT);
            return which == L"renames-fail" ? EIO : 0;
        }
        return 0;
    };
    testing::ErrorOf([&] { Save(path, kNew, &faults); });
    // A handler that waited for the renames ends the process now; one that does not shows as
    // status 2 after a while.
    ::Sleep(which == L"none" ? 0 : 60000);
    ::ExitProcess(which == L"none" ? 1 : 2);
}

// Started as a child (see above): runs before GoogleTest sees the arguments.
const bool kChild = [] {
    int count = 0;
    LPWSTR* arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (arguments != nullptr && count == 4 && std::wstring(arguments[1]) == L"--commit-child") {
        RunChild(arguments[2], arguments[3]);
    }
    ::LocalFree(arguments);
    return false;
}();

DWORD RunChildProcess(const std::string& which, const std::string& folder) {
    wchar_t program[MAX_PATH];
    ::GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(program) + L"\" --commit-child " + Wide(which) +
                           L" \"" + Wide(folder) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process)) {
        return ::GetLastError();
    }
    ::CloseHandle(process.hThread);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hProcess);
    return status;
}

// Regression: Ctrl+C or Ctrl+Break during a save ended the batch tool with status 0 and left
// the temporary file. Now the handler removes every temporary file and ends the process with
// 130; arriving during the renames, it waits for them to be done, or undone.
TEST(OutputCommitWindows, AConsoleEventRemovesTheTemporaryFilesAndEndsWith130) {
    struct Case {
        const char* which;
        DWORD status;
        std::vector<Entry> after;
    };
    const Case cases[] = {
        {"none", 1, {{"site.bak", kOld}, {"site.dxf", kNew}}},
        {"write", 130, {{"site.bak", kOlder}, {"site.dxf", kOld}}},
        {"renames", 130, {{"site.bak", kOld}, {"site.dxf", kNew}}},
        {"renames-fail", 130, {{"site.bak", kOlder}, {"site.dxf", kOld}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.which);
        Folder folder;
        Put(folder.File("site.dxf"), kOld);
        Put(folder.File("site.bak"), kOlder);
        EXPECT_EQ(RunChildProcess(c.which, PathUtf8(folder.path())), c.status);
        EXPECT_EQ(folder.State(), c.after);
    }
}

}  // namespace
}  // namespace morvex::files
