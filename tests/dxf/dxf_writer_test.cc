/*
 * Builds drawings in memory, writes them through a byte sink and checks the resulting DXF text.
 * The content tests send that text through ReadTags and ReadObjects, often narrow it to the
 * ENTITIES section, and compare group values with literals or with the source coordinates. The
 * threading tests don't parse: they compare the bytes, or a hash of them, across thread counts.
 * Drawings are filled in a fixed order, since a SetOpen call applies to the entity added last and
 * so has to come before the next Add. Random drawings use fixed seeds, so a failure can be
 * repeated.
 */
#include "cad/dxf/dxf_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <map>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cad/dxf/dxf_automation.h"
#include "dxf/dxf_test_support.h"
#include "run/generate_run.h"
#include "support/comma_locale.h"
#include "support/error_of.h"
#include "support/recording_ui.h"
#include "util/error.h"
#include "util/numbers.h"

namespace morvex::cad {
namespace {

using testing::DxfObject;
using testing::ReadObjects;
using testing::ReadTags;

// Passes no thread count, so the writer's default applies. The thread-count test takes this text
// as its reference.
std::string Write(const DxfDrawing& drawing) {
    StringSink sink;
    WriteDxf(drawing, sink);
    return sink.text;
}

// ReadObjects gives the SECTION and ENDSEC markers the same section name as the objects between
// them, so they are dropped by type. The VERTEX and SEQEND objects of a 3-D polyline count as
// entities of their own here. The objects are copied, so the result stays valid when the argument
// is a temporary.
std::vector<DxfObject> Entities(const std::vector<DxfObject>& objects) {
    std::vector<DxfObject> entities;
    for (const auto& object : objects) {
        if (object.section == "ENTITIES" && object.type != "SECTION" && object.type != "ENDSEC") {
            entities.push_back(object);
        }
    }
    return entities;
}

// A header variable is a group 9 tag with its name, followed by its value tags; `code` picks one
// of these, as 30 picks the z of $EXTMIN. A variable or group that isn't there gives "(missing)",
// which shows up in a failed comparison and makes std::stoull throw.
std::string HeaderValue(const std::vector<testing::DxfTag>& tags, const std::string& name,
                        int code) {
    for (size_t i = 0; i + 1 < tags.size(); ++i) {
        if (tags[i].code == 9 && tags[i].value == name) {
            // Stops at the next variable (group 9) or the end of the section (group 0), so a value
            // of a later variable is never taken for this one's.
            for (size_t k = i + 1; k < tags.size() && tags[k].code != 9 && tags[k].code != 0; ++k) {
                if (tags[k].code == code) return tags[k].value;
            }
        }
    }
    return "(missing)";
}

// std::from_chars ignores the C locale and rounds to the nearest double, so a shortest round-trip
// text gives back the exact value. The end pointer has to reach the end of the text: "1.5x" would
// fail the test.
double Number(const std::string& text) {
    double value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    EXPECT_EQ(result.ptr, text.data() + text.size()) << text;
    return value;
}

// A small drawing like a run's: the layer table, a contour with its labels, points with
// elevation texts, and a line on a layer nobody created.
DxfDrawing SmallRun() {
    DxfDrawing drawing;
    const char* names[] = {"POINT",         "POINT_NO",      "POINT_ELEV",   "TIN",
                           "MAJOR_CONTOUR", "MINOR_CONTOUR", "CONTOUR_TEXT", "BOUNDARY"};
    const int16_t colors[] = {7, 2, 3, 8, 1, 4, 5, 6};
    // AddLayer's result is the index that SetLayerColor takes. Layer "0" isn't added here, yet the
    // table test expects it first.
    for (int i = 0; i < 8; ++i) drawing.SetLayerColor(drawing.AddLayer(names[i]), colors[i]);
    // Four vertices as x, y pairs, the last equal to the first: the ring closes by its
    // coordinates, with no closed flag set.
    const std::vector<double> loop = {0, 0, 10, 0, 10, 10, 0, 0};
    drawing.AddPolyline(loop);
    drawing.SetOpenElevation(105.5);
    drawing.SetOpenLayer("MAJOR_CONTOUR");
    drawing.AddText("105.50", {5, 0, 105.5}, 1.1);
    drawing.SetOpenAlignment(10);
    drawing.SetOpenAlignmentPoint({5, 0, 105.5});
    drawing.SetOpenRotation(-0.25);
    drawing.SetOpenLayer("CONTOUR_TEXT");
    drawing.AddPoint({512000.125, 4123000.5, 100.25});
    drawing.SetOpenLayer("POINT");
    drawing.AddText("100.25", {512000.125, 4123002, 100.25}, 1.5);
    drawing.SetOpenLayer("POINT_ELEV");
    drawing.AddLine({0, 0, 0}, {1, 1, 0});
    // "EXTRA" is not in `names`, so this call is what brings the layer into the table, after the
    // eight created above.
    drawing.SetOpenLayer("EXTRA");
    drawing.ZoomExtents();
    return drawing;
}

TEST(WriteDxf, SectionsTablesAndTheirRequiredEntries) {
    const DxfDrawing drawing = SmallRun();
    const std::string text = Write(drawing);
    const auto tags = ReadTags(text);
    const auto objects = ReadObjects(tags);

    // Has to be an ASSERT, because back() on an empty vector is undefined.
    ASSERT_FALSE(tags.empty());
    EXPECT_EQ(tags.back().code, 0);
    EXPECT_EQ(tags.back().value, "EOF");
    EXPECT_EQ(HeaderValue(tags, "$ACADVER", 1), "AC1015");

    std::vector<std::string> sections, tables;
    std::map<std::string, std::vector<std::string>> entries;  // table -> entry names
    std::string table;
    for (const auto& object : objects) {
        if (object.type == "SECTION") sections.push_back(object.Get(2));
        // A table's name is also the type of its entries: after the TABLE named "LAYER" come LAYER
        // objects. Remembering the name is thus enough to sort entries under their table, and
        // ENDTAB matches no name and drops out.
        if (object.type == "TABLE") {
            table = object.Get(2);
            tables.push_back(table);
            entries[table];
        } else if (object.section == "TABLES" && object.type == table) {
            entries[table].push_back(object.Get(2));
        }
    }
    EXPECT_EQ(sections, (std::vector<std::string>{"HEADER", "CLASSES", "TABLES", "BLOCKS",
                                                  "ENTITIES", "OBJECTS"}));
    EXPECT_EQ(tables, (std::vector<std::string>{"VPORT", "LTYPE", "LAYER", "STYLE", "VIEW", "UCS",
                                                "APPID", "DIMSTYLE", "BLOCK_RECORD"}));
    EXPECT_EQ(entries["VPORT"], std::vector<std::string>{"*ACTIVE"});
    EXPECT_EQ(entries["LTYPE"], (std::vector<std::string>{"ByBlock", "ByLayer", "Continuous"}));
    EXPECT_EQ(entries["STYLE"], std::vector<std::string>{"Standard"});
    EXPECT_EQ(entries["APPID"], std::vector<std::string>{"ACAD"});
    EXPECT_EQ(entries["DIMSTYLE"], std::vector<std::string>{"Standard"});
    EXPECT_EQ(entries["BLOCK_RECORD"], (std::vector<std::string>{"*Model_Space", "*Paper_Space"}));
    // The order counts as well: "0" first, then the eight layers as SmallRun adds them, then
    // "EXTRA", which came in when the last entity named it.
    EXPECT_EQ(entries["LAYER"], (std::vector<std::string>{"0", "POINT", "POINT_NO", "POINT_ELEV",
                                                          "TIN", "MAJOR_CONTOUR", "MINOR_CONTOUR",
                                                          "CONTOUR_TEXT", "BOUNDARY", "EXTRA"}));

    std::map<std::string, std::string> colors;
    std::vector<std::string> blocks;
    for (const auto& object : objects) {
        if (object.type == "LAYER") colors[object.Get(2)] = object.Get(62);
        if (object.type == "BLOCK") blocks.push_back(object.Get(2));
    }
    EXPECT_EQ(colors["MAJOR_CONTOUR"], "1");
    EXPECT_EQ(colors["BOUNDARY"], "6");
    // The layer only an entity named comes in with colour 7.
    EXPECT_EQ(colors["EXTRA"], "7");
    EXPECT_EQ(blocks, (std::vector<std::string>{"*Model_Space", "*Paper_Space"}));
}

// Works in two passes. The first gathers the handles and the highest of them; the second looks up
// the owners, which can only be done once the whole file is indexed, whatever order owner and
// owned are written in.
TEST(WriteDxf, EveryObjectHasAUniqueHandleBelowTheSeedAndAnOwnerInTheFile) {
    const DxfDrawing drawing = SmallRun();
    const auto tags = ReadTags(Write(drawing));
    const auto objects = ReadObjects(tags);
    // Handles are hexadecimal text, hence base 16 here and below.
    const uint64_t seed = std::stoull(HeaderValue(tags, "$HANDSEED", 5), nullptr, 16);

    std::map<std::string, const DxfObject*> by_handle;
    uint64_t highest = 0;
    std::string model_space;
    for (const auto& object : objects) {
        // These markers only delimit parts of the file and carry neither a handle nor an owner.
        if (object.type == "SECTION" || object.type == "ENDSEC" || object.type == "ENDTAB" ||
            object.type == "EOF") {
            continue;
        }
        SCOPED_TRACE(object.type);
        // A DIMSTYLE entry has its handle in group 105 instead of 5. The table that holds it is of
        // type TABLE and uses group 5 like the others.
        const std::string handle = object.type == "DIMSTYLE" ? object.Get(105) : object.Get(5);
        ASSERT_FALSE(handle.empty());
        // The map keeps pointers into `objects`, which must not change from here on. emplace
        // reports false when the handle is already taken.
        EXPECT_TRUE(by_handle.emplace(handle, &object).second) << "handle " << handle << " twice";
        highest = std::max<uint64_t>(highest, std::stoull(handle, nullptr, 16));
        EXPECT_TRUE(object.Has(330));
        if (object.type == "BLOCK_RECORD" && object.Get(2) == "*Model_Space") model_space = handle;
    }
    // The seed is the next free handle, so it is exactly one above the highest in use; merely
    // being larger would not pass.
    EXPECT_EQ(seed, highest + 1);
    for (const auto& [handle, object] : by_handle) {
        SCOPED_TRACE(object->type + " " + handle);
        const std::string owner = object->Get(330);
        // Owner 0 marks a root object, which is allowed for tables and dictionaries alone.
        if (owner == "0") {
            EXPECT_TRUE(object->type == "TABLE" || object->type == "DICTIONARY");
            continue;
        }
        // Must stop the test on failure: the lookup below would otherwise insert a null pointer
        // for the unknown owner and dereference it.
        ASSERT_TRUE(by_handle.count(owner)) << "owner " << owner << " is not in the file";
        const std::string& owner_type = by_handle[owner]->type;
        if (object->section == "ENTITIES") {
            EXPECT_EQ(owner, model_space);
        }
        if (object->section == "TABLES") {
            EXPECT_EQ(owner_type, "TABLE");
        }
        if (object->type == "BLOCK" || object->type == "ENDBLK") {
            EXPECT_EQ(owner_type, "BLOCK_RECORD");
        }
    }
    // SmallRun adds a polyline, two texts, a point and a line. The polyline is a single LWPOLYLINE
    // object, with its vertices inside it.
    EXPECT_EQ(Entities(objects).size(), 5u);
}

// A 10^5-point survey makes more than 65,535 objects: the seed must count past FFFF.
TEST(WriteDxf, HandseedCountsPastFFFFAndTheTextStreamsThroughTheBuffer) {
    DxfDrawing drawing;
    for (int i = 0; i < 70000; ++i) {
        drawing.AddPoint({i * 0.5, i * 0.25, 100.0});
        drawing.SetOpenLayer("POINT");
    }
    // Keeps the text for parsing and also records how it was cut: the number of writes and the
    // size of the largest.
    class ChunkSink : public ByteSink {
      public:
        void Write(const char* data, size_t size) override {
            text.append(data, size);
            largest = std::max(largest, size);
            ++chunks;
        }
        std::string text;
        size_t largest = 0;
        int chunks = 0;
    } sink;
    WriteDxf(drawing, sink);
    // More than one write, none above 1 MiB, shows that the text was handed on in pieces rather
    // than collected whole first.
    EXPECT_GT(sink.chunks, 1);
    EXPECT_LE(sink.largest, size_t{1} << 20);

    const auto tags = ReadTags(sink.text);
    const uint64_t seed = std::stoull(HeaderValue(tags, "$HANDSEED", 5), nullptr, 16);
    const auto entities = Entities(ReadObjects(tags));
    ASSERT_EQ(entities.size(), 70000u);
    const uint64_t last = std::stoull(entities.back().Get(5), nullptr, 16);
    // 70,000 is 0x11170, so the last of that many points is past FFFF wherever the numbering
    // starts.
    EXPECT_GT(last, 0xFFFFu);
    // The OBJECTS section follows the entities in the file, yet the last entity has to hold the
    // highest handle. The objects of that section therefore need handles given out before the
    // entities'.
    EXPECT_EQ(seed, last + 1);
}

// Hashes the bytes as one stream, however the writer cut them into writes; counts the writes
// and the largest.
class HashSink : public ByteSink {
  public:
    void Write(const char* data, size_t size) override {
        for (size_t i = 0; i < size; ++i) {
            // The state runs on from one call to the next, so the result depends on the order of
            // the bytes and not on where a write ends. The cast matters: where char is signed, a
            // byte above 0x7F would be sign-extended and flip the upper bits too.
            hash = (hash ^ static_cast<unsigned char>(data[i])) * 0x100000001b3ull;
        }
        bytes += size;
        largest = std::max(largest, size);
        ++writes;
    }
    uint64_t hash = 0xcbf29ce484222325ull;
    size_t bytes = 0;
    size_t largest = 0;
    int writes = 0;
};

// One thread is left out, as these are compared with what Write returns.
const int kThreadCounts[] = {2, 3, 8, 16};

// The application of a Generate run on the bundled sample, with the TIN and end labels.
std::shared_ptr<DxfApplication> SampleRun() {
    testing::ScratchFolder folder;
    Session session;
    session.EndLabels = true;
    testing::RecordingUi ui;
    RunInputs inputs;
    inputs.csv_path = MORVEX_SAMPLE;
    inputs.output_path = folder.File("sample.dxf");
    inputs.tin_checked = true;
    DxfAutomationSystem system;
    // An EXPECT, because gtest's ASSERT macros only work in functions that return void.
    EXPECT_EQ(GenerateRun(session, inputs, ui, system), RunOutcome::kFinished);
    // The shared pointer keeps the application, and with it the drawing, alive after the local
    // system and the scratch folder are gone.
    return system.RunningApplication();
}

TEST(WriteDxf, TheBytesAreTheSameOnEveryThreadCount) {
    DxfDrawing empty, layers_only;
    layers_only.SetLayerColor(layers_only.AddLayer("POINT"), 7);
    const DxfDrawing small = SmallRun();
    const auto sample = SampleRun();
    // With no random entities, the drawing is just the long polyline: 400,000 coordinates in one
    // entity that is still open when it is written.
    const DxfDrawing open_only = testing::MixedDrawing(5, 0, true);
    const DxfDrawing many = testing::MixedDrawing(6, 70000);
    const DxfDrawing long_last = testing::MixedDrawing(7, 20000, true);
    const std::pair<const char*, const DxfDrawing*> cases[] = {
        {"empty", &empty},
        {"layers only", &layers_only},
        {"small run", &small},
        {"the sample's run", &sample->Drawing()},
        {"one open polyline of 200000 vertices", &open_only},
        {"mixed, past 65535 handles", &many},
        {"mixed, a long polyline last", &long_last}};
    for (const auto& [name, drawing] : cases) {
        SCOPED_TRACE(name);
        const std::string one = Write(*drawing);
        for (const int threads : kThreadCounts) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            StringSink sink;
            WriteDxf(*drawing, sink, threads);
            // Comparing sizes first gives a short message and ends the test early. The texts are
            // then compared inside EXPECT_TRUE, since EXPECT_EQ would print both in full, and they
            // can run to megabytes.
            ASSERT_EQ(sink.text.size(), one.size());
            EXPECT_TRUE(sink.text == one);
        }
    }
    // Makes sure the sample's run really drew something, so that the comparison above wasn't made
    // on a nearly empty drawing.
    EXPECT_GT(sample->Drawing().EntityCount(), 10000);
}

// A survey of a million points as a run draws it: the points, their elevation texts and
// contours of 800 vertices. Long under the sanitizers, hence its own label.
TEST(WriteDxf, LongAMillionPointDrawingIsTheSameOnEveryThreadCount) {
    DxfDrawing drawing;
    const int point_layer = drawing.AddLayer("POINT");
    drawing.SetLayerColor(point_layer, 7);
    std::mt19937_64 rng(19);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> xy(1600);
    for (int c = 0; c < 2000; ++c) {
        double x = 512000.0 + 1000.0 * u(rng), y = 4123000.0 + 1000.0 * u(rng);
        // A random walk that moves x on by 0.5 to 0.75 and y by at most 0.125 either way, so that
        // neighbouring vertices differ a little, as on a contour.
        for (size_t k = 0; k < xy.size(); k += 2) {
            x += 0.5 + 0.25 * u(rng);
            y += 0.25 * u(rng) - 0.125;
            xy[k] = x;
            xy[k + 1] = y;
        }
        drawing.AddPolyline(xy);
        // Elevations run from 80 to 159 and repeat; every fifth contour, 400 of the 2,000, goes on
        // the major layer.
        drawing.SetOpenElevation(80.0 + c % 80);
        drawing.SetOpenLayer(c % 5 == 0 ? "MAJOR_CONTOUR" : "MINOR_CONTOUR");
    }
    char text[32];
    for (int i = 0; i < 1000000; ++i) {
        // Rounded to three decimals, and z to two, so that the coordinates have short texts like
        // surveyed ones and the "%.2f" label shows the same elevation as the point.
        const double x = std::round((512000.0 + 1000.0 * u(rng)) * 1000.0) / 1000.0;
        const double y = std::round((4123000.0 + 1000.0 * u(rng)) * 1000.0) / 1000.0;
        const double z = std::round((80.0 + 80.0 * u(rng)) * 100.0) / 100.0;
        drawing.AddPoint({x, y, z});
        drawing.SetOpenLayer("POINT");
        std::snprintf(text, sizeof text, "%.2f", z);
        drawing.AddText(text, {x, y + 1.5, z}, 1.5);
        drawing.SetOpenLayer("POINT_ELEV");
    }
    drawing.ZoomExtents();

    // Only a running hash and a few counts are kept, because the text is over 300 MiB and would
    // otherwise be held twice for the comparison.
    HashSink one;
    WriteDxf(drawing, one, 1);
    EXPECT_GT(one.bytes, size_t{300} << 20);
    // The default count depends on the machine and may repeat 2 or 4, which costs time but changes
    // nothing.
    for (const int threads : {2, 4, DefaultWriterThreads()}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        HashSink many;
        WriteDxf(drawing, many, threads);
        EXPECT_EQ(many.bytes, one.bytes);
        EXPECT_EQ(many.hash, one.hash);
        // Pieces of about a megabyte, no single huge buffer.
        EXPECT_LE(many.largest, size_t{4} << 20);
        // At up to 4 MiB a write, 300 MiB could pass in 76 writes; asking for more than 100 also
        // keeps the average piece small.
        EXPECT_GT(many.writes, 100);
    }
}

// A sink that fails stops the workers and its error reaches the caller; nothing is written
// after it.
TEST(WriteDxf, ASinkThatFailsEndsTheWriteOnEveryThreadCount) {
    const DxfDrawing drawing = testing::MixedDrawing(8, 30000);
    for (const int threads : {1, 2, 8}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        // Declared inside the loop, so each thread count starts with a fresh counter.
        class FailingSink : public ByteSink {
          public:
            void Write(const char*, size_t) override {
                // The count goes up before the check: calls 1 and 2 pass, call 3 throws, and a
                // fourth would reach the next line with 4 and fail the test. The drawing has to be
                // large enough to need at least three writes.
                if (++writes == 3) throw Error("disk full");
                EXPECT_LT(writes, 3);
            }
            int writes = 0;
        } sink;
        EXPECT_EQ(testing::ErrorOf([&] { WriteDxf(drawing, sink, threads); }), "disk full");
        // Exactly three: fewer would mean the failure was never reached, more that writing went on
        // after it.
        EXPECT_EQ(sink.writes, 3);
    }
}

TEST(WriteDxf, PolylinesCarryTheirElevationAndAreNeverClosed) {
    DxfDrawing drawing;
    // The first polyline's ends meet; it is still written open.
    const std::vector<double> loop = {0, 0, 10, 0, 10, 10, 0, 0};
    // Two vertices, (1.5, 2.25) and (-3.125, 4e-7). This polyline gets neither an elevation nor a
    // layer, so it checks the defaults: "0" for group 38 and for group 8.
    const std::vector<double> line = {1.5, 2.25, -3.125, 4e-7};
    drawing.AddPolyline(loop);
    drawing.SetOpenElevation(-12.5);
    drawing.AddPolyline(line);
    const auto entities = Entities(ReadObjects(ReadTags(Write(drawing))));
    ASSERT_EQ(entities.size(), 2u);
    for (const auto& e : entities) {
        EXPECT_EQ(e.type, "LWPOLYLINE");
        EXPECT_EQ(e.Get(70), "0");
        EXPECT_EQ(e.Get(8), "0");
    }
    EXPECT_EQ(entities[0].Get(38), "-12.5");
    EXPECT_EQ(entities[0].Get(90), "4");
    // Groups 10 and 20 repeat once per vertex, so All returns the x or y values in vertex order.
    EXPECT_EQ(entities[0].All(10), (std::vector<std::string>{"0", "10", "10", "0"}));
    EXPECT_EQ(entities[0].All(20), (std::vector<std::string>{"0", "0", "10", "0"}));
    EXPECT_EQ(entities[1].Get(38), "0");
    EXPECT_EQ(entities[1].All(10), (std::vector<std::string>{"1.5", "-3.125"}));
    EXPECT_EQ(entities[1].All(20), (std::vector<std::string>{"2.25", "4e-07"}));
}

// A 3-D polyline is a POLYLINE flagged 8 (9 closed), a VERTEX flagged 32 for each vertex with
// its own x, y and z, and a SEQEND, all on the polyline's layer and owned by it; their handles
// follow one another, and the entity after them takes the next.
TEST(WriteDxf, ThreeDPolylinesAreAPolylineItsVerticesAndASequenceEnd) {
    struct Case {
        const char* what;
        // Flat x, y, z triples: six values make two vertices, twelve make four.
        std::vector<double> xyz;
        bool closed;
        const char* flag;
    };
    const Case cases[] = {
        {"open", {1.5, 2.25, 100.125, -3, 4e-7, 99}, false, "8"},
        {"closed", {0, 0, 10, 10, 0, 11.5, 10, 10, -0.25, 0, 10, 12}, true, "9"},
    };
    DxfDrawing drawing;
    for (const Case& c : cases) {
        drawing.AddPolyline3D(c.xyz);
        if (c.closed) drawing.SetOpenClosed(true);
        drawing.SetOpenLayer(c.closed ? "BOUNDARY" : "BREAKLINE");
    }
    drawing.AddPoint({1, 2, 3});
    const auto tags = ReadTags(Write(drawing));
    const auto entities = Entities(ReadObjects(tags));
    size_t at = 0;
    // Only this first handle is read from the file; the later ones are predicted from it. Starting
    // at h, the open polyline takes h, its two vertices h+1 and h+2 and its SEQEND h+3. The closed
    // one with four vertices takes h+4 to h+9, the point h+10, and the seed is h+11.
    uint64_t next_handle = std::stoull(entities[0].Get(5), nullptr, 16);
    const auto handle_of = [](const DxfObject& object) {
        return std::stoull(object.Get(5), nullptr, 16);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t n = c.xyz.size() / 3;
        // Guards the indexing below: the POLYLINE, its n vertices and the SEQEND must be there.
        ASSERT_GE(entities.size(), at + n + 2);
        const DxfObject& polyline = entities[at];
        const std::string layer = c.closed ? "BOUNDARY" : "BREAKLINE";
        EXPECT_EQ(polyline.type, "POLYLINE");
        EXPECT_EQ(polyline.Get(330), "11");  // model space
        EXPECT_EQ(polyline.All(100), (std::vector<std::string>{"AcDbEntity", "AcDb3dPolyline"}));
        EXPECT_EQ(polyline.Get(8), layer);
        EXPECT_EQ(polyline.Get(66), "1");
        // The closed flag is added to the 3-D flag: 8 | 1 = 9.
        EXPECT_EQ(polyline.Get(70), c.flag);
        EXPECT_EQ(handle_of(polyline), next_handle);
        for (size_t v = 0; v < n; ++v) {
            SCOPED_TRACE("vertex " + std::to_string(v));
            const DxfObject& vertex = entities[at + 1 + v];
            EXPECT_EQ(vertex.type, "VERTEX");
            EXPECT_EQ(handle_of(vertex), next_handle + 1 + v);
            // Vertices and the SEQEND name the polyline as their owner, not the model space as the
            // polyline itself does.
            EXPECT_EQ(vertex.Get(330), polyline.Get(5));
            EXPECT_EQ(vertex.Get(8), layer);
            EXPECT_EQ(vertex.All(100), (std::vector<std::string>{"AcDbEntity", "AcDbVertex",
                                                                 "AcDb3dPolylineVertex"}));
            EXPECT_EQ(vertex.Get(10), ShortestDouble(c.xyz[3 * v]));
            EXPECT_EQ(vertex.Get(20), ShortestDouble(c.xyz[3 * v + 1]));
            EXPECT_EQ(vertex.Get(30), ShortestDouble(c.xyz[3 * v + 2]));
            EXPECT_EQ(vertex.Get(70), "32");
        }
        const DxfObject& end = entities[at + 1 + n];
        EXPECT_EQ(end.type, "SEQEND");
        EXPECT_EQ(handle_of(end), next_handle + 1 + n);
        EXPECT_EQ(end.Get(330), polyline.Get(5));
        EXPECT_EQ(end.Get(8), layer);
        at += n + 2;
        next_handle += n + 2;
    }
    ASSERT_EQ(entities.size(), at + 1);
    EXPECT_EQ(entities[at].type, "POINT");
    EXPECT_EQ(handle_of(entities[at]), next_handle);
    EXPECT_EQ(std::stoull(HeaderValue(tags, "$HANDSEED", 5), nullptr, 16), next_handle + 1);
    // The extents reach every vertex's own elevation.
    EXPECT_EQ(HeaderValue(tags, "$EXTMIN", 30), "-0.25");
    // The z values are 100.125 and 99, then 10, 11.5, -0.25 and 12, then the point's 3. No
    // ZoomExtents call comes before this write, so the header extents don't depend on one.
    EXPECT_EQ(HeaderValue(tags, "$EXTMAX", 30), "100.125");
}

TEST(WriteDxf, TextJustificationAlignmentPointAndRotationInDegrees) {
    struct Case {
        int16_t alignment;
        const char* group72;  // "" when the group is left out (0)
        const char* group73;
    };
    // Alignments 0 to 5 go straight into group 72, with no group 73. From 6 on they form rows of
    // three: group 72 is (a - 6) % 3 and group 73 is 3 - (a - 6) / 3. For 10 that gives 4 % 3 = 1
    // and 3 - 1 = 2. A value of 0 is left out.
    const Case cases[] = {
        {0, "", ""},    {1, "1", ""},   {2, "2", ""},  {3, "3", ""},   {4, "4", ""},
        {5, "5", ""},   {6, "", "3"},   {7, "1", "3"}, {8, "2", "3"},  {9, "", "2"},
        {10, "1", "2"}, {11, "2", "2"}, {12, "", "1"}, {13, "1", "1"}, {14, "2", "1"},
    };
    DxfDrawing drawing;
    for (const Case& c : cases) {
        drawing.AddText("12.00", {1, 2, 12}, 1.1);
        drawing.SetOpenAlignment(c.alignment);
        // Set for alignment 0 too, so that the check below proves the writer drops the point
        // there.
        drawing.SetOpenAlignmentPoint({3.5, -4.25, 12});
        drawing.SetOpenLayer("CONTOUR_TEXT");
    }
    const auto entities = Entities(ReadObjects(ReadTags(Write(drawing))));
    ASSERT_EQ(entities.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const DxfObject& e = entities[i];
        SCOPED_TRACE("alignment " + std::to_string(c.alignment));
        EXPECT_EQ(e.type, "TEXT");
        EXPECT_EQ(e.Get(1), "12.00");
        EXPECT_EQ(e.Get(8), "CONTOUR_TEXT");
        EXPECT_EQ(e.Get(10), "1");
        EXPECT_EQ(e.Get(20), "2");
        EXPECT_EQ(e.Get(30), "12");
        EXPECT_EQ(e.Get(40), "1.1");
        // Get returns "" for a group that isn't there, so an expected "" checks that the group was
        // left out.
        EXPECT_EQ(e.Get(72), c.group72);
        EXPECT_EQ(e.Get(73), c.group73);
        EXPECT_FALSE(e.Has(50));
        // Left-aligned text is placed by its insertion point alone.
        if (c.alignment == 0) {
            EXPECT_FALSE(e.Has(11));
        } else {
            EXPECT_EQ(e.Get(11), "3.5");
            EXPECT_EQ(e.Get(21), "-4.25");
            EXPECT_EQ(e.Get(31), "12");
        }
        // Group 73 belongs to the second AcDbText subclass, after the alignment point.
        if (e.Has(73)) {
            // Group 73 must be the very last tag, with the second subclass marker directly before
            // it.
            EXPECT_EQ(e.tags[e.tags.size() - 2].value, "AcDbText");
        }
    }

    // Rotations in radians, written in degrees: 180 / pi = 57.295779513082320876... degrees a
    // radian.
    struct Turn {
        double radians;
        const char* degrees;
    };
    const Turn turns[] = {
        {std::numbers::pi / 2, "90"},
        {-0.25, "-14.32394487827058"},
        // A label's tiny angle, -2.1005419625907962e-13 (-1.2035218914657947e-11 degrees,
        // within the last digit).
        {3.14159265358979 - 3.14159265359, "-1.2035218914657948e-11"},
        {1e-300, "5.729577951308232e-299"},
        {2.0, "114.59155902616465"},  // 114.5915590261646417...
    };
    // A drawing of its own, because the texts above must stay without a rotation for the check
    // that group 50 is absent.
    DxfDrawing turned;
    for (const Turn& turn : turns) {
        turned.AddText("1.00", {0, 0, 0}, 1.0);
        turned.SetOpenRotation(turn.radians);
    }
    const auto texts = Entities(ReadObjects(ReadTags(Write(turned))));
    ASSERT_EQ(texts.size(), std::size(turns));
    for (size_t i = 0; i < std::size(turns); ++i) {
        SCOPED_TRACE(turns[i].degrees);
        // Compared as text, so a conversion that is off in the last digit fails, as does one that
        // turns the tiny angles into 0.
        EXPECT_EQ(texts[i].Get(50), turns[i].degrees);
    }
}

TEST(WriteDxf, NumbersAreShortestRoundTripTexts) {
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(-1e7, 1e7);
    DxfDrawing drawing;
    // Awkward values on purpose: one with no exact binary form, a very large one, negative zero
    // and the smallest positive double. The 3,000 random ones add long mantissas.
    std::vector<double> values = {0.1, 512000.123, 1e300, -0.0, 5e-324, 4123456.7890123};
    for (int i = 0; i < 3000; ++i) values.push_back(u(rng));
    for (const double v : values) drawing.AddPoint({v, -v, v / 3});
    const std::string text = Write(drawing);
    const auto entities = Entities(ReadObjects(ReadTags(text)));
    ASSERT_EQ(entities.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(entities[i].Get(10), ShortestDouble(values[i]));
        // Group 10 is compared as text, which also covers the sign of -0.0. Here the parsed number
        // has to equal the source value exactly, with no tolerance.
        EXPECT_EQ(Number(entities[i].Get(20)), -values[i]);
        EXPECT_EQ(Number(entities[i].Get(30)), values[i] / 3);
    }
    EXPECT_EQ(entities[0].Get(10), "0.1");
    EXPECT_EQ(entities[2].Get(10), "1e+300");
}

TEST(WriteDxf, SameBytesInACommaLocale) {
    DxfDrawing drawing;
    drawing.AddPoint({0.5, 512000.125, -1e-5});
    drawing.AddText("1.50", {0.5, 1.5, 2.5}, 1.5);
    drawing.SetOpenRotation(0.75);
    // The reference is written before the locale changes.
    const std::string text = Write(drawing);
    // A comma locale must not change a byte.
    std::string written;
    {
        const testing::CommaLocale comma;
        if (comma.name() == nullptr) {
            GTEST_SKIP() << "no comma locale is installed and localedef could not make one";
        }
        // Without this check the comparison could pass under a locale that still uses a point.
        EXPECT_STREQ(std::localeconv()->decimal_point, ",");
        written = Write(drawing);
    }
    EXPECT_EQ(written, text);
    // The coordinate stands alone on its line with a decimal point, so the reference itself is
    // known to be right and not merely equal to the second text.
    EXPECT_NE(text.find("\n512000.125\n"), std::string::npos);
}

TEST(WriteDxf, EmptyDrawingHasInvertedExtents) {
    // With nothing to enclose, the minimum lies above the maximum: 1e+20 against -1e+20.
    const auto tags = ReadTags(Write(DxfDrawing()));
    // The extents CAD programs write for a drawing without entities.
    EXPECT_EQ(HeaderValue(tags, "$EXTMIN", 10), "1e+20");
    EXPECT_EQ(HeaderValue(tags, "$EXTMAX", 30), "-1e+20");
}

// The extents and the view that other CAD programs open the drawing with, checked against the
// entities as read back from the file: the view is centred on them, as wide or as high as they
// are (whichever fills a 3:2 view first), plus a margin of 5%.
TEST(WriteDxf, HeaderExtentsAndActiveViewportFrameTheEntities) {
    struct Case {
        const char* shape;
        Point3 corner;  // a point opposite the polyline
    };
    // The two corners make a different side decide the view. Wide: 599.5 by 19.75, and 599.5 / 1.5
    // = 399.67 exceeds the height, so the view is 399.67 * 1.05 = 419.65 high. Tall: 39.5 by
    // 899.75, where the height wins and gives 944.7375.
    const Case cases[] = {{"wide", {512600, 4123020, 95.5}}, {"tall", {512040, 4123900, 95.5}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        DxfDrawing drawing;
        drawing.AddPoint(c.corner);
        drawing.AddLine({512010, 4123005, 101}, {512020, 4123015, 102.5});
        const double xy[] = {512000.5, 4123000.25, 512030, 4123010, 512015, 4123012};
        drawing.AddPolyline(xy);
        drawing.SetOpenElevation(120.25);
        // Called after the last entity, so that the view can frame them all.
        drawing.ZoomExtents();
        const auto tags = ReadTags(Write(drawing));

        // Starts inverted, so the first point included replaces both ends of each axis.
        double min[3] = {1e300, 1e300, 1e300}, max[3] = {-1e300, -1e300, -1e300};
        const auto include = [&](double x, double y, double z) {
            const double p[3] = {x, y, z};
            for (int k = 0; k < 3; ++k) {
                min[k] = std::min(min[k], p[k]);
                max[k] = std::max(max[k], p[k]);
            }
        };
        for (const auto& e : Entities(ReadObjects(tags))) {
            if (e.type == "POINT") {
                include(Number(e.Get(10)), Number(e.Get(20)), Number(e.Get(30)));
            } else if (e.type == "LINE") {
                include(Number(e.Get(10)), Number(e.Get(20)), Number(e.Get(30)));
                include(Number(e.Get(11)), Number(e.Get(21)), Number(e.Get(31)));
            } else if (e.type == "LWPOLYLINE") {
                const auto xs = e.All(10), ys = e.All(20);
                ASSERT_EQ(xs.size(), ys.size());
                for (size_t k = 0; k < xs.size(); ++k) {
                    // A flat polyline has one elevation, group 38, for all its vertices. Its
                    // 120.25 is the highest z in the drawing, so leaving it out would show in
                    // $EXTMAX.
                    include(Number(xs[k]), Number(ys[k]), Number(e.Get(38)));
                }
            } else {
                // Fails on a type the box doesn't cover, instead of comparing against extents that
                // are too small.
                ADD_FAILURE() << "unexpected entity " << e.type;
            }
        }
        const char* axes[] = {"10", "20", "30"};
        for (int k = 0; k < 3; ++k) {
            // Groups 10, 20 and 30 for x, y and z. Exact equality is right, since the coordinates
            // survive the text unchanged; the computed centre and height below get the few units
            // of rounding that EXPECT_DOUBLE_EQ allows.
            EXPECT_EQ(Number(HeaderValue(tags, "$EXTMIN", 10 * (k + 1))), min[k]) << axes[k];
            EXPECT_EQ(Number(HeaderValue(tags, "$EXTMAX", 10 * (k + 1))), max[k]) << axes[k];
        }
        const double width = max[0] - min[0], height = max[1] - min[1];
        int vports = 0;
        for (const auto& object : ReadObjects(tags)) {
            if (object.type != "VPORT") continue;
            ++vports;
            EXPECT_EQ(object.Get(2), "*ACTIVE");
            EXPECT_EQ(Number(object.Get(41)), 1.5);
            EXPECT_DOUBLE_EQ(Number(object.Get(12)), (min[0] + max[0]) / 2);
            EXPECT_DOUBLE_EQ(Number(object.Get(22)), (min[1] + max[1]) / 2);
            EXPECT_DOUBLE_EQ(Number(object.Get(40)), std::max(height, width / 1.5) * 1.05);
        }
        // Without the count, a file with no viewport would skip the checks in the loop and pass.
        EXPECT_EQ(vports, 1);
    }
}

// A control character becomes a caret and the character with bit 0x40 flipped: tab 0x09 gives
// "^I", 0x7F gives "^?". A caret of the text gets a blank after it, so it can't be read as such a
// pair. Beyond ASCII, valid UTF-8 becomes \U+ with four hex digits, which is why a code point
// above U+FFFF turns into FFFD. Bytes that aren't valid UTF-8 are escaped one by one.
TEST(AppendDxfString, ControlCharactersCaretAndBeyondAscii) {
    struct Case {
        // A std::string, so that the case with a nul inside can be given with its length; built
        // from the bare literal it would end at the nul.
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"5.00", "5.00"},
        {"", ""},
        {"a^b", "a^ b"},
        {"tab\there", "tab^Ihere"},
        {"two\nlines\r", "two^Jlines^M"},
        {std::string("nul\0x", 5), "nul^@x"},
        {"\x7f", "^?"},
        {"caf\xc3\xa9", "caf\\U+00E9"},                // é in UTF-8
        {"\xe2\x82\xac", "\\U+20AC"},                  // €
        {"\xf0\x9f\x98\x80", "\\U+FFFD"},              // beyond U+FFFF
        {"caf\xe9", "caf\\U+00E9"},                    // a lone Latin-1 byte
        {"\xc3", "\\U+00C3"},                          // a cut-off sequence
        {"\xc0\xaf", "\\U+00C0\\U+00AF"},              // an overlong form is not UTF-8
        {"\xed\xa0\x80", "\\U+00ED\\U+00A0\\U+0080"},  // nor is a surrogate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        std::string out;
        AppendDxfString(out, c.text);
        EXPECT_EQ(out, c.written);
    }
}

}  // namespace
}  // namespace morvex::cad
