#pragma once

// Contour labels and point elevation texts in the map style: placed where they can be read.
//
// Text boxes. A text's box is 0.8 text heights per character wide and one height high. A
// contour label's box is centred on its alignment point, a point of its polyline, and turned
// with it: along the chord of the line across the box's width (middle-centre alignment). A
// point elevation text keeps the specified anchoring (its insertion, the left end of the
// baseline, one text height north of the point), so its box lies right of and above the
// insertion, unturned.
//
// Labels, in two passes, so that every polyline's first label comes before the extra labels
// of long ones:
// - a polyline gets labels only when its plan length L is at least three times its text's
//   width; it gets at most max(1, floor(L / (100 h))) labels (and no more than 4096), at least
//   100 h apart along the line (h the text height), one in each of that many equal slots of
//   its length;
// - positions are tried every quarter height along the line, outward from the middle of a
//   slot (for the first label the middle slot, over the whole line), the box kept within an
//   open polyline's ends;
// - a position is free when its box overlaps no box placed before and no piece of another
//   polyline crosses or lies in it; the polyline's own pieces count too outside the stretch the
//   label sits on (one height beyond the box each way), so that a hairpin bend does not run
//   through its own label, and the box must lie along its line (within 65 degrees of the line
//   at its centre and at both its ends), not stand across a hairpin's turn. Where no position
//   is free the label is left out;
// - the text reads uphill, its top toward higher ground. Which side of a polyline is higher is
//   decided once for the polyline: the TIN is sampled one text height either side of the line
//   at nine places along it and the majority decides (a level line keeps its higher ground on
//   one side, and nine samples outvote a place where smoothing moved the line off its level).
//   Where the TIN cannot tell (the line outside it, or flat ground), the text is turned as a
//   specified label is, never upside down.
//
// Point elevation texts are then kept in point order where their box overlaps no label's box
// and no text kept before.
//
// Index. The polylines' pieces sit in a uniform grid of cells about one label box across, as
// runs of consecutive pieces per cell: a smoothed contour has many pieces far shorter than a
// cell, and one entry per crossing of a cell keeps the index at the number of crossings
// rather than of pieces. Boxes join the same grid as they are placed. A position looks only at
// the cells under its box, so the work grows with the drawing, not with its square; the TIN
// is indexed in a grid of its own, built only when a label is placed.
//
// Everything is plain double arithmetic in a fixed order, and angles come from Arctangent, so
// the drawing is the same on every platform.

#include <cstdint>
#include <string>
#include <vector>

#include "cad/automation.h"
#include "contour/contour_types.h"
#include "survey/point_store.h"
#include "tin/triangulation.h"

namespace morvex {

// A text box in plan: its centre, its direction (a unit vector along the baseline) and its half
// width and half height.
struct TextBox {
    double cx = 0.0;
    double cy = 0.0;
    double ux = 1.0;
    double uy = 0.0;
    double half_width = 0.0;
    double half_height = 0.0;
};

// A character's width in text heights.
inline constexpr double kCharacterWidth = 0.8;
// A polyline gets labels only when at least this many times as long as its text.
inline constexpr double kMinLengthInTexts = 3.0;
// Text heights of line per label, and the least distance along the line between two labels of
// one polyline.
inline constexpr double kHeightsPerLabel = 100.0;
// Text heights between two positions tried.
inline constexpr double kPositionStep = 0.25;
// How far, in text heights, the polyline's own stretch under a label reaches beyond its box.
inline constexpr double kOwnStretchMargin = 1.0;
// The least cosine of the angle between a label's box and its line at the box's centre and at
// both ends of the stretch under it (65 degrees): a box turned further stands across its line
// (over a hairpin's turn), while a loop just three texts round still has room.
inline constexpr double kMinAlongCosine = 0.42261826174069944;

// The width of `text` at `height`: kCharacterWidth heights per character.
double TextWidth(const std::string& text, double height);

// True when the two boxes share more than their edges.
bool BoxesOverlap(const TextBox& a, const TextBox& b);

// True when the segment from (x1, y1) to (x2, y2) has a point inside the box (its edges do not
// count): it crosses the box or lies in it.
bool SegmentCrossesBox(const TextBox& box, double x1, double y1, double x2, double y2);

// A polyline measured along its length: the plan length at each vertex, from 0 at the first.
// A closed polyline (first and last vertex SamePoint) is walked round, positions taken modulo
// its length.
class PolylineWalk {
  public:
    explicit PolylineWalk(const ContourPolyline& polyline);

    double Length() const { return arc_.empty() ? 0.0 : arc_.back(); }
    bool Closed() const { return closed_; }
    const std::vector<double>& Arc() const { return arc_; }
    // The point at `s` along the line (a closed line wraps; an open one stops at its ends).
    Vertex2D At(double s) const;
    // The box of a label of width `width` and height `height` centred at `s`, turned along the
    // chord from s - width / 2 to s + width / 2 (along the piece at s, Direction, where that
    // chord has no length).
    TextBox LabelBox(double s, double width, double height) const;
    // The unit direction of the piece that holds `s` (the last piece with a length where
    // several meet there); (1, 0) on a line of no length.
    Vertex2D Direction(double s) const;

  private:
    const ContourPolyline& polyline_;
    std::vector<double> arc_;
    bool closed_ = false;
};

// The positions a polyline's first label tries, in order: every kPositionStep heights outward
// from the middle of its middle slot, alternately after and before it, over the whole line
// (within width / 2 of an open line's ends); on a line so long against its text that this
// would make more than 16384 positions along it, at that many steps of the line. Empty when the
// polyline is too short for labels.
std::vector<double> FirstLabelPositions(const PolylineWalk& walk, double width, double height);

// Labels the polylines in the map style into `doc` (text height `height`) and returns the
// boxes of the labels placed, in the order drawn. `points` and `tin` are the survey and its
// network, for which side is uphill. Throws the first failing CAD call's error.
std::vector<TextBox> LabelContoursMapStyle(const std::vector<ContourPolyline>& polylines,
                                           const PointStore& points, const TinState& tin,
                                           double height, cad::Document* doc);

// Draws the elevation text of each point 1..PointCount whose box, at text height `height` and
// inserted `height` north of the point, overlaps none of `labels` and no text drawn before it;
// on layer POINT_ELEV, like the specified texts. Throws the first failing CAD call's error.
void DrawPointElevationsMapStyle(const PointStore& points, double height,
                                 const std::vector<TextBox>& labels, cad::Document* doc);

}  // namespace morvex
