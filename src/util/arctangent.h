#pragma once

// The arctangent, the same bits on every platform. The C libraries differ in the last bit of
// atan for a few inputs in a hundred (Debian's glibc and mingw-w64's runtime do), and a label's
// rotation is handed to the CAD application as it stands, so the run computes it itself.

namespace morvex {

// atan(x) in radians, in [-pi/2, pi/2], correctly rounded: the double nearest the exact value
// (an input whose exact value lies within 2^-100 of a rounding boundary could round the other
// way; none is known). Odd: Arctangent(-x) == -Arctangent(x), also for -0. NaN gives NaN.
double Arctangent(double x);

}  // namespace morvex
