// The breakline file read through GDAL/OGR. See breakline_file.h for what each feature makes.
//
// Each feature's geometry is walked down to its lines and polygons; every vertex is taken as
// GDAL gives it, checked, and put in a FileString. GDAL's failures while a layer is read (a
// cut-off file) are caught as at opening and refuse the file: a breakline file read in part
// would give a TIN that looks right and is not.

#include <ogr_feature.h>
#include <ogr_geometry.h>
#include <ogrsf_frmts.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gis/breakline_file.h"
#include "gis/gdal_support.h"
#include "util/error.h"
#include "util/file_kind.h"

namespace morvex::gis {
namespace {

constexpr double kNoHeight = std::numeric_limits<double>::quiet_NaN();

bool EqualsAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool SameVertex(const PointXYZ& a, const PointXYZ& b) {
    return a.X == b.X && a.Y == b.Y && (a.Z == b.Z || (std::isnan(a.Z) && std::isnan(b.Z)));
}

// Whether a line comes back to its first vertex and has at least three others.
bool ComesBack(const std::vector<PointXYZ>& vertices) {
    return vertices.size() >= 4 && SameVertex(vertices.front(), vertices.back());
}

// The feature being read, for the strings it makes and for messages.
struct FeatureContext {
    const std::string& path;
    std::string layer;
    int64_t number;
    bool dxf;
    std::string kind;  // the `kind` field's value; empty: none

    [[noreturn]] void Refuse(const char* what, const std::string& problem) const {
        throw Error(std::string(what) + "feature " + std::to_string(number) + " of layer \"" +
                    layer + "\" in \"" + path + "\" " + problem);
    }
};

// The vertices of a line or ring: Z NaN where the geometry has none. Refuses an X or Y, or a Z
// given, that is not a finite number (a NaN Z stands for none).
std::vector<PointXYZ> VerticesOf(const OGRSimpleCurve& curve, const FeatureContext& feature,
                                 const char* what) {
    std::vector<PointXYZ> vertices(static_cast<size_t>(curve.getNumPoints()));
    const bool has_z = curve.Is3D();
    for (int k = 0; k < curve.getNumPoints(); ++k) {
        PointXYZ& v = vertices[static_cast<size_t>(k)];
        v.X = curve.getX(k);
        v.Y = curve.getY(k);
        v.Z = has_z ? curve.getZ(k) : kNoHeight;
        if (!std::isfinite(v.X) || !std::isfinite(v.Y) || std::isinf(v.Z)) {
            feature.Refuse(what, "has a coordinate that is not a finite number at vertex " +
                                     std::to_string(k + 1));
        }
    }
    return vertices;
}

// The kind of a polygon's outer ring: its `kind`, or else its layer's name.
FileStringKind OuterKind(const FeatureContext& feature) {
    if (feature.kind.empty()) {
        return EqualsAsciiCase(feature.layer, "boundary") ? FileStringKind::kBoundary
                                                          : FileStringKind::kHole;
    }
    if (EqualsAsciiCase(feature.kind, "boundary")) return FileStringKind::kBoundary;
    if (EqualsAsciiCase(feature.kind, "hole")) return FileStringKind::kHole;
    feature.Refuse("polygon ",
                   "has kind \"" + feature.kind + "\"; a polygon's kind is boundary or hole");
}

class Reader {
  public:
    explicit Reader(std::vector<FileString>& strings) : strings_(strings) {}

    void Geometry(const OGRGeometry& geometry, const FeatureContext& feature) {
        if (geometry.IsEmpty()) return;
        const OGRwkbGeometryType type = wkbFlatten(geometry.getGeometryType());
        if (OGR_GT_IsNonLinear(type)) {
            if (geometry.hasCurveGeometry(TRUE)) {
                feature.Refuse("", "is curved (" + std::string(geometry.getGeometryName()) +
                                       "); give its arcs as straight segments");
            }
            // Curve types that hold straight segments only, taken as the lines they are.
            const std::unique_ptr<OGRGeometry> linear(geometry.getLinearGeometry());
            if (linear) Geometry(*linear, feature);
            return;
        }
        if (type == wkbLineString) {
            Line(*geometry.toLineString(), feature);
        } else if (type == wkbPolygon) {
            const OGRPolygon& polygon = *geometry.toPolygon();
            for (int r = 0; r <= polygon.getNumInteriorRings(); ++r) {
                const OGRLinearRing* ring =
                    r == 0 ? polygon.getExteriorRing() : polygon.getInteriorRing(r - 1);
                if (ring == nullptr) continue;
                Ring(VerticesOf(*ring, feature, "polygon "),
                     r == 0 ? OuterKind(feature) : FileStringKind::kHole, feature);
            }
        } else if (type == wkbMultiLineString || type == wkbMultiPolygon ||
                   type == wkbGeometryCollection) {
            for (const OGRGeometry* part : *geometry.toGeometryCollection()) {
                if (part != nullptr) Geometry(*part, feature);
            }
        }
        // Points, triangles, surfaces: not strings.
    }

  private:
    void Line(const OGRLineString& line, const FeatureContext& feature) {
        std::vector<PointXYZ> vertices = VerticesOf(line, feature, "line ");
        // A drawing's area: a closed polyline (GDAL gives it with its first vertex again).
        if (feature.dxf && ComesBack(vertices)) {
            Ring(std::move(vertices), OuterKind(feature), feature);
            return;
        }
        if (!line.Is3D()) feature.Refuse("line ", "has no heights; a breakline needs Z");
        for (size_t k = 0; k < vertices.size(); ++k) {
            if (std::isnan(vertices[k].Z)) {
                feature.Refuse("line ", "has no height at vertex " + std::to_string(k + 1) +
                                            "; a breakline needs Z");
            }
        }
        if (vertices.size() < 2) {
            feature.Refuse("line ", "has only 1 vertex; a breakline needs 2");
        }
        FileString& string = Add(FileStringKind::kBreakline, feature);
        string.Closed = ComesBack(vertices);
        if (string.Closed) vertices.pop_back();
        string.Vertices = std::move(vertices);
    }

    void Ring(std::vector<PointXYZ> vertices, FileStringKind kind, const FeatureContext& feature) {
        if (vertices.size() >= 2 && SameVertex(vertices.front(), vertices.back())) {
            vertices.pop_back();
        }
        if (vertices.size() < 3) {
            feature.Refuse("polygon ", "has a ring of " + std::to_string(vertices.size()) +
                                           (vertices.size() == 1 ? " vertex" : " vertices") +
                                           "; a boundary or hole needs 3");
        }
        FileString& string = Add(kind, feature);
        string.Closed = true;
        string.Vertices = std::move(vertices);
    }

    FileString& Add(FileStringKind kind, const FeatureContext& feature) {
        FileString& string = strings_.emplace_back();
        string.Kind = kind;
        string.Layer = feature.layer;
        string.Feature = feature.number;
        return string;
    }

    std::vector<FileString>& strings_;
};

[[noreturn]] void CannotRead(const std::string& path, const std::string& reason) {
    throw Error("cannot read the breakline file \"" + path + "\": " + reason);
}

}  // namespace

std::vector<FileString> ReadBreaklineFile(const std::string& path) {
    // GDAL would open a named pipe or a device and wait on it or act on it; a folder may be a
    // data set (of Shapefiles).
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) CannotRead(path, std::strerror(errno));
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
        CannotRead(path, std::string("it is ") + FileKindName(info.st_mode) + ", not a data set");
    }
    RegisterGdalDrivers();
    GdalErrors errors("reading the breakline file");
    const DataSetPtr data_set(GDALDataset::FromHandle(
        GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR, nullptr,
                   nullptr, nullptr)));
    if (!data_set) {
        CannotRead(path,
                   errors.Last().empty() ? "GDAL opens no vector data set of it" : errors.Last());
    }
    const GDALDriver* driver = data_set->GetDriver();
    const bool dxf = driver != nullptr && std::string_view(driver->GetDescription()) == "DXF";

    std::vector<FileString> strings;
    Reader reader(strings);
    for (OGRLayer* layer : data_set->GetLayers()) {
        const OGRFeatureDefn& definition = *layer->GetLayerDefn();
        const int kind_field = definition.GetFieldIndex("kind");
        const int layer_field = dxf ? definition.GetFieldIndex("Layer") : -1;
        const bool fids = layer->GetFIDColumn() != nullptr && *layer->GetFIDColumn() != '\0';
        // Positions from 1, per layer (a DXF's own layers included).
        std::map<std::string, int64_t> positions;
        layer->ResetReading();
        while (true) {
            const OGRFeatureUniquePtr read(layer->GetNextFeature());
            if (errors.Failed()) CannotRead(path, errors.Last());
            if (!read) break;
            std::string layer_name = layer_field >= 0 ? read->GetFieldAsString(layer_field)
                                                      : std::string(layer->GetName());
            const int64_t position = ++positions[layer_name];
            std::string kind;
            if (kind_field >= 0 && read->IsFieldSetAndNotNull(kind_field)) {
                kind = read->GetFieldAsString(kind_field);
            }
            const FeatureContext feature{path, std::move(layer_name),
                                         fids ? read->GetFID() : position, dxf, std::move(kind)};
            if (const OGRGeometry* geometry = read->GetGeometryRef()) {
                reader.Geometry(*geometry, feature);
            }
        }
    }
    if (strings.empty()) {
        throw Error("the breakline file \"" + path + "\" holds no line or polygon");
    }
    return strings;
}

bool CanReadBreaklineFiles() { return true; }

}  // namespace morvex::gis
