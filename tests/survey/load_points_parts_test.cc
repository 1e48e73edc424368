// The reader in parts: a file cut at line ends, each part read on a thread of its own and the
// parts joined, must give the store (every entry, its name, description and line, the text
// pool, the places where the lines jump, the count) and the report (skipped lines, the one
// explained, the farthest coordinate) of the one-thread reader, and the same error: on the
// hostile files, on random files with bad lines, and with the cut at every byte of a small file.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "hostile/hostile_cases.h"
#include "survey/load_points.h"
#include "util/error.h"

namespace morvex {
namespace {

// What a read left: the store, which was an earlier run's, and the error it threw.
struct Read {
    PointStore store;
    std::string error;
};

Read ReadWith(const std::function<void(PointStore&)>& parse) {
    Read read;
    // Entries that a load without points keeps, and beyond them the triangulation's.
    ParsePoints("P,1,2,3,D\nQ,4,5,6\n", "earlier.csv", read.store);
    read.store.Resize(5);
    try {
        parse(read.store);
    } catch (const Error& error) {
        read.error = error.what();
    }
    return read;
}

Read OnOneThread(std::string_view bytes) {
    return ReadWith([bytes](PointStore& store) { ParsePoints(bytes, "t.csv", store, 1); });
}

Read InParts(std::string_view bytes, const std::vector<size_t>& cuts) {
    return ReadWith(
        [bytes, &cuts](PointStore& store) { ParsePointsInParts(bytes, "t.csv", store, cuts); });
}

// The cuts of ParsePoints on `parts` threads.
std::vector<size_t> EvenCuts(size_t size, size_t parts) {
    std::vector<size_t> cuts;
    for (size_t k = 1; k < parts; ++k) cuts.push_back(size / parts * k);
    return cuts;
}

uint64_t Bits(double value) { return std::bit_cast<uint64_t>(value); }

// The first difference between two reads, or "".
std::string Difference(const Read& a, const Read& b) {
    if (a.error != b.error) return "error \"" + a.error + "\" against \"" + b.error + "\"";
    const PointStore& s = a.store;
    const PointStore& t = b.store;
    if (s.PointCount() != t.PointCount()) return "PointCount";
    if (s.Size() != t.Size()) return "Size";
    if (s.TextBytes() != t.TextBytes()) return "TextBytes";
    if (s.LineJumpCount() != t.LineJumpCount()) return "LineJumpCount";
    for (int32_t i = 1; i <= s.Size(); ++i) {
        const std::string entry = "entry " + std::to_string(i) + ": ";
        if (Bits(s[i].X) != Bits(t[i].X) || Bits(s[i].Y) != Bits(t[i].Y) ||
            Bits(s[i].Z) != Bits(t[i].Z)) {
            return entry + "coordinates";
        }
        if (s.Name(i) != t.Name(i)) {
            return entry + "name \"" + std::string(s.Name(i)) + "\" against \"" +
                   std::string(t.Name(i)) + "\"";
        }
        if (s.Desc(i) != t.Desc(i)) return entry + "description";
        if (s.Line(i) != t.Line(i)) {
            return entry + "line " + std::to_string(s.Line(i)) + " against " +
                   std::to_string(t.Line(i));
        }
    }
    const LoadReport& r = s.Report;
    const LoadReport& q = t.Report;
    if (r.Skipped != q.Skipped) return "Skipped";
    if (r.Line != q.Line) {
        return "the line explained, " + std::to_string(r.Line) + " against " +
               std::to_string(q.Line);
    }
    if (r.OnlyHeader != q.OnlyHeader) return "OnlyHeader";
    if (r.Reason != q.Reason) return "Reason \"" + r.Reason + "\" against \"" + q.Reason + "\"";
    if (r.Separator != q.Separator) return "Separator";
    if (r.FarthestAxis != q.FarthestAxis || Bits(r.Farthest) != Bits(q.Farthest) ||
        r.FarthestLine != q.FarthestLine) {
        return "farthest: " + FarthestCoordinateText(r) + " against " + FarthestCoordinateText(q);
    }
    if (r.Source != q.Source) return "Source";
    PointStore u = s, v = t;
    ComputeExtents(u);
    ComputeExtents(v);
    if (Bits(u.MinX) != Bits(v.MinX) || Bits(u.MaxX) != Bits(v.MaxX) ||
        Bits(u.MinY) != Bits(v.MinY) || Bits(u.MaxY) != Bits(v.MaxY) ||
        Bits(u.MinZ) != Bits(v.MinZ) || Bits(u.MaxZ) != Bits(v.MaxZ)) {
        return "extents";
    }
    return "";
}

// Reads `bytes` on 1, 2, 3 and 8 threads, as ParsePoints cuts them (small files stay whole)
// and in as many parts whatever the size, and compares each with the one-thread reader.
void ExpectSameOnEveryThreadCount(const std::string& bytes) {
    const Read reference = OnOneThread(bytes);
    for (const int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(Difference(InParts(bytes, EvenCuts(bytes.size(), threads)), reference), "");
        EXPECT_EQ(Difference(ReadWith([&bytes, threads](PointStore& store) {
                                 ParsePoints(bytes, "t.csv", store, threads);
                             }),
                             reference),
                  "");
    }
}

TEST(ReadInParts, TheHostileFilesGiveTheOneThreadStoreAndReport) {
    std::set<std::string> seen;
    for (const testing::HostileCase& c : testing::HostileCases()) {
        if (!seen.insert(c.csv).second) continue;
        SCOPED_TRACE(c.what);
        ExpectSameOnEveryThreadCount(c.csv);
    }
}

// A file of `lines` lines of every kind the reader meets, good and bad, with every line end.
std::string RandomFile(std::mt19937_64& rng, int lines) {
    const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
    const auto number = [&rng, &pick] {
        switch (pick(8)) {
            case 0:
                return std::string("0");
            case 1:
                return std::string("-1e200");
            case 2:
                return std::string("1e200");
            case 3:
                return std::string(" 12.5 ");
            default:
                return std::to_string(static_cast<int>(rng() % 20000) - 10000);
        }
    };
    const char* const names[] = {"P1", " A ", "Caf\xE9", "\"Q\"", "", "x y"};
    const char* const ends[] = {"\n", "\r\n", "\r"};
    std::string text = pick(4) == 0 ? "\xEF\xBB\xBF" : "";
    if (pick(2) == 0) text += "Name,X,Y,Z";
    for (int i = 0; i < lines; ++i) {
        text += ends[pick(3)];
        const std::string xyz = number() + "," + number() + "," + number();
        switch (pick(16)) {
            case 0:
                text += "";
                break;
            case 1:
                text += "   ";
                break;
            case 2:
                text += "1,2";
                break;
            case 3:
                text += "lone";
                break;
            case 4:
                text += "0,0,0";
                break;
            case 5:
                text += "P;1;2;3";
                break;
            case 6:
                text += "P\t1\t2\t3";
                break;
            case 7:
                text += "Q,nan,1,2";
                break;
            case 8:
                text += std::string(names[pick(6)]) + "," + xyz;
                break;
            case 9:
                text += std::string(names[pick(6)]) + "," + xyz + ", TREE ,extra";
                break;
            case 10:
                text += "R," + xyz +
                        ",\x93"
                        "CL\x94";
                break;
            default:
                text += xyz;  // named by its number: across the powers of ten
        }
    }
    if (pick(2) == 0) text += ends[pick(3)];
    return text;
}

TEST(ReadInParts, RandomFilesWithBadLinesGiveTheOneThreadStoreAndReport) {
    std::mt19937_64 rng(2027);
    for (int file = 0; file < 40; ++file) {
        SCOPED_TRACE(file);
        const std::string bytes = RandomFile(rng, 1 + static_cast<int>(rng() % 400));
        ExpectSameOnEveryThreadCount(bytes);
        // Cuts anywhere, several at one place among them.
        const Read reference = OnOneThread(bytes);
        for (int round = 0; round < 5; ++round) {
            std::vector<size_t> cuts(1 + rng() % 9);
            for (size_t& cut : cuts) cut = rng() % (bytes.size() + 1);
            if (cuts.size() > 2) cuts[1] = cuts[0];
            std::sort(cuts.begin(), cuts.end());
            EXPECT_EQ(Difference(InParts(bytes, cuts), reference), "");
        }
    }
    // Large enough that ParsePoints itself cuts it into 2, 3 and 8 parts.
    const std::string large = RandomFile(rng, 1'400'000);
    ASSERT_GT(large.size(), size_t{16} << 20);
    ExpectSameOnEveryThreadCount(large);
}

// A byte-order mark, a header on line 1 and a skipped line after it, every line end, a CR LF
// that a cut may fall into, and more than nine points named by their number.
const std::string kSmallFile =
    "\xEF\xBB\xBF"
    "Name,X,Y,Z\r\n1,2,3\r\r\nA,4,5,6,TREE\n  \n7,8,9\r\nx;y;z\r0,0,0\n"
    "1,1,1\n2,2,2\r3,3,3\r\n4,4,4\n5,5,5\nB,-9,1,1\n6,6,6\r\n7,7,7\n8,8,8\r9,9,9\n1,2";

TEST(ReadInParts, ACutAtEveryByteGivesTheOneThreadStoreAndReport) {
    const Read reference = OnOneThread(kSmallFile);
    ASSERT_EQ(reference.store.PointCount(), 13);
    ASSERT_EQ(reference.store.Report.Skipped, 4);
    for (size_t cut = 0; cut <= kSmallFile.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(Difference(InParts(kSmallFile, {cut}), reference), "");
        for (size_t second = cut; second <= kSmallFile.size(); ++second) {
            SCOPED_TRACE(second);
            ASSERT_EQ(Difference(InParts(kSmallFile, {cut, second}), reference), "");
        }
    }
}

// Of two lines of too many fields the first in the file is the one named, whichever part
// reaches its own first; the store is left as the one-thread reader leaves it then.
TEST(ReadInParts, TheFirstLineOfTooManyFieldsIsTheOneNamed) {
    const std::string bytes = testing::kPeak + testing::Fields(32768) + "Q,6,6,2\n" +
                              testing::Fields(40000) + testing::kPeak;
    const Read reference = OnOneThread(bytes);
    ASSERT_EQ(reference.error, "overflow: line 6 of \"t.csv\" has more than 32767 fields");
    std::vector<size_t> line_starts{0};
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n') line_starts.push_back(i + 1);
    }
    for (const size_t first : line_starts) {
        for (const size_t second : line_starts) {
            if (second < first) continue;
            SCOPED_TRACE(std::to_string(first) + ", " + std::to_string(second));
            EXPECT_EQ(Difference(InParts(bytes, {first, second}), reference), "");
            EXPECT_EQ(Difference(InParts(bytes, {first + 9, second + 9}), reference), "");
        }
    }
    ExpectSameOnEveryThreadCount(bytes);
}

}  // namespace
}  // namespace morvex
