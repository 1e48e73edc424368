/*
 * Keeps coordinates, text and line numbers in separate arrays tied together by the 1-based entry
 * number. A load starts from the cleared state and either appends entry by entry or sizes
 * everything at once and writes through raw pointers. Neither way sets the point count, which the
 * caller must do before vertices are added or extents computed. Views returned for names and
 * descriptions point into the shared text and last only until it changes.
 */
#include "survey/point_store.h"

#include <algorithm>
#include <cassert>

#include "util/memory_hint.h"

namespace morvex {

std::string_view PointStore::Name(int32_t i) const {
    const size_t k = 2 * static_cast<size_t>(i - 1);
    // Two points give five offsets, so entry 3 (k = 4) fails here and added vertices get an empty
    // name.
    if (i < 1 || k + 1 >= text_offsets_.size()) return {};
    return std::string_view(text_).substr(text_offsets_[k],
                                          text_offsets_[k + 1] - text_offsets_[k]);
}

std::string_view PointStore::Desc(int32_t i) const {
    const size_t k = 2 * static_cast<size_t>(i - 1) + 1;
    if (i < 1 || k + 1 >= text_offsets_.size()) return {};
    return std::string_view(text_).substr(text_offsets_[k],
                                          text_offsets_[k + 1] - text_offsets_[k]);
}

SurveyPoint PointStore::Point(int32_t i) const {
    const PointXYZ& p = coords_[i];
    return SurveyPoint{Name(i), p.X, p.Y, p.Z, Desc(i)};
}

int64_t PointStore::Line(int32_t i) const {
    if (i < 1 || i > point_count_ || line_jumps_.empty()) return 0;
    // The last jump at or before entry i.
    const auto after =
        std::upper_bound(line_jumps_.begin(), line_jumps_.end(), i,
                         [](int32_t entry, const LineJump& jump) { return entry < jump.Entry; });
    assert(after != line_jumps_.begin());
    const LineJump& jump = *(after - 1);
    return jump.Line + (i - jump.Entry);
}

void PointStore::Resize(int32_t size) {
    assert(size >= 0);
    // One more than `size` for the unused slot 0; the counts and the text stay as they are.
    coords_.resize(static_cast<size_t>(size) + 1);
}

void PointStore::Clear() {
    coords_.assign(1, PointXYZ{});
    text_.clear();
    // The single 0 is where the first name will begin.
    text_offsets_.assign(1, 0);
    line_jumps_.clear();
    point_count_ = 0;
    added_count_ = 0;
}

int32_t PointStore::AppendAdded(const PointXYZ& xyz) {
    // Cuts at the counts, so loaded entries not yet covered by the point count would be dropped
    // too.
    Resize(VertexCount());
    coords_.push_back(xyz);
    ++added_count_;
    return VertexCount();
}

void PointStore::Reserve(size_t points, size_t text_bytes) {
    // Three more for the super vertices that the triangulation appends.
    coords_.reserve(points + 4);
    text_offsets_.reserve(2 * points + 1);
    text_.reserve(text_bytes);
}

PointStore::BulkEntries PointStore::ResizeForBulk(int32_t points, size_t text_bytes) {
    assert(points >= 0 && coords_.size() == 1 && text_.empty() && line_jumps_.empty());
    const auto count = static_cast<size_t>(points);
    // Large pages make the first touch of the new arrays hundreds of times fewer page faults.
    coords_.reserve(count + 4);
    AdviseHugePages(coords_.data(), coords_.capacity() * sizeof(PointXYZ));
    // Stays within the reserved capacity, so the advised memory is the memory touched here.
    coords_.resize(count + 1);
    text_offsets_.reserve(2 * count + 1);
    AdviseHugePages(text_offsets_.data(), text_offsets_.capacity() * sizeof(uint64_t));
    text_offsets_.resize(2 * count + 1);
    text_.reserve(text_bytes);
    AdviseHugePages(text_.data(), text_.capacity());
    text_.resize(text_bytes);
    // Skips offset 0, the fixed start of the first name, so that writers store only ends.
    return BulkEntries{coords_.data(), text_.data(), text_offsets_.data() + 1};
}

void PointStore::Append(std::string_view name, const PointXYZ& xyz, std::string_view desc,
                        int64_t line) {
    const auto entry = static_cast<int32_t>(coords_.size());
    const int64_t next_line =
        line_jumps_.empty() ? 1 : line_jumps_.back().Line + (entry - line_jumps_.back().Entry);
    if (line_jumps_.empty() || (line != 0 && line != next_line)) {
        line_jumps_.push_back(LineJump{entry, line != 0 ? line : next_line});
    }
    coords_.push_back(xyz);
    text_.append(name);
    text_offsets_.push_back(text_.size());
    text_.append(desc);
    text_offsets_.push_back(text_.size());
}

void ComputeExtents(PointStore& store) {
    const int32_t n = store.VertexCount();
    if (n == 0) return;
    const PointXYZ& first = store[1];
    // Starting from entry 1 instead of zero keeps the origin out of the extents.
    store.MinX = store.MaxX = first.X;
    store.MinY = store.MaxY = first.Y;
    store.MinZ = store.MaxZ = first.Z;
    for (int32_t i = 2; i <= n; ++i) {
        const PointXYZ& p = store[i];
        if (p.X < store.MinX) store.MinX = p.X;
        if (p.X > store.MaxX) store.MaxX = p.X;
        if (p.Y < store.MinY) store.MinY = p.Y;
        if (p.Y > store.MaxY) store.MaxY = p.Y;
        if (p.Z < store.MinZ) store.MinZ = p.Z;
        if (p.Z > store.MaxZ) store.MaxZ = p.Z;
    }
}

}  // namespace morvex
