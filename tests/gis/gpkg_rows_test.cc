// The GeoPackage whose rows the export writes through SQLite, against the one GDAL's own driver
// writes of the same features, feature by feature (the literal way, with its own spatial index):
// every table alike to the bit (fids, the geometries' bytes, every field, the index's entries,
// the registers of contents with their extents, of geometry columns, extensions and feature
// counts, the schema with its triggers). Then the data set as a GIS uses it: SQLite's check of
// each index, and GDAL's edits (moves, deletes, inserts) kept in the index as in its own.

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>
#include <sqlite3.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/batch_process.h"
#include "support/scratch_folder.h"
#include "support/synthetic.h"

namespace morvex {
namespace {

using testing::RunBatch;
using testing::ScratchFolder;

struct DataSetCloser {
    void operator()(GDALDataset* data_set) const { GDALClose(data_set); }
};
using DataSetPtr = std::unique_ptr<GDALDataset, DataSetCloser>;

DataSetPtr Open(const std::string& path, bool update = false) {
    GDALAllRegister();
    return DataSetPtr(GDALDataset::FromHandle(GDALOpenEx(
        path.c_str(), GDAL_OF_VECTOR | (update ? GDAL_OF_UPDATE : 0), nullptr, nullptr, nullptr)));
}

// A survey with names, descriptions (some empty) and elevations in centimetres.
std::string SurveyCsv(size_t count) {
    const auto points = testing::UniformPoints(count, 29, 512000.0, 4123000.0, 400.0, 300.0);
    const char* descriptions[] = {"", "TOP BANK", "kerb"};
    std::string csv;
    for (size_t i = 0; i < points.size(); ++i) {
        char line[160];
        std::snprintf(line, sizeof line, "P%zu,%.3f,%.3f,%.2f,%s\n", i + 1, points[i].X,
                      points[i].Y, std::round(points[i].Z * 100.0) / 100.0, descriptions[i % 3]);
        csv += line;
    }
    return csv;
}

// The literal writer: each layer of `source` created again in `target` through GDAL's driver,
// with the same fields, reference and geometry type, and every feature written as the
// driver writes it, fid kept. `undefined_cartesian`: the layers get no reference and are then
// marked as the export marks them.
void WriteWithGdal(const std::string& source, const std::string& target, bool undefined_cartesian) {
    DataSetPtr in = Open(source);
    ASSERT_TRUE(in);
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GPKG");
    DataSetPtr out(driver->Create(target.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->StartTransaction(), OGRERR_NONE);
    for (int l = 0; l < in->GetLayerCount(); ++l) {
        OGRLayer* from = in->GetLayer(l);
        OGRLayer* to =
            out->CreateLayer(from->GetName(), undefined_cartesian ? nullptr : from->GetSpatialRef(),
                             from->GetGeomType(), nullptr);
        ASSERT_NE(to, nullptr);
        OGRFeatureDefn* defn = from->GetLayerDefn();
        for (int f = 0; f < defn->GetFieldCount(); ++f) {
            ASSERT_EQ(to->CreateField(defn->GetFieldDefn(f)), OGRERR_NONE);
        }
        for (auto& feature : *from) {
            OGRFeature copy(to->GetLayerDefn());
            ASSERT_EQ(copy.SetFrom(feature.get()), OGRERR_NONE);
            copy.SetFID(feature->GetFID());
            ASSERT_EQ(to->CreateFeature(&copy), OGRERR_NONE);
        }
    }
    ASSERT_EQ(out->CommitTransaction(), OGRERR_NONE);
    out.reset();
    if (undefined_cartesian) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(target.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db,
                               "UPDATE gpkg_geometry_columns SET srs_id = -1; "
                               "UPDATE gpkg_contents SET srs_id = -1",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
}

// Every row of a query, each value as its type and its exact bytes.
std::vector<std::string> Rows(sqlite3* db, const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db);
    while (sqlite3_step(statement) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(statement); ++c) {
            const int type = sqlite3_column_type(statement, c);
            row += "|" + std::to_string(type) + ":";
            if (type == SQLITE_INTEGER) {
                row += std::to_string(sqlite3_column_int64(statement, c));
            } else if (type == SQLITE_FLOAT) {
                row += std::to_string(std::bit_cast<uint64_t>(sqlite3_column_double(statement, c)));
            } else if (type != SQLITE_NULL) {
                const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, c));
                row.append(bytes, static_cast<size_t>(sqlite3_column_bytes(statement, c)));
            }
        }
        rows.push_back(row);
    }
    sqlite3_finalize(statement);
    return rows;
}

std::string Text(sqlite3* db, const std::string& sql) {
    const auto rows = Rows(db, sql);
    return rows.empty() ? "" : rows[0].substr(rows[0].find(':') + 1);
}

// What a GeoPackage holds, query by query, but the times of change.
std::vector<std::pair<std::string, std::vector<std::string>>> Contents(const std::string& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::vector<std::string> queries{
        "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name",
        "SELECT table_name, data_type, identifier, description, min_x, min_y, max_x, max_y, "
        "srs_id FROM gpkg_contents ORDER BY table_name",
        "SELECT * FROM gpkg_geometry_columns ORDER BY table_name",
        "SELECT * FROM gpkg_extensions ORDER BY table_name",
        "SELECT * FROM gpkg_ogr_contents ORDER BY table_name",
        "SELECT * FROM gpkg_spatial_ref_sys ORDER BY srs_id",
        "SELECT * FROM sqlite_sequence ORDER BY name",
        "PRAGMA application_id",
        "PRAGMA user_version"};
    for (const std::string& row : Rows(db, "SELECT table_name FROM gpkg_contents")) {
        const std::string table = row.substr(row.find(':') + 1);
        queries.push_back("SELECT * FROM \"" + table + "\" ORDER BY fid");
        queries.push_back("SELECT * FROM \"rtree_" + table + "_geom\" ORDER BY id");
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> contents;
    for (const std::string& query : queries) contents.emplace_back(query, Rows(db, query));
    sqlite3_close(db);
    return contents;
}

void ExpectIndexesPassSqlitesCheck(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    for (const std::string& row : Rows(db, "SELECT table_name FROM gpkg_contents")) {
        const std::string table = row.substr(row.find(':') + 1);
        EXPECT_EQ(Text(db, "SELECT rtreecheck('rtree_" + table + "_geom')"), "ok") << table;
    }
    sqlite3_close(db);
}

// Runs of the batch tool: every layer of a survey with and without a reference, the map style,
// the coded sample's breaklines and boundaries, and a survey of 20,000 points (indexes of three
// levels).
TEST(GeoPackageRows, TheDataSetIsWhatGdalsOwnDriverWrites) {
    struct Case {
        const char* name;
        size_t points;  // of a survey made here; 0: the coded sample
        std::vector<std::string> args;
        bool undefined_cartesian;
    };
    const std::string data = std::string(MORVEX_SOURCE_DIR) + "/data/";
    const Case cases[] = {
        {"with a reference", 400, {"--tin", "--crs", "EPSG:32611"}, false},
        {"without", 400, {"--tin"}, true},
        {"map style", 400, {"--style", "map", "--crs", "EPSG:32611"}, false},
        {"strings", 0, {"--codes", data + "SampleG-codes.csv"}, true},
        {"20,000 points", 20000, {"--interval", "0.5", "--crs", "EPSG:32611"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        const std::string csv = c.points > 0 ? folder.Write("site.csv", SurveyCsv(c.points))
                                             : data + "SampleG-coded.csv";
        std::vector<std::string> args{csv, "-o", folder.File("site.dxf"), "--gis",
                                      folder.File("site.gpkg")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = RunBatch(args);
        ASSERT_EQ(run.status, 0) << run.err;
        WriteWithGdal(folder.File("site.gpkg"), folder.File("gdal.gpkg"), c.undefined_cartesian);

        const auto ours = Contents(folder.File("site.gpkg"));
        const auto gdal = Contents(folder.File("gdal.gpkg"));
        ASSERT_EQ(ours.size(), gdal.size());
        for (size_t q = 0; q < ours.size(); ++q) {
            SCOPED_TRACE(ours[q].first);
            if (ours[q].first.find("\"points\"") != std::string::npos) {
                EXPECT_GE(ours[q].second.size(), std::max<size_t>(c.points, 1));
            }
            ASSERT_EQ(ours[q].second.size(), gdal[q].second.size());
            for (size_t r = 0; r < ours[q].second.size(); ++r) {
                ASSERT_EQ(ours[q].second[r], gdal[q].second[r]) << "row " << r;
            }
        }
        ExpectIndexesPassSqlitesCheck(folder.File("site.gpkg"));
    }
}

// The fids of each feature a window finds, through the layer's spatial index.
std::vector<GIntBig> Found(OGRLayer* layer, double x0, double y0, double x1, double y1) {
    layer->SetSpatialFilterRect(x0, y0, x1, y1);
    std::vector<GIntBig> fids;
    for (auto& feature : *layer) fids.push_back(feature->GetFID());
    layer->SetSpatialFilter(nullptr);
    std::sort(fids.begin(), fids.end());
    return fids;
}

// GDAL edits the data set as its own: a point moved, one deleted and one added, a triangle
// deleted; the indexes follow (SQLite's check passes, a window finds what GDAL's own data set
// finds after the same edits).
TEST(GeoPackageRows, GdalEditsTheDataSetAndItsIndex) {
    ScratchFolder folder;
    const std::string csv = folder.Write("site.csv", SurveyCsv(3000));
    const auto run = RunBatch({csv, "--tin", "--gis", folder.File("site.gpkg")});
    ASSERT_EQ(run.status, 0) << run.err;
    WriteWithGdal(folder.File("site.gpkg"), folder.File("gdal.gpkg"), true);
    for (const char* file : {"site.gpkg", "gdal.gpkg"}) {
        SCOPED_TRACE(file);
        DataSetPtr data_set = Open(folder.File(file), true);
        ASSERT_TRUE(data_set);
        OGRLayer* points = data_set->GetLayerByName("points");
        ASSERT_NE(points, nullptr);
        std::unique_ptr<OGRFeature> moved(points->GetFeature(10));
        ASSERT_TRUE(moved);
        moved->SetGeometryDirectly(new OGRPoint(511000.0, 4122000.0, 1.0));
        EXPECT_EQ(points->SetFeature(moved.get()), OGRERR_NONE);
        EXPECT_EQ(points->DeleteFeature(20), OGRERR_NONE);
        OGRFeature added(points->GetLayerDefn());
        added.SetField("name", "NEW");
        added.SetGeometryDirectly(new OGRPoint(513500.0, 4124500.0, 2.0));
        EXPECT_EQ(points->CreateFeature(&added), OGRERR_NONE);
        OGRLayer* tin = data_set->GetLayerByName("tin");
        ASSERT_NE(tin, nullptr);
        EXPECT_EQ(tin->DeleteFeature(5), OGRERR_NONE);
    }
    ExpectIndexesPassSqlitesCheck(folder.File("site.gpkg"));

    DataSetPtr ours = Open(folder.File("site.gpkg"));
    DataSetPtr gdal = Open(folder.File("gdal.gpkg"));
    const double windows[][4] = {{510900, 4121900, 511100, 4122100},
                                 {513400, 4124400, 513600, 4124600},
                                 {512050, 4123050, 512200, 4123120},
                                 {512000, 4123000, 512400, 4123300}};
    for (const char* name : {"points", "tin", "contours", "labels"}) {
        for (const auto& w : windows) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(w[0]) + " " +
                         std::to_string(w[1]));
            const auto found = Found(ours->GetLayerByName(name), w[0], w[1], w[2], w[3]);
            EXPECT_EQ(found, Found(gdal->GetLayerByName(name), w[0], w[1], w[2], w[3]));
        }
    }
    EXPECT_EQ(Found(ours->GetLayerByName("points"), 510900, 4121900, 511100, 4122100),
              std::vector<GIntBig>{10});
    EXPECT_EQ(ours->GetLayerByName("points")->GetFeatureCount(), 3000);
}

}  // namespace
}  // namespace morvex
