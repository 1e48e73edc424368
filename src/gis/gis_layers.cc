/*
 * Turns a run's results into the layers of a GIS data set and serves them feature by feature.
 * CollectGisLayers comes first: it works out the CAD layer of each contour and runs the label
 * stage against a LabelCollector, which records texts instead of drawing them. FeaturesOf then
 * wraps contours, points, labels, triangles and strings in LayerFeatures objects, whose fill
 * functions build a feature only when Get asks for it. Because those functions read the results
 * and the GisLayers at that moment, both must stay alive and unchanged while the layers are in
 * use. Field widths are measured earlier, when FeaturesOf runs.
 */
#include "gis/gis_layers.h"

#include <algorithm>
#include <functional>
#include <numbers>
#include <utility>

#include "cad/draw.h"
#include "label/label_contours.h"
#include "label/map_labels.h"
#include "util/error.h"

namespace morvex::gis {
namespace {

// A document whose model space keeps the texts added to it with their properties; the label
// stage adds nothing else.
class LabelCollector : public cad::Document, cad::LayerTable, cad::Layer, cad::ModelSpace {
  public:
    // text_ only stores the reference to this object, so handing it out before construction has
    // finished is harmless.
    explicit LabelCollector(std::vector<GisLabel>& labels) : labels_(labels), text_(*this) {}

    cad::LayerTable& Layers() override { return *this; }
    cad::ModelSpace& GetModelSpace() override { return *this; }

    // Layer lookups, additions and colours have no effect here; a label's layer name arrives
    // through Text::SetLayer instead.
    cad::Layer& Item(const std::string&) override { return *this; }
    cad::Layer& Add(const std::string&) override { return *this; }
    void SetColor(int16_t) override {}

    // Appends a label and returns the one shared text_ object, whose setters act on the last
    // label. The caller must therefore set a text's properties before it adds the next text; a
    // reference kept from an earlier text would change the newest label.
    cad::TextEntity& AddText(const std::string& text, const cad::Point3& insertion,
                             double height) override {
        GisLabel& label = labels_.emplace_back();
        label.text = text;
        label.x = insertion[0];
        label.y = insertion[1];
        label.height = height;
        return text_;
    }
    cad::PointEntity& AddPoint(const cad::Point3&) override {
        return Unexpected<cad::PointEntity>();
    }
    cad::LineEntity& AddLine(const cad::Point3&, const cad::Point3&) override {
        return Unexpected<cad::LineEntity>();
    }
    cad::PolylineEntity& AddLightWeightPolyline(std::span<const double>) override {
        return Unexpected<cad::PolylineEntity>();
    }

  private:
    class Text : public cad::TextEntity {
      public:
        explicit Text(LabelCollector& owner) : owner_(owner) {}
        void SetLayer(const std::string& name) override { owner_.labels_.back().layer = name; }
        void SetAlignment(int16_t) override {}
        // Replaces the insertion point that AddText stored, so a label keeps its alignment point
        // when one is set and its insertion point otherwise.
        void SetTextAlignmentPoint(const cad::Point3& point) override {
            owner_.labels_.back().x = point[0];
            owner_.labels_.back().y = point[1];
        }
        // In degrees as the drawing file writes them, so that both say the same angle.
        void SetRotation(double radians) override {
            // For example, pi / 2 radians is stored as 90.
            owner_.labels_.back().rotation = radians * (180.0 / std::numbers::pi);
        }
        void Update() override {}

      private:
        LabelCollector& owner_;
    };

    // Never returns; the reference type only lets each Add method use the call as its return
    // expression. Throwing makes a new kind of entity stop the export rather than go missing from
    // the data set.
    template <class Entity>
    [[noreturn]] Entity& Unexpected() {
        throw Error("the label stage added an entity that is not a text");
    }

    std::vector<GisLabel>& labels_;
    Text text_;
};

// A layer whose features a function fills.
class FilledLayer : public LayerFeatures {
  public:
    using Fill = std::function<void(int64_t, Feature&)>;
    // The count is fixed here, while the fill function runs again at each Get. The index is passed
    // on unchecked, so callers must keep it in 0 to count - 1.
    FilledLayer(LayerSpec spec, int64_t count, Fill fill)
        : LayerFeatures(std::move(spec)), count_(count), fill_(std::move(fill)) {}
    int64_t Count() const override { return count_; }
    void Get(int64_t i, Feature& feature) const override { fill_(i, feature); }

  private:
    int64_t count_;
    Fill fill_;
};

// The points layer: its boxes straight from the store, without the feature's texts.
class PointsLayer : public FilledLayer {
  public:
    PointsLayer(LayerSpec spec, const PointStore& points, Fill fill)
        : FilledLayer(std::move(spec), points.PointCount(), std::move(fill)), points_(points) {}
    // A point's box has no extent: X = 5 and Y = 7 give 5, 5, 7, 7. It must use the same store
    // entry and coordinates as the layer's fill function, or the box would disagree with the
    // geometry.
    bool Box(int64_t i, Feature&, double box[4]) const override {
        const PointXYZ& p = points_[static_cast<int32_t>(i + 1)];
        box[0] = box[1] = p.X;
        box[2] = box[3] = p.Y;
        return true;
    }

  private:
    const PointStore& points_;
};

// Returns a view into the same characters, not a copy, so their owner must outlive it. Without a
// NUL, find gives npos and the whole text is kept.
std::string_view UpToNul(std::string_view text) { return text.substr(0, text.find('\0')); }

constexpr size_t kWidest = 254;

// A string field whose longest value has `bytes`: its width, 1 to 254.
FieldSpec TextField(const char* name, size_t bytes) {
    // An empty longest value gives width 1, and 300 bytes give width 254 with the longer flag set.
    // The name is kept as a pointer, which the literals passed here satisfy.
    return {name, FieldType::kString, static_cast<int>(std::clamp<size_t>(bytes, 1, kWidest)),
            bytes > kWidest};
}

// Scans the whole store, whose entries count from 1, for the longest name or description. Sizes
// are taken before any cut at a NUL, so the width can exceed the longest text written but never
// falls short of it, short of the 254 limit.
FieldSpec NameField(const char* name, const PointStore& points, bool names) {
    size_t longest = 0;
    for (int32_t i = 1; i <= points.PointCount(); ++i) {
        longest = std::max(longest, (names ? points.Name(i) : points.Desc(i)).size());
    }
    return TextField(name, longest);
}

bool IsBreakline(CodeKind kind) { return kind == CodeKind::kBreakline; }
bool IsArea(CodeKind kind) { return kind == CodeKind::kBoundary || kind == CodeKind::kHole; }

// The strings of the kinds `want` accepts, in list order.
std::vector<const PointString*> StringsOf(const Strings& strings, bool (*want)(CodeKind)) {
    // The pointers lead into strings.List, so that list must not grow or shrink while the
    // selection is in use.
    std::vector<const PointString*> chosen;
    for (const PointString& string : strings.List) {
        if (want(string.Kind)) chosen.push_back(&string);
    }
    return chosen;
}

// Starting at 1 gives a layer without strings a valid width too.
FieldSpec CodeField(const std::vector<const PointString*>& strings) {
    size_t longest = 1;
    for (const PointString* string : strings) longest = std::max(longest, string->Code.size());
    return TextField("code", longest);
}

// The vertices of a string, each its store entry's X, Y and Z, and the first again at the end
// when it closes (a ring always does).
void SetStringCoords(Feature& feature, const PointString& string, const PointStore& points,
                     bool closed) {
    // Callers reuse one feature for many reads, so the vertices of the previous one must go first.
    // A closed string of 4 entries ends up with 5 vertices, or 15 doubles; a string without
    // entries leaves no coordinates.
    feature.coords.clear();
    for (const int32_t entry : string.Points) {
        const PointXYZ& p = points[entry];
        feature.coords.insert(feature.coords.end(), {p.X, p.Y, p.Z});
    }
    if (closed && !string.Points.empty()) {
        const PointXYZ& p = points[string.Points.front()];
        feature.coords.insert(feature.coords.end(), {p.X, p.Y, p.Z});
    }
}

}  // namespace

GisLayers CollectGisLayers(const RunResults& results, bool tin) {
    GisLayers layers;
    layers.results = &results;
    layers.tin = tin;
    // An empty list counts as no strings, so FeaturesOf has a single test for leaving out both
    // string layers.
    if (results.strings != nullptr && !results.strings->List.empty()) {
        layers.strings = results.strings;
    }
    layers.contour_layers.reserve(results.polylines.size());
    for (const ContourPolyline& polyline : results.polylines) {
        // One entry per polyline in the same order: FeaturesOf reads both lists with the same
        // index.
        layers.contour_layers.push_back(
            cad::ContourLayer(polyline.Z, results.major_interval, MajorRuleOf(results.style)));
    }
    // The collector writes straight into layers.labels and is needed only during the label stage;
    // the labels keep the order in which that stage adds them.
    LabelCollector collector(layers.labels);
    if (results.style == DrawingStyle::kMap) {
        LabelContoursMapStyle(results.polylines, results.points, results.tin, results.text_height,
                              &collector);
    } else {
        LabelContours(results.polylines, results.text_height, results.end_labels, &collector);
    }
    return layers;
}

// Overwrites scratch with the feature and measures its vertices in plan; Z only sets the step
// between vertices. For (1, 5, 0) and (4, 2, 9) the box is 1, 4, 2, 5. Without vertices the box is
// left unset, so callers must check the result.
bool LayerFeatures::Box(int64_t i, Feature& scratch, double box[4]) const {
    Get(i, scratch);
    const size_t dims = spec_.has_z ? 3 : 2;
    const size_t count = scratch.coords.size() / dims;
    if (count == 0) return false;
    const double* c = scratch.coords.data();
    box[0] = box[1] = c[0];
    box[2] = box[3] = c[1];
    for (size_t k = 1; k < count; ++k) {
        c += dims;
        box[0] = std::min(box[0], c[0]);
        box[1] = std::max(box[1], c[0]);
        box[2] = std::min(box[2], c[1]);
        box[3] = std::max(box[3], c[1]);
    }
    return true;
}

// The fill functions outlive this call. What they capture by reference are the GisLayers, the
// results and the point store, not locals of this function, so they stay valid as long as those
// objects do.
std::vector<std::unique_ptr<LayerFeatures>> FeaturesOf(const GisLayers& layers) {
    const RunResults& results = *layers.results;
    const PointStore& points = results.points;
    std::vector<std::unique_ptr<LayerFeatures>> all;

    all.push_back(std::make_unique<FilledLayer>(
        LayerSpec{kContoursLayer,
                  GeometryKind::kLineString,
                  true,
                  {{"elev", FieldType::kReal},
                   {"major", FieldType::kInteger},
                   {"layer", FieldType::kString, 13}}},
        static_cast<int64_t>(results.polylines.size()), [&layers](int64_t i, Feature& feature) {
            const ContourPolyline& polyline = layers.results->polylines[i];
            // As a string_view the layer name is compared below by its characters; comparing the
            // const char* itself would compare addresses.
            const std::string_view layer = layers.contour_layers[i];
            // The size is set first because the loop writes through a raw pointer: 4 vertices need
            // 12 doubles, with the polyline's one elevation repeated as each Z.
            feature.coords.resize(3 * polyline.Pts.size());
            double* out = feature.coords.data();
            for (const Vertex2D& p : polyline.Pts) {
                *out++ = p.X;
                *out++ = p.Y;
                *out++ = polyline.Z;
            }
            // Resizing a reused feature keeps old contents, so only the member that matches the
            // field's type is meaningful in each value.
            feature.values.resize(3);
            feature.values[0].real = polyline.Z;
            feature.values[1].integer = layer == "MAJOR_CONTOUR" ? 1 : 0;
            feature.values[2].text = layer;
        }));

    all.push_back(std::make_unique<PointsLayer>(LayerSpec{kPointsLayer,
                                                          GeometryKind::kPoint,
                                                          true,
                                                          {NameField("name", points, true),
                                                           NameField("desc", points, false),
                                                           {"elev", FieldType::kReal}}},
                                                points, [&points](int64_t i, Feature& feature) {
                                                    // Features count from 0 and store entries from 1, so
                                                    // feature 0 is entry 1.
                                                    const auto entry = static_cast<int32_t>(i + 1);
                                                    const PointXYZ& p = points[entry];
                                                    feature.coords.assign({p.X, p.Y, p.Z});
                                                    feature.values.resize(3);
                                                    feature.values[0].text =
                                                        UpToNul(points.Name(entry));
                                                    feature.values[1].text =
                                                        UpToNul(points.Desc(entry));
                                                    feature.values[2].real = p.Z;
                                                }));

    size_t longest_label = 1;
    for (const GisLabel& label : layers.labels) {
        longest_label = std::max(longest_label, label.text.size());
    }
    all.push_back(std::make_unique<FilledLayer>(LayerSpec{kLabelsLayer,
                                                          GeometryKind::kPoint,
                                                          false,
                                                          {TextField("text", longest_label),
                                                           {"rotation", FieldType::kReal},
                                                           {"height", FieldType::kReal},
                                                           {"layer", FieldType::kString, 13}}},
                                                static_cast<int64_t>(layers.labels.size()),
                                                [&layers](int64_t i, Feature& feature) {
                                                    const GisLabel& label = layers.labels[i];
                                                    // Two numbers, matching has_z = false in the spec;
                                                    // Box divides the coordinates by that dimension, so
                                                    // the two must change together.
                                                    feature.coords.assign({label.x, label.y});
                                                    feature.values.resize(4);
                                                    feature.values[0].text = UpToNul(label.text);
                                                    feature.values[1].real = label.rotation;
                                                    feature.values[2].real = label.height;
                                                    feature.values[3].text = UpToNul(label.layer);
                                                }));

    if (layers.tin) {
        all.push_back(std::make_unique<FilledLayer>(
            LayerSpec{kTinLayer, GeometryKind::kPolygon, true, {}}, results.tin.TriangleCount(),
            [&points, &results](int64_t i, Feature& feature) {
                const Triangle& t = results.tin.Triangles[i];
                // Four vertices of three numbers: the corners and then P1 again, which closes the
                // ring. The corner numbers are store entries already and need no shift.
                feature.coords.resize(12);
                double* out = feature.coords.data();
                for (const int32_t v : {t.P1, t.P2, t.P3, t.P1}) {
                    *out++ = points[v].X;
                    *out++ = points[v].Y;
                    *out++ = points[v].Z;
                }
                // The layer has no fields, so values left from another layer's feature must not
                // remain.
                feature.values.clear();
            }));
    }

    if (layers.strings != nullptr) {
        // Shared ownership keeps the selected list alive inside the fill function after this call
        // returns, and keeps that function copyable, as std::function requires.
        auto lines = std::make_shared<std::vector<const PointString*>>(
            StringsOf(*layers.strings, IsBreakline));
        const auto line_count = static_cast<int64_t>(lines->size());
        all.push_back(std::make_unique<FilledLayer>(
            LayerSpec{kBreaklinesLayer, GeometryKind::kLineString, true, {CodeField(*lines)}},
            line_count, [&points, lines](int64_t i, Feature& feature) {
                const PointString& string = *(*lines)[i];
                SetStringCoords(feature, string, points, string.Closed);
                feature.values.resize(1);
                feature.values[0].text = UpToNul(string.Code);
            }));
        auto areas =
            std::make_shared<std::vector<const PointString*>>(StringsOf(*layers.strings, IsArea));
        const auto area_count = static_cast<int64_t>(areas->size());
        // Width 8 is the length of "boundary", the longer of the two values written to the kind
        // field.
        all.push_back(std::make_unique<FilledLayer>(
            LayerSpec{kBoundariesLayer,
                      GeometryKind::kPolygon,
                      true,
                      {{"kind", FieldType::kString, 8}, CodeField(*areas)}},
            area_count, [&points, areas](int64_t i, Feature& feature) {
                const PointString& string = *(*areas)[i];
                // Closes the ring whatever the string's own Closed flag says, since a polygon
                // needs its first vertex again at the end.
                SetStringCoords(feature, string, points, true);
                feature.values.resize(2);
                // IsArea lets through only boundaries and holes, so anything that is not a
                // boundary here is a hole. A further kind accepted there would need its own name
                // here.
                feature.values[0].text = string.Kind == CodeKind::kBoundary ? "boundary" : "hole";
                feature.values[1].text = UpToNul(string.Code);
            }));
    }
    // Contours, points and labels are present even when they have no features, so a reader must
    // expect a count of 0.
    return all;
}

}  // namespace morvex::gis
