// The network through the batch tool: --dump tin writes one line per triangle, in list order.

#include <gtest/gtest.h>

#include <string>

#include "support/batch_process.h"
#include "support/scratch_folder.h"

namespace {

// Runs the batch tool with --dump tin on `csv_text`; standard error is kept only with `errors`,
// after standard output.
std::string DumpTin(const std::string& csv_text, int* status, bool errors = false) {
    const morvex::testing::ScratchFolder folder;
    const auto r =
        morvex::testing::RunBatch({folder.Write("points.csv", csv_text), "--dump", "tin"});
    *status = r.status;
    return errors ? r.out + r.err : r.out;
}

TEST(BatchTin, DumpListsTrianglesInOrder) {
    struct Case {
        const char* name;
        const char* csv;
        const char* expected;
    };
    const Case cases[] = {
        {"square", "0,0,1\n10,0,2\n10,10,3\n0,10,4\n", "1,2,3\n1,3,4\n"},
        {"square and centre, named points with a header",
         "Name,X,Y,Z\nA,0,0,1\nB,10,0,2\nC,10,10,3\nD,0,10,4\nE,5,5,9\n",
         "1,2,5\n2,3,5\n3,4,5\n4,1,5\n"},
        {"points on one line", "0,0,1\n1,1,2\n2,2,3\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int status = -1;
        EXPECT_EQ(DumpTin(c.csv, &status), c.expected);
        EXPECT_EQ(status, 0);
    }
}

TEST(BatchTin, AbsurdCoordinatesFailWithTheOverflow) {
    int status = -1;
    const std::string out =
        DumpTin("1e300,1e300,1\n2e300,1.5e300,2\n1.2e300,3e300,3\n", &status, true);
    EXPECT_NE(out.find("arithmetic overflow in the triangulation's"), std::string::npos) << out;
    EXPECT_EQ(out.find("\n1,"), std::string::npos) << out;
    EXPECT_EQ(status, 1);
}

}  // namespace
