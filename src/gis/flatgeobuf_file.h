#pragma once

// A layer written as a FlatGeobuf file with its spatial index, byte for byte as GDAL's driver
// writes it, in a fraction of its time and memory.
//
// A FlatGeobuf file is the magic bytes, the header (a size-prefixed flatbuffer: the layer's
// name, extent, geometry type, columns, feature count and reference), a packed Hilbert R-tree
// of the features' boxes, and the features, each a size-prefixed flatbuffer of its geometry
// (x and y interleaved, z apart) and its properties (each field's column number and value,
// little-endian), in the order of the tree's leaves. GDAL's driver writes every feature to a
// temporary file first, keeps some 90 bytes a feature for the sort and reads them back through
// a buffer of up to 100 MB: a million points cost 4 s and 200 MB more than the rest of the run.
//
// Here the features are read from the run's lists instead: twice in their order, for the
// extent and for GDAL's Hilbert key of each box's centre (sorted by the same std::sort on the
// same keys, so that the order is GDAL's, ties and all), then once in the sorted order, each
// encoded and written after the tree while its leaf (its box and offset) goes to the tree's
// end; the nodes above the leaves, known only then, are written last, after the header. The
// flatbuffers are built by the flatbuffers library in the order GDAL's generated code builds
// them, so that their bytes are the same. 8 bytes a feature, and the tree above its leaves (a
// fifteenth of the features, 40 bytes each), stay in memory.

#include <cstdint>
#include <optional>
#include <string>

#include "gis/gis_layers.h"

namespace morvex::gis {

// The spatial reference as the header holds it (GDAL's driver takes these from its reference).
struct FlatGeobufCrs {
    std::string org;  // the authority ("EPSG"); empty: none
    int32_t code = 0;
    std::string name;
    std::string wkt;  // WKT2; empty: none
};

struct FlatGeobufFailure {
    std::string reason;
};

// Writes `layer` to a new file at `path` (created or truncated). A feature without a vertex is
// left out, as GDAL leaves it out. Throws FlatGeobufFailure.
void WriteFlatGeobuf(const std::string& path, const LayerFeatures& layer,
                     const std::optional<FlatGeobufCrs>& crs);

}  // namespace morvex::gis
