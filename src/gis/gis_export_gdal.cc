// The GIS export through GDAL/OGR. See gis_export.h for the formats and the replacing rules.
//
// GDAL reports failures through its error handler rather than by throwing; a handler pushed for
// the length of each export keeps the last failure's message (warnings are dropped, since a
// driver warns about things the user cannot change, such as field name lengths) and every
// failing call is turned into morvex::Error with that message.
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
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cad/dxf/drawing_file.h"
#include "gis/gis_export.h"
#include "util/error.h"
#include "util/numbers.h"

namespace morvex::gis {
namespace {

namespace fs = std::filesystem;

// A failure inside an export: the reason, turned into the export's error at the top.
struct ExportFailure {
    std::string reason;
};

// Keeps GDAL's last failure message while it lives; GDAL's handler stack is per thread.
class GdalErrors {
  public:
    GdalErrors() {
        CPLErrorReset();
        CPLPushErrorHandlerEx(Handler, this);
    }
    ~GdalErrors() { CPLPopErrorHandler(); }
    GdalErrors(const GdalErrors&) = delete;
    GdalErrors& operator=(const GdalErrors&) = delete;

    // Throws ExportFailure saying what failed, with GDAL's message when it gave one.
    [[noreturn]] void Fail(const std::string& what) const {
        throw ExportFailure{last_.empty() ? what : what + ": " + last_};
    }
    bool Failed() const { return failed_; }

  private:
    static void CPL_STDCALL Handler(CPLErr level, CPLErrorNum, const char* message) {
        auto* self = static_cast<GdalErrors*>(CPLGetErrorHandlerUserData());
        if (level < CE_Failure || self == nullptr) return;
        self->failed_ = true;
        self->last_ = message != nullptr ? message : "";
    }

    std::string last_;
    bool failed_ = false;
};

void RegisterDrivers() {
    static std::once_flag once;
    std::call_once(once, [] { GDALAllRegister(); });
}

std::string SystemMessage(int error) { return std::system_category().message(error); }

bool Exists(const fs::path& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// A name beside `target` that no file has: hidden, with the target's stem, this process's id and
// a counter, and `extension` last, since some drivers choose what they write by the extension.
fs::path FreshName(const fs::path& target, const std::string& extension) {
    const fs::path folder = target.parent_path();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string name = "." + target.stem().string() + "-new-";
        AppendInteger(name, static_cast<long long>(::getpid()));
        name += "-";
        AppendInteger(name, attempt);
        name += extension;
        const fs::path candidate = folder / name;
        if (!Exists(candidate)) return candidate;
    }
    throw ExportFailure{"no free temporary name in \"" + folder.string() + "\""};
}

// Flushes a file, or a folder and every file in it, to disk.
void SyncToDisk(const fs::path& path) {
    std::error_code error;
    if (fs::is_directory(path, error)) {
        for (const auto& entry : fs::directory_iterator(path, error)) SyncToDisk(entry.path());
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw ExportFailure{"cannot open \"" + path.string() + "\": " + SystemMessage(errno)};
    const int result = ::fsync(fd);
    const int failure = errno;
    ::close(fd);
    // Some file systems cannot flush a folder; the files are then as durable as they make them.
    if (result != 0 && failure != EINVAL && failure != ENOTSUP) {
        throw ExportFailure{"cannot flush \"" + path.string() + "\": " + SystemMessage(failure)};
    }
}

void RemoveQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Whether a file of a Shapefile folder belongs to one of the layers (contours.shp, tin.prj, ...).
bool IsLayerFile(const fs::path& file) {
    std::string stem = file.stem().string();
    for (char& c : stem) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return stem == kContoursLayer || stem == kPointsLayer || stem == kLabelsLayer ||
           stem == kTinLayer;
}

// Closes a data set on every path out of a write.
struct DataSetCloser {
    void operator()(GDALDataset* data_set) const { GDALClose(data_set); }
};
using DataSetPtr = std::unique_ptr<GDALDataset, DataSetCloser>;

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
    const auto& polylines = layers.session->Polylines;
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
    const PointStore& points = layers.session->Points;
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
    const PointStore& points = layers.session->Points;
    for (const Triangle& t : layers.session->Tin.Triangles) {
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

// A GeoPackage layer without a reference points at the undefined geographic one (srs_id 0),
// which makes a GIS read eastings as degrees; survey coordinates are plan metres or feet, the
// undefined Cartesian reference (srs_id -1) that every GeoPackage holds.
void MarkUndefinedCartesian(GDALDataset& data_set, const GdalErrors& errors) {
    for (const char* sql :
         {"UPDATE gpkg_geometry_columns SET srs_id = -1", "UPDATE gpkg_contents SET srs_id = -1"}) {
        OGRLayer* result = data_set.ExecuteSQL(sql, nullptr, nullptr);
        if (result != nullptr) data_set.ReleaseResultSet(result);
        if (errors.Failed()) errors.Fail("cannot mark the layers' reference as undefined");
    }
}

// The number of features a layer gets.
GIntBig FeaturesOf(const char* layer, const GisLayers& layers) {
    const Session& session = *layers.session;
    const std::string name = layer;
    if (name == kContoursLayer) return static_cast<GIntBig>(session.Polylines.size());
    if (name == kPointsLayer) return session.Points.PointCount();
    if (name == kLabelsLayer) return static_cast<GIntBig>(layers.labels.size());
    return session.Tin.TriangleCount();
}

using LayerWrite = void (*)(GDALDataset&, const GisLayers&, const OGRSpatialReference*, GisFormat,
                            const GdalErrors&);

struct LayerEntry {
    const char* name;
    LayerWrite write;
};

std::vector<LayerEntry> LayersOf(bool tin) {
    std::vector<LayerEntry> entries{
        {kContoursLayer, WriteContours}, {kPointsLayer, WritePoints}, {kLabelsLayer, WriteLabels}};
    if (tin) entries.push_back({kTinLayer, WriteTin});
    return entries;
}

}  // namespace

struct GisExport::Impl {
    // One file (or folder) written under a temporary name and the place it goes.
    struct Pending {
        fs::path temporary;
        fs::path target;
    };

    std::string path;
    GisFormat format = GisFormat::kGeoPackage;
    GisOptions options;
    std::optional<OGRSpatialReference> srs;
    std::vector<Pending> pending;

    // The target of each data set GDAL writes, with the layers it holds.
    struct Output {
        fs::path target;
        std::vector<LayerEntry> layers;
    };
    std::vector<Output> Outputs() const {
        const fs::path base(path);
        const auto layers = LayersOf(options.tin);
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

    // What stands at a target now, checked before anything is written: a folder where a file
    // goes, or a Shapefile folder holding files that are not the layers', is refused, and so is
    // the run's points file or drawing.
    void CheckTarget(const fs::path& target, const std::string& points_file,
                     const std::string& drawing) const {
        std::error_code error;
        for (const std::string& keep : {points_file, drawing}) {
            if (!keep.empty() &&
                (fs::equivalent(target, keep, error) ||
                 fs::weakly_canonical(target, error) == fs::weakly_canonical(keep, error))) {
                throw ExportFailure{"\"" + target.string() + "\" is the " +
                                    (keep == points_file ? "points file" : "drawing") +
                                    " of the run"};
            }
        }
        const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        if (!fs::is_directory(folder, error)) {
            throw ExportFailure{"\"" + folder.string() + "\" " +
                                (fs::exists(folder, error) ? "is not a folder" : "does not exist")};
        }
        const fs::file_status status = fs::symlink_status(target, error);
        if (!fs::exists(status)) return;
        if (format != GisFormat::kShapefile) {
            if (fs::is_directory(status)) {
                throw ExportFailure{"\"" + target.string() + "\" is a folder"};
            }
            return;
        }
        if (!fs::is_directory(status)) {
            throw ExportFailure{"\"" + target.string() +
                                "\" exists and is not a folder (a Shapefile data set is a "
                                "folder of layers)"};
        }
        for (const auto& entry : fs::directory_iterator(target, error)) {
            if (!entry.is_regular_file() || !IsLayerFile(entry.path())) {
                throw ExportFailure{"the folder \"" + target.string() + "\" holds \"" +
                                    entry.path().filename().string() +
                                    "\", which is not a layer of the data set"};
            }
        }
        if (error) {
            throw ExportFailure{"cannot read \"" + target.string() + "\": " + error.message()};
        }
    }

    void Write(const GisLayers& layers, const std::string& points_file,
               const std::string& drawing) {
        Discard();
        RegisterDrivers();
        GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(DriverOf(format));
        if (driver == nullptr) {
            throw ExportFailure{std::string("GDAL has no \"") + DriverOf(format) + "\" driver"};
        }
        const OGRSpatialReference* reference = srs ? &*srs : nullptr;
        for (const Output& output : Outputs()) {
            CheckTarget(output.target, points_file, drawing);
        }
        for (const Output& output : Outputs()) {
            // A Shapefile folder: the driver makes a folder of layers of a name without ".shp".
            const fs::path temporary = FreshName(
                output.target, format == GisFormat::kShapefile ? ".tmp" : ExtensionOf(format));
            pending.push_back({temporary, output.target});
            GdalErrors errors;
            {
                DataSetPtr data_set(
                    driver->Create(temporary.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
                if (!data_set) errors.Fail("cannot create \"" + temporary.string() + "\"");
                const bool transaction = data_set->StartTransaction() == OGRERR_NONE;
                for (const LayerEntry& layer : output.layers) {
                    layer.write(*data_set, layers, reference, format, errors);
                }
                if (format == GisFormat::kGeoPackage && reference == nullptr) {
                    MarkUndefinedCartesian(*data_set, errors);
                }
                if (transaction && data_set->CommitTransaction() != OGRERR_NONE) {
                    errors.Fail("cannot finish \"" + temporary.string() + "\"");
                }
            }
            // Closing writes what the drivers keep back (indexes, headers); they report a
            // failure only through the handler.
            if (errors.Failed()) errors.Fail("cannot finish \"" + temporary.string() + "\"");
            Verify(temporary, output.layers, layers);
            SyncToDisk(temporary);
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

    void Commit() {
        for (Pending& file : pending) {
            std::error_code error;
            const bool replace_folder =
                format == GisFormat::kShapefile && fs::is_directory(file.target, error);
            if (replace_folder) {
                // Swap the folders in one step, then remove the old one. A file system that
                // cannot swap gets the old folder moved aside first, which leaves a moment with
                // no data set at the target but never a mixed one.
                if (::renameat2(AT_FDCWD, file.temporary.c_str(), AT_FDCWD, file.target.c_str(),
                                RENAME_EXCHANGE) != 0) {
                    if (errno != EINVAL && errno != ENOSYS) {
                        throw ExportFailure{"cannot put \"" + file.target.string() +
                                            "\" in place: " + SystemMessage(errno)};
                    }
                    const fs::path aside = FreshName(file.target, ".old");
                    if (::rename(file.target.c_str(), aside.c_str()) != 0 ||
                        ::rename(file.temporary.c_str(), file.target.c_str()) != 0) {
                        const int failure = errno;
                        // Put the old folder back when the new one could not go in.
                        if (!Exists(file.target)) ::rename(aside.c_str(), file.target.c_str());
                        throw ExportFailure{"cannot put \"" + file.target.string() +
                                            "\" in place: " + SystemMessage(failure)};
                    }
                    file.temporary = aside;
                }
                RemoveQuietly(file.temporary);
            } else if (::rename(file.temporary.c_str(), file.target.c_str()) != 0) {
                throw ExportFailure{"cannot put \"" + file.target.string() +
                                    "\" in place: " + SystemMessage(errno)};
            }
            file.temporary.clear();
            const fs::path folder =
                file.target.parent_path().empty() ? fs::path(".") : file.target.parent_path();
            SyncToDisk(folder);
        }
        pending.clear();
    }

    void Discard() noexcept {
        for (const Pending& file : pending) {
            if (!file.temporary.empty()) RemoveQuietly(file.temporary);
        }
        pending.clear();
    }
};

GisExport::GisExport(std::string path, GisOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->format = GisFormatOf(path);
    impl_->path = std::move(path);
    impl_->options = std::move(options);
    if (!impl_->options.crs.empty()) {
        RegisterDrivers();
        GdalErrors errors;
        OGRSpatialReference& srs = impl_->srs.emplace();
        // A spatial reference never makes the export go out to the network.
        const char* const read_options[] = {"ALLOW_NETWORK_ACCESS=NO", nullptr};
        if (srs.SetFromUserInput(impl_->options.crs.c_str(), read_options) != OGRERR_NONE) {
            std::string message =
                "spatial reference \"" + impl_->options.crs + "\" is not one GDAL can read";
            try {
                errors.Fail(message);
            } catch (const ExportFailure& failure) {
                message = failure.reason;
            }
            throw Error(message);
        }
        // Our X is the easting whatever axis order the reference's authority gives.
        srs.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    }
}

GisExport::~GisExport() { Discard(); }

void GisExport::Prepare(const Session& session, const RunInputs& inputs) {
    const double major = StrictNumber(inputs.major_text, "major contour interval");
    const GisLayers layers = CollectGisLayers(session, major, impl_->options.tin);
    std::string drawing;
    try {
        drawing = cad::DrawingPathFor({inputs.csv_path, inputs.output_path, false});
    } catch (const Error&) {
        // No drawing path: nothing for the data set to collide with.
    }
    try {
        impl_->Write(layers, inputs.csv_path, drawing);
    } catch (const ExportFailure& failure) {
        impl_->Discard();
        impl_->Fail(failure.reason);
    } catch (...) {
        impl_->Discard();
        throw;
    }
}

void GisExport::Commit() {
    try {
        impl_->Commit();
    } catch (const ExportFailure& failure) {
        impl_->Discard();
        impl_->Fail(failure.reason);
    }
}

void GisExport::Discard() noexcept { impl_->Discard(); }

std::vector<std::string> GisExport::Targets() const {
    std::vector<std::string> targets;
    for (const auto& output : impl_->Outputs()) targets.push_back(output.target.string());
    return targets;
}

}  // namespace morvex::gis
