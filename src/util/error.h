#pragma once

#include <stdexcept>

namespace morvex {

// The one error type of the system. Its what() is shown to the user as it stands, so a
// message names the place and the bad value: cannot open "site.csv": No such file or directory.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace morvex
