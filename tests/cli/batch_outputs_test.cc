// The batch tool's extra outputs as one, and the spatial reference it hands the LandXML.

#include "cli/batch_outputs.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "gis/spatial_reference.h"
#include "support/error_of.h"

namespace morvex::cli {
namespace {

// Checks that several extra outputs can be run as one, and that a spatial reference either becomes
// WKT or is refused with a clear message. Each LoggedOutput appends its name to a log shared by
// the test, so after the list's Prepare the log shows which outputs were reached and in what
// order. The log is held by reference and must outlive the outputs.
class LoggedOutput : public RunOutputs {
  public:
    LoggedOutput(const char* name, std::vector<std::string>& log, bool fails = false)
        : name_(name), log_(log), fails_(fails) {}
    const char* StepName() const override { return name_; }
    void Prepare(const RunResults&, files::OutputCommit&) override {
        // Logged before the throw, so an output that fails still counts as reached.
        log_.push_back(name_);
        if (fails_) throw std::runtime_error(std::string(name_) + " failed");
    }

  private:
    const char* name_;
    std::vector<std::string>& log_;
    bool fails_;
};

TEST(RunOutputList, NamesItsStepAfterAllAndPreparesEachInTurnUntilOneFails) {
    std::vector<std::string> log;
    LoggedOutput gis("writing the GIS data set", log);
    LoggedOutput landxml("writing the LandXML", log, true);
    LoggedOutput report("writing the volume report", log);
    LoggedOutput other("checking the outputs", log);
    struct Case {
        std::vector<RunOutputs*> outputs;
        const char* name;
        // The expected log, shorter than outputs when one of them fails.
        std::vector<std::string> prepared;
    };
    // A name that opens with the same "writing" as the first loses that word when joined, while
    // "checking the outputs" keeps its own verb.
    const Case cases[] = {
        {{&gis}, "writing the GIS data set", {"writing the GIS data set"}},
        {{&gis, &report},
         "writing the GIS data set and the volume report",
         {"writing the GIS data set", "writing the volume report"}},
        {{&gis, &landxml, &report},
         "writing the GIS data set, the LandXML and the volume report",
         {"writing the GIS data set", "writing the LandXML"}},
        {{&report, &other},
         "writing the volume report and checking the outputs",
         {"writing the volume report", "checking the outputs"}},
    };
    const PointStore points;
    const TinState tin;
    const std::vector<ContourPolyline> polylines;
    const RunResults results{points, tin, polylines, 5.0, 1.1, false, "site.csv", ""};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunOutputList list;
        EXPECT_TRUE(list.Empty());
        for (RunOutputs* output : c.outputs) list.Add(output);
        EXPECT_FALSE(list.Empty());
        EXPECT_STREQ(list.StepName(), c.name);
        // The cases share one log, so entries left from the case before would break the
        // comparison.
        log.clear();
        files::OutputCommit commit;
        // Only the case holding landxml throws. Catching it here lets the log be compared
        // afterwards: two entries for three outputs, as report is never reached.
        try {
            list.Prepare(results, commit);
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "writing the LandXML failed");
        }
        EXPECT_EQ(log, c.prepared);
    }
}

// With GDAL any definition it reads becomes WKT; without it (the Windows build) only EPSG:n,
// which needs no WKT, can name a LandXML's spatial reference.
TEST(SpatialReferenceWkt, IsGdalsWktOrARefusal) {
    // Not of the form EPSG:n, so it serves both builds: converted with GDAL, refused without.
    const std::string proj = "+proj=utm +zone=11 +datum=WGS84 +units=m +no_defs";
#if MORVEX_HAS_GDAL
    EXPECT_NE(gis::SpatialReferenceWkt("EPSG:32611").find("PROJCS[\"WGS 84 / UTM zone 11N\""),
              std::string::npos);
    EXPECT_NE(gis::SpatialReferenceWkt(proj).find("PROJECTION[\"Transverse_Mercator\"]"),
              std::string::npos);
    // Position 0 means the message starts with this text; whatever follows it is left open.
    EXPECT_EQ(testing::ErrorOf([] {
                  gis::SpatialReferenceWkt("nonsense");
              }).find("spatial reference \"nonsense\" is not one GDAL can read"),
              0u);
#else
    EXPECT_EQ(
        testing::ErrorOf([&] { gis::SpatialReferenceWkt(proj); }),
        "spatial reference \"" + proj + "\" needs GDAL, which this build lacks: give it as EPSG:n");
#endif
}

}  // namespace
}  // namespace morvex::cli
