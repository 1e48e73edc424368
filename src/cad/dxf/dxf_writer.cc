#include "cad/dxf/dxf_writer.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <numbers>
#include <system_error>
#include <thread>
#include <vector>

#include "util/processor_count.h"

namespace morvex::cad {
namespace {

// Fixed objects and their handles; the layers follow from kFirstLayerHandle, the entities after
// the layers.
enum Handle : uint64_t {
    kVportTable = 1,
    kLtypeTable,
    kLayerTable,
    kStyleTable,
    kViewTable,
    kUcsTable,
    kAppidTable,
    kDimstyleTable,
    kBlockRecordTable,
    kActiveVport,
    kLtypeByBlock,
    kLtypeByLayer,
    kLtypeContinuous,
    kStyleStandard,
    kAppidAcad,
    kDimstyleStandard,
    kModelSpaceRecord,
    kPaperSpaceRecord,
    kModelSpaceBlock,
    kModelSpaceEnd,
    kPaperSpaceBlock,
    kPaperSpaceEnd,
    kRootDictionary,
    kGroupDictionary,
    kFirstLayerHandle,
};

constexpr size_t kBufferBytes = size_t{1} << 20;
// What a worker's piece (a stretch of about 32 KiB of records, some 120 KiB of text) starts
// with; it grows for the rare piece that needs more.
constexpr size_t kPieceBytes = size_t{1} << 18;
// Room for a group code line and one number or handle line.
constexpr size_t kFieldBytes = 64;
// A polyline with more vertices than this is formatted in parts of this many, so that no
// part's text is much above a piece's.
constexpr size_t kVerticesPerPart = size_t{1} << 12;

char* AppendHex(char* p, uint64_t value) {
    char digits[16];
    int n = 0;
    do {
        digits[n++] = "0123456789ABCDEF"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (n > 0) *p++ = digits[--n];
    return p;
}

// Text of the file in memory: a worker's piece, or the streaming buffer.
struct TextBuffer {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    size_t capacity = 0;

    void Reserve(size_t bytes) {
        if (bytes <= capacity) return;
        std::unique_ptr<char[]> bigger(new char[bytes]);
        if (size > 0) std::memcpy(bigger.get(), data.get(), size);
        data = std::move(bigger);
        capacity = bytes;
    }
};

// Formats into a TextBuffer. With a sink, the buffer is handed to it whenever it fills (its
// size stays kBufferBytes); without one, the buffer grows to hold everything.
class Output {
  public:
    explicit Output(ByteSink& sink) : sink_(&sink), buffer_(own_) { own_.Reserve(kBufferBytes); }
    explicit Output(TextBuffer& buffer) : buffer_(buffer) { buffer_.Reserve(kPieceBytes); }

    // Hands what the buffer holds to the sink; without a sink, does nothing.
    void Flush() {
        if (sink_ == nullptr) return;
        if (buffer_.size > 0) sink_->Write(buffer_.data.get(), buffer_.size);
        buffer_.size = 0;
    }

    void Raw(std::string_view text) {
        if (text.size() > buffer_.capacity - buffer_.size) {
            if (sink_ == nullptr) {
                Grow(text.size());
            } else {
                Flush();
                if (text.size() > kBufferBytes / 2) {
                    sink_->Write(text.data(), text.size());
                    return;
                }
            }
        }
        std::memcpy(buffer_.data.get() + buffer_.size, text.data(), text.size());
        buffer_.size += text.size();
    }

    // `code` is a group code line such as " 10\n".
    void Str(std::string_view code, std::string_view value) {
        Raw(code);
        Raw(value);
        Raw("\n");
    }

    void Num(std::string_view code, double value) {
        char* p = Room();
        std::memcpy(p, code.data(), code.size());
        p += code.size();
        p = std::to_chars(p, p + 32, value).ptr;
        *p++ = '\n';
        Advance(p);
    }

    void Int(std::string_view code, long long value) {
        char* p = Room();
        std::memcpy(p, code.data(), code.size());
        p += code.size();
        p = std::to_chars(p, p + 24, value).ptr;
        *p++ = '\n';
        Advance(p);
    }

    void Hex(std::string_view code, uint64_t handle) {
        char* p = Room();
        std::memcpy(p, code.data(), code.size());
        p += code.size();
        p = AppendHex(p, handle);
        *p++ = '\n';
        Advance(p);
    }

    void Point(const Point3& p, std::string_view x, std::string_view y, std::string_view z) {
        Num(x, p[0]);
        Num(y, p[1]);
        Num(z, p[2]);
    }

  private:
    char* Room() {
        if (buffer_.capacity - buffer_.size < kFieldBytes) {
            if (sink_ == nullptr) {
                Grow(kFieldBytes);
            } else {
                Flush();
            }
        }
        return buffer_.data.get() + buffer_.size;
    }
    void Advance(const char* end) { buffer_.size = static_cast<size_t>(end - buffer_.data.get()); }
    void Grow(size_t more) { buffer_.Reserve(std::max(2 * buffer_.capacity, buffer_.size + more)); }

    ByteSink* sink_ = nullptr;
    TextBuffer own_;
    TextBuffer& buffer_;
};

void BeginTable(Output& out, std::string_view name, uint64_t handle, size_t entries) {
    out.Raw("  0\nTABLE\n");
    out.Str("  2\n", name);
    out.Hex("  5\n", handle);
    out.Raw("330\n0\n100\nAcDbSymbolTable\n");
    out.Int(" 70\n", static_cast<long long>(entries));
}

void BeginEntry(Output& out, std::string_view type, uint64_t handle, uint64_t owner,
                std::string_view subclass, std::string_view name,
                std::string_view handle_code = "  5\n") {
    out.Str("  0\n", type);
    out.Hex(handle_code, handle);
    out.Hex("330\n", owner);
    out.Raw("100\nAcDbSymbolTableRecord\n");
    out.Str("100\n", subclass);
    out.Str("  2\n", name);
    out.Raw(" 70\n0\n");
}

void WriteHeader(Output& out, const DxfExtents& extents, uint64_t handle_seed) {
    out.Raw("  0\nSECTION\n  2\nHEADER\n");
    out.Raw("  9\n$ACADVER\n  1\nAC1015\n");
    out.Raw("  9\n$DWGCODEPAGE\n  3\nANSI_1252\n");
    out.Raw("  9\n$INSBASE\n 10\n0\n 20\n0\n 30\n0\n");
    // An empty drawing has the extents CAD programs give it: inverted and huge.
    const Point3 min = extents.empty ? Point3{1e20, 1e20, 1e20} : extents.min;
    const Point3 max = extents.empty ? Point3{-1e20, -1e20, -1e20} : extents.max;
    out.Raw("  9\n$EXTMIN\n");
    out.Point(min, " 10\n", " 20\n", " 30\n");
    out.Raw("  9\n$EXTMAX\n");
    out.Point(max, " 10\n", " 20\n", " 30\n");
    out.Raw("  9\n$CLAYER\n  8\n0\n");
    out.Raw("  9\n$HANDSEED\n");
    out.Hex("  5\n", handle_seed);
    out.Raw("  0\nENDSEC\n");
    out.Raw("  0\nSECTION\n  2\nCLASSES\n  0\nENDSEC\n");
}

void WriteTables(Output& out, const DxfDrawing& drawing,
                 const std::vector<std::string>& layer_names) {
    out.Raw("  0\nSECTION\n  2\nTABLES\n");

    const DxfView& view = drawing.View();
    BeginTable(out, "VPORT", kVportTable, 1);
    BeginEntry(out, "VPORT", kActiveVport, kVportTable, "AcDbViewportTableRecord", "*ACTIVE");
    out.Raw(" 10\n0\n 20\n0\n 11\n1\n 21\n1\n");
    out.Num(" 12\n", view.center_x);
    out.Num(" 22\n", view.center_y);
    out.Raw(" 13\n0\n 23\n0\n 14\n1\n 24\n1\n 15\n1\n 25\n1\n");
    out.Raw(" 16\n0\n 26\n0\n 36\n1\n 17\n0\n 27\n0\n 37\n0\n");
    out.Num(" 40\n", view.height);
    out.Num(" 41\n", DxfDrawing::kViewAspect);
    out.Raw(" 42\n50\n 43\n0\n 44\n0\n 50\n0\n 51\n0\n");
    out.Raw(" 71\n0\n 72\n1000\n 73\n1\n 74\n3\n 75\n0\n 76\n0\n 77\n0\n 78\n0\n");
    out.Raw("  0\nENDTAB\n");

    BeginTable(out, "LTYPE", kLtypeTable, 3);
    const struct {
        const char* name;
        const char* description;
        uint64_t handle;
    } linetypes[] = {{"ByBlock", "", kLtypeByBlock},
                     {"ByLayer", "", kLtypeByLayer},
                     {"Continuous", "Solid line", kLtypeContinuous}};
    for (const auto& linetype : linetypes) {
        BeginEntry(out, "LTYPE", linetype.handle, kLtypeTable, "AcDbLinetypeTableRecord",
                   linetype.name);
        out.Str("  3\n", linetype.description);
        out.Raw(" 72\n65\n 73\n0\n 40\n0\n");
    }
    out.Raw("  0\nENDTAB\n");

    const auto& layers = drawing.Layers();
    BeginTable(out, "LAYER", kLayerTable, layers.size());
    for (size_t i = 0; i < layers.size(); ++i) {
        BeginEntry(out, "LAYER", kFirstLayerHandle + i, kLayerTable, "AcDbLayerTableRecord",
                   layer_names[i]);
        out.Int(" 62\n", layers[i].color);
        out.Raw("  6\nContinuous\n");
    }
    out.Raw("  0\nENDTAB\n");

    BeginTable(out, "STYLE", kStyleTable, 1);
    BeginEntry(out, "STYLE", kStyleStandard, kStyleTable, "AcDbTextStyleTableRecord", "Standard");
    out.Raw(" 40\n0\n 41\n1\n 50\n0\n 71\n0\n 42\n2.5\n  3\ntxt\n  4\n\n");
    out.Raw("  0\nENDTAB\n");

    BeginTable(out, "VIEW", kViewTable, 0);
    out.Raw("  0\nENDTAB\n");
    BeginTable(out, "UCS", kUcsTable, 0);
    out.Raw("  0\nENDTAB\n");

    BeginTable(out, "APPID", kAppidTable, 1);
    BeginEntry(out, "APPID", kAppidAcad, kAppidTable, "AcDbRegAppTableRecord", "ACAD");
    out.Raw("  0\nENDTAB\n");

    BeginTable(out, "DIMSTYLE", kDimstyleTable, 1);
    out.Raw("100\nAcDbDimStyleTable\n");
    BeginEntry(out, "DIMSTYLE", kDimstyleStandard, kDimstyleTable, "AcDbDimStyleTableRecord",
               "Standard", "105\n");
    out.Raw("  0\nENDTAB\n");

    BeginTable(out, "BLOCK_RECORD", kBlockRecordTable, 2);
    const struct {
        uint64_t handle;
        const char* name;
    } records[] = {{kModelSpaceRecord, "*Model_Space"}, {kPaperSpaceRecord, "*Paper_Space"}};
    for (const auto& record : records) {
        out.Raw("  0\nBLOCK_RECORD\n");
        out.Hex("  5\n", record.handle);
        out.Hex("330\n", kBlockRecordTable);
        out.Raw("100\nAcDbSymbolTableRecord\n100\nAcDbBlockTableRecord\n");
        out.Str("  2\n", record.name);
    }
    out.Raw("  0\nENDTAB\n");

    out.Raw("  0\nENDSEC\n");
}

void WriteBlocks(Output& out) {
    out.Raw("  0\nSECTION\n  2\nBLOCKS\n");
    const struct {
        uint64_t record, begin, end;
        const char* name;
    } blocks[] = {{kModelSpaceRecord, kModelSpaceBlock, kModelSpaceEnd, "*Model_Space"},
                  {kPaperSpaceRecord, kPaperSpaceBlock, kPaperSpaceEnd, "*Paper_Space"}};
    for (const auto& block : blocks) {
        out.Raw("  0\nBLOCK\n");
        out.Hex("  5\n", block.begin);
        out.Hex("330\n", block.record);
        out.Raw("100\nAcDbEntity\n  8\n0\n100\nAcDbBlockBegin\n");
        out.Str("  2\n", block.name);
        out.Raw(" 70\n0\n 10\n0\n 20\n0\n 30\n0\n");
        out.Str("  3\n", block.name);
        out.Raw("  1\n\n");
        out.Raw("  0\nENDBLK\n");
        out.Hex("  5\n", block.end);
        out.Hex("330\n", block.record);
        out.Raw("100\nAcDbEntity\n  8\n0\n100\nAcDbBlockEnd\n");
    }
    out.Raw("  0\nENDSEC\n");
}

// Everything from the type to the layer group code, and the layer's subclass line, per kind.
struct EntityPrefix {
    std::string_view type;      // "  0\nPOINT\n  5\n"
    std::string_view subclass;  // "\n100\nAcDbPoint\n" (ends the layer name's line)
};

constexpr std::string_view kOwnerAndEntity = "330\n11\n100\nAcDbEntity\n  8\n";
static_assert(kModelSpaceRecord == 0x11, "the owner line above names the model space record");

const EntityPrefix kPrefixes[] = {
    {"  0\nPOINT\n  5\n", "\n100\nAcDbPoint\n"},         {"  0\nLINE\n  5\n", "\n100\nAcDbLine\n"},
    {"  0\nLWPOLYLINE\n  5\n", "\n100\nAcDbPolyline\n"}, {"  0\nTEXT\n  5\n", "\n100\nAcDbText\n"},
    {"  0\nPOLYLINE\n  5\n", "\n100\nAcDb3dPolyline\n"},
};

bool HasVertices(DxfEntityKind kind) {
    return kind == DxfEntityKind::kPolyline || kind == DxfEntityKind::kPolyline3D;
}

size_t VertexCount(const DxfEntityView& e) { return e.xy.size() / 2; }

// One entity, whose first object has `handle`; of a polyline only the vertices [vertex_begin,
// vertex_end), its lines before the vertices only with the part that starts at vertex 0, and a
// 3-D polyline's end of sequence only with the part that reaches its last vertex.
//
// A 3-D polyline is a POLYLINE (flag 8, and 1 when closed) followed by one VERTEX (flag 32) a
// vertex and a SEQEND, each an object of its own owned by the POLYLINE: vertex v has the
// handle handle + 1 + v, the SEQEND handle + 1 + n, so that a part knows its handles alone.
void FormatEntity(Output& out, const DxfEntityView& e, uint64_t handle,
                  const std::vector<std::string>& layer_names, std::string& text,
                  size_t vertex_begin = 0, size_t vertex_end = SIZE_MAX) {
    if (!HasVertices(e.kind) || vertex_begin == 0) {
        const EntityPrefix& prefix = kPrefixes[static_cast<int>(e.kind)];
        out.Raw(prefix.type);
        out.Hex("", handle);
        out.Raw(kOwnerAndEntity);
        out.Raw(layer_names[e.layer]);
        out.Raw(prefix.subclass);
    }
    switch (e.kind) {
        case DxfEntityKind::kPoint:
            out.Point(e.first, " 10\n", " 20\n", " 30\n");
            break;
        case DxfEntityKind::kLine:
            out.Point(e.first, " 10\n", " 20\n", " 30\n");
            out.Point(e.second, " 11\n", " 21\n", " 31\n");
            break;
        case DxfEntityKind::kPolyline: {
            if (vertex_begin == 0) {
                out.Int(" 90\n", static_cast<long long>(e.xy.size() / 2));
                // Never closed: the flag is 0 even when the ends meet.
                out.Raw(" 70\n0\n");
                out.Num(" 38\n", e.elevation);
            }
            const size_t end = std::min(e.xy.size() / 2, vertex_end);
            for (size_t v = vertex_begin; v < end; ++v) {
                out.Num(" 10\n", e.xy[2 * v]);
                out.Num(" 20\n", e.xy[2 * v + 1]);
            }
            break;
        }
        case DxfEntityKind::kText: {
            out.Point(e.first, " 10\n", " 20\n", " 30\n");
            out.Num(" 40\n", e.height);
            text.clear();
            AppendDxfString(text, e.text);
            out.Str("  1\n", text);
            if (e.rotation != 0.0) out.Num(" 50\n", e.rotation * (180.0 / std::numbers::pi));
            const TextJustification j = JustificationOf(e.alignment);
            if (j.horizontal != 0) out.Int(" 72\n", j.horizontal);
            // Justified text is placed by its alignment point; left text by its insertion.
            if (e.alignment != 0) out.Point(e.second, " 11\n", " 21\n", " 31\n");
            out.Raw("100\nAcDbText\n");
            if (j.vertical != 0) out.Int(" 73\n", j.vertical);
            break;
        }
        case DxfEntityKind::kPolyline3D: {
            const std::string_view layer = layer_names[e.layer];
            // The owner and layer lines every object of the sequence shares.
            const auto owned = [&](std::string_view type, uint64_t own_handle) {
                out.Str("  0\n", type);
                out.Hex("  5\n", own_handle);
                out.Hex("330\n", handle);
                out.Raw("100\nAcDbEntity\n");
                out.Str("  8\n", layer);
            };
            const size_t n = VertexCount(e);
            if (vertex_begin == 0) {
                // The "vertices follow" flag is obsolete but expected; the 10/20/30 point is
                // the dummy a 3-D polyline carries.
                out.Raw(" 66\n1\n 10\n0\n 20\n0\n 30\n0\n");
                out.Raw(e.closed ? " 70\n9\n" : " 70\n8\n");
            }
            const size_t end = std::min(n, vertex_end);
            for (size_t v = vertex_begin; v < end; ++v) {
                owned("VERTEX", handle + 1 + v);
                out.Raw("100\nAcDbVertex\n100\nAcDb3dPolylineVertex\n");
                out.Num(" 10\n", e.xy[2 * v]);
                out.Num(" 20\n", e.xy[2 * v + 1]);
                out.Num(" 30\n", e.z[v]);
                out.Raw(" 70\n32\n");
            }
            if (end == n) owned("SEQEND", handle + 1 + n);
            break;
        }
    }
}

void WriteEntities(Output& out, const DxfDrawing& drawing,
                   const std::vector<std::string>& layer_names, uint64_t first_handle) {
    DxfDrawing::Reader reader(drawing);
    DxfEntityView e;
    uint64_t handle = first_handle;
    std::string text;
    while (reader.Next(e)) {
        FormatEntity(out, e, handle, layer_names, text);
        handle += static_cast<uint64_t>(DxfDrawing::ObjectsOf(e));
    }
}

// A piece of the ENTITIES section that a worker formats on its own: a stretch of entities, or
// a range of the vertices of the one large polyline of a stretch.
struct Piece {
    DxfDrawing::Stretch stretch;
    size_t vertex_begin = 0;
    size_t vertex_end = SIZE_MAX;
};

std::vector<Piece> PiecesOf(const DxfDrawing& drawing) {
    std::vector<Piece> pieces;
    for (const DxfDrawing::Stretch& stretch : drawing.Stretches()) {
        size_t vertices = 0;
        if (stretch.count == 1) {
            DxfDrawing::Reader reader(drawing, stretch);
            DxfEntityView e;
            if (reader.Next(e) && HasVertices(e.kind)) vertices = VertexCount(e);
        }
        if (vertices <= kVerticesPerPart) {
            pieces.push_back({stretch});
            continue;
        }
        for (size_t v = 0; v < vertices; v += kVerticesPerPart) {
            pieces.push_back({stretch, v, std::min(vertices, v + kVerticesPerPart)});
        }
    }
    return pieces;
}

// The ENTITIES section on several threads. Workers take the pieces in order and format each
// into a buffer of its own; the calling thread writes the finished buffers to the sink in
// order (writes of some 120 KiB) and hands them back for reuse, so the sink sees the bytes of
// the single-threaded writer, and the formatting of later pieces overlaps the writing of
// earlier ones. At most kPiecesPerWorker pieces a worker are formatted or waiting at any time,
// about a megabyte a worker: enough that a worker the system holds back for a few
// milliseconds seldom stalls the others, which wait when the piece to write next is late. The
// sink is only ever called on the calling thread.
class ParallelEntities {
  public:
    static constexpr size_t kPiecesPerWorker = 8;

    ParallelEntities(const DxfDrawing& drawing, const std::vector<std::string>& layer_names,
                     uint64_t first_handle, int workers)
        : drawing_(drawing),
          layer_names_(layer_names),
          first_handle_(first_handle),
          pieces_(PiecesOf(drawing)),
          window_(static_cast<size_t>(workers) * kPiecesPerWorker),
          slots_(window_) {
        for (int i = 0; i < workers; ++i) {
            try {
                workers_.emplace_back([this] { Work(); });
            } catch (const std::system_error&) {
                // No thread to spare: the ones started (or the calling thread alone) do it all.
                break;
            }
        }
    }

    ~ParallelEntities() { Stop(); }
    ParallelEntities(const ParallelEntities&) = delete;
    ParallelEntities& operator=(const ParallelEntities&) = delete;

    // Writes every piece to `sink`, in order, after what `out` holds. Throws what the sink or a
    // worker threw.
    void WriteTo(Output& out, ByteSink& sink) {
        out.Flush();
        std::string text;
        for (size_t i = 0; i < pieces_.size(); ++i) {
            Slot& slot = slots_[i % window_];
            TextBuffer buffer;
            std::exception_ptr error;
            {
                std::unique_lock lock(mutex_);
                if (workers_.empty() && next_ == i) {
                    // No worker has it (none could be started): format it here.
                    ++next_;
                    lock.unlock();
                    buffer = TakeBuffer();
                    Format(i, buffer, text);
                    lock.lock();
                } else {
                    finished_.wait(lock, [&] { return slot.state == Slot::kDone; });
                    buffer = std::move(slot.buffer);
                    error = slot.error;
                    slot.state = Slot::kFree;
                }
            }
            if (error) std::rethrow_exception(error);
            if (buffer.size > 0) sink.Write(buffer.data.get(), buffer.size);
            bool wake = false;
            {
                const std::lock_guard lock(mutex_);
                spare_.push_back(std::move(buffer));
                written_ = i + 1;
                wake = waiting_ > 0;
            }
            // A wake-up is a system call and a trip through the scheduler: only when a worker
            // waits for the window to move.
            if (wake) window_moved_.notify_all();
        }
    }

  private:
    struct Slot {
        enum State { kFree, kDone } state = kFree;
        TextBuffer buffer;
        std::exception_ptr error;
    };

    void Work() {
        std::string text;
        for (;;) {
            size_t i;
            TextBuffer buffer;
            {
                std::unique_lock lock(mutex_);
                ++waiting_;
                window_moved_.wait(lock, [&] {
                    return stop_ || next_ >= pieces_.size() || next_ < written_ + window_;
                });
                --waiting_;
                if (stop_ || next_ >= pieces_.size()) return;
                i = next_++;
                if (!spare_.empty()) {
                    buffer = std::move(spare_.back());
                    spare_.pop_back();
                }
            }
            std::exception_ptr error;
            try {
                Format(i, buffer, text);
            } catch (...) {
                error = std::current_exception();
            }
            bool head = false;
            {
                const std::lock_guard lock(mutex_);
                Slot& slot = slots_[i % window_];
                slot.buffer = std::move(buffer);
                slot.error = error;
                slot.state = Slot::kDone;
                // The writer waits only for the piece after the last one written.
                head = i == written_;
            }
            if (head) finished_.notify_one();
        }
    }

    TextBuffer TakeBuffer() {
        const std::lock_guard lock(mutex_);
        if (spare_.empty()) return {};
        TextBuffer buffer = std::move(spare_.back());
        spare_.pop_back();
        return buffer;
    }

    void Format(size_t i, TextBuffer& buffer, std::string& text) {
        const Piece& piece = pieces_[i];
        buffer.size = 0;
        Output out(buffer);
        DxfDrawing::Reader reader(drawing_, piece.stretch);
        DxfEntityView e;
        uint64_t handle = first_handle_ + static_cast<uint64_t>(piece.stretch.objects);
        while (reader.Next(e)) {
            FormatEntity(out, e, handle, layer_names_, text, piece.vertex_begin, piece.vertex_end);
            handle += static_cast<uint64_t>(DxfDrawing::ObjectsOf(e));
        }
    }

    void Stop() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        window_moved_.notify_all();
        workers_.clear();  // joins
    }

    const DxfDrawing& drawing_;
    const std::vector<std::string>& layer_names_;
    const uint64_t first_handle_;
    const std::vector<Piece> pieces_;
    const size_t window_;

    std::mutex mutex_;
    std::condition_variable window_moved_;  // written_ rose, or stop_ was set
    std::condition_variable finished_;      // a slot is done
    std::vector<Slot> slots_;               // piece i in slots_[i % window_]
    std::vector<TextBuffer> spare_;         // written buffers, for reuse
    size_t next_ = 0;                       // the next piece to format
    size_t written_ = 0;                    // pieces written to the sink
    int waiting_ = 0;                       // workers waiting for the window to move
    bool stop_ = false;
    std::vector<std::jthread> workers_;
};

void WriteObjects(Output& out) {
    out.Raw("  0\nSECTION\n  2\nOBJECTS\n");
    out.Raw("  0\nDICTIONARY\n");
    out.Hex("  5\n", kRootDictionary);
    out.Raw("330\n0\n100\nAcDbDictionary\n281\n1\n  3\nACAD_GROUP\n");
    out.Hex("350\n", kGroupDictionary);
    out.Raw("  0\nDICTIONARY\n");
    out.Hex("  5\n", kGroupDictionary);
    out.Hex("330\n", kRootDictionary);
    out.Raw("100\nAcDbDictionary\n281\n1\n");
    out.Raw("  0\nENDSEC\n");
}

void AppendEscape(std::string& out, uint32_t code_point) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(code_point));
    out += "\\U+";
    out += hex;
}

}  // namespace

void AppendDxfString(std::string& out, std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = bytes[i];
        if (c < 0x20 || c == 0x7f) {
            out += '^';
            out += static_cast<char>(c == 0x7f ? '?' : c + 0x40);
            ++i;
        } else if (c == '^') {
            out += "^ ";
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            // A well-formed UTF-8 sequence becomes one \U+XXXX; anything else is a Latin-1
            // byte. Characters beyond U+FFFF have no R2000 form and become U+FFFD.
            int length = 0;
            uint32_t code_point = 0;
            if ((c & 0xE0) == 0xC0) {
                length = 2;
                code_point = c & 0x1F;
            } else if ((c & 0xF0) == 0xE0) {
                length = 3;
                code_point = c & 0x0F;
            } else if ((c & 0xF8) == 0xF0) {
                length = 4;
                code_point = c & 0x07;
            }
            bool valid = length > 0 && i + length <= n;
            for (int k = 1; valid && k < length; ++k) {
                if ((bytes[i + k] & 0xC0) != 0x80) valid = false;
                code_point = (code_point << 6) | (bytes[i + k] & 0x3F);
            }
            static constexpr uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
            if (valid && (code_point < kSmallest[length] || code_point > 0x10FFFF ||
                          (code_point >= 0xD800 && code_point <= 0xDFFF))) {
                valid = false;
            }
            if (!valid) {
                AppendEscape(out, c);
                ++i;
                continue;
            }
            AppendEscape(out, code_point > 0xFFFF ? 0xFFFD : code_point);
            i += static_cast<size_t>(length);
        }
    }
}

int DefaultWriterThreads() {
    return std::clamp(UsableProcessorCount(), 1, kMaxDefaultWriterThreads);
}

void WriteDxf(const DxfDrawing& drawing, ByteSink& sink, int threads) {
    const auto& layers = drawing.Layers();
    std::vector<std::string> layer_names(layers.size());
    for (size_t i = 0; i < layers.size(); ++i) AppendDxfString(layer_names[i], layers[i].name);
    const uint64_t first_entity = kFirstLayerHandle + layers.size();
    const uint64_t handle_seed = first_entity + static_cast<uint64_t>(drawing.ObjectCount());

    Output out(sink);
    const DxfExtents extents = drawing.ComputeExtents();
    extents.RequireFinite();  // never "inf" in the header
    WriteHeader(out, extents, handle_seed);
    WriteTables(out, drawing, layer_names);
    WriteBlocks(out);
    out.Raw("  0\nSECTION\n  2\nENTITIES\n");
    if (threads <= 1 || drawing.EntityCount() < 2) {
        WriteEntities(out, drawing, layer_names, first_entity);
    } else {
        ParallelEntities(drawing, layer_names, first_entity, threads).WriteTo(out, sink);
    }
    out.Raw("  0\nENDSEC\n");
    WriteObjects(out);
    out.Raw("  0\nEOF\n");
    out.Flush();
}

}  // namespace morvex::cad
