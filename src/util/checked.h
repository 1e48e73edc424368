#pragma once

// Checked counters and arithmetic-fault checks. Counts of the system's lists are 32-bit
// signed; growing one past its largest value is an overflow error, never a wrap. Stored
// floating values are tested for overflow and invalid operations, which become errors.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "util/error.h"

namespace morvex {

inline constexpr int32_t kMaxCount = std::numeric_limits<int32_t>::max();

// Throws an overflow error naming `what` (a list or counter) when `count` + `add` would not
// fit in a 32-bit signed count. Returns the new count.
inline int32_t CheckedAdd(int64_t count, int64_t add, std::string_view what) {
    const int64_t next = count + add;
    if (next > kMaxCount) {
        throw Error("overflow: " + std::string(what) + " would exceed " +
                    std::to_string(kMaxCount) + " entries");
    }
    return static_cast<int32_t>(next);
}

// The error of an arithmetic fault on a stored value: an overflow, a division by zero or an
// invalid operation. A stage may catch it to add where the values came from.
class ArithmeticFault : public Error {
  public:
    using Error::Error;
};

// Raises the arithmetic fault of a stored value: an infinity is an overflow, a NaN an
// invalid operation. `what` names the quantity ("super triangle X"). Returns the value.
[[noreturn]] void ThrowArithmeticFault(double value, std::string_view what);

inline double CheckFinite(double value, std::string_view what) {
    if (!std::isfinite(value)) ThrowArithmeticFault(value, what);
    return value;
}

// Division with the faults of a checked floating-point unit: a zero divisor raises
// "division by zero" (or an invalid operation for 0 / 0), and an infinite or NaN quotient
// raises as CheckFinite does.
double CheckedDivide(double numerator, double denominator, std::string_view what);

}  // namespace morvex
