// Breakline files written through GDAL in the formats a surveyor brings (GeoPackage, a folder of
// Shapefiles, GeoJSON, a DXF of 3-D polylines) and read back: each line and ring with its kind,
// layer, feature number and closing, every coordinate bit for bit, no height as NaN; then the
// files and features that are refused, each message checked.

#include "gis/breakline_file.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_geometry.h>
#include <ogrsf_frmts.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/error_of.h"
#include "support/scratch_folder.h"

namespace morvex {
namespace {

using gis::FileString;
using gis::FileStringKind;
using gis::ReadBreaklineFile;
using testing::ErrorOf;
using testing::ScratchFolder;

// Serves two ends: ParseVertices puts it where a vertex has no height, and one refusal case writes
// it into a line as a height. NaN is unequal to itself, so comparisons go through SameBits and not
// through ==.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Survey-sized coordinates of at most 15 significant digits, so that every format holds them
// exactly (a DXF writes them as decimal text). Rings go clockwise and inner rings the other
// way, as a Shapefile keeps them.
const std::string kLine =
    "512345.678 4123456.789 101.25, 512350.001 4123460.5 101.75, 512360.3 4123470.7 102.125";
// Two vertices against the three of kLine, so when a multi-part feature is written kLine2 first,
// parts read back in the wrong order already differ in their vertex count.
const std::string kLine2 = "512400.5 4123500.25 103.5, 512410.75 4123510.125 104.0625";
// Three vertices without the repeat of the first. Closing adds that repeat for the WKT, while the
// expected strings use this text as it stands, since a closed string is expected without its
// closing vertex.
const std::string kRing3 =
    "512200.125 4123300.5 99.5, 512200.125 4123350.5 99.75, 512250.25 4123350.5 99.25";
const std::string kSquare = "512300 4123400, 512300 4123500, 512400 4123500, 512400 4123400";
const std::string kInner = "512320.5 4123420.25, 512340.5 4123420.25, 512340.5 4123440.75";

// A ring's vertices with its first again at the end.
std::string Closing(const std::string& vertices) {
    // Copies the text before the first comma to the end: "1 2, 3 4, 5 6" becomes "1 2, 3 4, 5 6, 1
    // 2". WKT needs this repeat for a ring, and a line string so written counts as closed.
    return vertices + ", " + vertices.substr(0, vertices.find(','));
}

// One feature to write. The tables fill it by position and leave off trailing members, so a new
// member belongs at the end with a default, or the existing rows shift.
struct FeatureSpec {
    std::string wkt;
    // An empty string is not the same as nullptr: it is written to the field. A value here needs
    // kind_field set on the layer, as WriteDataSet looks the field up by name.
    const char* kind = nullptr;                        // the `kind` field; nullptr: not set
    // OGRNullFID leaves the numbering to the driver.
    int64_t fid = OGRNullFID;                          // for a GeoPackage
    const char* dxf_layer = "0";                       // a DXF entity's own layer
    // Called on the parsed geometry before the feature takes it over, for instance to set one
    // height to NaN or infinity.
    std::function<void(OGRGeometry&)> edit = nullptr;  // values WKT cannot say
};

// One layer to create. wkbUnknown lets a layer mix geometry types, as the GeoPackage, GeoJSON and
// DXF cases do; a Shapefile holds a single shape type, so its layers name one.
struct LayerSpec {
    const char* name;
    OGRwkbGeometryType type;
    bool kind_field;
    std::vector<FeatureSpec> features;
};

// Writes a data set with GDAL's `driver` at `path`.
void WriteDataSet(const char* driver_name, const std::string& path,
                  const std::vector<LayerSpec>& layers) {
    // Has to come before the driver lookup, which finds nothing until the drivers are registered.
    // Repeating it for each data set does no harm.
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(driver_name);
    // The ASSERT macros return without a value, which is why this helper is void and hands nothing
    // back. A failure leaves this function but not the test that called it.
    ASSERT_NE(driver, nullptr) << driver_name;
    // Zero width, height and bands with no pixel type ask for a vector data set. With the
    // Shapefile driver the path decides the form: "site" becomes a folder with one Shapefile per
    // layer, "ponds.shp" a single file.
    GDALDataset* data_set = driver->Create(path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    ASSERT_NE(data_set, nullptr) << CPLGetLastErrorMsg();
    for (const LayerSpec& spec : layers) {
        // GeoJSON is text: written so that it reads back to the same doubles.
        const char* options[] = {"SIGNIFICANT_FIGURES=17", nullptr};
        // The option is passed to GeoJSON alone, since other drivers do not know it and GDAL warns
        // about creation options a driver does not list. Seventeen significant digits are enough
        // to tell any two doubles apart.
        const bool json = std::string(driver_name) == "GeoJSON";
        OGRLayer* layer = data_set->CreateLayer(spec.name, nullptr, spec.type,
                                                json ? const_cast<char**>(options) : nullptr);
        ASSERT_NE(layer, nullptr) << CPLGetLastErrorMsg();
        if (spec.kind_field) {
            OGRFieldDefn field("kind", OFTString);
            ASSERT_EQ(layer->CreateField(&field), OGRERR_NONE);
        }
        for (const FeatureSpec& f : spec.features) {
            OGRFeature feature(layer->GetLayerDefn());
            OGRGeometry* geometry = nullptr;
            // The geometry belongs to this function until SetGeometryDirectly below passes it on.
            ASSERT_EQ(OGRGeometryFactory::createFromWkt(f.wkt.c_str(), nullptr, &geometry),
                      OGRERR_NONE)
                << f.wkt;
            if (f.edit) f.edit(*geometry);
            // Hands the geometry to the feature, which frees it, so it must not be deleted here.
            // The edit has to run before this step.
            feature.SetGeometryDirectly(geometry);
            if (f.kind != nullptr) feature.SetField("kind", f.kind);
            // The DXF writer takes an entity's layer from this field, not from the OGR layer it is
            // written through; that is how one OGR layer, "entities", yields kerbs, buildings and
            // trees.
            if (std::string(driver_name) == "DXF") feature.SetField("Layer", f.dxf_layer);
            // Must be set before CreateFeature, which writes the feature under this number or, for
            // OGRNullFID, lets the driver choose one.
            feature.SetFID(f.fid);
            ASSERT_EQ(layer->CreateFeature(&feature), OGRERR_NONE) << CPLGetLastErrorMsg();
        }
    }
    // Closing flushes what the driver still holds in memory. The tests read, or cut short, the
    // file by its path afterwards, so this must come after the last feature.
    GDALClose(data_set);
}

// The layer names of a data set in GDAL's order.
std::vector<std::string> LayerNames(const std::string& path) {
    // Stays empty if the data set does not open. The caller's rank is then 0 for each string, and
    // its stable sort leaves the order as written.
    std::vector<std::string> names;
    GDALDataset* data_set = GDALDataset::FromHandle(
        GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr));
    if (data_set == nullptr) return names;
    // The name is copied into a std::string here, because the text GetName points to goes away
    // with the data set at the close below.
    for (OGRLayer* layer : data_set->GetLayers()) names.push_back(layer->GetName());
    GDALClose(data_set);
    return names;
}

// One string expected from the reader. A multi-part line or a polygon with inner rings gives
// several of these with the same layer and feature number.
struct Want {
    FileStringKind kind;
    std::string layer;
    // The FID for a GeoPackage, otherwise a position counted from 1. In a DXF the count runs
    // within each entity's own layer.
    int64_t feature;
    bool closed;
    // For a closed string the first vertex is not repeated at the end.
    std::string vertices;  // "x y z, ...": a vertex of two numbers has no height
};

// Cuts the text at the commas and reads up to three numbers from each piece. "1 2 3, 4 5" gives
// (1, 2, 3) and (4, 5, NaN); empty text gives no vertices.
std::vector<PointXYZ> ParseVertices(const std::string& text) {
    std::vector<PointXYZ> vertices;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string vertex = text.substr(start, end - start);
        char* next = nullptr;
        // The reference holds until the vector next grows, which is not before the next pass of
        // the loop.
        PointXYZ& v = vertices.emplace_back();
        // strtod skips the space left after a comma and sets next to where the number ended, so
        // each call goes on from the one before.
        v.X = std::strtod(vertex.c_str(), &next);
        v.Y = std::strtod(next, &next);
        const char* z = next;
        v.Z = std::strtod(z, &next);
        // With nothing left to read strtod returns 0 and leaves next at its start. The pointer
        // test tells a missing height from a height that really is 0.
        if (next == z) v.Z = kNaN;
        // For the last piece end is the text's length, so start passes it and the loop stops.
        start = end + 1;
    }
    return vertices;
}

// Any NaN matches any other, as NaNs can differ in their bits. Other values must agree in every
// bit, which is stricter than ==: 0.0 and -0.0 count as different.
bool SameBits(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) ||
           std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// Turns the kind into a word so that a failed check prints "hole" and not raw bytes. Whatever is
// neither breakline nor boundary comes out as "hole".
const char* KindName(FileStringKind kind) {
    return kind == FileStringKind::kBreakline  ? "breakline"
           : kind == FileStringKind::kBoundary ? "boundary"
                                               : "hole";
}

// Compares strings by position, so order matters as much as content. The size checks are fatal
// because the loops index both lists by the same number.
void ExpectStrings(const std::vector<FileString>& got, const std::vector<Want>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("string " + std::to_string(i));
        EXPECT_STREQ(KindName(got[i].Kind), KindName(want[i].kind));
        EXPECT_EQ(got[i].Layer, want[i].layer);
        EXPECT_EQ(got[i].Feature, want[i].feature);
        EXPECT_EQ(got[i].Closed, want[i].closed);
        const std::vector<PointXYZ> vertices = ParseVertices(want[i].vertices);
        // Also catches a ring that kept its closing vertex: kRing3 expects 3 vertices, and a
        // repeat of the first would make 4.
        ASSERT_EQ(got[i].Vertices.size(), vertices.size());
        for (size_t k = 0; k < vertices.size(); ++k) {
            const PointXYZ& g = got[i].Vertices[k];
            EXPECT_TRUE(SameBits(g.X, vertices[k].X) && SameBits(g.Y, vertices[k].Y) &&
                        SameBits(g.Z, vertices[k].Z))
                << "vertex " << k << ": " << g.X << " " << g.Y << " " << g.Z;
        }
    }
}

constexpr auto kBreakline = FileStringKind::kBreakline;
constexpr auto kBoundary = FileStringKind::kBoundary;
constexpr auto kHole = FileStringKind::kHole;

// A data set to write and the strings that must come back from it. Layers of points have no entry
// in want, as points are expected to be skipped.
struct FileCase {
    const char* name;
    const char* driver;
    const char* file;
    std::vector<LayerSpec> layers;
    std::vector<Want> want;  // for a folder of Shapefiles: by layer, in the order written
};

std::vector<FileCase> ReadCases() {
    // Outer ring first, then inner. The outer ring takes its kind from the `kind` field or the
    // layer's name, while the inner ring is expected as a hole in either case.
    const std::string polygon = "POLYGON ((" + Closing(kSquare) + "),(" + Closing(kInner) + "))";
    const std::string polygon3 = "POLYGON Z ((" + Closing(kRing3) + "))";
    // The rows fix the reader's rules. A set kind beats the layer's name: "Hole" in layer
    // "Boundary" gives a hole. Case does not matter, and an empty or unset kind falls back to the
    // name. A closed line stays a breakline in a GeoPackage but is an area in a DXF. Skipped
    // points still count: in the GeoJSON row the point is feature 4, so the line after it is 5.
    return {
        {"GeoPackage: GDAL's FIDs, parts in order, kind before the layer's name",
         "GPKG",
         "site.gpkg",
         {{"kerbs",
           wkbUnknown,
           false,
           {{"LINESTRING Z (" + kLine + ")", nullptr, 11},
            {"LINESTRING Z (" + Closing(kRing3) + ")", nullptr, 12},
            {"MULTILINESTRING Z ((" + kLine2 + "),(" + kLine + "))", nullptr, 13}}},
          {"Boundary", wkbUnknown, true, {{polygon, nullptr, 1}, {polygon3, "Hole", 2}}},
          {"ponds",
           wkbUnknown,
           true,
           {{polygon3, nullptr, 1},
            {"MULTIPOLYGON Z (((" + Closing(kRing3) + ")))", "BOUNDARY", 2}}},
          {"trees", wkbPoint25D, false, {{"POINT Z (1 2 3)"}}}},
         {{kBreakline, "kerbs", 11, false, kLine},
          {kBreakline, "kerbs", 12, true, kRing3},
          {kBreakline, "kerbs", 13, false, kLine2},
          {kBreakline, "kerbs", 13, false, kLine},
          {kBoundary, "Boundary", 1, true, kSquare},
          {kHole, "Boundary", 1, true, kInner},
          {kHole, "Boundary", 2, true, kRing3},
          {kHole, "ponds", 1, true, kRing3},
          {kBoundary, "ponds", 2, true, kRing3}}},
        {"folder of Shapefiles: positions from 1",
         "ESRI Shapefile",
         "site",
         {{"kerbs",
           wkbLineString25D,
           false,
           {{"LINESTRING Z (" + kLine + ")"},
            {"MULTILINESTRING Z ((" + kLine2 + "),(" + kLine + "))"}}},
          {"Boundary", wkbPolygon, false, {{polygon}}},
          {"ponds", wkbPolygon25D, true, {{polygon3, ""}, {polygon3, "boundary"}}},
          {"trees", wkbPoint, false, {{"POINT (1 2)"}}}},
         {{kBreakline, "kerbs", 1, false, kLine},
          {kBreakline, "kerbs", 2, false, kLine2},
          {kBreakline, "kerbs", 2, false, kLine},
          {kBoundary, "Boundary", 1, true, kSquare},
          {kHole, "Boundary", 1, true, kInner},
          {kHole, "ponds", 1, true, kRing3},
          {kBoundary, "ponds", 2, true, kRing3}}},
        {"GeoJSON: one layer of every geometry, skipped points counted",
         "GeoJSON",
         "boundary.geojson",
         {{"boundary",
           wkbUnknown,
           true,
           {{"LINESTRING Z (" + kLine + ")"},
            {polygon},
            {polygon3, "hole"},
            {"POINT Z (1 2 3)"},
            {"LINESTRING Z (" + kLine2 + ")"}}}},
         {{kBreakline, "boundary", 1, false, kLine},
          {kBoundary, "boundary", 2, true, kSquare},
          {kHole, "boundary", 2, true, kInner},
          {kHole, "boundary", 3, true, kRing3},
          {kBreakline, "boundary", 5, false, kLine2}}},
        {"DXF: the entities' own layers, closed polylines as areas",
         "DXF",
         "site.dxf",
         {{"entities",
           wkbUnknown,
           false,
           {{"LINESTRING Z (" + kLine + ")", nullptr, OGRNullFID, "kerbs"},
            {"LINESTRING Z (" + Closing(kRing3) + ")", nullptr, OGRNullFID, "BOUNDARY"},
            {"LINESTRING Z (" + kLine2 + ")", nullptr, OGRNullFID, "kerbs"},
            {"LINESTRING (" + Closing(kSquare) + ")", nullptr, OGRNullFID, "buildings"},
            {"POINT Z (1 2 3)", nullptr, OGRNullFID, "trees"},
            {polygon, nullptr, OGRNullFID, "buildings"}}}},
         {{kBreakline, "kerbs", 1, false, kLine},
          {kBoundary, "BOUNDARY", 1, true, kRing3},
          {kBreakline, "kerbs", 2, false, kLine2},
          {kHole, "buildings", 1, true, kSquare},
          {kHole, "buildings", 2, true, kSquare},
          {kHole, "buildings", 2, true, kInner}}},
    };
}

// Each case is written, read back and compared in a scratch folder of its own. Vertices are
// compared by their bits, so a coordinate rounded on the way out or in fails.
TEST(BreaklineFile, EveryFormatReadsBackBitForBit) {
    for (const FileCase& c : ReadCases()) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        const std::string path = folder.File(c.file);
        WriteDataSet(c.driver, path, c.layers);
        // A copy, since the cases are const and the order may change below.
        std::vector<Want> want = c.want;
        // A folder lists its Shapefiles in GDAL's order: the strings follow it.
        const std::vector<std::string> names = LayerNames(path);
        // The layer's index in GDAL's order. A name that is not found gets the list's length and
        // so sorts last.
        const auto rank = [&names](const Want& w) {
            return std::find(names.begin(), names.end(), w.layer) - names.begin();
        };
        if (std::string(c.driver) == "ESRI Shapefile") {
            // The sort must be stable: strings of one layer share a rank and have to keep the
            // order written. If GDAL lists Boundary before kerbs, the two Boundary rings move to
            // the front with the outer one still first.
            std::stable_sort(want.begin(), want.end(),
                             [&rank](const Want& a, const Want& b) { return rank(a) < rank(b); });
        }
        std::vector<FileString> got;
        // Fatal, so that a refused file shows its message here and not as a mismatch in the number
        // of strings.
        ASSERT_EQ(ErrorOf([&] { got = ReadBreaklineFile(path); }), "(no error)");
        ExpectStrings(got, want);
    }
}

// Every refusal names the file, the layer and the feature, by the format's number.
TEST(BreaklineFile, RefusesWhatMakesNoString) {
    struct Case {
        const char* name;
        const char* driver;
        const char* file;
        std::vector<LayerSpec> layers;
        std::string message;  // FILE stands for the file
    };
    // The vertex counts from 0 here but from 1 in the messages: z_at(1, kNaN) is reported as
    // vertex 2. Both values are captured by copy because the inner lambda outlives this call. The
    // geometry must be a line string.
    const auto z_at = [](int vertex, double z) {
        return [vertex, z](OGRGeometry& g) { g.toLineString()->setZ(vertex, z); };
    };
    // Several rows put a good feature before the bad one, so one bad feature must refuse the whole
    // file and be named by its own number. In the DXF row the bad line is the third entity but the
    // second on "kerbs", hence feature 2. The ring 1 2, 3 4, 1 2 counts as 2 vertices because its
    // closing one is left out.
    const Case cases[] = {
        {"a line without heights",
         "GPKG",
         "site.gpkg",
         {{"kerbs",
           wkbUnknown,
           false,
           {{"LINESTRING Z (" + kLine + ")", nullptr, 2}, {"LINESTRING (1 2, 3 4)", nullptr, 3}}}},
         "line feature 3 of layer \"kerbs\" in \"FILE\" has no heights; a breakline needs Z"},
        {"a DXF line without heights, numbered in its own layer",
         "DXF",
         "site.dxf",
         {{"entities",
           wkbUnknown,
           false,
           {{"LINESTRING Z (" + kLine + ")", nullptr, OGRNullFID, "kerbs"},
            {"LINESTRING Z (" + kLine2 + ")", nullptr, OGRNullFID, "banks"},
            {"LINESTRING (1 2, 3 4)", nullptr, OGRNullFID, "kerbs"}}}},
         "line feature 2 of layer \"kerbs\" in \"FILE\" has no heights; a breakline needs Z"},
        {"a line with one vertex without a height",
         "GPKG",
         "site.gpkg",
         {{"kerbs",
           wkbUnknown,
           false,
           {{"LINESTRING Z (" + kLine + ")", nullptr, 1, "0", z_at(1, kNaN)}}}},
         "line feature 1 of layer \"kerbs\" in \"FILE\" has no height at vertex 2; a breakline "
         "needs Z"},
        {"an infinite height",
         "GPKG",
         "site.gpkg",
         {{"kerbs",
           wkbUnknown,
           false,
           {{"LINESTRING Z (" + kLine + ")", nullptr, 4, "0", z_at(2, HUGE_VAL)}}}},
         "line feature 4 of layer \"kerbs\" in \"FILE\" has a coordinate that is not a finite "
         "number at vertex 3"},
        {"a line of one vertex",
         "GPKG",
         "site.gpkg",
         {{"kerbs", wkbUnknown, false, {{"LINESTRING Z (1 2 3)", nullptr, 1}}}},
         "line feature 1 of layer \"kerbs\" in \"FILE\" has only 1 vertex; a breakline needs 2"},
        {"a ring of two vertices",
         "GPKG",
         "site.gpkg",
         {{"ponds", wkbUnknown, false, {{"POLYGON ((1 2, 3 4, 1 2))", nullptr, 5}}}},
         "polygon feature 5 of layer \"ponds\" in \"FILE\" has a ring of 2 vertices; a boundary "
         "or hole needs 3"},
        {"a kind that is neither boundary nor hole",
         "ESRI Shapefile",
         "ponds.shp",
         {{"ponds",
           wkbPolygon25D,
           true,
           {{"POLYGON Z ((" + Closing(kRing3) + "))", "hole"},
            {"POLYGON Z ((" + Closing(kRing3) + "))", "pond"}}}},
         "polygon feature 2 of layer \"ponds\" in \"FILE\" has kind \"pond\"; a polygon's kind "
         "is boundary or hole"},
        {"an arc",
         "GPKG",
         "site.gpkg",
         {{"arcs", wkbUnknown, false, {{"CIRCULARSTRING Z (0 0 1, 1 1 1, 2 0 1)", nullptr, 1}}}},
         "feature 1 of layer \"arcs\" in \"FILE\" is curved (CIRCULARSTRING); give its arcs as "
         "straight segments"},
        {"points only",
         "GPKG",
         "site.gpkg",
         {{"trees", wkbPoint25D, false, {{"POINT Z (1 2 3)"}}}},
         "the breakline file \"FILE\" holds no line or polygon"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder per case, since many cases use the same file name and must not meet a file
        // left by an earlier one.
        ScratchFolder folder;
        const std::string path = folder.File(c.file);
        WriteDataSet(c.driver, path, c.layers);
        std::string message = c.message;
        // The path is known only at run time. Each message must contain FILE: if find came back
        // empty-handed, replace would throw. Only the first occurrence is replaced.
        message.replace(message.find("FILE"), 4, path);
        EXPECT_EQ(ErrorOf([&] { ReadBreaklineFile(path); }), message);
    }
}

// A file that is no data set is refused with the reason, before GDAL could wait on a pipe.
TEST(BreaklineFile, RefusesFilesThatAreNoDataSet) {
    ScratchFolder folder;
    const std::string text = folder.Write("kerbs.txt", "not a data set\n");
    const std::string pipe = folder.File("kerbs.pipe");
    // Opening a pipe to read waits until someone opens it to write, and nobody does here. A reader
    // that opened the path before checking its type would hang this test, not fail it.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string missing = folder.File("missing.gpkg");
    // The first reason is the system's text for a missing file, the second the reader's own, the
    // third GDAL's, which repeats the path in its own quotes.
    const std::pair<std::string, std::string> cases[] = {
        {missing, "No such file or directory"},
        {pipe, "it is a named pipe, not a data set"},
        {text, "`" + text + "' not recognized as a supported file format."},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ErrorOf([&] { ReadBreaklineFile(path); }),
                  "cannot read the breakline file \"" + path + "\": " + reason);
    }
}

// A file cut off after its first feature is refused with GDAL's reason, not read in part: half
// the breaklines would give a TIN that looks right and is not.
TEST(BreaklineFile, ACutOffFileIsRefusedNotReadInPart) {
    ScratchFolder folder;
    const std::string path = folder.File("kerbs.shp");
    WriteDataSet("ESRI Shapefile", path,
                 {{"kerbs",
                   wkbLineString25D,
                   false,
                   {{"LINESTRING Z (" + kLine + ")"}, {"LINESTRING Z (" + kLine2 + ")"}}}});
    // The file must already be closed by the writer. The record of the second line takes well over
    // 40 bytes (its box, two points and their heights alone are 80), so the cut falls inside it
    // and the first line stays whole. The length in the file's header still gives the full size.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 40);
    // Had the first line been accepted alone, ErrorOf would give "(no error)", which fails the
    // check of the message's start.
    const std::string message = ErrorOf([&] { ReadBreaklineFile(path); });
    EXPECT_TRUE(message.starts_with("cannot read the breakline file \"" + path + "\": ") &&
                message.find(".shp") != std::string::npos)
        << message;
}

}  // namespace
}  // namespace morvex
