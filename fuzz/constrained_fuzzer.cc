// Fuzzes the breaklines: points on a small grid (cocircular and collinear everywhere) or
// scattered, segments between them in any number, crossing or not. No input may crash or hang
// the insertion, and what it gives must be a constrained Delaunay network whose segments are
// paths of constraint edges (tests/tin/constrained_checks.h); a crossing whose heights disagree
// must leave the store and the network as they were.
//
// Input: byte 0 chooses the site (bit 0: survey offsets, bit 1: heights on a plane so that
// crossings agree, bits 2-3: grid spacing, bit 4: scattered positions instead of the grid),
// byte 1 the number of points (up to 64), then two bytes a point, then two bytes a segment.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "support/synthetic.h"
#include "tin/constrained.h"
#include "tin/constrained_checks.h"
#include "tin/triangulation.h"
#include "util/error.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t site = data[0];
    const size_t n = std::min<size_t>(data[1] % 64 + 3, (size - 2) / 2);
    if (n < 3) return 0;
    const double x0 = (site & 1) ? 512000.0 : 0.0;
    const double y0 = (site & 1) ? 4123000.0 : 0.0;
    const double spacing = 0.25 * ((site >> 2 & 3) + 1);
    std::vector<morvex::PointXYZ> xyz;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t a = data[2 + 2 * i], b = data[3 + 2 * i];
        double x, y;
        if (site & 16) {
            x = a * 0.0371 * spacing;
            y = b * 0.0419 * spacing;
        } else {
            x = (a % 16) * spacing;
            y = (b % 16) * spacing;
        }
        const double z = (site & 2) ? 100.0 + 0.3 * x - 0.2 * y : 100.0 + (a ^ b) * 0.01;
        xyz.push_back({x0 + x, y0 + y, z});
    }
    std::vector<morvex::ConstraintSegment> segments;
    for (size_t k = 2 + 2 * n; k + 1 < size && segments.size() < 200; k += 2) {
        segments.push_back({static_cast<int32_t>(data[k] % n) + 1,
                            static_cast<int32_t>(data[k + 1] % n) + 1,
                            static_cast<int32_t>(segments.size() / 4 + 1)});
    }

    morvex::PointStore points;
    morvex::testing::FillStore(points, xyz);
    morvex::TinState tin;
    morvex::TriangulationStats stats;
    morvex::Triangulate(points, tin, stats);
    const morvex::TinState before = tin;
    if (stats.full_scan) {
        // All points on one spot (the grid and the scatter have no nearer distinct points):
        // refused, unless there is nothing to do.
        bool refused = false;
        try {
            morvex::InsertConstraints(points, tin, segments);
        } catch (const morvex::Error&) {
            refused = true;
        }
        Check(refused == !segments.empty() && tin.Triangles == before.Triangles);
        return 0;
    }
    const int32_t entries = points.Size();
    morvex::ConstraintReport report;
    try {
        morvex::InsertConstraints(points, tin, segments, &report);
    } catch (const morvex::ConstraintCrossingError&) {
        Check(!(site & 2));
        Check(tin.Triangles == before.Triangles && tin.SuperTriangles == before.SuperTriangles);
        Check(points.Size() == entries);
        return 0;
    } catch (const morvex::Error&) {
        Check(false);
    }
    Check(morvex::testing::ConstrainedFault(points, tin, segments, report).empty());
    Check(points.Size() == entries + static_cast<int32_t>(report.crossings.size()));
    return 0;
}
