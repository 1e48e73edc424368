#include "tin/predicates.h"

#include <gmp.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <string>

#include "util/error.h"

namespace morvex {

PredicateMode PredicateModeFor(const PointStore& points) {
    // Beyond 2^250 the degree-four terms of the in-circle determinant could pass 2^1024.
    constexpr double kNoOverflow = 0x1p250;
    // At or above 2^-100 every nonzero difference is a multiple of 2^-152, so every product of
    // up to four of them, and the error bound itself, stays a normal number.
    constexpr double kNoUnderflow = 0x1p-100;
    double largest = 0.0;
    double smallest = INFINITY;
    bool finite = true;
    for (int32_t i = 1; i <= points.Size(); ++i) {
        for (const double v : {points[i].X, points[i].Y}) {
            const double m = std::fabs(v);
            finite = finite && std::isfinite(v);
            largest = std::max(largest, m);
            if (m != 0.0) smallest = std::min(smallest, m);
        }
    }
    PredicateMode mode;
    mode.check_faults = !finite || !(largest <= kNoOverflow);
    mode.filter = finite && smallest >= kNoUnderflow;
    return mode;
}

namespace predicates_detail {

void ThrowOverflow(const char* what) { throw Error(std::string("arithmetic overflow in ") + what); }

namespace {

// A double as mantissa * 2^exponent with an integer mantissa.
struct Dyadic {
    int64_t mantissa = 0;
    int exponent = INT_MAX;
};

Dyadic Decompose(double v) {
    assert(std::isfinite(v));
    if (v == 0.0) return {};
    int e = 0;
    const double f = std::frexp(v, &e);
    return {static_cast<int64_t>(std::ldexp(f, 53)), e - 53};
}

// GMP integers reused across calls, so the exact stage allocates only when they grow.
class Workspace {
  public:
    static constexpr int kCount = 24;
    Workspace() {
        for (auto& z : z_) mpz_init(z);
    }
    ~Workspace() {
        for (auto& z : z_) mpz_clear(z);
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    mpz_ptr operator[](int i) { return z_[i]; }

  private:
    mpz_t z_[kCount];
};

Workspace& Scratch() {
    thread_local Workspace workspace;
    return workspace;
}

// Writes the n coordinates as integers on one common scale: all of them multiplied by the same
// power of two, which changes no sign of a homogeneous determinant.
template <int N>
void ToIntegers(const double (&v)[N], Workspace& w) {
    Dyadic d[N];
    int lowest = INT_MAX;
    for (int i = 0; i < N; ++i) {
        d[i] = Decompose(v[i]);
        lowest = std::min(lowest, d[i].exponent);
    }
    for (int i = 0; i < N; ++i) {
        mpz_set_si(w[i], static_cast<long>(d[i].mantissa));
        if (d[i].mantissa != 0) {
            mpz_mul_2exp(w[i], w[i], static_cast<mp_bitcnt_t>(d[i].exponent - lowest));
        }
    }
}

}  // namespace

int ExactOrientSign(double ax, double ay, double bx, double by, double cx, double cy) {
    Workspace& w = Scratch();
    ToIntegers<6>({ax, ay, bx, by, cx, cy}, w);
    mpz_ptr bax = w[6], cay = w[7], cax = w[8], bay = w[9], left = w[10], right = w[11];
    mpz_sub(bax, w[2], w[0]);
    mpz_sub(cay, w[5], w[1]);
    mpz_sub(cax, w[4], w[0]);
    mpz_sub(bay, w[3], w[1]);
    mpz_mul(left, bax, cay);
    mpz_mul(right, cax, bay);
    return mpz_cmp(left, right) > 0 ? 1 : (mpz_cmp(left, right) < 0 ? -1 : 0);
}

int ExactInCircleSign(double ax, double ay, double bx, double by, double cx, double cy, double dx,
                      double dy) {
    Workspace& w = Scratch();
    ToIntegers<8>({ax, ay, bx, by, cx, cy, dx, dy}, w);
    mpz_ptr adx = w[8], ady = w[9], bdx = w[10], bdy = w[11], cdx = w[12], cdy = w[13];
    mpz_ptr lift = w[14], minor = w[15], t = w[16], det = w[17];
    mpz_sub(adx, w[0], w[6]);
    mpz_sub(ady, w[1], w[7]);
    mpz_sub(bdx, w[2], w[6]);
    mpz_sub(bdy, w[3], w[7]);
    mpz_sub(cdx, w[4], w[6]);
    mpz_sub(cdy, w[5], w[7]);

    // (adx² + ady²)(bdx·cdy − cdx·bdy)
    mpz_mul(lift, adx, adx);
    mpz_addmul(lift, ady, ady);
    mpz_mul(minor, bdx, cdy);
    mpz_submul(minor, cdx, bdy);
    mpz_mul(det, lift, minor);
    // − (bdx² + bdy²)(adx·cdy − cdx·ady)
    mpz_mul(lift, bdx, bdx);
    mpz_addmul(lift, bdy, bdy);
    mpz_mul(minor, adx, cdy);
    mpz_submul(minor, cdx, ady);
    mpz_mul(t, lift, minor);
    mpz_sub(det, det, t);
    // + (cdx² + cdy²)(adx·bdy − bdx·ady)
    mpz_mul(lift, cdx, cdx);
    mpz_addmul(lift, cdy, cdy);
    mpz_mul(minor, adx, bdy);
    mpz_submul(minor, bdx, ady);
    mpz_addmul(det, lift, minor);
    return mpz_sgn(det);
}

}  // namespace predicates_detail
}  // namespace morvex
