// --landxml in the batch tool: the options it goes with, checked before any work, and the file as
// one output of the run's commit beside the drawing and the GIS data set.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/batch_process.h"
#include "support/scratch_folder.h"
#include "support/synthetic.h"

namespace {

using morvex::testing::ReadWhole;
using morvex::testing::RunBatch;
using morvex::testing::ScratchFolder;

std::string Survey() {
    return morvex::testing::CsvOf(
        morvex::testing::UniformPoints(300, 23, 512000.0, 4123000.0, 300.0, 300.0));
}

// Options refused before any work: nothing is written.
TEST(LandXmlBatch, RefusedOptionsWriteNothing) {
    struct Case {
        std::vector<std::string> args;  // after the points file; "site.*" in the scratch folder
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"--crs", "EPSG:32611"}, 2, "--crs requires --gis or --landxml"},
        {{"--landxml", "site.xml", "--dump", "tin"}, 2, "--landxml excludes --dump"},
        {{"--landxml", "site.xml", "--units", "yards"},
         2,
         "--units \"yards\" is not a unit: choose meters (the default), feet or us-feet"},
        {{"--landxml", "site.xml", "--crs", "+proj=nonsense"},
         1,
         "spatial reference \"+proj=nonsense\" is not one GDAL can read"},
        {{"--landxml", "site.xml", "--crs", "/dev/null"},
         1,
         "spatial reference \"/dev/null\" names a character device"},
        {{"--landxml", "site.csv"},
         1,
         "cannot write the LandXML \"site.csv\": it is the points file of the run"},
        {{"--landxml", "site.dxf"},
         1,
         "cannot write the LandXML \"site.dxf\": it is the same file as the drawing"},
        {{"--landxml", "site.gpkg", "--gis", "site.gpkg"}, 1, "cannot write the LandXML"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ScratchFolder folder;
        const std::string csv = folder.Write("site.csv", Survey());
        std::vector<std::string> args{csv};
        std::string message = c.message;
        for (const std::string& arg : c.args) {
            if (!arg.starts_with("site.")) {
                args.push_back(arg);
                continue;
            }
            args.push_back(folder.File(arg));
            const size_t at = message.find("\"" + arg + "\"");
            if (at != std::string::npos) message.replace(at + 1, arg.size(), folder.File(arg));
        }
        const auto run = RunBatch(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
        EXPECT_EQ(folder.Entries(), std::vector<std::string>{"site.csv"});
    }
}

// The LandXML goes in place with the drawing and the GIS data set; a run whose LandXML cannot be
// written, once the data set is, replaces neither of the other two.
TEST(LandXmlBatch, GoesInPlaceWithTheDrawingAndTheGisDataSetOrNoneOfThem) {
    ScratchFolder folder;
    const std::string csv = folder.Write("site.csv", Survey());
    auto run = RunBatch({csv, "--gis", folder.File("site.gpkg"), "--landxml",
                         folder.File("site.xml"), "--crs", "EPSG:32611"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(folder.Entries(),
              (std::vector<std::string>{"site.csv", "site.dxf", "site.gpkg", "site.xml"}));
    EXPECT_NE(ReadWhole(folder.File("site.xml")).find("<CoordinateSystem epsgCode=\"32611\"/>"),
              std::string::npos);
    const std::string drawing = ReadWhole(folder.File("site.dxf"));
    const std::string gpkg = ReadWhole(folder.File("site.gpkg"));

    // A folder where the LandXML should go: refused when the run comes to write it.
    std::filesystem::create_directory(folder.File("other.xml"));
    run = RunBatch({csv, "--interval", "2", "--gis", folder.File("site.gpkg"), "--landxml",
                    folder.File("other.xml"), "--crs", "EPSG:32611"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot write the LandXML \"" + folder.File("other.xml") + "\""),
              std::string::npos)
        << run.err;
    EXPECT_EQ(ReadWhole(folder.File("site.dxf")), drawing);
    EXPECT_EQ(ReadWhole(folder.File("site.gpkg")), gpkg);
    EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"other.xml", "site.csv", "site.dxf",
                                                          "site.gpkg", "site.xml"}));
}

}  // namespace
