#pragma once

// Painting the in-process CAD drawing with QPainter, as the drawing viewer shows it and as its
// benchmark measures it.
//
// Model space has Y up, the image Y down. A DrawingView places model space on the image: the
// drawing point at the image's centre and the size of one pixel in drawing units. Sizes are
// the painter's logical pixels.
//
// Every entity is painted in the drawing's order, in its layer's colour (the CAD colour index),
// on a dark or a white background: lines and polylines one pixel wide (a 3-D polyline in plan,
// its elevations aside, and a closed one back to its first vertex), points as small crosses,
// texts with their height (the height of a capital letter), rotation, justification and
// alignment point. Entities of hidden layers are not painted.
//
// Level of detail, the same in every mode:
// - points closer together than a cross can show apart (the drawing's mean point spacing below
//   kPointCrossSpacing pixels) are single pixels, and below kPointPixelSpacing they are not
//   drawn at all ("points hidden at this scale"): there they would only be noise;
// - texts less than kMinTextPixels high are not drawn;
// - a polyline is drawn in pieces of 64 vertices, each thinned to the vertices that matter at
//   the view's scale: every vertex left out lies within a pixel of the line drawn, and the
//   last one of every stretch is drawn, so a contour seen from afar costs what its pixels
//   cost, not what its vertices cost. The painter clips what leaves the image.
//
// Modes. The literal mode paints every entity through those rules, one after the other: the
// tests' reference. The full mode paints the same picture, pixel for pixel, but skips what
// cannot reach the image. It keeps an index of the drawing: runs of 1024 consecutive entities
// (a run's box, the layers and kinds it holds, its tallest text), so that a run outside the
// view, of hidden layers only, of texts too small to draw or of points hidden at this scale is
// passed over whole; a grid of the points and texts by their anchors, so that a view of a
// small part of the drawing reads only those near it (in the drawing's order still); a compact
// copy of the points; and per polyline the boxes of the polyline and of its pieces. What is
// left is culled by its box, a circle round a text's anchor that holds all of its glyphs, or a
// point's or line's ends. The coarse mode, for the frames drawn while the view moves, also
// takes each polyline from a copy simplified ahead for the scale (within a pixel), made the
// first time a scale needs it, and clips lines to a guard just outside the image; the viewer
// follows it with a full picture once the view rests.
//
// Lines of one colour that follow one another go to the painter as one batch; points, and the
// coarse frame's polylines, are set straight into the pixels of an image target.

#include <QColor>
#include <QPointF>
#include <QSizeF>
#include <cstdint>
#include <memory>
#include <vector>

#include "cad/dxf/drawing.h"

class QPainter;

namespace morvex::gui {

// The model-space background of the viewer, dark as in CAD programs, or white.
inline constexpr QRgb kDrawingBackground = qRgb(33, 40, 48);
inline constexpr QRgb kWhiteBackground = qRgb(255, 255, 255);

// The colour of a CAD colour index: 1 to 9 the standard colours (1 red, 2 yellow, 3 green,
// 4 cyan, 5 blue, 6 magenta, 7 white, 8 and 9 greys), 10 to 249 the 24 hues in five shades,
// full and pale, 250 to 255 greys. Any other index is drawn as 7.
QRgb AciColor(int index);

// The colour an index is drawn in on the viewer's background: as AciColor, except that 7 is
// black on white, as CAD programs draw it, and 5 (pure blue, too dark to read on the dark
// background) is a lighter blue there. On white every colour keeps a contrast of at least
// 4.5:1 (WCAG): a paler one (yellow, green, cyan, the light greys and pale shades, and red,
// barely) is drawn in the lightest colour of its hue that does. Only the viewer's painting
// changes: the drawing and its file keep the indices.
QRgb DisplayColor(int index, bool white_background);

// Point spacings, in pixels, below which points are single pixels, and not drawn at all.
inline constexpr double kPointCrossSpacing = 8.0;
inline constexpr double kPointPixelSpacing = 2.0;
// Texts below this height in pixels are not drawn.
inline constexpr double kMinTextPixels = 3.0;

struct DrawingView {
    double center_x = 0.0;
    double center_y = 0.0;
    double pixel_size = 1.0;  // drawing units per pixel, above 0

    // Image position of a drawing point, and back.
    QPointF ToImage(double x, double y, QSizeF image) const;
    cad::Point3 ToDrawing(QPointF point, QSizeF image) const;
    // The drawing rectangle an image of that size shows.
    cad::DxfExtents Visible(QSizeF image) const;

    // The view that shows `extents` whole and centred, with a margin of 2.5% on each side of
    // the tighter direction. A drawing without extent in either direction shows one drawing
    // unit across the image's height.
    static DrawingView Framing(const cad::DxfExtents& extents, QSizeF image);
    // Zoomed in by `factor` (above 1 magnifies) about an image point, whose drawing point stays
    // under it. The pixel size stays within the limits below.
    DrawingView ZoomedAbout(QPointF anchor, double factor, QSizeF image) const;
    // Moved with the pointer: the drawing follows a drag of `delta` pixels.
    DrawingView Panned(QPointF delta) const;

    bool operator==(const DrawingView&) const = default;
};

enum class RenderMode { kFull, kCoarse, kLiteral };

struct RenderOptions {
    RenderMode mode = RenderMode::kFull;
    bool white_background = false;
    // By layer index, true for a hidden layer; layers beyond its end are shown. Not owned.
    const std::vector<bool>* hidden_layers = nullptr;
};

// What a redraw did; every entity is counted once: as drawn, culled (outside the image, or a
// point hidden at this scale), a tiny text (in the literal mode; the others may count a tiny
// text they passed over with its run as culled) or on a hidden layer.
struct RenderStats {
    int64_t entities = 0;
    int64_t drawn = 0;
    int64_t culled = 0;
    int64_t tiny_texts = 0;
    int64_t hidden = 0;
    // Points were not drawn: too dense at this scale.
    bool points_hidden = false;
};

// Paints drawings; it keeps the polylines' boxes and the fonts between redraws. One renderer
// serves one drawing at a time: it notices when given another one and starts its boxes afresh.
class DrawingRenderer {
  public:
    DrawingRenderer();
    ~DrawingRenderer();
    DrawingRenderer(const DrawingRenderer&) = delete;
    DrawingRenderer& operator=(const DrawingRenderer&) = delete;

    // Fills the image of `image` logical pixels with the background and paints the drawing on
    // it. The painter's state is left as it was found.
    RenderStats Render(QPainter& painter, const cad::DxfDrawing& drawing, const DrawingView& view,
                       QSizeF image, const RenderOptions& options = {});

    // What is kept between redraws; only the renderer's own code sees inside.
    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace morvex::gui
