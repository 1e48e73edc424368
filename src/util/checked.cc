/*
 * Turns unusable floating-point results into ArithmeticFault exceptions whose messages end with
 * the caller's name for the quantity.
 */
#include "util/checked.h"

namespace morvex {

void ThrowArithmeticFault(double value, std::string_view what) {
    if (std::isnan(value)) {
        throw ArithmeticFault("invalid floating-point operation in " + std::string(what));
    }
    throw ArithmeticFault("arithmetic overflow in " + std::string(what));
}

double CheckedDivide(double numerator, double denominator, std::string_view what) {
    // Negative zero compares equal to 0.0, so it is caught here too.
    if (denominator == 0.0) {
        if (numerator == 0.0 || std::isnan(numerator)) {
            throw ArithmeticFault("invalid floating-point operation (0 / 0) in " +
                                  std::string(what));
        }
        throw ArithmeticFault("division by zero in " + std::string(what));
    }
    // Finite operands can still overflow: 1e300 / 1e-300 gives infinity, which CheckFinite raises.
    return CheckFinite(numerator / denominator, what);
}

}  // namespace morvex
