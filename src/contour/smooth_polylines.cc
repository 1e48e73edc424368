#include "contour/smooth_polylines.h"

#include <cmath>
#include <string>

#include "util/checked.h"

namespace morvex {
namespace {

// The first value that is not a finite double among the new points of a pass, in the order in
// which they are formed (vertex 2 to 2n - 1, X before Y).
[[noreturn]] void ThrowSmoothingFault(const std::vector<Vertex2D>& pts, int32_t index,
                                      int32_t pass) {
    double bad = 0.0;
    for (size_t k = 1; k + 1 < pts.size(); ++k) {
        if (!std::isfinite(pts[k].X)) {
            bad = pts[k].X;
            break;
        }
        if (!std::isfinite(pts[k].Y)) {
            bad = pts[k].Y;
            break;
        }
    }
    ThrowArithmeticFault(bad, "smoothing pass " + std::to_string(pass) + " of contour polyline " +
                                  std::to_string(index));
}

}  // namespace

void SmoothPolyline(std::vector<ContourPolyline>& polylines, int32_t index, int32_t passes) {
    if (passes < 1 || index < 1 || static_cast<size_t>(index) > polylines.size()) return;
    std::vector<Vertex2D>& pts = polylines[static_cast<size_t>(index) - 1].Pts;
    size_t n = pts.size();
    if (n < 3) return;

    int64_t final_count = static_cast<int64_t>(n);
    for (int32_t pass = 0; pass < passes; ++pass) {
        final_count = CheckedAdd(final_count, final_count, "contour polyline vertices");
    }
    pts.reserve(static_cast<size_t>(final_count));

    for (int32_t pass = 1; pass <= passes; ++pass) {
        pts.resize(2 * n);
        Vertex2D* p = pts.data();
        // The piece from old place i - 1 to i (0-based) writes the new places 2i - 1 and 2i.
        // Going from the last piece down, the pieces still to come read only old places below
        // i, and 2i - 1 >= i, so no write hits a vertex that is still to be read.
        p[2 * n - 1] = p[n - 1];
        bool finite = true;
        for (size_t i = n - 1; i >= 1; --i) {
            const Vertex2D a = p[i - 1];
            const Vertex2D b = p[i];
            const Vertex2D quarter{0.75 * a.X + 0.25 * b.X, 0.75 * a.Y + 0.25 * b.Y};
            const Vertex2D three_quarters{0.25 * a.X + 0.75 * b.X, 0.25 * a.Y + 0.75 * b.Y};
            p[2 * i - 1] = quarter;
            p[2 * i] = three_quarters;
            finite = finite && std::isfinite(quarter.X) && std::isfinite(quarter.Y) &&
                     std::isfinite(three_quarters.X) && std::isfinite(three_quarters.Y);
        }
        if (!finite) ThrowSmoothingFault(pts, index, pass);
        n *= 2;
    }
}

void SmoothVertices(std::vector<Vertex2D>& pts, int32_t passes) {
    size_t n = pts.size();
    pts.reserve(n << passes);
    for (int32_t pass = 1; pass <= passes; ++pass) {
        pts.resize(2 * n);
        Vertex2D* p = pts.data();
        p[2 * n - 1] = p[n - 1];
        for (size_t i = n - 1; i >= 1; --i) {
            const Vertex2D a = p[i - 1];
            const Vertex2D b = p[i];
            p[2 * i - 1] = Vertex2D{0.75 * a.X + 0.25 * b.X, 0.75 * a.Y + 0.25 * b.Y};
            p[2 * i] = Vertex2D{0.25 * a.X + 0.75 * b.X, 0.25 * a.Y + 0.75 * b.Y};
        }
        n *= 2;
    }
}

void SmoothOnce(std::vector<ContourPolyline>& polylines, int32_t index) {
    SmoothPolyline(polylines, index, 1);
}

void SmoothAll(std::vector<ContourPolyline>& polylines, int32_t passes) {
    const int32_t count = static_cast<int32_t>(polylines.size());
    for (int32_t index = 1; index <= count; ++index) SmoothPolyline(polylines, index, passes);
}

}  // namespace morvex
