#pragma once

// The CAD application's automation object model, as the drawing stages see it: a system that
// attaches to or creates an application by ProgID, the application, its active document, the
// layer table, model space and the entities added to it. Backends: the DXF drawing (cad/dxf/)
// and the recording backend (cad/recording.h) used by tests.
//
// Every operation either completes or throws morvex::Error with a description. A point is three
// doubles (x, y, z). An entity returned by a model-space Add call stays valid until the next Add
// call on the same document, which is as long as any caller keeps it.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace morvex::files {
class OutputCommit;
}

namespace morvex::cad {

using Point3 = std::array<double, 3>;

class Entity {
  public:
    virtual ~Entity() = default;
    virtual void SetLayer(const std::string& name) = 0;
};

class PointEntity : public Entity {};
class LineEntity : public Entity {};

class PolylineEntity : public Entity {
  public:
    virtual void SetElevation(double elevation) = 0;
};

// A polyline through points in space, each vertex with its own elevation.
class Polyline3DEntity : public Entity {
  public:
    // Closed: the last vertex joins back to the first. A new 3-D polyline is open.
    virtual void SetClosed(bool closed) = 0;
};

// Alignment codes: 9 middle left, 10 middle centre, 11 middle right.
class TextEntity : public Entity {
  public:
    virtual void SetAlignment(int16_t alignment) = 0;
    virtual void SetTextAlignmentPoint(const Point3& point) = 0;
    virtual void SetRotation(double radians) = 0;
    virtual void Update() = 0;
};

class Layer {
  public:
    virtual ~Layer() = default;
    virtual void SetColor(int16_t color_index) = 0;
};

class LayerTable {
  public:
    virtual ~LayerTable() = default;
    // The layer of that name; throws when there is none.
    virtual Layer& Item(const std::string& name) = 0;
    // A new layer of that name.
    virtual Layer& Add(const std::string& name) = 0;
};

class ModelSpace {
  public:
    virtual ~ModelSpace() = default;
    virtual PointEntity& AddPoint(const Point3& point) = 0;
    virtual TextEntity& AddText(const std::string& text, const Point3& insertion,
                                double height) = 0;
    virtual LineEntity& AddLine(const Point3& start, const Point3& end) = 0;
    // 2n doubles x1, y1, ..., xn, yn; the polyline is never closed.
    virtual PolylineEntity& AddLightWeightPolyline(std::span<const double> xy) = 0;
    // 3n doubles x1, y1, z1, ..., xn, yn, zn; the polyline is open until SetClosed(true). A
    // model space that holds no 3-D polylines (one that only collects labels) keeps this
    // default, which throws.
    virtual Polyline3DEntity& Add3DPoly(std::span<const double> xyz);
};

class Document {
  public:
    virtual ~Document() = default;
    virtual LayerTable& Layers() = 0;
    // Fetched anew for every entity by the drawing stages.
    virtual ModelSpace& GetModelSpace() = 0;
};

// What the run tells the automation system as it starts, before connecting (our own hook, not
// an operation of a real CAD application): the DXF application picks the drawing of the
// run's points file here.
struct RunStart {
    std::string csv_path;     // the run's points file, as typed
    std::string output_path;  // where the drawing is to be saved; empty: beside the CSV
};

// What the run tells the application when it ends (not an operation of a real CAD
// application, which has nothing to do then): the DXF drawing saves itself here.
struct RunEnd {
    std::string csv_path;     // the run's points file, as typed
    std::string output_path;  // where the drawing is to be saved; empty: beside the CSV
    bool failed = false;      // the run ended through its error path
    bool no_points = false;   // the run read no point from its points file
    // The run's commit, in which a drawing that is saved as a file is written, to be put in
    // place with the run's other outputs; nullptr: the application saves at once.
    files::OutputCommit* commit = nullptr;
};

class Application {
  public:
    virtual ~Application() = default;
    virtual void SetVisible(bool visible) = 0;
    virtual std::shared_ptr<Document> ActiveDocument() = 0;
    virtual void ZoomExtents() = 0;
    // Called just before the run's last message, on both paths. Throws when the application
    // cannot keep the drawing (a failed save).
    virtual void RunEnded(const RunEnd& run) = 0;
};

// The process's automation system: attach to a running instance or create a new one.
class AutomationSystem {
  public:
    virtual ~AutomationSystem() = default;
    virtual std::shared_ptr<Application> Attach(const std::string& prog_id) = 0;
    virtual std::shared_ptr<Application> Create(const std::string& prog_id) = 0;

    // Our own hook, not an automation operation: called once as each run starts, before it
    // connects, so that the application's active document is the run's when the run reads it.
    // Never throws. A real CAD application keeps its own documents: nothing to do.
    virtual void RunStarting(const RunStart& /*run*/) {}
};

}  // namespace morvex::cad
