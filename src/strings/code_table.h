#pragma once

// The code table: what each point code means. A comma-separated file of `code,kind` lines,
//   # kerbs and banks
//   KERB,breakline
//   BDY,boundary
//   POND,hole
//   TREE,point
// read as the points file is (Windows-1252 or UTF-8 with or without its mark; lines end in LF,
// CR LF or a lone CR). Spaces around a field are removed. A blank line and a line whose first
// character other than a space is '#' are skipped, and so is a first line `code,kind` (any
// case), the header a spreadsheet writes. Every other line is one entry of exactly two fields:
// a code of one word (no blank in it, since a point's code is the first word of its
// description) and one of the kinds breakline, boundary, hole or point (any case).
//
// Codes are compared without regard to ASCII case: "kerb" and "KERB" are one code, and a code
// given twice with the same kind counts once. The kind `point` says that a code is a plain
// point; it matters where a code that ends in digits would otherwise be read as a numbered
// string of its stem (see strings/build_strings.h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace morvex {

enum class CodeKind : uint8_t { kBreakline, kBoundary, kHole, kPoint };

// The kind as the table writes it: "breakline", "boundary", "hole", "point".
std::string_view CodeKindName(CodeKind kind);

// Hash and equality of texts without regard to ASCII case, for maps keyed by codes; they
// compare string_views without making folded copies.
struct AsciiCaseHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const;
};
struct AsciiCaseEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

class CodeTable {
  public:
    // The kind of `code`, compared without regard to ASCII case; nullopt when the table does
    // not hold it.
    std::optional<CodeKind> Find(std::string_view code) const;

    // Number of distinct codes.
    size_t Size() const { return entries_.size(); }

    // The file the table was read from, as it was given; it names the table in the report.
    std::string Source;

  private:
    friend CodeTable ParseCodeTable(std::string_view bytes, std::string_view source);
    struct Entry {
        CodeKind Kind;
        int64_t Line;  // where the code was first given, for the message about a second kind
    };
    // Keys are UTF-8 as written where the code was first given.
    std::unordered_map<std::string, Entry, AsciiCaseHash, AsciiCaseEqual> entries_;
};

// The table in `bytes`; `source` names the file in errors and becomes the table's Source.
// Throws, naming the line by its number and showing its text:
//   unknown kind "brkline" on line 4 of "codes.csv" (KERB,brkline); the kinds are breakline,
//   boundary, hole and point
//   line 4 of "codes.csv" (KERB) has 1 field; a line of the code table is code,kind
//   line 4 of "codes.csv" (,breakline) has no code
//   code "KERB LIP" on line 4 of "codes.csv" is more than one word; a code is the first word
//   of a point's description
//   code "kerb" on line 7 of "codes.csv" is a hole, but line 2 made it a breakline
// and as CheckCommaSeparatedText does for bytes that are not text.
CodeTable ParseCodeTable(std::string_view bytes, std::string_view source);

// Reads the file at `path` through the points reader's checks (a folder, a device, a socket, a
// file that changes while it is read, and on Windows a device name such as aux.csv, are
// refused; a pipe is read to its end) and parses it as ParseCodeTable does. Throws `cannot open
// "PATH": reason` and the errors of ParseCodeTable.
CodeTable LoadCodeTable(const std::string& path);

// The name of the code table that the windows use when the points file's folder holds one.
inline constexpr const char* kCodeTableFileName = "morvex-codes.csv";

// The path of kCodeTableFileName in the folder of `points_file` (as typed: a name without a
// folder is in the current one) when something of that name is there, else empty. Whether it
// is a readable table is LoadCodeTable's to say, when the run reads it.
std::string CodeTableBeside(const std::string& points_file);

}  // namespace morvex
