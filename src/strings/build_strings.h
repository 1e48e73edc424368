#pragma once

// Strings from point codes: the breaklines, boundaries and holes that the surveyor coded into
// the points' descriptions, found through a code table (strings/code_table.h).
//
// The first word of a point's description is its code, the second word may be a string
// command, the rest is free text; words are separated by spaces or tabs. A code that the table
// holds stands for itself. Otherwise a code that ends in digits, whose stem (the code without
// those digits) the table holds, names one string of its stem's kind: KERB1 and KERB2 are two
// strings of KERB, and KERB alone is a third. The digits are text: KERB01 and KERB1 are two
// strings. Any other code, and a code of kind point, is a plain point. Codes and commands are
// compared without regard to ASCII case; a string keeps its code as written at its first point.
//
// The points of one string join in the order of the file, so strings may be shot interleaved
// (KERB1, KERB2, KERB1, ...). The commands, as the second word:
//   ST   starts a new string of the code at this point; an open one ends before it
//   END  ends the string after this point; the next point of the code starts another
//   CLO  closes the string back to its first point after this point, and ends it
// Boundary and hole strings are closed whether CLO is given or not. A string is closed only
// when it has at least 3 points: closing two points would repeat their one segment.
//
// A breakline of one point is no string: it is left out with a note. A boundary or a hole of
// fewer than 3 points encloses nothing and is an error.

#include <cstdint>
#include <string>
#include <vector>

#include "strings/code_table.h"
#include "survey/point_store.h"

namespace morvex {

// One string of coded points.
struct PointString {
    CodeKind Kind = CodeKind::kBreakline;  // kBreakline, kBoundary or kHole, never kPoint
    std::string Code;                      // as written at its first point ("kerb1")
    std::vector<int32_t> Points;           // store entries (1..PointCount) in joining order
    bool Closed = false;                   // the last point joins back to the first
    int64_t Line = 0;                      // the line of its first point in the points file

    // Its segments: one fewer than its points, or as many when closed.
    int64_t Segments() const {
        const auto n = static_cast<int64_t>(Points.size());
        return Closed ? n : n - 1;
    }
};

struct Strings {
    // Every string of at least two points, in the order of their first points.
    std::vector<PointString> List;
    // One note for each breakline of one point, which is left out, in the order of the points:
    // `breakline KERB2 has only one point ("17", line 23); it is left out`.
    std::vector<std::string> Notes;
    // The code table's file, as it was given; empty when the strings come from a file alone.
    std::string CodeTableFile;
    // The breakline file whose strings follow the codes' ones in List, as given; empty: none.
    std::string BreaklineFile;
};

// The strings that the codes of points 1..PointCount make. Entries beyond PointCount (super
// vertices) are never points of a string. Throws for a boundary or hole of fewer than 3
// points, the first such in the file: `boundary BDY has only 2 points ("B1", line 40; "B2",
// line 41); a boundary needs at least 3`.
Strings BuildStrings(const PointStore& points, const CodeTable& table);

// The one-line report of a run's strings:
// `strings: 9 breaklines, 1 boundary, 2 holes, 212 segments (code table FILE)`, each count
// with its word in the singular for 1 and in the plural otherwise (0 breaklines). With a
// breakline file the parenthesis names it too: `(code table FILE, breakline file FILE)`, or
// `(breakline file FILE)` alone.
std::string StringsReport(const Strings& strings);

// The strings as text, one a line in the order of List, fields separated by commas:
//   kind,code,closed|open,count,entry,entry,...
// for example `breakline,KERB1,open,3,12,15,18` or `boundary,BDY,closed,4,1,2,3,4`: the kind
// as the code table writes it, the code as written at the first point, whether the string
// closes, the number of its points and their store entries (the numbers of --dump points) in
// joining order. The closing segment back to the first point is not written out again.
std::string DumpStrings(const Strings& strings);

}  // namespace morvex
