#pragma once

// What a GIS data set of a run holds, gathered from the run's results without GDAL: the
// contours as drawn (each polyline with its elevation, major flag and CAD layer), the survey
// points with their names and descriptions, the contour labels exactly as the label stage
// places them, the kept triangles and, when the run has them, its strings: the breaklines as
// lines, the boundaries and holes as polygons, each vertex its store entry's X, Y and Z.
//
// The contours are read from the polyline list itself, so a feature's vertices are the very
// doubles of the drawing's polyline; the labels come from running the label stage against a
// document that only collects texts, so their positions, rotations and heights are the
// drawing's.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "run/run_results.h"

namespace morvex::gis {

// The layer names of every data set.
inline constexpr const char* kContoursLayer = "contours";
inline constexpr const char* kPointsLayer = "points";
inline constexpr const char* kLabelsLayer = "labels";
inline constexpr const char* kTinLayer = "tin";
inline constexpr const char* kBreaklinesLayer = "breaklines";
inline constexpr const char* kBoundariesLayer = "boundaries";

// One contour label: its text, where it stands (the text's alignment point), its rotation in
// degrees counter-clockwise from east, its height in drawing units and its CAD layer.
struct GisLabel {
    std::string text;
    double x = 0.0;
    double y = 0.0;
    double rotation = 0.0;
    double height = 0.0;
    std::string layer;
};

// A run's layers. Contours and triangles refer to the run's results, which must outlive this.
struct GisLayers {
    const RunResults* results = nullptr;
    // The CAD layer of each polyline, in list order ("MAJOR_CONTOUR" or "MINOR_CONTOUR").
    std::vector<const char*> contour_layers;
    std::vector<GisLabel> labels;
    // Whether the data set gets the tin layer.
    bool tin = false;
    // The run's strings when it has any, for the breaklines and boundaries layers; nullptr: the
    // data set gets neither layer.
    const Strings* strings = nullptr;
};

// Gathers the layers of a run from its results (major interval, label height, end labels,
// style).
// Throws what the drawing stages throw for the same values (a major interval that rounds to 0).
GisLayers CollectGisLayers(const RunResults& results, bool tin);

// The layers feature by feature, in the terms every format writes them in: a geometry of one
// kind, its vertices as doubles, and the values of a fixed list of fields. The formats' writers
// (GDAL's drivers, the GeoPackage's rows) all read the features from here, so that they agree
// on what a layer holds.

enum class GeometryKind : uint8_t { kPoint, kLineString, kPolygon };
enum class FieldType : uint8_t { kReal, kInteger, kString };

struct FieldSpec {
    const char* name;
    FieldType type;
    int width = 0;  // strings: the longest value's bytes, 1 to 254 (a Shapefile's field width)
    bool longer = false;  // strings: some value is longer than 254 bytes
};

struct LayerSpec {
    const char* name;
    GeometryKind kind;
    bool has_z;  // vertices are x, y, z (3-D geometries); otherwise x, y
    std::vector<FieldSpec> fields;
};

// One feature. A polygon is its outer ring, closed (the first vertex again at the end).
struct Feature {
    std::vector<double> coords;  // the vertices one after another: x, y (, z)
    struct Value {
        double real = 0.0;
        int64_t integer = 0;
        std::string_view text;  // valid until the next feature is read from the same layer
    };
    std::vector<Value> values;  // one per field of the layer, in the spec's order
};

// The features of one layer, read by number; Get may be called in any order.
class LayerFeatures {
  public:
    explicit LayerFeatures(LayerSpec spec) : spec_(std::move(spec)) {}
    virtual ~LayerFeatures() = default;
    const LayerSpec& Spec() const { return spec_; }
    virtual int64_t Count() const = 0;
    // Fills `feature` with feature i, 0 <= i < Count().
    virtual void Get(int64_t i, Feature& feature) const = 0;
    // The plan box of feature i's vertices: min x, max x, min y, max y; false when it has no
    // vertex. Reads the feature through `scratch` unless the layer knows a quicker way.
    virtual bool Box(int64_t i, Feature& scratch, double box[4]) const;

  private:
    LayerSpec spec_;
};

// The layers of a data set in its order (contours, points, labels, tin when asked, then the
// breaklines and boundaries when the run has strings), each a view of `layers`, which must
// outlive them. A text value is the field's text up to a NUL, as the formats' C strings hold it.
std::vector<std::unique_ptr<LayerFeatures>> FeaturesOf(const GisLayers& layers);

}  // namespace morvex::gis
