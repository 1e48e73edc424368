// The Windows half of the one writer (output_commit.h), through the Win32 API. Paths are UTF-8
// inside the program; at the API they are UTF-16, made absolute and given the "\\?\" prefix, so
// that no call of the writer meets MAX_PATH and the system rewrites no name. How the steps map
// onto the system:
//   - flush: FlushFileBuffers. Rename: MoveFileExW with MOVEFILE_WRITE_THROUGH, which makes the
//     move durable before it returns, so there is no folder to flush; a place that must be free
//     is taken without MOVEFILE_REPLACE_EXISTING, so a file that appeared there is never lost;
//   - link: CreateHardLinkW; where the volume refuses (FAT and some shares answer
//     ERROR_INVALID_FUNCTION or ERROR_NOT_SUPPORTED, Wine ERROR_ACCESS_DENIED) the bytes are
//     copied;
//   - identity: the volume's serial number and the file index. Windows always folds case, so
//     names that do not exist yet are compared case-insensitively;
//   - the old file's security descriptor (its DACL, and owner and group where the process may)
//     goes to the new file; the read-only attribute is the user's write protection and refuses
//     the file, as a 0444 mode does on POSIX;
//   - the termination signals are console control events: a handler removes the temporary files
//     and ends the process with exit status 130, and waits while renames are in progress.
// Two behaviours of Wine are met on purpose: moving a file over another name of the same file
// succeeds and leaves both names (rename(2) does that), and a file that another program holds
// open cannot be replaced even when that program shares deletion. So every move checks that
// its source is gone, a file held open is refused before anything is written, and the commit
// checks the identities of what it put in place.

#include <aclapi.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "files/console_control_windows.h"
#include "files/output_commit.h"
#include "files/output_commit_shared.h"
#include "util/device_names.h"
#include "util/error.h"
#include "util/numbers.h"
#include "util/utf16.h"
#include "util/win32_error.h"

namespace morvex::files {

namespace {

// A failed step or a refusal of an output, with its reason; turned into morvex::Error with the
// output's names.
struct Failure {
    std::string reason;
};

// The backup's place cannot take the backup; the message names the place.
struct BackupFailure {
    std::string place;
    std::string reason;
};

[[noreturn]] void Fail(DWORD code) { throw Failure{Win32ErrorText(code)}; }

int Injected(const Faults* faults, Step step) {
    return faults != nullptr && faults->before ? faults->before(step) : 0;
}

void Check(const Faults* faults, Step step) {
    if (const int error = Injected(faults, step)) throw Failure{std::strerror(error)};
}

std::wstring Wide(std::string_view utf8) {
    const std::u16string wide = Utf8ToUtf16(utf8);
    return std::wstring(wide.begin(), wide.end());
}

std::string Utf8(std::wstring_view wide) {
    return Utf16ToUtf8(
        std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

constexpr const char* kDeviceReason = "it is a device, not a regular file";

bool SameText(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// A reserved device name as the last component ("nul.dxf", "COM1", "aux .csv.").
bool IsDeviceName(std::wstring_view path) {
    return IsWindowsDeviceName(Utf16ToUtf8(std::u16string(path.begin(), path.end())));
}

// The form of `path` that the writer hands to the API: absolute, with the long-path prefix
// ("\\?\C:\...", "\\?\UNC\server\share\..."). Throws Failure for a device ("nul.dxf",
// "\\.\COM1").
std::wstring ApiPath(const std::string& path) {
    const std::wstring wide = Wide(path);
    if (IsDeviceName(wide)) throw Failure{kDeviceReason};
    if (wide.starts_with(L"\\\\?\\")) return wide;
    if (wide.starts_with(L"\\\\.\\") || wide.starts_with(L"//./")) throw Failure{kDeviceReason};
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) Fail(::GetLastError());
        if (n < full.size()) {
            full.resize(n);
            break;
        }
        full.resize(n);
    }
    if (full.starts_with(L"\\\\.\\")) throw Failure{kDeviceReason};
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// The path as a user reads it: without the long-path prefix.
std::string ShownPath(const std::wstring& api) {
    if (api.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + Utf8(std::wstring_view(api).substr(8));
    if (api.starts_with(L"\\\\?\\")) return Utf8(std::wstring_view(api).substr(4));
    return Utf8(api);
}

// The folder of an API path with its closing backslash ("\\?\C:\" for a file at the root),
// and the name in it.
std::wstring FolderOf(const std::wstring& api) { return api.substr(0, api.rfind(L'\\') + 1); }
std::wstring NameOf(const std::wstring& api) { return api.substr(api.rfind(L'\\') + 1); }

struct FileId {
    DWORD volume = 0;
    uint64_t index = 0;
    bool operator==(const FileId&) const = default;
};

// The identity of the existing file or folder at `api`; false when there is none (or it cannot
// be opened even for its attributes).
bool IdOf(const std::wstring& api, FileId& id) {
    const HANDLE file = ::CreateFileW(api.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool got = ::GetFileInformationByHandle(file, &info) != 0;
    ::CloseHandle(file);
    if (!got) return false;
    id.volume = info.dwVolumeSerialNumber;
    id.index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return true;
}

bool Exists(const std::wstring& api) {
    return ::GetFileAttributesW(api.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool SameApiFile(const std::wstring& a, const std::wstring& b) {
    FileId ia, ib;
    const bool a_exists = IdOf(a, ia);
    const bool b_exists = IdOf(b, ib);
    if (a_exists || b_exists) return a_exists && b_exists && ia == ib;
    // Neither exists: one file if they would be one name in one folder.
    if (!SameText(NameOf(a), NameOf(b))) return false;
    const std::wstring fa = FolderOf(a), fb = FolderOf(b);
    return IdOf(fa, ia) && IdOf(fb, ib) ? ia == ib : SameText(fa, fb);
}

// The longest file name the folder's volume takes, in UTF-16 units.
size_t NameLimit(const std::wstring& folder) {
    DWORD limit = 0;
    const HANDLE handle =
        ::CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        if (!::GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, &limit, nullptr, nullptr,
                                             0)) {
            limit = 0;
        }
        ::CloseHandle(handle);
    }
    return limit >= 32 ? limit : 255;
}

// A hidden name beside `api` (in the folder of `beside`): ".NAME.KIND-PID-N" and `extension`,
// with NAME shortened (never inside a surrogate pair) so that the whole fits the volume's limit
// on a name's length.
std::wstring HiddenName(const std::wstring& beside, const char* kind, int attempt,
                        const std::string& extension = {}) {
    std::string suffix = ".";
    suffix += kind;
    suffix += "-";
    AppendInteger(suffix, static_cast<long long>(::GetCurrentProcessId()));
    suffix += "-";
    AppendInteger(suffix, attempt);
    suffix += extension;
    const std::wstring wide_suffix = Wide(suffix);
    const std::wstring folder = FolderOf(beside);
    std::wstring name = NameOf(beside);
    // The limit counts UTF-16 units on Windows and bytes of UTF-8 under Wine (a Linux file
    // system): the name must fit both.
    const size_t limit = NameLimit(folder);
    const auto fits = [&](const std::wstring& candidate) {
        const std::wstring whole = L"." + candidate + wide_suffix;
        return whole.size() <= limit && Utf8(whole).size() <= limit;
    };
    while (!name.empty() && !fits(name)) {
        name.pop_back();
        if (!name.empty() && name.back() >= 0xD800 && name.back() <= 0xDBFF) name.pop_back();
    }
    return folder + L"." + name + wide_suffix;
}

bool NoHardLinks(DWORD error) {
    return error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
           error == ERROR_TOO_MANY_LINKS || error == ERROR_ACCESS_DENIED;
}

bool NoHardLinksInjected(int error) {
    return error == EPERM || error == ENOTSUP || error == EMLINK || error == ENOSYS;
}

bool NameTaken(DWORD error) { return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS; }

// Moves `from` to `to` (over it with `replace`), made durable. Where `from` and `to` were
// already one file, Wine's move succeeds and leaves both names (as rename(2) does): the source
// name goes then. Returns the Win32 error of a failed move.
DWORD Move(const std::wstring& from, const std::wstring& to, bool replace) {
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    FileId moved, left;
    const bool known = IdOf(from, moved);
    if (!::MoveFileExW(from.c_str(), to.c_str(), flags)) return ::GetLastError();
    if (known && IdOf(from, left) && left == moved) ::DeleteFileW(from.c_str());
    return ERROR_SUCCESS;
}

// True when another program (or thread) holds the file open for its bytes: an open that shares
// nothing but deletion then fails with a sharing violation. Sharing deletion lets a commit
// running at the same time remove its own names of the file meanwhile.
bool HeldOpen(const std::wstring& api) {
    const HANDLE file = ::CreateFileW(api.c_str(), GENERIC_READ, FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        ::CloseHandle(file);
        return false;
    }
    return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

// The security descriptor of a file: its DACL, owner and group, self-relative.
struct Security {
    std::vector<BYTE> descriptor;
};

bool ReadSecurity(const std::wstring& api, Security& security) {
    const SECURITY_INFORMATION what =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD needed = 0;
    ::GetFileSecurityW(api.c_str(), what, nullptr, 0, &needed);
    if (needed == 0) return false;
    security.descriptor.resize(needed);
    return ::GetFileSecurityW(api.c_str(), what, security.descriptor.data(), needed, &needed) != 0;
}

// Gives the file at `api` the DACL of `security` (its explicit entries, with the inherited ones
// taken from the folder again where the old DACL inherited) and, where the process may, its
// owner and group. A volume without access lists (FAT) is no error.
void WriteSecurity(const std::wstring& api, const Security& security) {
    const auto descriptor = const_cast<BYTE*>(security.descriptor.data());
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
        Fail(::GetLastError());
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    std::wstring path = api;
    if (present) {
        const bool protect = (control & SE_DACL_PROTECTED) != 0;
        // An unprotected DACL holds the folder's inheritable entries as inherited ones; the
        // system adds them again itself, so only the explicit entries are handed over.
        std::vector<BYTE> own;
        PACL to_set = dacl;
        if (!protect && dacl != nullptr) {
            own.resize(dacl->AclSize);
            to_set = reinterpret_cast<PACL>(own.data());
            if (!::InitializeAcl(to_set, dacl->AclSize, ACL_REVISION)) Fail(::GetLastError());
            for (DWORD i = 0; i < dacl->AceCount; ++i) {
                void* ace = nullptr;
                if (!::GetAce(dacl, i, &ace)) Fail(::GetLastError());
                const auto* header = static_cast<const ACE_HEADER*>(ace);
                if (header->AceFlags & INHERITED_ACE) continue;
                if (!::AddAce(to_set, dacl->AclRevision, MAXDWORD, ace, header->AceSize)) {
                    Fail(::GetLastError());
                }
            }
        }
        const SECURITY_INFORMATION what =
            DACL_SECURITY_INFORMATION |
            (protect ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
        const DWORD error = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, what, nullptr,
                                                    nullptr, to_set, nullptr);
        if (error != ERROR_SUCCESS && error != ERROR_NOT_SUPPORTED &&
            error != ERROR_INVALID_FUNCTION) {
            Fail(error);
        }
    }
    PSID owner = nullptr, group = nullptr;
    BOOL owner_defaulted = FALSE, group_defaulted = FALSE;
    ::GetSecurityDescriptorOwner(descriptor, &owner, &owner_defaulted);
    ::GetSecurityDescriptorGroup(descriptor, &group, &group_defaulted);
    // Another user's file keeps its owner only where the process may give files away (an
    // administrator restoring files); otherwise the new file is this user's, as any editor's
    // save makes it, and the group is kept if it can be.
    if (owner != nullptr && group != nullptr &&
        ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, owner,
                                group, nullptr, nullptr) == ERROR_SUCCESS) {
        return;
    }
    if (group != nullptr) {
        ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, GROUP_SECURITY_INFORMATION, nullptr,
                                group, nullptr, nullptr);
    }
}

// The commits in progress, for the console control handler, which runs on a thread of its own:
// their temporary files, and how many are between their first and last rename.
struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<OutputCommit::Impl*> commits;
    int renaming = 0;
    bool handler_waiting = false;
};

Registry& Commits() {
    static Registry* const registry = new Registry;  // never destroyed: the handler may run late
    return *registry;
}

BOOL WINAPI OnConsoleControl(DWORD event);

}  // namespace

class FileOutput;

struct OutputCommit::Impl {
    const Faults* faults = nullptr;
    bool conflicts_only = false;
    struct Input {
        std::wstring api;
        std::string what;
    };
    std::vector<Input> inputs;
    std::vector<std::unique_ptr<FileOutput>> outputs;
    // Every temporary file of the commit that exists or is about to (with its sidecars); the
    // registry's mutex guards it.
    std::vector<std::wstring> temporaries;

    // Runs `create` (which returns a Win32 error) with `path` listed as a temporary file, so
    // that the console handler either finds it listed or finds it not yet made.
    DWORD CreateListed(const std::wstring& path, const std::function<DWORD()>& create) {
        std::lock_guard lock(Commits().mutex);
        temporaries.push_back(path);
        const DWORD error = create();
        if (error != ERROR_SUCCESS) temporaries.pop_back();
        return error;
    }
    // `path` was moved away or removed: it is no longer a temporary file.
    void Unlist(const std::wstring& path) {
        std::lock_guard lock(Commits().mutex);
        const auto it = std::find(temporaries.begin(), temporaries.end(), path);
        if (it != temporaries.end()) temporaries.erase(it);
    }
    void Remove(const std::wstring& path) {
        ::DeleteFileW(path.c_str());
        Unlist(path);
    }
    // With the registry's mutex held.
    void RemoveListedLocked() {
        for (const std::wstring& path : temporaries) ::DeleteFileW(path.c_str());
        temporaries.clear();
    }
};

namespace {

// Holds the console handler back while the renames of a commit run.
class RenameSection {
  public:
    RenameSection() {
        std::lock_guard lock(Commits().mutex);
        ++Commits().renaming;
    }
    ~RenameSection() {
        std::lock_guard lock(Commits().mutex);
        --Commits().renaming;
        Commits().changed.notify_all();
    }
    RenameSection(const RenameSection&) = delete;
    RenameSection& operator=(const RenameSection&) = delete;
};

// Removes every temporary file of every commit in progress and ends the process with status
// 130 (128 + SIGINT, what a shell reports for a process ended by Ctrl+C). TerminateProcess, not
// ExitProcess: the other threads stop where they are, as a signal would stop them, and no
// exit-time code runs after the files are gone.
BOOL WINAPI OnConsoleControl(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            break;
        default:
            return FALSE;
    }
    Registry& registry = Commits();
    std::unique_lock lock(registry.mutex);
    while (registry.renaming > 0) {
        registry.handler_waiting = true;
        registry.changed.notify_all();
        registry.changed.wait(lock);
    }
    for (OutputCommit::Impl* commit : registry.commits) commit->RemoveListedLocked();
    ::TerminateProcess(::GetCurrentProcess(), 130);
    return TRUE;
}

DWORD WINAPI ConsoleControlThread(void* event) {
    return OnConsoleControl(static_cast<DWORD>(reinterpret_cast<uintptr_t>(event)));
}

}  // namespace

void SimulateConsoleControlForTest(unsigned long event) {
    Registry& registry = Commits();
    {
        std::lock_guard lock(registry.mutex);
        registry.handler_waiting = false;
    }
    const HANDLE thread = ::CreateThread(nullptr, 0, ConsoleControlThread,
                                         reinterpret_cast<void*>(uintptr_t{event}), 0, nullptr);
    if (thread == nullptr) return;
    ::CloseHandle(thread);
    std::unique_lock lock(registry.mutex);
    registry.changed.wait(lock, [&registry] { return registry.handler_waiting; });
}

namespace {

class FileStream : public OutputStream {
  public:
    FileStream(HANDLE file, const Faults* faults, const std::function<void(const Failure&)>& fail)
        : file_(file), faults_(faults), fail_(fail) {}
    void Write(const char* data, size_t size) override {
        try {
            Check(faults_, Step::kWrite);
            while (size > 0) {
                const DWORD ask =
                    size > (DWORD{1} << 30) ? DWORD{1} << 30 : static_cast<DWORD>(size);
                DWORD written = 0;
                if (!::WriteFile(file_, data, ask, &written, nullptr)) Fail(::GetLastError());
                data += written;
                size -= written;
            }
        } catch (const Failure& failure) {
            fail_(failure);
        }
    }

  private:
    HANDLE file_;
    const Faults* faults_;
    std::function<void(const Failure&)> fail_;
};

// The file that a write to `api` replaces: `api` itself, or where it is a symbolic link (any
// reparse point that is not a folder), the file it leads to. Throws Failure.
std::wstring ResolveLinks(const std::wstring& api) {
    const DWORD attributes = ::GetFileAttributesW(api.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return api;
    }
    const HANDLE file = ::CreateFileW(api.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            throw Failure{"it is a symbolic link to a file that does not exist"};
        }
        Fail(error);
    }
    std::wstring final_path(1024, L'\0');
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(file, final_path.data(),
                                                    static_cast<DWORD>(final_path.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) {
            const DWORD error = ::GetLastError();
            ::CloseHandle(file);
            Fail(error);
        }
        if (n < final_path.size()) {
            final_path.resize(n);
            break;
        }
        final_path.resize(n + 1);
    }
    ::CloseHandle(file);
    return final_path;
}

}  // namespace

class FileOutput final : public Output {
  public:
    FileOutput(OutputCommit::Impl& commit, OutputOptions options)
        : commit_(commit), options_(std::move(options)) {}
    ~FileOutput() override { Close(); }

    const std::string& Target() const override { return target_; }

    OutputStream& Open() override {
        Guard([&] {
            Check(commit_.faults, Step::kCreateTemporary);
            for (int attempt = 0;; ++attempt) {
                const std::wstring candidate = HiddenName(api_, "new", attempt);
                const DWORD error = commit_.CreateListed(candidate, [&] {
                    file_ = ::CreateFileW(candidate.c_str(), GENERIC_WRITE | READ_CONTROL,
                                          FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
                    return file_ == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
                });
                if (error == ERROR_SUCCESS) {
                    temporary_ = candidate;
                    break;
                }
                if (!NameTaken(error) || attempt >= 1000) Fail(error);
            }
        });
        stream_ = std::make_unique<FileStream>(file_, commit_.faults,
                                               [this](const Failure& f) { Throw(f); });
        return *stream_;
    }

    const std::string& TemporaryPath(const std::string& extension) override {
        Guard([&] {
            for (int attempt = 0;; ++attempt) {
                if (attempt > 1000) throw Failure{"no free name for a temporary file"};
                const std::wstring candidate = HiddenName(api_, "new", attempt, extension);
                if (Exists(candidate)) continue;
                std::lock_guard lock(Commits().mutex);
                commit_.temporaries.push_back(candidate);
                for (const std::string& suffix : options_.sidecar_suffixes) {
                    commit_.temporaries.push_back(candidate + Wide(suffix));
                }
                temporary_ = candidate;
                break;
            }
        });
        temporary_shown_ = ShownPath(temporary_);
        return temporary_shown_;
    }

    void Finish() override {
        Guard([&] {
            if (temporary_.empty()) throw Failure{"nothing was written"};
            if (file_ == INVALID_HANDLE_VALUE) {
                // Made by another library under TemporaryPath(): opened again to flush it.
                file_ = ::CreateFileW(temporary_.c_str(), GENERIC_WRITE | READ_CONTROL,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
                if (file_ == INVALID_HANDLE_VALUE) Fail(::GetLastError());
            }
            // The new file takes the old one's security descriptor; a new target keeps what
            // the folder gives every new file. A volume that keeps none is no failure (the
            // injected EPERM, ENOTSUP and ENOSYS stand for it, as on POSIX systems).
            const int injected = Injected(commit_.faults, Step::kSetMode);
            if (injected != 0 && injected != EPERM && injected != ENOTSUP && injected != ENOSYS) {
                throw Failure{std::strerror(injected)};
            }
            Security security;
            if (injected == 0 && exists_ && ReadSecurity(api_, security)) {
                WriteSecurity(temporary_, security);
            }
            Check(commit_.faults, Step::kSyncFile);
            if (!::FlushFileBuffers(file_)) Fail(::GetLastError());
            BY_HANDLE_FILE_INFORMATION info;
            if (!::GetFileInformationByHandle(file_, &info)) Fail(::GetLastError());
            new_id_.volume = info.dwVolumeSerialNumber;
            new_id_.index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
            Check(commit_.faults, Step::kCloseFile);
            const HANDLE file = file_;
            file_ = INVALID_HANDLE_VALUE;
            stream_.reset();
            if (!::CloseHandle(file)) Fail(::GetLastError());
            finished_ = true;
        });
    }

    // Adds the output: resolves and checks the target, and finds the backup's place; with
    // `conflicts_only`, only the path is looked at.
    void Add(const std::string& path, const std::vector<OutputCommit::Impl::Input>& inputs,
             const std::vector<std::unique_ptr<FileOutput>>& others, bool conflicts_only) {
        target_ = path;
        Guard([&] {
            if (options_.folder) throw Failure{"this build writes no folder outputs"};
            const std::wstring given = ApiPath(path);
            api_ = ResolveLinks(given);
            if (api_ != given) target_ = ShownPath(api_);
            if (IsDeviceName(api_))
                throw Failure{FileReason(options_.names, target_, kDeviceReason)};
            if (options_.backup != nullptr) {
                backup_ = options_.backup->path_for(target_);
                backup_api_ = ApiPath(backup_);
                if (SameApiFile(backup_api_, api_)) {
                    backup_.clear();  // a target named like its backup has none
                    backup_api_.clear();
                }
            }
            for (const auto& input : inputs) {
                if (SameApiFile(api_, input.api) || SameApiFile(given, input.api)) {
                    throw Failure{"it is " + input.what};
                }
            }
            for (const auto& other : others) {
                const OutputNames& names = other->options_.names;
                if (SameApiFile(api_, other->api_)) throw Failure{SameFileReason(names, false)};
                if (!other->backup_.empty() && SameApiFile(api_, other->backup_api_)) {
                    throw Failure{SameFileReason(names, true)};
                }
                if (!backup_.empty() && SameApiFile(backup_api_, other->api_)) {
                    throw Failure{"its backup " + Quoted(backup_) + " would be " +
                                  names.saved_note_noun + " " + Quoted(names.shown_path)};
                }
            }
            if (!conflicts_only) CheckTarget();
        });
        if (!backup_.empty() && exists_) {
            try {
                FindBackupPlace(inputs);
            } catch (const Failure& failure) {
                Throw(failure);
            } catch (const BackupFailure& failure) {
                ThrowBackup(failure);
            }
        }
    }

    [[noreturn]] void ThrowBackup(const BackupFailure& failure) const {
        throw Error(options_.names.backup_failure + " " + Quoted(failure.place) + ": " +
                    failure.reason);
    }

    // The error of this output for `failure`.
    [[noreturn]] void Throw(const Failure& failure) const {
        throw Error(FailureText(options_.names, failure.reason));
    }

    template <typename Body>
    void Guard(Body body) {
        try {
            body();
        } catch (const Failure& failure) {
            Throw(failure);
        }
    }

    void Close() {
        if (file_ != INVALID_HANDLE_VALUE) ::CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
        stream_.reset();
    }

    // Refuses a target that the commit could not replace as a whole. A missing one passes.
    void CheckTarget() {
        const DWORD attributes = ::GetFileAttributesW(api_.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_FILE_NOT_FOUND) return;
            // The folder is missing: creating the temporary file reports it.
            if (error == ERROR_PATH_NOT_FOUND) return;
            Fail(error);
        }
        const auto refuse = [&](const std::string& reason) {
            throw Failure{FileReason(options_.names, target_, reason)};
        };
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) refuse("it is a folder, not a regular file");
        if (attributes & FILE_ATTRIBUTE_READONLY) refuse("it is read-only");
        // Open for writing and deletion, sharing only deletion: this fails with a sharing
        // violation when another program holds the file open, since a move over it would fail
        // (Windows before its POSIX-style renames, Wine always) only after the backup was in
        // place.
        const HANDLE file = ::CreateFileW(api_.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_ACCESS_DENIED) refuse("it is read-only");
            refuse(Win32ErrorText(error));
        }
        const DWORD type = ::GetFileType(file);
        BY_HANDLE_FILE_INFORMATION info;
        const bool got = ::GetFileInformationByHandle(file, &info) != 0;
        ::CloseHandle(file);
        if (type != FILE_TYPE_DISK || !got) refuse(kDeviceReason);
        exists_ = true;
        old_id_.volume = info.dwVolumeSerialNumber;
        old_id_.index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    }

    // Where the old target goes: the rule's backup place, unless something that is not a file
    // of ours holds it (another program's file, a protected input); then the first PLACE.N that
    // is free or holds one of ours.
    void FindBackupPlace(const std::vector<OutputCommit::Impl::Input>& inputs) {
        const BackupRule& rule = *options_.backup;
        int gone = 0;  // times a file went away while it was looked at
        for (int n = 0; n <= 1000; ++n) {
            std::string place = backup_;
            if (n > 0) {
                place += ".";
                AppendInteger(place, n);
            }
            const std::wstring api = ApiPath(place);
            if (IsDeviceName(api)) throw BackupFailure{place, kDeviceReason};
            const DWORD attributes = ::GetFileAttributesW(api.c_str());
            FileId id;
            if (attributes == INVALID_FILE_ATTRIBUTES) {
                const DWORD error = ::GetLastError();
                if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
                    throw BackupFailure{place, Win32ErrorText(error)};
                }
                place_taken_ = false;
            } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
                throw BackupFailure{place, "it is a folder"};
            } else if (IdOf(api, id) && id == old_id_) {
                // Two names of the old target (a commit ended between its renames): the backup
                // is in place already.
                has_backup_ = true;
                place_is_old_ = true;
                place_ = place;
                place_api_ = api;
                if (n > 0) notes_.push_back(rule.kept_note(backup_, place));
                return;
            } else if (std::any_of(inputs.begin(), inputs.end(), [&](const auto& input) {
                           return SameApiFile(api, input.api);
                       })) {
                continue;
            } else if (const Start start = StartOf(api, place, rule); start != Start::kOurs) {
                // A file that went away meanwhile (a commit running at the same time moved it)
                // leaves the place to be looked at again.
                if (start == Start::kGone && ++gone < 100) --n;
                continue;
            } else if (attributes & FILE_ATTRIBUTE_READONLY) {
                throw BackupFailure{place, "it is read-only"};
            } else if (HeldOpen(api)) {
                throw BackupFailure{place, Win32ErrorText(ERROR_SHARING_VIOLATION)};
            } else {
                place_taken_ = true;
            }
            has_backup_ = true;
            place_ = place;
            place_api_ = api;
            place_n_ = n;
            if (n > 0) {
                kept_note_ = notes_.size();
                notes_.push_back(rule.kept_note(backup_, place));
            }
            return;
        }
        throw BackupFailure{backup_, "no free name for it"};
    }

    enum class Start { kOurs, kOther, kGone };

    // Whether the file at `api` starts as a file of ours. A file that cannot be read is refused
    // (another program holding it open without sharing reading is the usual cause): it is not
    // known whether it is ours.
    static Start StartOf(const std::wstring& api, const std::string& place,
                         const BackupRule& rule) {
        const HANDLE file = ::CreateFileW(api.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_FILE_NOT_FOUND) return Start::kGone;
            throw BackupFailure{place, "it cannot be read: " + Win32ErrorText(error)};
        }
        std::string start(rule.start_bytes, '\0');
        size_t got = 0;
        while (got < start.size()) {
            DWORD n = 0;
            if (!::ReadFile(file, start.data() + got, static_cast<DWORD>(start.size() - got), &n,
                            nullptr)) {
                const DWORD error = ::GetLastError();
                ::CloseHandle(file);
                throw BackupFailure{place, "it cannot be read: " + Win32ErrorText(error)};
            }
            if (n == 0) break;
            got += n;
        }
        ::CloseHandle(file);
        start.resize(got);
        return rule.is_ours(start) ? Start::kOurs : Start::kOther;
    }

    OutputCommit::Impl& commit_;
    OutputOptions options_;
    std::string target_;   // as shown: the path given, or where its link leads
    std::wstring api_;     // the target at the API
    bool exists_ = false;  // a regular file is replaced
    FileId old_id_;

    std::string backup_;  // the rule's place for the backup; empty: none
    std::wstring backup_api_;
    bool has_backup_ = false;  // the old target goes to place_
    std::string place_;        // where the backup goes: backup_ or backup_.N
    std::wstring place_api_;
    bool place_taken_ = false;   // a file of ours at place_ is replaced
    bool place_is_old_ = false;  // place_ is the old target already
    int place_n_ = 0;            // place_ is backup_.N (0: backup_ itself)
    size_t kept_note_ = SIZE_MAX;
    std::vector<std::string> notes_;

    std::wstring temporary_;
    std::string temporary_shown_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    std::unique_ptr<OutputStream> stream_;
    bool finished_ = false;
    FileId new_id_;
};

namespace {

// A file that Apply replaced or put in place, to be put back on failure.
struct Replaced {
    std::wstring place;
    std::wstring undo;  // the kept old file; empty where the place was free
    FileId put;         // what Apply put there
};

// Links (or copies) `existing` to a new hidden name beside `beside`, listed as a temporary
// file of `commit`. `step` is the fault injection's step. Returns the new name.
std::wstring Keep(OutputCommit::Impl& commit, const std::wstring& existing,
                  const std::wstring& beside, const char* kind, Step step) {
    int injected = Injected(commit.faults, step);
    if (injected != 0 && !NoHardLinksInjected(injected)) throw Failure{std::strerror(injected)};
    bool copy = injected != 0;
    for (int attempt = 0; !copy; ++attempt) {
        const std::wstring candidate = HiddenName(beside, kind, attempt);
        const DWORD error = commit.CreateListed(candidate, [&] {
            return ::CreateHardLinkW(candidate.c_str(), existing.c_str(), nullptr)
                       ? ERROR_SUCCESS
                       : ::GetLastError();
        });
        if (error == ERROR_SUCCESS) return candidate;
        if (NoHardLinks(error)) copy = true;
        if (!copy && (!NameTaken(error) || attempt >= 1000)) Fail(error);
    }
    // No hard links on this volume: a copy of the bytes and the security descriptor, flushed.
    const HANDLE in = ::CreateFileW(existing.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (in == INVALID_HANDLE_VALUE) Fail(::GetLastError());
    HANDLE out = INVALID_HANDLE_VALUE;
    std::wstring path;
    try {
        for (int attempt = 0;; ++attempt) {
            const std::wstring candidate = HiddenName(beside, kind, attempt);
            const DWORD error = commit.CreateListed(candidate, [&] {
                out = ::CreateFileW(candidate.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
                return out == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
            });
            if (error == ERROR_SUCCESS) {
                path = candidate;
                break;
            }
            if (!NameTaken(error) || attempt >= 1000) Fail(error);
        }
        std::vector<char> buffer(size_t{1} << 20);
        for (;;) {
            DWORD got = 0;
            if (!::ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
                Fail(::GetLastError());
            }
            if (got == 0) break;
            DWORD written = 0;
            for (DWORD done = 0; done < got; done += written) {
                if (!::WriteFile(out, buffer.data() + done, got - done, &written, nullptr)) {
                    Fail(::GetLastError());
                }
            }
        }
        if (!::FlushFileBuffers(out)) Fail(::GetLastError());
        const HANDLE closing = out;
        out = INVALID_HANDLE_VALUE;
        if (!::CloseHandle(closing)) Fail(::GetLastError());
        Security security;
        if (ReadSecurity(existing, security)) WriteSecurity(path, security);
    } catch (...) {
        ::CloseHandle(in);
        if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
        throw;  // the copy is listed and goes with the other temporary files
    }
    ::CloseHandle(in);
    return path;
}

// Puts the kept file `undo` back at `place`. Where the file at `place` cannot be replaced (Wine
// refuses while any name of it is open elsewhere, as a held drawing's backup link is), it is
// first moved aside under a hidden name, which is allowed, and removed with the temporary
// files (under Wine only once the other program closes it).
void PutBack(OutputCommit::Impl& commit, const std::wstring& undo, const std::wstring& place) {
    const DWORD error = Move(undo, place, true);
    if (error == ERROR_SUCCESS) commit.Unlist(undo);
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::wstring aside = HiddenName(place, "aside", attempt);
        const DWORD moved = commit.CreateListed(aside, [&] { return Move(place, aside, false); });
        if (moved == ERROR_SUCCESS) break;
        if (!NameTaken(moved)) return;
    }
    if (Move(undo, place, false) == ERROR_SUCCESS) commit.Unlist(undo);
}

}  // namespace

OutputCommit::OutputCommit(const Faults* faults) : impl_(std::make_unique<Impl>()) {
    impl_->faults = faults;
    Registry& registry = Commits();
    std::lock_guard lock(registry.mutex);
    if (registry.commits.empty()) ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    registry.commits.push_back(impl_.get());
}

OutputCommit::~OutputCommit() {
    Discard();
    Registry& registry = Commits();
    std::lock_guard lock(registry.mutex);
    registry.commits.erase(
        std::find(registry.commits.begin(), registry.commits.end(), impl_.get()));
    if (registry.commits.empty()) ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
}

void OutputCommit::CheckConflictsOnly() { impl_->conflicts_only = true; }

void OutputCommit::Protect(const std::string& path, const std::string& what) {
    if (path.empty()) return;
    try {
        impl_->inputs.push_back({ApiPath(path), what});
    } catch (const Failure&) {
        // A path that names no file cannot be replaced by mistake.
    }
}

Output& OutputCommit::Add(const std::string& path, OutputOptions options) {
    auto output = std::make_unique<FileOutput>(*impl_, std::move(options));
    output->Add(path, impl_->inputs, impl_->outputs, impl_->conflicts_only);
    impl_->outputs.push_back(std::move(output));
    return *impl_->outputs.back();
}

bool OutputCommit::Empty() const { return impl_->outputs.empty(); }

void OutputCommit::Discard() noexcept {
    for (auto& output : impl_->outputs) output->Close();
    {
        std::lock_guard lock(Commits().mutex);
        impl_->RemoveListedLocked();
    }
    impl_->outputs.clear();
}

std::vector<std::string> OutputCommit::Apply() {
    Impl& commit = *impl_;
    const Faults* faults = commit.faults;
    const size_t count = commit.outputs.size();
    FileOutput* current = nullptr;
    bool about_backup = false;  // the failure is the backup's (it names current->place_)
    std::vector<Replaced> replaced;
    std::vector<std::wstring> old_links(count), target_undo(count), place_undo(count);
    std::vector<FileId> old_ids(count);
    const auto fail = [&](const Failure& failure) {
        // 4. Every file replaced goes back, newest first; then every temporary file goes.
        for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
            FileId there;
            if (!it->undo.empty()) {
                PutBack(commit, it->undo, it->place);
            } else if (IdOf(it->place, there) && there == it->put) {
                ::DeleteFileW(it->place.c_str());
            }
        }
        for (auto& output : commit.outputs) output->Close();
        {
            std::lock_guard lock(Commits().mutex);
            commit.RemoveListedLocked();
        }
        std::string error;
        if (current == nullptr) {
            error = failure.reason;
        } else if (about_backup) {
            error = current->options_.names.backup_failure + " " + Quoted(current->place_) + ": " +
                    failure.reason;
        } else {
            error = FailureText(current->options_.names, failure.reason);
        }
        std::vector<std::unique_ptr<FileOutput>> outputs = std::move(commit.outputs);
        commit.outputs.clear();
        for (auto& output : outputs) {
            if (output->on_failed) output->on_failed(error);
        }
        throw Error(error);
    };
    // 2. Each old target is linked to become its backup, and each file about to be replaced is
    // kept, to be put back: all before anything is renamed, so that a console event now only
    // removes temporary files.
    try {
        for (size_t i = 0; i < count; ++i) {
            FileOutput& output = *commit.outputs[i];
            current = &output;
            about_backup = false;
            if (!output.finished_) throw Failure{"it was not written to the end"};
            if (output.has_backup_ && !output.place_is_old_) {
                old_links[i] =
                    Keep(commit, output.api_, FolderOf(output.place_api_) + NameOf(output.api_),
                         "old", Step::kLinkOld);
                if (!IdOf(old_links[i], old_ids[i])) Fail(::GetLastError());
                if (output.place_taken_) {
                    about_backup = true;
                    place_undo[i] =
                        Keep(commit, output.place_api_, output.place_api_, "undo", Step::kKeepUndo);
                    about_backup = false;
                }
            }
        }
        for (size_t i = 0; i < count; ++i) {
            FileOutput& output = *commit.outputs[i];
            current = &output;
            if (output.exists_) {
                target_undo[i] = Keep(commit, output.api_, output.api_, "undo", Step::kKeepUndo);
            }
        }
    } catch (const Failure& failure) {
        fail(failure);
    }
    // 3. The backups go in place, then the new files; a console event waits meanwhile.
    std::vector<std::string> notes;
    {
        RenameSection renaming;
        try {
            for (size_t i = 0; i < count; ++i) {
                FileOutput& output = *commit.outputs[i];
                current = &output;
                if (old_links[i].empty()) continue;
                about_backup = true;
                Check(faults, Step::kRenameBackup);
                const std::wstring& old = old_links[i];
                if (output.place_taken_) {
                    if (const DWORD error = Move(old, output.place_api_, true)) Fail(error);
                } else {
                    // A place that was free is taken only while it still is: a file that
                    // appeared there meanwhile is kept, and the next free PLACE.N is taken.
                    const BackupRule& rule = *output.options_.backup;
                    for (;;) {
                        const DWORD error = Move(old, output.place_api_, false);
                        if (error == ERROR_SUCCESS) break;
                        if (!NameTaken(error) || output.place_n_ >= 1000) Fail(error);
                        ++output.place_n_;
                        output.place_ = output.backup_ + ".";
                        AppendInteger(output.place_, output.place_n_);
                        output.place_api_ = ApiPath(output.place_);
                        const std::string note = rule.kept_note(output.backup_, output.place_);
                        if (output.kept_note_ == SIZE_MAX) {
                            output.kept_note_ = output.notes_.size();
                            output.notes_.push_back(note);
                        } else {
                            output.notes_[output.kept_note_] = note;
                        }
                    }
                }
                about_backup = false;
                commit.Unlist(old);
                replaced.push_back({output.place_api_, place_undo[i], old_ids[i]});
            }
            for (size_t i = 0; i < count; ++i) {
                FileOutput& output = *commit.outputs[i];
                current = &output;
                Check(faults, Step::kReplace);
                const DWORD error = Move(output.temporary_, output.api_, output.exists_);
                if (error != ERROR_SUCCESS) {
                    if (!output.exists_ && NameTaken(error)) {
                        throw Failure{"a file appeared at " + Quoted(output.target_) +
                                      " meanwhile"};
                    }
                    // Wine, and Windows without its POSIX-style renames, refuse to move over a
                    // file that another program opened after the checks.
                    if ((error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) &&
                        HeldOpen(output.api_)) {
                        Fail(ERROR_SHARING_VIOLATION);
                    }
                    Fail(error);
                }
                commit.Unlist(output.temporary_);
                replaced.push_back({output.api_, target_undo[i], output.new_id_});
            }
            // Each target is its new file and each backup the old target, never one file
            // under two names.
            for (size_t i = 0; i < count; ++i) {
                FileOutput& output = *commit.outputs[i];
                current = &output;
                FileId target, backup;
                if (!IdOf(output.api_, target) || !(target == output.new_id_)) {
                    throw Failure{"another program replaced it while it was being saved"};
                }
                if (output.has_backup_ && IdOf(output.place_api_, backup) &&
                    (backup == target || (!old_links[i].empty() && !(backup == old_ids[i])))) {
                    throw Failure{"its backup " + Quoted(output.place_) +
                                  " changed while it was being saved"};
                }
            }
        } catch (const Failure& failure) {
            fail(failure);
        }
        // 5. Nothing to flush: the moves were written through. The kept files go, and any
        // temporary name that a move left behind.
        for (size_t i = 0; i < count; ++i) {
            if (!target_undo[i].empty()) commit.Remove(target_undo[i]);
            if (!place_undo[i].empty()) commit.Remove(place_undo[i]);
        }
        std::lock_guard lock(Commits().mutex);
        commit.RemoveListedLocked();
    }
    std::vector<std::unique_ptr<FileOutput>> outputs = std::move(commit.outputs);
    commit.outputs.clear();
    for (auto& output : outputs) {
        if (const int error = Injected(faults, Step::kSyncFolder)) {
            output->notes_.push_back(NotFlushedNote(output->options_.names, std::strerror(error)));
        }
        notes.insert(notes.end(), output->notes_.begin(), output->notes_.end());
        if (output->on_committed) output->on_committed(output->notes_);
    }
    return notes;
}

void RemoveTemporariesNow() noexcept {
    // Called by a library's fatal-error handler, never from inside the writer, so the lock is
    // free or soon is.
    Registry& registry = Commits();
    std::lock_guard lock(registry.mutex);
    for (OutputCommit::Impl* commit : registry.commits) commit->RemoveListedLocked();
}

bool SameFile(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    try {
        return SameApiFile(ApiPath(a), ApiPath(b));
    } catch (const Failure&) {
        return false;
    }
}

}  // namespace morvex::files
