#include "gui/drawing_render.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QImage>
#include <QLineF>
#include <QPainter>
#include <QPen>
#include <QRawFont>
#include <QString>
#include <QTransform>
#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <map>
#include <span>
#include <vector>

namespace morvex::gui {

namespace {

// Half the width of a point's cross, in pixels.
constexpr double kMarkRadius = 2.0;
// How far beyond the image clipping and culling keep things, in pixels: more than a cross or a
// line's square cap reaches.
constexpr double kGuard = 4.0;
// The thinning of polylines (see Thinning): the sleeve's half-width, and the step in either
// direction below which a vertex is passed over untested, in pixels. Together they keep every
// vertex passed over within a pixel (0.4 + 0.4 * sqrt(2)) of the line drawn.
constexpr double kTolerance = 0.4;
constexpr double kMinStep = 0.4;
// Consecutive entities per run of the index.
constexpr int32_t kRunLength = 1024;
// The grid of points and texts: cells along the longer side of the drawing, and the share of
// its cells above which a view reads the runs instead.
constexpr int kGridCells = 256;
constexpr double kGridShare = 0.25;
// The coarse copies of polylines: level k is simplified with a sleeve of kLevelBase * 2^(k-1)
// of the drawing's size; its vertices lie within kLevelReach times that of the polyline (the
// sleeve and the untested steps of each level, summed over the levels below). A level is
// used where that reach is under kLevelPixels.
constexpr double kLevelBase = 1.0 / 65536.0;
constexpr double kLevelReach = 4.9;
constexpr int kMaxLevels = 12;
constexpr double kLevelPixels = 1.0;
// Vertices of a polyline piece: the unit of culling and of thinning.
constexpr size_t kPieceVertices = 64;
// An upper bound of a character's advance in text heights (a capital W of a wide face is
// about 1.3), for the circle that culls texts.
constexpr double kCullCharWidth = 1.5;
// Texts taller than this many pixels are not drawn: a single glyph would then cover many
// screens, and the rasterizer's coordinates would leave their safe range.
constexpr double kMaxTextPixels = 32768.0;
// Fonts are made up to this pixel size; taller texts scale the largest one.
constexpr int kMaxFontPixels = 1024;
// The font cache is emptied when it holds this many sizes.
constexpr size_t kMaxFaces = 64;
// Limits of the pixel size: below the first (relative to the coordinates' size) doubles no
// longer tell neighbouring pixels apart; above the second the view is wider than the earth.
constexpr double kMinRelativePixel = 1e-12;
constexpr double kMaxPixelSize = 1e9;

struct Rgb {
    int r, g, b;
};

QRgb Truncated(double r, double g, double b) {
    return qRgb(static_cast<int>(r), static_cast<int>(g), static_cast<int>(b));
}

// The contrast a colour keeps against the viewer's background, as the WCAG ask of text: thin
// lines and small labels in a paler colour are hard to read.
constexpr double kMinContrast = 4.5;

// The relative luminance of an sRGB colour (WCAG 2).
double Luminance(QRgb color) {
    const auto linear = [](int channel) {
        const double v = channel / 255.0;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(qRed(color)) + 0.7152 * linear(qGreen(color)) +
           0.0722 * linear(qBlue(color));
}

// The colour with every channel scaled by k / 255, rounded down: the same hue, darker.
QRgb Scaled(QRgb color, int k) {
    return qRgb(qRed(color) * k / 255, qGreen(color) * k / 255, qBlue(color) * k / 255);
}

// On white: the colour itself when it keeps kMinContrast, else the lightest colour of its hue
// that does. The contrast grows as k falls, so the largest k that keeps it is searched.
QRgb ReadableOnWhite(QRgb color) {
    const auto readable = [](QRgb c) { return 1.05 / (Luminance(c) + 0.05) >= kMinContrast; };
    if (readable(color)) return color;
    int low = 0, high = 255;  // readable(Scaled(color, low)), !readable(Scaled(color, high))
    while (high - low > 1) {
        const int mid = (low + high) / 2;
        (readable(Scaled(color, mid)) ? low : high) = mid;
    }
    return Scaled(color, low);
}

}  // namespace

QRgb AciColor(int index) {
    static constexpr Rgb kBasic[10] = {
        {255, 255, 255}, {255, 0, 0},   {255, 255, 0},   {0, 255, 0},     {0, 255, 255},
        {0, 0, 255},     {255, 0, 255}, {255, 255, 255}, {128, 128, 128}, {192, 192, 192},
    };
    if (index < 1 || index > 255) index = 7;
    if (index <= 9) return qRgb(kBasic[index].r, kBasic[index].g, kBasic[index].b);
    if (index >= 250) {
        const double grey = 51.0 + (index - 250) * 40.8;
        return Truncated(grey, grey, grey);
    }
    // 24 hues 15 degrees apart, ten entries each: five shades, each full and then pale
    // (half-way to its value in every channel).
    static constexpr double kShade[5] = {255.0, 204.0, 153.0, 127.0, 76.0};
    const int hue = (index - 10) / 10;
    const int entry = (index - 10) % 10;
    const double v = kShade[entry / 2];
    const int sector = hue / 4;  // 60 degrees each
    const double f = (hue % 4) / 4.0;
    double r = 0.0, g = 0.0, b = 0.0;
    switch (sector) {
        case 0:
            r = v, g = v * f;
            break;
        case 1:
            r = v * (1.0 - f), g = v;
            break;
        case 2:
            g = v, b = v * f;
            break;
        case 3:
            g = v * (1.0 - f), b = v;
            break;
        case 4:
            r = v * f, b = v;
            break;
        default:
            r = v, b = v * (1.0 - f);
            break;
    }
    if (entry % 2 == 1) {
        r = v - (v - r) / 2.0;
        g = v - (v - g) / 2.0;
        b = v - (v - b) / 2.0;
    }
    return Truncated(r, g, b);
}

QRgb DisplayColor(int index, bool white_background) {
    if (index < 1 || index > 255) index = 7;
    if (index == 7 && white_background) return qRgb(0, 0, 0);
    if (index == 5 && !white_background) return qRgb(100, 140, 255);
    return white_background ? ReadableOnWhite(AciColor(index)) : AciColor(index);
}

QPointF DrawingView::ToImage(double x, double y, QSizeF image) const {
    return {(x - center_x) / pixel_size + image.width() / 2.0,
            image.height() / 2.0 - (y - center_y) / pixel_size};
}

cad::Point3 DrawingView::ToDrawing(QPointF point, QSizeF image) const {
    return {center_x + (point.x() - image.width() / 2.0) * pixel_size,
            center_y - (point.y() - image.height() / 2.0) * pixel_size, 0.0};
}

cad::DxfExtents DrawingView::Visible(QSizeF image) const {
    cad::DxfExtents visible;
    visible.Include(ToDrawing(QPointF(0.0, image.height()), image));
    visible.Include(ToDrawing(QPointF(image.width(), 0.0), image));
    return visible;
}

DrawingView DrawingView::Framing(const cad::DxfExtents& extents, QSizeF image) {
    DrawingView view;
    if (extents.empty) return view;
    const double width = std::max(image.width(), 1.0);
    const double height = std::max(image.height(), 1.0);
    // Halves first: the sum of two large coordinates could overflow.
    view.center_x = extents.min[0] / 2.0 + extents.max[0] / 2.0;
    view.center_y = extents.min[1] / 2.0 + extents.max[1] / 2.0;
    const double dx = extents.max[0] - extents.min[0];
    const double dy = extents.max[1] - extents.min[1];
    double pixel = std::max(dx / width, dy / height) * 1.05;
    if (!(pixel > 0.0) || !std::isfinite(pixel)) pixel = 1.0 / height;
    view.pixel_size = pixel;
    return view;
}

DrawingView DrawingView::ZoomedAbout(QPointF anchor, double factor, QSizeF image) const {
    const double smallest =
        kMinRelativePixel * std::max({1.0, std::abs(center_x), std::abs(center_y)});
    const double pixel = std::clamp(pixel_size / factor, smallest, kMaxPixelSize);
    const double step = pixel_size - pixel;
    DrawingView view;
    view.center_x = center_x + (anchor.x() - image.width() / 2.0) * step;
    view.center_y = center_y - (anchor.y() - image.height() / 2.0) * step;
    view.pixel_size = pixel;
    return view;
}

DrawingView DrawingView::Panned(QPointF delta) const {
    DrawingView view = *this;
    view.center_x = center_x - delta.x() * pixel_size;
    view.center_y = center_y + delta.y() * pixel_size;
    return view;
}

struct DrawingRenderer::State {
    // A polyline's bounding box with what identifies it: its vertex count and first vertex.
    struct Box {
        double min_x, min_y, max_x, max_y;
    };
    // A simplified copy of a polyline and the boxes of its pieces.
    struct Level {
        std::vector<double> xy;
        std::vector<Box> pieces;
    };
    struct PolylineBox {
        Box box;
        double first_x, first_y;
        size_t count;
        std::vector<Box> pieces;  // of the polyline's pieces, in order
        // Simplified copies for the coarse mode, made when first needed; level k at
        // index k - 1.
        std::vector<Level> levels;
    };
    // A run of consecutive entities of the index: where it starts, and what it may paint.
    struct Run {
        cad::DxfDrawing::Reader::Position start;
        int32_t count = 0;
        int32_t polylines = 0;
        // A box in drawing units round everything its entities may paint (a text by the
        // square round its culling circle).
        double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;
        bool empty = true;
        double max_text_height = 0.0;
        uint8_t kinds = 0;       // bit 1 << kind
        uint64_t layers = 0;     // bit per layer index; bit 63 for 63 and above
        int64_t first = 0;       // the number of its first entity
        size_t first_point = 0;  // the index of its first point in the compact points
    };
    // Points and texts of the index by the cell of their anchor (clamped into the grid), for
    // views that show a small part of the drawing: their entity numbers, in order.
    struct Grid {
        double min_x = 0.0, min_y = 0.0, cell = 1.0;
        int columns = 0, rows = 0;
        std::vector<std::vector<uint32_t>> cells;
        double text_reach = 0.0;  // the largest culling radius of a text, drawing units

        int Column(double x) const {
            const double c = std::floor((x - min_x) / cell);
            return static_cast<int>(std::clamp(c, 0.0, static_cast<double>(columns - 1)));
        }
        int Row(double y) const {
            const double r = std::floor((y - min_y) / cell);
            return static_cast<int>(std::clamp(r, 0.0, static_cast<double>(rows - 1)));
        }
    };
    // A point entity of the index, so that runs of points are drawn without reading them.
    struct IndexedPoint {
        double x, y;
        uint16_t layer;
    };
    // Points of the drawing, for the spacing that decides how they are drawn.
    struct PointCount {
        int64_t count = 0;
        double min_x = 0.0, min_y = 0.0, max_x = 0.0, max_y = 0.0;
        void Add(const cad::Point3& p) {
            if (count++ == 0) {
                min_x = max_x = p[0];
                min_y = max_y = p[1];
                return;
            }
            min_x = std::min(min_x, p[0]);
            max_x = std::max(max_x, p[0]);
            min_y = std::min(min_y, p[1]);
            max_y = std::max(max_y, p[1]);
        }
        void Merge(const PointCount& other) {
            if (other.count == 0) return;
            if (count == 0) {
                *this = other;
                return;
            }
            count += other.count;
            min_x = std::min(min_x, other.min_x);
            max_x = std::max(max_x, other.max_x);
            min_y = std::min(min_y, other.min_y);
            max_y = std::max(max_y, other.max_y);
        }
        // The mean distance between neighbouring points in drawing units; 0 when that
        // means nothing (fewer than two points, all in one place).
        double Spacing() const {
            if (count < 2) return 0.0;
            const double dx = max_x - min_x, dy = max_y - min_y;
            const double n = static_cast<double>(count);
            if (dx > 0.0 && dy > 0.0) return std::sqrt(dx * dy / n);
            return (dx + dy) / n;
        }
    };
    struct Face {
        QFont font;
        QFontMetricsF metrics;
        // The face's glyphs and advances for printable ASCII (index 0: no glyph), so that
        // texts of those characters are drawn as glyph runs, without the text layout's shaping
        // that costs most of a small text's time.
        QRawFont raw;
        std::array<quint32, 128> glyphs{};
        std::array<double, 128> advances{};
    };

    const cad::DxfDrawing* drawing = nullptr;
    std::vector<PolylineBox> boxes;  // the drawing's polylines in order, as far as seen
    // The index: full runs of the drawing's first entities, where the rest begins, and the
    // points of the runs.
    std::vector<Run> runs;
    std::vector<cad::DxfDrawing::Reader::Position> positions;  // of every indexed entity
    std::vector<IndexedPoint> points;                          // every indexed point, in order
    Grid grid;
    std::vector<uint64_t> marks;  // one bit an indexed entity: a point or text the view may show
    cad::DxfDrawing::Reader::Position indexed_end;
    int64_t indexed = 0;
    PointCount indexed_points;
    double level_unit = 0.0;  // kLevelBase of the drawing's size when the levels began

    void Forget(const cad::DxfDrawing* other) {
        drawing = other;
        boxes.clear();
        runs.clear();
        positions.clear();
        points.clear();
        grid = {};
        marks.clear();
        indexed_end = {};
        indexed = 0;
        indexed_points = {};
        level_unit = 0.0;
    }
    std::map<int, Face> faces;  // by pixel size
    double cap_ratio = 0.0;     // capital height / pixel size of the face
    std::vector<QPointF> run;
    std::vector<QLineF> lines;
    std::vector<quint32> glyphs;
    std::vector<QPointF> glyph_positions;

    const Face& FaceFor(int pixels) {
        if (const auto it = faces.find(pixels); it != faces.end()) return it->second;
        if (faces.size() >= kMaxFaces) faces.clear();
        QFont font(QStringLiteral("Sans Serif"));
        font.setStyleHint(QFont::SansSerif);
        font.setPixelSize(pixels);
        Face face{font, QFontMetricsF(font), QRawFont::fromFont(font), {}, {}};
        if (face.raw.isValid()) {
            QString printable;
            for (char16_t c = 32; c < 127; ++c) printable += QChar(c);
            const QList<quint32> indexes = face.raw.glyphIndexesForString(printable);
            if (indexes.size() == printable.size()) {
                const QList<QPointF> advances = face.raw.advancesForGlyphIndexes(indexes);
                for (qsizetype i = 0; i < indexes.size(); ++i) {
                    face.glyphs[32 + i] = indexes[i];
                    face.advances[32 + i] = advances[i].x();
                }
            }
        }
        return faces.emplace(pixels, std::move(face)).first->second;
    }

    // Measured on a large size, where hinting does not round the figure.
    void MeasureFace() {
        if (cap_ratio > 0.0) return;
        QFont font(QStringLiteral("Sans Serif"));
        font.setStyleHint(QFont::SansSerif);
        font.setPixelSize(1000);
        const double cap = QFontMetricsF(font).capHeight();
        cap_ratio = cap > 0.0 ? cap / 1000.0 : 0.72;
    }
};

namespace {

// Thins a stretch of image points in one pass (sleeve fitting): from the last point kept, the
// directions whose ray passes within the tolerance of every point since then form a wedge;
// each point narrows it by its own cone, and the point before the first one that falls outside
// the wedge (or comes nearer than the farthest so far, so that the segment would end short of
// it) is kept and starts the next wedge. Points within the tolerance of the last one kept fit
// any segment from it and cost no square root; points within kMinStep of the last one tested
// are passed over at once. The first and the last point of a stretch are always kept. Every point
// passed over lies within kTolerance + kMinStep * sqrt(2) of the line drawn. On a survey's
// contours seen whole this leaves about one vertex in a hundred.
class Thinning {
  public:
    explicit Thinning(std::vector<QPointF>& out) : out_(out) {}

    // The common case inline: at a far zoom most vertices are passed over right here.
    void Add(QPointF p) {
        if (started_ && std::abs(p.x() - reference_.x()) < kMinStep &&
            std::abs(p.y() - reference_.y()) < kMinStep) {
            PassOver(p);
            return;
        }
        Test(p);
    }

    // Keeps the last point seen; the next Add starts a new stretch.
    void End() {
        if (has_last_) out_.push_back(last_);
        started_ = false;
        has_last_ = false;
        has_wedge_ = false;
    }

  private:
    static double Cross(double ax, double ay, double bx, double by) { return ax * by - ay * bx; }

    // Kept out of line, so that the common case above inlines into the caller's loop.
    [[gnu::noinline]] void Test(QPointF p) {
        if (!started_) {
            started_ = true;
            Keep(p);
            return;
        }
        double vx = p.x() - anchor_.x(), vy = p.y() - anchor_.y();
        double d2 = vx * vx + vy * vy;
        // Outside the wedge, or nearer than the farthest point. (The wedge is narrower than a
        // half turn, so the two crosses decide, but the ahead test keeps a wedge that rounding
        // turned inside out from taking the opposite direction.)
        if (has_wedge_ &&
            (d2 < far2_ || Cross(low_x_, low_y_, vx, vy) < 0.0 ||
             Cross(vx, vy, high_x_, high_y_) < 0.0 || vx * low_x_ + vy * low_y_ <= 0.0)) {
            Keep(last_);
            vx = p.x() - anchor_.x();
            vy = p.y() - anchor_.y();
            d2 = vx * vx + vy * vy;
        }
        reference_ = p;
        if (d2 <= kTolerance * kTolerance) {
            PassOver(p);
            return;
        }
        // The cone's edges: v turned by -a and +a, where sin a = tolerance / |v|, scaled by |v|
        // (only directions count, so nothing is divided).
        const double k = std::sqrt(d2 - kTolerance * kTolerance);
        const double lx = vx * k + vy * kTolerance, ly = -vx * kTolerance + vy * k;
        const double hx = vx * k - vy * kTolerance, hy = vx * kTolerance + vy * k;
        if (!has_wedge_) {
            low_x_ = lx, low_y_ = ly, high_x_ = hx, high_y_ = hy;
            has_wedge_ = true;
        } else {
            if (Cross(low_x_, low_y_, lx, ly) > 0.0) low_x_ = lx, low_y_ = ly;
            if (Cross(hx, hy, high_x_, high_y_) > 0.0) high_x_ = hx, high_y_ = hy;
        }
        far2_ = std::max(far2_, d2);
        PassOver(p);
    }

    void Keep(QPointF p) {
        out_.push_back(p);
        anchor_ = p;
        reference_ = p;
        has_last_ = false;
        has_wedge_ = false;
        far2_ = 0.0;
    }

    void PassOver(QPointF p) {
        last_ = p;
        has_last_ = true;
    }

    std::vector<QPointF>& out_;
    QPointF anchor_;     // the last point kept
    QPointF reference_;  // the last point tested against the wedge
    QPointF last_;       // the last point passed over, kept when the stretch ends
    bool started_ = false;
    bool has_last_ = false;
    bool has_wedge_ = false;
    double low_x_ = 0.0, low_y_ = 0.0, high_x_ = 0.0, high_y_ = 0.0;
    double far2_ = 0.0;  // the squared distance of the farthest point since the anchor
};

enum class PointStyle { kCross, kPixel, kHidden };

bool IsPolyline(cad::DxfEntityKind kind) {
    return kind == cad::DxfEntityKind::kPolyline || kind == cad::DxfEntityKind::kPolyline3D;
}

uint64_t LayerBit(uint16_t layer) { return uint64_t{1} << std::min<uint16_t>(layer, 63); }

// The circle that holds every glyph of a text, in drawing units: about its anchor (an aligned
// or fit text: its insertion point), with a radius bounded from above by the bytes.
struct TextCircle {
    double x, y, reach;
};
TextCircle TextCircleOf(const cad::DxfEntityView& entity) {
    const cad::TextJustification justification = cad::JustificationOf(entity.alignment);
    if (justification.horizontal == 3 || justification.horizontal == 5) {
        const double span =
            std::hypot(entity.second[0] - entity.first[0], entity.second[1] - entity.first[1]);
        return {entity.first[0], entity.first[1], 4.0 * span + 2.0 * entity.height};
    }
    const cad::Point3& anchor = entity.alignment == 0 ? entity.first : entity.second;
    return {anchor[0], anchor[1],
            entity.height * (kCullCharWidth * static_cast<double>(entity.text.size()) + 2.0)};
}

void Include(DrawingRenderer::State::Run& run, double min_x, double min_y, double max_x,
             double max_y) {
    if (run.empty) {
        run.min_x = min_x, run.min_y = min_y, run.max_x = max_x, run.max_y = max_y;
        run.empty = false;
        return;
    }
    run.min_x = std::min(run.min_x, min_x);
    run.min_y = std::min(run.min_y, min_y);
    run.max_x = std::max(run.max_x, max_x);
    run.max_y = std::max(run.max_y, max_y);
}

// The boxes of a polyline's pieces of kPieceVertices vertices (each sharing its last vertex
// with the next).
std::vector<DrawingRenderer::State::Box> PieceBoxes(std::span<const double> xy) {
    std::vector<DrawingRenderer::State::Box> boxes;
    const size_t count = xy.size() / 2;
    for (size_t start = 0; start + 1 < count; start += kPieceVertices) {
        const size_t end = std::min(start + kPieceVertices, count - 1);
        DrawingRenderer::State::Box box{xy[2 * start], xy[2 * start + 1], xy[2 * start],
                                        xy[2 * start + 1]};
        for (size_t v = start + 1; v <= end; ++v) {
            box.min_x = std::min(box.min_x, xy[2 * v]);
            box.max_x = std::max(box.max_x, xy[2 * v]);
            box.min_y = std::min(box.min_y, xy[2 * v + 1]);
            box.max_y = std::max(box.max_y, xy[2 * v + 1]);
        }
        boxes.push_back(box);
    }
    return boxes;
}

DrawingRenderer::State::PolylineBox BoxOfVertices(std::span<const double> xy) {
    DrawingRenderer::State::PolylineBox box{
        {xy[0], xy[1], xy[0], xy[1]}, xy[0], xy[1], xy.size() / 2, PieceBoxes(xy), {}};
    for (const DrawingRenderer::State::Box& piece : box.pieces) {
        box.box.min_x = std::min(box.box.min_x, piece.min_x);
        box.box.max_x = std::max(box.box.max_x, piece.max_x);
        box.box.min_y = std::min(box.box.min_y, piece.min_y);
        box.box.max_y = std::max(box.box.max_y, piece.max_y);
    }
    return box;
}

// Indexes the drawing's entities in full runs, from where the index ends, leaving the last
// entity out: it may still change. Boxes of the polylines read go to the state's boxes, unless
// a redraw already measured them.
void ExtendIndex(DrawingRenderer::State& state, const cad::DxfDrawing& drawing) {
    using State = DrawingRenderer::State;
    const int64_t settled = drawing.EntityCount() - 1;
    if (settled - state.indexed < kRunLength) return;
    size_t polylines = 0;
    for (const State::Run& run : state.runs) polylines += static_cast<size_t>(run.polylines);
    State::Grid& grid = state.grid;
    if (grid.columns == 0) {
        const cad::DxfExtents extents = drawing.ComputeExtents();
        const double dx = extents.max[0] - extents.min[0], dy = extents.max[1] - extents.min[1];
        grid.min_x = extents.min[0];
        grid.min_y = extents.min[1];
        grid.cell = std::max(dx, dy) / kGridCells;
        if (!(grid.cell > 0.0) || !std::isfinite(grid.cell)) grid.cell = 1.0;
        grid.columns = std::clamp(static_cast<int>(std::ceil(dx / grid.cell)), 1, kGridCells);
        grid.rows = std::clamp(static_cast<int>(std::ceil(dy / grid.cell)), 1, kGridCells);
        grid.cells.resize(static_cast<size_t>(grid.columns) * grid.rows);
    }
    const auto file = [&grid](double x, double y, int64_t number) {
        grid.cells[static_cast<size_t>(grid.Row(y)) * grid.columns + grid.Column(x)].push_back(
            static_cast<uint32_t>(number));
    };
    cad::DxfDrawing::Reader reader(drawing);
    reader.Seek(state.indexed_end);
    cad::DxfEntityView entity;
    while (settled - state.indexed >= kRunLength) {
        State::Run run;
        run.start = reader.Where();
        run.first = state.indexed;
        run.first_point = state.points.size();
        for (int32_t i = 0; i < kRunLength; ++i) {
            const int64_t number = state.indexed + i;
            state.positions.push_back(reader.Where());
            [[maybe_unused]] const bool read = reader.Next(entity);
            assert(read);
            ++run.count;
            run.kinds = static_cast<uint8_t>(run.kinds | (1u << static_cast<int>(entity.kind)));
            run.layers |= LayerBit(entity.layer);
            switch (entity.kind) {
                case cad::DxfEntityKind::kPoint:
                    Include(run, entity.first[0], entity.first[1], entity.first[0],
                            entity.first[1]);
                    state.indexed_points.Add(entity.first);
                    state.points.push_back({entity.first[0], entity.first[1], entity.layer});
                    file(entity.first[0], entity.first[1], number);
                    break;
                case cad::DxfEntityKind::kLine:
                    Include(run, std::min(entity.first[0], entity.second[0]),
                            std::min(entity.first[1], entity.second[1]),
                            std::max(entity.first[0], entity.second[0]),
                            std::max(entity.first[1], entity.second[1]));
                    break;
                case cad::DxfEntityKind::kPolyline:
                case cad::DxfEntityKind::kPolyline3D: {
                    if (state.boxes.size() <= polylines) {
                        state.boxes.push_back(BoxOfVertices(entity.xy));
                    }
                    const State::Box& box = state.boxes[polylines].box;
                    Include(run, box.min_x, box.min_y, box.max_x, box.max_y);
                    ++polylines;
                    ++run.polylines;
                    break;
                }
                case cad::DxfEntityKind::kText: {
                    const TextCircle circle = TextCircleOf(entity);
                    Include(run, circle.x - circle.reach, circle.y - circle.reach,
                            circle.x + circle.reach, circle.y + circle.reach);
                    run.max_text_height = std::max(run.max_text_height, entity.height);
                    grid.text_reach = std::max(grid.text_reach, circle.reach);
                    file(circle.x, circle.y, number);
                    break;
                }
            }
        }
        state.runs.push_back(run);
        state.indexed += kRunLength;
    }
    state.indexed_end = reader.Where();
}

// One redraw: the view's transform, the pen and the pending batch of lines.
class Pass {
  public:
    using State = DrawingRenderer::State;

    Pass(QPainter& painter, State& state, const DrawingView& view, QSizeF image,
         const RenderOptions& options, PointStyle point_style)
        : painter_(painter),
          state_(state),
          base_(painter.worldTransform()),
          target_(DirectTarget(painter)),
          cull_(options.mode != RenderMode::kLiteral),
          coarse_(options.mode == RenderMode::kCoarse),
          hidden_(options.hidden_layers),
          point_style_(point_style),
          pixel_size_(view.pixel_size),
          width_(image.width()),
          height_(image.height()),
          inverse_(1.0 / view.pixel_size),
          center_x_(view.center_x),
          center_y_(view.center_y),
          half_width_(image.width() / 2.0),
          half_height_(image.height() / 2.0),
          thinning_(state.run) {
        // The drawing rectangle that the image and its guard show, for culling by box.
        visible_min_x_ = view.center_x - (half_width_ + kGuard) * view.pixel_size;
        visible_max_x_ = view.center_x + (half_width_ + kGuard) * view.pixel_size;
        visible_min_y_ = view.center_y - (half_height_ + kGuard) * view.pixel_size;
        visible_max_y_ = view.center_y + (half_height_ + kGuard) * view.pixel_size;
        state_.lines.clear();
        if (hidden_ != nullptr) {
            for (size_t i = 0; i < hidden_->size() && i < 63; ++i) {
                if ((*hidden_)[i]) hidden_bits_ |= uint64_t{1} << i;
            }
        }
    }

    // Whether a run of the index can be passed over whole; its entities are then counted.
    bool SkipRun(const State::Run& run) {
        int64_t* counter = nullptr;
        if ((run.layers & ~hidden_bits_) == 0) {
            counter = &stats.hidden;
        } else if (run.empty || run.max_x < visible_min_x_ || run.min_x > visible_max_x_ ||
                   run.max_y < visible_min_y_ || run.min_y > visible_max_y_) {
            counter = &stats.culled;
        } else if (run.kinds == 1u << static_cast<int>(cad::DxfEntityKind::kText) &&
                   run.max_text_height * inverse_ < kMinTextPixels) {
            counter = &stats.tiny_texts;
        } else if (run.kinds == 1u << static_cast<int>(cad::DxfEntityKind::kPoint) &&
                   point_style_ == PointStyle::kHidden) {
            counter = &stats.culled;
        }
        if (counter == nullptr) return false;
        stats.entities += run.count;
        *counter += run.count;
        polyline_index_ += static_cast<size_t>(run.polylines);
        return true;
    }

    // Entities passed over because the grid says they cannot reach the image.
    void CountCulled(int64_t count) {
        stats.entities += count;
        stats.culled += count;
    }

    // The drawing rectangle beyond which nothing reaches the image.
    double VisibleMinX() const { return visible_min_x_; }
    double VisibleMaxX() const { return visible_max_x_; }
    double VisibleMinY() const { return visible_min_y_; }
    double VisibleMaxY() const { return visible_max_y_; }

    void Draw(const cad::DxfEntityView& entity, QRgb color) {
        ++stats.entities;
        if (hidden_ != nullptr && entity.layer < hidden_->size() && (*hidden_)[entity.layer]) {
            ++stats.hidden;
            if (IsPolyline(entity.kind)) ++polyline_index_;
            return;
        }
        bool drawn = false;
        switch (entity.kind) {
            case cad::DxfEntityKind::kPoint:
                drawn = PointMark(entity, color);
                break;
            case cad::DxfEntityKind::kLine:
                drawn = Line(entity, color);
                break;
            case cad::DxfEntityKind::kPolyline:
            case cad::DxfEntityKind::kPolyline3D:
                drawn = Polyline(entity, color);
                ++polyline_index_;
                break;
            case cad::DxfEntityKind::kText:
                if (entity.height * inverse_ < kMinTextPixels) {
                    ++stats.tiny_texts;
                    return;
                }
                drawn = Text(entity, color);
                break;
        }
        if (drawn) {
            ++stats.drawn;
        } else {
            ++stats.culled;
        }
    }

    void Finish() {
        FlushLines();
        if (transformed_) painter_.setWorldTransform(base_);
    }

    RenderStats stats;

  private:
    double X(double x) const { return (x - center_x_) * inverse_ + half_width_; }
    double Y(double y) const { return half_height_ - (y - center_y_) * inverse_; }

    bool Inside(QPointF p) const {
        return p.x() >= -kGuard && p.x() <= width_ + kGuard && p.y() >= -kGuard &&
               p.y() <= height_ + kGuard;
    }

    // Cuts the segment to the guard rectangle (Liang-Barsky); false when nothing is left.
    bool Clip(QPointF& a, QPointF& b) const {
        const double dx = b.x() - a.x();
        const double dy = b.y() - a.y();
        const double p[4] = {-dx, dx, -dy, dy};
        const double q[4] = {a.x() + kGuard, width_ + kGuard - a.x(), a.y() + kGuard,
                             height_ + kGuard - a.y()};
        double t0 = 0.0, t1 = 1.0;
        for (int k = 0; k < 4; ++k) {
            if (p[k] == 0.0) {
                if (q[k] < 0.0) return false;
                continue;
            }
            const double r = q[k] / p[k];
            if (p[k] < 0.0) {
                if (r > t1) return false;
                t0 = std::max(t0, r);
            } else {
                if (r < t0) return false;
                t1 = std::min(t1, r);
            }
        }
        const QPointF start = a;
        a = QPointF(start.x() + t0 * dx, start.y() + t0 * dy);
        b = QPointF(start.x() + t1 * dx, start.y() + t1 * dy);
        return true;
    }

    // Entities of one colour may be painted in any order among themselves: the pen is opaque
    // and a text's smoothed edge over its own colour stays that colour. So the batch is
    // flushed only when the colour changes.
    void UseColor(QRgb color) {
        if (pen_set_ && color == pen_color_) return;
        FlushLines();
        painter_.setPen(QPen(QColor::fromRgb(color), 0.0));
        pen_color_ = color;
        pen_set_ = true;
    }

    void FlushLines() {
        if (state_.lines.empty()) return;
        Untransform();
        painter_.drawLines(state_.lines.data(), static_cast<int>(state_.lines.size()));
        state_.lines.clear();
    }

    void Untransform() {
        if (!transformed_) return;
        painter_.setWorldTransform(base_);
        transformed_ = false;
    }

    // The image whose pixels a point's cross may be set in directly: an image of 32-bit
    // pixels, one pixel a unit, no clip and no transform beyond a whole-pixel shift. Through
    // the painter, each cross would cost two line set-ups of the rasterizer, which on a large
    // survey is most of a redraw; the raster engine paints at once, so setting pixels keeps
    // the order of what is painted.
    static QImage* DirectTarget(QPainter& painter) {
        QPaintDevice* device = painter.device();
        if (device == nullptr || device->devType() != QInternal::Image) return nullptr;
        auto* image = static_cast<QImage*>(device);
        const QImage::Format format = image->format();
        if (format != QImage::Format_RGB32 && format != QImage::Format_ARGB32 &&
            format != QImage::Format_ARGB32_Premultiplied) {
            return nullptr;
        }
        const QTransform t = painter.combinedTransform();
        if (image->devicePixelRatio() != 1.0 || painter.hasClipping() ||
            t.type() > QTransform::TxTranslate || t.dx() != std::floor(t.dx()) ||
            t.dy() != std::floor(t.dy())) {
            return nullptr;
        }
        return image;
    }

    bool PointMark(const cad::DxfEntityView& entity, QRgb color) {
        return PointAt(entity.first[0], entity.first[1], color);
    }

  public:
    // A point of the index's compact copy, as Draw would paint the point entity.
    void DrawPoint(const State::IndexedPoint& point, const std::vector<QRgb>& colors) {
        ++stats.entities;
        if (hidden_ != nullptr && point.layer < hidden_->size() && (*hidden_)[point.layer]) {
            ++stats.hidden;
            return;
        }
        if (PointAt(point.x, point.y, colors[point.layer])) {
            ++stats.drawn;
        } else {
            ++stats.culled;
        }
    }

  private:
    bool PointAt(double drawing_x, double drawing_y, QRgb color) {
        if (point_style_ == PointStyle::kHidden) return false;
        const double x = X(drawing_x);
        const double y = Y(drawing_y);
        if (cull_ && !Inside(QPointF(x, y))) return false;
        UseColor(color);
        const bool cross = point_style_ == PointStyle::kCross;
        if (target_ == nullptr) {
            if (!cross) {
                FlushLines();
                Untransform();
                painter_.drawPoint(QPointF(x, y));
                return true;
            }
            state_.lines.emplace_back(x - kMarkRadius, y, x + kMarkRadius, y);
            state_.lines.emplace_back(x, y - kMarkRadius, x, y + kMarkRadius);
            return true;
        }
        BeginStamping();
        const double fx = std::floor(x), fy = std::floor(y);
        // Far outside the image (literal mode): nothing to set, and no integer overflow.
        if (std::abs(fx) > 1e9 || std::abs(fy) > 1e9) return true;
        const int cx = static_cast<int>(fx) + shift_x_;
        const int cy = static_cast<int>(fy) + shift_y_;
        const QRgb pixel = 0xff000000u | color;
        if (!cross) {
            SetPixel(cx, cy, pixel);
            return true;
        }
        const int radius = static_cast<int>(kMarkRadius);
        for (int k = -radius; k <= radius; ++k) {
            SetPixel(cx + k, cy, pixel);
            SetPixel(cx, cy + k, pixel);
        }
        return true;
    }

    // Pixels are set straight into the image target from here on.
    void BeginStamping() {
        if (stamping_) return;
        // Lines still pending are of the current colour; they may follow.
        Untransform();
        const QTransform t = painter_.combinedTransform();
        shift_x_ = static_cast<int>(t.dx());
        shift_y_ = static_cast<int>(t.dy());
        bits_ = target_->bits();
        stride_ = target_->bytesPerLine();
        stamping_ = true;
    }

    // The coarse frame's polylines, set straight into the image target: a step of at most a
    // pixel along the longer axis, each segment clipped to the guard first. The painter's
    // rasterizer, at tens of nanoseconds a pixel, is what a survey's contours seen whole would
    // otherwise spend the frame on; these pixels lie within a pixel of its own.
    void StrokeDirect(const std::vector<QPointF>& points, QRgb color) {
        BeginStamping();
        const QRgb pixel = 0xff000000u | color;
        for (size_t i = 1; i < points.size(); ++i) {
            QPointF a = points[i - 1], b = points[i];
            if (!Clip(a, b)) continue;
            const double dx = b.x() - a.x(), dy = b.y() - a.y();
            const int steps = static_cast<int>(std::ceil(std::max(std::abs(dx), std::abs(dy))));
            const double sx = steps > 0 ? dx / steps : 0.0, sy = steps > 0 ? dy / steps : 0.0;
            double x = a.x(), y = a.y();
            for (int k = 0; k <= steps; ++k, x += sx, y += sy) {
                SetPixel(static_cast<int>(std::floor(x)) + shift_x_,
                         static_cast<int>(std::floor(y)) + shift_y_, pixel);
            }
        }
    }

    void SetPixel(int x, int y, QRgb pixel) {
        if (x < 0 || y < 0 || x >= target_->width() || y >= target_->height()) return;
        reinterpret_cast<QRgb*>(bits_ + static_cast<ptrdiff_t>(y) * stride_)[x] = pixel;
    }

    bool Line(const cad::DxfEntityView& entity, QRgb color) {
        return Segment(entity.first[0], entity.first[1], entity.second[0], entity.second[1], color);
    }

    // A line from (x0, y0) to (x1, y1) in drawing units.
    bool Segment(double x0, double y0, double x1, double y1, QRgb color) {
        QPointF a(X(x0), Y(y0));
        QPointF b(X(x1), Y(y1));
        if (coarse_) {
            if (!Clip(a, b)) return false;
        } else if (cull_ &&
                   (std::max(a.x(), b.x()) < -kGuard || std::min(a.x(), b.x()) > width_ + kGuard ||
                    std::max(a.y(), b.y()) < -kGuard ||
                    std::min(a.y(), b.y()) > height_ + kGuard)) {
            return false;
        }
        UseColor(color);
        state_.lines.emplace_back(a, b);
        return true;
    }

    State::PolylineBox& BoxOf(std::span<const double> xy) {
        auto& boxes = state_.boxes;
        const size_t count = xy.size() / 2;
        if (polyline_index_ < boxes.size()) {
            State::PolylineBox& box = boxes[polyline_index_];
            if (box.count == count && box.first_x == xy[0] && box.first_y == xy[1]) return box;
            // Another drawing: what follows is not what was seen either.
            boxes.resize(polyline_index_);
        }
        assert(polyline_index_ == boxes.size());
        boxes.push_back(BoxOfVertices(xy));
        return boxes.back();
    }

    // The most simplified copy of a polyline whose vertices lie within kLevelPixels of it;
    // an empty level where none is fit (the polyline itself is drawn then).
    const State::Level& CoarseLevel(State::PolylineBox& box, std::span<const double> xy) {
        static const State::Level kNone;
        if (state_.level_unit <= 0.0) return kNone;
        const State::Level* chosen = &kNone;
        std::span<const double> from = xy;
        double tolerance = state_.level_unit;
        for (int level = 1; level <= kMaxLevels; ++level, tolerance *= 2.0) {
            if (kLevelReach * tolerance > kLevelPixels * pixel_size_) break;
            if (box.levels.size() < static_cast<size_t>(level)) {
                State::Level made;
                made.xy = Simplified(from, tolerance);
                made.pieces = PieceBoxes(made.xy);
                box.levels.push_back(std::move(made));
            }
            chosen = &box.levels[level - 1];
            from = chosen->xy;
            if (from.size() <= 4) break;
        }
        return *chosen;
    }

    // The vertices the sleeve thinning keeps with a tolerance of `tolerance` drawing units.
    std::vector<double> Simplified(std::span<const double> xy, double tolerance) {
        const double scale = kTolerance / tolerance;
        std::vector<QPointF> kept;
        Thinning thinning(kept);
        for (size_t i = 0; i < xy.size(); i += 2) {
            thinning.Add(QPointF(xy[i] * scale, xy[i + 1] * scale));
        }
        thinning.End();
        std::vector<double> out;
        out.reserve(kept.size() * 2);
        for (const QPointF& p : kept) {
            out.push_back(p.x() / scale);
            out.push_back(p.y() / scale);
        }
        return out;
    }

    // A polyline or a 3-D polyline in plan; a closed one's last segment, back to the first
    // vertex, goes as a line of its own, so that the pieces, their boxes and the coarse copies
    // stay those of the open vertices.
    bool Polyline(const cad::DxfEntityView& entity, QRgb color) {
        bool drew = Vertices(entity.xy, color);
        if (entity.closed) {
            const std::span<const double> xy = entity.xy;
            const size_t last = xy.size() - 2;
            drew = Segment(xy[last], xy[last + 1], xy[0], xy[1], color) || drew;
        }
        return drew;
    }

    bool Vertices(std::span<const double> xy, QRgb color) {
        if (!cull_) return Pieces(xy, nullptr, color);
        State::PolylineBox& box = BoxOf(xy);
        if (Outside(box.box)) return false;
        if (!coarse_) return Pieces(xy, &box.pieces, color);
        const State::Level& level = CoarseLevel(box, xy);
        return level.xy.empty() ? Pieces(xy, &box.pieces, color)
                                : Pieces(level.xy, &level.pieces, color);
    }

    bool Outside(const State::Box& box) const {
        return box.max_x < visible_min_x_ || box.min_x > visible_max_x_ ||
               box.max_y < visible_min_y_ || box.min_y > visible_max_y_;
    }

    // A polyline piece by piece (kPieceVertices vertices each, every piece sharing its last
    // vertex with the next), each thinned on its own; pieces that follow one another are
    // painted as one polyline, and the painter clips it. With `pieces`, a piece whose box lies
    // outside the image and its guard is passed over: the polyline is then painted in parts
    // that meet outside the image.
    bool Pieces(std::span<const double> xy, const std::vector<State::Box>* pieces, QRgb color) {
        auto& run = state_.run;
        const size_t count = xy.size() / 2;
        bool drew = false;
        run.clear();
        const auto flush = [&] {
            if (run.size() < 2) return;
            UseColor(color);
            if (coarse_ && target_ != nullptr) {
                StrokeDirect(run, color);
            } else {
                Untransform();
                painter_.drawPolyline(run.data(), static_cast<int>(run.size()));
            }
            drew = true;
            run.clear();
        };
        for (size_t piece = 0, start = 0; start + 1 < count; ++piece, start += kPieceVertices) {
            if (pieces != nullptr && Outside((*pieces)[piece])) {
                flush();
                run.clear();
                continue;
            }
            const size_t end = std::min(start + kPieceVertices, count - 1);
            // The shared vertex is the last one already painted.
            const size_t joined = run.size();
            for (size_t v = start; v <= end; ++v)
                thinning_.Add(QPointF(X(xy[2 * v]), Y(xy[2 * v + 1])));
            thinning_.End();
            if (joined > 0) run.erase(run.begin() + static_cast<ptrdiff_t>(joined));
        }
        flush();
        run.clear();
        return drew;
    }

    bool Text(const cad::DxfEntityView& entity, QRgb color) {
        const double height = entity.height * inverse_;
        if (height > kMaxTextPixels) return false;
        const cad::TextJustification justification = cad::JustificationOf(entity.alignment);
        // Aligned and fit texts run from the insertion point to the alignment point.
        const bool two_point = justification.horizontal == 3 || justification.horizontal == 5;
        const cad::Point3& anchor = entity.alignment == 0 ? entity.first : entity.second;
        const QPointF start(X(entity.first[0]), Y(entity.first[1]));
        const QPointF end(X(entity.second[0]), Y(entity.second[1]));
        const QPointF at = two_point ? start : QPointF(X(anchor[0]), Y(anchor[1]));
        const double span = two_point ? std::hypot(end.x() - start.x(), end.y() - start.y()) : 0.0;
        if (cull_) {
            const double reach = TextCircleOf(entity).reach * inverse_;
            if (at.x() + reach < -kGuard || at.x() - reach > width_ + kGuard ||
                at.y() + reach < -kGuard || at.y() - reach > height_ + kGuard) {
                return false;
            }
        }

        state_.MeasureFace();
        const double font_pixels = height / state_.cap_ratio;
        const int size =
            static_cast<int>(std::clamp(std::lround(font_pixels), 1L, long{kMaxFontPixels}));
        const double scale = font_pixels > kMaxFontPixels ? font_pixels / kMaxFontPixels : 1.0;
        const State::Face& face = state_.FaceFor(size);
        // Printable ASCII goes as a glyph run; anything else through the text layout.
        auto& glyphs = state_.glyphs;
        auto& positions = state_.glyph_positions;
        glyphs.clear();
        positions.clear();
        double advance = 0.0;
        for (const char c : entity.text) {
            const auto code = static_cast<unsigned char>(c);
            if (code >= 128 || face.glyphs[code] == 0) {
                glyphs.clear();
                break;
            }
            glyphs.push_back(face.glyphs[code]);
            positions.emplace_back(advance, 0.0);
            advance += face.advances[code];
        }
        const bool as_glyphs = !glyphs.empty();
        QString text;
        if (!as_glyphs) {
            text =
                QString::fromUtf8(entity.text.data(), static_cast<qsizetype>(entity.text.size()));
            advance = face.metrics.horizontalAdvance(text);
        }

        double dx = 0.0, dy = 0.0;
        if (!two_point) {
            if (justification.horizontal == 1 || justification.horizontal == 4) {
                dx = -advance / 2.0;
            } else if (justification.horizontal == 2) {
                dx = -advance;
            }
            if (justification.vertical == 2 || justification.horizontal == 4) {
                dy = face.metrics.capHeight() / 2.0;
            } else if (justification.vertical == 3) {
                dy = face.metrics.capHeight();
            } else if (justification.vertical == 1) {
                dy = -face.metrics.descent();
            }
        }
        UseColor(color);
        if (size != font_size_) {
            painter_.setFont(face.font);
            font_size_ = size;
        }
        if (!two_point && entity.rotation == 0.0 && scale == 1.0) {
            // Upright texts keep the plain transform, which the painter handles fastest.
            Untransform();
            DrawString(face, QPointF(at.x() + dx, at.y() + dy), as_glyphs, text);
            return true;
        }
        QTransform transform;
        if (two_point && span > 0.0 && advance > 0.0) {
            transform.translate(start.x(), start.y());
            transform.rotateRadians(std::atan2(end.y() - start.y(), end.x() - start.x()));
            // Aligned keeps the face's proportions; fit keeps the height and stretches.
            const double sx = span / advance;
            transform.scale(sx, justification.horizontal == 3 ? sx : scale);
        } else {
            transform.translate(at.x(), at.y());
            // Drawing angles turn counter-clockwise with Y up, the image's with Y down.
            if (entity.rotation != 0.0) transform.rotateRadians(-entity.rotation);
            if (scale != 1.0) transform.scale(scale, scale);
        }
        painter_.setWorldTransform(transform * base_);
        transformed_ = true;
        DrawString(face, QPointF(dx, dy), as_glyphs, text);
        return true;
    }

    void DrawString(const State::Face& face, QPointF at, bool as_glyphs, const QString& text) {
        if (!as_glyphs) {
            painter_.drawText(at, text);
            return;
        }
        QGlyphRun run;
        run.setRawFont(face.raw);
        run.setRawData(state_.glyphs.data(), state_.glyph_positions.data(),
                       static_cast<int>(state_.glyphs.size()));
        painter_.drawGlyphRun(at, run);
    }

    QPainter& painter_;
    State& state_;
    const QTransform base_;
    QImage* const target_;
    const bool cull_;
    const bool coarse_;
    const std::vector<bool>* const hidden_;
    const PointStyle point_style_;
    const double pixel_size_;
    uint64_t hidden_bits_ = 0;
    const double width_, height_;
    const double inverse_, center_x_, center_y_, half_width_, half_height_;
    double visible_min_x_, visible_max_x_, visible_min_y_, visible_max_y_;
    Thinning thinning_;
    bool stamping_ = false;
    uchar* bits_ = nullptr;
    qsizetype stride_ = 0;
    int shift_x_ = 0, shift_y_ = 0;
    size_t polyline_index_ = 0;
    int font_size_ = 0;  // the pixel size of the painter's font, 0 before the first text
    QRgb pen_color_ = 0;
    bool pen_set_ = false;
    bool transformed_ = false;
};

// Marks the points and texts of the grid's cells that the view may show, when they are a small
// part of the grid; returns false (nothing marked) otherwise, and the runs are then read whole.
bool MarkFromGrid(DrawingRenderer::State& state, const Pass& pass) {
    const DrawingRenderer::State::Grid& grid = state.grid;
    if (grid.columns == 0 || state.indexed == 0) return false;
    const double reach = grid.text_reach;
    const int first_column = grid.Column(pass.VisibleMinX() - reach);
    const int last_column = grid.Column(pass.VisibleMaxX() + reach);
    const int first_row = grid.Row(pass.VisibleMinY() - reach);
    const int last_row = grid.Row(pass.VisibleMaxY() + reach);
    const double share = static_cast<double>(last_column - first_column + 1) *
                         (last_row - first_row + 1) /
                         (static_cast<double>(grid.columns) * grid.rows);
    if (share > kGridShare) return false;
    state.marks.assign(static_cast<size_t>(state.indexed / 64 + 1), 0);
    for (int row = first_row; row <= last_row; ++row) {
        for (int column = first_column; column <= last_column; ++column) {
            for (const uint32_t number :
                 grid.cells[static_cast<size_t>(row) * grid.columns + column]) {
                state.marks[number / 64] |= uint64_t{1} << (number % 64);
            }
        }
    }
    return true;
}

// Brings the index up to the drawing (afresh for another drawing, or one that shrank), and
// fixes the unit of the coarse copies the first time the coarse mode needs it. The literal mode
// reads no index.
void UpdateIndex(DrawingRenderer::State& state, const cad::DxfDrawing& drawing, RenderMode mode) {
    if (state.drawing != &drawing || state.indexed > drawing.EntityCount()) state.Forget(&drawing);
    if (mode != RenderMode::kLiteral) ExtendIndex(state, drawing);
    if (mode == RenderMode::kCoarse && state.level_unit <= 0.0) {
        const cad::DxfExtents extents = drawing.ComputeExtents();
        if (!extents.empty) {
            state.level_unit = kLevelBase * std::max(extents.max[0] - extents.min[0],
                                                     extents.max[1] - extents.min[1]);
        }
    }
}

// The points' spacing decides how they are drawn: counted over every point in the literal
// mode, from the index and the entities after it in the others (the same figure). `points`
// receives the count.
PointStyle ChoosePointStyle(const DrawingRenderer::State& state, const cad::DxfDrawing& drawing,
                            const DrawingView& view, bool literal,
                            DrawingRenderer::State::PointCount& points) {
    cad::DxfDrawing::Reader reader(drawing);
    if (!literal) {
        points = state.indexed_points;
        reader.Seek(state.indexed_end);
    }
    cad::DxfEntityView entity;
    while (reader.Next(entity)) {
        if (entity.kind == cad::DxfEntityKind::kPoint) points.Add(entity.first);
    }
    const double spacing = points.Spacing() / view.pixel_size;
    if (spacing > 0.0 && spacing < kPointPixelSpacing) return PointStyle::kHidden;
    if (spacing > 0.0 && spacing < kPointCrossSpacing) return PointStyle::kPixel;
    return PointStyle::kCross;
}

// The background over the whole image, and the painter set for the entities.
void PaintBackground(QPainter& painter, QSizeF image, bool white_background) {
    painter.fillRect(QRectF(QPointF(0.0, 0.0), image),
                     QColor::fromRgb(white_background ? kWhiteBackground : kDrawingBackground));
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setBrush(Qt::NoBrush);
}

// The colour each layer is drawn in, by layer index.
std::vector<QRgb> LayerColors(const cad::DxfDrawing& drawing, bool white_background) {
    std::vector<QRgb> colors;
    colors.reserve(drawing.Layers().size());
    for (const cad::DxfLayer& layer : drawing.Layers()) {
        colors.push_back(DisplayColor(layer.color, white_background));
    }
    return colors;
}

constexpr uint8_t kPointsOnly = 1u << static_cast<int>(cad::DxfEntityKind::kPoint);
constexpr uint8_t kPointsAndTexts =
    kPointsOnly | (1u << static_cast<int>(cad::DxfEntityKind::kText));

// Only the points and texts of a run that the grid marked, in order; the others are counted as
// culled.
void DrawMarkedOfRun(const DrawingRenderer::State& state, const DrawingRenderer::State::Run& run,
                     const std::vector<QRgb>& colors, cad::DxfDrawing::Reader& reader,
                     cad::DxfEntityView& entity, Pass& pass) {
    int64_t drawn = 0;
    const int64_t end = run.first + run.count;
    for (int64_t word = run.first / 64; word * 64 < end; ++word) {
        uint64_t bits = state.marks[static_cast<size_t>(word)];
        while (bits != 0) {
            const int64_t number = word * 64 + std::countr_zero(bits);
            bits &= bits - 1;
            if (number < run.first || number >= end) continue;
            ++drawn;
            if (run.kinds == kPointsOnly) {
                pass.DrawPoint(
                    state.points[run.first_point + static_cast<size_t>(number - run.first)],
                    colors);
                continue;
            }
            reader.Seek(state.positions[static_cast<size_t>(number)]);
            [[maybe_unused]] const bool read = reader.Next(entity);
            assert(read && entity.layer < colors.size());
            pass.Draw(entity, colors[entity.layer]);
        }
    }
    pass.CountCulled(run.count - drawn);
}

// The indexed part of the drawing, run by run: a run that cannot reach the image is passed
// over whole, a run of points only is read from the compact copy, a run of points and texts
// only from the grid's marks when the view shows a small part of the grid, and any other run
// entity by entity. Leaves `reader` where the index ends.
void DrawIndexedRuns(DrawingRenderer::State& state, const std::vector<QRgb>& colors,
                     cad::DxfDrawing::Reader& reader, cad::DxfEntityView& entity, Pass& pass) {
    const bool by_grid = MarkFromGrid(state, pass);
    for (const DrawingRenderer::State::Run& run : state.runs) {
        if (pass.SkipRun(run)) continue;
        if (run.kinds == kPointsOnly && !by_grid) {
            for (int32_t i = 0; i < run.count; ++i) {
                pass.DrawPoint(state.points[run.first_point + i], colors);
            }
            continue;
        }
        if (by_grid && (run.kinds & ~kPointsAndTexts) == 0) {
            DrawMarkedOfRun(state, run, colors, reader, entity, pass);
            continue;
        }
        reader.Seek(run.start);
        for (int32_t i = 0; i < run.count; ++i) {
            [[maybe_unused]] const bool read = reader.Next(entity);
            assert(read && entity.layer < colors.size());
            pass.Draw(entity, colors[entity.layer]);
        }
    }
    reader.Seek(state.indexed_end);
}

// Every entity from where `reader` stands to the end of the drawing, one after the other.
void DrawRemaining(const std::vector<QRgb>& colors, cad::DxfDrawing::Reader& reader,
                   cad::DxfEntityView& entity, Pass& pass) {
    while (reader.Next(entity)) {
        assert(entity.layer < colors.size());
        pass.Draw(entity, colors[entity.layer]);
    }
}

}  // namespace

DrawingRenderer::DrawingRenderer() : state_(std::make_unique<State>()) {}

DrawingRenderer::~DrawingRenderer() = default;

RenderStats DrawingRenderer::Render(QPainter& painter, const cad::DxfDrawing& drawing,
                                    const DrawingView& view, QSizeF image,
                                    const RenderOptions& options) {
    assert(view.pixel_size > 0.0);
    State& state = *state_;
    const bool literal = options.mode == RenderMode::kLiteral;
    UpdateIndex(state, drawing, options.mode);
    State::PointCount points;
    const PointStyle point_style = ChoosePointStyle(state, drawing, view, literal, points);

    painter.save();
    PaintBackground(painter, image, options.white_background);
    const std::vector<QRgb> colors = LayerColors(drawing, options.white_background);
    Pass pass(painter, state, view, image, options, point_style);
    if (image.width() > 0.0 && image.height() > 0.0) {
        // The literal mode reads the whole drawing in order; the others the index, then what
        // was added after it.
        cad::DxfDrawing::Reader reader(drawing);
        cad::DxfEntityView entity;
        if (!literal) DrawIndexedRuns(state, colors, reader, entity, pass);
        DrawRemaining(colors, reader, entity, pass);
    }
    pass.Finish();
    painter.restore();
    pass.stats.points_hidden = point_style == PointStyle::kHidden && points.count > 0;
    return pass.stats;
}

}  // namespace morvex::gui
