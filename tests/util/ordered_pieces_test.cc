// Pieces formatted on worker threads come out in order, byte for byte as on one thread, and an
// error of a piece or of the writer ends the work with that error.

#include "util/ordered_pieces.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace morvex {
namespace {

// Piece i: its number, then i % 7 times a line of 100 bytes, so pieces differ in size and some
// are empty of lines.
void Format(size_t i, PieceText& text) {
    text.Append("piece " + std::to_string(i) + "\n");
    for (size_t k = 0; k < i % 7; ++k)
        text.Append(std::string(99, static_cast<char>('a' + k)) + "\n");
}

std::string Written(size_t count, int threads) {
    std::string out;
    FormatPiecesInOrder(count, threads, Format,
                        [&out](const PieceText& text) { out.append(text.data(), text.size()); });
    return out;
}

TEST(FormatPiecesInOrder, EveryThreadCountWritesTheBytesOfOne) {
    for (const size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{5000}}) {
        SCOPED_TRACE(count);
        std::string reference;
        for (size_t i = 0; i < count; ++i) {
            PieceText text;
            Format(i, text);
            reference.append(text.data(), text.size());
        }
        for (const int threads : {1, 2, 3, 16}) {
            SCOPED_TRACE(threads);
            EXPECT_EQ(Written(count, threads), reference);
        }
    }
}

TEST(PieceText, GrowsKeepingWhatItHolds) {
    PieceText text;
    std::string reference;
    for (int i = 0; i < 5000; ++i) {
        const std::string line = std::to_string(i) + std::string(static_cast<size_t>(i % 50), '.');
        char* at = text.Room(line.size());
        line.copy(at, line.size());
        text.Advance(at + line.size());
        reference += line;
    }
    text.Append(std::string(size_t{1} << 20, 'z'));
    reference += std::string(size_t{1} << 20, 'z');
    EXPECT_EQ(std::string(text.data(), text.size()), reference);
}

// A piece that fails: the writer has seen every piece before it and none after, and the error
// comes out once the workers have ended; the same when the writer itself fails.
TEST(FormatPiecesInOrder, AFailureEndsTheWorkWithItsError) {
    for (const bool in_writer : {false, true}) {
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(testing::Message() << (in_writer ? "writer" : "piece") << ", " << threads);
            std::vector<size_t> seen;
            const auto format = [in_writer](size_t i, PieceText& text) {
                if (!in_writer && i == 300) throw std::runtime_error("piece 300 failed");
                text.Append(std::to_string(i));
            };
            const auto write = [&seen, in_writer](const PieceText& text) {
                const size_t i = std::stoul(std::string(text.data(), text.size()));
                if (in_writer && i == 300) throw std::runtime_error("writing 300 failed");
                seen.push_back(i);
            };
            try {
                FormatPiecesInOrder(1000, threads, format, write);
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), in_writer ? "writing 300 failed" : "piece 300 failed");
            }
            ASSERT_EQ(seen.size(), 300u);
            for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);
        }
    }
}

}  // namespace
}  // namespace morvex
