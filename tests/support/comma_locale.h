#pragma once

// A locale whose decimal separator is a comma, made the C library's locale for the life of the
// object. The window's toolkit sets the C library's locale from the user's, so the number
// readers and writers are checked under one. When no such locale is installed (a bare CI
// machine), one is compiled with localedef into a scratch folder and found through LOCPATH.

#include <clocale>
#include <cstdlib>
#include <string>

#include "support/scratch_folder.h"
#include "test_environment.h"  // the platform's, from tests/support/posix or windows

namespace morvex::testing {

class CommaLocale {
  public:
    CommaLocale() : saved_(std::setlocale(LC_ALL, nullptr)) {
        for (const char* candidate : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8"}) {
            if (std::setlocale(LC_ALL, candidate) != nullptr) {
                name_ = candidate;
                return;
            }
        }
        const std::string command =
            "localedef -i de_DE -f UTF-8 '" + folder_.File("de_DE.UTF-8") + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return;
        SetTestVariable("LOCPATH", PathUtf8(folder_.path()));
        if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) name_ = "de_DE.UTF-8";
    }
    ~CommaLocale() {
        std::setlocale(LC_ALL, saved_.c_str());
        UnsetTestVariable("LOCPATH");
    }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    // The locale's name; nullptr when none could be made (localedef or its sources missing).
    const char* name() const { return name_; }

  private:
    const std::string saved_;
    ScratchFolder folder_;
    const char* name_ = nullptr;
};

}  // namespace morvex::testing
