#pragma once

// Painting the in-process CAD drawing with QPainter, as the drawing viewer shows it and as its
// benchmark measures it.
//
// Model space has Y up, the image Y down. A DrawingView places model space on the image: the
// drawing point at the image's centre and the size of one pixel in drawing units. Sizes are
// the painter's logical pixels.
//
// Every entity is painted in the drawing's order, in its layer's colour (the CAD colour index),
// on a dark background: lines and polylines one pixel wide, points as small crosses, texts with
// their height (the height of a capital letter), rotation, justification and alignment point.
//
// A full redraw of a large survey's drawing has to stay well under a tenth of a second, so:
// - what lies wholly outside the image is culled before anything is transformed: a polyline by
//   its bounding box, kept per polyline from the first time it is seen (a polyline's vertices
//   never change once it is added), a text by a circle round its anchor that holds all of its
//   glyphs, a point or a line by its ends;
// - texts less than a pixel high are skipped: they would be a dot at most;
// - a polyline is thinned to the vertices that matter at the view's scale: every vertex left
//   out lies within a pixel of the line drawn, and the last one of every stretch is drawn, so
//   a contour seen from afar costs what its pixels cost, not what its vertices cost (the
//   rasterizer's set-up per segment is what a dense contour would otherwise spend its time on);
// - segments that leave the image are clipped to a guard rectangle just outside it, which also
//   keeps the rasterizer's coordinates small at deep zooms;
// - lines of one colour that follow one another go to the painter as one batch, and points'
//   crosses are set straight into the pixels of an image target.
// The literal mode (RenderOptions::literal) paints every entity whole and leaves all clipping
// to Qt; the tests compare the two within a pixel.

#include <QColor>
#include <QPointF>
#include <QSizeF>
#include <cstdint>
#include <memory>

#include "cad/dxf/drawing.h"

class QPainter;

namespace morvex::gui {

// The model-space background of the viewer, dark as in CAD programs.
inline constexpr QRgb kDrawingBackground = qRgb(33, 40, 48);

// The colour of a CAD colour index on a dark background: 1 to 9 the standard colours (1 red,
// 2 yellow, 3 green, 4 cyan, 5 blue, 6 magenta, 7 white, 8 and 9 greys), 10 to 249 the 24 hues
// in five shades, full and pale, 250 to 255 greys. Any other index is drawn as 7.
QRgb AciColor(int index);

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

struct RenderOptions {
    bool literal = false;
};

// What a redraw did; every entity read is counted once, as drawn, culled or a tiny text.
struct RenderStats {
    int64_t entities = 0;
    int64_t drawn = 0;
    int64_t culled = 0;
    int64_t tiny_texts = 0;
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
