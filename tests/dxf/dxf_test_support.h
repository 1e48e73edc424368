#pragma once

// Helpers of the DXF tests: a scratch folder, whole-file reads, and a plain reader of DXF tags
// that groups them into the file's objects.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch_folder.h"

namespace morvex::testing {

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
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

}  // namespace morvex::testing
