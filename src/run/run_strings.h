#pragma once

// The run's breaklines, boundaries and holes: from the points' codes (a code table) and from a
// breakline file, made edges of the TIN, and the TIN clipped to the boundaries and holes.
//
// In the run: the code table is read before the points, the strings of the codes are built
// after them; a breakline file's strings follow, their vertices appended to the store as added
// vertices (a polygon's vertex without a height takes the height of the TIN of the survey points
// at its place); the points and those vertices are triangulated together; then every string's
// segments become edges of the TIN (tin/constrained.h), and the triangles outside the
// boundaries or inside a hole are left out, before --max-edge trims the rest. Every error names
// the strings by their codes (a file's by layer and feature) and their points by name and line.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "strings/build_strings.h"
#include "strings/code_table.h"
#include "strings/file_strings.h"
#include "survey/point_store.h"
#include "tin/triangulation.h"

namespace morvex {

// Reads a breakline file (the GIS library's reader, which only some builds have).
using BreaklineFileReader = std::function<std::vector<FileString>(const std::string& path)>;

class RunStrings {
  public:
    // The code table of `path` (empty: none).
    void ReadCodeTable(const std::string& path);
    bool HasCodeTable() const { return has_table_; }

    // The strings of the points' codes into `strings` (cleared first). Notes for one-point
    // strings are returned in strings.Notes.
    void BuildFromCodes(const PointStore& points, Strings& strings) const;

    // Appends the strings of a breakline file to `strings`, their vertices to `points` as added
    // vertices; vertices without a height take the TIN's of the survey points (triangulated
    // here for that, when any needs it). `notes` gets one line a string left out.
    void AddFileStrings(const std::string& path, const std::vector<FileString>& file,
                        PointStore& points, Strings& strings, std::vector<std::string>& notes);

    // After Triangulate: every string's segments made edges of `tin` (crossings at agreeing
    // heights become added vertices), then the triangles outside the boundaries and inside the
    // holes left out. Returns the places a contour keeps its vertex at (the constraint edges
    // and their vertices, sorted), for smoothing.
    std::vector<uint64_t> Constrain(PointStore& points, TinState& tin, const Strings& strings);

  private:
    // How a string is named in messages: `breakline KERB1`, `hole of layer "ponds" feature 4`.
    std::string NameOf(const Strings& strings, int32_t string) const;
    // How an entry is named in messages: `"12", line 14`, or a file vertex's number.
    std::string EntryText(const PointStore& points, int32_t entry) const;

    CodeTable table_;
    bool has_table_ = false;
    // For each string from the file (List index - first_file_), its layer and feature; for each
    // added vertex (entry - first_added_), its string and its number in it from 1.
    struct FileOrigin {
        std::string layer;
        int64_t feature = 0;
    };
    bool has_file_ = false;
    int32_t first_file_ = 0;
    std::vector<FileOrigin> file_origin_;
    int32_t first_added_ = 0;
    std::vector<std::pair<int32_t, int32_t>> added_origin_;
};

}  // namespace morvex
