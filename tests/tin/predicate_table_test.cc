// The predicates against the exact signs recorded on Linux with GMP rationals
// (tests/data/predicate_signs.txt): the same check on every platform, Windows included, where
// no GMP is at hand.

#include "tin/predicate_table.h"

#include <gtest/gtest.h>

#include <string>

#include "support/synthetic.h"
#include "tin/predicates.h"

namespace morvex {
namespace {

TEST(PredicateTable, SignsEqualTheRecordedExactOnes) {
    const auto cases = testing::ReadPredicateTable(testing::PredicateTablePath());
    ASSERT_EQ(cases.size(), testing::TableCases().size()) << testing::PredicateTablePath();
    const PredicateMode filtered{.check_faults = false, .filter = true};
    const PredicateMode exact{.check_faults = true, .filter = false};
    int cocircular = 0, collinear = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::FormatPredicateCase(c));
        EXPECT_EQ(Orient2D(c.a, c.b, c.c, exact), c.orient);
        EXPECT_EQ(InCircle(c.a, c.b, c.c, c.d, exact), c.incircle > 0);
        // The double filter is rigorous only while no product underflows.
        PointStore store;
        testing::FillStore(store, {c.a, c.b, c.c, c.d});
        if (PredicateModeFor(store).filter) {
            EXPECT_EQ(Orient2D(c.a, c.b, c.c, filtered), c.orient);
            EXPECT_EQ(InCircle(c.a, c.b, c.c, c.d, filtered), c.incircle > 0);
        }
        cocircular += c.incircle == 0;
        collinear += c.orient == 0;
    }
    // The table holds the exactly degenerate cases that only exact arithmetic decides.
    EXPECT_GT(cocircular, 100);
    EXPECT_GT(collinear, 10);
}

}  // namespace
}  // namespace morvex
