#pragma once

// The console control handler that OutputCommit installs on Windows while a commit lives
// (Ctrl+C, Ctrl+Break, the console closed, logoff, shutdown): it removes every temporary file
// of the commits in progress and ends the process with exit status 130; while a commit is
// between its first and its last rename it waits until the renames are done or undone. Only
// the Windows tests include this header.

namespace morvex::files {

// Does what the system does on the console event `event` (CTRL_C_EVENT, ...): runs the handler
// on a new thread of the process. Returns once that thread waits for renames in progress; when
// there are none it ends the process and this never returns. Wine delivers no console event
// to a process without a console (GenerateConsoleCtrlEvent fails there), so the tests call
// this instead.
void SimulateConsoleControlForTest(unsigned long event);

}  // namespace morvex::files
