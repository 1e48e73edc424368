#pragma once

// Writes a DxfDrawing as an AutoCAD R2000 (AC1015) ASCII DXF file.
//
// Layout of the file: HEADER ($ACADVER, $DWGCODEPAGE, $INSBASE, $EXTMIN/$EXTMAX, $CLAYER,
// $HANDSEED), an empty CLASSES section, the nine tables (VPORT with the active view, LTYPE with
// ByBlock/ByLayer/Continuous, LAYER, STYLE Standard, VIEW, UCS, APPID ACAD, DIMSTYLE Standard,
// BLOCK_RECORD with *Model_Space and *Paper_Space), BLOCKS with the two layout blocks, ENTITIES
// and OBJECTS (the root dictionary and its ACAD_GROUP dictionary).
//
// Handles: the fixed objects take 1 to 18 (hex), the layers follow, then the entities in order
// (a 3-D polyline, a POLYLINE, with its VERTEX objects and its SEQEND right after it); $HANDSEED
// is one above the last, so it is known before the entities are written. Every object carries
// its handle (group 5; 105 for DIMSTYLE) and its owner (330).
//
// Numbers are written in the shortest form that reads back to the same double, with "." as the
// decimal point whatever the locale. Text rotations go out in degrees. Control characters in
// texts and names are written in caret notation (^J, and "^ " for "^" itself), characters
// beyond ASCII as \U+XXXX (the R2000 convention); a byte that is not UTF-8 counts as Latin-1.
//
// With one thread the text is formatted into one large buffer that is handed to the sink
// whenever it fills. With more, worker threads format the ENTITIES section in pieces (a stretch
// of the drawing's entities, or part of a very long polyline's vertices: an entity's handle
// follows from the objects before it, which the drawing counts, so each piece can be
// formatted alone) into buffers of some 120 KiB, while the calling thread hands the finished
// buffers to the sink in order. The bytes are the same for every thread count; the sink is only
// ever called on the calling thread, and the workers end before WriteDxf returns or throws.

#include <cstddef>
#include <string>
#include <string_view>

#include "cad/dxf/drawing.h"

namespace morvex::cad {

// Where the file's bytes go. Write throws morvex::Error when the bytes cannot be kept.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    virtual void Write(const char* data, size_t size) = 0;
};

class StringSink : public ByteSink {
  public:
    void Write(const char* data, size_t size) override { text.append(data, size); }
    std::string text;
};

// Writes the whole file to `sink`, formatting on `threads` worker threads (1 or less: on the
// calling thread alone, starting none). Throws what the sink throws.
void WriteDxf(const DxfDrawing& drawing, ByteSink& sink, int threads = 1);

// The writer threads a save uses unless told otherwise: the processor cores this process may
// run on, at most kMaxDefaultWriterThreads.
constexpr int kMaxDefaultWriterThreads = 8;
int DefaultWriterThreads();

// A text or name as the file holds it (caret notation, \U+XXXX), appended to `out`.
void AppendDxfString(std::string& out, std::string_view text);

}  // namespace morvex::cad
