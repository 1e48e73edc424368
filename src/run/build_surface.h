#pragma once

// A TIN surface from a points file, built as the Generate run builds its own: the code table read
// first, then the points and the strings of their codes, the triangulation with the strings made
// its edges and clipped to the boundaries and holes, and last the triangles with an edge longer
// than --max-edge left out. The run calls the steps one by one, with its stages between them;
// another surface of the same kind (a volume's base) is built by BuildSurface in one call, so
// that both come out of the same code. Every message and error is the run's own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run/run_strings.h"
#include "run/user_interface.h"
#include "strings/build_strings.h"
#include "survey/point_store.h"
#include "tin/triangulation.h"

namespace morvex {

// A surface and the strings its TIN was built with.
struct TinSurface {
    PointStore Points;
    TinState Tin;
    Strings TinStrings;
};

// The points of `path` into `points`, and with the code table that `strings` read the strings of
// their codes into `tin_strings` (emptied first, as are the store's added vertices). Shows
// "Number of points N", with a table the strings' report as its second line, and a note for each
// string left out. `bytes`, when given, are the file's, read already (they are used up). The
// reader uses `threads` (LoadPoints). Throws the reader's and the strings' errors.
void ReadSurfacePoints(const std::string& path, const RunStrings& strings, PointStore& points,
                       Strings& tin_strings, UserInterface& ui,
                       std::optional<std::string> bytes = std::nullopt, int threads = 1);

// Triangulates entries 1..VertexCount and makes every string of `tin_strings` edges of the TIN,
// leaving out the triangles outside the boundaries and inside the holes. Returns where a contour
// keeps its joined vertex (RunStrings::Constrain); empty without strings. The insertion uses
// `threads` (TriangulationOptions). Throws the triangulation's and the strings' errors.
std::vector<uint64_t> TriangulateSurface(RunStrings& strings, PointStore& points, TinState& tin,
                                         const Strings& tin_strings, int threads = 1);

// --max-edge: a length, or "auto"; empty keeps every triangle. Leaves out the triangles with a
// longer plan edge and shows "Triangles kept N of M (maximum edge L)". Throws morvex::Error
// naming a text that is not a length.
void TrimSurface(std::string_view max_edge_text, const PointStore& points, TinState& tin,
                 UserInterface& ui);

// Where a surface comes from and how it is built, as RunInputs names them.
struct SurfaceSource {
    std::string points_path;
    std::string code_table_path;  // empty: no code table
    std::string max_edge_text;    // empty: every triangle kept
    // The points file's bytes when the caller has read them (ReadWholeFile); else it is read.
    std::optional<std::string> bytes;
    // Threads of the reading and the triangulation (RunInputs::threads).
    int threads = 1;
};

// The whole road above into `surface`, its messages shown through `ui`; the source's bytes are
// used up. Throws as the steps do.
void BuildSurface(SurfaceSource& source, TinSurface& surface, UserInterface& ui);

}  // namespace morvex
