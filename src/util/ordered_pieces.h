#pragma once

// A text made of pieces that can be formatted each on its own (the LandXML's runs of points and
// of faces), formatted on worker threads and written in order on the calling thread.
//
// Workers take the pieces in order and format each into a buffer of its own; the calling thread
// hands the finished buffers to the writer in order and gives them back for reuse, so the writer
// sees the bytes of one thread formatting every piece in turn, and the formatting of later
// pieces overlaps the writing of earlier ones. At most kPiecesPerWorker pieces a worker are
// formatted or waiting at any time, so memory stays at a few buffers a worker whatever the
// count; a worker that the system holds back for a while then seldom stalls the others, which
// wait only when the piece to write next is late.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace morvex {

// The text of one piece: a buffer that grows and is reused from piece to piece.
class PieceText {
  public:
    // A place for at least `bytes` more bytes (growing the buffer when needed); pass the end of
    // what was written there to Advance.
    char* Room(size_t bytes) {
        if (capacity_ - size_ < bytes) Grow(bytes);
        return data_.get() + size_;
    }
    void Advance(char* end) { size_ = static_cast<size_t>(end - data_.get()); }
    void Append(std::string_view text);

    const char* data() const { return data_.get(); }
    size_t size() const { return size_; }
    void Clear() { size_ = 0; }

  private:
    void Grow(size_t bytes);

    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

inline constexpr size_t kPiecesPerWorker = 8;

// Calls format(i, text) for each piece i of 0..count-1, `text` empty at the call, and
// write(text) with each piece's text on the calling thread, in the order of i. Formats on
// `threads` worker threads (1 or less: on the calling thread alone, starting none; when no
// thread can be started, the calling thread does it all). `format` must not depend on the order
// in which pieces are formatted. Throws the first error of write or of the piece being written,
// once every worker has ended.
void FormatPiecesInOrder(size_t count, int threads,
                         const std::function<void(size_t piece, PieceText& text)>& format,
                         const std::function<void(const PieceText& text)>& write);

}  // namespace morvex
