// The exact predicates against an independent rational evaluation, on near-degenerate points
// where the plain double formulas decide wrongly.

#include "tin/predicates.h"

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/synthetic.h"
#include "tin/predicate_table.h"
#include "util/error.h"

namespace morvex {
namespace {

// Wrapping the first operand in mpq_class makes every step rational: a finite double converts
// exactly, so nothing rounds. Subtracting two doubles first would round before GMP saw the value.
// Infinities and NaN have no rational form, so the inputs must be finite.
int RationalOrient(const PointXYZ& a, const PointXYZ& b, const PointXYZ& c) {
    const mpq_class det = (mpq_class(b.X) - a.X) * (mpq_class(c.Y) - a.Y) -
                          (mpq_class(c.X) - a.X) * (mpq_class(b.Y) - a.Y);
    return sgn(det);
}

// Moves d to the origin and weights each 2x2 minor by a squared distance. For counter-clockwise a,
// b, c the result is positive when d is inside the circle: (1,0), (0,1), (-1,0) with d = (0,0)
// gives 1 - 0 + 1 = 2. Turning the triangle clockwise flips the sign.
int RationalInCircle(const PointXYZ& a, const PointXYZ& b, const PointXYZ& c, const PointXYZ& d) {
    const mpq_class adx = mpq_class(a.X) - d.X, ady = mpq_class(a.Y) - d.Y;
    const mpq_class bdx = mpq_class(b.X) - d.X, bdy = mpq_class(b.Y) - d.Y;
    const mpq_class cdx = mpq_class(c.X) - d.X, cdy = mpq_class(c.Y) - d.Y;
    const mpq_class det = (adx * adx + ady * ady) * (bdx * cdy - cdx * bdy) -
                          (bdx * bdx + bdy * bdy) * (adx * cdy - cdx * ady) +
                          (cdx * cdx + cdy * cdy) * (adx * bdy - bdx * ady);
    return sgn(det);
}

// The same formula with each step rounded to double. Near 4123000 neighbouring doubles are about
// 4.7e-10 apart, so points on a circle of radius 1e-9 differ by a few steps and the sign is easily
// lost.
double PlainOrient(const PointXYZ& a, const PointXYZ& b, const PointXYZ& c) {
    return (b.X - a.X) * (c.Y - a.Y) - (c.X - a.X) * (b.Y - a.Y);
}

double PlainInCircle(const PointXYZ& a, const PointXYZ& b, const PointXYZ& c, const PointXYZ& d) {
    const double adx = a.X - d.X, ady = a.Y - d.Y, bdx = b.X - d.X, bdy = b.Y - d.Y;
    const double cdx = c.X - d.X, cdy = c.Y - d.Y;
    return (adx * adx + ady * ady) * (bdx * cdy - cdx * bdy) -
           (bdx * bdx + bdy * bdy) * (adx * cdy - cdx * ady) +
           (cdx * cdx + cdy * cdy) * (adx * bdy - bdx * ady);
}

// Gives -1, 0 or 1 so that it compares directly with GMP's sgn; a NaN gives 0, as both comparisons
// are false.
int Sign(double v) { return (v > 0) - (v < 0); }

TEST(Predicates, SignsAreExact) {
    // Both modes run on each case, so the answer must not depend on whether the double filter is
    // tried first.
    const PredicateMode filtered{.check_faults = false, .filter = true};
    const PredicateMode exact{.check_faults = true, .filter = false};
    int plain_orient_wrong = 0, plain_incircle_wrong = 0;
    for (const testing::PredicateCase& q : testing::NearDegenerateCases()) {
        const int orient = RationalOrient(q.a, q.b, q.c);
        const int incircle = RationalInCircle(q.a, q.b, q.c, q.d);
        ASSERT_EQ(Orient2D(q.a, q.b, q.c, filtered), orient);
        ASSERT_EQ(Orient2D(q.a, q.b, q.c, exact), orient);
        // InCircle answers yes or no, so a determinant of zero and a negative one must both give
        // false.
        ASSERT_EQ(InCircle(q.a, q.b, q.c, q.d, filtered), incircle > 0);
        ASSERT_EQ(InCircle(q.a, q.b, q.c, q.d, exact), incircle > 0);
        // A nonzero result for an exactly degenerate case counts as wrong too, not only a flipped
        // sign.
        plain_orient_wrong += Sign(PlainOrient(q.a, q.b, q.c)) != orient;
        plain_incircle_wrong += Sign(PlainInCircle(q.a, q.b, q.c, q.d)) != incircle;
    }
    // The set exercises the cases that rounding gets wrong.
    EXPECT_GT(plain_orient_wrong, 10);
    EXPECT_GT(plain_incircle_wrong, 10);
}

// The checked-in table that builds without GMP test against holds the rational signs. With
// MORVEX_WRITE_PREDICATE_TABLE set, the test writes the table afresh to tests/data first.
TEST(PredicateTable, RecordedSignsAreTheRationalOnes) {
    // The file is written before it is read back, so the checks below also cover the fresh table.
    // Opening it for writing drops the old contents.
    if (std::getenv("MORVEX_WRITE_PREDICATE_TABLE") != nullptr) {
        std::ofstream out(testing::PredicateTablePath(), std::ios::binary);
        // Each case is a copy because TableCases leaves the signs 0 and they are filled in here.
        for (testing::PredicateCase c : testing::TableCases()) {
            c.orient = RationalOrient(c.a, c.b, c.c);
            c.incircle = RationalInCircle(c.a, c.b, c.c, c.d);
            out << testing::FormatPredicateCase(c) << '\n';
        }
    }
    const auto recorded = testing::ReadPredicateTable(testing::PredicateTablePath());
    const auto cases = testing::TableCases();
    // The loop indexes both lists by i, so the sizes must agree first. An unreadable file gives an
    // empty list and fails here.
    ASSERT_EQ(recorded.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const testing::PredicateCase& r = recorded[i];
        SCOPED_TRACE(testing::FormatPredicateCase(r));
        // Comparing the formatted bits finds a difference of one last bit, or of 0 against -0,
        // which == on doubles would miss. The signs come from r on both sides, so only coordinates
        // can differ here.
        EXPECT_EQ(testing::FormatPredicateCase(
                      {cases[i].a, cases[i].b, cases[i].c, cases[i].d, r.orient, r.incircle}),
                  testing::FormatPredicateCase(r));
        EXPECT_EQ(r.orient, RationalOrient(r.a, r.b, r.c));
        EXPECT_EQ(r.incircle, RationalInCircle(r.a, r.b, r.c, r.d));
    }
}

TEST(Predicates, CocircularAndCollinearAreNeitherInsideNorTurning) {
    // A 0.3 m grid square near 512000, 4123000: rounded or not, its corners share their X and Y
    // values, so they form a rectangle and lie on one circle exactly.
    const double x = 512000.0, y = 4123000.0, h = 0.3;
    const PointXYZ a{x, y, 0}, b{x + h, y, 0}, c{x + h, y + h, 0}, d{x, y + h, 0};
    const PredicateMode mode{.check_faults = false, .filter = true};
    EXPECT_EQ(RationalInCircle(a, b, c, d), 0);
    EXPECT_FALSE(InCircle(a, b, c, d, mode));
    // Starting the ring one corner later makes a the tested point; a tie must answer false from
    // there as well.
    EXPECT_FALSE(InCircle(b, c, d, a, mode));
    // Whatever x + 0.15 rounds to, the three points share y exactly, so both products have a zero
    // factor.
    const PointXYZ mid{x + 0.15, y, 0};
    EXPECT_EQ(Orient2D(a, mid, b, mode), 0);
    EXPECT_EQ(Orient2D(a, b, c, mode), 1);
    EXPECT_EQ(Orient2D(a, c, b, mode), -1);
}

TEST(Predicates, ModeFollowsTheMagnitudes) {
    struct Case {
        const char* name;
        double x, y;
        bool check_faults, filter;
    };
    // One ordinary point goes with each case, so a single coordinate is enough to switch the mode.
    // The limits are about 1.8e75 for 2^250 and 7.9e-31 for 2^-100, and 1e76 and 1e-31 lie just
    // past them.
    const Case cases[] = {
        {"survey coordinates", 512000.125, 4123000.5, false, true},
        {"zero is no underflow", 0.0, 0.0, false, true},
        {"beyond 2^250", 1e76, 1.0, true, true},
        {"below 2^-100", 1e-31, 1.0, false, false},
        {"infinite", INFINITY, 1.0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointStore store;
        testing::FillStore(store, {{1.0, 2.0, 0.0}, {c.x, c.y, 0.0}});
        const PredicateMode mode = PredicateModeFor(store);
        EXPECT_EQ(mode.check_faults, c.check_faults);
        EXPECT_EQ(mode.filter, c.filter);
    }
}

TEST(Predicates, OverflowIsReportedWhenChecked) {
    // The differences 2e160 and 1e160 are finite, but their product 2e320 exceeds the largest
    // double, about 1.8e308.
    const PointXYZ a{-1e160, 0, 0}, b{1e160, 0, 0}, c{0, 1e160, 0}, d{0, 0, 0};
    const PredicateMode checked{.check_faults = true, .filter = true};
    try {
        (void)Orient2D(a, b, c, checked);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "arithmetic overflow in the triangulation's orientation test");
    }
    // Here the orientation products stay near 1e200. The in-circle test multiplies a squared
    // length of 1e200 by a minor of 1e200, and 1e400 overflows.
    const PointXYZ e{-1e100, 0, 0}, f{1e100, 0, 0}, g{0, 1e100, 0};
    try {
        (void)InCircle(e, f, g, d, checked);
        ADD_FAILURE() << "no error";
    } catch (const Error& err) {
        EXPECT_STREQ(err.what(), "arithmetic overflow in the triangulation's in-circle test");
    }
}

}  // namespace
}  // namespace morvex
