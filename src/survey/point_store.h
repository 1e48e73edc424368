#pragma once

// The survey points of a run and their extents. Entries are 1-based as the points' record
// numbers are: entry i (1..PointCount) is the i-th accepted line of the file, in file order.
// After them come the vertices that breaklines add to the network (a breakline file's vertices,
// crossings of two breaklines), PointCount + 1..VertexCount, and then the three super vertices
// that the triangulation appends. The triangulation takes every vertex, 1..VertexCount; the
// readers of survey points (drawing them, the GIS points) stop at PointCount. Names and
// descriptions are kept in one text pool (UTF-8), two offsets a point, instead of two heap strings
// a point. The line of each point in its file is kept as the few places where the lines skip ahead
// (a header, blank lines), not as a number a point: the entries between two such places stand on
// consecutive lines.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvex {

// Plan position and elevation of one entry of the store.
struct PointXYZ {
    double X = 0.0;
    double Y = 0.0;
    double Z = 0.0;
};

// One surveyed point as a record: the fields of a file line.
struct SurveyPoint {
    std::string_view Name;
    double X = 0.0;
    double Y = 0.0;
    double Z = 0.0;
    std::string_view Desc;
};

// What a load tells the messages. Why its count is low: the lines that held something but gave
// no point. `Skipped` counts them; the line explained is the first of them, or the second when
// the first is line 1 (the usual header) and more follow. And where its largest coordinate is.
// Filled by each load, whatever it accepted.
struct LoadReport {
    int64_t Skipped = 0;
    int64_t Line = 0;         // the explained line's number from 1; 0 when none was skipped
    bool OnlyHeader = false;  // the one skipped line is line 1
    std::string Reason;       // `field 2 "10;4123000" is not a number`
    // ';' or '\t' when the explained line seems to use it between its fields, else 0.
    char Separator = 0;

    // The accepted points' plan coordinate farthest from 0 (the first such in the file) and its
    // line: the one to look at when a later stage's arithmetic overflows. `FarthestAxis` is 'X'
    // or 'Y', 0 when no point was accepted.
    char FarthestAxis = 0;
    double Farthest = 0.0;
    int64_t FarthestLine = 0;
    std::string Source;  // the points file as the load was given it
};

class PointStore {
  public:
    // Number of loaded points; entries beyond it (super vertices, stale entries) are not points.
    int32_t PointCount() const { return point_count_; }

    // Vertices added after the points (not points of the file), and the points and those
    // vertices together: the entries the triangulation takes.
    int32_t AddedCount() const { return added_count_; }
    int32_t VertexCount() const { return point_count_ + added_count_; }

    // Number of entries held, PointCount plus whatever a later stage appended.
    int32_t Size() const { return static_cast<int32_t>(coords_.size()) - 1; }

    // Entry i, 1 <= i <= Size().
    const PointXYZ& operator[](int32_t i) const { return coords_[i]; }
    PointXYZ& operator[](int32_t i) { return coords_[i]; }

    // Name and description of entry i; empty for entries that no load filled.
    std::string_view Name(int32_t i) const;
    std::string_view Desc(int32_t i) const;
    SurveyPoint Point(int32_t i) const;

    // The line of entry i in the file it was loaded from, counted from 1 as the reader counts
    // them; 0 for entries beyond PointCount. Entries appended without a line stand on the line
    // after the previous entry's (entry 1 on line 1).
    int64_t Line(int32_t i) const;

    // Resizes to `size` entries, keeping entries 1..min(size, Size()); new entries are zero.
    // Capacity reserved by the load makes the triangulation's growth by three cheap.
    void Resize(int32_t size);

    // The entry array with its unused slot 0, for stages that walk every coordinate.
    const std::vector<PointXYZ>& Coords() const { return coords_; }

    double MinX = 0.0, MaxX = 0.0, MinY = 0.0, MaxY = 0.0, MinZ = 0.0, MaxZ = 0.0;

    // What the last load skipped, for messages.
    LoadReport Report;

    // Building, used by the reader and by tests.
    void Clear();
    void Reserve(size_t points, size_t text_bytes);
    void Append(std::string_view name, const PointXYZ& xyz, std::string_view desc,
                int64_t line = 0);
    void SetPointCount(int32_t count) { point_count_ = count; }
    // Appends an added vertex (no name, description or line) as entry VertexCount() + 1,
    // dropping whatever stood beyond VertexCount (the super vertices of an earlier
    // triangulation). Returns its entry.
    int32_t AppendAdded(const PointXYZ& xyz);
    void SetAddedCount(int32_t count) { added_count_ = count; }
    void ShrinkText() { text_.shrink_to_fit(); }
    size_t TextBytes() const { return text_.size(); }
    // The places where the lines skip ahead (see Line), for tests of the reader.
    size_t LineJumpCount() const { return line_jumps_.size(); }

    // Building in bulk, for a reader that fills the entries from several threads: after Clear,
    // makes `points` entries of zero coordinates and `text_bytes` of text, room reserved for the
    // triangulation's three, and returns where to write them. Each element is then written once,
    // from any thread, before the store is read: entry i's coordinates at `coords[i]`, the end
    // of its name in the text at `text_ends[2(i-1)]` and of its description at
    // `text_ends[2(i-1)+1]` (names and descriptions follow each other, entry by entry). The
    // lines are given by AddLineJump.
    struct BulkEntries {
        PointXYZ* coords;
        char* text;
        uint64_t* text_ends;
    };
    BulkEntries ResizeForBulk(int32_t points, size_t text_bytes);
    // Entry `entry` stands on line `line`, each entry after it on the next line up to the next
    // jump. Called in increasing order of entries, the first for entry 1.
    void AddLineJump(int32_t entry, int64_t line) { line_jumps_.push_back(LineJump{entry, line}); }

  private:
    std::vector<PointXYZ> coords_{PointXYZ{}};  // slot 0 unused
    std::string text_;
    // text_offsets_[2(i-1)] is where the name of entry i begins, [2(i-1)+1] where its
    // description begins; the description ends where the next name begins.
    std::vector<uint64_t> text_offsets_{0};
    // Where the lines skip ahead: entry `Entry` stands on line `Line`, and each entry after it
    // on the next line, up to the next jump. Sorted by entry; the first is {1, 1}.
    struct LineJump {
        int32_t Entry;
        int64_t Line;
    };
    std::vector<LineJump> line_jumps_;
    int32_t point_count_ = 0;
    int32_t added_count_ = 0;
};

// Sets the six extents from entries 1..VertexCount (the points and the added vertices). With no
// point they keep their values.
void ComputeExtents(PointStore& store);

}  // namespace morvex
