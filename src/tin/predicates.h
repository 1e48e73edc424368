#pragma once

// The two geometric predicates that decide the network's topology, with exact signs.
//
// Both first evaluate their determinant in doubles, in the order the network's formulas form
// their terms, and accept that sign only when the value lies beyond a rigorous bound of the
// rounding error (Shewchuk's first-stage bounds, which cover the rounding of the coordinate
// differences too). Otherwise they decide exactly: the coordinates, which are dyadic rationals,
// are scaled to integers on one common scale and the determinant is formed in our own wide
// integers, exact for any finite doubles. Rounding therefore never decides whether four points
// are cocircular or three collinear.
//
// The error bounds hold only when no intermediate product overflows or underflows. The
// magnitudes of a point set's coordinates are tested once (PredicateModeFor): for ordinary
// coordinates nothing can overflow and the fault checks are skipped; for absurd ones
// (beyond about 1e75) every difference and determinant is tested and an overflow raises the
// run's arithmetic error, as the plain double formulas would. A coordinate below about 1e-30
// in magnitude, zero excepted, could make products underflow; such a point set sends every
// call to the exact stage.

#include <cmath>
#include <cstdint>

#include "survey/point_store.h"

namespace morvex {

// How the predicates guard their double arithmetic, chosen once for a point set.
struct PredicateMode {
    // An overflow is possible: test the differences and the determinant of every call.
    bool check_faults = true;
    // No underflow is possible, so the double filter's error bound is rigorous.
    bool filter = false;
};

// The mode for the coordinates of entries 1..Size() of the store (points and super vertices).
PredicateMode PredicateModeFor(const PointStore& points);

namespace predicates_detail {

// 2^-53, the unit roundoff of doubles.
inline constexpr double kEpsilon = 0x1p-53;
inline constexpr double kOrientBound = (3.0 + 16.0 * kEpsilon) * kEpsilon;
inline constexpr double kInCircleBound = (10.0 + 96.0 * kEpsilon) * kEpsilon;

// Exact signs of the two determinants of the given coordinates (-1, 0 or 1).
int ExactOrientSign(double ax, double ay, double bx, double by, double cx, double cy);
int ExactInCircleSign(double ax, double ay, double bx, double by, double cx, double cy, double dx,
                      double dy);

inline int Sign(double value) { return (value > 0.0) - (value < 0.0); }

// The arithmetic-overflow error of a predicate. With finite differences, a determinant that is
// not finite (infinite, or NaN from infinity minus infinity) always began with an overflow.
[[noreturn]] void ThrowOverflow(const char* what);

inline constexpr const char* kOrientTest = "the triangulation's orientation test";
inline constexpr const char* kInCircleTest = "the triangulation's in-circle test";

}  // namespace predicates_detail

// Exact sign of (X(b) - X(a)) * (Y(c) - Y(a)) - (X(c) - X(a)) * (Y(b) - Y(a)), twice the
// signed area of a, b, c: 1 when they turn counter-clockwise (Y up), -1 clockwise, 0 on one
// line. Throws the arithmetic-overflow error when faults are checked and the double value is
// not finite.
// P is any type with double members X and Y (PointXYZ, or a plan position).
template <class P>
int Orient2D(const P& a, const P& b, const P& c, PredicateMode mode) {
    using namespace predicates_detail;
    const double left = (b.X - a.X) * (c.Y - a.Y);
    const double right = (c.X - a.X) * (b.Y - a.Y);
    const double det = left - right;
    if (mode.check_faults && !std::isfinite(det)) ThrowOverflow(kOrientTest);
    if (mode.filter) {
        const double bound = kOrientBound * (std::fabs(left) + std::fabs(right));
        if (det > bound || -det > bound) return Sign(det);
    }
    return ExactOrientSign(a.X, a.Y, b.X, b.Y, c.X, c.Y);
}

// True when d lies strictly inside the circle through a, b, c, a counter-clockwise triangle:
// the exact sign of
//   (adx² + ady²)(bdx·cdy − cdx·bdy) − (bdx² + bdy²)(adx·cdy − cdx·ady)
//     + (cdx² + cdy²)(adx·bdy − bdx·ady)
// with adx = X(a) − X(d) and so on, is positive. A point on the circle gives false. Throws
// the arithmetic-overflow error when faults are checked and a difference or the double
// determinant is not finite.
template <class P>
bool InCircle(const P& a, const P& b, const P& c, const P& d, PredicateMode mode) {
    using namespace predicates_detail;
    const double adx = a.X - d.X;
    const double ady = a.Y - d.Y;
    const double bdx = b.X - d.X;
    const double bdy = b.Y - d.Y;
    const double cdx = c.X - d.X;
    const double cdy = c.Y - d.Y;
    if (mode.check_faults) {
        for (const double v : {adx, ady, bdx, bdy, cdx, cdy}) {
            if (!std::isfinite(v)) ThrowOverflow(kInCircleTest);
        }
    }
    const double alift = adx * adx + ady * ady;
    const double blift = bdx * bdx + bdy * bdy;
    const double clift = cdx * cdx + cdy * cdy;
    const double bdxcdy = bdx * cdy;
    const double cdxbdy = cdx * bdy;
    const double adxcdy = adx * cdy;
    const double cdxady = cdx * ady;
    const double adxbdy = adx * bdy;
    const double bdxady = bdx * ady;
    const double det =
        alift * (bdxcdy - cdxbdy) - blift * (adxcdy - cdxady) + clift * (adxbdy - bdxady);
    if (mode.check_faults && !std::isfinite(det)) ThrowOverflow(kInCircleTest);
    if (mode.filter) {
        const double permanent = (std::fabs(bdxcdy) + std::fabs(cdxbdy)) * alift +
                                 (std::fabs(adxcdy) + std::fabs(cdxady)) * blift +
                                 (std::fabs(adxbdy) + std::fabs(bdxady)) * clift;
        const double bound = kInCircleBound * permanent;
        if (det > bound) return true;
        if (-det > bound) return false;
    }
    return ExactInCircleSign(a.X, a.Y, b.X, b.Y, c.X, c.Y, d.X, d.Y) > 0;
}

}  // namespace morvex
