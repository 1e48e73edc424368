#include "cad/dxf/drawing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "cad/dxf/dxf_writer.h"
#include "util/error.h"
#include "util/numbers.h"

namespace morvex::cad {
namespace {

// A failed system call inside a save, with its errno; turned into morvex::Error at the top.
struct SaveFailure {
    int error;
};

int Injected(const SaveFaults* faults, SaveStep step) {
    return faults != nullptr && faults->before ? faults->before(step) : 0;
}

void Check(const SaveFaults* faults, SaveStep step) {
    if (const int error = Injected(faults, step)) throw SaveFailure{error};
}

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

// Removes a temporary file on every path out of the save unless it was renamed into place.
class TemporaryFile {
  public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    // Creates a new file beside `target` under a name no other file has.
    void Create(const std::filesystem::path& target, const char* kind) {
        for (int attempt = 0;; ++attempt) {
            const std::string candidate = Candidate(target, kind, attempt);
            const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                fd_ = fd;
                path_ = candidate;
                return;
            }
            if (errno != EEXIST || attempt >= 1000) throw SaveFailure{errno};
        }
    }

    // A hard link to `existing` beside `target`. Returns the errno of a failed link (EEXIST is
    // retried under another name).
    int Link(const std::string& existing, const std::filesystem::path& target, const char* kind) {
        for (int attempt = 0;; ++attempt) {
            const std::string candidate = Candidate(target, kind, attempt);
            if (::link(existing.c_str(), candidate.c_str()) == 0) {
                path_ = candidate;
                return 0;
            }
            if (errno != EEXIST || attempt >= 1000) return errno;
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
        path_.clear();
    }

    int fd() const { return fd_; }

  private:
    static std::string Candidate(const std::filesystem::path& target, const char* kind,
                                 int attempt) {
        std::string name = "." + target.filename().string() + "." + kind + "-";
        AppendInteger(name, static_cast<long long>(::getpid()));
        name += "-";
        AppendInteger(name, attempt);
        return (target.parent_path() / name).string();
    }

    int fd_ = -1;
    std::string path_;
};

// Copies the bytes of `source` into `copy` (already created) and flushes them.
void CopyInto(const std::string& source, TemporaryFile& copy) {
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
    copy.Sync();
    copy.Close();
}

void SyncFolder(const std::filesystem::path& folder, const SaveFaults* faults) {
    Check(faults, SaveStep::kSyncFolder);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw SaveFailure{errno};
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    // Some file systems cannot flush a folder; the rename is then as durable as they make it.
    if (result != 0 && error != EINVAL && error != ENOTSUP) throw SaveFailure{error};
}

// True when both paths name one existing file (through links, "..", another spelling).
bool SameExistingFile(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) && !error;
}

void Save(const DxfDrawing& drawing, const std::string& path, const SaveFaults* faults,
          const std::string& points_file, int threads) {
    const std::filesystem::path target(path);
    const std::filesystem::path folder =
        target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();

    TemporaryFile file;
    Check(faults, SaveStep::kCreateTemporary);
    file.Create(target, "new");
    {
        FileSink sink(file.fd(), faults);
        WriteDxf(drawing, sink, threads);
    }
    Check(faults, SaveStep::kSyncFile);
    file.Sync();
    Check(faults, SaveStep::kCloseFile);
    file.Close();

    const std::string backup = BackupPathFor(path);
    TemporaryFile old;
    // A points file that happens to carry the backup's name is the survey itself, not an old
    // drawing: it is kept, and the old drawing goes without a backup.
    if (backup != path && !SameExistingFile(backup, points_file)) {
        int error = Injected(faults, SaveStep::kLinkOld);
        if (error == 0) error = old.Link(path, target, "old");
        bool kept = error == 0;
        if (error == EPERM || error == ENOTSUP || error == EMLINK || error == ENOSYS) {
            // No hard links here (FAT, some network shares): keep a copy of the old bytes.
            struct stat info;
            if (::stat(path.c_str(), &info) == 0) {
                old.Create(target, "old");
                CopyInto(path, old);
                kept = true;
            } else if (errno != ENOENT) {
                throw SaveFailure{errno};
            }
            error = 0;
        }
        // ENOENT: there is no old drawing to keep.
        if (error != 0 && error != ENOENT) throw SaveFailure{error};
        if (kept) {
            Check(faults, SaveStep::kRenameBackup);
            old.RenameOver(backup);
        }
    }

    Check(faults, SaveStep::kRenameDrawing);
    file.RenameOver(path);
    SyncFolder(folder, faults);
}

}  // namespace

std::string BackupPathFor(const std::string& path) {
    return std::filesystem::path(path).replace_extension(".bak").string();
}

std::string DrawingPathFor(const RunEnd& run) {
    if (!run.output_path.empty()) return run.output_path;
    if (run.csv_path.empty()) {
        throw Error("cannot save the drawing: neither an output path nor a points file names it");
    }
    return std::filesystem::path(run.csv_path).replace_extension(".dxf").string();
}

void SaveDxfFile(const DxfDrawing& drawing, const std::string& path, const SaveFaults* faults,
                 const std::string& points_file, int threads) {
    // "-o site.csv", or a points file named site.dxf, would otherwise put the drawing in the
    // survey's place.
    if (SameExistingFile(path, points_file)) {
        throw Error("cannot save the drawing \"" + path + "\": it is the points file of the run");
    }
    try {
        Save(drawing, path, faults, points_file, threads);
    } catch (const SaveFailure& failure) {
        throw Error("cannot save the drawing \"" + path +
                    "\": " + std::system_category().message(failure.error));
    }
}

}  // namespace morvex::cad
