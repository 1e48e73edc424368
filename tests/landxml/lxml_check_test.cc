// LandXML files of the batch tool read by an independent parser: tests/landxml/check_landxml.py
// runs Debian's python3-lxml over each file, holds it to the rules of the format (namespace,
// required attributes, ids, the names of units, boundary and breakline kinds) and compares every
// P with the store's entry of --dump points, bit for bit, every F with --dump tin and the
// breaklines and boundaries with --dump strings. Skipped when no python3 with lxml is installed.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/batch_process.h"
#include "support/scratch_folder.h"
#include "support/synthetic.h"

namespace morvex {
namespace {

using testing::RunBatch;
using testing::ScratchFolder;

// Debian's python3 first (one earlier on the PATH may lack Debian's python3-lxml); "" when
// none has lxml.
const std::string& PythonWithLxml() {
    static const std::string python = [] {
        for (const char* candidate : {"/usr/bin/python3", "python3"}) {
            const std::string probe =
                std::string(candidate) + " -c 'import lxml.etree' >/dev/null 2>&1";
            if (std::system(probe.c_str()) == 0) return std::string(candidate);
        }
        return std::string();
    }();
    return python;
}

#define SKIP_WITHOUT_LXML()                                                     \
    if (PythonWithLxml().empty()) {                                             \
        GTEST_SKIP() << "python3 with lxml (Debian's python3-lxml) is missing"; \
    }

struct Check {
    int status = -1;  // the checker's exit status: 0 when every check passed
    std::string output;
};

// Runs check_landxml.py on `landxml`, with the expectations of `expected` when not empty.
Check CheckLandXml(const std::string& landxml, const std::string& expected = "") {
    Check check;
    std::string command = PythonWithLxml() + " '" + MORVEX_SOURCE_DIR +
                          "/tests/landxml/check_landxml.py' '" + landxml + "'";
    if (!expected.empty()) command += " '" + expected + "'";
    command += " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return check;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) check.output.append(buffer, n);
    const int status = ::pclose(pipe);
    check.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return check;
}

// A JSON string of UTF-8 text.
std::string Json(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A site of 11 by 11 shots 10 m apart on a slope, coded: a kerb along the second row, a wall
// closed round three shots (CLO), the corners a boundary and three inner shots a pond. The last
// row goes from east to west, so that the boundary's corners come round in order.
//   code table: KERB breakline, WALL breakline, BDY boundary, POND hole
std::string CodedSite() {
    std::string csv = "Name,X,Y,Z,Description\n";
    for (int iy = 0; iy <= 10; ++iy) {
        for (int k = 0; k <= 10; ++k) {
            const int ix = iy == 10 ? 10 - k : k;
            const double x = 1000 + ix * 10.0 + (iy % 2) * 0.25, y = 2000 + iy * 10.0;
            std::string code;
            if (iy == 1) code = "KERB";
            if ((ix == 7 && iy == 7) || (ix == 8 && iy == 7)) code = "WALL";
            if (ix == 8 && iy == 8) code = "WALL CLO";
            if ((ix == 3 && iy == 4) || (ix == 4 && iy == 4) || (ix == 4 && iy == 5)) code = "POND";
            if ((ix == 0 || ix == 10) && (iy == 0 || iy == 10)) code = "BDY";
            char line[160];
            std::snprintf(line, sizeof line, "S%d,%.3f,%.3f,%.3f,%s\n", iy * 11 + ix + 1, x, y,
                          50 + x / 100 + y / 400, code.c_str());
            csv += line;
        }
    }
    return csv;
}

constexpr const char* kCodeTable =
    "code,kind\nKERB,breakline\nWALL,breakline\nBDY,boundary\n"
    "POND,hole\n";

// A kerb with heights, a boundary and a pond without, over the coded site (as in
// breakline_run_test.cc): their vertices are added to the store after the points.
constexpr const char* kFeatures = R"({"type": "FeatureCollection", "features": [
 {"type": "Feature", "properties": {"kind": null},
  "geometry": {"type": "LineString", "coordinates": [[1012, 2033, 60.5], [1088, 2037, 61.5]]}},
 {"type": "Feature", "properties": {"kind": "boundary"},
  "geometry": {"type": "Polygon", "coordinates": [[[1005, 2005], [1095, 2005], [1095, 2095],
                                                   [1005, 2095], [1005, 2005]]]}},
 {"type": "Feature", "properties": {"kind": "hole"},
  "geometry": {"type": "Polygon", "coordinates": [[[1040, 2060], [1060, 2060], [1050, 2075],
                                                   [1040, 2060]]]}}
]})";

// Runs the batch tool on `csv` with `args` once for each dump and once writing the LandXML
// "surface.xml" with `args` and `output_args` (--units, --crs), writes the expectations beside
// them and returns the checker's verdict.
Check RunAndCheck(const ScratchFolder& folder, const std::string& csv,
                  const std::vector<std::string>& args, const std::vector<std::string>& output_args,
                  const std::string& expectations, bool strings) {
    std::vector<std::string> dumps = {"points", "tin"};
    if (strings) dumps.push_back("strings");
    std::string json = "{" + expectations;
    for (const std::string& dump : dumps) {
        std::vector<std::string> run = {csv, "--dump", dump};
        run.insert(run.end(), args.begin(), args.end());
        const auto result = RunBatch(run);
        EXPECT_EQ(result.status, 0) << result.err;
        json += ", " + Json(dump) + ": " + Json(folder.Write(dump + ".txt", result.out));
    }
    folder.Write("expected.json", json + "}\n");
    std::vector<std::string> run = {csv, "-o", folder.File("surface.dxf"), "--landxml",
                                    folder.File("surface.xml")};
    run.insert(run.end(), args.begin(), args.end());
    run.insert(run.end(), output_args.begin(), output_args.end());
    const auto result = RunBatch(run);
    EXPECT_EQ(result.status, 0) << result.err;
    return CheckLandXml(folder.File("surface.xml"), folder.File("expected.json"));
}

TEST(LxmlCheck, RunsReadBackAsTheirStoreTinAndStrings) {
    SKIP_WITHOUT_LXML();
    const std::string data = std::string(MORVEX_SOURCE_DIR) + "/data/";
    // The trimmed site: a 10 by 10 grid, a second shot on its first corner and a lone shot
    // 500 m off, whose long triangles --max-edge leaves out; neither has a P.
    std::string trimmed;
    for (int i = 0; i < 100; ++i) {
        trimmed += std::to_string(1000 + (i % 10) * 10) + "," + std::to_string(2000 + i / 10 * 10) +
                   "," + std::to_string(50 + i % 7) + "\n";
    }
    trimmed += "1000,2000,50\n1500,2500,80\n";
    struct Case {
        const char* what;
        std::string file;                      // the points file's name in the scratch folder
        std::string text;                      // its bytes
        std::vector<std::string> args;         // of every run
        std::vector<std::string> output_args;  // of the run that writes the LandXML
        std::string expectations;              // JSON members beside the dumps
        bool strings;
        std::string summary;  // what the checker counts
    };
    const Case cases[] = {
        {"the sample, --max-edge auto",
         "SampleG.scv",
         testing::ReadWhole(MORVEX_SAMPLE),
         {"--max-edge", "auto"},
         {},
         R"("units": "meters", "name": "SampleG.scv", "epsg": null, "wkt": null)",
         false,
         "5725 faces, 0 breaklines"},
        {"the coded sample in feet, EPSG:2229",
         "SampleG-coded.csv",
         testing::ReadWhole(data + "SampleG-coded.csv"),
         {"--codes", data + "SampleG-codes.csv"},
         {"--units", "feet", "--crs", "EPSG:2229"},
         R"("units": "feet", "name": "SampleG-coded.csv", "epsg": 2229, "wkt": null)",
         true,
         "2914 points, 5796 faces, 9 breaklines, 0 boundaries"},
        {"every kind of string in US feet, a PROJ definition as WKT",
         "coded.csv",
         CodedSite(),
         {"--codes", "CODES"},
         {"--units", "us-feet", "--crs", "+proj=utm +zone=11 +datum=WGS84 +units=us-ft +no_defs"},
         R"("units": "us-feet", "epsg": null, "wkt": "Transverse_Mercator")",
         true,
         // The kerb crosses the boundary at an added vertex; the odd rows' eastern shots lie
         // outside the boundary.
         "117 points, 200 faces, 2 breaklines, 2 boundaries"},
        {"strings from a breakline file, their vertices added",
         "site.csv",
         CodedSite(),
         {"--breaklines", "FEATURES"},
         {},
         R"("units": "meters", "name": "site.csv")",
         true,
         "87 points, 166 faces, 1 breaklines, 2 boundaries"},
        {"points in no kept triangle",
         "trimmed.csv",
         trimmed,
         {"--max-edge", "20"},
         {},
         R"("name": "trimmed.csv")",
         false,
         "100 points, 162 faces"},
        {"a name with &, < and letters beyond ASCII",
         "H\xC3\xB6he & <\xC3\x91"
         "and\xC3\xBA> \xE6\xB8\xAC\xE9\x87\x8F.csv",
         CodedSite(),
         {},
         {},
         R"("name": "H\u00f6he & <\u00d1and\u00fa> \u6e2c\u91cf.csv")",
         false,
         "121 points"},
        {"a control byte in the name, which XML cannot hold",
         "a\x01z.csv",
         CodedSite(),
         {},
         {},
         R"("name": "a\ufffdz.csv")",
         false,
         "121 points"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        const std::string csv = folder.Write(c.file, c.text);
        std::vector<std::string> args = c.args;
        for (std::string& arg : args) {
            if (arg == "CODES") arg = folder.Write("codes.csv", kCodeTable);
            if (arg == "FEATURES") arg = folder.Write("lines.geojson", kFeatures);
        }
        const Check check =
            RunAndCheck(folder, csv, args, c.output_args, c.expectations, c.strings);
        EXPECT_EQ(check.status, 0) << check.output;
        EXPECT_NE(check.output.find(c.summary), std::string::npos) << check.output;
    }
}

// The checker itself must catch what it is there to catch: each fault made in a good file (or
// in what it is expected to hold) is refused with its own complaint.
TEST(LxmlCheck, TheCheckerRejectsBrokenFilesAndWrongReadBacks) {
    SKIP_WITHOUT_LXML();
    ScratchFolder folder;
    const std::string csv = folder.Write("coded.csv", CodedSite());
    const Check good =
        RunAndCheck(folder, csv, {"--codes", folder.Write("codes.csv", kCodeTable)},
                    {"--crs", "EPSG:32611", "--units", "us-feet"},
                    R"("units": "us-feet", "name": "coded.csv", "epsg": 32611)", true);
    ASSERT_EQ(good.status, 0) << good.output;
    const std::string xml = testing::ReadWhole(folder.File("surface.xml"));
    const std::string json = testing::ReadWhole(folder.File("expected.json"));

    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    // The first P's text, and the first face with its first two vertices swapped.
    const size_t p = xml.find("<P id=\"");
    const std::string first_p = xml.substr(p, xml.find('\n', p) - p);
    const size_t f = xml.find("<F>") + 3;
    const std::string face = xml.substr(f, xml.find("</F>", f) - f);
    const size_t space = face.find(' ');
    const size_t second = face.find(' ', space + 1);
    const std::string swapped = face.substr(space + 1, second - space - 1) + " " +
                                face.substr(0, space) + face.substr(second);
    // The P with its last digit changed.
    std::string moved_p = first_p;
    const size_t digit = moved_p.rfind("</P>") - 1;
    moved_p[digit] = moved_p[digit] == '9' ? '8' : static_cast<char>(moved_p[digit] + 1);
    struct Case {
        const char* what;
        std::string xml;
        std::string json;
        const char* complaint;
    };
    const Case cases[] = {
        {"another namespace", replaced(xml, "LandXML-1.2\" xmlns:xsi", "LandXML-1.1\" xmlns:xsi"),
         json, "root {http://www.landxml.org/schema/LandXML-1.1}LandXML"},
        {"another version", replaced(xml, "version=\"1.2\"", "version=\"1.1\""), json,
         "version '1.1'"},
        {"no such day", replaced(xml, "date=\"", "date=\"2025-02-30\" x=\""), json,
         "date '2025-02-30'"},
        {"no time", replaced(xml, " time=\"", " hour=\""), json, "time None"},
        {"a unit the schema does not name",
         replaced(xml, "linearUnit=\"USSurveyFoot\"", "linearUnit=\"usfeet\""), json,
         "Imperial linearUnit 'usfeet' is not one of the schema's"},
        {"another unit than asked",
         replaced(xml, "linearUnit=\"USSurveyFoot\"", "linearUnit=\"foot\""), json,
         "units ('Imperial', 'foot'), expected ('Imperial', 'USSurveyFoot')"},
        {"a required unit missing", replaced(xml, " pressureUnit=\"inchHG\"", ""), json,
         "Imperial without its required pressureUnit"},
        {"an epsgCode that is no number", replaced(xml, "epsgCode=\"32611\"", "epsgCode=\"EPSG\""),
         json, "epsgCode 'EPSG' is not a positive integer"},
        {"an application without its version", replaced(xml, " version=\"0.", " release=\"0."),
         json, "Application without version"},
        {"another name", replaced(xml, "name=\"coded.csv\"", "name=\"coded\""), json,
         "Surface name 'coded', expected 'coded.csv'"},
        {"a P id of 0", replaced(xml, "<P id=\"1\">", "<P id=\"0\">"), json,
         "P id '0' is not a positive integer"},
        {"a P id twice", replaced(xml, "<P id=\"2\">", "<P id=\"1\">"), json, "P id 1 twice"},
        {"a P one digit off its entry", replaced(xml, first_p, moved_p), json,
         "P 1 is 2000.0 1000.0 66.0, the entry N E Z 2000.0 1000.0 65.0"},
        {"a face turned clockwise", replaced(xml, "<F>" + face + "</F>", "<F>" + swapped + "</F>"),
         json, "is not anticlockwise in plan"},
        {"a face naming no P", replaced(xml, "<F>" + face + "</F>", "<F>999 1 2</F>"), json,
         "names [999], which no P has"},
        {"a breakline of another type", replaced(xml, "brkType=\"standard\"", "brkType=\"soft\""),
         json, "brkType 'soft'"},
        {"a boundary of another type", replaced(xml, "bndType=\"void\"", "bndType=\"inner\""), json,
         "bndType 'inner'"},
        {"a boundary that does not trim", replaced(xml, "edgeTrim=\"true\"", "edgeTrim=\"false\""),
         json, "edgeTrim 'false'"},
        {"a boundary that does not close",
         replaced(xml, "bndType=\"outer\" edgeTrim=\"true\"><PntList3D>2000 1000 ",
                  "bndType=\"outer\" edgeTrim=\"true\"><PntList3D>2000.5 1000 "),
         json, "not a closed ring"},
        {"a string of another kind", xml, replaced(json, "strings.txt\"", "other.txt\""),
         "hole 'POND', expected boundary 'POND'"},
        {"a control character", replaced(xml, "<Surface name=\"", "<Surface name=\"&#1;"), json,
         "lxml cannot read it"},
        {"a bare ampersand", replaced(xml, "<Surface name=\"", "<Surface name=\"&"), json,
         "lxml cannot read it"},
    };
    folder.Write("other.txt", replaced(testing::ReadWhole(folder.File("strings.txt")), "hole,POND",
                                       "boundary,POND"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        folder.Write("bad.xml", c.xml);
        folder.Write("bad.json", c.json);
        const Check check = CheckLandXml(folder.File("bad.xml"), folder.File("bad.json"));
        EXPECT_EQ(check.status, 1) << check.output;
        EXPECT_NE(check.output.find(c.complaint), std::string::npos) << check.output;
    }
}

}  // namespace
}  // namespace morvex
