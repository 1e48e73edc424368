#pragma once

// The python3 that has ezdxf, for the tests that check DXF files with an independent reader.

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

}  // namespace morvex::testing
