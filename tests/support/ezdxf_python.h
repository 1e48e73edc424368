#pragma once

// The independent DXF reader of the tests: tests/dxf/check_dxf.py over Debian's python3-ezdxf.

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace morvex::testing {

// Debian's python3 first (a python3 earlier on the PATH may lack Debian's python3-ezdxf), then
// whatever the PATH gives; "" when none has ezdxf.
inline const std::string& PythonWithEzdxf() {
    static const std::string python = [] {
        for (const char* candidate : {"/usr/bin/python3", "python3"}) {
            const std::string probe = std::string(candidate) + " -c 'import ezdxf' >/dev/null 2>&1";
            if (std::system(probe.c_str()) == 0) return std::string(candidate);
        }
        return std::string();
    }();
    return python;
}

struct EzdxfCheck {
    bool ran = false;  // false when no python3 with ezdxf is installed
    int status = -1;   // the checker's exit status: 0 when every check passed
    std::string output;
    bool clean() const { return ran && status == 0; }
};

// Runs check_dxf.py on `dxf`: the raw file's structure and handles, ezdxf's audit (neither
// errors nor fixes) and, when `expected` names a JSON list, the layers and entities in it.
inline EzdxfCheck CheckDxfWithEzdxf(const std::string& dxf, const std::string& expected = "") {
    EzdxfCheck check;
    if (PythonWithEzdxf().empty()) return check;
    std::string command =
        PythonWithEzdxf() + " '" + MORVEX_SOURCE_DIR + "/tests/dxf/check_dxf.py' '" + dxf + "'";
    if (!expected.empty()) command += " '" + expected + "'";
    command += " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return check;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) check.output.append(buffer, n);
    const int status = ::pclose(pipe);
    check.ran = true;
    check.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return check;
}

}  // namespace morvex::testing
