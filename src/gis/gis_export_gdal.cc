// The GIS export through GDAL/OGR. See gis_export.h for the formats and the replacing rules.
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

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cad/dxf/drawing_file.h"
#include "files/output_commit.h"
#include "gis/gdal_support.h"
#include "gis/gis_export.h"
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

struct FieldSpec {
    const char* name;
    OGRFieldType type;
    int width = 0;  // for Shapefile strings: the longest value's bytes
};

class LayerWriter {
  public:
    LayerWriter(GDALDataset& data_set, const char* name, OGRwkbGeometryType type,
                const OGRSpatialReference* srs, GisFormat format,
                const std::vector<FieldSpec>& fields, const GdalErrors& errors)
        : errors_(errors), name_(name) {
        std::vector<const char*> options;
        if (format == GisFormat::kShapefile) options.push_back("ENCODING=UTF-8");
        if (format == GisFormat::kGeoJson) {
            options.push_back("SIGNIFICANT_FIGURES=17");
            options.push_back("COORDINATE_PRECISION=17");
            options.push_back("RFC7946=NO");
        }
        options.push_back(nullptr);
        // GDAL 3.6 takes the reference and the options without const; it copies both.
        layer_ = data_set.CreateLayer(name, const_cast<OGRSpatialReference*>(srs), type,
                                      const_cast<char**>(options.data()));
        if (layer_ == nullptr) errors_.Fail("cannot create layer \"" + name_ + "\"");
        for (const FieldSpec& spec : fields) {
            OGRFieldDefn field(spec.name, spec.type);
            if (format == GisFormat::kShapefile && spec.type == OFTString) {
                field.SetWidth(std::clamp(spec.width, 1, 254));
            }
            if (layer_->CreateField(&field) != OGRERR_NONE) {
                errors_.Fail("cannot add field \"" + std::string(spec.name) + "\" to layer \"" +
                             name_ + "\"");
            }
        }
        feature_.reset(new OGRFeature(layer_->GetLayerDefn()));
    }

    OGRFeature& Feature() { return *feature_; }

    // Adds the feature as filled, with `geometry`, and clears it for the next one.
    void Add(OGRGeometry* geometry) {
        feature_->SetGeometryDirectly(geometry);
        feature_->SetFID(OGRNullFID);
        if (layer_->CreateFeature(feature_.get()) != OGRERR_NONE) {
            errors_.Fail("cannot add a feature to layer \"" + name_ + "\"");
        }
    }

  private:
    const GdalErrors& errors_;
    std::string name_;
    OGRLayer* layer_ = nullptr;
    std::unique_ptr<OGRFeature> feature_;
};

int LongestName(const PointStore& points, bool names) {
    size_t longest = 0;
    for (int32_t i = 1; i <= points.PointCount(); ++i) {
        longest = std::max(longest, (names ? points.Name(i) : points.Desc(i)).size());
    }
    return static_cast<int>(std::min<size_t>(longest, 254));
}

void WriteContours(GDALDataset& data_set, const GisLayers& layers, const OGRSpatialReference* srs,
                   GisFormat format, const GdalErrors& errors) {
    LayerWriter writer(data_set, kContoursLayer, wkbLineString25D, srs, format,
                       {{"elev", OFTReal}, {"major", OFTInteger}, {"layer", OFTString, 13}},
                       errors);
    const auto& polylines = layers.results->polylines;
    for (size_t p = 0; p < polylines.size(); ++p) {
        const ContourPolyline& polyline = polylines[p];
        const std::string layer = layers.contour_layers[p];
        writer.Feature().SetField("elev", polyline.Z);
        writer.Feature().SetField("major", layer == "MAJOR_CONTOUR" ? 1 : 0);
        writer.Feature().SetField("layer", layer.c_str());
        auto* line = new OGRLineString();
        line->setNumPoints(polyline.Count());
        for (int32_t k = 0; k < polyline.Count(); ++k) {
            line->setPoint(k, polyline.Pts[k].X, polyline.Pts[k].Y, polyline.Z);
        }
        writer.Add(line);
    }
}

void WritePoints(GDALDataset& data_set, const GisLayers& layers, const OGRSpatialReference* srs,
                 GisFormat format, const GdalErrors& errors) {
    const PointStore& points = layers.results->points;
    LayerWriter writer(data_set, kPointsLayer, wkbPoint25D, srs, format,
                       {{"name", OFTString, LongestName(points, true)},
                        {"desc", OFTString, LongestName(points, false)},
                        {"elev", OFTReal}},
                       errors);
    std::string text;
    for (int32_t i = 1; i <= points.PointCount(); ++i) {
        const PointXYZ& p = points[i];
        text.assign(points.Name(i));
        writer.Feature().SetField("name", text.c_str());
        text.assign(points.Desc(i));
        writer.Feature().SetField("desc", text.c_str());
        writer.Feature().SetField("elev", p.Z);
        writer.Add(new OGRPoint(p.X, p.Y, p.Z));
    }
}

void WriteLabels(GDALDataset& data_set, const GisLayers& layers, const OGRSpatialReference* srs,
                 GisFormat format, const GdalErrors& errors) {
    int longest = 1;
    for (const GisLabel& label : layers.labels) {
        longest = std::max(longest, static_cast<int>(std::min<size_t>(label.text.size(), 254)));
    }
    LayerWriter writer(data_set, kLabelsLayer, wkbPoint, srs, format,
                       {{"text", OFTString, longest},
                        {"rotation", OFTReal},
                        {"height", OFTReal},
                        {"layer", OFTString, 13}},
                       errors);
    for (const GisLabel& label : layers.labels) {
        writer.Feature().SetField("text", label.text.c_str());
        writer.Feature().SetField("rotation", label.rotation);
        writer.Feature().SetField("height", label.height);
        writer.Feature().SetField("layer", label.layer.c_str());
        writer.Add(new OGRPoint(label.x, label.y));
    }
}

void WriteTin(GDALDataset& data_set, const GisLayers& layers, const OGRSpatialReference* srs,
              GisFormat format, const GdalErrors& errors) {
    LayerWriter writer(data_set, kTinLayer, wkbPolygon25D, srs, format, {}, errors);
    const PointStore& points = layers.results->points;
    for (const Triangle& t : layers.results->tin.Triangles) {
        auto* ring = new OGRLinearRing();
        ring->setNumPoints(4);
        int k = 0;
        for (const int32_t v : {t.P1, t.P2, t.P3, t.P1}) {
            ring->setPoint(k++, points[v].X, points[v].Y, points[v].Z);
        }
        auto* polygon = new OGRPolygon();
        polygon->addRingDirectly(ring);
        writer.Add(polygon);
    }
}

// The vertices of a string, each its store entry's X, Y and Z, and the first again at the end
// when it closes (a ring always does).
void SetStringPoints(OGRSimpleCurve& curve, const PointString& string, const PointStore& points,
                     bool closed) {
    const auto count = static_cast<int>(string.Points.size());
    const bool repeat = closed && count > 0;
    curve.setNumPoints(count + (repeat ? 1 : 0));
    for (int k = 0; k < count; ++k) {
        const PointXYZ& p = points[string.Points[k]];
        curve.setPoint(k, p.X, p.Y, p.Z);
    }
    if (repeat) {
        const PointXYZ& p = points[string.Points[0]];
        curve.setPoint(count, p.X, p.Y, p.Z);
    }
}

// The longest code of the strings of the kinds `want` accepts, in bytes, for a Shapefile's
// field width.
template <class Want>
int LongestCode(const Strings& strings, Want want) {
    size_t longest = 1;
    for (const PointString& string : strings.List) {
        if (want(string.Kind)) longest = std::max(longest, string.Code.size());
    }
    return static_cast<int>(std::min<size_t>(longest, 254));
}

bool IsBreakline(CodeKind kind) { return kind == CodeKind::kBreakline; }
bool IsArea(CodeKind kind) { return kind == CodeKind::kBoundary || kind == CodeKind::kHole; }

void WriteBreaklines(GDALDataset& data_set, const GisLayers& layers, const OGRSpatialReference* srs,
                     GisFormat format, const GdalErrors& errors) {
    const Strings& strings = *layers.strings;
    LayerWriter writer(data_set, kBreaklinesLayer, wkbLineString25D, srs, format,
                       {{"code", OFTString, LongestCode(strings, IsBreakline)}}, errors);
    for (const PointString& string : strings.List) {
        if (!IsBreakline(string.Kind)) continue;
        writer.Feature().SetField("code", string.Code.c_str());
        auto* line = new OGRLineString();
        SetStringPoints(*line, string, layers.results->points, string.Closed);
        writer.Add(line);
    }
}

void WriteBoundaries(GDALDataset& data_set, const GisLayers& layers, const OGRSpatialReference* srs,
                     GisFormat format, const GdalErrors& errors) {
    const Strings& strings = *layers.strings;
    LayerWriter writer(data_set, kBoundariesLayer, wkbPolygon25D, srs, format,
                       {{"kind", OFTString, 8}, {"code", OFTString, LongestCode(strings, IsArea)}},
                       errors);
    for (const PointString& string : strings.List) {
        if (!IsArea(string.Kind)) continue;
        writer.Feature().SetField("kind", string.Kind == CodeKind::kBoundary ? "boundary" : "hole");
        writer.Feature().SetField("code", string.Code.c_str());
        auto* ring = new OGRLinearRing();
        SetStringPoints(*ring, string, layers.results->points, true);
        auto* polygon = new OGRPolygon();
        polygon->addRingDirectly(ring);
        writer.Add(polygon);
    }
}

// A GeoPackage layer without a reference points at the undefined geographic one (srs_id 0),
// which makes a GIS read eastings as degrees; survey coordinates are plan metres or feet, the
// undefined Cartesian reference (srs_id -1) that every GeoPackage holds. Done on the closed file
// opened again: while the data set that wrote the layers is open, the driver's deferred build
// of the spatial index holds a temporary database of its own, and a statement then fails with
// "database is locked" on large layers.
void MarkUndefinedCartesian(const fs::path& file) {
    GdalErrors errors;
    DataSetPtr data_set(GDALDataset::FromHandle(
        GDALOpenEx(file.c_str(), GDAL_OF_VECTOR | GDAL_OF_UPDATE, nullptr, nullptr, nullptr)));
    if (!data_set) errors.Fail("cannot open \"" + file.string() + "\" again");
    for (const char* sql :
         {"UPDATE gpkg_geometry_columns SET srs_id = -1", "UPDATE gpkg_contents SET srs_id = -1"}) {
        OGRLayer* result = data_set->ExecuteSQL(sql, nullptr, nullptr);
        if (result != nullptr) data_set->ReleaseResultSet(result);
        if (errors.Failed()) errors.Fail("cannot mark the layers' reference as undefined");
    }
    data_set.reset();
    if (errors.Failed()) errors.Fail("cannot mark the layers' reference as undefined");
}

// The number of features a layer gets.
GIntBig FeaturesOf(const char* layer, const GisLayers& layers) {
    const RunResults& results = *layers.results;
    const std::string name = layer;
    if (name == kContoursLayer) return static_cast<GIntBig>(results.polylines.size());
    if (name == kPointsLayer) return results.points.PointCount();
    if (name == kLabelsLayer) return static_cast<GIntBig>(layers.labels.size());
    if (name == kBreaklinesLayer || name == kBoundariesLayer) {
        const auto want = name == kBreaklinesLayer ? IsBreakline : IsArea;
        return std::count_if(layers.strings->List.begin(), layers.strings->List.end(),
                             [want](const PointString& string) { return want(string.Kind); });
    }
    return results.tin.TriangleCount();
}

using LayerWrite = void (*)(GDALDataset&, const GisLayers&, const OGRSpatialReference*, GisFormat,
                            const GdalErrors&);

struct LayerEntry {
    const char* name;
    LayerWrite write;
};

std::vector<LayerEntry> LayersOf(bool tin, bool strings) {
    std::vector<LayerEntry> entries{
        {kContoursLayer, WriteContours}, {kPointsLayer, WritePoints}, {kLabelsLayer, WriteLabels}};
    if (tin) entries.push_back({kTinLayer, WriteTin});
    if (strings) {
        entries.push_back({kBreaklinesLayer, WriteBreaklines});
        entries.push_back({kBoundariesLayer, WriteBoundaries});
    }
    return entries;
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
        for (const Output& output : outputs) {
            staged.push_back(&commit.Add(output.target.string(), OutputOptionsFor()));
        }
        for (size_t i = 0; i < outputs.size(); ++i) {
            const Output& output = outputs[i];
            // A Shapefile folder: the driver makes a folder of layers of a name without ".shp".
            const fs::path temporary = staged[i]->TemporaryPath(
                format == GisFormat::kShapefile ? ".tmp" : ExtensionOf(format));
            GdalErrors errors;
            {
                DataSetPtr data_set(
                    driver->Create(temporary.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
                if (!data_set) errors.Fail("cannot create \"" + temporary.string() + "\"");
                const bool transaction = data_set->StartTransaction() == OGRERR_NONE;
                for (const LayerEntry& layer : output.layers) {
                    layer.write(*data_set, layers, reference, format, errors);
                }
                if (transaction && data_set->CommitTransaction() != OGRERR_NONE) {
                    errors.Fail("cannot finish \"" + temporary.string() + "\"");
                }
            }
            // Closing writes what the drivers keep back (indexes, headers); they report a
            // failure only through the handler.
            if (errors.Failed()) errors.Fail("cannot finish \"" + temporary.string() + "\"");
            if (format == GisFormat::kGeoPackage && reference == nullptr) {
                MarkUndefinedCartesian(temporary);
            }
            Verify(temporary, output.layers, layers);
            staged[i]->Finish();
        }
    }

    // Opens a written data set again and counts its features: a driver that lost a write
    // (GeoJSON's writer does not check them, so a full disk would leave a cut-off file) is
    // caught here, before anything is put in place.
    static void Verify(const fs::path& file, const std::vector<LayerEntry>& entries,
                       const GisLayers& layers) {
        GdalErrors errors;
        DataSetPtr data_set(GDALDataset::FromHandle(
            GDALOpenEx(file.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr)));
        if (!data_set) errors.Fail("cannot read back \"" + file.string() + "\"");
        for (const LayerEntry& entry : entries) {
            OGRLayer* layer = data_set->GetLayerByName(entry.name);
            const GIntBig count = layer != nullptr ? layer->GetFeatureCount(TRUE) : -1;
            if (count != FeaturesOf(entry.name, layers) || errors.Failed()) {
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
