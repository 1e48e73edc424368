#pragma once

// A TIN surface read from a LandXML document, as a volume's base: the first Surface whose
// Definition has surfType="TIN", its Pnts and Faces as they stand (no triangulation, no
// trimming).
//
// What is read: the root element LandXML (in any namespace, with or without a prefix); under
// Surfaces, each Surface in turn until one has a TIN Definition; in that Definition, every P of
// Pnts (attribute id, a positive integer; text "N E Z": northing, easting, elevation, that is
// Y X Z) and every F of Faces (text: three point ids). A face with i="1" (invisible, not part of
// the surface) is left out, as is a face whose three points lie on one line; the others are
// turned counter-clockwise. Every other element and attribute is passed over.
//
// The XML itself: elements, attributes in single or double quotes, character data and CDATA
// sections, the five predefined entities and character references, comments and processing
// instructions (the XML declaration among them). The text is taken as UTF-8. A document type
// declaration (<!DOCTYPE ...>), which could define entities of its own, is refused, as is
// anything that is not well formed where it is read: an end tag that closes another element, an
// unknown entity, a second root element, a file that ends inside an element. The rest of the
// document after the surface read is not looked at.
//
// Every error names the file and, where there is one, the line:
// `cannot read the LandXML file "base.xml": line 12: ...`.

#include <cstdint>
#include <string>
#include <string_view>

#include "survey/point_store.h"
#include "tin/triangulation.h"

namespace morvex::volume {

// What was read, for messages.
struct LandXmlSurfaceInfo {
    std::string name;      // the Surface's name attribute; empty when it has none
    int64_t points = 0;    // P elements read
    int64_t faces = 0;     // F elements read
    int64_t left_out = 0;  // of those, invisible or without area
};

// True when `bytes` look like an XML document: after an optional UTF-8 byte-order mark and
// white space, the first character is '<'. A points file never begins so.
bool LooksLikeXml(std::string_view bytes);

// Reads the first TIN surface of the document `text` into `points` (entries 1..PointCount, in
// the order of the P elements, each named by its id) and `tin` (the faces, as store entries).
// `source` names the file in errors. Throws morvex::Error: the XML faults above, a root element
// that is not LandXML, no TIN surface ("... has no TIN surface"), a surface without faces, a
// point without an id or with an id used before, a point or a face whose text is not three
// numbers, a face naming an id no point has.
LandXmlSurfaceInfo ReadLandXmlSurface(std::string_view text, std::string_view source,
                                      PointStore& points, TinState& tin);

}  // namespace morvex::volume
