/*
 * Appends a layer's points to an empty Shapefile in a single run through its features, each adding
 * a .shp record, a .shx entry and a .dbf row. AppendShapefilePoints first checks the three
 * existing headers against the layer, and writes nothing if they disagree. LayerFile gathers the
 * new bytes in memory and appends them in large blocks. The header lengths, bounds and row count
 * are written last, because they are known only once the features have been read. Failures are
 * thrown as ShapefileFailure.
 */
#include "gis/shapefile_points.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace morvex::gis {
namespace {

constexpr size_t kHeaderBytes = 100;  // of the .shp and .shx
constexpr size_t kFlushBytes = 1 << 20;

// The format mixes byte orders: record headers, index entries and file lengths are big-endian,
// while shape types, coordinates and the table's numbers are little-endian.
void PutBigEndian32(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void PutLittleEndian32(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void PutDouble(std::string& out, double value) {
    const auto bits = std::bit_cast<uint64_t>(value);
    for (int shift = 0; shift < 64; shift += 8) out += static_cast<char>((bits >> shift) & 0xFF);
}

// Goes from the last byte down, so 41 01 (hex) gives 0x0141, or 321. `bytes` is at most 4.
uint32_t LittleEndian(const unsigned char* in, int bytes) {
    uint32_t value = 0;
    for (int k = bytes - 1; k >= 0; --k) value = (value << 8) | in[k];
    return value;
}

// One of the layer's files, read and written at offsets, new bytes appended through a buffer.
class LayerFile {
  public:
    explicit LayerFile(std::string path) : path_(std::move(path)) {
        // "r+b" needs an existing file and keeps its contents, so the headers already there
        // survive.
        file_ = std::fopen(path_.c_str(), "r+b");
        if (file_ == nullptr) Fail("cannot open");
        if (std::fseek(file_, 0, SEEK_END) != 0) Fail("cannot read");
        const long size = std::ftell(file_);
        if (size < 0) Fail("cannot read");
        size_ = static_cast<uint64_t>(size);
    }
    ~LayerFile() {
        if (file_ != nullptr) std::fclose(file_);
    }
    LayerFile(const LayerFile&) = delete;
    LayerFile& operator=(const LayerFile&) = delete;

    // The reason comes from errno, so call this straight after the failing call.
    [[noreturn]] void Fail(const char* what) const {
        throw ShapefileFailure{std::string(what) + " \"" + path_ + "\": " + std::strerror(errno)};
    }

    // The file's length with what is appended so far.
    uint64_t Size() const { return size_ + pending_.size(); }

    // Sees only what is on file, not bytes still pending; a short read is a failure.
    std::vector<unsigned char> Read(long offset, size_t bytes) {
        std::vector<unsigned char> data(bytes);
        if (std::fseek(file_, offset, SEEK_SET) != 0 ||
            std::fread(data.data(), 1, bytes, file_) != bytes) {
            Fail("cannot read");
        }
        return data;
    }

    std::string& Pending() { return pending_; }

    void FlushIfFull() {
        if (pending_.size() >= kFlushBytes) Flush();
    }

    // Seeks to the end each time because Read and WriteAt move the position, and C wants a seek
    // between reading and writing one stream. Size() is the same before and after, since the bytes
    // only move from pending_ to size_.
    void Flush() {
        if (pending_.empty()) return;
        if (std::fseek(file_, 0, SEEK_END) != 0 ||
            std::fwrite(pending_.data(), 1, pending_.size(), file_) != pending_.size()) {
            Fail("cannot write");
        }
        size_ += pending_.size();
        pending_.clear();
    }

    // Leaves size_ alone, so it may only overwrite bytes already in the file.
    void WriteAt(long offset, const std::string& bytes) {
        if (std::fseek(file_, offset, SEEK_SET) != 0 ||
            std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
            Fail("cannot write");
        }
    }

    // Must be called for success: the destructor drops pending bytes and ignores errors, while
    // fclose may be the first to report a failed write. file_ is cleared before Fail so that the
    // destructor does not close it again.
    void Close() {
        Flush();
        const int result = std::fclose(file_);
        file_ = nullptr;
        if (result != 0) Fail("cannot write");
    }

  private:
    std::string path_;
    std::FILE* file_ = nullptr;
    uint64_t size_ = 0;
    std::string pending_;
};

struct TableField {
    char type;
    int width;
    int decimals;
};

// A number as the C library's "%*.*f" with the field's width and decimals writes it, cut to the
// width as the driver cuts a number too wide for its field.
void PutNumber(std::string& out, double value, const TableField& field) {
    char text[400];
    const auto result =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, field.decimals);
    const auto length = static_cast<size_t>(result.ptr - text);
    const auto width = static_cast<size_t>(field.width);
    if (length < width) out.append(width - length, ' ');
    // The leading characters are kept: 1234.567 with 2 decimals in a width of 5 becomes "1234.".
    out.append(text, std::min(length, width));
}

}  // namespace

bool CanAppendShapefilePoints(const LayerFeatures& layer) {
    const LayerSpec& spec = layer.Spec();
    if (spec.kind != GeometryKind::kPoint) return false;
    return std::none_of(spec.fields.begin(), spec.fields.end(),
                        [](const FieldSpec& field) { return field.longer; });
}

void AppendShapefilePoints(const std::string& base, const LayerFeatures& layer) {
    const LayerSpec& spec = layer.Spec();
    LayerFile shp(base + ".shp");
    LayerFile shx(base + ".shx");
    LayerFile dbf(base + ".dbf");
    const auto fail = [&base](const std::string& why) {
        throw ShapefileFailure{"cannot add to \"" + base + ".shp\": " + why};
    };
    // Record numbers start at 1 and the bounds cover only the new points, so existing records
    // would make both wrong.
    if (shp.Size() != kHeaderBytes || shx.Size() != kHeaderBytes) fail("the layer is not empty");

    // The table's fields as GDAL made them.
    const std::vector<unsigned char> head = dbf.Read(0, 32);
    const uint32_t header_bytes = LittleEndian(&head[8], 2);
    const uint32_t row_bytes = LittleEndian(&head[10], 2);
    // The minimum of 33 also keeps the unsigned subtraction below from wrapping.
    if (LittleEndian(&head[4], 4) != 0 || header_bytes < 33) fail("the table is not empty");
    // The header is 32 bytes, 32 more per field and a closing byte: 129 bytes mean 3 fields.
    const size_t field_count = (header_bytes - 33) / 32;
    if (field_count != spec.fields.size()) fail("the table has other fields");
    const std::vector<unsigned char> descriptors = dbf.Read(32, field_count * 32);
    std::vector<TableField> fields;
    // Starts at 1 for the deletion flag that opens each row.
    uint32_t widths = 1;
    for (size_t k = 0; k < field_count; ++k) {
        const unsigned char* d = &descriptors[32 * k];
        fields.push_back({static_cast<char>(d[11]), d[16], d[17]});
        widths += d[16];
        const bool text = spec.fields[k].type == FieldType::kString;
        if ((fields.back().type == 'C') != text) fail("the table has other fields");
    }
    // A row of another length would shift every row after it.
    if (widths != row_bytes) fail("the table's rows are not its fields");

    const bool z = spec.has_z;
    const uint32_t shape_type = z ? 11 : 1;  // PointZ without measure, or Point
    // In 16-bit words: a 4-byte type and two or three 8-byte coordinates, so 20 or 28 bytes.
    const uint32_t content_words = z ? 14 : 10;
    const uint64_t record_bytes = 8 + 2 * content_words;
    const int64_t count = layer.Count();
    // Keeps the 32-bit casts of offsets, lengths and record numbers below from overflowing.
    if (kHeaderBytes + record_bytes * static_cast<uint64_t>(count) >
        std::numeric_limits<uint32_t>::max()) {
        fail("a Shapefile holds at most 4 GB");
    }

    // An empty layer keeps these zeros as its bounds.
    double low[3] = {0, 0, 0}, high[3] = {0, 0, 0};
    Feature feature;
    for (int64_t i = 0; i < count; ++i) {
        layer.Get(i, feature);
        const double* c = feature.coords.data();
        const double point[3] = {c[0], c[1], z ? c[2] : 0.0};
        for (int d = 0; d < 3; ++d) {
            low[d] = i == 0 ? point[d] : std::min(low[d], point[d]);
            high[d] = i == 0 ? point[d] : std::max(high[d], point[d]);
        }

        // Taken before the record is appended, and counting pending bytes: the first 2-D point is
        // at word 50, the second at (100 + 28) / 2 = 64.
        PutBigEndian32(shx.Pending(), static_cast<uint32_t>(shp.Size() / 2));
        PutBigEndian32(shx.Pending(), content_words);
        std::string& record = shp.Pending();
        PutBigEndian32(record, static_cast<uint32_t>(i + 1));
        PutBigEndian32(record, content_words);
        PutLittleEndian32(record, shape_type);
        PutDouble(record, point[0]);
        PutDouble(record, point[1]);
        if (z) PutDouble(record, point[2]);

        std::string& row = dbf.Pending();
        // A space marks the row as not deleted.
        row += ' ';
        for (size_t k = 0; k < fields.size(); ++k) {
            const Feature::Value& value = feature.values[k];
            switch (spec.fields[k].type) {
                case FieldType::kString: {
                    const size_t width = static_cast<size_t>(fields[k].width);
                    const size_t length = std::min(value.text.size(), width);
                    row.append(value.text.data(), length);
                    row.append(width - length, ' ');
                    break;
                }
                case FieldType::kReal:
                    PutNumber(row, value.real, fields[k]);
                    break;
                case FieldType::kInteger:
                    PutNumber(row, static_cast<double>(value.integer), fields[k]);
                    break;
            }
        }
        // Checked between features, so a buffer may pass the limit by one record.
        shp.FlushIfFull();
        shx.FlushIfFull();
        dbf.FlushIfFull();
    }
    shp.Flush();
    shx.Flush();
    dbf.Flush();

    // The headers: each file's length in 16-bit words and the bounds (measures 0), and the
    // table's number of rows.
    for (LayerFile* file : {&shp, &shx}) {
        std::string length;
        PutBigEndian32(length, static_cast<uint32_t>(file->Size() / 2));
        file->WriteAt(24, length);
        std::string bounds;
        // The order is fixed by the format: x and y minima, x and y maxima, then the z and measure
        // ranges.
        for (const double value : {low[0], low[1], high[0], high[1], low[2], high[2], 0.0, 0.0}) {
            PutDouble(bounds, value);
        }
        file->WriteAt(36, bounds);
    }
    std::string rows;
    PutLittleEndian32(rows, static_cast<uint32_t>(count));
    dbf.WriteAt(4, rows);
    shp.Close();
    shx.Close();
    dbf.Close();
}

}  // namespace morvex::gis
