#pragma once

// The features of a GeoPackage written as rows through SQLite, into the tables GDAL made.
//
// GDAL's driver writes a feature in some 2 microseconds and then spends 10-20 more on the
// layer's spatial index, entry by entry (see gis/sqlite_rtree.h); a GeoPackage of a million
// points took several times the rest of the run. So GDAL makes the data set with every layer
// empty (its tables, fields, spatial reference, spatial index, triggers and the registers of
// contents and extensions, all as it always makes them), and the rows are written here: each
// feature as GDAL encodes it (the GeoPackage geometry header with the layer's srs_id and, but
// for points, the envelope with Z for 3-D geometries, then ISO WKB, little-endian), fids 1..n
// in the layer's order, then each layer's index packed in one pass, its feature count and its
// extent, as GDAL would have left them. The layer's triggers are dropped while its rows go in
// (they call functions that only GDAL's connection defines, and would update the count and the
// index row by row) and created again from their own text after.
//
// The file is a temporary of the run's commit (files/output_commit.h), so it is written without
// a journal and without waiting for the disk: a failure or a crash leaves a temporary that is
// removed, never a data set in place; the commit flushes the file before it renames it.

#include <string>
#include <vector>

#include "gis/gis_layers.h"

namespace morvex::gis {

// A failure of SQLite, with its message.
struct SqliteFailure {
    std::string reason;
};

// Fills the empty layers of the GeoPackage at `path`, each table named by its layer's spec,
// with their features. `undefined_cartesian`: the layers have no spatial reference, and their
// columns and contents are marked with the undefined Cartesian one (srs_id -1) instead of the
// undefined geographic one GDAL gives them (the geometries' headers keep GDAL's srs_id). Throws
// SqliteFailure `cannot fill layer "points": REASON` (or naming the data set).
void FillGeoPackage(const std::string& path, const std::vector<const LayerFeatures*>& layers,
                    bool undefined_cartesian);

}  // namespace morvex::gis
