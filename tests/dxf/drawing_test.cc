/*
 * Checks an in-memory DXF drawing by filling it through its Add calls, refining the entity added
 * last through its SetOpen calls, and reading it back with a Reader. That last entity stays open,
 * so a SetOpen call has to come after the Add it belongs to and before the next one. Expected
 * values are kept beside the drawing and compared exactly where no arithmetic is involved. The
 * tests also cover reading by stretches, the layer table, refused input, extents and zooming.
 */
#include "cad/dxf/drawing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "dxf/dxf_test_support.h"
#include "support/error_of.h"
#include "util/error.h"

namespace morvex::cad {
namespace {

using testing::ErrorOf;
// The views point into the drawing's own storage instead of holding copies of the coordinates, so
// the drawing must outlive the returned vector. They stay usable after the reader here is gone.
std::vector<DxfEntityView> ReadAll(const DxfDrawing& drawing) {
    std::vector<DxfEntityView> entities;
    DxfDrawing::Reader reader(drawing);
    DxfEntityView entity;
    while (reader.Next(entity)) entities.push_back(entity);
    return entities;
}

// What was asked of one entity, kept beside the drawing to compare with what it reads back.
struct Asked {
    // Has no default, so whoever fills an Asked must set it before it is compared.
    DxfEntityKind kind;
    std::string layer;
    // A point's position, a line's start or a text's insertion point.
    Point3 first{};
    // A line's end or a text's alignment point; for the other kinds it is not compared.
    Point3 second{};
    // Vertices of both polyline kinds as x, y, x, y, so vertex k is at 2k and 2k + 1.
    std::vector<double> xy;
    // For flat polylines, one value for the whole line. Zero is also what is expected when no
    // elevation was set.
    double elevation = 0.0;
    std::vector<double> z;  // 3-D polylines
    bool closed = false;
    std::string text;
    double height = 0.0;
    double rotation = 0.0;
    int16_t alignment = 0;
};

// A failed ASSERT returns from this function only, and the calling test carries on. The two size
// checks come first because the loop indexes both vectors by the same i.
void ExpectSame(const DxfDrawing& drawing, const std::vector<Asked>& asked) {
    const auto entities = ReadAll(drawing);
    ASSERT_EQ(entities.size(), asked.size());
    ASSERT_EQ(drawing.EntityCount(), static_cast<int64_t>(asked.size()));
    for (size_t i = 0; i < asked.size(); ++i) {
        SCOPED_TRACE("entity " + std::to_string(i));
        const DxfEntityView& e = entities[i];
        const Asked& a = asked[i];
        // Asserted, not merely expected: the switch below picks the fields to compare by kind, and
        // they would mean nothing for an entity of another kind.
        ASSERT_EQ(e.kind, a.kind);
        // Compared by name, because the index in the view depends on the order in which the random
        // layers first came into the table.
        EXPECT_EQ(drawing.Layers()[e.layer].name, a.layer);
        switch (a.kind) {
            case DxfEntityKind::kPoint:
                // Exact equality is right here: coordinates are stored and returned without
                // arithmetic, so no tolerance is needed.
                EXPECT_EQ(e.first, a.first);
                break;
            case DxfEntityKind::kLine:
                EXPECT_EQ(e.first, a.first);
                EXPECT_EQ(e.second, a.second);
                break;
            case DxfEntityKind::kPolyline:
                // Copied into a vector so that the comparison is by content and a mismatch prints
                // the values.
                EXPECT_EQ(std::vector<double>(e.xy.begin(), e.xy.end()), a.xy);
                EXPECT_EQ(e.elevation, a.elevation);
                EXPECT_TRUE(e.z.empty());
                break;
            case DxfEntityKind::kPolyline3D:
                EXPECT_EQ(std::vector<double>(e.xy.begin(), e.xy.end()), a.xy);
                EXPECT_EQ(std::vector<double>(e.z.begin(), e.z.end()), a.z);
                EXPECT_EQ(e.closed, a.closed);
                // The heights of a 3-D polyline are in z, one per vertex, so the shared elevation
                // must read as zero.
                EXPECT_EQ(e.elevation, 0.0);
                break;
            case DxfEntityKind::kText:
                EXPECT_EQ(e.text, a.text);
                EXPECT_EQ(e.first, a.first);
                EXPECT_EQ(e.second, a.second);
                EXPECT_EQ(e.height, a.height);
                EXPECT_EQ(e.rotation, a.rotation);
                EXPECT_EQ(e.alignment, a.alignment);
                break;
        }
    }
}

// Random entities of every kind, with random optional properties, through several blocks and
// with polylines larger than a block; read back in order after every stage, with the entity
// added last still open.
TEST(DxfDrawing, ReadsBackEveryEntityAsAddedAcrossBlocks) {
    // The fixed seed makes the sequence repeat from run to run, so a failure at "entity N" can be
    // reproduced.
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(-1e6, 1e6);
    std::uniform_int_distribution<int> pick(0, 99);
    DxfDrawing drawing;
    std::vector<Asked> asked;
    // Layer "0" is in the table from the start; the others come in the first time SetOpenLayer
    // names them.
    const char* layers[] = {"0", "POINT", "POINT_ELEV", "MAJOR_CONTOUR", "CONTOUR_TEXT"};
    for (int i = 0; i < 60000; ++i) {
        Asked a;
        // The roll gives about 35% points, 10% lines, 2% flat polylines, 3% 3-D polylines and 50%
        // texts.
        const int roll = pick(rng);
        a.layer = layers[pick(rng) % 5];
        if (roll < 35) {
            a.kind = DxfEntityKind::kPoint;
            a.first = {u(rng), u(rng), u(rng)};
            drawing.AddPoint(a.first);
        } else if (roll < 45) {
            a.kind = DxfEntityKind::kLine;
            a.first = {u(rng), u(rng), 0.0};
            a.second = {u(rng), u(rng), -0.0};
            drawing.AddLine(a.first, a.second);
        } else if (roll < 47) {
            a.kind = DxfEntityKind::kPolyline;
            // Now and then one far larger than a block.
            const size_t n = (i % 997 == 0) ? 100000 : 2 + pick(rng);
            // Two doubles per vertex, so the large case of 100000 vertices is 200000 doubles, or
            // 1.6 MB in one record.
            for (size_t k = 0; k < 2 * n; ++k) a.xy.push_back(u(rng));
            drawing.AddPolyline(a.xy);
            // About one in five keeps the elevation it was added with, which covers the default of
            // 0.
            if (pick(rng) < 80) {
                a.elevation = u(rng);
                drawing.SetOpenElevation(a.elevation);
            }
        } else if (roll < 50) {
            a.kind = DxfEntityKind::kPolyline3D;
            // Now and then one far larger than a block.
            const size_t n = (i % 991 == 0) ? 60000 : 2 + pick(rng);
            std::vector<double> xyz;
            for (size_t k = 0; k < n; ++k) {
                a.xy.push_back(u(rng));
                a.xy.push_back(u(rng));
                a.z.push_back(u(rng));
                // The Add call takes x, y, z in turn, while the reader gives xy and z apart. For k
                // = 1 this takes xy[2], xy[3] and z[1], which were pushed just above.
                xyz.insert(xyz.end(), {a.xy[2 * k], a.xy[2 * k + 1], a.z[k]});
            }
            drawing.AddPolyline3D(xyz);
            // Closed, closed and opened again, or left open.
            const int closing = pick(rng);
            // A value of 10 closes and reopens, 40 closes, and 80 makes neither call; only the
            // middle range, 20 to 59, should read back as closed.
            if (closing < 60) drawing.SetOpenClosed(true);
            if (closing < 20) drawing.SetOpenClosed(false);
            a.closed = closing >= 20 && closing < 60;
        } else {
            a.kind = DxfEntityKind::kText;
            a.first = {u(rng), u(rng), u(rng)};
            // Until an alignment point is set, a text is expected to report its insertion point as
            // the second point.
            a.second = a.first;
            a.height = 1.5;
            // Empty, short and long texts, with bytes of every value.
            const int length = pick(rng) < 5 ? 0 : pick(rng) < 95 ? pick(rng) % 9 : 300;
            // Zero is among the values, so the text has to be kept by its length and not up to a
            // terminating zero.
            for (int k = 0; k < length; ++k) a.text.push_back(static_cast<char>(pick(rng) * 2));
            drawing.AddText(a.text, a.first, a.height);
            if (pick(rng) < 50) {
                // The remainder is 0 to 14, exactly the range SetOpenAlignment accepts.
                a.alignment = static_cast<int16_t>(pick(rng) % 15);
                drawing.SetOpenAlignment(a.alignment);
            }
            if (pick(rng) < 50) {
                // Either the insertion point itself or another one.
                a.second = pick(rng) < 50 ? a.first : Point3{u(rng), u(rng), u(rng)};
                drawing.SetOpenAlignmentPoint(a.second);
            }
            if (pick(rng) < 50) {
                // Dividing by 1e6 brings the value into -1 to 1. The negative zero compares equal
                // to 0.0, so its sign is not checked on reading back.
                a.rotation = pick(rng) < 10 ? -0.0 : u(rng) / 1e6;
                drawing.SetOpenRotation(a.rotation);
            }
        }
        // Entities on another layer must be moved there. For those on "0" the call is made half
        // the time, so the default layer is covered as well as naming it outright.
        if (a.layer != "0" || pick(rng) < 50) drawing.SetOpenLayer(a.layer);
        // The entry is moved from here, so nothing below may use it; the check works on the
        // vector.
        asked.push_back(std::move(a));
        // Checks after 1, 778 and 60000 entities. It runs before the next Add, so the last entity
        // is still open when it is read.
        if (i == 0 || i == 777 || i == 59999) ExpectSame(drawing, asked);
    }
    // At least 3 MiB in use shows that the run was large enough to fill several blocks.
    EXPECT_GT(drawing.StorageBytes(), size_t{3} << 20);
}

// Read stretch by stretch, the entities are the whole drawing's, in order; each stretch starts
// where the one before ends, knows the objects of the entities before it, holds about a
// stretch of storage, and a large record or the open entity is alone in its own.
TEST(DxfDrawing, StretchesReadBackTheWholeDrawingInOrder) {
    struct Case {
        const char* name;
        DxfDrawing drawing;
    };
    Case cases[] = {{"empty", DxfDrawing()},
                    {"one entity, open", testing::MixedDrawing(1, 1)},
                    {"mixed", testing::MixedDrawing(2, 30000)},
                    {"mixed, long polyline last", testing::MixedDrawing(3, 20000, true)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto whole = ReadAll(c.drawing);
        const auto stretches = c.drawing.Stretches();
        std::vector<DxfEntityView> pieced;
        // Running totals of entities and objects read so far, which are what the next stretch must
        // give as its own start. After a first stretch of 120 entities, the second must have first
        // equal to 120.
        int64_t next = 0;
        int64_t objects = 0;
        for (const auto& stretch : stretches) {
            EXPECT_EQ(stretch.first, next);
            EXPECT_EQ(stretch.objects, objects);
            // Together with the total checked after the loop, this means an empty drawing gives no
            // stretches at all.
            EXPECT_GT(stretch.count, 0);
            next = stretch.first + stretch.count;
            // Limited to one stretch, the reader has to stop by itself at its end; n below would
            // exceed the count if it ran on into the next.
            DxfDrawing::Reader reader(c.drawing, stretch);
            DxfEntityView entity;
            int64_t n = 0;
            size_t record_bytes = 0;
            while (reader.Next(entity)) {
                pieced.push_back(entity);
                ++n;
                objects += DxfDrawing::ObjectsOf(entity);
                // A rough size: 48 bytes per record, 8 per coordinate and 1 per text byte. A flat
                // polyline of 10 vertices counts as 48 + 20 * 8 = 208.
                record_bytes +=
                    48 + entity.xy.size() * 8 + entity.z.size() * 8 + entity.text.size();
            }
            EXPECT_EQ(n, stretch.count);
            // A stretch of many entities stays near its size; the bound is loose in the
            // estimate of a record's bytes.
            if (stretch.count > 1) {
                EXPECT_LT(record_bytes, 3 * DxfDrawing::kStretchBytes);
            }
        }
        EXPECT_EQ(next, c.drawing.EntityCount());
        EXPECT_EQ(objects, c.drawing.ObjectCount());
        if (c.drawing.EntityCount() > 0) {
            // The guard is needed because back() on an empty vector is undefined.
            EXPECT_EQ(stretches.back().count, 1);
        }
        if (c.drawing.EntityCount() > 10000) {
            // Without this, a drawing returned as a few huge stretches could go unnoticed.
            EXPECT_GT(stretches.size(), 10u);
        }
        ASSERT_EQ(pieced.size(), whole.size());
        for (size_t i = 0; i < whole.size(); ++i) {
            ASSERT_EQ(pieced[i].kind, whole[i].kind) << i;
            ASSERT_EQ(pieced[i].first, whole[i].first) << i;
            // Compares addresses, not values: both ways of reading must point at the same stored
            // coordinates, with no copy made for a stretch.
            ASSERT_EQ(pieced[i].xy.data(), whole[i].xy.data()) << i;
            ASSERT_EQ(pieced[i].text, whole[i].text) << i;
        }
    }
}

TEST(DxfDrawing, LayerNamesIgnoreCaseAndKeepTheirFirstSpelling) {
    DxfDrawing drawing;
    // A new drawing already has layer "0" with colour 7, and that does not count as a change.
    ASSERT_EQ(drawing.Layers().size(), 1u);
    EXPECT_EQ(drawing.Layers()[0].name, "0");
    EXPECT_EQ(drawing.Layers()[0].color, 7);
    EXPECT_FALSE(drawing.Touched());

    const int contour = drawing.AddLayer("Contour_Text");
    EXPECT_TRUE(drawing.Touched());
    EXPECT_EQ(drawing.AddLayer("CONTOUR_TEXT"), contour);
    EXPECT_EQ(drawing.FindLayer("contour_text"), contour);
    // The name is a prefix of a stored one, but a lookup matches whole names. -1 means the layer
    // is absent.
    EXPECT_EQ(drawing.FindLayer("CONTOUR"), -1);
    EXPECT_EQ(drawing.Layers()[contour].name, "Contour_Text");
    EXPECT_EQ(drawing.Layers()[contour].color, 7);
    drawing.SetLayerColor(contour, 5);
    EXPECT_EQ(drawing.Layers()[contour].color, 5);

    // An entity moved to a layer the table lacks brings that layer in, with colour 7.
    drawing.AddLine({0, 0, 0}, {1, 1, 0});
    drawing.SetOpenLayer("TIN");
    drawing.AddPoint({0, 0, 0});
    // Differs from "TIN" only in case, so it must find index 2 again and leave the table at three
    // layers.
    drawing.SetOpenLayer("tin");
    ASSERT_EQ(drawing.Layers().size(), 3u);
    EXPECT_EQ(drawing.Layers()[2].name, "TIN");
    EXPECT_EQ(drawing.Layers()[2].color, 7);
    const auto entities = ReadAll(drawing);
    EXPECT_EQ(entities[0].layer, 2);
    EXPECT_EQ(entities[1].layer, 2);
}

// The flag stays set once something changes, so each case starts from a fresh drawing; otherwise
// the first change would hide a missing one later.
TEST(DxfDrawing, TouchedByAnyChange) {
    {
        DxfDrawing drawing;
        drawing.SetLayerColor(0, 3);
        EXPECT_TRUE(drawing.Touched());
    }
    {
        DxfDrawing drawing;
        drawing.AddPoint({1, 2, 3});
        EXPECT_TRUE(drawing.Touched());
    }
    {
        DxfDrawing drawing;
        drawing.AddLayer("0");  // already there
        EXPECT_FALSE(drawing.Touched());
    }
}

// Each call must be refused with its exact message and leave the drawing as it was. The cases
// share one drawing, so something stored by a refused call would show in the count after the loop.
TEST(DxfDrawing, RefusesWhatNoDrawingCanHold) {
    DxfDrawing drawing;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Used twice: an odd count for a flat polyline, and a single vertex for a 3-D one.
    const std::vector<double> three = {1, 2, 3};
    const std::vector<double> one_vertex = {1, 2};
    const std::vector<double> with_inf = {0, 0, inf, 1};
    const std::vector<double> five = {1, 2, 3, 4, 5};
    const std::vector<double> nan_z = {0, 0, 0, 1, 1, nan};
    struct Case {
        const char* what;
        // The lambdas capture by reference, so the drawing and the vectors above must outlive the
        // table.
        std::function<void()> call;
        std::string message;
    };
    const Case cases[] = {
        {"nan point",
         [&] {
             drawing.AddPoint({1, nan, 3});
         },
         "point (1, nan, 3) is not a finite point"},
        {"infinite line end",
         [&] {
             // The start is finite, so the message has to name the end.
             drawing.AddLine({0, 0, 0}, {inf, 0, 0});
         },
         "line end (inf, 0, 0) is not a finite point"},
        {"odd coordinates", [&] { drawing.AddPolyline(three); },
         "a polyline needs an even number of at least 4 coordinates, not 3"},
        {"one vertex", [&] { drawing.AddPolyline(one_vertex); },
         "a polyline needs an even number of at least 4 coordinates, not 2"},
        {"infinite vertex", [&] { drawing.AddPolyline(with_inf); },
         "polyline coordinate inf is not a finite number"},
        {"3-D, not whole vertices", [&] { drawing.AddPolyline3D(five); },
         "a 3-D polyline needs a multiple of 3 of at least 6 coordinates, not 5"},
        {"3-D, one vertex", [&] { drawing.AddPolyline3D(three); },
         "a 3-D polyline needs a multiple of 3 of at least 6 coordinates, not 3"},
        {"3-D, nan elevation", [&] { drawing.AddPolyline3D(nan_z); },
         "3-D polyline coordinate nan is not a finite number"},
        {"zero height",
         [&] {
             drawing.AddText("1.00", {0, 0, 0}, 0.0);
         },
         "text height 0 must be greater than 0"},
        {"nan height",
         [&] {
             // NaN compares false with everything, so a test for "height <= 0" would let it
             // through; the rule has to be "not greater than 0".
             drawing.AddText("1.00", {0, 0, 0}, nan);
         },
         "text height nan must be greater than 0"},
        {"layer with a slash", [&] { drawing.AddLayer("A/B"); }, "layer name \"A/B\" is not valid"},
        {"empty layer name", [&] { drawing.AddLayer(""); }, "layer name \"\" is not valid"},
        {"layer with a newline", [&] { drawing.AddLayer("A\nB"); },
         "layer name \"A\nB\" is not valid"},
        {"colour 0", [&] { drawing.SetLayerColor(0, 0); },
         "colour index 0 of layer \"0\" is not 1 to 255"},
        {"colour 256", [&] { drawing.SetLayerColor(0, 256); },
         "colour index 256 of layer \"0\" is not 1 to 255"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ErrorOf(c.call), c.message);
    }
    EXPECT_EQ(drawing.EntityCount(), 0);

    // The SetOpen calls below need an open text, so one valid text is added once the refused cases
    // are done.
    drawing.AddText("1.00", {0, 0, 0}, 1.0);
    // 15 and -1 are the nearest values outside the range on either side.
    EXPECT_EQ(ErrorOf([&] { drawing.SetOpenAlignment(15); }), "text alignment 15 is not 0 to 14");
    EXPECT_EQ(ErrorOf([&] { drawing.SetOpenAlignment(-1); }), "text alignment -1 is not 0 to 14");
    EXPECT_EQ(ErrorOf([&] { drawing.SetOpenRotation(inf); }),
              "text rotation inf is not a finite number");
    EXPECT_EQ(ErrorOf([&] { drawing.SetOpenLayer("BAD?"); }), "layer name \"BAD?\" is not valid");
    // The text keeps what it had.
    const auto entities = ReadAll(drawing);
    ASSERT_EQ(entities.size(), 1u);
    EXPECT_EQ(entities[0].alignment, 0);
    EXPECT_EQ(entities[0].layer, 0);
}

TEST(DxfDrawing, LayerTableStopsAt65535Layers) {
    DxfDrawing drawing;
    // Starts at 1 because layer "0" takes the first place. This adds 65534 layers for a total of
    // 65535, and puts "L" plus i at index i.
    for (int i = 1; i < 65535; ++i) drawing.AddLayer("L" + std::to_string(i));
    EXPECT_EQ(drawing.Layers().size(), 65535u);
    EXPECT_EQ(ErrorOf([&] { drawing.AddLayer("ONE_MORE"); }),
              "cannot add layer \"ONE_MORE\": the layer table is full");
    // The last layer is still reachable through an entity's 16-bit index.
    drawing.AddPoint({0, 0, 0});
    drawing.SetOpenLayer("L65534");
    EXPECT_EQ(ReadAll(drawing)[0].layer, 65534);
}

TEST(DxfDrawing, ExtentsCoverPointsLinesVerticesAtTheirElevationAndTextBoxes) {
    DxfDrawing drawing;
    // With no entities there is no meaningful minimum or maximum, so the result carries an empty
    // flag that callers must look at first.
    EXPECT_TRUE(drawing.ComputeExtents().empty);
    drawing.ZoomExtents();  // nothing to frame: the view stays
    EXPECT_EQ(drawing.View().height, DxfView{}.height);

    drawing.AddPoint({10, 20, 5});
    drawing.AddLine({0, 30, 0}, {12, 25, 0});
    const std::vector<double> xy = {11, 19, 14, 22};
    drawing.AddPolyline(xy);
    // Set after the Add: the extents must see the elevation, not the 0 it started with.
    drawing.SetOpenElevation(-7.5);
    DxfExtents extents = drawing.ComputeExtents();
    // The line gives x = 0, the polyline y = 19 and its elevation z = -7.5. The upper corner takes
    // x = 14 from the polyline, y = 30 from the line and z = 5 from the point.
    EXPECT_EQ(extents.min, (Point3{0, 19, -7.5}));
    EXPECT_EQ(extents.max, (Point3{14, 30, 5}));

    // A left-aligned unrotated text: 4 characters of height 2 reach 4 * 0.7 * 2 = 5.6 to the
    // right of the insertion point and 2 above it.
    drawing.AddText("5.60", {20, 40, 9}, 2.0);
    extents = drawing.ComputeExtents();
    // 20 + 5.6 is rounded on the way, so this allows a few units in the last place, while the
    // whole numbers below are compared exactly.
    EXPECT_DOUBLE_EQ(extents.max[0], 25.6);
    EXPECT_EQ(extents.max[1], 42);
    EXPECT_EQ(extents.max[2], 9);

    // Middle-centred on its alignment point and turned a quarter: the box stands upright.
    drawing.AddText("5.60", {0, 0, 0}, 2.0);
    drawing.SetOpenAlignment(10);
    drawing.SetOpenAlignmentPoint({-10, 0, 0});
    drawing.SetOpenRotation(std::numbers::pi / 2);
    extents = drawing.ComputeExtents();
    // The 5.6 by 2 box is centred on (-10, 0). Turned a quarter, it is 2 wide and 5.6 high, so it
    // starts at x = -10 - 1 and y = 0 - 2.8. The tolerance is there because the cosine of the
    // rounded angle is not exactly 0.
    EXPECT_NEAR(extents.min[0], -11, 1e-12);
    EXPECT_NEAR(extents.min[1], -2.8, 1e-12);

    // A 3-D polyline: each vertex at its own elevation.
    const std::vector<double> xyz = {30, 1, 120, 31, -50, -20};
    drawing.AddPolyline3D(xyz);
    extents = drawing.ComputeExtents();
    // The second vertex is (31, -50, -20) and gives the lowest y and z; the first, (30, 1, 120),
    // gives the highest z.
    EXPECT_EQ(extents.min[1], -50);
    EXPECT_EQ(extents.min[2], -20);
    EXPECT_EQ(extents.max[0], 31);
    EXPECT_EQ(extents.max[2], 120);

    drawing.ZoomExtents();
    const DxfView& view = drawing.View();
    // By now x runs from -11 to 31 and y from -50 to 42, so the centre is (10, -4) and the view
    // must be at least 92 high.
    EXPECT_DOUBLE_EQ(view.center_x, (extents.min[0] + extents.max[0]) / 2);
    EXPECT_DOUBLE_EQ(view.center_y, (extents.min[1] + extents.max[1]) / 2);
    // Tall enough for the height and, at the view's aspect, for the width.
    EXPECT_GE(view.height, extents.max[1] - extents.min[1]);
    EXPECT_GE(view.height * DxfDrawing::kViewAspect, extents.max[0] - extents.min[0]);
}

// One point has extents of zero width and height. A view scaled from them alone would have height
// 0, so the zoom must supply a positive height of its own.
TEST(DxfDrawing, ZoomOnASinglePointGivesAUsableView) {
    DxfDrawing drawing;
    drawing.AddPoint({512000, 4123000, 100});
    drawing.ZoomExtents();
    EXPECT_EQ(drawing.View().center_x, 512000);
    EXPECT_EQ(drawing.View().center_y, 4123000);
    EXPECT_GT(drawing.View().height, 0);
}

}  // namespace
}  // namespace morvex::cad
