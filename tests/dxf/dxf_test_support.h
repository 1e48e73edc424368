#pragma once

// Helpers of the DXF tests: a scratch folder, whole-file reads, a plain reader of DXF tags
// that groups them into the file's objects, and a drawing of every kind of entity.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cad/dxf/drawing.h"
#include "support/scratch_folder.h"

namespace morvex::testing {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(Utf8Path(path), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(Utf8Path(path), std::ios::binary) << text;
}

struct DxfTag {
    int code = 0;
    std::string value;
};

// One object of the file: from a (0, TYPE) tag up to the next group 0, with the section it is
// in.
struct DxfObject {
    std::string section;
    std::string type;
    std::vector<DxfTag> tags;  // without the (0, TYPE) tag

    // The first value of `code`, or "" when there is none.
    std::string Get(int code) const {
        for (const auto& tag : tags) {
            if (tag.code == code) return tag.value;
        }
        return "";
    }
    bool Has(int code) const {
        for (const auto& tag : tags) {
            if (tag.code == code) return true;
        }
        return false;
    }
    std::vector<std::string> All(int code) const {
        std::vector<std::string> values;
        for (const auto& tag : tags) {
            if (tag.code == code) values.push_back(tag.value);
        }
        return values;
    }
};

// The tags of a DXF text: a group code line (blanks around the number allowed) and a value
// line, repeated. A malformed file fails the calling test.
inline std::vector<DxfTag> ReadTags(const std::string& text) {
    std::vector<DxfTag> tags;
    size_t pos = 0;
    auto next_line = [&](std::string& line) {
        const size_t end = text.find('\n', pos);
        if (end == std::string::npos) return false;
        line.assign(text, pos, end - pos);
        pos = end + 1;
        return true;
    };
    std::string code, value;
    while (next_line(code)) {
        if (!next_line(value)) {
            ADD_FAILURE() << "group code " << code << " without a value line";
            break;
        }
        tags.push_back({std::stoi(code), value});
    }
    EXPECT_EQ(pos, text.size()) << "text after the last full line";
    return tags;
}

inline std::vector<DxfObject> ReadObjects(const std::vector<DxfTag>& tags) {
    std::vector<DxfObject> objects;
    std::string section;
    for (size_t i = 0; i < tags.size(); ++i) {
        const DxfTag& tag = tags[i];
        if (tag.code == 0) {
            if (tag.value == "SECTION" && i + 1 < tags.size()) section = tags[i + 1].value;
            objects.push_back({section, tag.value, {}});
        } else if (!objects.empty()) {
            objects.back().tags.push_back(tag);
        }
    }
    return objects;
}

// `entities` random entities of every kind on layers of odd names, with random optional
// properties: texts empty, short and longer than a stretch, with bytes of every value;
// polylines of two vertices up to far more than a block; 3-D polylines open and closed, the
// first of every 500 far larger than a block. With `long_last`, the entity added last (still
// open) is a polyline of 200,000 vertices.
inline cad::DxfDrawing MixedDrawing(uint64_t seed, int entities, bool long_last = false) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1e6, 1e6);
    std::uniform_int_distribution<int> pick(0, 99);
    cad::DxfDrawing drawing;
    const std::string layers[] = {"0", "POINT", "Élévation ^ 2", std::string(300, 'L'),
                                  "CONTOUR_TEXT"};
    std::vector<double> xy;
    int polylines3d = 0;
    for (int i = 0; i < entities; ++i) {
        const int roll = pick(rng);
        if (roll < 35) {
            drawing.AddPoint({u(rng), u(rng), u(rng)});
        } else if (roll < 45) {
            drawing.AddLine({u(rng), u(rng), 0.0}, {u(rng), u(rng), -0.0});
        } else if (roll < 48) {
            const size_t n = (i % 997 == 0) ? 100000 : 2 + pick(rng);
            xy.clear();
            for (size_t k = 0; k < 2 * n; ++k) xy.push_back(u(rng));
            drawing.AddPolyline(xy);
            if (pick(rng) < 80) drawing.SetOpenElevation(u(rng));
        } else if (roll < 50) {
            const size_t n = (polylines3d++ % 500 == 0) ? 100000 : 2 + pick(rng);
            xy.clear();
            for (size_t k = 0; k < 3 * n; ++k) xy.push_back(u(rng));
            drawing.AddPolyline3D(xy);
            if (pick(rng) < 50) drawing.SetOpenClosed(true);
        } else {
            std::string text;
            const int length = pick(rng) < 5 ? 0 : i % 4999 == 0 ? 300000 : pick(rng) % 9;
            for (int k = 0; k < length; ++k) text.push_back(static_cast<char>(pick(rng) * 2 + 1));
            drawing.AddText(text, {u(rng), u(rng), u(rng)}, 0.5 + pick(rng));
            if (pick(rng) < 50) drawing.SetOpenAlignment(static_cast<int16_t>(pick(rng) % 15));
            if (pick(rng) < 50) drawing.SetOpenAlignmentPoint({u(rng), u(rng), u(rng)});
            if (pick(rng) < 50) drawing.SetOpenRotation(u(rng) / 1e6);
        }
        if (pick(rng) < 80) drawing.SetOpenLayer(layers[pick(rng) % 5]);
    }
    if (long_last) {
        xy.clear();
        for (size_t k = 0; k < 400000; ++k) xy.push_back(u(rng));
        drawing.AddPolyline(xy);
        drawing.SetOpenLayer("MAJOR_CONTOUR");
    }
    drawing.ZoomExtents();
    return drawing;
}

}  // namespace morvex::testing
