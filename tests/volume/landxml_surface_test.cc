// Reading a volume base from LandXML: the first TIN surface's points (N E Z) and faces as they
// stand, the XML around them passed over, and clear refusals of what the reader cannot take.

#include "volume/landxml_surface.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error_of.h"

namespace morvex::volume {
namespace {

using testing::ErrorOf;

// A document around `surfaces` (the Surface elements).
std::string Document(const std::string& surfaces) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<LandXML xmlns=\"http://www.landxml.org/schema/LandXML-1.2\" version=\"1.2\">\n"
           "  <Units><Metric linearUnit=\"meter\" areaUnit=\"squareMeter\"/></Units>\n"
           "  <Surfaces>\n" +
           surfaces +
           "  </Surfaces>\n"
           "</LandXML>\n";
}

// A TIN surface of four points (ids not in order, not from 1) and the faces given.
//   40 (N 10, E 0)   30 (N 10, E 10)
//   10 (N 0, E 0)    20 (N 0, E 10)
std::string Tin(const std::string& faces, const std::string& name = "ground") {
    return "    <Surface name=\"" + name +
           "\">\n"
           "      <Definition surfType=\"TIN\">\n"
           "        <Pnts>\n"
           "          <P id=\"20\">0 10 2</P>\n"
           "          <P id=\"10\">0.0 0.0 1.5</P>\n"
           "          <P id=\"30\">10 10 3</P>\n"
           "          <P id=\"40\">  10\t0\n 4 </P>\n"
           "        </Pnts>\n"
           "        <Faces>\n" +
           faces +
           "        </Faces>\n"
           "      </Definition>\n"
           "    </Surface>\n";
}

// The name, the counts, the points and the triangles are each checked, because a surface wrongly
// skipped or merged would show in a different one of them. The second TIN uses the same point ids,
// so only its name and its extra face would give it away.
TEST(LandXmlSurface, ReadsTheFirstTinSurfaceAsItStands) {
    // A grid surface first, which is passed over; the faces clockwise (as many programs write
    // them) and anticlockwise; an invisible face and a flat one are left out.
    const std::string grid =
        "    <Surface name=\"other\"><Definition surfType=\"grid\"><Pnts><P id=\"1\">5 5 "
        "5</P></Pnts></Definition></Surface>\n";
    // The name mixes a named entity, a hexadecimal and a decimal character reference and raw UTF-8
    // bytes; the first three are decoded and the bytes come through unchanged. Faces name points
    // by id while triangles hold entries: ids 20, 10, 30, 40 become entries 1, 2, 3, 4, so the
    // face 10 30 40 becomes {2, 3, 4}.
    const std::string text = Document(grid +
                                      Tin("          <F>10 30 20</F>\n"
                                          "          <F n=\"1 0 0\">10 30 40</F>\n"
                                          "          <F i=\"1\">10 20 40</F>\n"
                                          "          <F>10 10 20</F>\n",
                                          "ground &amp; &#x3c;top&#62; H\xC3\xB6he") +
                                      Tin("<F>10 20 30</F>", "second"));
    PointStore points;
    TinState tin;
    // The content comes from `text`; the second argument is the name that error messages quote.
    // The points and triangles come back through the last two arguments.
    const LandXmlSurfaceInfo info = ReadLandXmlSurface(text, "base.xml", points, tin);
    EXPECT_EQ(info.name, "ground & <top> H\xC3\xB6he");
    EXPECT_EQ(info.points, 4);
    // Counts each F element of the surface, including those left out: 4 read less 2 left out gives
    // the 2 triangles expected below.
    EXPECT_EQ(info.faces, 4);
    EXPECT_EQ(info.left_out, 2);
    // Stops the test here on a wrong count, since the loop below reads entries 1 to 4.
    ASSERT_EQ(points.PointCount(), 4);
    // The store holds the points in the file's order, X the easting, named by their ids.
    const std::vector<std::vector<double>> xyz{{10, 0, 2}, {0, 0, 1.5}, {10, 10, 3}, {0, 10, 4}};
    // Store entries count from 1 and the rows of `xyz` from 0, hence i - 1.
    for (int32_t i = 1; i <= 4; ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        // Exact comparison is sound because each coordinate, 1.5 included, has an exact double
        // value.
        EXPECT_EQ(points[i].X, xyz[i - 1][0]);
        EXPECT_EQ(points[i].Y, xyz[i - 1][1]);
        EXPECT_EQ(points[i].Z, xyz[i - 1][2]);
    }
    EXPECT_EQ(points.Name(1), "20");
    EXPECT_EQ(points.MaxX, 10.0);
    // 10 30 20 turns clockwise and is turned round; 10 30 40 is anticlockwise already.
    EXPECT_EQ(tin.Triangles, (std::vector<Triangle>{{2, 1, 3}, {2, 3, 4}}));
}

// The Pnts under Watersheds repeats the id 1 outside the Definition, so a reader that took points
// from anywhere in the surface would report a duplicate id or hold a fourth point.
TEST(LandXmlSurface, PassesOverWhatItDoesNotNeed) {
    // A byte-order mark, a prefixed namespace, comments, a processing instruction, a CDATA
    // point, attributes in single quotes and elements the reader does not know.
    const std::string text =
        "\xEF\xBB\xBF<?xml version='1.0'?>\n<!-- made by hand -->\n"
        "<lx:LandXML xmlns:lx='http://www.landxml.org/schema/LandXML-1.2'>"
        "<lx:Project name='p'/><lx:Surfaces><lx:Surface name='s'>"
        "<lx:SourceData><lx:Breaklines/></lx:SourceData>"
        "<lx:Definition surfType='TIN' area2DSurf='50'><lx:Pnts>"
        "<lx:P id='1'>0 0 1</lx:P><!-- a comment --><lx:P id='2'><![CDATA[0 10 1]]></lx:P>"
        "<lx:P id='3'>10 0 <?pi?>1</lx:P></lx:Pnts>"
        "<lx:Faces><lx:F>1 2 3</lx:F></lx:Faces></lx:Definition>"
        "<lx:Watersheds><lx:Pnts><lx:P id='1'>99 99 99</lx:P></lx:Pnts></lx:Watersheds>"
        "</lx:Surface></lx:Surfaces></lx:LandXML>";
    PointStore points;
    TinState tin;
    const LandXmlSurfaceInfo info = ReadLandXmlSurface(text, "base.xml", points, tin);
    EXPECT_EQ(info.name, "s");
    ASSERT_EQ(points.PointCount(), 3);
    // Entry 2 comes from the CDATA text "0 10 1", northing first, so its easting is 10. Entry 3
    // has its elevation after a processing instruction, and the text on both sides must join into
    // three numbers.
    EXPECT_EQ(points[2].X, 10.0);
    EXPECT_EQ(points[3].Y, 10.0);
    // Entries 1 (0, 0), 3 (0, 10) and 2 (10, 0), anticlockwise.
    EXPECT_EQ(tin.Triangles, (std::vector<Triangle>{{1, 2, 3}}));
}

TEST(LandXmlSurface, RefusesWhatItCannotRead) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    // Begins the errors tied to a place in the file, which go on with a line number. A document
    // that reads well but lacks a TIN surface or faces gets a message without this prefix or a
    // line.
    const std::string prefix = "cannot read the LandXML file \"b.xml\": ";
    const Case cases[] = {
        {"no TIN surface",
         Document("<Surface name=\"g\"><Definition surfType=\"grid\"/></Surface>\n"),
         "the LandXML file \"b.xml\" has no TIN surface (a Surface whose Definition has "
         "surfType=\"TIN\")"},
        {"no surface at all", "<LandXML><Alignments/></LandXML>",
         "the LandXML file \"b.xml\" has no TIN surface (a Surface whose Definition has "
         "surfType=\"TIN\")"},
        {"a TIN without faces", Document(Tin("")),
         "the LandXML file \"b.xml\": its TIN surface \"ground\" has no faces"},
        {"another document", "<?xml version=\"1.0\"?>\n<kml><Document/></kml>",
         prefix + "line 2: the root element is <kml>, not <LandXML>: this is not a LandXML file"},
        {"a document type declaration",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE LandXML [<!ENTITY e \"1\">]>\n<LandXML/>",
         prefix + "line 2: a document type declaration (<!DOCTYPE ...>) or other <! markup, which "
                  "this reader does not read"},
        {"an end tag of another element", "<LandXML><Surfaces></Surface></LandXML>",
         prefix + "line 1: the end tag </Surface> closes the element <Surfaces>"},
        {"the file ends inside an element", "<LandXML>\n<Surfaces>\n",
         prefix + "line 3: the file ends inside the element <Surfaces>"},
        {"an unknown entity", Document(Tin("<F>10 20 30</F>", "a &nbsp; b")),
         prefix + "line 5: the entity &nbsp; is not one of XML's own"},
        {"a point without an id",
         "<LandXML><Surfaces><Surface><Definition surfType=\"TIN\"><Pnts>\n<P>1 2 "
         "3</P></Pnts></Definition></Surface></Surfaces></LandXML>",
         prefix + "line 2: a point <P> has no id"},
        {"a point of two numbers",
         "<LandXML><Surfaces><Surface><Definition surfType=\"TIN\"><Pnts>\n<P id=\"7\">1 "
         "2</P></Pnts></Definition></Surface></Surfaces></LandXML>",
         prefix + "line 2: the point 7 holds \"1 2\", not three numbers (northing, easting, "
                  "elevation)"},
        {"a coordinate that is not a number",
         "<LandXML><Surfaces><Surface><Definition surfType=\"TIN\"><Pnts>\n<P id=\"7\">1 2 "
         "nan</P></Pnts></Definition></Surface></Surfaces></LandXML>",
         prefix + "line 2: the point 7 holds \"1 2 nan\", not three numbers (northing, easting, "
                  "elevation)"},
        {"a point id that is no number",
         "<LandXML><Surfaces><Surface><Definition surfType=\"TIN\"><Pnts>\n<P id=\"A7\">1 2 "
         "3</P></Pnts></Definition></Surface></Surfaces></LandXML>",
         prefix + "line 2: the point id \"A7\" is not a positive whole number"},
        {"a point id used twice",
         "<LandXML><Surfaces><Surface><Definition surfType=\"TIN\"><Pnts>\n<P id=\"1\">0 0 "
         "0</P>\n<P id=\"2\">0 1 0</P>\n<P id=\"1\">1 0 0</P></Pnts><Faces><F>1 2 "
         "1</F></Faces></Definition></Surface></Surfaces></LandXML>",
         prefix + "line 4: the point id 1 is used by an earlier point"},
        {"a face of four points", Document(Tin("<F>10 20 30 40</F>\n")),
         prefix + "line 15: the face \"10 20 30 40\" is not three point ids"},
        {"a face naming a missing point", Document(Tin("<F>10 20 30</F>\n<F>10 20 50</F>\n")),
         prefix + "line 16: the face names the point 50, which the surface does not have"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, so nothing stored before one refusal can affect the next.
        PointStore points;
        TinState tin;
        // The whole message is compared, so a change to its wording, quoted text or line number
        // must be made in the table too.
        EXPECT_EQ(ErrorOf([&] { ReadLandXmlSurface(c.text, "b.xml", points, tin); }), c.error);
    }
}

TEST(LandXmlSurface, TellsXmlFromAPointsFile) {
    struct Case {
        std::string bytes;
        bool xml;
    };
    // What decides is the first character after an optional byte-order mark and white space: it
    // must be "<". A "<" further on, as after the coordinates, does not count, and empty or blank
    // input has no such character and gives false.
    const Case cases[] = {
        {"<?xml version=\"1.0\"?><LandXML/>", true},
        {"\xEF\xBB\xBF  \r\n<LandXML/>", true},
        {"\n\t<LandXML>", true},
        {"Name,X,Y,Z\n1,2,3,4\n", false},
        {"512000,4123000,100\n<", false},
        {"", false},
        {"   ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(LooksLikeXml(c.bytes), c.xml);
    }
}

}  // namespace
}  // namespace morvex::volume
