#include <gtest/gtest.h>

#include "strings/code_table.h"
#include "support/error_of.h"

namespace morvex {
namespace {

// A device is refused before it is opened, as a points file is.
TEST(LoadCodeTablePosix, ADeviceIsNoCodeTable) {
    EXPECT_EQ(testing::ErrorOf([] { LoadCodeTable("/dev/null"); }),
              "cannot open \"/dev/null\": it is a character device, not a regular file");
}

}  // namespace
}  // namespace morvex
