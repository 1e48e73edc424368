// The writer on POSIX systems. See output_commit.h for the rules; here is how they are kept.
//
// Temporary names are ".NAME.KIND-PID-N" beside their target (KIND: new, old, undo), shortened
// to fit the folder's limit on a name. Each one is copied into a slot of a fixed table before
// its file exists, so that the signal handler, which may only read plain memory, can remove
// it; a folder's slot is removed after the file slots, so that its entries go first.
//
// The commit keeps a journal of what each rename changed, and undoes it in reverse order on a
// failure: a replaced file comes back from its undo link (the same inode, so its bytes, mode,
// owner and ACL are exactly what they were), a file that took a free place is removed, a
// swapped folder is swapped back.

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "files/output_commit.h"
#include "files/output_commit_shared.h"
#include "util/error.h"
#include "util/file_kind.h"
#include "util/numbers.h"

namespace morvex::files {
namespace {

namespace fs = std::filesystem;

std::string SystemText(int error) { return std::strerror(error); }

// ---------------------------------------------------------------------------------------------
// The temporary files of every commit in progress, for the signal handler.

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr size_t kSlots = 160;

struct Slot {
    char path[PATH_MAX];
    volatile sig_atomic_t armed;
    volatile sig_atomic_t folder;
};
Slot g_slots[kSlots];
bool g_slot_used[kSlots];  // only the thread that runs commits changes it

// While set, a signal is only noted: the renames run to their end (or are undone) first. A
// flag rather than a signal mask, since the signal may be delivered to any thread of the
// process (the batch tool's progress line has one).
volatile sig_atomic_t g_holding = 0;
volatile sig_atomic_t g_held_signal = 0;
struct sigaction g_previous[kSignalCount];
bool g_installed[kSignalCount];
struct sigaction g_previous_xfsz;
int g_commits = 0;

void RemoveArmedTemporaries() {
    for (int pass = 0; pass < 2; ++pass) {
        for (Slot& slot : g_slots) {
            if (!slot.armed || (slot.folder != 0) != (pass == 1)) continue;
            slot.armed = 0;
            if (pass == 0) {
                ::unlink(slot.path);
            } else {
                ::rmdir(slot.path);
            }
        }
    }
}

// Ends the commit as the signal asks: the temporary files go, then the signal takes its
// previous course (for the default one, the process ends with the signal's status).
void OnSignal(int signal_number) {
    if (g_holding) {
        g_held_signal = signal_number;
        return;
    }
    const int saved_errno = errno;
    RemoveArmedTemporaries();
    for (size_t i = 0; i < kSignalCount; ++i) {
        if (kSignals[i] == signal_number) ::sigaction(signal_number, &g_previous[i], nullptr);
    }
    ::raise(signal_number);  // delivered when this handler returns
    errno = saved_errno;
}

void InstallHandlers() {
    if (g_commits++ > 0) return;
    g_holding = 0;
    g_held_signal = 0;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (const int other : kSignals) sigaddset(&action.sa_mask, other);
    for (size_t i = 0; i < kSignalCount; ++i) {
        g_installed[i] = false;
        if (::sigaction(kSignals[i], nullptr, &g_previous[i]) != 0) continue;
        // A signal the process ignores stays ignored.
        if (g_previous[i].sa_handler == SIG_IGN) continue;
        g_installed[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
    }
    // A file-size limit ends the process by default; ignored, it is a write that fails with
    // EFBIG, which the commit reports and cleans up after like any other.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, &g_previous_xfsz);
}

void RemoveHandlers() {
    if (--g_commits > 0) return;
    for (size_t i = 0; i < kSignalCount; ++i) {
        if (g_installed[i]) ::sigaction(kSignals[i], &g_previous[i], nullptr);
        g_installed[i] = false;
    }
    ::sigaction(SIGXFSZ, &g_previous_xfsz, nullptr);
}

// Holds the termination signals back while it lives; one that came meanwhile takes its course
// when it ends.
class SignalHold {
  public:
    SignalHold() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        g_holding = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ~SignalHold() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        g_holding = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (const int held = g_held_signal) {
            g_held_signal = 0;
            OnSignal(held);
        }
    }
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;
};

// A temporary name: its slot in the table while the name may hold a file of ours.
class TemporaryName {
  public:
    TemporaryName() = default;
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    ~TemporaryName() { Remove(); }

    bool Empty() const { return path_.empty(); }
    const std::string& Path() const { return path_; }

    // Takes `path` as the name, armed for the signal handler.
    void Arm(std::string path, bool folder = false) {
        Remove();
        path_ = std::move(path);
        folder_ = folder;
        if (path_.size() >= PATH_MAX) return;  // too long to create anyway
        for (size_t i = 0; i < kSlots; ++i) {
            if (g_slot_used[i]) continue;
            g_slot_used[i] = true;
            slot_ = static_cast<int>(i);
            std::memcpy(g_slots[i].path, path_.c_str(), path_.size() + 1);
            g_slots[i].folder = folder ? 1 : 0;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            g_slots[i].armed = 1;
            return;
        }
    }

    // The name no longer holds a file of ours (renamed into place).
    void Forget() {
        if (slot_ >= 0) {
            g_slots[slot_].armed = 0;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            g_slot_used[slot_] = false;
            slot_ = -1;
        }
        path_.clear();
    }

    // Removes the file (or empty folder) of the name, then forgets it.
    void Remove() {
        if (path_.empty()) return;
        if (folder_) {
            ::rmdir(path_.c_str());
        } else {
            ::unlink(path_.c_str());
        }
        Forget();
    }

  private:
    std::string path_;
    bool folder_ = false;
    int slot_ = -1;
};

// ---------------------------------------------------------------------------------------------
// Paths and identities.

fs::path FolderOf(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

bool LacksEntry(int error) { return error == ENOENT || error == ENOTDIR; }

// The process's umask, read without changing it where the system tells it.
mode_t CurrentUmask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    }
    return true;
}

// True when the folder lists an entry of exactly this name.
bool Listed(const fs::path& folder, const std::string& name) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (name == entry->d_name) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// True when the folder does not tell names apart by case: a hidden file made there is found
// again under its name in capitals.
bool FoldsCase(const fs::path& folder) {
    std::string name = ".morvex-case-";
    AppendInteger(name, static_cast<long long>(::getpid()));
    const fs::path probe = folder / name;
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    std::string upper = name;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    struct stat info;
    const bool folds = ::lstat((folder / upper).c_str(), &info) == 0;
    ::unlink(probe.c_str());
    return folds;
}

// ---------------------------------------------------------------------------------------------
// The output.

constexpr int kLinkUnsupported[] = {EPERM, ENOTSUP, EMLINK, ENOSYS, EXDEV, EACCES};

bool LinksUnsupported(int error) {
    for (const int e : kLinkUnsupported) {
        if (e == error) return true;
    }
    return false;
}

class PosixOutput;

}  // namespace

struct OutputCommit::Impl {
    const Faults* faults = nullptr;
    bool conflicts_only = false;
    std::vector<std::pair<std::string, std::string>> protected_files;
    std::vector<std::unique_ptr<PosixOutput>> outputs;

    int Injected(Step step) const {
        return faults != nullptr && faults->before ? faults->before(step) : 0;
    }
};

namespace {

// Writes to a file as the bytes come. Every kWritebackBytes it asks the kernel to start writing
// what it has so far to disk (without waiting for it), so that the disk works while the rest of
// the text is formatted and the final flush only waits for the tail, instead of the whole file
// sitting in the page cache until then.
class FileStream : public OutputStream {
  public:
    static constexpr off_t kWritebackBytes = off_t{8} << 20;

    FileStream(int fd, const OutputCommit::Impl* commit, std::function<void(int)> fail)
        : fd_(fd), commit_(commit), fail_(std::move(fail)) {}
    void Write(const char* data, size_t size) override {
        if (commit_ != nullptr) {
            if (const int error = commit_->Injected(Step::kWrite)) fail_(error);
        }
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail_(errno);
            }
            data += n;
            size -= static_cast<size_t>(n);
            written_ += n;
        }
        if (written_ - kicked_ >= kWritebackBytes) {
            // Only a hint: a failure here shows again, and is reported, at the flush.
            ::sync_file_range(fd_, kicked_, written_ - kicked_, SYNC_FILE_RANGE_WRITE);
            kicked_ = written_;
        }
    }

  private:
    int fd_;
    const OutputCommit::Impl* commit_;
    std::function<void(int)> fail_;
    off_t written_ = 0;
    off_t kicked_ = 0;
};

class PosixOutput final : public Output {
  public:
    PosixOutput(OutputCommit::Impl& commit, const std::string& path, OutputOptions options)
        : commit_(commit), path_(path), options_(std::move(options)) {
        target_ = ResolveLinks(path_);
        folder_ = FolderOf(target_);
        if (!commit_.conflicts_only) CheckTarget();
        if (options_.backup != nullptr && !options_.folder) {
            backup_ = options_.backup->path_for(target_);
            if (backup_ == target_) backup_.clear();
        }
    }
    ~PosixOutput() override {
        if (fd_ >= 0) ::close(fd_);
    }

    const std::string& Target() const override { return target_; }
    const std::string& Backup() const { return backup_; }
    const OutputOptions& Options() const { return options_; }
    const fs::path& Folder() const { return folder_; }
    bool Finished() const { return finished_; }
    std::vector<std::string>& Notes() { return notes_; }

    OutputStream& Open() override {
        assert(!options_.folder && temporary_.Empty());
        Check(Step::kCreateTemporary, target_);
        for (int attempt = 0;; ++attempt) {
            temporary_.Arm(Candidate("new", attempt, ""));
            const int fd =
                ::open(temporary_.Path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                fd_ = fd;
                break;
            }
            const int error = errno;
            temporary_.Forget();
            if (error != EEXIST || attempt >= 1000) FailErrno(error, target_);
        }
        stream_ = std::make_unique<FileStream>(fd_, &commit_,
                                               [this](int error) { FailErrno(error, target_); });
        return *stream_;
    }

    const std::string& TemporaryPath(const std::string& extension) override {
        assert(temporary_.Empty());
        Check(Step::kCreateTemporary, target_);
        for (int attempt = 0; attempt < 1000; ++attempt) {
            std::string candidate = Candidate("new", attempt, extension);
            struct stat info;
            if (::lstat(candidate.c_str(), &info) == 0) continue;
            if (errno != ENOENT) FailErrno(errno, candidate);
            // The names a library may make with it go first, so that a signal removes them
            // before the folder or file they belong with.
            if (options_.folder) {
                for (const std::string& entry : options_.entries) {
                    extras_.emplace_back(std::make_unique<TemporaryName>())
                        ->Arm((fs::path(candidate) / entry).string());
                }
            }
            for (const std::string& suffix : options_.sidecar_suffixes) {
                extras_.emplace_back(std::make_unique<TemporaryName>())->Arm(candidate + suffix);
            }
            temporary_.Arm(std::move(candidate), options_.folder);
            return temporary_.Path();
        }
        Fail("no free temporary name in " + Quoted(folder_.string()));
    }

    void Finish() override {
        assert(!temporary_.Empty());
        if (options_.folder) {
            FinishFolder();
        } else {
            FinishFile();
        }
        // A library's journal files are gone once it closed the file; a folder's entries stay
        // armed with it until it is in place, so that a signal removes them before it.
        if (!options_.folder) {
            for (const auto& extra : extras_) extra->Forget();
            extras_.clear();
        }
        finished_ = true;
    }

    // --- the commit's steps, in the order Apply takes them ---

    // Chooses where the previous version goes and links (or copies) it to a temporary name.
    void StageBackup() {
        if (backup_.empty() || !exists_) return;
        bool already = false;
        ChooseBackupPlace(already);
        if (already) return;
        int error = commit_.Injected(Step::kLinkOld);
        if (error == 0) error = LinkTemporary(target_, "old", old_link_);
        // No hard links here (FAT, some network shares): keep a copy of the old bytes.
        if (LinksUnsupported(error)) error = CopyTemporary(target_, "old", old_link_);
        // ENOENT: the old file went away meanwhile; there is nothing to keep.
        if (error != 0 && error != ENOENT) FailErrno(error, target_);
        if (place_exists_ && !old_link_.Empty()) {
            place_exists_ = Keep(backup_place_, undo_backup_, true);
        }
    }

    // Keeps the target that is about to be replaced, to put it back on a failure.
    void StageUndo() {
        if (exists_ && !options_.folder) exists_ = Keep(target_, undo_target_, false);
    }

    // One rename of the commit and the rename that undoes it (`swap`: the two names exchanged).
    struct Journal {
        bool swap;
        std::string from;
        std::string to;
    };

    // Puts the backup in place; a free place is taken only while it is still free.
    void PlaceBackup(std::vector<Journal>& journal) {
        if (old_link_.Empty()) return;
        if (const int error = commit_.Injected(Step::kRenameBackup)) BackupFailErrno(error);
        if (place_exists_) {
            if (::rename(old_link_.Path().c_str(), backup_place_.c_str()) != 0) {
                BackupFailErrno(errno);
            }
            if (!StillThere(old_link_)) {
                journal.push_back({false, undo_backup_.Path(), backup_place_});
            }
            if (place_number_ > 0)
                notes_.push_back(options_.backup->kept_note(backup_, backup_place_));
            return;
        }
        for (int n = place_number_, tries = 0;; ++tries) {
            const std::string place = NumberedBackup(n);
            const int error = RenameNoReplace(old_link_.Path(), place);
            if (error == 0) {
                backup_place_ = place;
                journal.push_back({false, place, old_link_.Path()});
                if (n > 0) notes_.push_back(options_.backup->kept_note(backup_, place));
                return;
            }
            backup_place_ = place;
            if (error != EEXIST || n >= 1000 || tries >= 2000) BackupFailErrno(error);
            // A file appeared at the free place meanwhile. A backup of ours (another save of
            // the same drawing put it there) is replaced as any backup of ours is; anything
            // else is left alone and the next number is taken.
            struct stat info;
            if (::lstat(place.c_str(), &info) != 0) continue;  // gone again: try once more
            std::optional<bool> ours;
            if (S_ISREG(info.st_mode) && !IsProtected(place)) ours = StartsLikeOurs(place);
            if (!ours.has_value() && S_ISREG(info.st_mode)) continue;
            if (ours.value_or(false) && (info.st_mode & S_IWUSR) != 0 &&
                Keep(place, undo_backup_, true)) {
                place_exists_ = true;
                place_number_ = n;
                PlaceBackup(journal);
                return;
            }
            ++n;
        }
    }

    // Renames the new file (or folder) over the target.
    void Replace(std::vector<Journal>& journal) {
        if (const int error = commit_.Injected(Step::kReplace)) FailErrno(error, target_);
        const std::string& temporary = temporary_.Path();
        if (options_.folder && exists_) {
            // The folder as it stands right before the swap: nothing but the layers' files.
            CheckFolderEntries(target_);
            if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target_.c_str(),
                            RENAME_EXCHANGE) == 0) {
                journal.push_back({true, temporary, target_});
                previous_folder_ = temporary;
                return;
            }
            if (errno != EINVAL && errno != ENOSYS) FailErrno(errno, target_);
            // A file system that cannot swap gets the old folder moved aside first, which
            // leaves a moment with no data set at the target but never a mixed one.
            aside_.Arm(Candidate("undo", 0, ""), true);
            if (::rename(target_.c_str(), aside_.Path().c_str()) != 0) FailErrno(errno, target_);
            journal.push_back({false, aside_.Path(), target_});
            if (::rename(temporary.c_str(), target_.c_str()) != 0) FailErrno(errno, target_);
            journal.push_back({false, target_, temporary});
            previous_folder_ = aside_.Path();
            return;
        }
        if (!exists_) {
            if (::rename(temporary.c_str(), target_.c_str()) != 0) FailErrno(errno, target_);
            journal.push_back({false, target_, temporary});
            return;
        }
        if (::rename(temporary.c_str(), target_.c_str()) != 0) FailErrno(errno, target_);
        if (!StillThere(temporary_)) journal.push_back({false, undo_target_.Path(), target_});
    }

    // After a successful commit: the kept files go, the swapped-out folder with its files.
    void RemoveKept() {
        undo_target_.Remove();
        undo_backup_.Remove();
        if (!previous_folder_.empty()) RemoveFolderOfFiles(previous_folder_);
        for (const auto& extra : extras_) extra->Forget();
        extras_.clear();
        temporary_.Forget();
        old_link_.Forget();
        aside_.Forget();
    }

    void Discard() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        extras_.clear();
        // After an undo the new folder is back under its temporary name.
        if (options_.folder && !temporary_.Empty()) RemoveFolderOfFiles(temporary_.Path());
        temporary_.Remove();
        old_link_.Remove();
        undo_target_.Remove();
        undo_backup_.Remove();
        aside_.Remove();
    }

    // A message about this output.
    [[noreturn]] void Fail(const std::string& reason) const {
        throw Error(FailureText(options_.names, reason));
    }
    [[noreturn]] void FailErrno(int error, const std::string& file) const {
        Fail(FileReason(options_.names, file, SystemText(error)));
    }

  private:
    [[noreturn]] void BackupFail(const std::string& place, const std::string& reason) const {
        throw Error(options_.names.backup_failure + " " + Quoted(place) + ": " + reason);
    }
    [[noreturn]] void BackupFailErrno(int error) const {
        BackupFail(backup_place_.empty() ? backup_ : backup_place_, SystemText(error));
    }

    void Check(Step step, const std::string& file) const {
        if (const int error = commit_.Injected(step)) FailErrno(error, file);
    }

    // The temporary name: ".NAME.KIND-PID-N" and `extension`, with NAME shortened (at a
    // character boundary) so that the whole and the longest sidecar fit the folder's limit.
    std::string Candidate(const char* kind, int attempt, const std::string& extension) const {
        std::string suffix = ".";
        suffix += kind;
        suffix += "-";
        AppendInteger(suffix, static_cast<long long>(::getpid()));
        suffix += "-";
        AppendInteger(suffix, attempt);
        suffix += extension;
        size_t sidecar = 0;
        for (const std::string& s : options_.sidecar_suffixes)
            sidecar = std::max(sidecar, s.size());
        long name_max = ::pathconf(folder_.c_str(), _PC_NAME_MAX);
        if (name_max <= 0) name_max = NAME_MAX;
        std::string name = fs::path(target_).filename().string();
        const size_t fixed = 1 + suffix.size() + sidecar;
        const size_t room = static_cast<size_t>(name_max) > fixed ? name_max - fixed : 0;
        if (name.size() > room) {
            size_t cut = room;
            while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
            name.resize(cut);
        }
        return (folder_ / ("." + name + suffix)).string();
    }

    // The file that an output at `path` replaces: `path` itself, or the end of its chain of
    // symbolic links (relative links are taken from their own folder; a dangling link gives the
    // path it points to).
    std::string ResolveLinks(const std::string& path) const {
        std::string current = path;
        for (int hops = 0;; ++hops) {
            struct stat link_info;
            if (::lstat(current.c_str(), &link_info) != 0) {
                if (LacksEntry(errno)) return current;
                FailErrno(errno, path);
            }
            if (!S_ISLNK(link_info.st_mode)) return current;
            if (hops >= 40) FailErrno(ELOOP, path);
            const fs::path link(current);
            const fs::path folder = FolderOf(current);
            struct stat folder_info;
            if (::stat(folder.c_str(), &folder_info) != 0) FailErrno(errno, path);
            // The protected-symlinks rule: in a sticky folder that everyone may write, a link
            // is followed only by its owner or when the folder's owner made it, since anyone
            // else could have planted it there to make us write over a file of their choosing.
            if ((folder_info.st_mode & S_ISVTX) != 0 && (folder_info.st_mode & S_IWOTH) != 0 &&
                link_info.st_uid != ::geteuid() && link_info.st_uid != folder_info.st_uid) {
                Fail(FileReason(options_.names, path,
                                "it is a symbolic link of another user in a folder shared by all "
                                "users, which is not followed"));
            }
            std::string target(static_cast<size_t>(PATH_MAX), '\0');
            const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
            if (n < 0) FailErrno(errno, path);
            target.resize(static_cast<size_t>(n));
            const fs::path next(target);
            current = next.is_absolute() || link.parent_path().empty()
                          ? target
                          : (link.parent_path() / next).string();
        }
    }

    // What stands at the target now: only a regular file (a folder of layer files for a folder
    // output) that may be written is replaced.
    void CheckTarget() {
        const std::string shown = target_;
        exists_ = ::lstat(target_.c_str(), &old_) == 0;
        if (!exists_ && !LacksEntry(errno)) FailErrno(errno, shown);
        struct stat folder_info;
        if (::stat(folder_.c_str(), &folder_info) != 0) {
            if (options_.names.name_file_in_reason) {
                Fail(Quoted(folder_.string()) + " does not exist");
            }
            FailErrno(errno, shown);
        }
        if (!S_ISDIR(folder_info.st_mode)) {
            if (options_.names.name_file_in_reason) {
                Fail(Quoted(folder_.string()) + " is not a folder");
            }
            FailErrno(ENOTDIR, shown);
        }
        mode_ = exists_ ? old_.st_mode & 07777 : 0666 & ~CurrentUmask();
        if (!exists_) return;
        if (options_.folder) {
            if (!S_ISDIR(old_.st_mode)) {
                Fail(Quoted(shown) +
                     " exists and is not a folder (a Shapefile data set is a folder of layers)");
            }
            CheckFolderEntries(target_);
        } else if (!S_ISREG(old_.st_mode)) {
            if (S_ISDIR(old_.st_mode) && options_.names.name_file_in_reason) {
                Fail(Quoted(shown) + " is a folder");
            }
            Fail(FileReason(
                options_.names, shown,
                std::string("it is ") + FileKindName(old_.st_mode) + ", not a regular file"));
        }
        // Write protection holds for root too: rename() would replace a file that open() would
        // refuse, so the owner's write bit and the process's own right to write are asked.
        if ((old_.st_mode & S_IWUSR) == 0 ||
            ::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) {
            if ((old_.st_mode & S_IWUSR) != 0 && LacksEntry(errno) && !options_.folder) {
                // Gone since the look above (another save renaming over it): a new file.
                exists_ = false;
                mode_ = 0666 & ~CurrentUmask();
                return;
            }
            if ((old_.st_mode & S_IWUSR) == 0 || errno == EACCES || errno == EPERM ||
                errno == EROFS) {
                Fail(FileReason(options_.names, shown, "it is read-only"));
            }
            FailErrno(errno, shown);
        }
        if (!options_.folder) CheckFlags(shown);
        // In a folder shared by all users, only the file's owner (or the folder's) may
        // replace it.
        if ((folder_info.st_mode & S_ISVTX) != 0 && ::geteuid() != 0 &&
            old_.st_uid != ::geteuid() && folder_info.st_uid != ::geteuid()) {
            Fail(FileReason(options_.names, shown,
                            "it belongs to another user in a folder where only its owner may "
                            "replace it"));
        }
    }

    // A file the system marks append-only or immutable cannot be replaced (rename refuses it),
    // so it is refused before anything is written.
    void CheckFlags(const std::string& shown) const {
        const int fd = ::open(target_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;  // unreadable: the copy or the link says why, if it matters
        int flags = 0;
        const bool known = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        ::close(fd);
        if (!known) return;
        if ((flags & FS_IMMUTABLE_FL) != 0) {
            Fail(FileReason(options_.names, shown, "it is marked immutable"));
        }
        if ((flags & FS_APPEND_FL) != 0) {
            Fail(FileReason(options_.names, shown, "it is marked append-only"));
        }
    }

    // A folder output replaces only a folder of files it could have written itself.
    void CheckFolderEntries(const std::string& folder) const {
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) FailErrno(errno, folder);
        std::string refused;
        bool not_file = false;
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat info;
            const bool regular =
                ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(info.st_mode);
            if (!regular || !options_.allowed || !options_.allowed(name)) {
                refused = name;
                not_file = !regular;
                break;
            }
        }
        const int error = errno;
        ::closedir(dir);
        if (!refused.empty()) {
            Fail("the folder " + Quoted(folder) + " holds " + Quoted(refused) +
                 (not_file ? ", which is not a file of the data set"
                           : ", which is not a layer of the data set"));
        }
        if (error != 0) Fail("cannot read " + Quoted(folder) + ": " + SystemText(error));
    }

    void FinishFile() {
        if (fd_ < 0) {
            // Written by a library through the path: open what it left there, and only a
            // regular file.
            fd_ = ::open(temporary_.Path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd_ < 0) FailErrno(errno, temporary_.Path());
            struct stat info;
            if (::fstat(fd_, &info) != 0) FailErrno(errno, temporary_.Path());
            if (!S_ISREG(info.st_mode)) {
                Fail(Quoted(temporary_.Path()) + " is not a regular file");
            }
        }
        SetMetadata(fd_);
        Check(Step::kSyncFile, target_);
        if (::fsync(fd_) != 0) FailErrno(errno, target_);
        Check(Step::kCloseFile, target_);
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) FailErrno(errno, target_);
        stream_.reset();
    }

    // A folder a library made: every entry a regular file, each flushed, then the folder.
    void FinishFolder() {
        const std::string& folder = temporary_.Path();
        const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir_fd < 0) FailErrno(errno, folder);
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{dir_fd};
        DIR* dir = ::fdopendir(::dup(dir_fd));
        if (dir == nullptr) FailErrno(errno, folder);
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
        for (const std::string& name : names) {
            const int fd =
                ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) FailErrno(errno, folder + "/" + name);
            struct stat info;
            const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
            const int result = regular ? ::fsync(fd) : 0;
            const int error = errno;
            ::close(fd);
            if (!regular) Fail(Quoted(folder + "/" + name) + " is not a regular file");
            if (result != 0 && error != EINVAL && error != ENOTSUP) {
                FailErrno(error, folder + "/" + name);
            }
        }
        SetMetadata(dir_fd);
        Check(Step::kSyncFile, target_);
        if (::fsync(dir_fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
            FailErrno(errno, target_);
        }
    }

    // The old file's owner, mode and access list on the new one.
    void SetMetadata(int fd) {
        int error = commit_.Injected(Step::kSetMode);
        if (error == 0 && exists_ && (old_.st_uid != ::geteuid() || old_.st_gid != ::getegid())) {
            // Keep the owner where the process may (root), else at least the group (a member of
            // it may); otherwise the file becomes this user's, as any editor's save makes it.
            if (::fchown(fd, old_.st_uid, old_.st_gid) != 0) {
                (void)::fchown(fd, static_cast<uid_t>(-1), old_.st_gid);
            }
        }
        if (error == 0 && ::fchmod(fd, mode_) != 0) error = errno;
        // The owner may always change a file's mode, so a refusal for the file just made means
        // that the file system keeps no modes (FAT through FUSE): nothing to keep then.
        if (error != 0 && error != EPERM && error != ENOTSUP && error != ENOSYS) {
            FailErrno(error, target_);
        }
        if (exists_) CopyAccessList(fd);
    }

    // An extended access list (a named user's or group's entries) goes with the file; the
    // permission bits alone cannot carry it.
    void CopyAccessList(int fd) const {
        acl_t acl = ::acl_get_file(target_.c_str(), ACL_TYPE_ACCESS);
        if (acl == nullptr) {
            if (errno == ENOTSUP || errno == ENOSYS || LacksEntry(errno)) return;
            FailErrno(errno, target_);
        }
        const bool extended = ::acl_equiv_mode(acl, nullptr) != 0;
        const int result = extended ? ::acl_set_fd(fd, acl) : 0;
        const int error = errno;
        ::acl_free(acl);
        if (result != 0) FailErrno(error, target_);
    }

    std::string NumberedBackup(int n) const {
        std::string place = backup_;
        if (n > 0) {
            place += ".";
            AppendInteger(place, n);
        }
        return place;
    }

    // True when the file at `place` begins as one of ours; a file that cannot be read is
    // reported as such, not taken for someone else's.
    // An empty optional: no file is there any more.
    std::optional<bool> StartsLikeOurs(const std::string& place) const {
        const int fd = ::open(place.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0 && LacksEntry(errno)) return std::nullopt;
        if (fd < 0) BackupFail(place, "it cannot be read: " + SystemText(errno));
        std::string start(options_.backup->start_bytes, '\0');
        size_t got = 0;
        while (got < start.size()) {
            const ssize_t n = ::read(fd, start.data() + got, start.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int error = errno;
                ::close(fd);
                BackupFail(place, "it cannot be read: " + SystemText(error));
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        ::close(fd);
        start.resize(got);
        return options_.backup->is_ours(start);
    }

    bool IsProtected(const std::string& place) const {
        for (const auto& [path, what] : commit_.protected_files) {
            if (SameFile(place, path)) return true;
        }
        return false;
    }

    // Where the previous version goes: the backup, unless something that is not ours holds
    // that name; then the first backup.N that is free or holds one of ours. `already`: the place
    // holds the previous version itself (a save killed between two renames leaves them linked).
    void ChooseBackupPlace(bool& already) {
        for (int n = 0; n <= 1000; ++n) {
            const std::string place = NumberedBackup(n);
            struct stat info;
            if (::lstat(place.c_str(), &info) != 0) {
                if (!LacksEntry(errno)) BackupFail(place, SystemText(errno));
                place_exists_ = false;
            } else if (S_ISDIR(info.st_mode)) {
                BackupFail(place, "it is a folder");
            } else if (info.st_dev == old_.st_dev && info.st_ino == old_.st_ino) {
                already = true;
            } else if (!S_ISREG(info.st_mode) || IsProtected(place)) {
                continue;
            } else if (const std::optional<bool> ours = StartsLikeOurs(place); !ours) {
                place_exists_ = false;  // gone meanwhile: a free place
            } else if (!*ours) {
                continue;
            } else {
                if ((info.st_mode & S_IWUSR) == 0 ||
                    ::faccessat(AT_FDCWD, place.c_str(), W_OK, AT_EACCESS) != 0) {
                    BackupFail(place, "it is read-only");
                }
                place_exists_ = true;
            }
            backup_place_ = place;
            place_number_ = n;
            if (n > 0 && already) notes_.push_back(options_.backup->kept_note(backup_, place));
            return;
        }
        BackupFail(backup_, "no free name for it");
    }

    // A hard link to `existing` under a temporary name of `kind`. Returns the errno of a failed
    // link (EEXIST is retried under another name).
    int LinkTemporary(const std::string& existing, const char* kind, TemporaryName& name) const {
        for (int attempt = 0;; ++attempt) {
            name.Arm(Candidate(kind, attempt, ""));
            if (::link(existing.c_str(), name.Path().c_str()) == 0) return 0;
            const int error = errno;
            name.Forget();
            if (error != EEXIST || attempt >= 1000) return error;
        }
    }

    // A copy of `source`, with its mode and owner, flushed, under a temporary name. Returns
    // ENOENT when there is no source (any other failure throws), else 0.
    int CopyTemporary(const std::string& source, const char* kind, TemporaryName& name) const {
        const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (in < 0 && LacksEntry(errno)) return ENOENT;
        if (in < 0) FailErrno(errno, source);
        struct Closer {
            int fd;
            ~Closer() {
                if (fd >= 0) ::close(fd);
            }
        } in_closer{in}, out_closer{-1};
        struct stat info;
        if (::fstat(in, &info) != 0) FailErrno(errno, source);
        for (int attempt = 0;; ++attempt) {
            name.Arm(Candidate(kind, attempt, ""));
            out_closer.fd =
                ::open(name.Path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (out_closer.fd >= 0) break;
            const int error = errno;
            name.Forget();
            if (error != EEXIST || attempt >= 1000) FailErrno(error, source);
        }
        std::unique_ptr<char[]> buffer(new char[size_t{1} << 20]);
        FileStream sink(out_closer.fd, nullptr, [this, &source](int e) { FailErrno(e, source); });
        for (;;) {
            const ssize_t n = ::read(in, buffer.get(), size_t{1} << 20);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) FailErrno(errno, source);
            if (n == 0) break;
            sink.Write(buffer.get(), static_cast<size_t>(n));
        }
        if (info.st_uid != ::geteuid() || info.st_gid != ::getegid()) {
            if (::fchown(out_closer.fd, info.st_uid, info.st_gid) != 0) {
                (void)::fchown(out_closer.fd, static_cast<uid_t>(-1), info.st_gid);
            }
        }
        if (::fchmod(out_closer.fd, info.st_mode & 07777) != 0 && errno != EPERM &&
            errno != ENOTSUP && errno != ENOSYS) {
            FailErrno(errno, source);
        }
        if (::fsync(out_closer.fd) != 0) FailErrno(errno, source);
        const int fd = out_closer.fd;
        out_closer.fd = -1;
        if (::close(fd) != 0) FailErrno(errno, source);
        return 0;
    }

    // Keeps the file at `place` under an undo name: a link, or a copy where links are refused.
    // Returns false when no file is there any more.
    bool Keep(const std::string& place, TemporaryName& undo, bool backup) {
        const int injected = commit_.Injected(Step::kKeepUndo);
        for (int attempt = 0;; ++attempt) {
            int error = injected != 0 ? injected : LinkTemporary(place, "undo", undo);
            if (LinksUnsupported(error)) error = CopyTemporary(place, "undo", undo);
            if (error == 0) return true;
            // Another save is renaming over the file this very moment (a link to a file whose
            // last name just went fails so, and on FUSE volumes a rename is not one step):
            // look again, and take a name that stays empty for an empty one.
            if (error == ENOENT && injected == 0 && attempt < 100) {
                struct stat info;
                if (::lstat(place.c_str(), &info) != 0 && LacksEntry(errno)) return false;
                continue;
            }
            if (backup) BackupFail(place, SystemText(error));
            FailErrno(error, place);
        }
    }

    // rename() that refuses to replace a file; where the file system cannot say so, a link
    // and an unlink do the same, and where it has no links either, a check right before.
    static int RenameNoReplace(const std::string& from, const std::string& to) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            return 0;
        }
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return 0;
        }
        if (!LinksUnsupported(errno)) return errno;
        struct stat info;
        if (::lstat(to.c_str(), &info) == 0) return EEXIST;
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }

    // rename() of two links of one file does nothing and succeeds (two saves of one drawing at
    // once make such links): the temporary name is then still there, and goes. True then.
    static bool StillThere(TemporaryName& name) {
        struct stat info;
        if (::lstat(name.Path().c_str(), &info) != 0) return false;
        name.Remove();
        return true;
    }

    // Removes a folder whose entries are all files (checked before it was swapped out).
    static void RemoveFolderOfFiles(const std::string& folder) {
        DIR* dir = ::opendir(folder.c_str());
        if (dir != nullptr) {
            std::vector<std::string> names;
            while (const dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            for (const std::string& name : names) ::unlinkat(::dirfd(dir), name.c_str(), 0);
            ::closedir(dir);
        }
        ::rmdir(folder.c_str());
    }

    OutputCommit::Impl& commit_;
    std::string path_;
    OutputOptions options_;
    std::string target_;
    fs::path folder_;
    bool exists_ = false;
    struct stat old_ {};
    mode_t mode_ = 0;
    std::string backup_;

    TemporaryName temporary_;
    std::vector<std::unique_ptr<TemporaryName>> extras_;
    int fd_ = -1;
    std::unique_ptr<FileStream> stream_;
    bool finished_ = false;

    std::string backup_place_;
    int place_number_ = 0;
    bool place_exists_ = false;
    TemporaryName old_link_;
    TemporaryName undo_backup_;
    TemporaryName undo_target_;
    TemporaryName aside_;
    std::string previous_folder_;
    std::vector<std::string> notes_;
};

// Undoes the journal's renames, last first; each is tried even when an earlier one failed.
void Undo(const std::vector<PosixOutput::Journal>& journal) {
    for (auto step = journal.rbegin(); step != journal.rend(); ++step) {
        if (step->swap) {
            ::renameat2(AT_FDCWD, step->from.c_str(), AT_FDCWD, step->to.c_str(), RENAME_EXCHANGE);
        } else {
            ::rename(step->from.c_str(), step->to.c_str());
        }
    }
}

}  // namespace

OutputCommit::OutputCommit(const Faults* faults) : impl_(std::make_unique<Impl>()) {
    impl_->faults = faults;
    InstallHandlers();
}

OutputCommit::~OutputCommit() {
    Discard();
    RemoveHandlers();
}

void OutputCommit::CheckConflictsOnly() { impl_->conflicts_only = true; }

void OutputCommit::Protect(const std::string& path, const std::string& what) {
    if (!path.empty()) impl_->protected_files.emplace_back(path, what);
}

Output& OutputCommit::Add(const std::string& path, OutputOptions options) {
    auto output = std::make_unique<PosixOutput>(*impl_, path, std::move(options));
    const std::string& target = output->Target();
    for (const auto& [file, what] : impl_->protected_files) {
        if (SameFile(target, file) || SameFile(path, file)) output->Fail("it is " + what);
    }
    const std::string folder = FolderOf(target).string();
    for (const auto& other : impl_->outputs) {
        const OutputNames& names = other->Options().names;
        if (SameFile(target, other->Target())) output->Fail(SameFileReason(names, false));
        if (SameFile(target, other->Backup())) output->Fail(SameFileReason(names, true));
        if (SameFile(output->Backup(), other->Target())) {
            output->Fail("its backup " + Quoted(output->Backup()) + " would be " +
                         names.saved_note_noun + " " + Quoted(names.shown_path));
        }
        if (other->Options().folder && SameFile(folder, other->Target())) {
            output->Fail("it is inside " + names.saved_note_noun + " " + Quoted(names.shown_path));
        }
        if (output->Options().folder && SameFile(FolderOf(other->Target()).string(), target)) {
            output->Fail(names.saved_note_noun + " " + Quoted(names.shown_path) + " is inside it");
        }
    }
    impl_->outputs.push_back(std::move(output));
    return *impl_->outputs.back();
}

std::vector<std::string> OutputCommit::Apply() {
    std::vector<std::string> notes;
    std::vector<PosixOutput::Journal> journal;
    // A failure is told to every output before their temporary files go.
    const auto fail = [this](const std::exception& error) {
        for (const auto& output : impl_->outputs) {
            if (output->on_failed) output->on_failed(error.what());
        }
        Discard();
    };
    try {
        for (const auto& output : impl_->outputs) {
            assert(output->Finished());
            output->StageBackup();
            output->StageUndo();
        }
        {
            SignalHold hold;
            try {
                for (const auto& output : impl_->outputs) output->PlaceBackup(journal);
                for (const auto& output : impl_->outputs) output->Replace(journal);
            } catch (const std::exception& error) {
                // Put back, then cleaned up, while the signals still wait.
                Undo(journal);
                fail(error);
                throw;
            }
            // The files are in place: each folder is flushed once.
            std::vector<std::pair<dev_t, ino_t>> flushed;
            for (const auto& output : impl_->outputs) {
                struct stat info;
                if (::stat(output->Folder().c_str(), &info) == 0) {
                    const std::pair<dev_t, ino_t> id{info.st_dev, info.st_ino};
                    if (std::find(flushed.begin(), flushed.end(), id) != flushed.end()) continue;
                    flushed.push_back(id);
                }
                int error = impl_->Injected(Step::kSyncFolder);
                if (error == 0) {
                    const int fd =
                        ::open(output->Folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                    if (fd < 0) {
                        error = errno;
                    } else {
                        if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
                            error = errno;
                        }
                        ::close(fd);
                    }
                }
                if (error != 0) {
                    output->Notes().push_back(
                        NotFlushedNote(output->Options().names, SystemText(error)));
                }
            }
            for (const auto& output : impl_->outputs) output->RemoveKept();
        }
    } catch (const std::exception& error) {
        fail(error);
        throw;
    }
    auto outputs = std::move(impl_->outputs);
    impl_->outputs.clear();
    for (const auto& output : outputs) {
        notes.insert(notes.end(), output->Notes().begin(), output->Notes().end());
        if (output->on_committed) output->on_committed(output->Notes());
    }
    return notes;
}

void OutputCommit::Discard() noexcept {
    for (const auto& output : impl_->outputs) output->Discard();
    impl_->outputs.clear();
}

bool OutputCommit::Empty() const { return impl_->outputs.empty(); }

void RemoveTemporariesNow() noexcept { RemoveArmedTemporaries(); }

bool SameFile(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    struct stat sa, sb;
    const bool a_exists = ::stat(a.c_str(), &sa) == 0;
    const bool b_exists = ::stat(b.c_str(), &sb) == 0;
    if (a_exists && b_exists && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
    const fs::path pa(a), pb(b);
    const std::string name_a = pa.filename().string();
    const std::string name_b = pb.filename().string();
    if (!EqualIgnoringCase(name_a, name_b)) return false;
    const fs::path folder_a = FolderOf(a), folder_b = FolderOf(b);
    struct stat fa, fb;
    if (::stat(folder_a.c_str(), &fa) != 0 || ::stat(folder_b.c_str(), &fb) != 0) {
        // No folder to ask: the same path written two ways.
        std::error_code ignored;
        return name_a == name_b && fs::absolute(folder_a, ignored).lexically_normal() ==
                                       fs::absolute(folder_b, ignored).lexically_normal();
    }
    if (fa.st_dev != fb.st_dev || fa.st_ino != fb.st_ino) return false;
    if (name_a == name_b) return !a_exists && !b_exists;  // one name, not yet a file
    if (a_exists && b_exists) {
        // Two spellings that both stat: two files where the folder lists both, one file under
        // two spellings where it lists only one (exFAT gives each spelling its own inode).
        return !(Listed(folder_a, name_a) && Listed(folder_a, name_b));
    }
    if (a_exists || b_exists) return false;  // a folder that folds case would find both
    return FoldsCase(folder_a);
}

}  // namespace morvex::files
