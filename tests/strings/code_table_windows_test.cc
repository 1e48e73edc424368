#include <gtest/gtest.h>

#include "strings/code_table.h"
#include "support/error_of.h"
#include "support/scratch_folder.h"

namespace morvex {
namespace {

// A reserved name is a device in every folder; it is refused before anything is opened, as a
// points file is.
TEST(LoadCodeTableWindows, ADeviceNameIsNoCodeTable) {
    testing::ScratchFolder folder;
    const std::string path = folder.File("aux.csv");
    EXPECT_EQ(testing::ErrorOf([&] { LoadCodeTable(path); }),
              "cannot open \"" + path + "\": \"aux\" is a device name on Windows");
}

}  // namespace
}  // namespace morvex
