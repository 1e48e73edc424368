#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "util/console.h"

namespace morvex {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

// A closed output (`morvex-batch site.csv | head -1`) is then a write error like any other,
// reported when the run ends, rather than a silent death by SIGPIPE.
void PrepareStandardStreams() { ::signal(SIGPIPE, SIG_IGN); }

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

int StandardErrorColumns() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

}  // namespace morvex
