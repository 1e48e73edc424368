#include "cad/dxf/drawing_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "cad/dxf/dxf_writer.h"
#include "util/error.h"
#include "util/file_kind.h"
#include "util/numbers.h"

namespace morvex::cad {
namespace {

namespace fs = std::filesystem;

// A failed system call inside a save, with its errno; turned into morvex::Error at the top.
struct SaveFailure {
    int error;
};

// A save refused for a reason of its own ("it is read-only"), about `path`.
struct SaveRefusal {
    std::string reason;
};

// The backup's place cannot take the backup; the message names the backup, not the drawing.
struct BackupRefusal {
    std::string path;
    std::string reason;
};

int Injected(const SaveFaults* faults, SaveStep step) {
    return faults != nullptr && faults->before ? faults->before(step) : 0;
}

void Check(const SaveFaults* faults, SaveStep step) {
    if (const int error = Injected(faults, step)) throw SaveFailure{error};
}

// The temporary files of the save in progress, for the signal handler: it may only read plain
// memory, so each path is copied into a fixed buffer before its file exists and the slot is
// armed after that; disarmed before the file is renamed or removed.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kSlots = 2;
std::array<std::array<char, PATH_MAX>, kSlots> g_temporary_paths;
volatile sig_atomic_t g_temporary_armed[kSlots] = {0, 0};
// While set, a signal is only noted: the renames that put the backup and the drawing in place
// run to their end first. A flag rather than a signal mask, since the signal may be delivered
// to any thread of the process (the batch tool's progress line has one).
volatile sig_atomic_t g_holding = 0;
volatile sig_atomic_t g_held_signal = 0;
struct sigaction g_previous[3];

void RemoveTemporaries() {
    for (size_t i = 0; i < kSlots; ++i) {
        if (g_temporary_armed[i]) {
            g_temporary_armed[i] = 0;
            ::unlink(g_temporary_paths[i].data());
        }
    }
}

int SignalIndex(int signal_number) {
    for (int i = 0; i < 3; ++i) {
        if (kSignals[i] == signal_number) return i;
    }
    return -1;
}

// Ends the save as the signal asks: the temporary files go, then the signal takes its
// previous course (for the default one, the process ends with the signal's status).
void OnSignal(int signal_number) {
    if (g_holding) {
        g_held_signal = signal_number;
        return;
    }
    const int saved_errno = errno;
    RemoveTemporaries();
    const int index = SignalIndex(signal_number);
    if (index >= 0) ::sigaction(signal_number, &g_previous[index], nullptr);
    ::raise(signal_number);  // delivered when this handler returns
    errno = saved_errno;
}

// Installs OnSignal for the duration of a save; a signal the process ignores stays ignored.
class SignalGuard {
  public:
    SignalGuard() {
        g_holding = 0;
        g_held_signal = 0;
        for (int i = 0; i < 3; ++i) {
            struct sigaction action {};
            action.sa_handler = OnSignal;
            sigemptyset(&action.sa_mask);
            for (const int other : kSignals) sigaddset(&action.sa_mask, other);
            installed_[i] = false;
            if (::sigaction(kSignals[i], nullptr, &g_previous[i]) != 0) continue;
            if (g_previous[i].sa_handler == SIG_IGN) continue;
            installed_[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
        }
    }
    ~SignalGuard() {
        for (int i = 0; i < 3; ++i) {
            if (installed_[i]) ::sigaction(kSignals[i], &g_previous[i], nullptr);
        }
        // A signal held back across the renames takes its course now that the files are in
        // place (the handlers are back to what they were).
        g_holding = 0;
        if (const int held = g_held_signal) {
            g_held_signal = 0;
            ::raise(held);
        }
    }
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;

    static void Hold() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        g_holding = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }

  private:
    bool installed_[3] = {false, false, false};
};

// Writes to a file as the bytes come. Every kWritebackBytes it asks the kernel to start writing
// what it has so far to disk (without waiting for it), so that the disk works while the rest of
// the text is formatted and the final flush only waits for the tail, instead of the whole file
// sitting in the page cache until then.
class FileSink : public ByteSink {
  public:
    static constexpr off_t kWritebackBytes = off_t{8} << 20;

    FileSink(int fd, const SaveFaults* faults) : fd_(fd), faults_(faults) {}
    void Write(const char* data, size_t size) override {
        Check(faults_, SaveStep::kWrite);
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw SaveFailure{errno};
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
    const SaveFaults* faults_;
    off_t written_ = 0;
    off_t kicked_ = 0;
};

// Removes a temporary file on every path out of the save, a signal's included, unless it was
// renamed into place. `slot` is its place in the signal handler's list.
class TemporaryFile {
  public:
    explicit TemporaryFile(size_t slot) : slot_(slot) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        Forget(true);
    }

    // Creates a new file (mode 0600) beside `target` under a name no other file has.
    void Create(const fs::path& target, const char* kind) {
        for (int attempt = 0;; ++attempt) {
            Arm(Candidate(target, kind, attempt));
            const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                fd_ = fd;
                return;
            }
            const int error = errno;
            Forget(false);
            if (error != EEXIST || attempt >= 1000) throw SaveFailure{error};
        }
    }

    // A hard link to `existing` beside `target`. Returns the errno of a failed link (EEXIST is
    // retried under another name).
    int Link(const std::string& existing, const fs::path& target, const char* kind) {
        for (int attempt = 0;; ++attempt) {
            Arm(Candidate(target, kind, attempt));
            if (::link(existing.c_str(), path_.c_str()) == 0) return 0;
            const int error = errno;
            Forget(false);
            if (error != EEXIST || attempt >= 1000) return error;
        }
    }

    void Sync() {
        if (::fsync(fd_) != 0) throw SaveFailure{errno};
    }

    void Close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throw SaveFailure{errno};
    }

    void RenameOver(const std::string& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) throw SaveFailure{errno};
        g_temporary_armed[slot_] = 0;
        path_.clear();
    }

    int fd() const { return fd_; }

  private:
    // The temporary name: ".NAME.KIND-PID-N", with NAME shortened (at a character boundary)
    // so that the whole stays within the folder's limit on a file name's length.
    static std::string Candidate(const fs::path& target, const char* kind, int attempt) {
        std::string suffix = ".";
        suffix += kind;
        suffix += "-";
        AppendInteger(suffix, static_cast<long long>(::getpid()));
        suffix += "-";
        AppendInteger(suffix, attempt);
        const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        long name_max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
        if (name_max <= 0) name_max = NAME_MAX;
        std::string name = target.filename().string();
        const size_t room = static_cast<size_t>(name_max) - 1 - suffix.size();
        if (name.size() > room) {
            size_t cut = room;
            while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
            name.resize(cut);
        }
        return (target.parent_path() / ("." + name + suffix)).string();
    }

    void Arm(std::string path) {
        path_ = std::move(path);
        auto& buffer = g_temporary_paths[slot_];
        if (path_.size() >= buffer.size()) return;  // too long to create anyway
        std::memcpy(buffer.data(), path_.c_str(), path_.size() + 1);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        g_temporary_armed[slot_] = 1;
    }

    void Forget(bool remove) {
        g_temporary_armed[slot_] = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (remove && !path_.empty()) ::unlink(path_.c_str());
        path_.clear();
    }

    size_t slot_;
    int fd_ = -1;
    std::string path_;
};

// Copies the bytes of `source` into `copy` (already created) with the source's mode, and
// flushes them.
void CopyInto(const std::string& source, mode_t mode, TemporaryFile& copy) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw SaveFailure{errno};
    std::unique_ptr<char[]> buffer(new char[size_t{1} << 20]);
    FileSink sink(copy.fd(), nullptr);
    for (;;) {
        const ssize_t n = ::read(in, buffer.get(), size_t{1} << 20);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(in);
            throw SaveFailure{error};
        }
        if (n == 0) break;
        try {
            sink.Write(buffer.get(), static_cast<size_t>(n));
        } catch (...) {
            ::close(in);
            throw;
        }
    }
    ::close(in);
    if (::fchmod(copy.fd(), mode & 07777) != 0) throw SaveFailure{errno};
    copy.Sync();
    copy.Close();
}

// Flushes the folder's entries. Returns the errno of a failure, 0 when it went through or the
// file system cannot flush a folder (the rename is then as durable as it makes it).
int SyncFolder(const fs::path& folder, const SaveFaults* faults) {
    if (const int error = Injected(faults, SaveStep::kSyncFolder)) return error;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0 && error != EINVAL && error != ENOTSUP) return error;
    return 0;
}

// True when both paths name one existing file (through links, "..", another spelling).
bool SameExistingFile(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    std::error_code error;
    return fs::equivalent(a, b, error) && !error;
}

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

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

// The file that a save to `path` replaces: `path` itself, or the end of its chain of symbolic
// links (relative links are taken from their own folder; a dangling link gives the path it
// points to).
std::string ResolveLinks(const std::string& path) {
    std::string current = path;
    for (int hops = 0;; ++hops) {
        struct stat link_info;
        if (::lstat(current.c_str(), &link_info) != 0) {
            if (errno == ENOENT) return current;
            throw SaveFailure{errno};
        }
        if (!S_ISLNK(link_info.st_mode)) return current;
        if (hops >= 40) throw SaveFailure{ELOOP};
        const fs::path link(current);
        const fs::path folder = link.parent_path().empty() ? fs::path(".") : link.parent_path();
        struct stat folder_info;
        if (::stat(folder.c_str(), &folder_info) != 0) throw SaveFailure{errno};
        // The protected-symlinks rule: in a sticky folder that everyone may write, a link is
        // followed only by its owner or when the folder's owner made it, since anyone else
        // could have planted it there to make us write over a file of theirs choosing.
        if ((folder_info.st_mode & S_ISVTX) != 0 && (folder_info.st_mode & S_IWOTH) != 0 &&
            link_info.st_uid != ::geteuid() && link_info.st_uid != folder_info.st_uid) {
            throw SaveRefusal{
                "it is a symbolic link of another user in a folder shared by all users, which "
                "is not followed"};
        }
        std::string target(static_cast<size_t>(PATH_MAX), '\0');
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n < 0) throw SaveFailure{errno};
        target.resize(static_cast<size_t>(n));
        const fs::path next(target);
        current = next.is_absolute() || link.parent_path().empty()
                      ? target
                      : (link.parent_path() / next).string();
    }
}

bool StartsLikeOurs(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    char start[kOurDrawingStart.size()];
    size_t got = 0;
    while (got < sizeof start) {
        const ssize_t n = ::read(fd, start + got, sizeof start - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    return LooksLikeOurDrawing(std::string_view(start, got));
}

// Where the previous drawing (a regular file with the identity `old`) goes: `backup`, unless
// something that is not a drawing of ours holds that name; then the first `backup`.N that is
// free or holds one of ours. Sets `already` when the place holds the previous drawing itself.
std::string BackupPlace(const std::string& backup, const struct stat& old,
                        const std::string& points_file, std::vector<std::string>& notes,
                        bool& already) {
    for (int n = 0; n <= 1000; ++n) {
        std::string place = backup;
        if (n > 0) {
            place += ".";
            AppendInteger(place, n);
        }
        struct stat info;
        if (::lstat(place.c_str(), &info) != 0) {
            if (errno != ENOENT) throw BackupRefusal{place, std::strerror(errno)};
            already = false;
        } else if (S_ISDIR(info.st_mode)) {
            throw BackupRefusal{place, "it is a folder"};
        } else if (info.st_dev == old.st_dev && info.st_ino == old.st_ino) {
            already = true;
        } else if (!S_ISREG(info.st_mode) || SameExistingFile(place, points_file) ||
                   !StartsLikeOurs(place)) {
            continue;
        } else {
            already = false;
        }
        if (n > 0) notes.push_back(BackupKeptNote(backup, place));
        return place;
    }
    throw BackupRefusal{backup, "no free name for it"};
}

std::vector<std::string> Save(const DxfDrawing& drawing, const std::string& path,
                              const SaveFaults* faults, const std::string& points_file,
                              int threads) {
    std::vector<std::string> notes;
    const std::string target_path = ResolveLinks(path);
    const fs::path target(target_path);
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();

    struct stat old;
    bool exists = ::lstat(target_path.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) throw SaveFailure{errno};
    if (exists && !S_ISREG(old.st_mode)) {
        throw SaveRefusal{std::string("it is ") + FileKindName(old.st_mode) +
                          ", not a regular file"};
    }
    // Write protection holds for root too: rename() would replace a file that open() would
    // refuse, so the owner's write bit and the process's own right to write are asked first.
    if (exists && ((old.st_mode & S_IWUSR) == 0 ||
                   ::faccessat(AT_FDCWD, target_path.c_str(), W_OK, AT_EACCESS) != 0)) {
        if ((old.st_mode & S_IWUSR) == 0 || errno == EACCES || errno == EPERM || errno == EROFS) {
            throw SaveRefusal{"it is read-only"};
        }
        throw SaveFailure{errno};
    }
    const mode_t mode = exists ? old.st_mode & 07777 : 0666 & ~CurrentUmask();

    SignalGuard signals;
    TemporaryFile file(0);
    Check(faults, SaveStep::kCreateTemporary);
    file.Create(target, "new");
    {
        FileSink sink(file.fd(), faults);
        WriteDxf(drawing, sink, threads);
    }
    Check(faults, SaveStep::kSetMode);
    if (exists && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
        // Keep the owner where the process may (root), else at least the group (a member of
        // it may); otherwise the drawing becomes this user's, as any editor's save makes it.
        if (::fchown(file.fd(), old.st_uid, old.st_gid) != 0) {
            (void)::fchown(file.fd(), static_cast<uid_t>(-1), old.st_gid);
        }
    }
    if (::fchmod(file.fd(), mode) != 0) throw SaveFailure{errno};
    Check(faults, SaveStep::kSyncFile);
    file.Sync();
    Check(faults, SaveStep::kCloseFile);
    file.Close();

    const std::string backup = BackupPathFor(target_path);
    TemporaryFile previous(1);
    std::string backup_place;
    bool keep_previous = false;
    if (exists && backup != target_path) {
        bool already = false;
        backup_place = BackupPlace(backup, old, points_file, notes, already);
        if (!already) {
            int error = Injected(faults, SaveStep::kLinkOld);
            if (error == 0) error = previous.Link(target_path, target, "old");
            keep_previous = error == 0;
            if (error == EPERM || error == ENOTSUP || error == EMLINK || error == ENOSYS) {
                // No hard links here (FAT, some network shares): keep a copy of the old bytes.
                previous.Create(target, "old");
                CopyInto(target_path, old.st_mode, previous);
                keep_previous = true;
                error = 0;
            }
            // ENOENT: the old drawing went away meanwhile; there is nothing to keep.
            if (error != 0 && error != ENOENT) throw SaveFailure{error};
        }
    }

    SignalGuard::Hold();
    if (keep_previous) {
        Check(faults, SaveStep::kRenameBackup);
        previous.RenameOver(backup_place);
    }
    Check(faults, SaveStep::kRenameDrawing);
    file.RenameOver(target_path);
    // The signal guard lets a held signal go at the end of this scope, after the flush.
    if (const int error = SyncFolder(folder, faults)) {
        notes.push_back(
            "the drawing " + Quoted(path) +
            " was saved, but its folder could not be flushed to disk: " + std::strerror(error));
    }
    return notes;
}

}  // namespace

std::string DrawingPathFor(const RunEnd& run) {
    if (!run.output_path.empty()) return run.output_path;
    if (run.csv_path.empty()) {
        throw Error("cannot save the drawing: neither an output path nor a points file names it");
    }
    // A pipe or a terminal has no folder of its own to put the drawing in, and /dev/stdin's
    // folder is the system's.
    struct stat info;
    std::error_code ignored;
    const fs::path csv(run.csv_path);
    const fs::path folder = fs::weakly_canonical(
        csv.parent_path().empty() ? fs::path(".") : csv.parent_path(), ignored);
    const auto system_folder = [&folder](const char* root) {
        return folder == root || folder.string().starts_with(std::string(root) + "/");
    };
    if (::stat(run.csv_path.c_str(), &info) == 0 &&
        (S_ISFIFO(info.st_mode) ||
         (S_ISREG(info.st_mode) && (system_folder("/dev") || system_folder("/proc"))))) {
        throw Error("cannot save the drawing: the points file " + Quoted(run.csv_path) +
                    " is not a file in a folder of yours; name the drawing with -o");
    }
    return fs::path(csv).replace_extension(".dxf").string();
}

std::vector<std::string> SaveDxfFile(const DxfDrawing& drawing, const std::string& path,
                                     const SaveFaults* faults, const std::string& points_file,
                                     int threads) {
    // "-o site.csv", or a points file named site.dxf, would otherwise put the drawing in the
    // survey's place.
    if (SameExistingFile(path, points_file)) {
        throw Error("cannot save the drawing " + Quoted(path) +
                    ": it is the points file of the run");
    }
    try {
        return Save(drawing, path, faults, points_file, threads);
    } catch (const SaveFailure& failure) {
        throw Error("cannot save the drawing " + Quoted(path) + ": " +
                    std::system_category().message(failure.error));
    } catch (const SaveRefusal& refusal) {
        throw Error("cannot save the drawing " + Quoted(path) + ": " + refusal.reason);
    } catch (const BackupRefusal& refusal) {
        throw Error("cannot save the drawing's backup " + Quoted(refusal.path) + ": " +
                    refusal.reason);
    }
}

}  // namespace morvex::cad
