#include "app/gui/drawing_render.h"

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
    struct PolylineBox {
        double min_x, min_y, max_x, max_y;
        double first_x, first_y;
        size_t count;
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
    std::map<int, Face> faces;       // by pixel size
    double cap_ratio = 0.0;          // capital height / pixel size of the face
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

// One redraw: the view's transform, the pen and the pending batch of lines.
class Pass {
  public:
    using State = DrawingRenderer::State;

    Pass(QPainter& painter, State& state, const DrawingView& view, QSizeF image,
         const RenderOptions& options)
        : painter_(painter),
          state_(state),
          base_(painter.worldTransform()),
          target_(DirectTarget(painter)),
          literal_(options.literal),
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
    }

    void Draw(const cad::DxfEntityView& entity, QRgb color) {
        ++stats.entities;
        bool drawn = false;
        switch (entity.kind) {
            case cad::DxfEntityKind::kPoint:
                drawn = PointMark(entity, color);
                break;
            case cad::DxfEntityKind::kLine:
                drawn = Line(entity, color);
                break;
            case cad::DxfEntityKind::kPolyline:
                drawn = Polyline(entity, color);
                ++polyline_index_;
                break;
            case cad::DxfEntityKind::kText:
                if (entity.height * inverse_ < 1.0) {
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
        const double x = X(entity.first[0]);
        const double y = Y(entity.first[1]);
        if (!literal_ && !Inside(QPointF(x, y))) return false;
        UseColor(color);
        if (target_ == nullptr) {
            state_.lines.emplace_back(x - kMarkRadius, y, x + kMarkRadius, y);
            state_.lines.emplace_back(x, y - kMarkRadius, x, y + kMarkRadius);
            return true;
        }
        if (!stamping_) {
            // Lines still pending are of this colour; they may follow.
            Untransform();
            const QTransform t = painter_.combinedTransform();
            shift_x_ = static_cast<int>(t.dx());
            shift_y_ = static_cast<int>(t.dy());
            bits_ = target_->bits();
            stride_ = target_->bytesPerLine();
            stamping_ = true;
        }
        const double fx = std::floor(x), fy = std::floor(y);
        // Far outside the image (literal mode): nothing to set, and no integer overflow.
        if (std::abs(fx) > 1e9 || std::abs(fy) > 1e9) return true;
        const int cx = static_cast<int>(fx) + shift_x_;
        const int cy = static_cast<int>(fy) + shift_y_;
        const QRgb pixel = 0xff000000u | color;
        const int radius = static_cast<int>(kMarkRadius);
        for (int k = -radius; k <= radius; ++k) {
            SetPixel(cx + k, cy, pixel);
            SetPixel(cx, cy + k, pixel);
        }
        return true;
    }

    void SetPixel(int x, int y, QRgb pixel) {
        if (x < 0 || y < 0 || x >= target_->width() || y >= target_->height()) return;
        reinterpret_cast<QRgb*>(bits_ + static_cast<ptrdiff_t>(y) * stride_)[x] = pixel;
    }

    bool Line(const cad::DxfEntityView& entity, QRgb color) {
        QPointF a(X(entity.first[0]), Y(entity.first[1]));
        QPointF b(X(entity.second[0]), Y(entity.second[1]));
        if (!literal_ && !Clip(a, b)) return false;
        UseColor(color);
        state_.lines.emplace_back(a, b);
        return true;
    }

    const State::PolylineBox& BoxOf(std::span<const double> xy) {
        auto& boxes = state_.boxes;
        const size_t count = xy.size() / 2;
        if (polyline_index_ < boxes.size()) {
            const State::PolylineBox& box = boxes[polyline_index_];
            if (box.count == count && box.first_x == xy[0] && box.first_y == xy[1]) return box;
            // Another drawing: what follows is not what was seen either.
            boxes.resize(polyline_index_);
        }
        assert(polyline_index_ == boxes.size());
        State::PolylineBox box{xy[0], xy[1], xy[0], xy[1], xy[0], xy[1], count};
        for (size_t i = 2; i < xy.size(); i += 2) {
            box.min_x = std::min(box.min_x, xy[i]);
            box.max_x = std::max(box.max_x, xy[i]);
            box.min_y = std::min(box.min_y, xy[i + 1]);
            box.max_y = std::max(box.max_y, xy[i + 1]);
        }
        boxes.push_back(box);
        return boxes.back();
    }

    bool Polyline(const cad::DxfEntityView& entity, QRgb color) {
        const std::span<const double> xy = entity.xy;
        auto& run = state_.run;
        run.clear();
        if (literal_) {
            for (size_t i = 0; i < xy.size(); i += 2) run.emplace_back(X(xy[i]), Y(xy[i + 1]));
            UseColor(color);
            Untransform();
            painter_.drawPolyline(run.data(), static_cast<int>(run.size()));
            return true;
        }
        const State::PolylineBox& box = BoxOf(xy);
        if (box.max_x < visible_min_x_ || box.min_x > visible_max_x_ ||
            box.max_y < visible_min_y_ || box.min_y > visible_max_y_) {
            return false;
        }
        // A box inside the guard needs no clipping.
        const bool clip = !(box.min_x >= visible_min_x_ && box.max_x <= visible_max_x_ &&
                            box.min_y >= visible_min_y_ && box.max_y <= visible_max_y_);
        UseColor(color);
        Untransform();

        bool drew = false;
        const auto add = [&](QPointF p) { thinning_.Add(p); };
        const auto flush = [&] {
            thinning_.End();
            if (run.size() >= 2) {
                painter_.drawPolyline(run.data(), static_cast<int>(run.size()));
                drew = true;
            }
            run.clear();
        };

        QPointF previous(X(xy[0]), Y(xy[1]));
        bool previous_inside = !clip || Inside(previous);
        if (previous_inside) add(previous);
        for (size_t i = 2; i < xy.size(); i += 2) {
            const QPointF p(X(xy[i]), Y(xy[i + 1]));
            const bool inside = !clip || Inside(p);
            if (previous_inside && inside) {
                add(p);
            } else {
                QPointF a = previous, b = p;
                if (Clip(a, b)) {
                    // Entering the guard starts a new stretch where the segment crosses it.
                    if (!previous_inside) {
                        flush();
                        add(a);
                    }
                    add(b);
                    if (!inside) flush();
                } else {
                    flush();
                }
            }
            previous = p;
            previous_inside = inside;
        }
        flush();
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
        if (!literal_) {
            // Bytes bound the characters from above.
            const double reach =
                two_point
                    ? 4.0 * span + 2.0 * height
                    : height * (kCullCharWidth * static_cast<double>(entity.text.size()) + 2.0);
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
    const bool literal_;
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

}  // namespace

DrawingRenderer::DrawingRenderer() : state_(std::make_unique<State>()) {}

DrawingRenderer::~DrawingRenderer() = default;

RenderStats DrawingRenderer::Render(QPainter& painter, const cad::DxfDrawing& drawing,
                                    const DrawingView& view, QSizeF image,
                                    const RenderOptions& options) {
    assert(view.pixel_size > 0.0);
    if (state_->drawing != &drawing) {
        state_->drawing = &drawing;
        state_->boxes.clear();
    }
    painter.save();
    painter.fillRect(QRectF(QPointF(0.0, 0.0), image), QColor::fromRgb(kDrawingBackground));
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setBrush(Qt::NoBrush);

    std::vector<QRgb> colors;
    colors.reserve(drawing.Layers().size());
    for (const cad::DxfLayer& layer : drawing.Layers()) colors.push_back(AciColor(layer.color));

    Pass pass(painter, *state_, view, image, options);
    if (image.width() > 0.0 && image.height() > 0.0) {
        cad::DxfDrawing::Reader reader(drawing);
        cad::DxfEntityView entity;
        while (reader.Next(entity)) {
            assert(entity.layer < colors.size());
            pass.Draw(entity, colors[entity.layer]);
        }
    }
    pass.Finish();
    painter.restore();
    return pass.stats;
}

}  // namespace morvex::gui
