#include "landxml/landxml_writer.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "util/numbers.h"
#include "util/ordered_pieces.h"

#ifndef MORVEX_VERSION
#error "the build defines MORVEX_VERSION, the project's version"
#endif

namespace morvex::landxml {
namespace {

constexpr const char* kNamespace = "http://www.landxml.org/schema/LandXML-1.2";

// Entries and triangles in one piece of formatted text: some 200 KiB each, written to the
// stream in one call.
constexpr int32_t kPointsPerPiece = 4096;
constexpr size_t kFacesPerPiece = 8192;
// Room for one P line: the element's 14 bytes, an id of at most 10 digits and three numbers with
// their separators.
constexpr size_t kPointLine = 24 + 3 * (kShortestChars + 1);
// Strings' text handed to the stream at a time.
constexpr size_t kStringBytes = size_t{1} << 20;

template <size_t N>
char* Copy(char* at, const char (&text)[N]) {
    std::memcpy(at, text, N - 1);
    return at + (N - 1);
}

char* Integer(char* at, int32_t value) { return std::to_chars(at, at + 12, value).ptr; }

// N E Z of one entry, separated by spaces.
char* Coordinates(char* at, const PointXYZ& p) {
    at = WriteShortest(at, p.Y);
    *at++ = ' ';
    at = WriteShortest(at, p.X);
    *at++ = ' ';
    return WriteShortest(at, p.Z);
}

void AppendPadded(std::string& out, int value, int width) {
    char digits[12];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    for (auto n = end - digits; n < width; ++n) out += '0';
    out.append(digits, end);
}

// A name="..." (or any) attribute with its value escaped, a space before it.
void AppendAttribute(std::string& out, const char* name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    AppendXmlText(out, value);
    out += '"';
}

std::string UnitsElement(LinearUnit units) {
    switch (units) {
        case LinearUnit::kFoot:
            return "<Imperial linearUnit=\"foot\" areaUnit=\"squareFoot\" volumeUnit=\"cubicFeet\" "
                   "temperatureUnit=\"fahrenheit\" pressureUnit=\"inchHG\"/>";
        case LinearUnit::kUsSurveyFoot:
            return "<Imperial linearUnit=\"USSurveyFoot\" areaUnit=\"squareFoot\" "
                   "volumeUnit=\"cubicFeet\" temperatureUnit=\"fahrenheit\" "
                   "pressureUnit=\"inchHG\"/>";
        case LinearUnit::kMetre:
            break;
    }
    return "<Metric linearUnit=\"meter\" areaUnit=\"squareMeter\" volumeUnit=\"cubicMeter\" "
           "temperatureUnit=\"celsius\" pressureUnit=\"milliBars\"/>";
}

// Everything before the surface's source data: the declaration, the root, units, the spatial
// reference, the application and the surface's opening.
std::string Head(const RunResults& results, const LandXmlOptions& options) {
    std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LandXML xmlns=\"";
    head += kNamespace;
    head += "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:schemaLocation=\"";
    head += kNamespace;
    head += ' ';
    head += kNamespace;
    head += "/LandXML-1.2.xsd\" version=\"1.2\" date=\"";
    const LocalDateTime& when = options.written;
    AppendPadded(head, when.year, 4);
    head += '-';
    AppendPadded(head, when.month, 2);
    head += '-';
    AppendPadded(head, when.day, 2);
    head += "\" time=\"";
    AppendPadded(head, when.hour, 2);
    head += ':';
    AppendPadded(head, when.minute, 2);
    head += ':';
    AppendPadded(head, when.second, 2);
    head += "\">\n  <Units>\n    ";
    head += UnitsElement(options.units);
    head += "\n  </Units>\n";
    if (options.epsg_code > 0) {
        head += "  <CoordinateSystem epsgCode=\"";
        AppendPadded(head, options.epsg_code, 1);
        head += "\"/>\n";
    } else if (!options.wkt.empty()) {
        head += "  <CoordinateSystem";
        AppendAttribute(head, "ogcWktCode", options.wkt);
        head += "/>\n";
    }
    head += "  <Application name=\"Morvex\" version=\"";
    AppendXmlText(head, MORVEX_VERSION);
    head += "\"/>\n  <Surfaces>\n    <Surface";
    AppendAttribute(head, "name", SurfaceNameOf(results.points_file));
    head += ">\n";
    return head;
}

// One string's PntList3D, the first vertex again at the end of a closed one.
void WritePointList(PieceText& text, const PointString& string, const PointStore& points,
                    files::OutputStream& out) {
    text.Append("<PntList3D>");
    const size_t count = string.Points.size();
    const size_t written = count + (string.Closed && count > 0 ? 1 : 0);
    for (size_t k = 0; k < written; ++k) {
        char* at = text.Room(kPointLine);
        if (k > 0) *at++ = ' ';
        text.Advance(Coordinates(at, points[string.Points[k % count]]));
        // A string of a million vertices goes out a megabyte at a time.
        if (text.size() >= kStringBytes) {
            out.Write(text.data(), text.size());
            text.Clear();
        }
    }
    text.Append("</PntList3D>");
}

void WriteStrings(const Strings& strings, const PointStore& points, files::OutputStream& out) {
    bool breaklines = false, areas = false;
    for (const PointString& string : strings.List) {
        (string.Kind == CodeKind::kBreakline ? breaklines : areas) = true;
    }
    if (!breaklines && !areas) return;
    PieceText text;
    std::string tag;
    text.Append("      <SourceData>\n");
    if (breaklines) {
        text.Append("        <Breaklines>\n");
        for (const PointString& string : strings.List) {
            if (string.Kind != CodeKind::kBreakline) continue;
            tag = "          <Breakline";
            AppendAttribute(tag, "name", string.Code);
            tag += " brkType=\"standard\">";
            text.Append(tag);
            WritePointList(text, string, points, out);
            text.Append("</Breakline>\n");
        }
        text.Append("        </Breaklines>\n");
    }
    if (areas) {
        text.Append("        <Boundaries>\n");
        for (const PointString& string : strings.List) {
            if (string.Kind == CodeKind::kBreakline) continue;
            tag = "          <Boundary";
            AppendAttribute(tag, "name", string.Code);
            tag += string.Kind == CodeKind::kHole ? " bndType=\"void\"" : " bndType=\"outer\"";
            tag += " edgeTrim=\"true\">";
            text.Append(tag);
            WritePointList(text, string, points, out);
            text.Append("</Boundary>\n");
        }
        text.Append("        </Boundaries>\n");
    }
    text.Append("      </SourceData>\n");
    out.Write(text.data(), text.size());
}

// The entries that are vertices of a kept triangle, as one flag an entry (slot 0 unused). With
// more than one thread, each marks the vertices of a stretch of the triangles: the marking
// jumps about the whole array, a quarter of the writer's time on one thread at 10^6 points.
std::vector<uint8_t> TinVertices(const RunResults& results, int threads) {
    std::vector<uint8_t> used(static_cast<size_t>(results.points.Size()) + 1, 0);
    const std::vector<Triangle>& triangles = results.tin.Triangles;
    const auto mark = [&used, &triangles](size_t begin, size_t end) {
        // Threads may mark one entry at once; relaxed atomic stores of a byte cost what plain
        // ones do.
        for (size_t k = begin; k < end; ++k) {
            const Triangle& t = triangles[k];
            for (const int32_t v : {t.P1, t.P2, t.P3}) {
                std::atomic_ref<uint8_t>(used[v]).store(1, std::memory_order_relaxed);
            }
        }
    };
    constexpr size_t kTrianglesPerThread = size_t{1} << 16;
    const size_t parts = std::clamp<size_t>(triangles.size() / kTrianglesPerThread, 1,
                                            static_cast<size_t>(std::max(threads, 1)));
    // The calling thread marks the first stretch, a worker each of the others.
    const size_t first = triangles.size() / parts;
    size_t next = first;  // the first triangle no worker has
    std::vector<std::jthread> workers;
    for (size_t part = 1; part < parts; ++part) {
        const size_t end = triangles.size() * (part + 1) / parts;
        try {
            workers.emplace_back(mark, next, end);
        } catch (const std::system_error&) {
            // No thread to spare: the calling thread marks the rest.
            break;
        }
        next = end;
    }
    mark(0, first);
    mark(next, triangles.size());
    workers.clear();  // joins
    return used;
}

// The P lines of entries first..last.
void FormatPoints(PieceText& text, const PointStore& points, const std::vector<uint8_t>& used,
                  int32_t first, int32_t last) {
    for (int32_t i = first; i <= last; ++i) {
        if (used[i] == 0) continue;
        char* at = Copy(text.Room(kPointLine), "<P id=\"");
        at = Integer(at, i);
        at = Copy(at, "\">");
        at = Coordinates(at, points[i]);
        text.Advance(Copy(at, "</P>\n"));
    }
}

// The F lines of triangles [first, end).
void FormatFaces(PieceText& text, const std::vector<Triangle>& triangles, size_t first,
                 size_t end) {
    for (size_t k = first; k < end; ++k) {
        const Triangle& t = triangles[k];
        char* at = Copy(text.Room(48), "<F>");
        at = Integer(at, t.P1);
        *at++ = ' ';
        at = Integer(at, t.P2);
        *at++ = ' ';
        at = Integer(at, t.P3);
        text.Advance(Copy(at, "</F>\n"));
    }
}

// Pnts and Faces, their pieces formatted on `threads` threads.
void WriteDefinition(const RunResults& results, int threads, files::OutputStream& out) {
    const std::vector<uint8_t> used = TinVertices(results, threads);
    const PointStore& points = results.points;
    const std::vector<Triangle>& triangles = results.tin.Triangles;
    // Only survey points and added vertices: a kept triangle never has a super vertex.
    const int32_t last = std::min(points.VertexCount(), points.Size());
    const size_t point_pieces = static_cast<size_t>((last + kPointsPerPiece - 1) / kPointsPerPiece);
    const size_t face_pieces = (triangles.size() + kFacesPerPiece - 1) / kFacesPerPiece;
    // Piece 0 opens Pnts; the points' pieces follow, then one that closes Pnts and opens Faces,
    // then the faces' pieces and the one that closes the document.
    const size_t faces_from = point_pieces + 2;
    FormatPiecesInOrder(
        faces_from + face_pieces + 1, threads,
        [&](size_t piece, PieceText& text) {
            if (piece == 0) {
                text.Append("      <Definition surfType=\"TIN\">\n        <Pnts>\n");
            } else if (piece <= point_pieces) {
                const auto first = static_cast<int32_t>(piece - 1) * kPointsPerPiece + 1;
                FormatPoints(text, points, used, first,
                             std::min(last, first + kPointsPerPiece - 1));
            } else if (piece == point_pieces + 1) {
                text.Append("        </Pnts>\n        <Faces>\n");
            } else if (piece < faces_from + face_pieces) {
                const size_t first = (piece - faces_from) * kFacesPerPiece;
                FormatFaces(text, triangles, first,
                            std::min(triangles.size(), first + kFacesPerPiece));
            } else {
                text.Append(
                    "        </Faces>\n      </Definition>\n    </Surface>\n  </Surfaces>\n"
                    "</LandXML>\n");
            }
        },
        [&out](const PieceText& text) { out.Write(text.data(), text.size()); });
}

// The code point of the UTF-8 character at the start of `text` and its length in bytes; length 0
// when the bytes there are no well-formed character (a stray continuation byte, a truncated or
// overlong sequence, a surrogate, a value above U+10FFFF).
std::pair<uint32_t, size_t> DecodeUtf8(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length;
    uint32_t cp;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07u;
    } else {
        return {0, 0};
    }
    if (text.size() < length) return {0, 0};
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0u) != 0x80u) return {0, 0};
        cp = (cp << 6) | (byte(i) & 0x3Fu);
    }
    const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
    if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {0, 0};
    return {cp, length};
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

int EpsgCodeOf(std::string_view crs) {
    constexpr std::string_view kPrefix = "epsg:";
    if (crs.size() <= kPrefix.size() || crs.size() > kPrefix.size() + 9) return 0;
    for (size_t i = 0; i < kPrefix.size(); ++i) {
        char c = crs[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kPrefix[i]) return 0;
    }
    int code = 0;
    for (const char c : crs.substr(kPrefix.size())) {
        if (c < '0' || c > '9') return 0;
        code = code * 10 + (c - '0');
    }
    return code;
}

std::string SurfaceNameOf(const std::string& points_file) {
    // The path as the platform reads it, so that a Windows path's "\" separates folders there.
    const std::u8string utf8(points_file.begin(), points_file.end());
    const std::u8string name = std::filesystem::path(utf8).filename().u8string();
    return std::string(name.begin(), name.end());
}

void AppendXmlText(std::string& out, std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '&':
                    out += "&amp;";
                    break;
                case '<':
                    out += "&lt;";
                    break;
                case '>':
                    out += "&gt;";
                    break;
                case '"':
                    out += "&quot;";
                    break;
                case '\t':
                    out += "&#9;";
                    break;
                case '\n':
                    out += "&#10;";
                    break;
                case '\r':
                    out += "&#13;";
                    break;
                default:
                    // XML 1.0 has no way to write the other control characters, not even as
                    // character references.
                    if (c < 0x20) {
                        out += kReplacement;
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        const auto [cp, length] = DecodeUtf8(text.substr(i));
        if (length == 0) {
            // Latin-1: the byte is the code point, U+0080..U+00FF.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
            ++i;
        } else {
            if (cp == 0xFFFE || cp == 0xFFFF) {
                out += kReplacement;
            } else {
                out.append(text.substr(i, length));
            }
            i += length;
        }
    }
}

void WriteLandXml(const RunResults& results, const LandXmlOptions& options,
                  files::OutputStream& out) {
    assert(!results.tin.Triangles.empty());
    const std::string head = Head(results, options);
    out.Write(head.data(), head.size());
    if (results.strings != nullptr) WriteStrings(*results.strings, results.points, out);
    WriteDefinition(results, options.threads, out);
}

}  // namespace morvex::landxml
