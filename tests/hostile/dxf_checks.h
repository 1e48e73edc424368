#pragma once

// Is a written drawing whole? Two checks of a DXF file left by morvex-batch:
//  - ScanDxf, a quick pass over its tags that any size of file can afford: group codes and
//    values in pairs, the six sections in order, EOF as the last tag, and what the entities
//    section holds (entities by kind, the distinct text heights) and the layer names;
//  - CheckDxfWithEzdxf (support/ezdxf_python.h), the independent reader (tests/dxf/check_dxf.py
//  over Debian's
//    python3-ezdxf: its audit must be clean), for files small enough to read in a moment.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/batch_process.h"
#include "support/ezdxf_python.h"

namespace morvex::testing {

struct DxfScan {
    std::string problem;  // empty when the file is whole
    std::map<std::string, int64_t> entities;
    std::set<std::string> layers;
    std::set<double> text_heights;

    int64_t Count(const std::string& kind) const {
        const auto it = entities.find(kind);
        return it == entities.end() ? 0 : it->second;
    }
    int64_t Total() const {
        int64_t n = 0;
        for (const auto& [kind, count] : entities) n += count;
        return n;
    }
};

inline DxfScan ScanDxf(const std::string& path) {
    DxfScan scan;
    const std::string text = ReadWhole(path);
    if (text.empty()) {
        scan.problem = "empty or missing file";
        return scan;
    }
    static const std::vector<std::string> kSections{"HEADER", "TABLES", "BLOCKS", "ENTITIES",
                                                    "OBJECTS"};
    std::vector<std::string> sections;
    std::string section, object;
    bool want_section_name = false;
    bool ended = false;
    size_t pos = 0;
    const auto next_line = [&](std::string_view& line) {
        const void* found = std::memchr(text.data() + pos, '\n', text.size() - pos);
        if (found == nullptr) return false;
        const size_t end = static_cast<size_t>(static_cast<const char*>(found) - text.data());
        line = std::string_view(text).substr(pos, end - pos);
        pos = end + 1;
        return true;
    };
    std::string_view code_line, value;
    while (pos < text.size()) {
        if (ended) {
            scan.problem = "tags after EOF";
            return scan;
        }
        if (!next_line(code_line) || !next_line(value)) {
            scan.problem = "the file ends inside a tag, at byte " + std::to_string(pos);
            return scan;
        }
        char* end = nullptr;
        const std::string code_text(code_line);
        const long code = std::strtol(code_text.c_str(), &end, 10);
        if (end == code_text.c_str() || *end != '\0') {
            scan.problem = "group code \"" + code_text + "\" is not a number";
            return scan;
        }
        if (want_section_name) {
            if (code != 2) {
                scan.problem = "a section without a name";
                return scan;
            }
            section.assign(value);
            sections.push_back(section);
            want_section_name = false;
            continue;
        }
        if (code == 0) {
            object.assign(value);
            if (value == "SECTION") {
                want_section_name = true;
            } else if (value == "ENDSEC") {
                section.clear();
            } else if (value == "EOF") {
                ended = true;
            } else if (section == "ENTITIES") {
                ++scan.entities[object];
            }
        } else if (code == 2 && section == "TABLES" && object == "LAYER") {
            scan.layers.emplace(value);
        } else if (code == 40 && section == "ENTITIES" && object == "TEXT") {
            scan.text_heights.insert(std::strtod(std::string(value).c_str(), nullptr));
        }
    }
    std::vector<std::string> wanted_order;
    for (const auto& name : sections) {
        if (name != "CLASSES") wanted_order.push_back(name);
    }
    if (!ended) {
        scan.problem = "no EOF tag: the file is cut short";
    } else if (wanted_order != kSections) {
        scan.problem = "the sections are not HEADER, (CLASSES,) TABLES, BLOCKS, ENTITIES, OBJECTS";
    } else if (!section.empty()) {
        scan.problem = "section " + section + " is not closed";
    }
    return scan;
}

// Fails the calling test unless `path` is a whole drawing: always the scan, and ezdxf's audit
// when it is installed and `with_ezdxf` is set (large files skip it: it reads about 25,000
// entities a second).
inline DxfScan ExpectWholeDrawing(const std::string& path, bool with_ezdxf = true) {
    DxfScan scan = ScanDxf(path);
    EXPECT_EQ(scan.problem, "") << path;
    if (with_ezdxf && scan.problem.empty()) {
        const EzdxfCheck check = CheckDxfWithEzdxf(path);
        if (check.ran) {
            EXPECT_TRUE(check.clean()) << check.output;
        }
    }
    return scan;
}

}  // namespace morvex::testing
