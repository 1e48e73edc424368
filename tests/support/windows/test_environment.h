#pragma once

// Setting and removing an environment variable of the test process (Windows C runtime).

#include <stdlib.h>

#include <string>

namespace morvex::testing {

inline void SetTestVariable(const char* name, const std::string& value) {
    ::_putenv_s(name, value.c_str());
}

// An empty value removes the variable.
inline void UnsetTestVariable(const char* name) { ::_putenv_s(name, ""); }

}  // namespace morvex::testing
