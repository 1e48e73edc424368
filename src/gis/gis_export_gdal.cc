// The GIS export through GDAL/OGR. See gis_export.h for the formats and the replacing rules.
//
// Every format's features come from gis_layers.h. GDAL's drivers write GeoJSON and a
// Shapefile's lines and polygons. The rest is written here as GDAL's drivers would write it, in
// a fraction of their time and memory: GDAL makes a GeoPackage and a Shapefile's points layers
// empty and gis/gpkg_rows.h (rows and spatial indexes, through SQLite) and
// gis/shapefile_points.h (records) fill them; gis/flatgeobuf_file.h writes a FlatGeobuf file
// whole.
//
// GDAL's failures are caught for the length of each export (gis/gdal_support.h) and every
// failing call is turned into morvex::Error with GDAL's message.
//
// Numbers: the formats that hold doubles in binary (GeoPackage, FlatGeobuf, the Shapefile's
// geometries) keep every value as computed; GeoJSON is written with 17 significant digits, which
// reads back to the same double. A Shapefile's real fields are decimal text in its table (15
// digits after the point), as the format has it.

#include <fcntl.h>
#include <gdal_priv.h>
#include <ogr_feature.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cad/dxf/drawing_file.h"
#include "files/output_commit.h"
#include "gis/flatgeobuf_file.h"
#include "gis/gdal_support.h"
#include "gis/gis_export.h"
#include "gis/gpkg_rows.h"
#include "gis/shapefile_points.h"
#include "util/error.h"
#include "util/numbers.h"

namespace morvex::gis {
namespace {

namespace fs = std::filesystem;

// The extensions of a Shapefile layer's files that the export writes, and the sidecars other
// programs add beside them (spatial indexes, metadata).
constexpr const char* kShapefileExtensions[] = {".shp", ".shx", ".dbf", ".prj", ".cpg"};
constexpr const char* kShapefileFiles[] = {".shp", ".shx", ".dbf", ".prj",    ".cpg",
                                           ".qix", ".sbn", ".sbx", ".shp.xml"};
constexpr const char* kLayerNames[] = {kContoursLayer, kPointsLayer,     kLabelsLayer,
                                       kTinLayer,      kBreaklinesLayer, kBoundariesLayer};

// Whether an entry of a Shapefile folder belongs to one of the layers (contours.shp, tin.prj,
// points.qix, ...), ASCII case ignored.
bool IsLayerFile(std::string_view entry) {
    std::string name(entry);
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const char* layer : kLayerNames) {
        for (const char* extension : kShapefileFiles) {
            if (name == std::string(layer) + extension) return true;
        }
    }
    return false;
}

// The files the export may leave in a new Shapefile folder, for a signal to remove with it.
std::vector<std::string> ShapefileEntries() {
    std::vector<std::string> entries;
    for (const char* layer : kLayerNames) {
        for (const char* extension : kShapefileExtensions) {
            entries.push_back(std::string(layer) + extension);
        }
    }
    return entries;
}

OGRwkbGeometryType GeometryTypeOf(const LayerSpec& spec) {
    switch (spec.kind) {
        case GeometryKind::kPoint:
            return spec.has_z ? wkbPoint25D : wkbPoint;
        case GeometryKind::kLineString:
            return spec.has_z ? wkbLineString25D : wkbLineString;
        case GeometryKind::kPolygon:
            break;
    }
    return spec.has_z ? wkbPolygon25D : wkbPolygon;
}

OGRFieldType FieldTypeOf(FieldType type) {
    switch (type) {
        case FieldType::kReal:
            return OFTReal;
        case FieldType::kInteger:
            return OFTInteger;
        case FieldType::kString:
            break;
    }
    return OFTString;
}

// The vertices of a feature as a line or ring: x, y and, for a 3-D layer, z each.
void SetCurvePoints(OGRSimpleCurve& curve, const Feature& feature, bool has_z) {
    const int dims = has_z ? 3 : 2;
    const auto count = static_cast<int>(feature.coords.size()) / dims;
    curve.setNumPoints(count);
    const double* c = feature.coords.data();
    for (int k = 0; k < count; ++k, c += dims) {
        if (has_z) {
            curve.setPoint(k, c[0], c[1], c[2]);
        } else {
            curve.setPoint(k, c[0], c[1]);
        }
    }
}

// A feature's geometry, new.
OGRGeometry* GeometryOf(const LayerSpec& spec, const Feature& feature) {
    const double* c = feature.coords.data();
    switch (spec.kind) {
        case GeometryKind::kPoint:
            return spec.has_z ? new OGRPoint(c[0], c[1], c[2]) : new OGRPoint(c[0], c[1]);
        case GeometryKind::kLineString: {
            auto* line = new OGRLineString();
            SetCurvePoints(*line, feature, spec.has_z);
            return line;
        }
        case GeometryKind::kPolygon:
            break;
    }
    auto* ring = new OGRLinearRing();
    SetCurvePoints(*ring, feature, spec.has_z);
    auto* polygon = new OGRPolygon();
    polygon->addRingDirectly(ring);
    return polygon;
}

// Creates a layer with its fields and, when `write_features`, writes its features in order.
void WriteLayer(GDALDataset& data_set, const LayerFeatures& features,
                const OGRSpatialReference* srs, GisFormat format, bool write_features,
                const GdalErrors& errors) {
    const LayerSpec& spec = features.Spec();
    const std::string name = spec.name;
    std::vector<const char*> options;
    if (format == GisFormat::kShapefile) {
        options.push_back("ENCODING=UTF-8");
        // The table's end-of-file mark comes after (EndShapefileTables): written after every
        // record, it makes the writer seek back over it, and the C library then reads a block
        // and seeks again, four system calls a record, which took 4 s of a million points.
        options.push_back("DBF_EOF_CHAR=NO");
    }
    if (format == GisFormat::kGeoJson) {
        options.push_back("SIGNIFICANT_FIGURES=17");
        options.push_back("COORDINATE_PRECISION=17");
        options.push_back("RFC7946=NO");
    }
    options.push_back(nullptr);
    // GDAL 3.6 takes the reference and the options without const; it copies both.
    OGRLayer* layer =
        data_set.CreateLayer(spec.name, const_cast<OGRSpatialReference*>(srs), GeometryTypeOf(spec),
                             const_cast<char**>(options.data()));
    if (layer == nullptr) errors.Fail("cannot create layer \"" + name + "\"");
    for (const FieldSpec& field_spec : spec.fields) {
        OGRFieldDefn field(field_spec.name, FieldTypeOf(field_spec.type));
        if (format == GisFormat::kShapefile && field_spec.type == FieldType::kString) {
            field.SetWidth(field_spec.width);
        }
        if (layer->CreateField(&field) != OGRERR_NONE) {
            errors.Fail("cannot add field \"" + std::string(field_spec.name) + "\" to layer \"" +
                        name + "\"");
        }
    }
    if (!write_features) return;

    OGRFeature ogr_feature(layer->GetLayerDefn());
    Feature feature;
    std::string text;
    for (int64_t i = 0; i < features.Count(); ++i) {
        features.Get(i, feature);
        for (size_t k = 0; k < spec.fields.size(); ++k) {
            const Feature::Value& value = feature.values[k];
            const int index = static_cast<int>(k);
            switch (spec.fields[k].type) {
                case FieldType::kReal:
                    ogr_feature.SetField(index, value.real);
                    break;
                case FieldType::kInteger:
                    ogr_feature.SetField(index, static_cast<int>(value.integer));
                    break;
                case FieldType::kString:
                    text.assign(value.text);
                    ogr_feature.SetField(index, text.c_str());
                    break;
            }
        }
        ogr_feature.SetGeometryDirectly(GeometryOf(spec, feature));
        ogr_feature.SetFID(OGRNullFID);
        if (layer->CreateFeature(&ogr_feature) != OGRERR_NONE) {
            errors.Fail("cannot add a feature to layer \"" + name + "\"");
        }
    }
}

struct LayerEntry {
    const char* name;
};

// Ends the table of each layer of a Shapefile folder written without the table's end-of-file
// mark with that mark (0x1A), so that the table is byte for byte what GDAL writes with it.
void EndShapefileTables(const fs::path& folder, const std::vector<LayerEntry>& layers) {
    for (const LayerEntry& layer : layers) {
        const fs::path table = folder / (std::string(layer.name) + ".dbf");
        const int fd = ::open(table.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        const char mark = 0x1A;
        const bool written = fd >= 0 && ::write(fd, &mark, 1) == 1;
        const int error = errno;
        if (fd >= 0 && ::close(fd) != 0 && written) {
            throw GdalFailure{"cannot end \"" + table.string() + "\": " + std::strerror(errno)};
        }
        if (!written) {
            throw GdalFailure{"cannot end \"" + table.string() + "\": " + std::strerror(error)};
        }
    }
}

std::vector<LayerEntry> LayersOf(bool tin, bool strings) {
    std::vector<LayerEntry> entries{{kContoursLayer}, {kPointsLayer}, {kLabelsLayer}};
    if (tin) entries.push_back({kTinLayer});
    if (strings) {
        entries.push_back({kBreaklinesLayer});
        entries.push_back({kBoundariesLayer});
    }
    return entries;
}

// The spatial reference as GDAL's FlatGeobuf driver puts it in a header: the authority and
// code (identified as EPSG's when the reference names none), the name, and the WKT2 text,
// with its epoch when it has one.
std::optional<FlatGeobufCrs> FlatGeobufCrsOf(const OGRSpatialReference* reference) {
    if (reference == nullptr) return std::nullopt;
    std::unique_ptr<OGRSpatialReference> srs(reference->Clone());
    FlatGeobufCrs crs;
    const char* authority = srs->GetAuthorityName(nullptr);
    if (authority == nullptr || *authority == '\0') {
        srs->AutoIdentifyEPSG();
        authority = srs->GetAuthorityName(nullptr);
        if (authority != nullptr && EQUAL(authority, "EPSG")) {
            const char* code = srs->GetAuthorityCode(nullptr);
            if (code != nullptr && *code != '\0') {
                srs->importFromEPSG(std::atoi(code));
                authority = srs->GetAuthorityName(nullptr);
            }
        }
    }
    if (authority != nullptr && *authority != '\0') {
        crs.org = authority;
        const char* code = srs->GetAuthorityCode(nullptr);
        crs.code = code != nullptr ? std::atoi(code) : 0;
    }
    char* wkt = nullptr;
    const char* const wkt_options[] = {"FORMAT=WKT2_2019", nullptr};
    srs->exportToWkt(&wkt, wkt_options);
    crs.wkt = wkt != nullptr ? wkt : "";
    CPLFree(wkt);
    if (!crs.wkt.empty() && srs->GetCoordinateEpoch() > 0) {
        std::string epoch = CPLSPrintf("%f", srs->GetCoordinateEpoch());
        if (epoch.find('.') != std::string::npos) {
            while (epoch.back() == '0') epoch.pop_back();
        }
        crs.wkt = "COORDINATEMETADATA[" + crs.wkt + ",EPOCH[" + epoch + "]]";
    }
    const char* name = srs->GetName();
    crs.name = name != nullptr ? name : "";
    return crs;
}

// Whether a layer's features are written after GDAL made the data set with the layer empty, by
// the writers here: every layer of a GeoPackage (gis/gpkg_rows.h), a Shapefile's points
// (gis/shapefile_points.h).
bool WrittenAfter(GisFormat format, const LayerFeatures& layer) {
    return format == GisFormat::kGeoPackage ||
           (format == GisFormat::kShapefile && CanAppendShapefilePoints(layer));
}

const LayerFeatures& FeaturesNamed(const std::vector<std::unique_ptr<LayerFeatures>>& all,
                                   const char* name) {
    for (const auto& features : all) {
        if (std::string(features->Spec().name) == name) return *features;
    }
    throw GdalFailure{std::string("no layer \"") + name + "\""};
}

}  // namespace

struct GisExport::Impl {
    std::string path;
    GisFormat format = GisFormat::kGeoPackage;
    GisOptions options;
    std::optional<OGRSpatialReference> srs;

    // The target of each data set GDAL writes, with the layers it holds; `strings`: with the
    // layers of the run's strings.
    struct Output {
        fs::path target;
        std::vector<LayerEntry> layers;
    };
    std::vector<Output> Outputs(bool strings) const {
        const fs::path base(path);
        const auto layers = LayersOf(options.tin, strings);
        if (format == GisFormat::kGeoPackage || format == GisFormat::kShapefile) {
            return {{base, layers}};
        }
        std::vector<Output> outputs;
        for (const LayerEntry& layer : layers) {
            const fs::path file = base.parent_path() /
                                  (base.stem().string() + "-" + layer.name + ExtensionOf(format));
            outputs.push_back({file, {layer}});
        }
        return outputs;
    }

    [[noreturn]] void Fail(const std::string& reason) const {
        throw Error("cannot write the GIS data set \"" + path + "\": " + reason);
    }

    // How the writer treats each file (or the Shapefile folder) of the data set.
    files::OutputOptions OutputOptionsFor() const {
        files::OutputOptions output;
        output.names = {"cannot write the GIS data set", path, "", "the GIS data set", true};
        if (format == GisFormat::kShapefile) {
            output.folder = true;
            output.allowed = IsLayerFile;
            output.entries = ShapefileEntries();
        } else if (format == GisFormat::kGeoPackage) {
            // SQLite's journals beside the database while it is written.
            output.sidecar_suffixes = {"-journal", "-wal", "-shm"};
        }
        return output;
    }

    void Write(const GisLayers& layers, files::OutputCommit& commit) {
        RegisterGdalDrivers();
        GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(DriverOf(format));
        if (driver == nullptr) {
            throw GdalFailure{std::string("GDAL has no \"") + DriverOf(format) + "\" driver"};
        }
        const OGRSpatialReference* reference = srs ? &*srs : nullptr;
        // Every target is checked before anything is written.
        std::vector<files::Output*> staged;
        const std::vector<Output> outputs = Outputs(layers.strings != nullptr);
        const auto features = FeaturesOf(layers);
        for (const Output& output : outputs) {
            staged.push_back(&commit.Add(output.target.string(), OutputOptionsFor()));
        }
        for (size_t i = 0; i < outputs.size(); ++i) {
            const Output& output = outputs[i];
            // A Shapefile folder: the driver makes a folder of layers of a name without ".shp".
            const fs::path temporary = staged[i]->TemporaryPath(
                format == GisFormat::kShapefile ? ".tmp" : ExtensionOf(format));
            GdalErrors errors;
            if (format == GisFormat::kFlatGeobuf) {
                // Written here whole, as GDAL's driver writes it (gis/flatgeobuf_file.h).
                for (const LayerEntry& layer : output.layers) {
                    try {
                        WriteFlatGeobuf(temporary.string(), FeaturesNamed(features, layer.name),
                                        FlatGeobufCrsOf(reference));
                    } catch (const FlatGeobufFailure& failure) {
                        throw GdalFailure{failure.reason};
                    }
                }
                Verify(temporary, output.layers, features);
                staged[i]->Finish();
                continue;
            }
            {
                DataSetPtr data_set(
                    driver->Create(temporary.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
                if (!data_set) errors.Fail("cannot create \"" + temporary.string() + "\"");
                const bool transaction = data_set->StartTransaction() == OGRERR_NONE;
                for (const LayerEntry& layer : output.layers) {
                    const LayerFeatures& layer_features = FeaturesNamed(features, layer.name);
                    WriteLayer(*data_set, layer_features, reference, format,
                               !WrittenAfter(format, layer_features), errors);
                }
                if (transaction && data_set->CommitTransaction() != OGRERR_NONE) {
                    errors.Fail("cannot finish \"" + temporary.string() + "\"");
                }
            }
            // Closing writes what the drivers keep back (indexes, headers); they report a
            // failure only through the handler.
            if (errors.Failed()) errors.Fail("cannot finish \"" + temporary.string() + "\"");
            if (format == GisFormat::kShapefile) {
                for (const LayerEntry& layer : output.layers) {
                    const LayerFeatures& layer_features = FeaturesNamed(features, layer.name);
                    if (!WrittenAfter(format, layer_features)) continue;
                    try {
                        AppendShapefilePoints((temporary / layer.name).string(), layer_features);
                    } catch (const ShapefileFailure& failure) {
                        throw GdalFailure{failure.reason};
                    }
                }
                EndShapefileTables(temporary, output.layers);
            }
            if (format == GisFormat::kGeoPackage) {
                std::vector<const LayerFeatures*> rows;
                for (const LayerEntry& layer : output.layers) {
                    rows.push_back(&FeaturesNamed(features, layer.name));
                }
                try {
                    FillGeoPackage(temporary.string(), rows, reference == nullptr);
                } catch (const SqliteFailure& failure) {
                    throw GdalFailure{failure.reason};
                }
            }
            Verify(temporary, output.layers, features);
            staged[i]->Finish();
        }
    }

    // Opens a written data set again and counts its features: a driver that lost a write
    // (GeoJSON's writer does not check them, so a full disk would leave a cut-off file) is
    // caught here, before anything is put in place. A Shapefile's points written here are left
    // out: every write of theirs was checked, and GDAL's reader would take the whole .shx into
    // memory, 8 bytes a point, at the run's peak.
    void Verify(const fs::path& file, const std::vector<LayerEntry>& entries,
                const std::vector<std::unique_ptr<LayerFeatures>>& features) const {
        GdalErrors errors;
        DataSetPtr data_set(GDALDataset::FromHandle(
            GDALOpenEx(file.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr)));
        if (!data_set) errors.Fail("cannot read back \"" + file.string() + "\"");
        for (const LayerEntry& entry : entries) {
            if (format == GisFormat::kShapefile &&
                WrittenAfter(format, FeaturesNamed(features, entry.name))) {
                continue;
            }
            OGRLayer* layer = data_set->GetLayerByName(entry.name);
            const GIntBig count = layer != nullptr ? layer->GetFeatureCount(TRUE) : -1;
            if (count != FeaturesNamed(features, entry.name).Count() || errors.Failed()) {
                errors.Fail("\"" + file.string() + "\" does not read back whole (layer \"" +
                            entry.name + "\")");
            }
        }
    }
};

GisExport::GisExport(std::string path, GisOptions options) : impl_(std::make_unique<Impl>()) {
    RegisterGdalDrivers();
    impl_->format = GisFormatOf(path);
    impl_->path = std::move(path);
    impl_->options = std::move(options);
    if (!impl_->options.crs.empty()) {
        ReadSpatialReference(impl_->options.crs, impl_->srs.emplace());
    }
}

GisExport::~GisExport() = default;

void GisExport::Prepare(const RunResults& results, files::OutputCommit& commit) {
    const GisLayers layers = CollectGisLayers(results, impl_->options.tin);
    try {
        impl_->Write(layers, commit);
    } catch (const GdalFailure& failure) {
        impl_->Fail(failure.reason);
    }
}

void GisExport::Check(files::OutputCommit& commit) const {
    for (const Impl::Output& output : impl_->Outputs(impl_->options.strings)) {
        commit.Add(output.target.string(), impl_->OutputOptionsFor());
    }
}

void GisExport::Write(const RunResults& results) {
    files::OutputCommit commit;
    commit.Protect(results.points_file, "the points file of the run");
    try {
        commit.Protect(cad::DrawingPathFor({results.points_file, results.output_path, false}),
                       "the drawing of the run");
    } catch (const Error&) {
        // No drawing path: nothing for the data set to collide with.
    }
    Prepare(results, commit);
    commit.Apply();
}

std::vector<std::string> GisExport::Targets() const {
    std::vector<std::string> targets;
    for (const auto& output : impl_->Outputs(impl_->options.strings)) {
        targets.push_back(output.target.string());
    }
    return targets;
}

}  // namespace morvex::gis
