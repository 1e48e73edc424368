// DXF files opened by an independent reader: tests/dxf/check_dxf.py runs Debian's
// python3-ezdxf over each file (its audit must find neither errors nor fixes) and compares the
// layers and entities it reads with what was asked of the drawing. What was asked is taken from
// the recording backend: the same run, or the same calls, made once against it and once against
// the DXF application. Skipped when no python3 with ezdxf is installed.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "cad/connect_cad.h"
#include "cad/draw.h"
#include "cad/dxf/dxf_automation.h"
#include "cad/recording.h"
#include "dxf/dxf_test_support.h"
#include "run/generate_run.h"
#include "run/session.h"
#include "support/ezdxf_python.h"
#include "support/recording_ui.h"
#include "support/synthetic.h"
#include "util/numbers.h"

namespace morvex {
namespace {

using testing::CheckDxfWithEzdxf;
using testing::EzdxfCheck;
using testing::PythonWithEzdxf;
using testing::ReadFile;
using testing::ScratchFolder;
using testing::WriteFile;

// Calls made on a drawing reach the checker by two ways: RecordingSystem keeps them for
// ExpectedJson to write as a list, and DxfAutomationSystem saves them as a DXF file.
// CheckDxfWithEzdxf then reads both, and status 0 means that they agree. The drawing must be
// complete before RunEnded, since the file is read right after it. The tests open with this macro;
// GTEST_SKIP returns from the function it is expanded in, so it belongs in the test body itself
// and not in a helper.
#define SKIP_WITHOUT_EZDXF()                                                      \
    if (PythonWithEzdxf().empty()) {                                              \
        GTEST_SKIP() << "python3 with ezdxf (Debian's python3-ezdxf) is missing"; \
    }

void AppendJsonString(std::string& out, const std::string& text) {
    out += '"';
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // Six characters and the terminating zero need 7 of the 8 bytes.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out += c;
        }
    }
    out += '"';
}

// Writes one flat array without grouping it into points: {0, 0, 3, 4} becomes [0,0,3,4], and n = 0
// gives []. How many numbers make a vertex follows from the key the caller wrote before it.
void AppendJsonNumbers(std::string& out, const double* values, size_t n) {
    out += '[';
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        AppendShortest(out, values[i]);
    }
    out += ']';
}

// The expected list from what the recording backend holds: its layers, every layer an entity
// was moved to that the table lacked (which the DXF drawing adds with colour 7), and the
// entities in order.
std::string ExpectedJson(const cad::RecordingSystem& recording) {
    std::map<std::string, int> layers;
    for (const auto& layer : recording.Layers()) layers[layer.name] = layer.color;
    // emplace leaves a name that is already there alone, so the colour from the layer table wins
    // over 7. The loop over the table must therefore come first.
    for (const auto& entity : recording.Entities()) layers.emplace(entity.layer, 7);
    // Layer "0" is in a DXF drawing without being asked for, so it is dropped from the list,
    // whichever of the two loops put it there.
    layers.erase("0");

    std::string json = "{\"layers\":{";
    bool first = true;
    for (const auto& [name, color] : layers) {
        if (!first) json += ',';
        first = false;
        AppendJsonString(json, name);
        json += ':';
        AppendInteger(json, color);
    }
    json += "},\"entities\":[";
    first = true;
    for (const auto& e : recording.Entities()) {
        if (!first) json += ",\n";
        first = false;
        json += "{\"layer\":";
        AppendJsonString(json, e.layer);
        // The layout of coords depends on the kind: x, y, z for a point and a text, six numbers
        // for a line, x, y pairs for a light-weight polyline, and x, y, z triples for a 3-D one. A
        // new kind needs its own case here, or its entry would carry nothing but the layer.
        switch (e.kind) {
            case cad::EntityKind::kPoint:
                json += ",\"kind\":\"POINT\",\"point\":";
                AppendJsonNumbers(json, e.coords.data(), 3);
                break;
            case cad::EntityKind::kLine:
                json += ",\"kind\":\"LINE\",\"start\":";
                AppendJsonNumbers(json, e.coords.data(), 3);
                json += ",\"end\":";
                AppendJsonNumbers(json, e.coords.data() + 3, 3);
                break;
            case cad::EntityKind::kPolyline:
                json += ",\"kind\":\"LWPOLYLINE\",\"xy\":";
                AppendJsonNumbers(json, e.coords.data(), e.coords.size());
                json += ",\"elevation\":";
                // The pairs carry no height, so the one elevation of the whole polyline goes
                // beside them; one that was never set counts as 0.
                AppendShortest(json, e.elevation.value_or(0.0));
                break;
            case cad::EntityKind::kPolyline3D:
                json += ",\"kind\":\"POLYLINE\",\"xyz\":";
                AppendJsonNumbers(json, e.coords.data(), e.coords.size());
                json += e.closed ? ",\"closed\":true" : ",\"closed\":false";
                break;
            case cad::EntityKind::kText: {
                json += ",\"kind\":\"TEXT\",\"text\":";
                AppendJsonString(json, e.text);
                json += ",\"insertion\":";
                AppendJsonNumbers(json, e.coords.data(), 3);
                json += ",\"height\":";
                AppendShortest(json, e.height);
                json += ",\"rotation\":";
                AppendShortest(json, e.rotation.value_or(0.0));
                json += ",\"alignment\":";
                AppendInteger(json, e.alignment.value_or(0));
                const cad::Point3 insertion{e.coords[0], e.coords[1], e.coords[2]};
                // A text whose alignment point was never set is expected to have it at its
                // insertion point.
                const cad::Point3 at = e.alignment_point.value_or(insertion);
                json += ",\"alignment_point\":";
                AppendJsonNumbers(json, at.data(), 3);
                break;
            }
        }
        json += '}';
    }
    json += "]}\n";
    return json;
}

// A run of the batch tool's kind against `system`.
RunOutcome RunOnce(cad::AutomationSystem& system, const RunInputs& inputs, bool end_labels) {
    // A fresh session for each call, so nothing the recorded run leaves in its session can change
    // the DXF run that follows.
    Session session;
    session.EndLabels = end_labels;
    testing::RecordingUi ui;
    return GenerateRun(session, inputs, ui, system);
}

// The same run against the recording backend and the DXF application; returns the paths of
// the DXF file and of the expected list beside it.
std::pair<std::string, std::string> RunBoth(const ScratchFolder& folder, RunInputs inputs,
                                            bool end_labels, const std::string& name) {
    cad::RecordingSystem recording;
    recording.AnswerCreate("AutoCAD.Application");
    // Set before both runs, so that they get identical inputs. `inputs` is a copy, and the
    // caller's own stays without the path.
    inputs.output_path = folder.File(name + ".dxf");
    EXPECT_EQ(RunOnce(recording, inputs, end_labels), RunOutcome::kFinished);
    cad::DxfAutomationSystem dxf;
    EXPECT_EQ(RunOnce(dxf, inputs, end_labels), RunOutcome::kFinished);
    const std::string expected = folder.File(name + ".json");
    WriteFile(expected, ExpectedJson(recording));
    return {inputs.output_path, expected};
}

TEST(EzdxfCheck, TheSampleRunReadsBackAsRecordedWithTinAndEndLabels) {
    SKIP_WITHOUT_EZDXF();
    ScratchFolder folder;
    RunInputs inputs;
    inputs.csv_path = MORVEX_SAMPLE;
    inputs.tin_checked = true;
    const auto [dxf, expected] = RunBoth(folder, inputs, true, "sample");
    const EzdxfCheck result = CheckDxfWithEzdxf(dxf, expected);
    EXPECT_EQ(result.status, 0) << result.output;
    // Every kind of entity is in the file.
    const std::string text = ReadFile(dxf);
    // The pattern takes in the group code line before the name and the line breaks around it.
    // Without them "LINE" would also be found inside "LWPOLYLINE", and a layer name could pass for
    // an entity type.
    for (const char* kind : {"\nPOINT\n", "\nTEXT\n", "\nLINE\n", "\nLWPOLYLINE\n"}) {
        EXPECT_NE(text.find(std::string("  0") + kind), std::string::npos) << kind;
    }
}

// A 10^5-point survey makes more than 65,535 objects; so does this one.
TEST(EzdxfCheck, ARunOfMoreThan65535ObjectsReadsBackAsRecorded) {
    SKIP_WITHOUT_EZDXF();
    ScratchFolder folder;
    // 34,000 points alone stay below 65,535; what the run draws for them must carry the file past
    // it, which the count at the end of the test proves. 65,535 is FFFF, the last handle of four
    // hexadecimal digits.
    WriteFile(folder.File("big.csv"),
              testing::CsvOf(testing::UniformPoints(34000, 21, 512000.0, 4123000.0, 600.0, 600.0)));
    RunInputs inputs;
    inputs.csv_path = folder.File("big.csv");
    inputs.interval_text = "2";
    inputs.major_text = "10";
    const auto [dxf, expected] = RunBoth(folder, inputs, false, "big");
    const EzdxfCheck result = CheckDxfWithEzdxf(dxf, expected);
    EXPECT_EQ(result.status, 0) << result.output;
    // The checker's summary counts the objects.
    const size_t at = result.output.find(": ");
    // Must stop the test here: npos + 2 wraps round to 1, and the next line would read a number
    // from the wrong place. stol stops by itself at the first character after the digits.
    ASSERT_NE(at, std::string::npos) << result.output;
    EXPECT_GT(std::stol(result.output.substr(at + 2)), 65535) << result.output;
}

// Texts and layers a run never makes: every alignment code, rotations of both signs, caret
// and non-ASCII characters, a layer only an entity names, a layer with no entity.
TEST(EzdxfCheck, UnusualTextsAndLayersReadBackAsAsked) {
    SKIP_WITHOUT_EZDXF();
    ScratchFolder folder;
    auto draw = [](cad::Document& document) {
        document.Layers().Add("EMPTY").SetColor(200);
        document.Layers().Add("NOTES").SetColor(1);
        const char* texts[] = {"5.00", "", "a^b", "tab\tstop", "caf\xc3\xa9 \xe2\x82\xac 10%"};
        // Fifteen codes over five strings, so each string is drawn three times, with a different
        // alignment each time.
        for (int16_t alignment = 0; alignment <= 14; ++alignment) {
            const double z = alignment * 0.5;
            auto& text = document.GetModelSpace().AddText(texts[alignment % 5],
                                                          {alignment * 3.0, 1.0, z}, 0.75);
            text.SetAlignment(alignment);
            text.SetTextAlignmentPoint({alignment * 3.0 + 0.5, 1.25, z});
            // Runs from -2.8 at code 0 to 2.8 at code 14, with exactly 0 at code 7.
            text.SetRotation((alignment - 7) * 0.4);
            // "Extra Layer" is never added to the table, so ExpectedJson lists it with colour 7.
            text.SetLayer(alignment % 2 ? "NOTES" : "Extra Layer");
            text.Update();
        }
        const std::vector<double> loop = {0, 0, 4, 0, 4, 4, 0, 0};
        auto& polyline = document.GetModelSpace().AddLightWeightPolyline(loop);
        polyline.SetElevation(-2.25);
        polyline.SetLayer("NOTES");
        // Very small, very large and not exactly representable in binary: the numbers must survive
        // being written as text and read again. The point is not moved to a layer.
        document.GetModelSpace().AddPoint({1e-9, -1e9, 0.1});
    };
    cad::RecordingSystem recording;
    recording.AnswerCreate("AutoCAD.Application");
    draw(*recording.Create("AutoCAD.Application")->ActiveDocument());
    cad::DxfAutomationSystem system;
    const auto app = system.Create("AutoCAD.Application");
    draw(*app->ActiveDocument());
    app->ZoomExtents();
    // notes.csv is never created; its name only decides where the drawing goes, and it is read
    // back below from notes.dxf in the same folder.
    app->RunEnded({folder.File("notes.csv"), "", false});
    WriteFile(folder.File("notes.json"), ExpectedJson(recording));
    const EzdxfCheck result =
        CheckDxfWithEzdxf(folder.File("notes.dxf"), folder.File("notes.json"));
    EXPECT_EQ(result.status, 0) << result.output;
}

// Strings as the run draws them: the layer table with BREAKLINE, then an open breakline, a
// closed boundary and a closed hole of more vertices than the writer formats in one part.
TEST(EzdxfCheck, StringsReadBackAsThreeDPolylinesOnTheirLayers) {
    SKIP_WITHOUT_EZDXF();
    ScratchFolder folder;
    std::vector<PointXYZ> xyz = {{512000, 4123000, 100.5},
                                 {512010, 4123000, 101.25},
                                 {512010, 4123010, 99.75},
                                 {512000, 4123010, 100}};
    PointString hole{CodeKind::kHole, "HOLE", {}, true};
    for (int k = 0; k < 5000; ++k) {
        const double angle = k * (2.0 * std::numbers::pi / 5000.0);
        xyz.push_back({512005 + 2 * std::cos(angle), 4123005 + 2 * std::sin(angle), 98 + k * 1e-3});
        // Taken after the push, so the numbers count from 1, like those in the strings below: the
        // first hole vertex is the fifth point and gets 5, the last gets 5004.
        hole.Points.push_back(static_cast<int32_t>(xyz.size()));
    }
    PointStore points;
    testing::FillStore(points, xyz);
    const std::vector<PointString> strings = {
        {CodeKind::kBreakline, "KERB1", {1, 2, 3}, false},
        {CodeKind::kBoundary, "BDY", {4, 3, 2, 1}, true},
        hole,
    };
    const auto draw = [&](cad::Document& document) {
        // No contours are passed, so this call only makes the layers. It comes before DrawStrings,
        // which draws on them.
        cad::DrawContours({}, 5, &document, cad::MajorRule::kRoundedInterval, true);
        cad::DrawStrings(points, strings, &document);
    };
    cad::RecordingSystem recording;
    recording.AnswerCreate("AutoCAD.Application");
    draw(*recording.Create("AutoCAD.Application")->ActiveDocument());
    cad::DxfAutomationSystem system;
    const auto app = system.Create("AutoCAD.Application");
    system.RunningApplication()->SetSaveThreads(4);
    draw(*app->ActiveDocument());
    app->RunEnded({folder.File("strings.csv"), "", false});
    WriteFile(folder.File("strings.json"), ExpectedJson(recording));
    const EzdxfCheck result =
        CheckDxfWithEzdxf(folder.File("strings.dxf"), folder.File("strings.json"));
    EXPECT_EQ(result.status, 0) << result.output;
    // The comparison would also succeed if both backends had drawn nothing, so the number of
    // entities is checked by itself. The colour below is too, since the expected list merely
    // repeats what was recorded.
    ASSERT_EQ(recording.Entities().size(), 3u);
    EXPECT_EQ(recording.FindLayer("BREAKLINE")->color, 30);
}

TEST(EzdxfCheck, ADrawingOfLayersAloneIsClean) {
    SKIP_WITHOUT_EZDXF();
    ScratchFolder folder;
    // What a run on a file without points draws (the layer table), saved as a run would.
    cad::DxfAutomationSystem system;
    const auto app = system.Create("AutoCAD.Application");
    cad::CreateLayers(app->ActiveDocument().get());
    app->RunEnded({folder.File("empty.csv"), "", false});
    // Without an expected list there is nothing to compare, and the result rests on the audit.
    const EzdxfCheck result = CheckDxfWithEzdxf(folder.File("empty.dxf"));
    EXPECT_EQ(result.status, 0) << result.output;
}

// The checker itself must catch what it is there to catch.
TEST(EzdxfCheck, TheCheckerRejectsBrokenFilesAndWrongReadBacks) {
    SKIP_WITHOUT_EZDXF();
    ScratchFolder folder;
    cad::RecordingSystem recording;
    recording.AnswerCreate("AutoCAD.Application");
    cad::DxfAutomationSystem system;
    for (cad::AutomationSystem* backend :
         std::vector<cad::AutomationSystem*>{&recording, &system}) {
        auto document = backend->Create("AutoCAD.Application")->ActiveDocument();
        // The layer deliberately bears the name of an entity type. In the JSON only the layer
        // table has "POINT": followed by a number, which is what the colour case below replaces.
        document->Layers().Add("POINT").SetColor(7);
        const std::vector<double> xy = {0, 0, 3, 4};
        auto& polyline = document->GetModelSpace().AddLightWeightPolyline(xy);
        polyline.SetElevation(12.5);
        polyline.SetLayer("POINT");
        document->GetModelSpace().AddPoint({1, 2, 3}).SetLayer("POINT");
        const std::vector<double> xyz = {0, 0, 7, 3, 4, 8, 3, 0, 9};
        auto& boundary = document->GetModelSpace().Add3DPoly(xyz);
        boundary.SetClosed(true);
        boundary.SetLayer("POINT");
    }
    system.RunningApplication()->RunEnded({folder.File("good.csv"), "", false});
    const std::string good = ReadFile(folder.File("good.dxf"));
    const std::string expected = ExpectedJson(recording);
    WriteFile(folder.File("good.json"), expected);
    // The unaltered pair must pass first; only then does a rejection below come from the one
    // change its case makes.
    ASSERT_EQ(CheckDxfWithEzdxf(folder.File("good.dxf"), folder.File("good.json")).status, 0);

    // Changes the first occurrence in a copy. A pattern that is not found fails the test, since
    // the case would otherwise run on the good file.
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    // The file with the value line after `marker` replaced.
    auto value_replaced = [](std::string text, const std::string& marker, const std::string& to) {
        const size_t at = text.find(marker);
        EXPECT_NE(at, std::string::npos) << marker;
        if (at == std::string::npos) return text;
        const size_t start = at + marker.size();
        text.replace(start, text.find('\n', start) - start, to);
        return text;
    };
    struct Case {
        const char* what;
        std::string dxf;
        std::string json;
        const char* complaint;
    };
    // Each case alters either the file or the list. The handles are hexadecimal and follow the
    // order of drawing: the point is 1C, the 3-D polyline 1D, its three vertices 1E, 1F and 20,
    // and its SEQEND 21. A seed of 1C is thus too low. Adding or reordering entities above shifts
    // these numbers, and the patterns must follow.
    const Case cases[] = {
        {"a seed below the handles", value_replaced(good, "$HANDSEED\n  5\n", "1C"), expected,
         "is not below $HANDSEED"},
        {"an entity whose owner is missing",
         replaced(good, "  0\nPOINT\n  5\n1C\n330\n11\n", "  0\nPOINT\n  5\n1C\n330\n99\n"),
         expected, "which is not in the file"},
        {"another elevation", good, replaced(expected, "\"elevation\":12.5", "\"elevation\":12.25"),
         "elevation 12.5, expected 12.25"},
        {"another layer colour", good, replaced(expected, "\"POINT\":7", "\"POINT\":3"),
         "colour 7, expected 3"},
        {"an open 3-D polyline", good, replaced(expected, "\"closed\":true", "\"closed\":false"),
         "closed True, expected False"},
        {"another vertex elevation", good, replaced(expected, "[0,0,7,", "[0,0,7.5,"),
         "vertices [0.0, 0.0, 7.0"},
        {"a vertex on another layer",
         replaced(good, "VERTEX\n  5\n1E\n330\n1D\n100\nAcDbEntity\n  8\nPOINT\n",
                  "VERTEX\n  5\n1E\n330\n1D\n100\nAcDbEntity\n  8\n0\n"),
         expected, "VERTEX 1E on layer 0, its POLYLINE on POINT"},
        {"a sequence without its end",
         replaced(good, "  0\nSEQEND\n  5\n21\n", "  0\nPOINT\n  5\n21\n"), expected,
         "POLYLINE 1D has no SEQEND"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(folder.File("bad.dxf"), c.dxf);
        WriteFile(folder.File("bad.json"), c.json);
        const EzdxfCheck result =
            CheckDxfWithEzdxf(folder.File("bad.dxf"), folder.File("bad.json"));
        EXPECT_EQ(result.status, 1) << result.output;
        // Status 1 alone proves little, as Python also ends with 1 on an uncaught exception; the
        // complaint shows that the intended check fired.
        EXPECT_NE(result.output.find(c.complaint), std::string::npos) << result.output;
    }
}

}  // namespace
}  // namespace morvex
