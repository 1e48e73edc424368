// Reading a LandXML document's first TIN surface; see landxml_surface.h.
//
// A small pull reader of XML walks the text once: each call yields the next start tag, end tag
// or piece of character data, with the element's local name (the part after a namespace prefix)
// and its attributes decoded. The surface reader above it keeps to the few elements it needs and
// passes over all others. Character data without '&' is handed on as a view of the text, so a
// survey-sized file costs one pass and no copy of its numbers.

#include "volume/landxml_surface.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "tin/predicates.h"
#include "util/error.h"
#include "util/numbers.h"

namespace morvex::volume {
namespace {

// These four are the characters XML counts as white space. Comparing them directly keeps the
// answer independent of the C locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Appends the UTF-8 form of a character reference's code point; false when it is none.
bool AppendUtf8(uint32_t code, std::string& out) {
    // Zero, values past Unicode's last code point and the surrogate halves are refused before
    // anything is written, so `out` is unchanged when the answer is false.
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    // The lead byte carries the length mark and the highest bits, and each byte after it carries
    // six more bits under 0x80. U+00E9 becomes C3 A9, U+20AC becomes E2 82 AC, and U+1F600 becomes
    // F0 9F 98 80.
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return true;
}

// The pull reader.
class XmlReader {
  public:
    // kEnd is given after the element has left the stack, so Name() and Depth() then speak of its
    // parent. At kStart they speak of the element itself.
    enum class Event { kStart, kEnd, kText, kDone };

    // Both arguments are kept as views, so the caller's text must outlive the reader. A UTF-8 byte
    // order mark is stepped over here, since Next() would otherwise refuse it as text outside the
    // root element.
    XmlReader(std::string_view text, std::string_view source) : text_(text), source_(source) {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    }

    // The next event. An empty element gives its start and then its end.
    Event Next() {
        // StartTag() pushed an empty element's name and left this flag. The end that the text
        // never spells out is made here, without moving on, so callers see <P/> as they see
        // <P></P>.
        if (pending_end_) {
            pending_end_ = false;
            names_.pop_back();
            return Event::kEnd;
        }
        while (true) {
            // Set anew for each piece of markup or text, so that Fail() and Offset() point at
            // where the piece begins, however far pos_ has moved into it.
            token_ = pos_;
            if (pos_ >= text_.size()) {
                // The end of the text is a proper end only when every element was closed and there
                // was at least one. A file cut short therefore fails here and does not pass for a
                // complete one.
                if (!names_.empty()) {
                    Fail("the file ends inside the element <" + std::string(names_.back().raw) +
                         ">");
                }
                if (!root_seen_) Fail("the file holds no element");
                return Event::kDone;
            }
            if (text_[pos_] != '<') {
                size_t end = text_.find('<', pos_);
                if (end == std::string_view::npos) end = text_.size();
                const std::string_view raw = text_.substr(pos_, end - pos_);
                pos_ = end;
                if (names_.empty()) {
                    // White space before and after the root element is allowed and gives no event.
                    // Inside the root it is handed on like other text.
                    if (std::all_of(raw.begin(), raw.end(), IsSpace)) continue;
                    Fail("text outside the root element");
                }
                DecodeText(raw);
                return Event::kText;
            }
            const std::string_view rest = text_.substr(pos_);
            // The order of these tests matters: a comment and a CDATA section also begin with
            // "<!", so both must be recognised before the general "<!" case refuses what is left.
            // Comments and processing instructions give no event, so an element's text may arrive
            // in several kText pieces around them.
            if (rest.starts_with("<?")) {
                Skip("?>", "a processing instruction");
                continue;
            }
            if (rest.starts_with("<!--")) {
                Skip("-->", "a comment");
                continue;
            }
            if (rest.starts_with("<![CDATA[")) {
                const size_t end = text_.find("]]>", pos_ + 9);
                if (end == std::string_view::npos) Fail("a CDATA section is not closed");
                if (names_.empty()) Fail("a CDATA section outside the root element");
                // The 9 is the length of "<![CDATA[". The content is handed on undecoded, as XML
                // has it: "&lt;" in here stays four characters.
                text_value_ = text_.substr(pos_ + 9, end - pos_ - 9);
                pos_ = end + 3;
                return Event::kText;
            }
            if (rest.starts_with("<!")) {
                Fail(
                    "a document type declaration (<!DOCTYPE ...>) or other <! markup, which this "
                    "reader does not read");
            }
            if (rest.starts_with("</")) return EndTag();
            return StartTag();
        }
    }

    // The current element's local name (after a prefix's ':') and the parent's ("" at the
    // root).
    std::string_view Name() const { return names_.back().local; }
    // The element below the top of the stack. Name() has no such guard and needs an open element,
    // as there is after a kStart.
    std::string_view Parent() const {
        return names_.size() >= 2 ? names_[names_.size() - 2].local : std::string_view();
    }
    // Counts the open elements, so the root is at depth 1 at its kStart, and after its kEnd the
    // depth is 0.
    size_t Depth() const { return names_.size(); }
    // The decoded value of the start tag's attribute of this local name; nullptr when absent.
    const std::string* Attribute(std::string_view local) const {
        // Attributes are matched without their prefix, and the first match wins. The list belongs
        // to the last start tag read and is cleared by the next one, so the pointer must be used
        // before Next() is called again.
        for (const auto& [name, value] : attributes_) {
            if (name == local) return &value;
        }
        return nullptr;
    }
    // The character data of a kText event.
    std::string_view Text() const { return text_value_; }
    // Where the current event began in the text.
    size_t Offset() const { return token_; }

    // The line of an offset, counted from 1.
    int64_t LineOf(size_t offset) const {
        return 1 +
               std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(offset), '\n');
    }
    [[noreturn]] void FailAt(size_t offset, const std::string& why) const {
        throw Error("cannot read the LandXML file \"" + std::string(source_) + "\": line " +
                    std::to_string(LineOf(offset)) + ": " + why);
    }
    [[noreturn]] void Fail(const std::string& why) const { FailAt(token_, why); }

  private:
    struct ElementName {
        std::string_view raw;
        std::string_view local;
    };

    static std::string_view LocalOf(std::string_view raw) {
        // Cuts after the last ':', so "lx:Surface" gives "Surface" and a name without a colon is
        // returned whole.
        const size_t colon = raw.rfind(':');
        return colon == std::string_view::npos ? raw : raw.substr(colon + 1);
    }

    void Skip(std::string_view close, const char* what) {
        // Goes to the first closing mark, so any '<' or '>' before it is passed over and not taken
        // for a tag.
        const size_t end = text_.find(close, pos_ + 2);
        if (end == std::string_view::npos) Fail(std::string(what) + " is not closed");
        pos_ = end + close.size();
    }

    std::string_view ReadName() {
        const size_t begin = pos_;
        // A name runs to white space, '>', '/' or '=', which lets one function read both tag and
        // attribute names: "<P/>" gives "P" and id="5" gives "id". No other character is checked.
        // A '/' that is not part of "/>" gives an empty name and so an error.
        while (pos_ < text_.size() && !IsSpace(text_[pos_]) && text_[pos_] != '>' &&
               text_[pos_] != '/' && text_[pos_] != '=') {
            ++pos_;
        }
        if (pos_ == begin) Fail("a tag without a name");
        return text_.substr(begin, pos_ - begin);
    }

    void SkipSpaces() {
        while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
    }

    Event EndTag() {
        pos_ += 2;
        const std::string_view raw = ReadName();
        SkipSpaces();
        if (pos_ >= text_.size() || text_[pos_] != '>')
            Fail("the end tag </" + std::string(raw) + " is not closed");
        ++pos_;
        // The full names are compared, prefix included, so </a:P> does not close <b:P>. The stack
        // must also hold an element to close.
        if (names_.empty() || names_.back().raw != raw) {
            Fail("the end tag </" + std::string(raw) + "> closes " +
                 (names_.empty() ? std::string("no element")
                                 : "the element <" + std::string(names_.back().raw) + ">"));
        }
        names_.pop_back();
        return Event::kEnd;
    }

    Event StartTag() {
        ++pos_;
        const std::string_view raw = ReadName();
        // With an empty stack this tag is a root. root_seen_ stays set after that root is closed,
        // which is how a second one is told from the first.
        if (names_.empty()) {
            if (root_seen_) Fail("a second root element <" + std::string(raw) + ">");
            root_seen_ = true;
        }
        attributes_.clear();
        while (true) {
            SkipSpaces();
            if (pos_ >= text_.size()) Fail("the tag <" + std::string(raw) + " is not closed");
            if (text_[pos_] == '>') {
                ++pos_;
                break;
            }
            if (text_.substr(pos_, 2) == "/>") {
                pos_ += 2;
                pending_end_ = true;
                break;
            }
            const std::string_view name = ReadName();
            SkipSpaces();
            if (pos_ >= text_.size() || text_[pos_] != '=') {
                Fail("the attribute " + std::string(name) + " of <" + std::string(raw) +
                     "> has no value");
            }
            ++pos_;
            SkipSpaces();
            // The '\0' stands for the end of the text, so that a tag cut off after '=' takes the
            // error below without reading past the end.
            const char quote = pos_ < text_.size() ? text_[pos_] : '\0';
            if (quote != '"' && quote != '\'') {
                Fail("the value of the attribute " + std::string(name) + " of <" +
                     std::string(raw) + "> is not quoted");
            }
            // Only the quote that opened the value closes it, so the other kind of quote, and a
            // '>' too, may stand inside.
            const size_t end = text_.find(quote, pos_ + 1);
            if (end == std::string_view::npos) {
                Fail("the value of the attribute " + std::string(name) + " is not closed");
            }
            std::string value;
            Decode(text_.substr(pos_ + 1, end - pos_ - 1), value);
            attributes_.emplace_back(LocalOf(name), std::move(value));
            pos_ = end + 1;
        }
        // Pushed only once the whole tag has been read, so the root test above saw the stack
        // without this element. For an empty element the name stays until Next() makes its end.
        names_.push_back({raw, LocalOf(raw)});
        return Event::kStart;
    }

    void DecodeText(std::string_view raw) {
        // Numbers hold no '&', so for them the view of the file is enough. Otherwise the view is
        // of decoded_, which the next text with an '&' overwrites, so a caller that keeps text
        // across events must copy it.
        if (raw.find('&') == std::string_view::npos) {
            text_value_ = raw;
            return;
        }
        decoded_.clear();
        Decode(raw, decoded_);
        text_value_ = decoded_;
    }

    // Appends `raw` with its entities and character references replaced.
    void Decode(std::string_view raw, std::string& out) const {
        size_t i = 0;
        while (i < raw.size()) {
            const size_t amp = raw.find('&', i);
            if (amp == std::string_view::npos) {
                out.append(raw.substr(i));
                return;
            }
            // What a reference gives is appended and never looked at again, because the search
            // goes on after its ';'. So "&amp;lt;" gives the text "&lt;" and not "<".
            out.append(raw.substr(i, amp - i));
            const size_t semi = raw.find(';', amp);
            const std::string_view name =
                raw.substr(amp + 1, semi == std::string_view::npos ? 10 : semi - amp - 1);
            if (semi == std::string_view::npos) Fail("an & that begins no entity");
            if (name == "lt") {
                out += '<';
            } else if (name == "gt") {
                out += '>';
            } else if (name == "amp") {
                out += '&';
            } else if (name == "quot") {
                out += '"';
            } else if (name == "apos") {
                out += '\'';
            } else if (name.size() >= 2 && name[0] == '#') {
                const bool hex = name[1] == 'x';
                const std::string_view digits = name.substr(hex ? 2 : 1);
                uint32_t code = 0;
                // The number must take up all the digits and fit 32 bits, and AppendUtf8 must
                // accept the code point. "&#65;" and "&#x41;" both give "A", while "&#x;" and
                // "&#6a;" fail.
                const auto [end, error] = std::from_chars(
                    digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
                if (digits.empty() || error != std::errc() ||
                    end != digits.data() + digits.size() || !AppendUtf8(code, out)) {
                    Fail("the character reference &" + std::string(name) + "; is no character");
                }
            } else {
                Fail("the entity &" + std::string(name) + "; is not one of XML's own");
            }
            i = semi + 1;
        }
    }

    std::string_view text_;
    std::string_view source_;
    size_t pos_ = 0;
    size_t token_ = 0;
    bool root_seen_ = false;
    bool pending_end_ = false;
    // The open elements, root first. The raw name serves to match end tags and to word errors, the
    // local name is what callers ask about.
    std::vector<ElementName> names_;
    // The names are views of the text, while the values are copies, since decoding may change
    // them.
    std::vector<std::pair<std::string_view, std::string>> attributes_;
    std::string_view text_value_;
    std::string decoded_;
};

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal is given no end for `b`. Only A to Z are
    // folded, so "tin" equals "TIN" and bytes outside ASCII must match exactly.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// The white-space separated words of a text, up to `max` of them; returns how many there were
// (counting beyond max).
size_t Words(std::string_view text, std::string_view* words, size_t max) {
    size_t count = 0;
    size_t i = 0;
    while (true) {
        while (i < text.size() && IsSpace(text[i])) ++i;
        if (i >= text.size()) return count;
        const size_t begin = i;
        while (i < text.size() && !IsSpace(text[i])) ++i;
        // Words past `max` are counted but not stored. A caller that wants exactly three thus sees
        // 4 for "1 2 3 4" and can refuse it, without room for a fourth.
        if (count < max) words[count] = text.substr(begin, i - begin);
        ++count;
    }
}

// A point id: a positive decimal integer.
bool ParseId(std::string_view text, int64_t& id) {
    // from_chars takes neither leading space nor a '+', and reports a number too large for 64 bits
    // as an error. The end test refuses "12a". Leading zeros pass, so "007" and "7" are the same
    // id.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    return error == std::errc() && end == text.data() + text.size() && id > 0;
}

std::string Quoted(std::string_view text) {
    constexpr size_t kShown = 40;
    return "\"" + std::string(text.substr(0, kShown)) + (text.size() > kShown ? "...\"" : "\"");
}

// The walk over the document, collecting the first TIN surface.
class SurfaceReader {
  public:
    SurfaceReader(std::string_view text, std::string_view source)
        : xml_(text, source), source_(source) {}

    // Drives the reader until the first surface with a TIN ends, and returns there, so nothing
    // after that surface is read or checked. Points and faces are gathered in members first;
    // `points` and `tin` are not touched before Finish(), so an error in the walk leaves them as
    // they were.
    LandXmlSurfaceInfo Read(PointStore& points, TinState& tin) {
        while (true) {
            const XmlReader::Event event = xml_.Next();
            if (event == XmlReader::Event::kDone) break;
            if (event == XmlReader::Event::kStart) {
                Start();
            } else if (event == XmlReader::Event::kText) {
                // Pieces are joined, since a comment or CDATA section splits an element's text
                // into several events. The copy is needed because Text() is only a view that a
                // later event may replace.
                if (collecting_) text_.append(xml_.Text());
            } else if (End()) {
                return Finish(points, tin);
            }
        }
        throw Error("the LandXML file \"" + std::string(source()) +
                    "\" has no TIN surface (a Surface whose Definition has surfType=\"TIN\")");
    }

  private:
    std::string_view source() const { return source_; }

    void Start() {
        const std::string_view name = xml_.Name();
        if (xml_.Depth() == 1) {
            if (name != "LandXML") {
                xml_.Fail("the root element is <" + std::string(name) +
                          ">, not <LandXML>: this is not a LandXML file");
            }
            return;
        }
        // Outside a surface, only a Surface directly under Surfaces matters. Its depth is kept so
        // that End() can recognise its end whatever elements come between.
        if (surface_depth_ == 0) {
            if (name == "Surface" && xml_.Parent() == "Surfaces") {
                surface_depth_ = xml_.Depth();
                const std::string* surface_name = xml_.Attribute("name");
                info_.name = surface_name != nullptr ? *surface_name : std::string();
            }
            return;
        }
        if (!reading_tin_) {
            // Only a Definition directly inside the Surface counts, and once one was a TIN any
            // further Definition of that surface is passed over. One of another type leaves both
            // flags false, so its content is ignored.
            if (!found_tin_ && name == "Definition" && xml_.Depth() == surface_depth_ + 1) {
                const std::string* type = xml_.Attribute("surfType");
                found_tin_ = reading_tin_ = type != nullptr && EqualsIgnoringCase(*type, "TIN");
                tin_depth_ = xml_.Depth();
            }
            return;
        }
        // A P or an F lies two levels below the Definition, with Pnts or Faces between. With the
        // Definition at depth 4, Pnts is at 5 and P at 6.
        if (collecting_ || xml_.Depth() != tin_depth_ + 2) return;
        if (name == "P" && xml_.Parent() == "Pnts") {
            const std::string* id = xml_.Attribute("id");
            if (id == nullptr) xml_.Fail("a point <P> has no id");
            // The id is checked now because the attributes are gone by the next start tag. It
            // waits in point_id_ until AddPoint() has the coordinates.
            if (!ParseId(*id, point_id_)) {
                xml_.Fail("the point id " + Quoted(*id) + " is not a positive whole number");
            }
            Collect(true);
        } else if (name == "F" && xml_.Parent() == "Faces") {
            const std::string* invisible = xml_.Attribute("i");
            face_invisible_ = invisible != nullptr && *invisible == "1";
            Collect(false);
        }
    }

    // A P (`point`) or an F begins: its text is gathered until it ends.
    void Collect(bool point) {
        collecting_ = true;
        collecting_point_ = point;
        element_offset_ = xml_.Offset();
        text_.clear();
    }

    // An element ended (the reader is back at its parent); true when it was the surface whose
    // TIN was read, which is then complete.
    bool End() {
        const size_t depth = xml_.Depth();
        // End() sees the depth after the element has left the stack, so the P or F itself ends at
        // tin_depth_ + 1. A deeper end belongs to an element inside it, and gathering goes on.
        if (collecting_) {
            // Character data of elements inside a P or an F is taken as its own.
            if (depth != tin_depth_ + 1) return false;
            collecting_ = false;
            if (collecting_point_) {
                AddPoint();
            } else {
                AddFace();
            }
            return false;
        }
        if (reading_tin_ && depth == tin_depth_ - 1) reading_tin_ = false;
        if (surface_depth_ != 0 && depth == surface_depth_ - 1) {
            // A surface without a TIN is dropped by going back to depth 0, so that the search
            // continues with the next Surface.
            if (found_tin_) return true;
            surface_depth_ = 0;
        }
        return false;
    }

    void AddPoint() {
        std::string_view words[3];
        double xyz[3];
        const size_t count = Words(text_, words, 3);
        bool numbers = count == 3;
        // Stops at the first word that is no number. All of xyz is set whenever `numbers` is still
        // true, which is the only case that gets past the error below.
        for (size_t i = 0; numbers && i < 3; ++i) {
            const auto value = ParseStrictNumber(words[i]);
            numbers = value.has_value();
            if (numbers) xyz[i] = *value;
        }
        if (!numbers) {
            xml_.FailAt(element_offset_, "the point " + std::to_string(point_id_) + " holds " +
                                             Quoted(TrimSpaces(text_)) +
                                             ", not three numbers (northing, easting, elevation)");
        }
        // The file gives northing first, while the store takes easting first, so the first two are
        // exchanged: "5000 1000 12.5" is stored as 1000, 5000, 12.5.
        points_.push_back({point_id_, element_offset_, PointXYZ{xyz[1], xyz[0], xyz[2]}});
    }

    void AddFace() {
        // Counts every F, also those that Finish() leaves out, so the triangles kept number faces
        // less left_out.
        ++info_.faces;
        std::string_view words[3];
        Face face{{0, 0, 0}, element_offset_, face_invisible_};
        const size_t count = Words(text_, words, 3);
        bool ids = count == 3;
        // Ids are only read here, not looked up. That waits for Finish(), so Faces may come before
        // Pnts in the file.
        for (size_t i = 0; ids && i < 3; ++i) ids = ParseId(words[i], face.ids[i]);
        if (!ids) {
            xml_.FailAt(element_offset_,
                        "the face " + Quoted(TrimSpaces(text_)) + " is not three point ids");
        }
        faces_.push_back(face);
    }

    LandXmlSurfaceInfo Finish(PointStore& points, TinState& tin) {
        if (faces_.empty()) {
            throw Error("the LandXML file \"" + std::string(source()) + "\": its TIN surface " +
                        Quoted(info_.name) + " has no faces");
        }
        // Entries by id, for the faces: sorted once, then searched.
        std::vector<std::pair<int64_t, int32_t>> by_id;
        by_id.reserve(points_.size());
        points.Clear();
        points.Reserve(points_.size(), points_.size() * 8);
        int32_t entry = 0;
        for (const PointRecord& p : points_) {
            points.Append(std::to_string(p.id), p.xyz, "");
            // Entries count from 1, in file order. Points with ids 7 and 3 become entries 1 and 2,
            // and after sorting the pairs are (3, 2) and (7, 1).
            by_id.emplace_back(p.id, ++entry);
        }
        points.SetPointCount(entry);
        ComputeExtents(points);
        std::sort(by_id.begin(), by_id.end());
        for (size_t i = 1; i < by_id.size(); ++i) {
            // Equal ids are neighbours after the sort, ordered by entry, so by_id[i] is the later
            // of the two in the file and the error names its line.
            if (by_id[i].first == by_id[i - 1].first) {
                const PointRecord& again = points_[static_cast<size_t>(by_id[i].second) - 1];
                xml_.FailAt(again.offset, "the point id " + std::to_string(again.id) +
                                              " is used by an earlier point");
            }
        }
        // Chosen once from the filled store and used for every face, so it must come after the
        // points have been appended.
        const PredicateMode mode = PredicateModeFor(points);
        tin = TinState{};
        tin.Triangles.reserve(faces_.size());
        for (const Face& face : faces_) {
            int32_t v[3];
            for (int i = 0; i < 3; ++i) {
                // Entries start at 1, so a pair with entry 0 sorts just before the real pair of
                // that id, and lower_bound lands on it. When the id is absent it lands on a larger
                // id or the end, hence both tests.
                const auto it = std::lower_bound(by_id.begin(), by_id.end(),
                                                 std::pair<int64_t, int32_t>{face.ids[i], 0});
                if (it == by_id.end() || it->first != face.ids[i]) {
                    xml_.FailAt(face.offset, "the face names the point " +
                                                 std::to_string(face.ids[i]) +
                                                 ", which the surface does not have");
                }
                v[i] = it->second;
            }
            // Comes after the lookup, so even an invisible face must name points that exist.
            if (face.invisible) {
                ++info_.left_out;
                continue;
            }
            const int turn = Orient2D(points[v[0]], points[v[1]], points[v[2]], mode);
            // Flat faces cover no plan area and are left out. A face that names one point twice is
            // flat as well and goes the same way.
            if (turn == 0) {
                ++info_.left_out;
                continue;
            }
            // Exchanging two corners reverses the turn without changing the triangle, so the list
            // comes out counter-clockwise whichever way the file winds its faces.
            if (turn < 0) std::swap(v[1], v[2]);
            tin.Triangles.push_back({v[0], v[1], v[2]});
        }
        info_.points = static_cast<int64_t>(points_.size());
        return info_;
    }

    struct PointRecord {
        int64_t id;
        // Kept because a repeated id shows only in Finish(), when the reader is already far past
        // the point.
        size_t offset;
        PointXYZ xyz;
    };
    struct Face {
        int64_t ids[3];
        size_t offset;
        bool invisible;
    };

    XmlReader xml_;
    std::string_view source_;
    LandXmlSurfaceInfo info_;
    size_t surface_depth_ = 0;  // depth of the Surface being read; 0 outside one
    bool found_tin_ = false;    // the surface has a TIN Definition
    bool reading_tin_ = false;  // inside it
    // Depth of the last Definition looked at; it has a meaning only while reading_tin_ is true.
    size_t tin_depth_ = 0;
    bool collecting_ = false;
    bool collecting_point_ = false;
    // Where the P or F began. By the time its text is parsed the reader stands at the end tag,
    // which may be on a later line.
    size_t element_offset_ = 0;
    int64_t point_id_ = 0;
    bool face_invisible_ = false;
    std::string text_;
    std::vector<PointRecord> points_;
    std::vector<Face> faces_;
};

}  // namespace

bool LooksLikeXml(std::string_view bytes) {
    // The mark is dropped from the local view only; the reader steps over it again by itself.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    const auto first = std::find_if_not(bytes.begin(), bytes.end(), IsSpace);
    // Only the first character that is not white space is looked at, so true does not mean that
    // the text parses. Empty or blank input gives false.
    return first != bytes.end() && *first == '<';
}

LandXmlSurfaceInfo ReadLandXmlSurface(std::string_view text, std::string_view source,
                                      PointStore& points, TinState& tin) {
    // The reader lives for this one call, so `text` and `source` need to last no longer than that.
    // `source` serves only to name the file in errors.
    return SurfaceReader(text, source).Read(points, tin);
}

}  // namespace morvex::volume
