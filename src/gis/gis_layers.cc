#include "gis/gis_layers.h"

#include <numbers>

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
    explicit LabelCollector(std::vector<GisLabel>& labels) : labels_(labels), text_(*this) {}

    cad::LayerTable& Layers() override { return *this; }
    cad::ModelSpace& GetModelSpace() override { return *this; }

    cad::Layer& Item(const std::string&) override { return *this; }
    cad::Layer& Add(const std::string&) override { return *this; }
    void SetColor(int16_t) override {}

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
        void SetTextAlignmentPoint(const cad::Point3& point) override {
            owner_.labels_.back().x = point[0];
            owner_.labels_.back().y = point[1];
        }
        // In degrees as the drawing file writes them, so that both say the same angle.
        void SetRotation(double radians) override {
            owner_.labels_.back().rotation = radians * (180.0 / std::numbers::pi);
        }
        void Update() override {}

      private:
        LabelCollector& owner_;
    };

    template <class Entity>
    [[noreturn]] Entity& Unexpected() {
        throw Error("the label stage added an entity that is not a text");
    }

    std::vector<GisLabel>& labels_;
    Text text_;
};

}  // namespace

GisLayers CollectGisLayers(const RunResults& results, bool tin) {
    GisLayers layers;
    layers.results = &results;
    layers.tin = tin;
    if (results.strings != nullptr && !results.strings->List.empty()) {
        layers.strings = results.strings;
    }
    layers.contour_layers.reserve(results.polylines.size());
    for (const ContourPolyline& polyline : results.polylines) {
        layers.contour_layers.push_back(
            cad::ContourLayer(polyline.Z, results.major_interval, MajorRuleOf(results.style)));
    }
    LabelCollector collector(layers.labels);
    if (results.style == DrawingStyle::kMap) {
        LabelContoursMapStyle(results.polylines, results.points, results.tin, results.text_height,
                              &collector);
    } else {
        LabelContours(results.polylines, results.text_height, results.end_labels, &collector);
    }
    return layers;
}

}  // namespace morvex::gis
