#pragma once

// The in-process drawing behind the DXF backend: a layer table (name, colour index) and the
// model-space entities in the order they were added, kept compactly enough for a survey of a
// million points and its contours.
//
// Layers: index 0 is layer "0" (colour 7), which every drawing has. Names compare without
// regard to ASCII case and keep the spelling of their first use, as in CAD programs. An entity
// stores its layer as a 16-bit index into the table.
//
// Entities: each one is a record in a chain of large blocks (blocks never move, so adding never
// copies what is stored). A record is an 8-byte header (kind, flags, layer, a count) followed by
// its doubles, 8-byte aligned; a text stores its rotation and its alignment point only when
// they differ from the defaults, and its characters inline, so a survey point's elevation text
// takes 48 bytes. A 3-D polyline stores its plan vertices (x, y pairs, as a polyline does) and
// then its elevations, so that readers of the plan see the same pairs for both kinds. The entity
// added last stays open, decoded, so that its properties can still be set, and is encoded when the
// next one is added; every reader sees it as the last entity.
//
// Stretches: as records are stored, the drawing notes where a stretch of about 32 KiB of them
// begins (and where each block, and each record of that size or more, begins), with the index
// of its first entity. A writer can then read and format the stretches independently, each
// knowing its entities' positions, and put the results back together in order. A stretch also
// knows how many objects of the file the entities before it make (ObjectsOf), so that a
// writer formatting it alone can number its objects.
//
// Extents cover every point, vertex (at the polyline's elevation; a 3-D polyline's at its own),
// line end and a text's rough
// box (0.7 of the height per character, placed by its justification and rotation); the box only
// frames the view and the file's extents, which readers recompute from the glyphs.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cad/automation.h"

namespace morvex::cad {

struct DxfLayer {
    std::string name;
    int16_t color = 7;
};

enum class DxfEntityKind : uint8_t { kPoint, kLine, kPolyline, kText, kPolyline3D };

// One entity as a reader sees it. Fields that the kind does not use are zero or empty.
struct DxfEntityView {
    DxfEntityKind kind = DxfEntityKind::kPoint;
    uint16_t layer = 0;  // index into DxfDrawing::Layers()
    // Point: the point. Line: the start. Text: the insertion point.
    Point3 first{};
    // Line: the end. Text: the alignment point (the insertion point until one is set).
    Point3 second{};
    // Polyline and 3-D polyline: x1, y1, ..., xn, yn (the plan); a polyline's elevation.
    std::span<const double> xy;
    double elevation = 0.0;
    // 3-D polyline: z1, ..., zn, and whether the last vertex joins back to the first.
    std::span<const double> z;
    bool closed = false;
    // Text: its characters, height, rotation in radians and alignment code (0 to 14; 9, 10, 11
    // are middle left, middle centre, middle right).
    std::string_view text;
    double height = 0.0;
    double rotation = 0.0;
    int16_t alignment = 0;
};

// A text's justification in the file's terms for an alignment code 0 to 14: horizontal (0 left,
// 1 centre, 2 right, 3 aligned, 4 middle, 5 fit) and vertical (0 baseline, 1 bottom, 2 middle,
// 3 top). Middle left (9) is {0, 2}, middle centre (10) {1, 2}, middle right (11) {2, 2}.
struct TextJustification {
    int horizontal = 0;
    int vertical = 0;
};
TextJustification JustificationOf(int16_t alignment);

// Axis-aligned box; empty until something is included.
struct DxfExtents {
    Point3 min{0.0, 0.0, 0.0};
    Point3 max{0.0, 0.0, 0.0};
    bool empty = true;

    void Include(const Point3& p);
    void Merge(const DxfExtents& other);
    // Throws an overflow morvex::Error when a corner is not finite (a text so tall that its
    // box overflows): such extents could be neither framed nor written.
    void RequireFinite() const;
};

// The active view: centre and height of the visible part of model space.
struct DxfView {
    double center_x = 0.0;
    double center_y = 0.0;
    double height = 100.0;
};

class DxfDrawing {
  public:
    // The aspect ratio (width / height) the view is framed for.
    static constexpr double kViewAspect = 1.5;

    DxfDrawing();

    // Layers in the order they were added, layer "0" first.
    const std::vector<DxfLayer>& Layers() const { return layers_; }
    // The index of the layer of that name (ASCII case ignored), or -1.
    int FindLayer(std::string_view name) const;
    // The index of the layer of that name, added with colour 7 when it is missing. Throws
    // morvex::Error for a name a layer cannot have (empty, control characters or one of
    // < > / \ " : ; ? * | = `) and when the table already holds 65,535 layers.
    int AddLayer(std::string_view name);
    // Throws morvex::Error unless 1 <= color <= 255.
    void SetLayerColor(int layer, int16_t color);

    // Adding an entity closes the open one and opens the new one on layer "0". Coordinates
    // must be finite, a text's height finite and above 0, a polyline's coordinates an even
    // number of at least 4 (two vertices), a 3-D polyline's (x1, y1, z1, ..., xn, yn, zn) a
    // multiple of 3 of at least 6; otherwise morvex::Error. A 3-D polyline starts open.
    void AddPoint(const Point3& point);
    void AddLine(const Point3& start, const Point3& end);
    void AddPolyline(std::span<const double> xy);
    void AddPolyline3D(std::span<const double> xyz);
    void AddText(std::string_view text, const Point3& insertion, double height);

    // Properties of the open entity (the one added last); the kinds a setter does not fit are
    // a caller's error (asserted).
    DxfEntityKind OpenKind() const { return open_.kind; }
    void SetOpenLayer(const std::string& name);
    void SetOpenElevation(double elevation);
    void SetOpenClosed(bool closed);
    // Throws morvex::Error for a code outside 0 to 14.
    void SetOpenAlignment(int16_t alignment);
    void SetOpenAlignmentPoint(const Point3& point);
    void SetOpenRotation(double radians);

    int64_t EntityCount() const { return committed_count_ + (has_open_ ? 1 : 0); }
    // The objects an entity makes in a file: 1, and for a 3-D polyline of n vertices n + 2 (the
    // polyline, a vertex each and the end of the sequence).
    static int64_t ObjectsOf(const DxfEntityView& entity);
    // The objects of every entity.
    int64_t ObjectCount() const;
    // True once anything was added or changed: a layer, a colour or an entity.
    bool Touched() const { return revision_ != 0; }
    // Counts the changes: it differs from an earlier value exactly when the drawing changed
    // since then.
    uint64_t Revision() const { return revision_; }
    // Bytes the entity storage holds (blocks and the open entity's buffers).
    size_t StorageBytes() const;

    // Extents of every entity (empty when there is none).
    DxfExtents ComputeExtents() const;
    // Frames the view on the extents; leaves it unchanged when there is no entity.
    void ZoomExtents();
    const DxfView& View() const { return view_; }

    // Storage a stretch holds about, unless one record is larger.
    static constexpr size_t kStretchBytes = size_t{1} << 15;

    // A run of entities that can be read on its own: `count` entities from the one with the
    // 0-based index `first`, whose record starts at `offset` in block `block` (the open entity:
    // block == the number of blocks); the entities before it make `objects` objects.
    struct Stretch {
        size_t block = 0;
        size_t offset = 0;
        int64_t first = 0;
        int64_t count = 0;
        int64_t objects = 0;
    };
    // Every entity, in order, as consecutive stretches: a record of kStretchBytes or more is
    // alone in its stretch, and so is the open entity, which comes last. Empty when there is
    // no entity.
    std::vector<Stretch> Stretches() const;

    // Reads the entities in order; the view's spans and texts stay valid until the drawing
    // changes.
    class Reader {
      public:
        explicit Reader(const DxfDrawing& drawing) : drawing_(drawing) {}
        // Reads only the entities of `stretch`, one of Stretches().
        Reader(const DxfDrawing& drawing, const Stretch& stretch)
            : drawing_(drawing),
              block_(stretch.block),
              offset_(stretch.offset),
              left_(stretch.count) {}
        // Fills `entity` with the next entity; false after the last one.
        bool Next(DxfEntityView& entity);

        // Where the next entity is read, to come back to (an index over the entities). A
        // position taken before the entity added last stays valid while entities are added.
        struct Position {
            size_t block = 0;
            size_t offset = 0;
        };
        Position Where() const { return {block_, offset_}; }
        void Seek(const Position& position) {
            block_ = position.block;
            offset_ = position.offset;
            open_done_ = false;
        }

      private:
        const DxfDrawing& drawing_;
        size_t block_ = 0;
        size_t offset_ = 0;
        int64_t left_ = -1;  // entities still to read; -1: all
        bool open_done_ = false;
    };

  private:
    struct Block {
        std::unique_ptr<std::byte[]> bytes;
        size_t used = 0;  // a multiple of 8
        size_t capacity = 0;
    };

    // The entity added last, decoded. `text` and `xy` keep their capacity between entities so
    // that adding does not allocate.
    struct OpenEntity {
        DxfEntityKind kind = DxfEntityKind::kPoint;
        uint16_t layer = 0;
        Point3 first{};
        Point3 second{};
        bool second_set = false;
        double elevation = 0.0;
        double height = 0.0;
        double rotation = 0.0;
        int16_t alignment = 0;
        bool closed = false;
        std::string text;
        std::vector<double> xy;
        std::vector<double> z;
    };

    void Open(DxfEntityKind kind);
    void CloseOpen();
    std::byte* Allocate(size_t bytes);
    static void IncludeEntity(DxfExtents& extents, const DxfEntityView& entity);
    void ViewOpen(DxfEntityView& entity) const;

    std::vector<DxfLayer> layers_;
    std::unordered_map<std::string, int> layer_index_;  // upper-cased name -> index
    // The last name SetOpenLayer looked up, which the next entity usually repeats.
    std::string last_layer_name_;
    int last_layer_ = 0;

    // Where a stretch begins: its first record, that record's entity index and the objects
    // of the entities before it.
    struct Mark {
        uint32_t block = 0;
        uint32_t offset = 0;
        int64_t first = 0;
        int64_t objects = 0;
    };

    std::vector<Block> blocks_;
    std::vector<Mark> marks_;
    size_t next_mark_offset_ = 0;  // in the last block; a record starting there begins a stretch
    bool mark_next_ = false;       // the record before was large enough to be a stretch alone
    int64_t committed_count_ = 0;
    int64_t committed_objects_ = 0;
    OpenEntity open_;
    bool has_open_ = false;
    // The open entity as CloseOpen reads it; a member, so that closing does not construct (and
    // zero whole) a view for every entity.
    DxfEntityView close_view_;
    DxfExtents committed_extents_;

    DxfView view_;
    uint64_t revision_ = 0;
};

}  // namespace morvex::cad
