#pragma once

// The CSV points reader. One point a line, fields separated by commas with no quoting:
//   X,Y,Z                      named by its number among the accepted points
//   Name,X,Y,Z
//   Name,X,Y,Z,Description     (fields after the fifth are ignored)
// Lines end in LF, CR LF or a lone CR. A line that is blank, has fewer than three fields, a
// coordinate that is not a number (a header line) or all three coordinates exactly zero is
// skipped without a message; the store's Report counts them and says why the first was. Bytes are
// Windows-1252; names and descriptions are kept as UTF-8. A UTF-8 byte-order mark at the very
// start is passed over. A file that is plainly not such text (UTF-16, a workbook, NUL bytes near
// its start) is refused with what it seems to be, since nothing sensible can be read from it.
// A large file is read in parts on several threads, with the result of one thread.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "run/user_interface.h"
#include "survey/point_store.h"

namespace morvex {

// Replaces the store's points with those of `bytes`. `source` names the file in errors. When no
// line is accepted the store keeps its entries (PointCount becomes 0). Throws an overflow error
// for a line of more than 32767 fields (the first such line), and `"SOURCE" seems to be ...`
// for bytes that are not text (see CheckPointsText); the store is then untouched. `threads`
// as ReadThreads takes it: a file of more than a few megabytes is cut at line ends into that
// many parts, read at the same time and joined in order; the store and its report are the same
// for every count.
void ParsePoints(std::string_view bytes, std::string_view source, PointStore& store,
                 int threads = 1);

// Reads the whole file at `path` (opened read-only; nothing is created), parses it as
// ParsePoints does and shows "Number of points N". Throws `cannot open "PATH": reason` when the
// file cannot be opened or read, and the errors of ReadWholeFile and ParsePoints.
void LoadPoints(const std::string& path, PointStore& store, UserInterface& ui, int threads = 1);

// The threads the reader uses for a setting: `threads` itself when it is 1 or more (1: none
// but the caller's), else the processors this process may use, at most
// kMaxDefaultReadThreads.
constexpr int kMaxDefaultReadThreads = 8;
int ReadThreads(int threads);

// ParsePoints reading in parts whatever the size, for tests: a part starts at the first line
// start at or after each of `cuts` (offsets into `bytes`, in increasing order; a part may be
// empty), and each is read on a thread of its own.
void ParsePointsInParts(std::string_view bytes, std::string_view source, PointStore& store,
                        std::span<const size_t> cuts);

// LoadPoints for the bytes of `path` that the caller read already (with ReadWholeFile).
void LoadReadPoints(std::string bytes, const std::string& path, PointStore& store,
                    UserInterface& ui, int threads = 1);

// Throws `"SOURCE" seems to be WHAT ...` when `bytes` are plainly not comma-separated text in
// an 8-bit code page: UTF-16 or UTF-32 (by a byte-order mark, or by the zero bytes that such
// text of mostly ASCII characters has in every other or every fourth byte), a zip archive (a
// workbook among them), an old Office document, a PDF document, or any other file with a NUL
// byte in its first 8 KiB (the message names that byte's line). Only NUL bytes and those
// signatures at the very start count, never bytes 0x80..0xFF: Windows-1252 text has no NUL,
// and a points file does not begin with "PK\x03\x04", "%PDF-" or a UTF-16 mark.
void CheckPointsText(std::string_view bytes, std::string_view source);

// CheckPointsText for any comma-separated input; `what` names it in the advice to save it
// again: "save WHAT as UTF-8 or ANSI comma-separated text" ("the points", "the code table").
void CheckCommaSeparatedText(std::string_view bytes, std::string_view source,
                             std::string_view what);

// Moments of ReadWholeFile at which another program could change the file, for tests: each is
// called when set.
struct ReadHooks {
    std::function<void()> before_open;  // the path's kind is known, nothing is open yet
    std::function<void()> after_open;   // the file is open and its size known, nothing is read
    std::function<void()> after_read;   // every byte is read, the last check is not yet made
};

// The bytes of a whole file (a pipe too), read from one open descriptor or handle. Throws as
// LoadPoints does, `cannot open "PATH": it is a character device, not a regular file` for a
// device or a socket (on Windows also `cannot open "PATH": "STEM" is a device name on Windows`
// for a reserved name such as aux.csv, before anything is opened), `the points file "PATH" is
// larger than this computer's memory allows` past a quarter of the memory the process may have,
// and `the points file "PATH" changed while it was read; run again once it is complete` when a
// regular file's size or modification time at the end differs from those at the opening, or
// another file took the path's place between its check and its opening. `what` names the file
// in the last two ("the code table" for another input). On POSIX systems a regular file of
// more than a few megabytes is read on up to `threads` threads, a range each.
std::string ReadWholeFile(const std::string& path, const ReadHooks& hooks = {},
                          std::string_view what = "the points file", int threads = 1);

// The text of that last error, shared by the platforms' readers.
std::string ChangedWhileReadText(const std::string& path,
                                 std::string_view what = "the points file");

// A field of an input file as a message shows it: decoded from Windows-1252, control
// characters as \xNN, and cut after 40 bytes with "..." (a field may be megabytes).
std::string ShownField(std::string_view field);

// Where the load's plan coordinate farthest from 0 is, for a message about an arithmetic
// overflow of a later stage: `the coordinate farthest from 0 is X = 1e+300, on line 7 of
// "PATH"`. Empty when the load accepted no point.
std::string FarthestCoordinateText(const LoadReport& report);

// Appends `bytes` decoded as Windows-1252 to `out` as UTF-8.
void AppendWindows1252AsUtf8(std::string_view bytes, std::string& out);

}  // namespace morvex
