#pragma once

// A run's surface as a LandXML 1.2 document, the exchange format of civil engineering that
// design offices, stake-out controllers and machine-control boxes read. The document, one element
// a line, the points and faces without indentation (a million of each would otherwise add
// megabytes of spaces):
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <LandXML xmlns="http://www.landxml.org/schema/LandXML-1.2" ... version="1.2"
//            date="2025-01-31" time="14:05:09">
//     <Units><Metric linearUnit="meter" areaUnit="squareMeter" volumeUnit="cubicMeter" .../>
//     </Units>
//     <CoordinateSystem epsgCode="32611"/>                 only with a spatial reference
//     <Application name="Morvex" version="0.1.0"/>
//     <Surfaces><Surface name="site.csv">
//       <SourceData>                                       only when the run has strings
//         <Breaklines><Breakline name="KERB1" brkType="standard">
//           <PntList3D>N E Z N E Z ...</PntList3D></Breakline>...</Breaklines>
//         <Boundaries><Boundary name="BDY" bndType="outer" edgeTrim="true">
//           <PntList3D>...</PntList3D></Boundary>...</Boundaries>
//       </SourceData>
//       <Definition surfType="TIN">
//         <Pnts><P id="17">N E Z</P>...</Pnts>
//         <Faces><F>17 4 9</F>...</Faces>
//       </Definition>
//     </Surface></Surfaces>
//   </LandXML>
//
// Conventions:
//   - Coordinates are written northing, easting, elevation (our Y, X, Z), each in the shortest
//     text that reads back to the same double, in the points file's unit, never converted.
//   - Pnts holds one P for each store entry that is a vertex of a kept triangle, survey points
//     and the vertices that strings added, in store order; its id is the store number (the
//     number of --dump points). A point in no kept triangle (a duplicate, or one that only
//     trimmed triangles reached) has no P.
//   - Faces holds the kept triangles in list order (the order of --dump tin), each with its
//     vertices anticlockwise in plan as the network keeps them.
//   - A breakline is a Breakline of brkType "standard"; a boundary a Boundary of bndType
//     "outer", a hole one of bndType "void", both with edgeTrim "true". Each lists its vertices'
//     coordinates in joining order; a closed string (boundaries and holes always) ends with its
//     first vertex again. The name is the string's code.
//   - Units: meters give Metric (meter, squareMeter, cubicMeter), feet give Imperial with foot
//     and US survey feet Imperial with USSurveyFoot (both squareFoot and cubicFeet, the only
//     area and volume units of feet the schema has); temperature and pressure units, which the
//     schema requires, are the system's usual ones.
//   - Text is UTF-8. Every name is escaped (AppendXmlText).
//
// Speed: the points and faces are formatted in pieces of some 200 KiB, on worker threads when
// asked (util/ordered_pieces.h), and each piece goes to the stream in one call; numbers are
// written straight into the piece's buffer (WriteShortest, std::to_chars), never through a
// string or a stream.

#include <string>
#include <string_view>

#include "files/output_commit.h"
#include "run/run_results.h"
#include "run/units.h"
#include "util/local_time.h"

namespace morvex::landxml {

struct LandXmlOptions {
    LinearUnit units = LinearUnit::kMetre;
    // The spatial reference: an EPSG code (above 0) gives CoordinateSystem's epsgCode, else a
    // definition in OGC WKT gives its ogcWktCode; neither: no CoordinateSystem.
    int epsg_code = 0;
    std::string wkt;
    // The date and time written, as the computer's clock shows them.
    LocalDateTime written;
    // Threads that format the points and faces (1 or less: the calling thread alone); the bytes
    // are the same for every count.
    int threads = 1;
};

// The number n of "EPSG:n" (ASCII case ignored; n of 1 to 9 digits, above 0); 0 for any other
// text.
int EpsgCodeOf(std::string_view crs);

// The surface's name: the points file's name without its folder ("site.csv" for
// "surveys/site.csv"; "stdin" for "/dev/stdin").
std::string SurfaceNameOf(const std::string& points_file);

// Appends `text` (UTF-8) as XML text that reads back as itself inside an attribute value or an
// element: & < > " as entities, tab, line feed and carriage return as character references (an
// attribute would otherwise read them as spaces). A character that XML 1.0 forbids (the other
// control characters, U+FFFE, U+FFFF) becomes U+FFFD; a byte that is not part of a UTF-8
// character counts as Latin-1, as in the DXF writer.
void AppendXmlText(std::string& out, std::string_view text);

// Writes the document of `results` to `out`. The TIN must have a triangle (a Definition without
// faces is no surface); the Surface is named after the points file (SurfaceNameOf). Throws what
// `out` throws.
void WriteLandXml(const RunResults& results, const LandXmlOptions& options,
                  files::OutputStream& out);

}  // namespace morvex::landxml
