#include "gis/flatgeobuf_file.h"

#include <fcntl.h>
#include <flatbuffers/flatbuffers.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

namespace morvex::gis {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the file's numbers are written as the host holds them: little-endian");

constexpr unsigned char kMagic[8] = {0x66, 0x67, 0x62, 0x03, 0x66, 0x67, 0x62, 0x01};
constexpr uint16_t kNodeSize = 16;  // children of a node of the tree
constexpr double kHilbertMax = (1u << 16) - 1;
constexpr uint64_t kLow = 0xFFFFFFFFu;

// The fields' places in the tables' vtables, as the format's schema numbers them.
namespace header {
constexpr flatbuffers::voffset_t kName = 4, kEnvelope = 6, kGeometryType = 8, kHasZ = 10,
                                 kColumns = 18, kFeaturesCount = 20, kIndexNodeSize = 22, kCrs = 24;
}
namespace column {
constexpr flatbuffers::voffset_t kName = 4, kType = 6, kWidth = 12, kPrecision = 14, kScale = 16,
                                 kNullable = 18, kUnique = 20, kPrimaryKey = 22;
}
namespace crs_table {
constexpr flatbuffers::voffset_t kOrg = 4, kCode = 6, kName = 8, kWkt = 12;
}
namespace geometry {
constexpr flatbuffers::voffset_t kXy = 6, kZ = 8, kType = 16;
}
namespace feature {
constexpr flatbuffers::voffset_t kGeometry = 4, kProperties = 6;
}

uint8_t GeometryTypeOf(GeometryKind kind) {
    switch (kind) {
        case GeometryKind::kPoint:
            return 1;
        case GeometryKind::kLineString:
            return 2;
        case GeometryKind::kPolygon:
            break;
    }
    return 3;
}

uint8_t ColumnTypeOf(FieldType type) {
    switch (type) {
        case FieldType::kInteger:
            return 5;  // Int
        case FieldType::kReal:
            return 10;  // Double
        case FieldType::kString:
            break;
    }
    return 11;  // String
}

// A node of the tree: a box and, for a leaf, the feature's offset from the first feature, for
// a node above, the place of its first child in the tree.
struct Node {
    double min_x = std::numeric_limits<double>::infinity();
    double min_y = std::numeric_limits<double>::infinity();
    double max_x = -std::numeric_limits<double>::infinity();
    double max_y = -std::numeric_limits<double>::infinity();
    uint64_t offset = 0;

    void Expand(const Node& r) {
        if (r.min_x < min_x) min_x = r.min_x;
        if (r.min_y < min_y) min_y = r.min_y;
        if (r.max_x > max_x) max_x = r.max_x;
        if (r.max_y > max_y) max_y = r.max_y;
    }
};
static_assert(sizeof(Node) == 40, "a node is written as it is held");

bool BoxNode(const LayerFeatures& layer, int64_t i, Feature& scratch, Node& node) {
    double box[4];
    if (!layer.Box(i, scratch, box)) return false;
    node = {box[0], box[2], box[1], box[3], 0};
    return true;
}

// The index of (x, y) along a Hilbert curve through a 65536 x 65536 grid, by the bitwise
// method the format's reference code uses (the order of its sort depends on these very keys).
uint32_t HilbertKey(uint32_t x, uint32_t y) {
    uint32_t a = x ^ y;
    uint32_t b = 0xFFFF ^ a;
    uint32_t c = 0xFFFF ^ (x | y);
    uint32_t d = x & (y ^ 0xFFFF);
    uint32_t na = a | (b >> 1);
    uint32_t nb = (a >> 1) ^ a;
    uint32_t nc = ((c >> 1) ^ (b & (d >> 1))) ^ c;
    uint32_t nd = ((a & (c >> 1)) ^ (d >> 1)) ^ d;
    for (const int shift : {2, 4}) {
        a = na;
        b = nb;
        c = nc;
        d = nd;
        na = (a & (a >> shift)) ^ (b & (b >> shift));
        nb = (a & (b >> shift)) ^ (b & ((a ^ b) >> shift));
        nc ^= (a & (c >> shift)) ^ (b & (d >> shift));
        nd ^= (b & (c >> shift)) ^ ((a ^ b) & (d >> shift));
    }
    a = na;
    b = nb;
    c = nc;
    d = nd;
    nc ^= (a & (c >> 8)) ^ (b & (d >> 8));
    nd ^= (b & (c >> 8)) ^ ((a ^ b) & (d >> 8));
    a = nc ^ (nc >> 1);
    b = nd ^ (nd >> 1);
    uint32_t i0 = x ^ y;
    uint32_t i1 = b | (0xFFFF ^ (i0 | a));
    for (uint32_t* v : {&i0, &i1}) {
        *v = (*v | (*v << 8)) & 0x00FF00FF;
        *v = (*v | (*v << 4)) & 0x0F0F0F0F;
        *v = (*v | (*v << 2)) & 0x33333333;
        *v = (*v | (*v << 1)) & 0x55555555;
    }
    return (i1 << 1) | i0;
}

// The key of a box's centre in the extent, each coordinate scaled to 0..65535 and truncated.
uint32_t KeyOf(const Node& box, const Node& extent) {
    const double width = extent.max_x - extent.min_x;
    const double height = extent.max_y - extent.min_y;
    uint32_t x = 0, y = 0;
    if (width != 0.0) {
        x = static_cast<uint32_t>(
            std::floor(kHilbertMax * ((box.min_x + box.max_x) / 2 - extent.min_x) / width));
    }
    if (height != 0.0) {
        y = static_cast<uint32_t>(
            std::floor(kHilbertMax * ((box.min_y + box.max_y) / 2 - extent.min_y) / height));
    }
    return HilbertKey(x, y);
}

// The header, built as GDAL's generated code builds it (strings and vectors first, then each
// table's fields from the widest to the narrowest, in the generated order).
void BuildHeader(flatbuffers::FlatBufferBuilder& fbb, const LayerSpec& spec, uint64_t count,
                 const Node* extent, uint16_t index_node_size,
                 const std::optional<FlatGeobufCrs>& crs) {
    fbb.Clear();
    fbb.TrackMinAlign(8);
    std::vector<flatbuffers::Offset<void>> columns;
    for (const FieldSpec& field : spec.fields) {
        const auto name = fbb.CreateString(field.name);
        const bool real = field.type == FieldType::kReal;
        const auto start = fbb.StartTable();
        fbb.AddElement<int32_t>(column::kScale, -1, -1);
        fbb.AddElement<int32_t>(column::kPrecision, real ? 0 : -1, -1);
        fbb.AddElement<int32_t>(column::kWidth, real ? -1 : 0, -1);
        fbb.AddOffset(column::kName, name);
        fbb.AddElement<uint8_t>(column::kPrimaryKey, 0, 0);
        fbb.AddElement<uint8_t>(column::kUnique, 0, 0);
        fbb.AddElement<uint8_t>(column::kNullable, 1, 1);
        fbb.AddElement<uint8_t>(column::kType, ColumnTypeOf(field.type), 0);
        const flatbuffers::Offset<void> table(fbb.EndTable(start));
        fbb.Required(table, column::kName);
        columns.push_back(table);
    }
    flatbuffers::Offset<void> crs_offset;
    if (crs) {
        using String = flatbuffers::Offset<flatbuffers::String>;
        const String org = crs->org.empty() ? String() : fbb.CreateString(crs->org);
        const String name = crs->name.empty() ? String() : fbb.CreateString(crs->name);
        const String wkt = crs->wkt.empty() ? String() : fbb.CreateString(crs->wkt);
        const auto start = fbb.StartTable();
        fbb.AddOffset(crs_table::kWkt, wkt);
        fbb.AddOffset(crs_table::kName, name);
        fbb.AddElement<int32_t>(crs_table::kCode, crs->code, 0);
        fbb.AddOffset(crs_table::kOrg, org);
        crs_offset = flatbuffers::Offset<void>(fbb.EndTable(start));
    }
    const auto name = fbb.CreateString(spec.name);
    flatbuffers::Offset<flatbuffers::Vector<double>> envelope;
    if (extent != nullptr) {
        const double values[4] = {extent->min_x, extent->min_y, extent->max_x, extent->max_y};
        envelope = fbb.CreateVector(values, 4);
    }
    const auto column_vector = fbb.CreateVector(columns);
    const auto start = fbb.StartTable();
    fbb.AddElement<uint64_t>(header::kFeaturesCount, count, 0);
    fbb.AddOffset(header::kCrs, crs_offset);
    fbb.AddOffset(header::kColumns, column_vector);
    fbb.AddOffset(header::kEnvelope, envelope);
    fbb.AddOffset(header::kName, name);
    fbb.AddElement<uint16_t>(header::kIndexNodeSize, index_node_size, 16);
    fbb.AddElement<uint8_t>(header::kHasZ, spec.has_z ? 1 : 0, 0);
    fbb.AddElement<uint8_t>(header::kGeometryType, GeometryTypeOf(spec.kind), 0);
    fbb.FinishSizePrefixed(flatbuffers::Offset<void>(fbb.EndTable(start)));
}

template <class T>
void PutBytes(std::vector<uint8_t>& out, T value) {
    const size_t at = out.size();
    out.resize(at + sizeof value);
    std::memcpy(out.data() + at, &value, sizeof value);
}

// A feature, built as GDAL's driver builds it: its properties (every field, each its column
// number and value), the geometry's x and y interleaved and its z apart, then the tables.
class FeatureEncoder {
  public:
    explicit FeatureEncoder(const LayerFeatures& layer) : layer_(layer) {}

    // Encodes feature i; the bytes stay until the next call.
    std::span<const uint8_t> Encode(int64_t i) {
        const LayerSpec& spec = layer_.Spec();
        layer_.Get(i, feature_);
        properties_.clear();
        for (size_t k = 0; k < spec.fields.size(); ++k) {
            PutBytes(properties_, static_cast<uint16_t>(k));
            const Feature::Value& value = feature_.values[k];
            switch (spec.fields[k].type) {
                case FieldType::kInteger:
                    PutBytes(properties_, static_cast<int32_t>(value.integer));
                    break;
                case FieldType::kReal:
                    PutBytes(properties_, value.real);
                    break;
                case FieldType::kString:
                    PutBytes(properties_, static_cast<uint32_t>(value.text.size()));
                    properties_.insert(properties_.end(), value.text.begin(), value.text.end());
                    break;
            }
        }
        const int dims = spec.has_z ? 3 : 2;
        const size_t vertices = feature_.coords.size() / static_cast<size_t>(dims);
        xy_.resize(2 * vertices);
        z_.resize(spec.has_z ? vertices : 0);
        for (size_t v = 0; v < vertices; ++v) {
            xy_[2 * v] = feature_.coords[dims * v];
            xy_[2 * v + 1] = feature_.coords[dims * v + 1];
            if (spec.has_z) z_[v] = feature_.coords[dims * v + 2];
        }

        fbb_.Clear();
        fbb_.TrackMinAlign(8);
        using Doubles = flatbuffers::Offset<flatbuffers::Vector<double>>;
        const Doubles xy = fbb_.CreateVector(xy_);
        const Doubles z = spec.has_z ? fbb_.CreateVector(z_) : Doubles();
        auto start = fbb_.StartTable();
        fbb_.AddOffset(geometry::kZ, z);
        fbb_.AddOffset(geometry::kXy, xy);
        fbb_.AddElement<uint8_t>(geometry::kType, 0, 0);
        const flatbuffers::Offset<void> geometry_table(fbb_.EndTable(start));
        using Bytes = flatbuffers::Offset<flatbuffers::Vector<uint8_t>>;
        const Bytes properties = properties_.empty() ? Bytes() : fbb_.CreateVector(properties_);
        start = fbb_.StartTable();
        fbb_.AddOffset(feature::kProperties, properties);
        fbb_.AddOffset(feature::kGeometry, geometry_table);
        fbb_.FinishSizePrefixed(flatbuffers::Offset<void>(fbb_.EndTable(start)));
        return {fbb_.GetBufferPointer(), fbb_.GetSize()};
    }

    // The plan box of the feature encoded last (it has a vertex).
    Node Box() const {
        const int dims = layer_.Spec().has_z ? 3 : 2;
        const double* c = feature_.coords.data();
        Node box{c[0], c[1], c[0], c[1], 0};
        for (size_t k = dims; k + 1 < feature_.coords.size(); k += dims) {
            box.Expand({c[k], c[k + 1], c[k], c[k + 1], 0});
        }
        return box;
    }

  private:
    const LayerFeatures& layer_;
    Feature feature_;
    std::vector<uint8_t> properties_;
    std::vector<double> xy_, z_;
    flatbuffers::FlatBufferBuilder fbb_;
};

// The file, written at offsets: the tree's leaves and the features are written side by side
// in one pass, each part through a buffer of its own.
class OutputFile {
  public:
    explicit OutputFile(const std::string& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) Fail("cannot create");
    }
    ~OutputFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void WriteAt(uint64_t offset, const void* data, size_t size) {
        const auto* bytes = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t written = ::pwrite(fd_, bytes, size, static_cast<off_t>(offset));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) Fail("cannot write");
            bytes += written;
            size -= static_cast<size_t>(written);
            offset += static_cast<uint64_t>(written);
        }
    }

    void Close() {
        const int result = ::close(fd_);
        fd_ = -1;
        if (result != 0) Fail("cannot write");
    }

  private:
    [[noreturn]] void Fail(const char* what) const {
        throw FlatGeobufFailure{std::string(what) + " \"" + path_ + "\": " + std::strerror(errno)};
    }

    std::string path_;
    int fd_ = -1;
};

// A part of the file written from its start onwards through a buffer.
class Part {
  public:
    Part(OutputFile& file, uint64_t start) : file_(file), at_(start) { buffer_.reserve(kBytes); }

    void Append(const void* data, size_t size) {
        if (buffer_.size() + size > kBytes) Flush();
        if (size > kBytes) {
            file_.WriteAt(at_, data, size);
            at_ += size;
            return;
        }
        const auto* bytes = static_cast<const char*>(data);
        buffer_.insert(buffer_.end(), bytes, bytes + size);
    }

    void Flush() {
        file_.WriteAt(at_, buffer_.data(), buffer_.size());
        at_ += buffer_.size();
        buffer_.clear();
    }

  private:
    static constexpr size_t kBytes = 1 << 20;
    OutputFile& file_;
    uint64_t at_;
    std::vector<char> buffer_;
};

}  // namespace

void WriteFlatGeobuf(const std::string& path, const LayerFeatures& layer,
                     const std::optional<FlatGeobufCrs>& crs) {
    const LayerSpec& spec = layer.Spec();
    const int64_t count = layer.Count();
    OutputFile out(path);
    out.WriteAt(0, kMagic, sizeof kMagic);
    flatbuffers::FlatBufferBuilder header_builder;

    // The extent of the features' boxes, and their keys in feature order.
    Feature scratch;
    Node extent, box;
    std::vector<uint64_t> order;
    for (int64_t i = 0; i < count; ++i) {
        if (BoxNode(layer, i, scratch, box)) extent.Expand(box);
    }
    for (int64_t i = 0; i < count; ++i) {
        if (!BoxNode(layer, i, scratch, box)) continue;
        order.push_back(static_cast<uint64_t>(KeyOf(box, extent)) << 32 | static_cast<uint64_t>(i));
    }
    if (order.empty()) {
        // GDAL's header of a layer without features: no extent, no index.
        BuildHeader(header_builder, spec, 0, nullptr, 0, crs);
        out.WriteAt(sizeof kMagic, header_builder.GetBufferPointer(), header_builder.GetSize());
        out.Close();
        return;
    }
    // Descending keys, by the sort GDAL's driver uses: equal keys keep the order that sort
    // leaves them in.
    std::sort(order.begin(), order.end(),
              [](uint64_t a, uint64_t b) { return (a >> 32) > (b >> 32); });

    // The tree's levels from the leaves up (the root alone at the top, also above a lone
    // leaf), stored from the root down: the nodes above the leaves come first.
    const auto leaves = static_cast<uint64_t>(order.size());
    std::vector<uint64_t> level_nodes{leaves};
    do {
        level_nodes.push_back((level_nodes.back() + kNodeSize - 1) / kNodeSize);
    } while (level_nodes.back() != 1);
    uint64_t all_nodes = 0;
    for (const uint64_t n : level_nodes) all_nodes += n;
    std::vector<uint64_t> level_start;
    uint64_t next = all_nodes;
    for (const uint64_t n : level_nodes) level_start.push_back(next -= n);
    std::vector<Node> upper(static_cast<size_t>(all_nodes - leaves));

    BuildHeader(header_builder, spec, leaves, &extent, kNodeSize, crs);
    out.WriteAt(sizeof kMagic, header_builder.GetBufferPointer(), header_builder.GetSize());
    const uint64_t tree = sizeof kMagic + header_builder.GetSize();

    // One pass in the sorted order: each feature after the tree, its leaf (box and offset)
    // at the tree's end, and the boxes of the nodes just above the leaves.
    Part leaf_part(out, tree + upper.size() * sizeof(Node));
    Part feature_part(out, tree + all_nodes * sizeof(Node));
    FeatureEncoder encoder(layer);
    uint64_t offset = 0;
    for (uint64_t k = 0; k < leaves; ++k) {
        const auto bytes = encoder.Encode(static_cast<int64_t>(order[k] & kLow));
        Node leaf = encoder.Box();
        leaf.offset = offset;
        leaf_part.Append(&leaf, sizeof leaf);
        feature_part.Append(bytes.data(), bytes.size());
        offset += bytes.size();
        Node& parent = upper[level_start[1] + k / kNodeSize];
        parent.offset = level_start[0] + (k / kNodeSize) * kNodeSize;
        parent.Expand(leaf);
    }
    leaf_part.Flush();
    feature_part.Flush();
    for (size_t level = 1; level + 1 < level_nodes.size(); ++level) {
        for (uint64_t j = 0; j < level_nodes[level]; ++j) {
            Node& parent = upper[level_start[level + 1] + j / kNodeSize];
            parent.offset = level_start[level] + (j / kNodeSize) * kNodeSize;
            parent.Expand(upper[level_start[level] + j]);
        }
    }
    out.WriteAt(tree, upper.data(), upper.size() * sizeof(Node));
    out.Close();
}

}  // namespace morvex::gis
