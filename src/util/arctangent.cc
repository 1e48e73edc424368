// Arctangent in double-double arithmetic (a value as an unevaluated sum hi + lo of two
// doubles, about 106 bits), rounded to a double only at the end. Only +, -, * and / are used,
// which IEEE arithmetic rounds the same everywhere, with no fused multiply-add (the build
// forbids contraction), so every platform gets the same bits.
//
// Reduction: for |x| > 1, atan(x) = pi/2 - atan(1/x), so the argument r lies in [0, 1]. Then
// c = k/64 is the grid point nearest r and atan(r) = atan(c) + atan(u) with
// u = (r - c) / (1 + r c), |u| <= 1/128; atan(c) comes from a table made to 300 bits, and
// atan(u) from its Taylor series u (1 - u^2/3 + u^4/5 - ...), whose ninth term is below 2^-112
// of the first. The double-double result is within about 2^-100 of the exact value relative to
// it, so rounding it gives the correctly rounded arctangent for every input not within that
// distance of a rounding boundary.

#include "util/arctangent.h"

#include <cmath>

namespace morvex {
namespace {

struct Wide {
    double hi;
    double lo;
};

// a + b exactly, for any a and b.
Wide TwoSum(double a, double b) {
    const double s = a + b;
    const double b_part = s - a;
    const double error = (a - (s - b_part)) + (b - b_part);
    return {s, error};
}

// a + b exactly, when |a| >= |b|.
Wide QuickTwoSum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

// Dekker's split: a = hi + lo with 26-bit halves, so that their products are exact. Inputs
// here stay far below the 2^996 at which the scaling would overflow.
void Split(double a, double& hi, double& lo) {
    const double scaled = 134217729.0 * a;  // 2^27 + 1
    hi = scaled - (scaled - a);
    lo = a - hi;
}

// a * b exactly.
Wide TwoProduct(double a, double b) {
    const double p = a * b;
    double a_hi = 0.0;
    double a_lo = 0.0;
    double b_hi = 0.0;
    double b_lo = 0.0;
    Split(a, a_hi, a_lo);
    Split(b, b_hi, b_lo);
    const double error = ((a_hi * b_hi - p) + a_hi * b_lo + a_lo * b_hi) + a_lo * b_lo;
    return {p, error};
}

Wide Add(Wide a, Wide b) {
    Wide s = TwoSum(a.hi, b.hi);
    const Wide t = TwoSum(a.lo, b.lo);
    s.lo += t.hi;
    s = QuickTwoSum(s.hi, s.lo);
    s.lo += t.lo;
    return QuickTwoSum(s.hi, s.lo);
}

Wide Negate(Wide a) { return {-a.hi, -a.lo}; }

Wide Multiply(Wide a, Wide b) {
    Wide p = TwoProduct(a.hi, b.hi);
    p.lo += a.hi * b.lo + a.lo * b.hi;
    return QuickTwoSum(p.hi, p.lo);
}

// a / b: three quotient digits, each from the remainder of the ones before.
Wide Divide(Wide a, Wide b) {
    const double q1 = a.hi / b.hi;
    Wide r = Add(a, Negate(Multiply(b, {q1, 0.0})));
    const double q2 = r.hi / b.hi;
    r = Add(r, Negate(Multiply(b, {q2, 0.0})));
    const double q3 = r.hi / b.hi;
    return Add(QuickTwoSum(q1, q2), {q3, 0.0});
}

constexpr Wide kHalfPi = {0x1.921fb54442d18p+0, 0x1.1a62633145c07p-54};

// atan(k / 64) for k = 0 .. 64.
constexpr Wide kGridArctangent[65] = {{0.0, 0.0},
                                      {0x1.fff555bbb729bp-7, -0x1.220c39d4dff50p-61},
                                      {0x1.ffd55bba97625p-6, -0x1.5ec431444912cp-60},
                                      {0x1.7fb818430da2ap-5, -0x1.86ef8f794f105p-63},
                                      {0x1.ff55bb72cfdeap-5, -0x1.c934d86d23f1dp-60},
                                      {0x1.3f59f0e7c559dp-4, 0x1.ac4ce285df847p-58},
                                      {0x1.7ee182602f10fp-4, -0x1.cfb654c0c3d98p-58},
                                      {0x1.be39ebe6f07c3p-4, 0x1.f7b8f29a05987p-58},
                                      {0x1.fd5ba9aac2f6ep-4, -0x1.cd37686760c17p-59},
                                      {0x1.1e1fafb043727p-3, -0x1.b485914dacf8cp-59},
                                      {0x1.3d6eee8c6626cp-3, 0x1.61a3b0ce9281bp-57},
                                      {0x1.5c9811e3ec26ap-3, -0x1.054ab2c010f3dp-58},
                                      {0x1.7b97b4bce5b02p-3, 0x1.347b0b4f881cap-58},
                                      {0x1.9a6a8e96c8626p-3, 0x1.cf601e7b4348ep-59},
                                      {0x1.b90d7529260a2p-3, 0x1.17b10d2e0e5abp-61},
                                      {0x1.d77d5df205736p-3, 0x1.c648d1534597ep-57},
                                      {0x1.f5b75f92c80ddp-3, 0x1.8ab6e3cf7afbdp-57},
                                      {0x1.09dc597d86362p-2, 0x1.62e47390cb865p-56},
                                      {0x1.18bf5a30bf178p-2, 0x1.30ca4748b1bf9p-57},
                                      {0x1.278372057ef46p-2, -0x1.077cdd36dfc81p-56},
                                      {0x1.362773707ebccp-2, -0x1.963a544b672d8p-57},
                                      {0x1.44aa436c2af0ap-2, -0x1.5d5e43c55b3bap-56},
                                      {0x1.530ad9951cd4ap-2, -0x1.2566480884082p-57},
                                      {0x1.614840309cfe2p-2, -0x1.a725715711f00p-56},
                                      {0x1.6f61941e4def1p-2, -0x1.c63aae6f6e918p-56},
                                      {0x1.7d5604b63b3f7p-2, 0x1.69c885c2b249ap-56},
                                      {0x1.8b24d394a1b25p-2, 0x1.b6d0ba3748fa8p-56},
                                      {0x1.98cd5454d6b18p-2, 0x1.9e6c988fd0a77p-56},
                                      {0x1.a64eec3cc23fdp-2, -0x1.24dec1b50b7ffp-56},
                                      {0x1.b3a911da65c6cp-2, 0x1.ae187b1ca5040p-56},
                                      {0x1.c0db4c94ec9f0p-2, -0x1.cc1ce70934c34p-56},
                                      {0x1.cde53432c1351p-2, -0x1.a2cfa4418f1adp-56},
                                      {0x1.dac670561bb4fp-2, 0x1.a2b7f222f65e2p-56},
                                      {0x1.e77eb7f175a34p-2, 0x1.0e53dc1bf3435p-56},
                                      {0x1.f40dd0b541418p-2, -0x1.a3992dc382a23p-57},
                                      {0x1.0039c73c1a40cp-1, -0x1.b32c949c9d593p-55},
                                      {0x1.0657e94db30d0p-1, -0x1.d5b495f6349e6p-56},
                                      {0x1.0c6145b5b43dap-1, 0x1.974fa13b5404fp-58},
                                      {0x1.1255d9bfbd2a9p-1, -0x1.2bdaee1c0ee35p-58},
                                      {0x1.1835a88be7c13p-1, 0x1.c621cec00c301p-55},
                                      {0x1.1e00babdefeb4p-1, -0x1.928df287a668fp-58},
                                      {0x1.23b71e2cc9e6ap-1, 0x1.c421c9f38224ep-57},
                                      {0x1.2958e59308e31p-1, -0x1.09e73b0c6c087p-56},
                                      {0x1.2ee628406cbcap-1, 0x1.c5d5e9ff0cf8dp-55},
                                      {0x1.345f01cce37bbp-1, 0x1.1021137c71102p-55},
                                      {0x1.39c391cd4171ap-1, -0x1.2304331d8bf46p-55},
                                      {0x1.3f13fb89e96f4p-1, 0x1.ecf8b492644f0p-56},
                                      {0x1.445065b795b56p-1, -0x1.f76d0163f79c8p-56},
                                      {0x1.4978fa3269ee1p-1, 0x1.2419a87f2a458p-56},
                                      {0x1.4e8de5bb6ec04p-1, 0x1.4a33dbeb3796cp-55},
                                      {0x1.538f57b89061fp-1, -0x1.1bb74abda520cp-55},
                                      {0x1.587d81f732fbbp-1, -0x1.5e5c9d8c5a950p-56},
                                      {0x1.5d58987169b18p-1, 0x1.0028e4bc5e7cap-57},
                                      {0x1.6220d115d7b8ep-1, -0x1.2b785350ee8c1p-57},
                                      {0x1.66d663923e087p-1, -0x1.6ea6febe8bbbap-56},
                                      {0x1.6b798920b3d99p-1, -0x1.a80386188c50ep-55},
                                      {0x1.700a7c5784634p-1, -0x1.8c34d25aadef6p-56},
                                      {0x1.748978fba8e0fp-1, 0x1.7b2a6165884a1p-59},
                                      {0x1.78f6bbd5d315ep-1, 0x1.406a089803740p-55},
                                      {0x1.7d528289fa093p-1, 0x1.560821e2f3aa9p-55},
                                      {0x1.819d0b7158a4dp-1, -0x1.bf76229d3b917p-56},
                                      {0x1.85d69576cc2c5p-1, 0x1.6b66e7fc8b8c3p-57},
                                      {0x1.89ff5ff57f1f8p-1, -0x1.55b9a5e177a1bp-55},
                                      {0x1.8e17aa99cc05ep-1, -0x1.ec182ab042f61p-56},
                                      {0x1.921fb54442d18p-1, 0x1.1a62633145c07p-55}};

// (-1)^n / (2n + 1) for n = 0 .. 8: the Taylor series of atan(u) / u in u^2.
constexpr Wide kSeries[9] = {{0x1.0000000000000p+0, 0.0},
                             {-0x1.5555555555555p-2, -0x1.5555555555555p-56},
                             {0x1.999999999999ap-3, -0x1.999999999999ap-57},
                             {-0x1.2492492492492p-3, -0x1.2492492492492p-57},
                             {0x1.c71c71c71c71cp-4, 0x1.c71c71c71c71cp-58},
                             {-0x1.745d1745d1746p-4, 0x1.745d1745d1746p-59},
                             {0x1.3b13b13b13b14p-4, -0x1.3b13b13b13b14p-58},
                             {-0x1.1111111111111p-4, -0x1.1111111111111p-60},
                             {0x1.e1e1e1e1e1e1ep-5, 0x1.e1e1e1e1e1e1ep-61}};

// Beyond this, pi/2 - 1/x rounds to the double below pi/2, which is where pi/2 itself rounds.
constexpr double kHuge = 0x1p+60;

}  // namespace

double Arctangent(double x) {
    if (std::isnan(x)) return x;
    const bool negative = std::signbit(x);
    const double t = std::fabs(x);
    if (t > kHuge) return negative ? -kHalfPi.hi : kHalfPi.hi;

    const bool folded = t > 1.0;
    const Wide r = folded ? Divide({1.0, 0.0}, {t, 0.0}) : Wide{t, 0.0};
    const int k = static_cast<int>(std::nearbyint(r.hi * 64.0));
    const double c = k / 64.0;  // exact
    const Wide u = Divide(Add(r, {-c, 0.0}), Add({1.0, 0.0}, Multiply(r, {c, 0.0})));
    const Wide u2 = Multiply(u, u);
    Wide series = kSeries[8];
    for (int n = 7; n >= 0; --n) series = Add(kSeries[n], Multiply(u2, series));
    Wide angle = Add(kGridArctangent[k], Multiply(u, series));
    if (folded) angle = Add(kHalfPi, Negate(angle));
    // A normalised pair's hi is the rounded value of hi + lo.
    return negative ? -angle.hi : angle.hi;
}

}  // namespace morvex
