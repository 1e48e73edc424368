#pragma once

// The contour stages' records (contract shared by the stages).
//
// Segment s, numbered from 1, is Segments[s - 1], polyline p is Polylines[p - 1] and
// vertex k of a polyline is Pts[k - 1]; a polyline's Count is Pts.size().

#include <cstdint>
#include <vector>

namespace morvex {

// One straight piece of contour inside one triangle: (X1, Y1) is the crossing found first in
// the triangle's edge order, (X2, Y2) the second; Z is the level as the level loop holds it.
struct ContourSegment {
    double X1 = 0.0;
    double Y1 = 0.0;
    double X2 = 0.0;
    double Y2 = 0.0;
    double Z = 0.0;
    friend bool operator==(const ContourSegment&, const ContourSegment&) = default;
};

// Where a segment lies in the TIN, beside its record: for each end, the place its crossing was
// formed (an edge between two vertices, or a vertex exactly at the level) and how far it lies
// from the nearer vertex of that edge (squared; 0 at a vertex); the triangle that made it and
// that triangle's ground slope (dZ/dX, dZ/dY; not finite for a triangle that is flat in plan);
// and the next segment of the same triangle at a higher level (0-based, -1 when none). Two
// segments of one level whose ends have the same place continue each other there.
struct SegmentPlace {
    uint64_t End1 = 0;     // the place of (X1, Y1)
    uint64_t End2 = 0;     // the place of (X2, Y2)
    int32_t Triangle = 0;  // 1-based
    float SlopeX = 0.0f;
    float SlopeY = 0.0f;
    float Reach1 = 0.0f;  // squared distance from (X1, Y1) to the nearer end of its edge
    float Reach2 = 0.0f;
    int32_t NextInTriangle = -1;
    friend bool operator==(const SegmentPlace&, const SegmentPlace&) = default;
};

// Places: an edge is its two vertex numbers, lower first; a vertex v is the pair (v, v), which no
// edge is. kNoPlace is nobody's place.
inline uint64_t EdgePlace(int32_t a, int32_t b) {
    const auto lo = static_cast<uint32_t>(a < b ? a : b);
    const auto hi = static_cast<uint32_t>(a < b ? b : a);
    return (static_cast<uint64_t>(lo) << 32) | hi;
}
inline uint64_t VertexPlace(int32_t v) { return EdgePlace(v, v); }
inline constexpr uint64_t kNoPlace = ~uint64_t{0};
inline bool IsVertexPlace(uint64_t place) {
    return place != kNoPlace && (place >> 32) == (place & 0xFFFFFFFFu);
}

struct Vertex2D {
    double X = 0.0;
    double Y = 0.0;
    friend bool operator==(const Vertex2D&, const Vertex2D&) = default;
};

// One contour line at elevation Z, its vertices in drawing order.
struct ContourPolyline {
    double Z = 0.0;
    std::vector<Vertex2D> Pts;

    int32_t Count() const { return static_cast<int32_t>(Pts.size()); }
    friend bool operator==(const ContourPolyline&, const ContourPolyline&) = default;
};

// The coincidence test of joining and labelling: both coordinate differences strictly below
// 0.001 drawing units (a square, not a circle).
inline bool SamePoint(double x1, double y1, double x2, double y2) {
    const double dx = x1 - x2;
    const double dy = y1 - y2;
    return (dx < 0.001 && dx > -0.001) && (dy < 0.001 && dy > -0.001);
}

}  // namespace morvex
