#pragma once

// Deterministic synthetic point sets for tests and benchmarks: uniform random, grids (cocircular
// quadruples everywhere), a surveyor's walking order and a smooth terrain for elevations.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "survey/point_store.h"
#include "util/numbers.h"

namespace morvex::testing {

// A smooth hilly terrain: elevations between about 80 and 160 over a site of any size.
inline double TerrainZ(double x, double y) {
    return 120.0 + 20.0 * std::sin(x / 173.0) * std::cos(y / 131.0) + 0.01 * x - 0.005 * y +
           8.0 * std::sin((x + y) / 47.0);
}

// The points as a points file of X,Y,Z lines, each number in its shortest form.
inline std::string CsvOf(const std::vector<PointXYZ>& points) {
    std::string csv;
    csv.reserve(points.size() * 32);
    for (const auto& p : points) {
        AppendShortest(csv, p.X);
        csv += ',';
        AppendShortest(csv, p.Y);
        csv += ',';
        AppendShortest(csv, p.Z);
        csv += '\n';
    }
    return csv;
}

// Fills a store with the given coordinates, as if a file had held them in this order.
inline void FillStore(PointStore& store, const std::vector<PointXYZ>& xyz) {
    store.Clear();
    store.Reserve(xyz.size(), xyz.size() * 2);
    int32_t n = 0;
    for (const auto& p : xyz) {
        ++n;
        store.Append(std::to_string(n), p, "");
    }
    store.SetPointCount(n);
    ComputeExtents(store);
}

// Uniform random points in [x0, x0 + width] x [y0, y0 + height], rounded to millimetres.
inline std::vector<PointXYZ> UniformPoints(size_t n, uint64_t seed, double x0 = 512000.0,
                                           double y0 = 4123000.0, double width = 1000.0,
                                           double height = 1000.0) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<PointXYZ> points;
    points.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const double x = std::round((x0 + u(rng) * width) * 1000.0) / 1000.0;
        const double y = std::round((y0 + u(rng) * height) * 1000.0) / 1000.0;
        points.push_back({x, y, std::round(TerrainZ(x - x0, y - y0) * 1000.0) / 1000.0});
    }
    return points;
}

// A rows x cols grid at `spacing`, row by row; `jitter` > 0 moves each point by up to that much.
inline std::vector<PointXYZ> GridPoints(int rows, int cols, double spacing, double jitter,
                                        uint64_t seed, double x0 = 512000.0,
                                        double y0 = 4123000.0) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<PointXYZ> points;
    points.reserve(static_cast<size_t>(rows) * cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            double x = x0 + c * spacing;
            double y = y0 + r * spacing;
            if (jitter > 0) {
                x = std::round((x + u(rng) * jitter) * 1000.0) / 1000.0;
                y = std::round((y + u(rng) * jitter) * 1000.0) / 1000.0;
            }
            points.push_back({x, y, std::round(TerrainZ(x - x0, y - y0) * 1000.0) / 1000.0});
        }
    }
    return points;
}

// The same points in a random file order.
inline std::vector<PointXYZ> Shuffled(std::vector<PointXYZ> points, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::shuffle(points.begin(), points.end(), rng);
    return points;
}

// A surveyor's walk: short random hops, reflecting at the edges of the site.
inline std::vector<PointXYZ> WalkingPoints(size_t n, uint64_t seed, double x0 = 512000.0,
                                           double y0 = 4123000.0, double size = 1000.0) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const double hop = size / std::sqrt(static_cast<double>(std::max<size_t>(n, 1))) * 1.2;
    std::vector<PointXYZ> points;
    points.reserve(n);
    double x = size / 2, y = size / 2;
    for (size_t i = 0; i < n; ++i) {
        const double angle = u(rng) * 6.283185307179586;
        const double step = hop * (0.3 + u(rng));
        x += std::cos(angle) * step;
        y += std::sin(angle) * step;
        if (x < 0) x = -x;
        if (x > size) x = 2 * size - x;
        if (y < 0) y = -y;
        if (y > size) y = 2 * size - y;
        const double px = std::round((x0 + x) * 1000.0) / 1000.0;
        const double py = std::round((y0 + y) * 1000.0) / 1000.0;
        points.push_back({px, py, std::round(TerrainZ(x, y) * 1000.0) / 1000.0});
    }
    return points;
}

}  // namespace morvex::testing
