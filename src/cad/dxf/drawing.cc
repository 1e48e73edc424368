/*
 * Keeps drawing entities as packed binary records in large blocks and decodes them again in order.
 * An add checks its input, then Open encodes the previous entity through CloseOpen and Allocate
 * and starts the new one in open_, where the setters change it. CloseOpen also adds the finished
 * entity to the running extents, entity count and object count, so totals need only the open
 * entity on top. Reader::Next walks the blocks and ends with the open entity, seen through
 * ViewOpen. The record layout is shared knowledge: the sizes and writes in CloseOpen and the reads
 * in Next must change together.
 */
#include "cad/dxf/drawing.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>

#include "util/error.h"
#include "util/numbers.h"

namespace morvex::cad {
namespace {

// 1 MiB blocks: few enough allocations for ten million entities, small enough that the unused
// tail of the last block does not count.
constexpr size_t kBlockBytes = size_t{1} << 20;
// Indices run from 0 to 65534 at most, so each fits the 16-bit layer field of the record header.
constexpr int kMaxLayers = 65535;
// Width of a character as a fraction of the text height, for the rough text box.
constexpr double kCharWidth = 0.7;

// Flags of a text's record.
constexpr uint8_t kFlagRotation = 1;
// A text's flag byte uses bits 0 and 1 for these two flags and bits 4 to 7 for its alignment code.
// A new text flag has only bits 2 and 3 left.
constexpr uint8_t kFlagAlignmentPoint = 2;
// Flag of a 3-D polyline's record.
constexpr uint8_t kFlagClosed = 1;

// From the low end: 8 bits of kind, 8 of flags, 16 of layer, 32 of count. A text (kind 3) with
// flags 0xA0 on layer 2 with 6 bytes packs to 0x000000060002A003. The kind's numeric value is part
// of the layout, and Reader::Next undoes it with the same shifts.
uint64_t PackHeader(DxfEntityKind kind, uint8_t flags, uint16_t layer, uint32_t count) {
    return uint64_t{static_cast<uint8_t>(kind)} | (uint64_t{flags} << 8) | (uint64_t{layer} << 16) |
           (uint64_t{count} << 32);
}

// Adds 7 and clears the low three bits: 0 stays 0, 6 becomes 8 and 8 stays 8. It keeps the record
// after a text 8-byte aligned, which the spans made by Reader::Next depend on.
size_t RoundUp8(size_t n) { return (n + 7) & ~size_t{7}; }

// Moves `out` past what it wrote, so the order of calls is the order of fields in the record. The
// caller must have reserved the space; nothing is checked here.
void PutDoubles(std::byte*& out, const double* values, size_t n) {
    std::memcpy(out, values, n * sizeof(double));
    out += n * sizeof(double);
}

// Consumes the same 24 bytes that CloseOpen reserves for a point and moves `in` past them, so
// reads must follow the order of the writes.
Point3 GetPoint(const std::byte*& in) {
    Point3 p;
    std::memcpy(p.data(), in, sizeof p);
    in += sizeof p;
    return p;
}

double GetDouble(const std::byte*& in) {
    double value;
    std::memcpy(&value, in, sizeof value);
    in += sizeof value;
    return value;
}

std::string PointText(const Point3& p) {
    std::string text = "(";
    AppendShortest(text, p[0]);
    text += ", ";
    AppendShortest(text, p[1]);
    text += ", ";
    AppendShortest(text, p[2]);
    text += ")";
    return text;
}

void RequireFinite(const Point3& p, const char* what) {
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
        throw Error(std::string(what) + " " + PointText(p) + " is not a finite point");
    }
}

void RequireFinite(double value, const char* what) {
    if (!std::isfinite(value)) {
        throw Error(std::string(what) + " " + ShortestDouble(value) + " is not a finite number");
    }
}

// Changes only the bytes a to z, so the key does not depend on the locale and the bytes of UTF-8
// characters stay as they are. Names that differ only in the case of non-ASCII letters are
// therefore different layers.
std::string UpperAscii(std::string_view name) {
    std::string key(name);
    for (char& c : key) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return key;
}

bool ValidLayerName(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // Control characters have to be turned away before the strchr below: strchr also finds the
        // terminating NUL, so a NUL byte would match there by accident of the search rather than
        // by the list. Bytes from 0x80 up pass, which lets UTF-8 names through.
        if (u < 0x20 || u == 0x7f) return false;
        if (std::strchr("<>/\\\":;?*|=`", c) != nullptr) return false;
    }
    return true;
}

// Clears a view for an entity of `kind` on `layer`. Field by field: assigning a value-initialised
// view compiles to a string store (rep stos) of the whole view, slow to start for its size.
void Reset(DxfEntityView& entity, DxfEntityKind kind, uint16_t layer) {
    entity.kind = kind;
    entity.layer = layer;
    entity.first = {};
    entity.second = {};
    entity.xy = {};
    entity.elevation = 0.0;
    entity.z = {};
    entity.closed = false;
    entity.text = {};
    entity.height = 0.0;
    entity.rotation = 0.0;
    entity.alignment = 0;
}

// The same name as `last` (which the next entity usually repeats). Inline for these short
// names, where a call of the library's comparison costs more than the comparison.
bool SameName(std::string_view name, std::string_view last) {
    if (name.size() != last.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != last[i]) return false;
    }
    return true;
}

// Counts the bytes that are not of the form 10xxxxxx: the two bytes C3 A9 count as one character.
// Used only for the estimated width of a text; the record's count is in bytes.
size_t CharCount(std::string_view text) {
    // UTF-8 continuation bytes do not start a character.
    size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

}  // namespace

// The table is indexed by the alignment code, so its order matters: code 10 gives {1, 2}. The
// range is only asserted here; SetOpenAlignment enforces it for stored texts.
TextJustification JustificationOf(int16_t alignment) {
    static constexpr TextJustification kTable[15] = {
        {0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {0, 3}, {1, 3},
        {2, 3}, {0, 2}, {1, 2}, {2, 2}, {0, 1}, {1, 1}, {2, 1},
    };
    assert(alignment >= 0 && alignment < 15);
    return kTable[alignment];
}

// The first point replaces both corners, so the zeros that min and max start with do not pull the
// box towards the origin.
void DxfExtents::Include(const Point3& p) {
    if (empty) {
        min = p;
        max = p;
        empty = false;
        return;
    }
    for (int i = 0; i < 3; ++i) {
        min[i] = std::min(min[i], p[i]);
        max[i] = std::max(max[i], p[i]);
    }
}

// Including the two opposite corners of the other box is enough to cover all of it. An empty box
// has to be skipped, since its corners are placeholder zeros.
void DxfExtents::Merge(const DxfExtents& other) {
    if (other.empty) return;
    Include(other.min);
    Include(other.max);
}

// Finite input does not guarantee finite extents, because a text's box is computed from its height
// and length. An empty box passes.
void DxfExtents::RequireFinite() const {
    if (empty) return;
    for (int i = 0; i < 3; ++i) {
        if (!std::isfinite(min[i]) || !std::isfinite(max[i])) {
            throw Error("overflow: the drawing's extents " + PointText(min) + " to " +
                        PointText(max) + " are not finite");
        }
    }
}

// Layer "0" is put in directly, not through AddLayer, so revision_ stays 0 and a new drawing
// counts as untouched. The remembered name "0" matches the initial last_layer_ of 0.
DxfDrawing::DxfDrawing() {
    layers_.push_back({"0", 7});
    layer_index_.emplace("0", 0);
    last_layer_name_ = "0";
}

int DxfDrawing::FindLayer(std::string_view name) const {
    const auto it = layer_index_.find(UpperAscii(name));
    return it == layer_index_.end() ? -1 : it->second;
}

int DxfDrawing::AddLayer(std::string_view name) {
    std::string key = UpperAscii(name);
    // An existing layer is returned before the name is checked or the table's limit applies, so a
    // full table still serves the names it holds.
    if (const auto it = layer_index_.find(key); it != layer_index_.end()) return it->second;
    if (!ValidLayerName(name)) {
        throw Error("layer name \"" + std::string(name) + "\" is not valid");
    }
    if (static_cast<int>(layers_.size()) >= kMaxLayers) {
        throw Error("cannot add layer \"" + std::string(name) + "\": the layer table is full");
    }
    const int index = static_cast<int>(layers_.size());
    layers_.push_back({std::string(name), 7});
    layer_index_.emplace(std::move(key), index);
    ++revision_;
    return index;
}

void DxfDrawing::SetLayerColor(int layer, int16_t color) {
    assert(layer >= 0 && layer < static_cast<int>(layers_.size()));
    if (color < 1 || color > 255) {
        std::string text = "colour index ";
        AppendInteger(text, color);
        throw Error(text + " of layer \"" + layers_[layer].name + "\" is not 1 to 255");
    }
    // The colour is changed only after the check, so a rejected value leaves both the layer and
    // the revision as they were.
    layers_[layer].color = color;
    ++revision_;
}

// The previous entity must be encoded first, because its data sits in the same buffers that are
// cleared here. The points are not reset: each add sets those its kind uses, and ViewOpen ignores
// the rest. Adds validate before calling this, so rejected input leaves the previous entity open
// and unchanged.
void DxfDrawing::Open(DxfEntityKind kind) {
    if (has_open_) CloseOpen();
    open_.kind = kind;
    open_.layer = 0;
    open_.second_set = false;
    open_.elevation = 0.0;
    open_.height = 0.0;
    open_.rotation = 0.0;
    open_.alignment = 0;
    open_.closed = false;
    open_.text.clear();
    open_.xy.clear();
    open_.z.clear();
    has_open_ = true;
    ++revision_;
}

void DxfDrawing::AddPoint(const Point3& point) {
    RequireFinite(point, "point");
    Open(DxfEntityKind::kPoint);
    open_.first = point;
}

void DxfDrawing::AddLine(const Point3& start, const Point3& end) {
    RequireFinite(start, "line start");
    RequireFinite(end, "line end");
    Open(DxfEntityKind::kLine);
    open_.first = start;
    open_.second = end;
}

void DxfDrawing::AddPolyline(std::span<const double> xy) {
    if (xy.size() < 4 || xy.size() % 2 != 0) {
        std::string text = "a polyline needs an even number of at least 4 coordinates, not ";
        AppendInteger(text, static_cast<long long>(xy.size()));
        throw Error(text);
    }
    // The limit is on vertices, not coordinates, since the header's 32-bit count holds vertices.
    if (xy.size() / 2 > std::numeric_limits<uint32_t>::max()) {
        throw Error("a polyline cannot have more than 4294967295 vertices");
    }
    for (const double v : xy) RequireFinite(v, "polyline coordinate");
    Open(DxfEntityKind::kPolyline);
    open_.xy.assign(xy.begin(), xy.end());
}

void DxfDrawing::AddPolyline3D(std::span<const double> xyz) {
    if (xyz.size() < 6 || xyz.size() % 3 != 0) {
        std::string text = "a 3-D polyline needs a multiple of 3 of at least 6 coordinates, not ";
        AppendInteger(text, static_cast<long long>(xyz.size()));
        throw Error(text);
    }
    if (xyz.size() / 3 > std::numeric_limits<uint32_t>::max()) {
        throw Error("a 3-D polyline cannot have more than 4294967295 vertices");
    }
    for (const double v : xyz) RequireFinite(v, "3-D polyline coordinate");
    Open(DxfEntityKind::kPolyline3D);
    const size_t n = xyz.size() / 3;
    open_.xy.resize(2 * n);
    open_.z.resize(n);
    // Splits the triples into plan pairs and elevations: (1, 2, 3), (4, 5, 6) becomes xy = 1, 2,
    // 4, 5 and z = 3, 6.
    for (size_t v = 0; v < n; ++v) {
        open_.xy[2 * v] = xyz[3 * v];
        open_.xy[2 * v + 1] = xyz[3 * v + 1];
        open_.z[v] = xyz[3 * v + 2];
    }
}

void DxfDrawing::AddText(std::string_view text, const Point3& insertion, double height) {
    RequireFinite(insertion, "text insertion point");
    if (!std::isfinite(height) || !(height > 0.0)) {
        throw Error("text height " + ShortestDouble(height) + " must be greater than 0");
    }
    if (text.size() > std::numeric_limits<uint32_t>::max()) {
        throw Error("a text cannot be longer than 4294967295 bytes");
    }
    Open(DxfEntityKind::kText);
    open_.first = insertion;
    // The alignment point starts as the insertion point, so a text that is given an alignment code
    // but no point of its own is still anchored at its insertion.
    open_.second = insertion;
    open_.height = height;
    open_.text.assign(text);
}

// Compares the exact spelling with the last name and goes to the table only when it differs.
// "Walls" after "WALLS" takes the slower path but gets the same index. The remembered index stays
// right because layers are only ever appended.
void DxfDrawing::SetOpenLayer(const std::string& name) {
    assert(has_open_);
    if (!SameName(name, last_layer_name_)) {
        // AddLayer may throw, so it runs before the remembered name changes; otherwise the name
        // could be paired with another layer's index.
        last_layer_ = AddLayer(name);
        last_layer_name_ = name;
    }
    open_.layer = static_cast<uint16_t>(last_layer_);
    ++revision_;
}

void DxfDrawing::SetOpenElevation(double elevation) {
    assert(has_open_ && open_.kind == DxfEntityKind::kPolyline);
    RequireFinite(elevation, "polyline elevation");
    open_.elevation = elevation;
    ++revision_;
}

void DxfDrawing::SetOpenClosed(bool closed) {
    assert(has_open_ && open_.kind == DxfEntityKind::kPolyline3D);
    open_.closed = closed;
    ++revision_;
}

void DxfDrawing::SetOpenAlignment(int16_t alignment) {
    assert(has_open_ && open_.kind == DxfEntityKind::kText);
    // Besides being the valid codes, 0 to 14 fit the four bits that the record keeps for the
    // alignment.
    if (alignment < 0 || alignment > 14) {
        std::string text = "text alignment ";
        AppendInteger(text, alignment);
        throw Error(text + " is not 0 to 14");
    }
    open_.alignment = alignment;
    ++revision_;
}

void DxfDrawing::SetOpenAlignmentPoint(const Point3& point) {
    assert(has_open_ && open_.kind == DxfEntityKind::kText);
    RequireFinite(point, "text alignment point");
    open_.second = point;
    open_.second_set = true;
    ++revision_;
}

void DxfDrawing::SetOpenRotation(double radians) {
    assert(has_open_ && open_.kind == DxfEntityKind::kText);
    RequireFinite(radians, "text rotation");
    open_.rotation = radians;
    ++revision_;
}

// Reserves `bytes` in the last block, or in a new one when they do not fit, so a record does not
// straddle two blocks. `bytes` must be a multiple of 8 to keep later records aligned. The caller
// raises committed_count_ and committed_objects_ only afterwards, because a mark made here takes
// them as the totals before this record.
std::byte* DxfDrawing::Allocate(size_t bytes) {
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().used < bytes) {
        Block block;
        // A record above 1 MiB gets a block of exactly its own size, which it fills, so the record
        // after it starts another block.
        block.capacity = std::max(kBlockBytes, bytes);
        // Uninitialised on purpose: pages are touched only as records fill them.
        block.bytes.reset(new std::byte[block.capacity]);
        blocks_.push_back(std::move(block));
        // Offset 0 then satisfies the test below, which gives each block a mark at its start and
        // keeps a stretch within one block.
        next_mark_offset_ = 0;
    }
    Block& block = blocks_.back();
    const size_t offset = block.used;
    // A stretch begins at each block, after about kStretchBytes of records, and at a record
    // large enough to fill one, which then has its stretch to itself.
    if (offset >= next_mark_offset_ || mark_next_ || bytes >= kStretchBytes) {
        marks_.push_back({static_cast<uint32_t>(blocks_.size() - 1), static_cast<uint32_t>(offset),
                          committed_count_, committed_objects_});
        // With 48-byte records the next mark falls at offset 32784, the first record start at or
        // past 32768, so such a stretch holds 683 records.
        next_mark_offset_ = offset + kStretchBytes;
    }
    // Makes the record after a large one begin a new stretch, so the large one stays alone.
    mark_next_ = bytes >= kStretchBytes;
    std::byte* out = block.bytes.get() + offset;
    block.used += bytes;
    return out;
}

std::vector<DxfDrawing::Stretch> DxfDrawing::Stretches() const {
    std::vector<Stretch> stretches;
    stretches.reserve(marks_.size() + 1);
    for (size_t i = 0; i < marks_.size(); ++i) {
        // A stretch ends where the next mark begins; the last one runs to the end of the stored
        // records.
        const int64_t end = i + 1 < marks_.size() ? marks_[i + 1].first : committed_count_;
        stretches.push_back({marks_[i].block, marks_[i].offset, marks_[i].first,
                             end - marks_[i].first, marks_[i].objects});
    }
    if (has_open_) {
        // A block index equal to the number of blocks is what Reader::Next takes to mean the open
        // entity. This stretch stops being valid once that entity is stored.
        stretches.push_back({blocks_.size(), 0, committed_count_, 1, committed_objects_});
    }
    return stretches;
}

// Works in two passes over the kind: the first finds flags, count and size, the second writes
// exactly that many bytes. A three-vertex polyline takes 8 + 8 + 48 = 64 bytes. The extents are
// taken here, when the entity can no longer change, because a box cannot be shrunk again if a
// property changes later.
void DxfDrawing::CloseOpen() {
    assert(has_open_);
    ViewOpen(close_view_);
    IncludeEntity(committed_extents_, close_view_);

    const OpenEntity& e = open_;
    uint8_t flags = 0;
    uint32_t count = 0;
    size_t bytes = 8;
    switch (e.kind) {
        case DxfEntityKind::kPoint:
            bytes += 24;
            break;
        case DxfEntityKind::kLine:
            bytes += 48;
            break;
        case DxfEntityKind::kPolyline:
            count = static_cast<uint32_t>(e.xy.size() / 2);
            bytes += 8 + e.xy.size() * 8;
            break;
        case DxfEntityKind::kPolyline3D:
            count = static_cast<uint32_t>(e.z.size());
            // Bit 0 means closed here and rotation in a text, so flags can be read only together
            // with the kind.
            if (e.closed) flags |= kFlagClosed;
            bytes += (e.xy.size() + e.z.size()) * 8;
            break;
        case DxfEntityKind::kText:
            count = static_cast<uint32_t>(e.text.size());
            // A rotation of +0 and an alignment point equal to the insertion point (bit for
            // bit) are the defaults and are not stored.
            if (std::bit_cast<uint64_t>(e.rotation) != 0) flags |= kFlagRotation;
            if (e.second_set && std::memcmp(e.second.data(), e.first.data(), 24) != 0) {
                flags |= kFlagAlignmentPoint;
            }
            // Alignment 10 gives 0xA0, or 0xA1 with a rotation stored as well.
            flags |= static_cast<uint8_t>(e.alignment << 4);
            bytes += 32 + ((flags & kFlagRotation) ? 8 : 0) +
                     ((flags & kFlagAlignmentPoint) ? 24 : 0) + RoundUp8(e.text.size());
            break;
    }
    std::byte* out = Allocate(bytes);
    const uint64_t header = PackHeader(e.kind, flags, e.layer, count);
    std::memcpy(out, &header, 8);
    out += 8;
    switch (e.kind) {
        case DxfEntityKind::kPoint:
            PutDoubles(out, e.first.data(), 3);
            break;
        case DxfEntityKind::kLine:
            PutDoubles(out, e.first.data(), 3);
            PutDoubles(out, e.second.data(), 3);
            break;
        case DxfEntityKind::kPolyline:
            PutDoubles(out, &e.elevation, 1);
            PutDoubles(out, e.xy.data(), e.xy.size());
            break;
        case DxfEntityKind::kPolyline3D:
            PutDoubles(out, e.xy.data(), e.xy.size());
            PutDoubles(out, e.z.data(), e.z.size());
            break;
        case DxfEntityKind::kText:
            PutDoubles(out, e.first.data(), 3);
            PutDoubles(out, &e.height, 1);
            if (flags & kFlagRotation) PutDoubles(out, &e.rotation, 1);
            if (flags & kFlagAlignmentPoint) PutDoubles(out, e.second.data(), 3);
            // The padding after the characters is reserved but not written; readers take the
            // length from the count and skip the rest.
            if (!e.text.empty()) std::memcpy(out, e.text.data(), e.text.size());
            break;
    }
    ++committed_count_;
    // close_view_ still points into the buffers of open_, so this must come before those are
    // cleared or refilled.
    committed_objects_ += ObjectsOf(close_view_);
    has_open_ = false;
}

// The spans and the text refer to the buffers of open_ and are not copies, so they hold only until
// the open entity changes or another is added.
void DxfDrawing::ViewOpen(DxfEntityView& entity) const {
    const OpenEntity& e = open_;
    Reset(entity, e.kind, e.layer);
    entity.first = e.first;
    switch (e.kind) {
        case DxfEntityKind::kPoint:
            break;
        case DxfEntityKind::kLine:
            entity.second = e.second;
            break;
        case DxfEntityKind::kPolyline:
            // open_.first may still hold the point of an earlier entity, and the view promises
            // zero for fields its kind does not use.
            entity.first = {};
            entity.xy = e.xy;
            entity.elevation = e.elevation;
            break;
        case DxfEntityKind::kPolyline3D:
            entity.first = {};
            entity.xy = e.xy;
            entity.z = e.z;
            entity.closed = e.closed;
            break;
        case DxfEntityKind::kText:
            entity.second = e.second;
            entity.text = e.text;
            entity.height = e.height;
            entity.rotation = e.rotation;
            entity.alignment = e.alignment;
            break;
    }
}

// Rebuilds a view from the record at the current position. Plain numbers are copied out, while
// vertices and characters are viewed in place in the block.
bool DxfDrawing::Reader::Next(DxfEntityView& entity) {
    if (left_ == 0) return false;
    // A negative count means no limit and is left alone; a stretch counts down to 0 and stops
    // there, even if more records follow.
    if (left_ > 0) --left_;
    const auto& blocks = drawing_.blocks_;
    // Moving on is left until the next read. A position saved at the end of the last block thus
    // finds the following record whether it was later put in that block or in a new one.
    while (block_ < blocks.size() && offset_ >= blocks[block_].used) {
        ++block_;
        offset_ = 0;
    }
    // Past the last block only the open entity remains, and open_done_ makes sure it is returned
    // once.
    if (block_ == blocks.size()) {
        if (!drawing_.has_open_ || open_done_) return false;
        drawing_.ViewOpen(entity);
        open_done_ = true;
        return true;
    }
    const std::byte* start = blocks[block_].bytes.get() + offset_;
    const std::byte* in = start;
    uint64_t header;
    std::memcpy(&header, in, 8);
    in += 8;
    const auto kind = static_cast<DxfEntityKind>(header & 0xFF);
    const auto flags = static_cast<uint8_t>((header >> 8) & 0xFF);
    const auto count = static_cast<uint32_t>(header >> 32);
    Reset(entity, kind, static_cast<uint16_t>((header >> 16) & 0xFFFF));
    switch (kind) {
        case DxfEntityKind::kPoint:
            entity.first = GetPoint(in);
            break;
        case DxfEntityKind::kLine:
            entity.first = GetPoint(in);
            entity.second = GetPoint(in);
            break;
        case DxfEntityKind::kPolyline:
            entity.elevation = GetDouble(in);
            // The doubles were copied into this 8-aligned storage, which holds them as objects.
            entity.xy = {reinterpret_cast<const double*>(in), size_t{count} * 2};
            in += size_t{count} * 16;
            break;
        case DxfEntityKind::kPolyline3D:
            entity.xy = {reinterpret_cast<const double*>(in), size_t{count} * 2};
            in += size_t{count} * 16;
            entity.z = {reinterpret_cast<const double*>(in), size_t{count}};
            in += size_t{count} * 8;
            entity.closed = (flags & kFlagClosed) != 0;
            break;
        case DxfEntityKind::kText:
            entity.first = GetPoint(in);
            entity.height = GetDouble(in);
            // Optional fields must be read in the order CloseOpen writes them: rotation, then
            // alignment point. Without the flag the rotation keeps the 0.0 from Reset.
            if (flags & kFlagRotation) entity.rotation = GetDouble(in);
            entity.second = (flags & kFlagAlignmentPoint) ? GetPoint(in) : entity.first;
            entity.alignment = static_cast<int16_t>(flags >> 4);
            entity.text = {reinterpret_cast<const char*>(in), count};
            in += RoundUp8(count);
            break;
    }
    // The distance read, padding included, is the record's size, so a field that is written but
    // not read here would throw off all later records in the block.
    offset_ += static_cast<size_t>(in - start);
    return true;
}

void DxfDrawing::IncludeEntity(DxfExtents& extents, const DxfEntityView& entity) {
    // The entity's own box first, then one merge: minimum and maximum keep the first of equal
    // values (+0 or -0) in either order, so the extents are the same bits as point by point.
    DxfExtents box;
    switch (entity.kind) {
        case DxfEntityKind::kPoint:
            box.Include(entity.first);
            break;
        case DxfEntityKind::kLine:
            box.Include(entity.first);
            box.Include(entity.second);
            break;
        case DxfEntityKind::kPolyline: {
            // Needs at least one vertex, since the first pair is read without a check; AddPolyline
            // ensures two.
            const double* v = entity.xy.data();
            double min_x = v[0], max_x = v[0], min_y = v[1], max_y = v[1];
            for (size_t i = 2; i < entity.xy.size(); i += 2) {
                min_x = std::min(min_x, v[i]);
                max_x = std::max(max_x, v[i]);
                min_y = std::min(min_y, v[i + 1]);
                max_y = std::max(max_y, v[i + 1]);
            }
            box.Include({min_x, min_y, entity.elevation});
            box.Include({max_x, max_y, entity.elevation});
            break;
        }
        case DxfEntityKind::kPolyline3D:
            for (size_t v = 0; v < entity.z.size(); ++v) {
                box.Include({entity.xy[2 * v], entity.xy[2 * v + 1], entity.z[v]});
            }
            break;
        case DxfEntityKind::kText: {
            const TextJustification j = JustificationOf(entity.alignment);
            // Code 0 places the text by its insertion point, all others by the alignment point.
            // Both points are included below in any case.
            const Point3& anchor = entity.alignment == 0 ? entity.first : entity.second;
            box.Include(entity.first);
            box.Include(entity.second);
            const double w =
                kCharWidth * entity.height * static_cast<double>(CharCount(entity.text));
            const double h = entity.height;
            double x0 = 0.0, y0 = 0.0;
            // x0 and y0 are the box's lower left corner relative to the anchor. For 6 characters
            // of height 2 with code 10, w = 0.7 * 2 * 6 = 8.4, so x0 = -4.2 and y0 = -1.
            // Horizontal 4 centres the box in both directions; vertical 0 and 1 leave its lower
            // edge on the anchor.
            if (j.horizontal == 1 || j.horizontal == 4) x0 = -w / 2.0;
            if (j.horizontal == 2) x0 = -w;
            if (j.vertical == 2 || j.horizontal == 4) y0 = -h / 2.0;
            if (j.vertical == 3) y0 = -h;
            const double corners[4][2] = {{x0, y0}, {x0 + w, y0}, {x0, y0 + h}, {x0 + w, y0 + h}};
            // Unrotated texts (every elevation text) skip the trigonometry.
            const bool turned = entity.rotation != 0.0;
            const double c = turned ? std::cos(entity.rotation) : 1.0;
            const double s = turned ? std::sin(entity.rotation) : 0.0;
            for (const auto& corner : corners) {
                // Turns the corner about the anchor: at a quarter turn (w, 0) lands at about (0,
                // w). All four corners are needed because after a rotation any of them may be the
                // outermost.
                const double dx = turned ? corner[0] * c - corner[1] * s : corner[0];
                const double dy = turned ? corner[0] * s + corner[1] * c : corner[1];
                box.Include({anchor[0] + dx, anchor[1] + dy, anchor[2]});
            }
            break;
        }
    }
    extents.Merge(box);
}

int64_t DxfDrawing::ObjectsOf(const DxfEntityView& entity) {
    if (entity.kind != DxfEntityKind::kPolyline3D) return 1;
    return static_cast<int64_t>(entity.z.size()) + 2;
}

int64_t DxfDrawing::ObjectCount() const {
    if (!has_open_) return committed_objects_;
    // The same rule as ObjectsOf, applied to the open entity without building a view; the two must
    // agree. A 3-D polyline of 4 vertices makes 6 objects.
    const int64_t open =
        open_.kind == DxfEntityKind::kPolyline3D ? static_cast<int64_t>(open_.z.size()) + 2 : 1;
    return committed_objects_ + open;
}

// Counts capacity, not use, so the free tail of a block and buffers kept for reuse are included.
size_t DxfDrawing::StorageBytes() const {
    size_t bytes = blocks_.capacity() * sizeof(Block) + marks_.capacity() * sizeof(Mark) +
                   open_.text.capacity() +
                   (open_.xy.capacity() + open_.z.capacity()) * sizeof(double);
    for (const Block& block : blocks_) bytes += block.capacity;
    return bytes;
}

// Stored entities are already covered by committed_extents_, so only the open one is examined. It
// goes into a copy because its properties may still change.
DxfExtents DxfDrawing::ComputeExtents() const {
    DxfExtents extents = committed_extents_;
    if (has_open_) {
        DxfEntityView view;
        ViewOpen(view);
        IncludeEntity(extents, view);
    }
    return extents;
}

void DxfDrawing::ZoomExtents() {
    const DxfExtents extents = ComputeExtents();
    if (extents.empty) return;
    // Checked before view_ is touched, so an overflow leaves the old view in place.
    extents.RequireFinite();
    // Halves first: the sum of two large coordinates could overflow.
    view_.center_x = extents.min[0] / 2.0 + extents.max[0] / 2.0;
    view_.center_y = extents.min[1] / 2.0 + extents.max[1] / 2.0;
    const double dx = extents.max[0] - extents.min[0];
    const double dy = extents.max[1] - extents.min[1];
    // The height must show the width too: 300 by 100 needs 300 / 1.5 = 200, and the 5 percent
    // margin makes it 210.
    double height = std::max(dy, dx / kViewAspect) * 1.05;
    // A single point or coinciding points give 0, and the difference of two huge finite corners
    // can overflow; both fall back to a height of 1.
    if (!(height > 0.0) || !std::isfinite(height)) height = 1.0;
    view_.height = height;
}

}  // namespace morvex::cad
