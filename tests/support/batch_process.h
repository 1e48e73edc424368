#pragma once

// Runs morvex-batch as a child process the way a surveyor's shell would, with the few things
// the hostile-input tests change about its world: another user, a limit on the size of the
// files it writes, standard error on a terminal. Its standard output and standard error are
// kept apart; a child that runs past its time limit is killed and reported as hung.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_folder.h"

namespace morvex::testing {

struct BatchOptions {
    std::vector<std::string> args;
    // Run as this user and group (the caller must be root).
    std::optional<uid_t> user;
    // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored, so that a write past it fails with EFBIG as
    // on a full quota rather than killing the process.
    std::optional<rlim_t> file_size_limit;
    // Standard error on a pseudo-terminal of 100 columns instead of a file.
    bool stderr_on_terminal = false;
    // Standard output into this file (such as /dev/full) instead of being kept.
    std::string stdout_to;
    // Standard output on this descriptor (the write end of a pipe), which the caller keeps.
    int stdout_fd = -1;
    // Standard input from this file instead of /dev/null, or from this descriptor (the read end
    // of a pipe), which the caller keeps.
    std::string stdin_from;
    int stdin_fd = -1;
    // The child's working folder; empty: the test's.
    std::string working_folder;
    // RLIMIT_AS in bytes: the memory the child may have.
    std::optional<rlim_t> memory_limit;
    std::chrono::seconds time_limit{300};
};

struct BatchResult {
    int status = -1;  // exit status; -1 when the child did not exit normally
    int signal = 0;   // the signal that ended it, if one did
    bool hung = false;
    std::string out;
    std::string err;  // what the terminal received, when it was one
};

inline std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A file for a child's output stream, removed again.
class CaptureFile {
  public:
    CaptureFile() {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvex_out_XXXXXX");
        fd_ = ::mkstemp(pattern.data());
        path_ = pattern;
    }
    ~CaptureFile() {
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;
    int fd() const { return fd_; }
    std::string Text() const { return ReadWhole(path_); }

  private:
    int fd_ = -1;
    std::string path_;
};

inline BatchResult RunBatch(const BatchOptions& options) {
    BatchResult result;
    std::vector<std::string> args{MORVEX_BATCH};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    CaptureFile out, err;
    int master = -1, slave = -1;
    if (options.stderr_on_terminal) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 100;
        if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
            ADD_FAILURE() << "openpty: " << std::strerror(errno);
            return result;
        }
    }
    const int null_in =
        options.stdin_fd >= 0
            ? options.stdin_fd
            : ::open(options.stdin_from.empty() ? "/dev/null" : options.stdin_from.c_str(),
                     O_RDONLY | O_CLOEXEC);
    const int out_fd = options.stdout_fd >= 0 ? options.stdout_fd
                       : options.stdout_to.empty()
                           ? out.fd()
                           : ::open(options.stdout_to.c_str(), O_WRONLY | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::dup2(null_in, STDIN_FILENO);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(options.stderr_on_terminal ? slave : err.fd(), STDERR_FILENO);
        if (options.stderr_on_terminal) ::close(master);
        if (options.file_size_limit) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{*options.file_size_limit, *options.file_size_limit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
        }
        if (options.memory_limit) {
            const rlimit limit{*options.memory_limit, *options.memory_limit};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(125);
        }
        if (!options.working_folder.empty() && ::chdir(options.working_folder.c_str()) != 0) {
            ::_exit(123);
        }
        if (options.user) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(*options.user) != 0 ||
                ::setuid(*options.user) != 0) {
                ::_exit(124);
            }
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (null_in != options.stdin_fd) ::close(null_in);
    if (out_fd != out.fd() && out_fd != options.stdout_fd) ::close(out_fd);
    if (slave >= 0) ::close(slave);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        if (master >= 0) ::close(master);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
    int status = 0;
    bool done = false;
    while (!done) {
        if (master >= 0) {
            // Drain the terminal, or the child blocks once its buffer is full.
            pollfd watch{master, POLLIN, 0};
            if (::poll(&watch, 1, 20) > 0) {
                char buffer[4096];
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n > 0) {
                    result.err.append(buffer, static_cast<size_t>(n));
                    continue;
                }
                ::close(master);  // EIO: the child's side is closed
                master = -1;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            done = true;
        } else if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            result.hung = true;
            done = true;
        }
    }
    if (master >= 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(master, buffer, sizeof buffer)) > 0) {
            result.err.append(buffer, static_cast<size_t>(n));
        }
        ::close(master);
    }
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = out.Text();
    if (!options.stderr_on_terminal) result.err = err.Text();
    return result;
}

inline BatchResult RunBatch(std::vector<std::string> args) {
    BatchOptions options;
    options.args = std::move(args);
    return RunBatch(options);
}

// The uid of an unprivileged user that the tests run the batch tool as when they are root.
inline constexpr uid_t kNobody = 65534;

// Why a test that needs a user without some permission cannot run here, or "" when it can:
// as root the tool runs as `kNobody`, which root must be able to switch to and which must be
// able to run the tool.
inline std::string CannotDropPrivileges() {
    if (::geteuid() != 0) return "";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(1);
        }
        ::_exit(::access(MORVEX_BATCH, X_OK) == 0 ? 0 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return "could not test switching users";
    switch (WEXITSTATUS(status)) {
        case 0:
            return "";
        case 2:
            return std::string("uid ") + std::to_string(kNobody) + " cannot run " + MORVEX_BATCH;
        default:
            return "running as root without the right to switch to an unprivileged user";
    }
}

}  // namespace morvex::testing
