// The platform-independent arctangent: correctly rounded values (made with 300-bit arithmetic)
// where the C libraries round the other way, the edges of its argument reduction, and a
// sweep against the C library's atan, which is at most one unit in the last place off.

#include "util/arctangent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace morvex {
namespace {

TEST(Arctangent, CorrectlyRoundedWhereLibrariesDiffer) {
    struct Case {
        double x;
        double atan;
    };
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {0x1.8ae10414419a2p+1, 0x1.41e09af9e09b7p+0},    // mingw-w64 rounds the other way
        {-0x1.3f50bf52b7560p+1, -0x1.30866842c5351p+0},  // mingw-w64
        {0x1.f5c148ba4c7dep+1, 0x1.522e4fc20047dp+0},    // mingw-w64
        {0x1.5bd186eaef8b0p-2, 0x1.4f4c4d56aa353p-2},    // mingw-w64
        {-0x1.74da15792e088p-1, -0x1.42434d4b9acb1p-1},  // glibc rounds the other way
        {-0x1.4f4a2be0b3b2cp+0, -0x1.d65fbe0181599p-1},  // glibc
        {0x1.98ac33ef87aa0p-3, 0x1.935fd6426b0a2p-3},    // glibc
        {-0x1.250a2dddeb3a8p+0, -0x1.b49cd08b23069p-1},  // glibc
        {1.0 / 6.0, 0x1.52397843c9addp-3},
        {0.5, 0x1.dac670561bb4fp-2},
        {1.0, 0x1.921fb54442d18p-1},  // on the grid and at the fold
        {3.0, 0x1.3fc176b7a8560p+0},  // folded
        {1e10, 0x1.921fb543d4de0p+0},
        {0x1p-30, 0x1p-30},  // tiny: atan(x) rounds to x
        {0x1p+61, 0x1.921fb54442d18p+0},
        {kInf, 0x1.921fb54442d18p+0},
        {-kInf, -0x1.921fb54442d18p+0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(Arctangent(c.x), c.atan);
        EXPECT_EQ(Arctangent(-c.x), -c.atan);
    }
    EXPECT_TRUE(std::signbit(Arctangent(-0.0)));
    EXPECT_EQ(Arctangent(0.0), 0.0);
    EXPECT_TRUE(std::isnan(Arctangent(std::numeric_limits<double>::quiet_NaN())));
}

TEST(Arctangent, WithinOneUnitOfTheLibrary) {
    std::mt19937_64 random(20261218);
    std::uniform_real_distribution<double> slope(-8.0, 8.0);
    std::uniform_real_distribution<double> exponent(-40.0, 40.0);
    for (int i = 0; i < 200000; ++i) {
        // Half plain slopes, as labels meet them; half spread over many magnitudes.
        const double x = i % 2 == 0 ? slope(random) : slope(random) * std::exp2(exponent(random));
        const double ours = Arctangent(x);
        const double library = std::atan(x);
        // glibc's atan rounds the other way about once in a thousand, mingw-w64's a few times in
        // a hundred; neither by more than one unit.
        if (ours != library) {
            ASSERT_EQ(ours, std::nextafter(library, ours)) << "x = " << x;
        }
    }
}

}  // namespace
}  // namespace morvex
