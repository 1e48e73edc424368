/*
 * Plays the part of a CAD application in memory: it accepts the calls a client would make, logs
 * them, and keeps the resulting layers and entities for inspection. Attach or Create hands out the
 * application, which leads to the document and from there to the layer table and the model space.
 * The small nested classes hold no drawing data; they build a RecordedCall and pass it to the
 * RecordingSystem that owns everything. Record is the common gate: it counts, applies the failure
 * rules, logs, and throws Error on refusal, so state is changed only after it returns. The nested
 * objects refer back to the system by plain reference, so the system must outlive them.
 */
#include "cad/recording.h"

#include <algorithm>
#include <utility>

#include "util/error.h"
#include "util/numbers.h"

namespace morvex::cad {
namespace {

// Indexed by the numeric value of CallKind, so a new name has to be inserted at the position of
// its enumerator.
constexpr std::array<std::string_view, static_cast<size_t>(CallKind::kAnyCall) + 1> kCallNames{
    "Attach",         "Create",       "SetVisible",
    "ActiveDocument", "ZoomExtents",  "RunEnded",
    "Layers",         "Item",         "Add",
    "SetColor",       "ModelSpace",   "AddPoint",
    "AddText",        "AddLine",      "AddLightWeightPolyline",
    "Add3DPoly",      "SetLayer",     "SetElevation",
    "SetClosed",      "SetAlignment", "SetTextAlignmentPoint",
    "SetRotation",    "Update",       "AnyCall"};
// A forgotten name would leave the last element an empty string_view, which this check turns into
// a compile error; a surplus name already fails on the array size.
static_assert(kCallNames.back() == "AnyCall", "one name for every call kind, in order");

// Reads exactly three doubles from xyz without a bounds check, so the caller guarantees that they
// are there.
void AppendPoint(std::string& out, const double* xyz) {
    out.push_back('(');
    for (int i = 0; i < 3; ++i) {
        if (i > 0) out.append(", ");
        AppendShortest(out, xyz[i]);
    }
    out.push_back(')');
}

}  // namespace

// The meaning of subject and numbers depends on the kind, and Line relies on the same layout: a
// text carries x, y, z and then its height, a line its start followed by its end, a flag 1.0 or
// 0.0.
RecordedCall MakeCall(CallKind kind, int64_t entity, std::string subject,
                      std::vector<double> numbers) {
    RecordedCall call;
    call.kind = kind;
    call.entity = entity;
    call.subject = std::move(subject);
    call.numbers = std::move(numbers);
    return call;
}

std::string_view CallName(CallKind kind) { return kCallNames[static_cast<size_t>(kind)]; }

// Builds the log text from the call's kind, entity number, subject and numbers. Setting layer
// Walls on entity 3, for instance, gives "SetLayer #3 Walls", with " -> error" at the end if the
// call was refused.
std::string RecordedCall::Line() const {
    std::string line(CallName(kind));
    // Entity numbers start at 1, so 0 means the call concerns no entity and nothing is printed.
    if (entity > 0) {
        line.append(" #");
        AppendInteger(line, entity);
    }
    // Each kind is listed and there is no default, so a compiler that warns about unhandled
    // enumerators points here when a kind is added.
    switch (kind) {
        case CallKind::kAttach:
        case CallKind::kCreate:
        case CallKind::kItem:
        case CallKind::kAdd:
        case CallKind::kSetLayer:
            line.append(" ").append(subject);
            break;
        case CallKind::kSetColor:
            line.append(" ").append(subject).append(" ");
            AppendShortest(line, numbers.at(0));
            break;
        case CallKind::kSetVisible:
        case CallKind::kSetClosed:
            line.append(numbers.at(0) != 0.0 ? " true" : " false");
            break;
        case CallKind::kRunEnded:
            line.append(" \"").append(subject).append("\"");
            line.append(numbers.at(0) != 0.0 ? " failed" : " ok");
            break;
        case CallKind::kAddPoint:
        case CallKind::kSetTextAlignmentPoint:
            line.append(" ");
            // Unlike the at() lookups, data() is unchecked: these kinds must carry at least three
            // numbers.
            AppendPoint(line, numbers.data());
            break;
        case CallKind::kAddText:
            line.append(" \"").append(subject).append("\" ");
            AppendPoint(line, numbers.data());
            line.append(" ");
            AppendShortest(line, numbers.at(3));
            break;
        case CallKind::kAddLine:
            line.append(" ");
            AppendPoint(line, numbers.data());
            line.append(" ");
            // The end point begins at the fourth of the six numbers.
            AppendPoint(line, numbers.data() + 3);
            break;
        case CallKind::kAddLightWeightPolyline:
        case CallKind::kAdd3DPoly:
            line.append(" [");
            // Coordinates are printed as one flat list, not grouped into vertices, because the two
            // kinds differ in how many numbers make a vertex.
            for (size_t i = 0; i < numbers.size(); ++i) {
                if (i > 0) line.append(", ");
                AppendShortest(line, numbers[i]);
            }
            line.append("]");
            break;
        case CallKind::kSetElevation:
        case CallKind::kSetAlignment:
        case CallKind::kSetRotation:
            line.append(" ");
            AppendShortest(line, numbers.at(0));
            break;
        case CallKind::kActiveDocument:
        case CallKind::kZoomExtents:
        case CallKind::kLayers:
        case CallKind::kModelSpace:
        case CallKind::kUpdate:
        case CallKind::kAnyCall:
            break;
    }
    if (failed) line.append(" -> error");
    return line;
}

// Calls on the application itself do not go through CheckDocumentOpen, so SetVisible, ZoomExtents
// and RunEnded are still accepted when the document is closed.
class RecordingSystem::App : public Application {
  public:
    explicit App(RecordingSystem& owner) : owner_(owner) {}
    void SetVisible(bool visible) override {
        owner_.Record(MakeCall(CallKind::kSetVisible, 0, {}, {visible ? 1.0 : 0.0}));
    }
    std::shared_ptr<Document> ActiveDocument() override;
    void ZoomExtents() override { owner_.Record(MakeCall(CallKind::kZoomExtents)); }
    void RunEnded(const RunEnd& run) override {
        owner_.Record(MakeCall(CallKind::kRunEnded, 0, run.csv_path, {run.failed ? 1.0 : 0.0}));
        // Reached only if Record did not throw: a RunEnded refused by a rule is in the log but not
        // in run_ends_.
        owner_.run_ends_.push_back(run);
    }

  private:
    RecordingSystem& owner_;
};

// Names its layer by position instead of by pointer, so it does not depend on where the elements
// of layers_ lie as the list grows. Positions stay right because layers are only ever appended.
class RecordingSystem::LayerRef : public Layer {
  public:
    LayerRef(RecordingSystem& owner, size_t index) : owner_(owner), index_(index) {}
    void SetColor(int16_t color_index) override {
        RecordedCall call = MakeCall(CallKind::kSetColor, 0, owner_.layers_[index_].name,
                                     {static_cast<double>(color_index)});
        // Must come before Record: with a closed document it logs the call as failed and throws,
        // and with an open one it records nothing, so the call is counted once either way.
        owner_.CheckDocumentOpen(call);
        owner_.Record(std::move(call));
        // The color changes only after the call was accepted; a refused SetColor leaves the old
        // one.
        owner_.layers_[index_].color = color_index;
    }

  private:
    RecordingSystem& owner_;
    size_t index_;
};

class RecordingSystem::Table : public LayerTable {
  public:
    explicit Table(RecordingSystem& owner) : owner_(owner) {}
    Layer& Item(const std::string& name) override {
        RecordedCall call = MakeCall(CallKind::kItem, 0, name);
        owner_.CheckDocumentOpen(call);
        const auto index = Find(name);
        // A missing layer makes Record throw, so the dereference below is reached only with a
        // found index.
        owner_.Record(std::move(call), !index, "layer \"" + name + "\" not found");
        return *owner_.layer_refs_[*index];
    }
    Layer& Add(const std::string& name) override {
        RecordedCall call = MakeCall(CallKind::kAdd, 0, name);
        owner_.CheckDocumentOpen(call);
        // Recorded before the lookup, so adding a name that already exists still counts and can
        // still be refused by a rule.
        owner_.Record(std::move(call));
        // Adding a name that exists hands back the existing layer, as CAD applications do.
        if (const auto index = Find(name)) return *owner_.layer_refs_[*index];
        // layers_ and layer_refs_ grow together, entry i of one belonging to entry i of the other.
        // The new reference object therefore takes the index of the layer just appended.
        owner_.layers_.push_back({name, 7});
        owner_.layer_refs_.push_back(std::make_unique<LayerRef>(owner_, owner_.layers_.size() - 1));
        return *owner_.layer_refs_.back();
    }

  private:
    // Compares names exactly, including case, so "Walls" and "walls" are two layers.
    std::optional<size_t> Find(const std::string& name) const {
        for (size_t i = 0; i < owner_.layers_.size(); ++i) {
            if (owner_.layers_[i].name == name) return i;
        }
        return std::nullopt;
    }
    RecordingSystem& owner_;
};

// One object serves all points: each AddPoint rebinds it to the new entity's number and returns it
// again. A caller must finish setting up one point before adding the next, or its calls land on
// the newer one. The line, polyline and text counterparts work the same way.
class RecordingSystem::PointRef : public PointEntity {
  public:
    explicit PointRef(RecordingSystem& owner) : owner_(owner) {}
    void Bind(int64_t id) { id_ = id; }
    void SetLayer(const std::string& name) override {
        owner_.SetEntityLayer(id_, EntityKind::kPoint, name);
    }

  private:
    RecordingSystem& owner_;
    int64_t id_ = 0;
};

class RecordingSystem::LineRef : public LineEntity {
  public:
    explicit LineRef(RecordingSystem& owner) : owner_(owner) {}
    void Bind(int64_t id) { id_ = id; }
    void SetLayer(const std::string& name) override {
        owner_.SetEntityLayer(id_, EntityKind::kLine, name);
    }

  private:
    RecordingSystem& owner_;
    int64_t id_ = 0;
};

class RecordingSystem::PolylineRef : public PolylineEntity {
  public:
    explicit PolylineRef(RecordingSystem& owner) : owner_(owner) {}
    void Bind(int64_t id) { id_ = id; }
    void SetLayer(const std::string& name) override {
        owner_.SetEntityLayer(id_, EntityKind::kPolyline, name);
    }
    void SetElevation(double elevation) override {
        // EntityCall throws on refusal before it yields the entity, so the assignment happens only
        // for an accepted call. The other setters of this form rely on that too.
        owner_
            .EntityCall(MakeCall(CallKind::kSetElevation, id_, {}, {elevation}),
                        EntityKind::kPolyline)
            .elevation = elevation;
    }

  private:
    RecordingSystem& owner_;
    int64_t id_ = 0;
};

class RecordingSystem::Polyline3DRef : public Polyline3DEntity {
  public:
    explicit Polyline3DRef(RecordingSystem& owner) : owner_(owner) {}
    void Bind(int64_t id) { id_ = id; }
    void SetLayer(const std::string& name) override {
        owner_.SetEntityLayer(id_, EntityKind::kPolyline3D, name);
    }
    void SetClosed(bool closed) override {
        owner_
            .EntityCall(MakeCall(CallKind::kSetClosed, id_, {}, {closed ? 1.0 : 0.0}),
                        EntityKind::kPolyline3D)
            .closed = closed;
    }

  private:
    RecordingSystem& owner_;
    int64_t id_ = 0;
};

class RecordingSystem::TextRef : public TextEntity {
  public:
    explicit TextRef(RecordingSystem& owner) : owner_(owner) {}
    void Bind(int64_t id) { id_ = id; }
    void SetLayer(const std::string& name) override {
        owner_.SetEntityLayer(id_, EntityKind::kText, name);
    }
    void SetAlignment(int16_t alignment) override {
        owner_
            .EntityCall(
                MakeCall(CallKind::kSetAlignment, id_, {}, {static_cast<double>(alignment)}),
                EntityKind::kText)
            .alignment = alignment;
    }
    void SetTextAlignmentPoint(const Point3& point) override {
        owner_
            .EntityCall(
                MakeCall(CallKind::kSetTextAlignmentPoint, id_, {}, {point[0], point[1], point[2]}),
                EntityKind::kText)
            .alignment_point = point;
    }
    void SetRotation(double radians) override {
        owner_.EntityCall(MakeCall(CallKind::kSetRotation, id_, {}, {radians}), EntityKind::kText)
            .rotation = radians;
    }
    void Update() override {
        // Counts accepted updates per text, so it can be seen afterwards whether a text was
        // updated after its last change.
        ++owner_.EntityCall(MakeCall(CallKind::kUpdate, id_), EntityKind::kText).updates;
    }

  private:
    RecordingSystem& owner_;
    int64_t id_ = 0;
};

class RecordingSystem::Space : public ModelSpace {
  public:
    explicit Space(RecordingSystem& owner) : owner_(owner) {}
    PointEntity& AddPoint(const Point3& point) override {
        RecordedEntity entity;
        entity.kind = EntityKind::kPoint;
        entity.coords.assign(point.begin(), point.end());
        // Copied beforehand because the entity is moved away in the same call that takes the
        // numbers, and the order in which arguments are evaluated is not fixed.
        std::vector<double> numbers = entity.coords;
        const int64_t id = owner_.AddEntity(
            MakeCall(CallKind::kAddPoint, 0, {}, std::move(numbers)), std::move(entity));
        // Happens after AddEntity succeeded, so a refused Add leaves the shared object bound to
        // the previous point.
        owner_.point_ref_->Bind(id);
        return *owner_.point_ref_;
    }
    TextEntity& AddText(const std::string& text, const Point3& insertion, double height) override {
        RecordedEntity entity;
        entity.kind = EntityKind::kText;
        entity.text = text;
        entity.coords.assign(insertion.begin(), insertion.end());
        entity.height = height;
        const int64_t id =
            owner_.AddEntity(MakeCall(CallKind::kAddText, 0, text,
                                      {insertion[0], insertion[1], insertion[2], height}),
                             std::move(entity));
        owner_.text_ref_->Bind(id);
        return *owner_.text_ref_;
    }
    LineEntity& AddLine(const Point3& start, const Point3& end) override {
        RecordedEntity entity;
        entity.kind = EntityKind::kLine;
        entity.coords = {start[0], start[1], start[2], end[0], end[1], end[2]};
        std::vector<double> numbers = entity.coords;
        const int64_t id = owner_.AddEntity(MakeCall(CallKind::kAddLine, 0, {}, std::move(numbers)),
                                            std::move(entity));
        owner_.line_ref_->Bind(id);
        return *owner_.line_ref_;
    }
    PolylineEntity& AddLightWeightPolyline(std::span<const double> xy) override {
        RecordedEntity entity;
        entity.kind = EntityKind::kPolyline;
        entity.coords.assign(xy.begin(), xy.end());
        std::vector<double> numbers = entity.coords;
        const int64_t id =
            owner_.AddEntity(MakeCall(CallKind::kAddLightWeightPolyline, 0, {}, std::move(numbers)),
                             std::move(entity));
        owner_.polyline_ref_->Bind(id);
        return *owner_.polyline_ref_;
    }
    Polyline3DEntity& Add3DPoly(std::span<const double> xyz) override {
        RecordedEntity entity;
        entity.kind = EntityKind::kPolyline3D;
        entity.coords.assign(xyz.begin(), xyz.end());
        std::vector<double> numbers = entity.coords;
        const int64_t id = owner_.AddEntity(
            MakeCall(CallKind::kAdd3DPoly, 0, {}, std::move(numbers)), std::move(entity));
        owner_.polyline3d_ref_->Bind(id);
        return *owner_.polyline3d_ref_;
    }

  private:
    RecordingSystem& owner_;
};

class RecordingSystem::Doc : public Document {
  public:
    explicit Doc(RecordingSystem& owner) : owner_(owner) {}
    LayerTable& Layers() override {
        const RecordedCall call = MakeCall(CallKind::kLayers);
        owner_.CheckDocumentOpen(call);
        owner_.Record(call);
        return *owner_.table_;
    }
    ModelSpace& GetModelSpace() override {
        const RecordedCall call = MakeCall(CallKind::kModelSpace);
        owner_.CheckDocumentOpen(call);
        owner_.Record(call);
        return *owner_.space_;
    }

  private:
    RecordingSystem& owner_;
};

// Defined outside the class because it converts doc_ to a Document, which needs the complete Doc
// class declared above.
std::shared_ptr<Document> RecordingSystem::App::ActiveDocument() {
    owner_.Record(MakeCall(CallKind::kActiveDocument), owner_.document_closed_,
                  "no document is open");
    return owner_.doc_;
}

// The helpers receive *this while the system is still being built; that works because their
// constructors only store the reference and call nothing on it.
RecordingSystem::RecordingSystem(RecordingOptions options)
    : options_(options),
      app_(std::make_shared<App>(*this)),
      doc_(std::make_shared<Doc>(*this)),
      table_(std::make_unique<Table>(*this)),
      space_(std::make_unique<Space>(*this)),
      point_ref_(std::make_unique<PointRef>(*this)),
      text_ref_(std::make_unique<TextRef>(*this)),
      line_ref_(std::make_unique<LineRef>(*this)),
      polyline_ref_(std::make_unique<PolylineRef>(*this)),
      polyline3d_ref_(std::make_unique<Polyline3DRef>(*this)) {
    // Every drawing has the layer "0".
    AddExistingLayer("0", 7);
}

// Defined here because destroying the helpers held by unique_ptr needs their complete classes,
// which exist only in this source file.
RecordingSystem::~RecordingSystem() = default;

// Arranges for matching calls to be refused. An nth of 0 refuses every match, otherwise only the
// nth one counted from when the rule was added: with kAddPoint, 3 and an empty subject, two points
// pass, the third fails and the fourth passes again. An empty subject matches any call of the
// kind.
void RecordingSystem::FailCall(CallKind kind, int64_t nth, std::string subject) {
    rules_.push_back({kind, nth, std::move(subject)});
}

// Prepares the drawing without going through Record, so it appears in no log or count and no rule
// can refuse it. A name already present is recolored, which keeps names unique.
void RecordingSystem::AddExistingLayer(const std::string& name, int16_t color) {
    for (auto& layer : layers_) {
        if (layer.name == name) {
            layer.color = color;
            return;
        }
    }
    layers_.push_back({name, color});
    layer_refs_.push_back(std::make_unique<LayerRef>(*this, layers_.size() - 1));
}

std::shared_ptr<Application> RecordingSystem::Attach(const std::string& prog_id) {
    Record(MakeCall(CallKind::kAttach, 0, prog_id), !attach_answers_.contains(prog_id),
           "no running CAD application under \"" + prog_id + "\"");
    return app_;
}

void RecordingSystem::RunStarting(const RunStart& run) {
    // Not a call in the log; it stores the log's current length, which is the index of the first
    // call logged after the run began. With log_calls off that length stays 0.
    run_starts_.push_back({run, calls_.size()});
}

std::shared_ptr<Application> RecordingSystem::Create(const std::string& prog_id) {
    Record(MakeCall(CallKind::kCreate, 0, prog_id), !create_answers_.contains(prog_id),
           "cannot create \"" + prog_id + "\": no such CAD application");
    return app_;
}

// Decides whether a call succeeds. A caller that passes refuse must give a non-empty reason,
// because an empty message is what stands for acceptance below.
void RecordingSystem::Record(RecordedCall call, bool refuse, std::string_view reason) {
    ++counts_[static_cast<size_t>(call.kind)];
    // kAnyCall doubles as the running total, counting refused calls and calls made with logging
    // off as well.
    ++counts_[static_cast<size_t>(CallKind::kAnyCall)];
    std::string message;
    if (refuse) message = reason;
    for (auto& rule : rules_) {
        if (rule.kind != CallKind::kAnyCall && rule.kind != call.kind) continue;
        if (!rule.subject.empty() && rule.subject != call.subject) continue;
        // Counted even when the call is already being refused for another reason, so that each
        // rule's nth refers to the matching calls made, not to those that got through.
        ++rule.seen;
        // The first reason found is kept: the caller's own refusal comes before any rule, and an
        // earlier rule before a later one.
        if ((rule.nth == 0 || rule.seen == rule.nth) && message.empty()) {
            message = "the CAD application refused " + std::string(CallName(call.kind));
            if (!call.subject.empty()) message += " \"" + call.subject + "\"";
            message +=
                " (call " + std::to_string(counts_[static_cast<size_t>(CallKind::kAnyCall)]) + ")";
        }
    }
    call.failed = !message.empty();
    // A refused Add makes no entity, so its line names none.
    const bool adds = call.kind == CallKind::kAddPoint || call.kind == CallKind::kAddText ||
                      call.kind == CallKind::kAddLine ||
                      call.kind == CallKind::kAddLightWeightPolyline ||
                      call.kind == CallKind::kAdd3DPoly;
    if (call.failed && adds) call.entity = 0;
    // Logged before the throw, so the refused call is the last line of the log when the caller
    // sees the error.
    if (options_.log_calls) calls_.push_back(std::move(call));
    if (!message.empty()) throw Error(message);
}

// Returns only while the document is open; otherwise Record throws. Callers run it before their
// own Record, so a closed document takes precedence over reasons such as an unknown layer.
void RecordingSystem::CheckDocumentOpen(const RecordedCall& call) {
    if (document_closed_) Record(call, true, "the CAD document is closed");
}

// Returns the new entity's number, counted from 1 across all kinds: a point, a line and another
// point become 1, 2 and 3.
int64_t RecordingSystem::AddEntity(RecordedCall call, RecordedEntity entity) {
    CheckDocumentOpen(call);
    // The entity's number is known before the call is logged, so the log names it; a refused
    // Add makes no entity and uses no number.
    call.entity = entity_count_ + 1;
    Record(std::move(call));
    // Raised only after acceptance. If two entities exist and the next Add is refused, the
    // following successful one still becomes number 3, which keeps numbers and positions in
    // entities_ aligned.
    ++entity_count_;
    if (options_.keep_entities) {
        entities_.push_back(std::move(entity));
    } else {
        // Without keep_entities only the latest entity of each kind is held, so memory does not
        // grow with the drawing. That is enough for the setters, as the shared reference objects
        // are bound to the latest of their kind.
        scratch_[static_cast<size_t>(entity.kind)] = std::move(entity);
    }
    return entity_count_;
}

RecordedEntity& RecordingSystem::EntityCall(RecordedCall call, EntityKind kind) {
    CheckDocumentOpen(call);
    // Read before the call is moved into Record.
    const int64_t id = call.entity;
    Record(std::move(call));
    // Numbers start at 1 and positions at 0, so entity 3 is at index 2.
    if (options_.keep_entities) return entities_[static_cast<size_t>(id - 1)];
    return scratch_[static_cast<size_t>(kind)];
}

// Calls Record itself instead of using EntityCall because it has a refusal of its own to pass on.
// With unknown_layer_fails off any name is accepted and stored, but no layer is created for it.
void RecordingSystem::SetEntityLayer(int64_t id, EntityKind kind, const std::string& name) {
    RecordedCall call = MakeCall(CallKind::kSetLayer, id, name);
    CheckDocumentOpen(call);
    Record(std::move(call), options_.unknown_layer_fails && FindLayer(name) == nullptr,
           "layer \"" + name + "\" not found");
    if (options_.keep_entities) {
        entities_[static_cast<size_t>(id - 1)].layer = name;
    } else {
        scratch_[static_cast<size_t>(kind)].layer = name;
    }
}

// Formats the log from index from onward; a start at or past the end gives an empty list.
std::vector<std::string> RecordingSystem::LogLines(size_t from) const {
    std::vector<std::string> lines;
    for (size_t i = from; i < calls_.size(); ++i) lines.push_back(calls_[i].Line());
    return lines;
}

int64_t RecordingSystem::CallCount(CallKind kind) const {
    return counts_[static_cast<size_t>(kind)];
}

const RecordedLayer* RecordingSystem::FindLayer(std::string_view name) const {
    for (const auto& layer : layers_) {
        if (layer.name == name) return &layer;
    }
    return nullptr;
}

}  // namespace morvex::cad
