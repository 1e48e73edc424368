#pragma once

// The batch tool's process as the system hands it over: its arguments and its standard
// streams.

#include <string>
#include <vector>

namespace morvex {

// The command line's arguments in UTF-8, the program's name first. On Windows they are read
// in UTF-16 from the system, since `argv` holds them in the ANSI code page, which cannot spell
// every file name.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Makes the standard streams carry the program's bytes as they are: on Windows standard output
// and standard error are put in binary mode (no "\r" added before "\n", so a dump is the same
// file on every platform) and a console shows UTF-8. On POSIX systems SIGPIPE is ignored, so
// that writing to a closed pipe fails with EPIPE.
void PrepareStandardStreams();

// True when standard error is a terminal that can redraw a line in place ("\r", and "\x1b[K"
// to erase the rest of it).
bool StandardErrorIsTerminal();

// The width of standard error's terminal in columns; 0 when unknown.
int StandardErrorColumns();

}  // namespace morvex
