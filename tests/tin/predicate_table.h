#pragma once

// Near-degenerate point sets for the predicates, and the table of their exact signs that the
// Linux tests compute with GMP rationals and check in as tests/data/predicate_signs.txt, so
// that a build without GMP (Windows, under Wine) checks its predicates against the same signs.
//
// One case a line: the eight coordinates a, b, c, d (x then y) as the 16 hexadecimal digits of
// their IEEE bits, so they read back exactly on every platform, then the sign of the
// orientation determinant of a, b, c and the sign of the in-circle determinant of a, b, c, d
// (-1, 0 or 1).

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "survey/point_store.h"

namespace morvex::testing {

struct PredicateCase {
    PointXYZ a, b, c, d;
    int orient = 0;
    int incircle = 0;
};

// Points on a circle or a line, rounded to millimetres or to the last bit, at survey offsets,
// near the origin and at tiny scales, and a grid's cocircular squares; the signs are left 0.
inline std::vector<PredicateCase> NearDegenerateCases() {
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<PredicateCase> cases;
    const auto add = [&cases](PointXYZ a, PointXYZ b, PointXYZ c, PointXYZ d) {
        cases.push_back({a, b, c, d});
    };
    const double offsets[][2] = {{0, 0}, {512000.0, 4123000.0}, {-3e6, 7e5}};
    for (const auto& [ox, oy] : offsets) {
        for (const double radius : {1e-9, 0.3, 17.0, 2500.0}) {
            for (int k = 0; k < 300; ++k) {
                const double cx = ox + u(rng), cy = oy + u(rng);
                PointXYZ p[4];
                for (auto& q : p) {
                    const double t = u(rng) * 6.283185307179586;
                    q = {cx + radius * std::cos(t), cy + radius * std::sin(t), 0.0};
                    if (k % 2 == 0) {
                        q.X = std::round(q.X * 1000.0) / 1000.0;
                        q.Y = std::round(q.Y * 1000.0) / 1000.0;
                    }
                }
                add(p[0], p[1], p[2], p[3]);
                // Three points on a line through the first two, and a grid's cocircular four.
                const double s = u(rng);
                const PointXYZ on{p[0].X + s * (p[1].X - p[0].X), p[0].Y + s * (p[1].Y - p[0].Y),
                                  0.0};
                add(p[0], p[1], on, p[2]);
                const double h = std::round(radius * 1000.0) / 1000.0 + 0.001;
                add({ox, oy, 0}, {ox + h, oy, 0}, {ox + h, oy + h, 0}, {ox, oy + h, 0});
            }
        }
    }
    return cases;
}

// Cases whose exact integers are wide: coordinates from 2^-1000 to 2^40 in one quadruple, and
// near-cocircular sets scaled far below the underflow threshold of their products.
inline std::vector<PredicateCase> WideExponentCases() {
    std::mt19937_64 rng(29);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<PredicateCase> cases;
    for (int k = 0; k < 200; ++k) {
        const double scale = std::ldexp(1.0, -1000 + 5 * k);
        const double tiny = std::ldexp(u(rng), -1040);
        PredicateCase c;
        c.a = {scale * u(rng), tiny, 0};
        c.b = {scale * (1 + u(rng)), scale * u(rng), 0};
        c.c = {tiny, scale * (1 + u(rng)), 0};
        c.d = {scale * u(rng), scale * u(rng), 0};
        if (k % 2 == 0) {  // a square's four corners, one nudged by its last bit
            const double h = scale * 0.75;
            c.a = {0, 0, 0};
            c.b = {h, 0, 0};
            c.c = {h, h, 0};
            c.d = {0, std::nextafter(h, k % 4 == 0 ? 0.0 : 2 * h), 0};
        }
        cases.push_back(c);
    }
    return cases;
}

// The cases of the checked-in table: every seventh near-degenerate case and the wide ones.
inline std::vector<PredicateCase> TableCases() {
    std::vector<PredicateCase> cases;
    const std::vector<PredicateCase> near = NearDegenerateCases();
    for (size_t i = 0; i < near.size(); i += 7) cases.push_back(near[i]);
    for (const PredicateCase& c : WideExponentCases()) cases.push_back(c);
    return cases;
}

inline std::string PredicateTablePath() {
    return std::string(MORVEX_SOURCE_DIR) + "/tests/data/predicate_signs.txt";
}

inline std::string FormatPredicateCase(const PredicateCase& c) {
    std::string line;
    for (const double v : {c.a.X, c.a.Y, c.b.X, c.b.Y, c.c.X, c.c.Y, c.d.X, c.d.Y}) {
        char hex[17];
        const auto result = std::to_chars(hex, hex + sizeof hex, std::bit_cast<uint64_t>(v), 16);
        line.append(16 - static_cast<size_t>(result.ptr - hex), '0');
        line.append(hex, result.ptr);
        line += ' ';
    }
    line += std::to_string(c.orient) + " " + std::to_string(c.incircle);
    return line;
}

// The table's cases; empty when the file cannot be read.
inline std::vector<PredicateCase> ReadPredicateTable(const std::string& path) {
    std::vector<PredicateCase> cases;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        double v[8];
        for (double& value : v) {
            std::string hex;
            fields >> hex;
            uint64_t bits = 0;
            std::from_chars(hex.data(), hex.data() + hex.size(), bits, 16);
            value = std::bit_cast<double>(bits);
        }
        PredicateCase c{{v[0], v[1], 0}, {v[2], v[3], 0}, {v[4], v[5], 0}, {v[6], v[7], 0}};
        fields >> c.orient >> c.incircle;
        if (fields) cases.push_back(c);
    }
    return cases;
}

}  // namespace morvex::testing
