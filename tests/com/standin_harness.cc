#include "com/standin_harness.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "cad/com/com_text.h"
#include "com/standin_names.h"
#include "util/win32_error.h"

namespace morvex::com_test {
namespace {

using cad::com::Utf8FromWide;
using cad::com::WideFromUtf8;

// Keeps text with spaces together as one argument. It adds only the outer quotes, so the text must
// not contain any.
std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

// Builds the command line after the program name, with the mode first: register --prog-id
// AutoCAD.Application --log "...".
std::wstring StandInArguments(const std::string& mode, const StandInOptions& options) {
    std::wstring arguments = WideFromUtf8(mode) + L" --prog-id " + WideFromUtf8(options.prog_id) +
                             L" --log " + Quoted(options.log);
    // Passed without quotes, so it must have no spaces, as in "AddText:3"; the failure text is a
    // sentence and is quoted.
    if (!options.fail.empty()) arguments += L" --fail " + WideFromUtf8(options.fail);
    if (!options.fail_text.empty()) {
        arguments += L" --fail-text " + Quoted(WideFromUtf8(options.fail_text));
    }
    return arguments;
}

std::wstring StandInProgram() { return WindowsPath(MORVEX_STANDIN_EXE); }

// Opens a file whose handle a child process can inherit; the TRUE in the security attributes
// allows it. Without it the child could not use the handle as a standard stream.
HANDLE Inheritable(const std::wstring& path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
    return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &security,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Binary mode keeps line endings as the child wrote them. A file that cannot be opened reads as
// empty.
std::string ReadAll(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// Only paths starting with a slash are converted from Unix form; others merely become wide text.
std::wstring WindowsPath(const std::string& path) {
    if (path.empty() || path[0] != '/') return WideFromUtf8(path);
    // Wine's own conversion knows the prefix's drive letters.
    using ToDos = wchar_t* (*)(const char*);
    // Looked up at run time because only Wine's kernel32 exports it; on Windows itself the pointer
    // is null and the fallback below applies.
    const auto to_dos = reinterpret_cast<ToDos>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (to_dos != nullptr) {
        if (wchar_t* dos = to_dos(path.c_str())) {
            // Copied first, because the returned buffer belongs to the process heap and is freed
            // on the next line.
            std::wstring result = dos;
            ::HeapFree(::GetProcessHeap(), 0, dos);
            return result;
        }
    }
    // Wine usually maps Z: to the Unix root, so /tmp/a.csv becomes Z:\tmp\a.csv.
    std::wstring result = L"Z:" + WideFromUtf8(path);
    for (auto& c : result) {
        if (c == L'/') c = L'\\';
    }
    return result;
}

// Runs a program to its end and returns its exit status and both output streams. The streams go to
// files rather than pipes, so a child that writes a lot cannot block on a full pipe while this
// function only waits.
ProgramResult RunProgram(const std::wstring& program, const std::wstring& arguments,
                         DWORD timeout_ms) {
    ScratchFolder scratch;
    const std::wstring out_path = scratch.Path(L"out.txt");
    const std::wstring err_path = scratch.Path(L"err.txt");
    ProgramResult result;
    // A child that reads its input gets end of file at once instead of waiting for a keyboard.
    HANDLE in = Inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE out = Inheritable(out_path, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = Inheritable(err_path, GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    // CreateProcessW may write into the command line, so it needs a modifiable string. The program
    // is repeated in it because the child expects its own name as the first argument.
    std::wstring command = Quoted(program) + L" " + arguments;
    PROCESS_INFORMATION process{};
    const BOOL started = ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                          0, nullptr, nullptr, &startup, &process);
    ::CloseHandle(in);
    ::CloseHandle(out);
    ::CloseHandle(err);
    if (!started) {
        // As a DWORD this is 4294967295, so a check for status 0 fails as it should.
        result.status = static_cast<DWORD>(-1);
        result.err =
            "cannot start " + Utf8FromWide(program) + ": " + Win32ErrorText(::GetLastError());
        return result;
    }
    bool timed_out = false;
    // TerminateProcess only asks for the end. The second wait lets the process really finish, so
    // that the exit code is final, 99, and the output files can be read.
    if (::WaitForSingleObject(process.hProcess, timeout_ms) == WAIT_TIMEOUT) {
        ::TerminateProcess(process.hProcess, 99);
        ::WaitForSingleObject(process.hProcess, INFINITE);
        timed_out = true;
    }
    ::GetExitCodeProcess(process.hProcess, &result.status);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    result.out = ReadAll(out_path);
    result.err = ReadAll(err_path);
    if (timed_out) result.err += "\n(ended after " + std::to_string(timeout_ms) + " ms)";
    return result;
}

// The process id separates test programs running side by side, and the serial separates folders
// within one: the third folder of process 1234 ends in morvex_com_1234_3.
ScratchFolder::ScratchFolder() {
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    static int serial = 0;
    path_ = std::wstring(temp) + L"morvex_com_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
            std::to_wstring(++serial);
    ::CreateDirectoryW(path_.c_str(), nullptr);
}

// Deletes the files directly inside and then the folder, which RemoveDirectoryW removes only when
// it is empty. Files still open elsewhere can therefore keep it in place.
ScratchFolder::~ScratchFolder() {
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW((path_ + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name != L"." && name != L"..") ::DeleteFileW(Path(name).c_str());
        } while (::FindNextFileW(search, &found));
        ::FindClose(search);
    }
    ::RemoveDirectoryW(path_.c_str());
}

// Waits until the registering process has ended, so the registration is complete on return. Its
// error text is printed because callers see only true or false.
bool RegisterStandIn(const StandInOptions& options) {
    const ProgramResult result =
        RunProgram(StandInProgram(), StandInArguments("register", options));
    if (result.status != 0) std::fprintf(stderr, "%s", result.err.c_str());
    return result.status == 0;
}

// The outcome is ignored, so tests can call this whether or not anything is registered.
void UnregisterStandIn() { RunProgram(StandInProgram(), L"unregister"); }

bool WaitStandInGone(DWORD timeout_ms) {
    HANDLE alive = ::OpenMutexW(SYNCHRONIZE, FALSE, kAliveMutex);
    if (alive == nullptr) return true;
    // The stand-in holds the mutex for as long as it runs; its end abandons it.
    const DWORD waited = ::WaitForSingleObject(alive, timeout_ms);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) ::ReleaseMutex(alive);
    ::CloseHandle(alive);
    return waited != WAIT_TIMEOUT;
}

// Both events exist before the process starts, so neither side can miss the other. They are reset
// because CreateEventW opens an existing event of that name with whatever state it has.
RunningStandIn::RunningStandIn(const StandInOptions& options) {
    HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, kReadyEvent);
    ::ResetEvent(ready);
    quit_ = ::CreateEventW(nullptr, TRUE, FALSE, kQuitEvent);
    ::ResetEvent(quit_);
    const std::wstring program = StandInProgram();
    std::wstring command = Quoted(program) + L" " + StandInArguments("run", options);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                         nullptr, &startup, &process_)) {
        const HANDLE waits[] = {ready, process_.hProcess};
        ready_ = ::WaitForMultipleObjects(2, waits, FALSE, 30000) == WAIT_OBJECT_0;
    }
    ::CloseHandle(ready);
}

RunningStandIn::~RunningStandIn() {
    ::SetEvent(quit_);
    if (process_.hProcess != nullptr) {
        if (::WaitForSingleObject(process_.hProcess, 20000) == WAIT_TIMEOUT) {
            ::TerminateProcess(process_.hProcess, 99);
        }
        ::CloseHandle(process_.hThread);
        ::CloseHandle(process_.hProcess);
    }
    ::CloseHandle(quit_);
}

// A wait of zero milliseconds only polls: a timeout means the process has not ended.
bool RunningStandIn::Running() const {
    return process_.hProcess != nullptr &&
           ::WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT;
}

std::vector<std::string> ReadLines(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        // Drops the carriage return of Windows line endings, so logs written on either system
        // compare equal.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool FileExists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Keeps the lines that can be compared between backends. How the application was found, by Attach
// or Create, differs from run to run, and RunEnded is not a call on the object model. A line
// without a space, such as ZoomExtents, is its own name.
std::vector<std::string> ObjectModelCalls(const std::vector<std::string>& lines) {
    std::vector<std::string> calls;
    for (const auto& line : lines) {
        const std::string_view name = std::string_view(line).substr(0, line.find(' '));
        if (name == "Attach" || name == "Create" || name == "RunEnded") continue;
        calls.push_back(line);
    }
    return calls;
}

std::string FirstDifference(const std::vector<std::string>& expected,
                            const std::vector<std::string>& actual) {
    // Runs to the end of the longer list, so a missing or extra call at the end counts too: with
    // three expected and two logged, call 3 is reported as got "(end of log)".
    for (size_t i = 0; i < expected.size() || i < actual.size(); ++i) {
        const std::string want = i < expected.size() ? expected[i] : "(end of log)";
        const std::string got = i < actual.size() ? actual[i] : "(end of log)";
        if (want != got) {
            return "call " + std::to_string(i + 1) + " of " + std::to_string(expected.size()) +
                   ": expected \"" + want + "\", got \"" + got + "\"";
        }
    }
    // An empty result means the lists are equal; the tests compare against that so a failure
    // prints the difference.
    return {};
}

}  // namespace morvex::com_test
