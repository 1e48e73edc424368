// The crash-safe save on Windows, through the Win32 API: the same steps as on POSIX systems,
// with FlushFileBuffers for fsync, CreateHardLinkW for link and MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH for rename (the write-through flag makes
// the move itself durable before it returns, which is what the POSIX save's folder flush does).
// Paths are UTF-8 inside the program and UTF-16 at the API.

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cad/dxf/drawing_file.h"
#include "cad/dxf/dxf_writer.h"
#include "util/error.h"
#include "util/numbers.h"
#include "util/utf16.h"
#include "util/win32_error.h"

namespace morvex::cad {
namespace {

// A failed step of a save: a Win32 error code, or an errno value from the fault injection.
struct SaveFailure {
    std::string reason;
};

[[noreturn]] void FailWin32(DWORD code) { throw SaveFailure{Win32ErrorText(code)}; }

void Check(const SaveFaults* faults, SaveStep step) {
    if (faults == nullptr || !faults->before) return;
    if (const int error = faults->before(step)) throw SaveFailure{std::strerror(error)};
}

std::wstring Wide(const std::string& utf8) {
    const std::u16string wide = Utf8ToUtf16(utf8);
    return std::wstring(wide.begin(), wide.end());
}

std::string Utf8(const std::filesystem::path& path) { return Utf16ToUtf8(path.u16string()); }

bool Exists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

class FileSink : public ByteSink {
  public:
    FileSink(HANDLE file, const SaveFaults* faults) : file_(file), faults_(faults) {}
    void Write(const char* data, size_t size) override {
        Check(faults_, SaveStep::kWrite);
        while (size > 0) {
            const DWORD ask = size > (DWORD{1} << 30) ? DWORD{1} << 30 : static_cast<DWORD>(size);
            DWORD written = 0;
            if (!::WriteFile(file_, data, ask, &written, nullptr)) FailWin32(::GetLastError());
            data += written;
            size -= written;
        }
    }

  private:
    HANDLE file_;
    const SaveFaults* faults_;
};

// Removes a temporary file on every path out of the save unless it was moved into place.
class TemporaryFile {
  public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (file_ != INVALID_HANDLE_VALUE) ::CloseHandle(file_);
        if (!path_.empty()) ::DeleteFileW(path_.c_str());
    }

    // Creates a new file beside `target` under a name no other file has.
    void Create(const std::filesystem::path& target, const char* kind) {
        for (int attempt = 0;; ++attempt) {
            const std::wstring candidate = Candidate(target, kind, attempt);
            const HANDLE file = ::CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr,
                                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file != INVALID_HANDLE_VALUE) {
                file_ = file;
                path_ = candidate;
                return;
            }
            const DWORD error = ::GetLastError();
            if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt >= 1000) {
                FailWin32(error);
            }
        }
    }

    // A hard link to `existing` beside `target`. Returns the error code of a failed link (an
    // existing name is retried under another one).
    DWORD Link(const std::wstring& existing, const std::filesystem::path& target,
               const char* kind) {
        for (int attempt = 0;; ++attempt) {
            const std::wstring candidate = Candidate(target, kind, attempt);
            if (::CreateHardLinkW(candidate.c_str(), existing.c_str(), nullptr)) {
                path_ = candidate;
                return ERROR_SUCCESS;
            }
            const DWORD error = ::GetLastError();
            if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt >= 1000) {
                return error;
            }
        }
    }

    // A copy of `existing` beside `target`, flushed to disk (for volumes without hard links).
    void Copy(const std::wstring& existing, const std::filesystem::path& target, const char* kind) {
        Create(target, kind);
        Close();
        if (!::CopyFileW(existing.c_str(), path_.c_str(), FALSE)) FailWin32(::GetLastError());
        const HANDLE file = ::CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) FailWin32(::GetLastError());
        file_ = file;
        Sync();
        Close();
    }

    void Sync() {
        if (!::FlushFileBuffers(file_)) FailWin32(::GetLastError());
    }

    void Close() {
        const HANDLE file = file_;
        file_ = INVALID_HANDLE_VALUE;
        if (!::CloseHandle(file)) FailWin32(::GetLastError());
    }

    void MoveOver(const std::wstring& target) {
        if (!::MoveFileExW(path_.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            FailWin32(::GetLastError());
        }
        path_.clear();
    }

    HANDLE handle() const { return file_; }

  private:
    static std::wstring Candidate(const std::filesystem::path& target, const char* kind,
                                  int attempt) {
        std::string name = ".";
        name += Utf16ToUtf8(target.filename().u16string());
        name += ".";
        name += kind;
        name += "-";
        AppendInteger(name, static_cast<long long>(::GetCurrentProcessId()));
        name += "-";
        AppendInteger(name, attempt);
        return (target.parent_path() / Wide(name)).wstring();
    }

    HANDLE file_ = INVALID_HANDLE_VALUE;
    std::wstring path_;
};

// Refuses, before anything is written, a drawing path that a save could not replace as a whole:
// a folder or a device, a read-only drawing (the user's write protection is kept), and one that
// another program holds open without letting others delete it (a move over it would fail only
// after the backup had been made, and the hard link made for the backup could not be removed).
// A missing drawing passes.
void CheckReplaceable(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
        FailWin32(error);
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        throw SaveFailure{"it is a folder, not a regular file"};
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) throw SaveFailure{"it is read-only"};
    const HANDLE file =
        ::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) FailWin32(::GetLastError());
    const DWORD type = ::GetFileType(file);
    ::CloseHandle(file);
    if (type != FILE_TYPE_DISK) throw SaveFailure{"it is a device, not a regular file"};
}

// True when both paths name one existing file (another spelling, "..", a hard link).
bool SameExistingFile(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    std::error_code error;
    const bool same = std::filesystem::equivalent(std::filesystem::path(Wide(a)),
                                                  std::filesystem::path(Wide(b)), error);
    return same && !error;
}

// The backup's place cannot take the backup; the message names the backup, not the drawing.
struct BackupRefusal {
    std::string path;
    std::string reason;
};

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

bool StartsLikeOurs(const std::wstring& path) {
    const HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    char start[kOurDrawingStart.size()];
    DWORD got = 0;
    const bool read = ::ReadFile(file, start, sizeof start, &got, nullptr) != 0;
    ::CloseHandle(file);
    return read && LooksLikeOurDrawing(std::string_view(start, got));
}

// Where the previous drawing `target` goes: `backup`, unless something that is not a drawing of
// ours holds that name (another program's file, the run's points file); then the first
// `backup`.N that is free or holds one of ours. Sets `already` when the place is the previous
// drawing itself (hard links left by a save that was killed between its two moves).
std::string BackupPlace(const std::string& backup, const std::wstring& target,
                        const std::string& points_file, std::vector<std::string>& notes,
                        bool& already) {
    for (int n = 0; n <= 1000; ++n) {
        std::string place = backup;
        if (n > 0) {
            place += ".";
            AppendInteger(place, n);
        }
        const std::wstring wide = Wide(place);
        const DWORD attributes = ::GetFileAttributesW(wide.c_str());
        std::error_code error;
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD code = ::GetLastError();
            if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
                throw BackupRefusal{place, Win32ErrorText(code)};
            }
            already = false;
        } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            throw BackupRefusal{place, "it is a folder"};
        } else if (std::filesystem::equivalent(std::filesystem::path(wide),
                                               std::filesystem::path(target), error) &&
                   !error) {
            already = true;
        } else if (SameExistingFile(place, points_file) || !StartsLikeOurs(wide)) {
            continue;
        } else if (attributes & FILE_ATTRIBUTE_READONLY) {
            throw BackupRefusal{place, "it is read-only"};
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
    const std::filesystem::path target(Wide(path));
    const std::wstring wide_path = target.wstring();

    CheckReplaceable(wide_path);
    const bool exists = Exists(wide_path);
    TemporaryFile file;
    Check(faults, SaveStep::kCreateTemporary);
    file.Create(target, "new");
    {
        FileSink sink(file.handle(), faults);
        WriteDxf(drawing, sink, threads);
    }
    // The new file takes the folder's inherited permissions, as any Windows program's new file
    // does; there are no mode bits to copy.
    Check(faults, SaveStep::kSetMode);
    Check(faults, SaveStep::kSyncFile);
    file.Sync();
    Check(faults, SaveStep::kCloseFile);
    file.Close();

    const std::string backup = BackupPathFor(path);
    TemporaryFile old;
    std::string backup_place;
    bool kept = false;
    if (exists && backup != path) {
        bool already = false;
        backup_place = BackupPlace(backup, wide_path, points_file, notes, already);
        if (!already) {
            Check(faults, SaveStep::kLinkOld);
            const DWORD error = old.Link(wide_path, target, "old");
            kept = error == ERROR_SUCCESS;
            if (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
                error == ERROR_TOO_MANY_LINKS) {
                // No hard links here (FAT, some network shares): keep a copy of the old bytes.
                old.Copy(wide_path, target, "old");
                kept = true;
            } else if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) {
                // ERROR_FILE_NOT_FOUND: the old drawing has gone since; there is nothing to keep.
                FailWin32(error);
            }
        }
    }
    if (kept) {
        Check(faults, SaveStep::kRenameBackup);
        old.MoveOver(Wide(backup_place));
    }
    Check(faults, SaveStep::kRenameDrawing);
    file.MoveOver(wide_path);
    // MOVEFILE_WRITE_THROUGH has made the move durable; there is no folder to flush.
    Check(faults, SaveStep::kSyncFolder);
    return notes;
}

}  // namespace

std::string DrawingPathFor(const RunEnd& run) {
    if (!run.output_path.empty()) return run.output_path;
    if (run.csv_path.empty()) {
        throw Error("cannot save the drawing: neither an output path nor a points file names it");
    }
    return Utf8(std::filesystem::path(Wide(run.csv_path)).replace_extension(".dxf"));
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
        throw Error("cannot save the drawing " + Quoted(path) + ": " + failure.reason);
    } catch (const BackupRefusal& refusal) {
        throw Error("cannot save the drawing's backup " + Quoted(refusal.path) + ": " +
                    refusal.reason);
    }
}

}  // namespace morvex::cad
