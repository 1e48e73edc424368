#include "tin/predicates.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <climits>
#include <string>

#include "util/checked.h"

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

void ThrowOverflow(const char* what) {
    throw ArithmeticFault(std::string("arithmetic overflow in ") + what);
}

namespace {

// A double as mantissa * 2^exponent with an odd integer mantissa (zero: mantissa 0).
struct Dyadic {
    int64_t mantissa = 0;
    int exponent = INT_MAX;
};

Dyadic Decompose(double v) {
    assert(std::isfinite(v));
    if (v == 0.0) return {};
    int e = 0;
    const double f = std::frexp(v, &e);
    int64_t mantissa = static_cast<int64_t>(std::ldexp(f, 53));
    int exponent = e - 53;
    // Dropping the mantissa's trailing zero bits keeps the common scale, and with it every
    // integer below, as narrow as the coordinates allow.
    const int zeros = std::countr_zero(static_cast<uint64_t>(mantissa < 0 ? -mantissa : mantissa));
    return {mantissa >> zeros, exponent + zeros};
}

// A signed integer of up to kLimbs 32-bit limbs (sign and magnitude, least significant limb
// first), wide enough for the in-circle determinant of any finite doubles on one scale: a
// coordinate spans at most 2^-1074..2^1024, 2098 bits, so a difference takes 2099, a lifted
// term or a 2x2 minor 4199 and the determinant 8400 bits. Only the used limbs are read or
// written, so the usual near-degenerate case (a few limbs) costs little.
class WideInteger {
  public:
    static constexpr int kLimbs = 266;

    // mantissa * 2^shift, shift >= 0.
    void Set(int64_t mantissa, int shift) {
        negative_ = mantissa < 0;
        uint64_t magnitude =
            negative_ ? 0 - static_cast<uint64_t>(mantissa) : static_cast<uint64_t>(mantissa);
        size_ = 0;
        if (magnitude == 0) {
            negative_ = false;
            return;
        }
        const int whole = shift / 32;
        const int bits = shift % 32;
        assert(whole + 3 <= kLimbs);
        for (int i = 0; i < whole; ++i) limb_[i] = 0;
        size_ = whole;
        // The shifted mantissa takes at most 53 + 31 bits, three limbs.
        const uint64_t low = magnitude << bits;
        const uint64_t high = bits == 0 ? 0 : magnitude >> (64 - bits);
        limb_[size_++] = static_cast<uint32_t>(low);
        limb_[size_++] = static_cast<uint32_t>(low >> 32);
        limb_[size_++] = static_cast<uint32_t>(high);
        Trim();
    }

    int Sign() const { return size_ == 0 ? 0 : (negative_ ? -1 : 1); }

    // out = a - b and out = a + b; out may be a or b.
    friend void Subtract(const WideInteger& a, const WideInteger& b, WideInteger& out) {
        AddSigned(a, b, !b.negative_, out);
    }
    friend void Add(const WideInteger& a, const WideInteger& b, WideInteger& out) {
        AddSigned(a, b, b.negative_, out);
    }

    // out = a * b; out must be neither a nor b.
    friend void Multiply(const WideInteger& a, const WideInteger& b, WideInteger& out) {
        assert(&out != &a && &out != &b);
        if (a.size_ == 0 || b.size_ == 0) {
            out.size_ = 0;
            out.negative_ = false;
            return;
        }
        assert(a.size_ + b.size_ <= kLimbs);
        out.size_ = a.size_ + b.size_;
        for (int i = 0; i < out.size_; ++i) out.limb_[i] = 0;
        for (int i = 0; i < a.size_; ++i) {
            uint64_t carry = 0;
            const uint64_t ai = a.limb_[i];
            for (int j = 0; j < b.size_; ++j) {
                const uint64_t t = ai * b.limb_[j] + out.limb_[i + j] + carry;
                out.limb_[i + j] = static_cast<uint32_t>(t);
                carry = t >> 32;
            }
            out.limb_[i + b.size_] = static_cast<uint32_t>(carry);
        }
        out.negative_ = a.negative_ != b.negative_;
        out.Trim();
    }

  private:
    void Trim() {
        while (size_ > 0 && limb_[size_ - 1] == 0) --size_;
        if (size_ == 0) negative_ = false;
    }

    // -1, 0 or 1 as |a| is below, equal to or above |b|.
    static int CompareMagnitudes(const WideInteger& a, const WideInteger& b) {
        if (a.size_ != b.size_) return a.size_ < b.size_ ? -1 : 1;
        for (int i = a.size_ - 1; i >= 0; --i) {
            if (a.limb_[i] != b.limb_[i]) return a.limb_[i] < b.limb_[i] ? -1 : 1;
        }
        return 0;
    }

    // out = a + (b with the sign b_negative).
    static void AddSigned(const WideInteger& a, const WideInteger& b, bool b_negative,
                          WideInteger& out) {
        if (a.negative_ == b_negative) {
            // Same signs: the magnitudes add.
            const WideInteger& longer = a.size_ >= b.size_ ? a : b;
            const WideInteger& shorter = a.size_ >= b.size_ ? b : a;
            const int n = longer.size_;
            const int m = shorter.size_;
            assert(n + 1 <= kLimbs);
            uint64_t carry = 0;
            for (int i = 0; i < n; ++i) {
                const uint64_t t =
                    uint64_t{longer.limb_[i]} + (i < m ? shorter.limb_[i] : 0) + carry;
                out.limb_[i] = static_cast<uint32_t>(t);
                carry = t >> 32;
            }
            out.limb_[n] = static_cast<uint32_t>(carry);
            out.size_ = n + 1;
            out.negative_ = a.negative_;
            out.Trim();
            return;
        }
        // Opposite signs: the smaller magnitude comes off the larger, whose sign the result takes.
        const int order = CompareMagnitudes(a, b);
        if (order == 0) {
            out.size_ = 0;
            out.negative_ = false;
            return;
        }
        const WideInteger& larger = order > 0 ? a : b;
        const WideInteger& smaller = order > 0 ? b : a;
        const bool negative = order > 0 ? a.negative_ : b_negative;
        const int n = larger.size_;
        const int m = smaller.size_;
        int64_t borrow = 0;
        for (int i = 0; i < n; ++i) {
            int64_t t = int64_t{larger.limb_[i]} - (i < m ? smaller.limb_[i] : 0) - borrow;
            borrow = t < 0;
            if (t < 0) t += int64_t{1} << 32;
            out.limb_[i] = static_cast<uint32_t>(t);
        }
        out.size_ = n;
        out.negative_ = negative;
        out.Trim();
    }

    uint32_t limb_[kLimbs];
    int size_ = 0;
    bool negative_ = false;
};

// Writes the n coordinates as integers on one common scale: all of them multiplied by the same
// power of two, which changes no sign of a homogeneous determinant.
template <int N>
void ToIntegers(const double (&v)[N], WideInteger (&out)[N]) {
    Dyadic d[N];
    int lowest = INT_MAX;
    for (int i = 0; i < N; ++i) {
        d[i] = Decompose(v[i]);
        lowest = std::min(lowest, d[i].exponent);
    }
    for (int i = 0; i < N; ++i) {
        out[i].Set(d[i].mantissa, d[i].mantissa != 0 ? d[i].exponent - lowest : 0);
    }
}

}  // namespace

int ExactOrientSign(double ax, double ay, double bx, double by, double cx, double cy) {
    WideInteger v[6];
    ToIntegers<6>({ax, ay, bx, by, cx, cy}, v);
    WideInteger bax, cay, cax, bay, left, right;
    Subtract(v[2], v[0], bax);
    Subtract(v[5], v[1], cay);
    Subtract(v[4], v[0], cax);
    Subtract(v[3], v[1], bay);
    Multiply(bax, cay, left);
    Multiply(cax, bay, right);
    Subtract(left, right, left);
    return left.Sign();
}

int ExactInCircleSign(double ax, double ay, double bx, double by, double cx, double cy, double dx,
                      double dy) {
    WideInteger v[8];
    ToIntegers<8>({ax, ay, bx, by, cx, cy, dx, dy}, v);
    WideInteger adx, ady, bdx, bdy, cdx, cdy;
    Subtract(v[0], v[6], adx);
    Subtract(v[1], v[7], ady);
    Subtract(v[2], v[6], bdx);
    Subtract(v[3], v[7], bdy);
    Subtract(v[4], v[6], cdx);
    Subtract(v[5], v[7], cdy);

    WideInteger det, lift, minor, s, t, term;
    // Adds sign * (px² + py²)(qx·ry − rx·qy) to det.
    const auto add_term = [&](const WideInteger& px, const WideInteger& py, const WideInteger& qx,
                              const WideInteger& qy, const WideInteger& rx, const WideInteger& ry,
                              bool first, bool minus) {
        Multiply(px, px, s);
        Multiply(py, py, t);
        Add(s, t, lift);
        Multiply(qx, ry, s);
        Multiply(rx, qy, t);
        Subtract(s, t, minor);
        Multiply(lift, minor, term);
        if (first) {
            det = term;
        } else if (minus) {
            Subtract(det, term, det);
        } else {
            Add(det, term, det);
        }
    };
    // (adx² + ady²)(bdx·cdy − cdx·bdy) − (bdx² + bdy²)(adx·cdy − cdx·ady)
    //   + (cdx² + cdy²)(adx·bdy − bdx·ady)
    add_term(adx, ady, bdx, bdy, cdx, cdy, true, false);
    add_term(bdx, bdy, adx, ady, cdx, cdy, false, true);
    add_term(cdx, cdy, adx, ady, bdx, bdy, false, false);
    return det.Sign();
}

}  // namespace predicates_detail
}  // namespace morvex
