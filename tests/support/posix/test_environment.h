#pragma once

// Setting and removing an environment variable of the test process (POSIX).

#include <stdlib.h>

#include <string>

namespace morvex::testing {

inline void SetTestVariable(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

inline void UnsetTestVariable(const char* name) { ::unsetenv(name); }

}  // namespace morvex::testing
