#pragma once

// The description of the morvex::Error a call throws, or "(no error)" when it throws none, so
// that a test compares messages with EXPECT_EQ.

#include <functional>
#include <string>

#include "util/error.h"

namespace morvex::testing {

inline std::string ErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& error) {
        return error.what();
    }
    return "(no error)";
}

}  // namespace morvex::testing
