#pragma once

// The recording backend of the automation interface: an in-memory CAD application that logs
// every call with its arguments, in order, and keeps what the calls built (layers and
// entities) for tests and benchmarks to read.
//
// One RecordingSystem stands for one machine with at most one CAD application on it: every
// answering attach or create returns that application, and the application has one document.
// The log holds one line per call, failed calls included ("AddText #7 \"5.00\" (5, 0, 5) 1.1").
// Entities are numbered #1, #2, ... in the order they were added; a property call names its
// entity, an Add call the entity it creates.
//
// What fails is configured beforehand: which ProgIDs answer attach or create, and rules that
// fail the n-th call of one kind (or every call of it), optionally only for one subject (a
// ProgID or a layer name). A failed call is logged with " -> error" and throws morvex::Error.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cad/automation.h"

namespace morvex::cad {

enum class CallKind : uint8_t {
    kAttach,
    kCreate,
    kSetVisible,
    kActiveDocument,
    kZoomExtents,
    kRunEnded,
    kLayers,
    kItem,
    kAdd,
    kSetColor,
    kModelSpace,
    kAddPoint,
    kAddText,
    kAddLine,
    kAddLightWeightPolyline,
    kAdd3DPoly,
    kSetLayer,
    kSetElevation,
    kSetClosed,
    kSetAlignment,
    kSetTextAlignmentPoint,
    kSetRotation,
    kUpdate,
    kAnyCall,  // in a failure rule: calls of every kind, counted together
};

// The name a call kind has in the log ("AddLightWeightPolyline").
std::string_view CallName(CallKind kind);

struct RecordedCall {
    CallKind kind = CallKind::kAnyCall;
    int64_t entity = 0;           // the entity created or addressed; 0 for none
    std::string subject;          // ProgID, layer name or text string; empty for none
    std::vector<double> numbers;  // the numeric arguments in the order passed
    bool failed = false;
    std::string Line() const;
};

// A call as the log holds it, not failed (a backend of its own logs in this format too).
RecordedCall MakeCall(CallKind kind, int64_t entity = 0, std::string subject = {},
                      std::vector<double> numbers = {});

enum class EntityKind : uint8_t { kPoint, kText, kLine, kPolyline, kPolyline3D };

// What an entity holds after the calls made on it.
struct RecordedEntity {
    EntityKind kind = EntityKind::kPoint;
    std::string text;  // texts only
    // Point: x y z; text: insertion; line: start, end; polyline: 2n; 3-D polyline: 3n.
    std::vector<double> coords;
    double height = 0.0;  // texts only
    std::string layer = "0";
    std::optional<double> elevation;
    bool closed = false;  // 3-D polylines only
    std::optional<int16_t> alignment;
    std::optional<Point3> alignment_point;
    std::optional<double> rotation;
    int32_t updates = 0;
};

struct RecordedLayer {
    std::string name;
    int16_t color = 7;
};

struct RecordingOptions {
    // Keep the call log. Benchmarks of large runs turn it off; calls are still counted.
    bool log_calls = true;
    // Keep every entity. When off, each kind reuses one scratch entity, which the interface
    // allows: an entity is used only until the next Add.
    bool keep_entities = true;
    // Setting an entity's Layer to a name the layer table lacks throws instead of being taken.
    bool unknown_layer_fails = false;
};

class RecordingSystem : public AutomationSystem {
  public:
    explicit RecordingSystem(RecordingOptions options = {});
    ~RecordingSystem() override;
    RecordingSystem(const RecordingSystem&) = delete;
    RecordingSystem& operator=(const RecordingSystem&) = delete;

    // A ProgID under which attach (a running instance) or create answers.
    void AnswerAttach(const std::string& prog_id) { attach_answers_.insert(prog_id); }
    void AnswerCreate(const std::string& prog_id) { create_answers_.insert(prog_id); }

    // Fails the nth matching call (1-based, counted from this rule's creation), or every
    // matching call when nth is 0. A call matches when its kind is `kind` (or `kind` is
    // kAnyCall) and, when `subject` is not empty, its subject equals it.
    void FailCall(CallKind kind, int64_t nth = 0, std::string subject = {});

    // From now on every operation on the document and its entities fails, as when the user
    // closed the drawing; ActiveDocument then fails too.
    void CloseDocument() { document_closed_ = true; }

    // A layer the drawing already has, as if an earlier session had made it.
    void AddExistingLayer(const std::string& name, int16_t color);

    // The application and its document, handed out without a logged call, for tests of the
    // stages that draw into an open document.
    std::shared_ptr<Application> application() const { return app_; }
    std::shared_ptr<Document> document() const { return doc_; }

    std::shared_ptr<Application> Attach(const std::string& prog_id) override;
    std::shared_ptr<Application> Create(const std::string& prog_id) override;
    // Kept in RunStarts(), not in the call log: it is no call of the CAD application.
    void RunStarting(const RunStart& run) override;

    const std::vector<RecordedCall>& Calls() const { return calls_; }
    // The log lines from call number `from` (0-based) on.
    std::vector<std::string> LogLines(size_t from = 0) const;
    // Calls made so far of one kind (all kinds for kAnyCall), whether or not logged.
    int64_t CallCount(CallKind kind) const;

    const std::vector<RecordedLayer>& Layers() const { return layers_; }
    const RecordedLayer* FindLayer(std::string_view name) const;
    // Entities in the order added; entity #n is Entities()[n - 1] when entities are kept.
    const std::deque<RecordedEntity>& Entities() const { return entities_; }
    int64_t EntityCount() const { return entity_count_; }

    // Runs ended so far, as the run reported them.
    const std::vector<RunEnd>& RunEnds() const { return run_ends_; }
    // Runs started so far, each with the number of calls logged before it.
    struct StartedRun {
        RunStart run;
        size_t calls_before = 0;
    };
    const std::vector<StartedRun>& RunStarts() const { return run_starts_; }

  private:
    class App;
    class Doc;
    class Table;
    class LayerRef;
    class Space;
    class PointRef;
    class TextRef;
    class LineRef;
    class PolylineRef;
    class Polyline3DRef;
    friend class App;
    friend class Doc;
    friend class Table;
    friend class LayerRef;
    friend class Space;
    friend class PointRef;
    friend class TextRef;
    friend class LineRef;
    friend class PolylineRef;
    friend class Polyline3DRef;

    struct FailRule {
        CallKind kind;
        int64_t nth;
        std::string subject;
        int64_t seen = 0;
    };

    // Logs a call and throws when a rule fails it or `refuse` is set (`reason` then says why).
    void Record(RecordedCall call, bool refuse = false, std::string_view reason = {});
    // Logs and throws a call on the document or its contents once the document is closed.
    void CheckDocumentOpen(const RecordedCall& call);
    // Logs an Add call and makes its entity; returns the new entity's number.
    int64_t AddEntity(RecordedCall call, RecordedEntity entity);
    // Logs a property call on entity `id`; returns its data, which the caller then changes.
    RecordedEntity& EntityCall(RecordedCall call, EntityKind kind);
    void SetEntityLayer(int64_t id, EntityKind kind, const std::string& name);

    RecordingOptions options_;
    std::set<std::string> attach_answers_;
    std::set<std::string> create_answers_;
    std::vector<FailRule> rules_;
    bool document_closed_ = false;

    std::vector<RecordedCall> calls_;
    std::array<int64_t, static_cast<size_t>(CallKind::kAnyCall) + 1> counts_{};

    std::vector<RecordedLayer> layers_;
    std::deque<std::unique_ptr<LayerRef>> layer_refs_;
    std::deque<RecordedEntity> entities_;
    std::array<RecordedEntity, 5> scratch_;
    int64_t entity_count_ = 0;
    std::vector<RunEnd> run_ends_;
    std::vector<StartedRun> run_starts_;

    std::shared_ptr<Application> app_;
    std::shared_ptr<Document> doc_;
    std::unique_ptr<Table> table_;
    std::unique_ptr<Space> space_;
    std::unique_ptr<PointRef> point_ref_;
    std::unique_ptr<TextRef> text_ref_;
    std::unique_ptr<LineRef> line_ref_;
    std::unique_ptr<PolylineRef> polyline_ref_;
    std::unique_ptr<Polyline3DRef> polyline3d_ref_;
};

}  // namespace morvex::cad
