// The batch tool's GIS data sets read back through GDAL and compared with the DXF drawing of
// the same run: layer names and geometry types, one feature per drawn polyline, point and
// label, every contour vertex and elevation bit for bit, the fields and the spatial reference;
// in the four formats. Then the failures: a data set that cannot be written fails the run and
// leaves the previous data set and drawing as they were, with no temporary file behind.

#include "gis/gis_export.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "dxf/dxf_test_support.h"
#include "support/batch_process.h"
#include "support/scratch_folder.h"
#include "support/synthetic.h"

namespace morvex {
namespace {

using testing::BatchOptions;
using testing::ReadFile;
using testing::RunBatch;
using testing::ScratchFolder;

// A survey of 300 shots over 300 m, elevations in centimetres with every seventh on a whole
// metre, names P1.. and a few descriptions (one with a letter beyond ASCII, in the Windows code
// page that points files are read in).
std::string SurveyCsv() {
    const auto points = testing::UniformPoints(300, 17, 512000.0, 4123000.0, 300.0, 300.0);
    const char* descriptions[] = {"", "TOP BANK", "B\xF6schung", "kerb"};
    std::string csv;
    for (size_t i = 0; i < points.size(); ++i) {
        double z = std::round(points[i].Z * 100.0) / 100.0;
        if (i % 7 == 0) z = std::round(z);
        char line[160];
        std::snprintf(line, sizeof line, "P%zu,%.3f,%.3f,%.2f,%s\n", i + 1, points[i].X,
                      points[i].Y, z, descriptions[i % 4]);
        csv += line;
    }
    return csv;
}

uint64_t Bits(double value) { return std::bit_cast<uint64_t>(value); }

double Number(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

struct Contour {
    std::string layer;
    double elev = 0.0;
    std::vector<double> xyz;  // x, y, z of each vertex
    auto Key() const { return std::tie(elev, xyz, layer); }
};

struct Label {
    std::string text, layer;
    double x = 0.0, y = 0.0, rotation = 0.0, height = 0.0;
    auto Key() const { return std::tie(x, y, text, rotation, height, layer); }
};

struct SurveyPoint {
    std::string name, desc;
    double x = 0.0, y = 0.0, z = 0.0;
};

// What the DXF drawing holds, in the terms of the GIS layers.
struct Drawing {
    std::vector<Contour> contours;
    std::vector<Label> labels;
    std::vector<std::array<double, 3>> points;
    size_t tin_lines = 0;
};

Drawing ReadDrawing(const std::string& path) {
    Drawing drawing;
    for (const auto& object : testing::ReadObjects(testing::ReadTags(ReadFile(path)))) {
        if (object.section != "ENTITIES") continue;
        const std::string layer = object.Get(8);
        if (object.type == "LWPOLYLINE") {
            Contour& c = drawing.contours.emplace_back();
            c.layer = layer;
            c.elev = Number(object.Get(38));
            const auto xs = object.All(10);
            const auto ys = object.All(20);
            for (size_t i = 0; i < xs.size(); ++i) {
                c.xyz.insert(c.xyz.end(), {Number(xs[i]), Number(ys[i]), c.elev});
            }
        } else if (object.type == "TEXT" && layer == "CONTOUR_TEXT") {
            Label& l = drawing.labels.emplace_back();
            l.text = object.Get(1);
            l.layer = layer;
            l.x = Number(object.Get(11));
            l.y = Number(object.Get(21));
            l.rotation = object.Has(50) ? Number(object.Get(50)) : 0.0;
            l.height = Number(object.Get(40));
        } else if (object.type == "POINT") {
            drawing.points.push_back(
                {Number(object.Get(10)), Number(object.Get(20)), Number(object.Get(30))});
        } else if (object.type == "LINE" && layer == "TIN") {
            ++drawing.tin_lines;
        }
    }
    return drawing;
}

struct DataSetCloser {
    void operator()(GDALDataset* data_set) const { GDALClose(data_set); }
};
using DataSetPtr = std::unique_ptr<GDALDataset, DataSetCloser>;

DataSetPtr OpenVector(const std::string& path) {
    GDALAllRegister();
    return DataSetPtr(GDALDataset::FromHandle(
        GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr)));
}

// One layer of a data set as read back, with its data set kept open.
struct ReadLayer {
    DataSetPtr data_set;
    OGRLayer* layer = nullptr;
};

struct FormatCase {
    const char* name;
    const char* file;  // the --gis argument, inside the scratch folder
    // Where each layer is read: "" for the data set itself (one data set, all layers),
    // otherwise the file of the layer with %s for its name.
    const char* layer_file;
    bool exact_fields;  // real fields hold doubles (not a Shapefile's decimal text)
};

const FormatCase kFormats[] = {
    {"GeoPackage", "site.gpkg", "", true},
    {"Shapefile", "site.shp", "", false},
    {"GeoJSON", "site.geojson", "site-%s.geojson", true},
    {"FlatGeobuf", "site.fgb", "site-%s.fgb", true},
};

ReadLayer OpenLayer(const ScratchFolder& folder, const FormatCase& format, const char* name) {
    ReadLayer read;
    if (std::string(format.layer_file).empty()) {
        read.data_set = OpenVector(folder.File(format.file));
    } else {
        char file[64];
        std::snprintf(file, sizeof file, format.layer_file, name);
        read.data_set = OpenVector(folder.File(file));
    }
    if (read.data_set) read.layer = read.data_set->GetLayerByName(name);
    return read;
}

// Every layer file of every format reads back with what the drawing of the same run holds; in
// the map style too, whose labels and majors are its own.
TEST(GisExport, EveryFormatReadsBackAsTheDrawing) {
    std::vector<std::pair<FormatCase, const char*>> runs;
    for (const FormatCase& format : kFormats) runs.emplace_back(format, "specified");
    runs.emplace_back(kFormats[0], "map");
    for (const auto& [format, style] : runs) {
        SCOPED_TRACE(std::string(format.name) + ", " + style);
        ScratchFolder folder;
        const std::string csv = folder.Write("site.csv", SurveyCsv());
        const auto run = RunBatch({csv, "--tin", "--gis", folder.File(format.file), "--crs",
                                   "EPSG:32611", "--style", style, "--major", "2.5"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("spatial reference"), std::string::npos) << run.err;
        const Drawing drawing = ReadDrawing(folder.File("site.dxf"));
        ASSERT_GT(drawing.contours.size(), 20u);
        ASSERT_GT(drawing.labels.size(), 5u);

        OGRSpatialReference utm;
        utm.importFromEPSG(32611);
        const std::map<std::string, OGRwkbGeometryType> types{{"contours", wkbLineString25D},
                                                              {"points", wkbPoint25D},
                                                              {"labels", wkbPoint},
                                                              {"tin", wkbPolygon25D}};
        for (const auto& [name, type] : types) {
            SCOPED_TRACE(name);
            ReadLayer read = OpenLayer(folder, format, name.c_str());
            ASSERT_NE(read.layer, nullptr);
            EXPECT_EQ(read.layer->GetGeomType(), type);
            const OGRSpatialReference* srs = read.layer->GetSpatialRef();
            ASSERT_NE(srs, nullptr);
            EXPECT_TRUE(srs->IsSame(&utm));
        }
        if (std::string(format.layer_file).empty()) {
            EXPECT_EQ(OpenVector(folder.File(format.file))->GetLayerCount(), 4);
        }

        // Contours: one feature per polyline; vertices and elevations bit for bit. Compared as
        // sorted lists, since a FlatGeobuf file orders its features along its spatial index.
        {
            ReadLayer read = OpenLayer(folder, format, "contours");
            ASSERT_NE(read.layer, nullptr);
            std::vector<Contour> got;
            for (auto& feature : *read.layer) {
                Contour& c = got.emplace_back();
                c.layer = feature->GetFieldAsString("layer");
                c.elev = feature->GetFieldAsDouble("elev");
                EXPECT_EQ(feature->GetFieldAsInteger("major"), c.layer == "MAJOR_CONTOUR" ? 1 : 0);
                const auto* line = feature->GetGeometryRef()->toLineString();
                for (int k = 0; k < line->getNumPoints(); ++k) {
                    c.xyz.insert(c.xyz.end(), {line->getX(k), line->getY(k), line->getZ(k)});
                }
                // The field says the geometry's elevation; bit for bit where it holds a double.
                if (format.exact_fields) {
                    EXPECT_EQ(Bits(c.elev), Bits(line->getZ(0)));
                } else {
                    EXPECT_NEAR(c.elev, line->getZ(0), 1e-9);
                }
                c.elev = line->getZ(0);
            }
            std::vector<Contour> want = drawing.contours;
            const auto by_key = [](const Contour& a, const Contour& b) {
                return a.Key() < b.Key();
            };
            std::sort(got.begin(), got.end(), by_key);
            std::sort(want.begin(), want.end(), by_key);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i].layer, want[i].layer) << i;
                ASSERT_EQ(Bits(got[i].elev), Bits(want[i].elev)) << i;
                ASSERT_EQ(got[i].xyz.size(), want[i].xyz.size()) << i;
                for (size_t k = 0; k < got[i].xyz.size(); ++k) {
                    ASSERT_EQ(Bits(got[i].xyz[k]), Bits(want[i].xyz[k])) << i << " " << k;
                }
            }
        }

        // Points: the file's names, descriptions and elevations at the drawing's points.
        {
            ReadLayer read = OpenLayer(folder, format, "points");
            ASSERT_NE(read.layer, nullptr);
            std::map<std::string, SurveyPoint> got;
            for (auto& feature : *read.layer) {
                const auto* p = feature->GetGeometryRef()->toPoint();
                got[feature->GetFieldAsString("name")] = {feature->GetFieldAsString("name"),
                                                          feature->GetFieldAsString("desc"),
                                                          p->getX(), p->getY(), p->getZ()};
                EXPECT_EQ(feature->GetFieldAsDouble("elev"), p->getZ());
            }
            ASSERT_EQ(got.size(), drawing.points.size());
            EXPECT_EQ(got["P3"].desc, "Böschung");
            EXPECT_EQ(got["P2"].desc, "TOP BANK");
            for (size_t i = 0; i < drawing.points.size(); ++i) {
                const SurveyPoint& p = got["P" + std::to_string(i + 1)];
                EXPECT_EQ(Bits(p.x), Bits(drawing.points[i][0])) << p.name;
                EXPECT_EQ(Bits(p.y), Bits(drawing.points[i][1])) << p.name;
                EXPECT_EQ(Bits(p.z), Bits(drawing.points[i][2])) << p.name;
            }
        }

        // Labels: text, place, rotation in degrees and height as the drawing's texts.
        {
            ReadLayer read = OpenLayer(folder, format, "labels");
            ASSERT_NE(read.layer, nullptr);
            std::vector<Label> got;
            for (auto& feature : *read.layer) {
                const auto* p = feature->GetGeometryRef()->toPoint();
                got.push_back({feature->GetFieldAsString("text"),
                               feature->GetFieldAsString("layer"), p->getX(), p->getY(),
                               feature->GetFieldAsDouble("rotation"),
                               feature->GetFieldAsDouble("height")});
            }
            std::vector<Label> want = drawing.labels;
            const auto by_key = [](const Label& a, const Label& b) { return a.Key() < b.Key(); };
            std::sort(got.begin(), got.end(), by_key);
            std::sort(want.begin(), want.end(), by_key);
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].text, want[i].text);
                EXPECT_EQ(got[i].layer, "CONTOUR_TEXT");
                EXPECT_EQ(Bits(got[i].x), Bits(want[i].x));
                EXPECT_EQ(Bits(got[i].y), Bits(want[i].y));
                if (format.exact_fields) {
                    EXPECT_EQ(Bits(got[i].rotation), Bits(want[i].rotation)) << got[i].text;
                } else {
                    EXPECT_NEAR(got[i].rotation, want[i].rotation, 1e-9);
                }
                EXPECT_EQ(got[i].height, want[i].height);
            }
        }

        // Triangles: one closed ring per triangle drawn, its corners survey points.
        {
            ReadLayer read = OpenLayer(folder, format, "tin");
            ASSERT_NE(read.layer, nullptr);
            std::set<std::array<double, 3>> shots(drawing.points.begin(), drawing.points.end());
            size_t triangles = 0;
            for (auto& feature : *read.layer) {
                ++triangles;
                const auto* ring = feature->GetGeometryRef()->toPolygon()->getExteriorRing();
                ASSERT_EQ(ring->getNumPoints(), 4);
                EXPECT_TRUE(ring->get_IsClosed());
                for (int k = 0; k < 3; ++k) {
                    EXPECT_TRUE(shots.count({ring->getX(k), ring->getY(k), ring->getZ(k)}));
                }
            }
            EXPECT_EQ(3 * triangles, drawing.tin_lines);
        }
    }
}

// A run with strings, made by hand: twelve entries, the last two vertices added after the ten
// survey points, as the triangulation adds them where breaklines cross.
struct StringsRun {
    PointStore points;
    TinState tin;
    std::vector<ContourPolyline> polylines;
    Strings strings;
    std::string points_file;

    explicit StringsRun(const ScratchFolder& folder) {
        for (int i = 1; i <= 12; ++i) {
            // Doubles that need all 17 digits, so that GeoJSON's text is put to the test.
            points.Append("P" + std::to_string(i),
                          {512000.0 + i * 17.123456789012345, 4123000.0 + i * i * 3.3333333333333,
                           100.0 + i / 7.0},
                          "");
            if (i == 10) points.SetPointCount(10);
        }
        const auto add = [this](CodeKind kind, const char* code, std::vector<int32_t> entries,
                                bool closed) {
            strings.List.push_back({kind, code, std::move(entries), closed, 0});
        };
        add(CodeKind::kBreakline, "KERB1", {1, 2, 3}, false);
        add(CodeKind::kBoundary, "BDY", {4, 5, 6, 7}, true);
        add(CodeKind::kBreakline, "bank", {8, 9, 10}, true);
        add(CodeKind::kHole, "POND", {11, 12, 3}, true);
        add(CodeKind::kBreakline, "KERB22", {12, 1}, false);
        points_file = folder.Write("site.csv", "the points of the run\n");
    }

    RunResults Results(const Strings* with) const {
        RunResults results{points, tin, polylines, 5.0, 1.0, false, points_file, ""};
        results.strings = with;
        return results;
    }
};

// The strings' layers of every format: one feature per string in the strings' order, each
// vertex its store entry's bits, a closed breakline and every ring with the first vertex again,
// the kind and code fields; a rerun replaces them, a Shapefile folder with them included.
TEST(GisExport, StringsReadBackAsBreaklinesAndBoundaries) {
    for (const FormatCase& format : kFormats) {
        SCOPED_TRACE(format.name);
        ScratchFolder folder;
        const StringsRun run(folder);
        gis::GisExport data_set(folder.File(format.file), {"EPSG:32611", false, true});
        ASSERT_NO_THROW(data_set.Write(run.Results(&run.strings)));
        ASSERT_NO_THROW(data_set.Write(run.Results(&run.strings)));
        if (std::string(format.layer_file).empty()) {
            EXPECT_EQ(OpenVector(folder.File(format.file))->GetLayerCount(), 5);
        }

        struct Read {
            std::string code, kind;
            std::vector<std::array<double, 3>> vertices;
            auto Key() const { return std::tie(code, kind); }
        };
        const auto read_layer = [&](const char* name, OGRwkbGeometryType type) {
            std::vector<Read> features;
            ReadLayer read = OpenLayer(folder, format, name);
            EXPECT_NE(read.layer, nullptr) << name;
            if (read.layer == nullptr) return features;
            EXPECT_EQ(read.layer->GetGeomType(), type) << name;
            for (auto& feature : *read.layer) {
                Read& f = features.emplace_back();
                f.code = feature->GetFieldAsString("code");
                if (feature->GetFieldIndex("kind") >= 0) f.kind = feature->GetFieldAsString("kind");
                const OGRGeometry* geometry = feature->GetGeometryRef();
                const OGRSimpleCurve* curve =
                    wkbFlatten(geometry->getGeometryType()) == wkbPolygon
                        ? geometry->toPolygon()->getExteriorRing()
                        : static_cast<const OGRSimpleCurve*>(geometry->toLineString());
                for (int k = 0; k < curve->getNumPoints(); ++k) {
                    f.vertices.push_back({curve->getX(k), curve->getY(k), curve->getZ(k)});
                }
            }
            // A FlatGeobuf file orders its features along its spatial index.
            if (std::string(format.name) == "FlatGeobuf") {
                std::sort(features.begin(), features.end(),
                          [](const Read& a, const Read& b) { return a.Key() < b.Key(); });
            }
            return features;
        };
        std::vector<Read> want_lines, want_areas;
        for (const PointString& string : run.strings.List) {
            const bool line = string.Kind == CodeKind::kBreakline;
            Read& w = (line ? want_lines : want_areas).emplace_back();
            w.code = string.Code;
            if (!line) w.kind = string.Kind == CodeKind::kBoundary ? "boundary" : "hole";
            std::vector<int32_t> entries = string.Points;
            if (string.Closed) entries.push_back(entries.front());
            for (const int32_t e : entries) {
                w.vertices.push_back({run.points[e].X, run.points[e].Y, run.points[e].Z});
            }
            // A Shapefile's outer rings go clockwise by the format's rule: GDAL turns a
            // counter-clockwise one round, from the same first vertex.
            double area = 0.0;
            for (size_t k = 0; k + 1 < w.vertices.size(); ++k) {
                area += w.vertices[k][0] * w.vertices[k + 1][1] -
                        w.vertices[k + 1][0] * w.vertices[k][1];
            }
            if (!line && area > 0.0 && std::string(format.name) == "Shapefile") {
                std::reverse(w.vertices.begin(), w.vertices.end());
            }
        }
        if (std::string(format.name) == "FlatGeobuf") {
            for (auto* want : {&want_lines, &want_areas}) {
                std::sort(want->begin(), want->end(),
                          [](const Read& a, const Read& b) { return a.Key() < b.Key(); });
            }
        }
        const std::pair<const char*, OGRwkbGeometryType> layers[] = {
            {"breaklines", wkbLineString25D}, {"boundaries", wkbPolygon25D}};
        for (const auto& [name, type] : layers) {
            SCOPED_TRACE(name);
            const std::vector<Read> got = read_layer(name, type);
            const std::vector<Read>& want = type == wkbPolygon25D ? want_areas : want_lines;
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < got.size(); ++i) {
                SCOPED_TRACE(want[i].code);
                EXPECT_EQ(got[i].code, want[i].code);
                EXPECT_EQ(got[i].kind, want[i].kind);
                ASSERT_EQ(got[i].vertices.size(), want[i].vertices.size());
                for (size_t k = 0; k < want[i].vertices.size(); ++k) {
                    for (int c = 0; c < 3; ++c) {
                        EXPECT_EQ(Bits(got[i].vertices[k][c]), Bits(want[i].vertices[k][c]))
                            << "vertex " << k << " coordinate " << c;
                    }
                }
            }
        }
    }
}

// No strings, or an empty list: the data set is as without them, and the check counts the
// strings' files only when the run may have some.
TEST(GisExport, NoStringsNoStringLayers) {
    ScratchFolder folder;
    const StringsRun run(folder);
    const Strings none;
    for (const Strings* strings : {static_cast<const Strings*>(nullptr), &none}) {
        SCOPED_TRACE(strings == nullptr ? "nullptr" : "empty");
        gis::GisExport gpkg(folder.File("site.gpkg"), {});
        ASSERT_NO_THROW(gpkg.Write(run.Results(strings)));
        EXPECT_EQ(OpenVector(folder.File("site.gpkg"))->GetLayerCount(), 3);
        gis::GisExport json(folder.File("site.geojson"), {"", false, true});
        ASSERT_NO_THROW(json.Write(run.Results(strings)));
        EXPECT_FALSE(std::filesystem::exists(folder.File("site-breaklines.geojson")));
        EXPECT_FALSE(std::filesystem::exists(folder.File("site-boundaries.geojson")));
    }
    const auto targets = [&folder](bool strings) {
        return gis::GisExport(folder.File("site.geojson"), {"", false, strings}).Targets().size();
    };
    EXPECT_EQ(targets(false), 3u);
    EXPECT_EQ(targets(true), 5u);
}

// Without --crs the layers have no spatial reference and the tool says so once; without --tin
// there are three layers.
TEST(GisExport, NoSpatialReferenceUnlessGivenAndTinOnlyWhenAsked) {
    ScratchFolder folder;
    const std::string csv = folder.Write("site.csv", SurveyCsv());
    const auto run = RunBatch({csv, "--gis", folder.File("site.gpkg")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "the GIS data set \"" + folder.File("site.gpkg") +
                           "\" gets no spatial reference (give one with --crs, for example --crs "
                           "EPSG:32611)\n");
    const DataSetPtr data_set = OpenVector(folder.File("site.gpkg"));
    ASSERT_TRUE(data_set);
    ASSERT_EQ(data_set->GetLayerCount(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(data_set->GetLayer(i)->GetName());
        // A GeoPackage layer always names a reference: the undefined Cartesian one, not the
        // undefined geographic one that would make a GIS take eastings for degrees.
        const OGRSpatialReference* srs = data_set->GetLayer(i)->GetSpatialRef();
        ASSERT_NE(srs, nullptr);
        EXPECT_STREQ(srs->GetName(), "Undefined Cartesian SRS");
        EXPECT_FALSE(srs->IsGeographic());
    }
    // The other formats with a reference of their own hold none (GeoJSON has none to hold: its
    // readers take WGS 84 by the format's rule).
    for (const char* file : {"site.shp", "site.fgb"}) {
        SCOPED_TRACE(file);
        ASSERT_EQ(RunBatch({csv, "--gis", folder.File(file)}).status, 0);
        const std::string layer_file =
            std::string(file) == "site.shp" ? folder.File(file) : folder.File("site-points.fgb");
        const DataSetPtr other = OpenVector(layer_file);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->GetLayerByName("points")->GetSpatialRef(), nullptr);
    }
}

// A rerun replaces the data set whole: the GeoPackage file, the Shapefile folder (swapped for
// the new one), and nothing temporary is left beside them.
TEST(GisExport, RerunReplacesTheDataSet) {
    for (const char* file : {"site.gpkg", "site.shp"}) {
        SCOPED_TRACE(file);
        ScratchFolder folder;
        const std::string csv = folder.Write("site.csv", SurveyCsv());
        ASSERT_EQ(RunBatch({csv, "--gis", folder.File(file), "--crs", "EPSG:32611"}).status, 0);
        const auto run =
            RunBatch({csv, "--tin", "--gis", folder.File(file), "--crs", "EPSG:32611"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(OpenVector(folder.File(file))->GetLayerCount(), 4);
        const std::vector<std::string> want{"site.bak", "site.csv", "site.dxf", file};
        EXPECT_EQ(folder.Entries(), want);
    }
}

// A failed export fails the run before the drawing is kept: the previous data set and drawing
// stay as they were and no partial or temporary file is left.
TEST(GisExport, FailedExportReplacesNothing) {
    struct Case {
        const char* name;
        const char* file;        // --gis, inside the folder
        rlim_t file_size_limit;  // 0: none
        const char* prepare;     // what stands in the folder before the run
        const char* message;     // part of the error
    };
    const Case cases[] = {
        {"GeoPackage past the size limit", "site.gpkg", 8 * 1024, "gpkg", "cannot"},
        {"Shapefile past the size limit", "site.shp", 8 * 1024, "shp", "cannot"},
        {"GeoJSON past the size limit", "site.geojson", 8 * 1024, "geojson", "cannot"},
        {"FlatGeobuf past the size limit", "site.fgb", 8 * 1024, "", "cannot"},
        {"missing folder", "missing/site.gpkg", 0, "", "missing\" does not exist"},
        {"a folder where the GeoPackage goes", "site.gpkg", 0, "gpkg-folder", "is a folder"},
        {"Shapefile folder with other files", "site.shp", 0, "shp-foreign",
         "holds \"notes.txt\", which is not a layer of the data set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        const std::string csv = folder.Write("site.csv", SurveyCsv());
        folder.Write("site.dxf", "the previous drawing\n");
        const std::string prepare = c.prepare;
        if (prepare == "gpkg") folder.Write("site.gpkg", "the previous data set\n");
        if (prepare == "geojson") folder.Write("site-points.geojson", "the previous points\n");
        if (prepare == "shp" || prepare == "shp-foreign" || prepare == "gpkg-folder") {
            std::filesystem::create_directory(
                folder.File(prepare == "gpkg-folder" ? "site.gpkg" : "site.shp"));
        }
        if (prepare == "shp") folder.Write("site.shp/points.dbf", "the previous table\n");
        if (prepare == "shp-foreign") folder.Write("site.shp/notes.txt", "keep me\n");
        const auto before = folder.Entries();

        BatchOptions options;
        options.args = {csv, "--gis", folder.File(c.file), "--crs", "EPSG:32611"};
        if (c.file_size_limit != 0) options.file_size_limit = c.file_size_limit;
        const auto run = RunBatch(options);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("cannot write the GIS data set \"" + folder.File(c.file) + "\": "),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("Finished"), std::string::npos);

        EXPECT_EQ(folder.Entries(), before);
        EXPECT_EQ(ReadFile(folder.File("site.dxf")), "the previous drawing\n");
        if (prepare == "gpkg") {
            EXPECT_EQ(ReadFile(folder.File("site.gpkg")), "the previous data set\n");
        }
        if (prepare == "geojson") {
            EXPECT_EQ(ReadFile(folder.File("site-points.geojson")), "the previous points\n");
        }
        if (prepare == "shp") {
            EXPECT_EQ(ReadFile(folder.File("site.shp/points.dbf")), "the previous table\n");
        }
        if (prepare == "shp-foreign") {
            EXPECT_EQ(ReadFile(folder.File("site.shp/notes.txt")), "keep me\n");
        }
    }
}

// A folder the user may not write to: the export is refused by the system, reported, and
// nothing appears in the folder.
TEST(GisExport, UnwritableFolderIsReportedAndLeavesNothing) {
    BatchOptions options;
    if (::geteuid() == 0) {
        const std::string why = testing::CannotDropPrivileges();
        if (!why.empty()) GTEST_SKIP() << why;
        options.user = testing::kNobody;
    }
    ScratchFolder folder;
    const std::string csv = folder.Write("site.csv", SurveyCsv());
    std::filesystem::create_directory(folder.File("out"));
    ::chmod(folder.File("out").c_str(), 0555);
    options.args = {csv, "-o", folder.File("site.dxf"), "--gis", folder.File("out/site.gpkg")};
    const auto run = RunBatch(options);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(
        run.err.find("cannot write the GIS data set \"" + folder.File("out/site.gpkg") + "\": "),
        std::string::npos)
        << run.err;
    EXPECT_TRUE(std::filesystem::is_empty(folder.File("out")));
    EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"out", "site.csv"}));
}

// A drawing that cannot be saved fails the run after the data set was written: the data set is
// then not put in place either, so the two never disagree.
TEST(GisExport, DrawingThatCannotBeSavedKeepsTheDataSetOut) {
    ScratchFolder folder;
    const std::string csv = folder.Write("site.csv", SurveyCsv());
    const auto run = RunBatch({csv, "-o", folder.File("missing/site.dxf"), "--gis",
                               folder.File("site.gpkg"), "--crs", "EPSG:32611"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot save the drawing"), std::string::npos) << run.err;
    EXPECT_EQ(folder.Entries(), std::vector<std::string>{"site.csv"});
}

// Options refused before any work: no drawing is written.
TEST(GisExport, RefusedOptionsWriteNothing) {
    struct Case {
        std::vector<std::string> args;  // after the points file
        const char* message;
    };
    const Case cases[] = {
        {{"--gis", "site.kml"},
         "must end in .gpkg (GeoPackage), .shp (a Shapefile folder), "
         ".geojson or .fgb"},
        {{"--gis", "site.gpkg", "--crs", "EPSG:99999999"}, "spatial reference \"EPSG:99999999\""},
        {{"--gis", "site.gpkg", "--crs", "https://example.invalid/crs"},
         "spatial reference \"https://example.invalid/crs\""},
        {{"--crs", "EPSG:32611"}, "--crs requires --gis"},
        {{"--gis", "site.gpkg", "--dump", "tin"}, "excludes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        ScratchFolder folder;
        const std::string csv = folder.Write("site.csv", SurveyCsv());
        std::vector<std::string> args{csv};
        for (const std::string& arg : c.args) {
            args.push_back(arg.starts_with("site.") ? folder.File(arg) : arg);
        }
        const auto run = RunBatch(args);
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(folder.Entries(), std::vector<std::string>{"site.csv"});
    }
}

}  // namespace
}  // namespace morvex
