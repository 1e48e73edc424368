#pragma once

// The DXF drawing application's window: the in-process drawing shown as a CAD program shows
// its model space. It watches the application through the drawing observer: a run that makes
// the application visible shows it, every change marks the picture out of date, and the
// application's Zoom Extents frames the drawing. The window lives as long as the program;
// closing it only hides it until a run makes the application visible again.
//
// The view: the mouse wheel zooms about the pointer, a drag with the left or middle button
// pans, the Home key, the Zoom Extents button or a double click of the middle button frames
// the whole drawing again. The title shows the file the drawing is saved to; Save As writes it
// to another file, which later runs then save to.
//
// Painting: the picture is rendered into an image that is kept while the drawing, the view and
// the size stay the same, so uncovering the window costs a copy.

#include <QImage>
#include <QPoint>
#include <QString>
#include <QWidget>
#include <string>

#include "app/gui/drawing_render.h"
#include "cad/dxf/drawing_observer.h"

class QLabel;
class QPushButton;

namespace morvex::cad {
class DxfAutomationSystem;
}

namespace morvex::gui {

// Model space: paints the drawing and takes the mouse.
class DrawingCanvas : public QWidget {
    Q_OBJECT

  public:
    explicit DrawingCanvas(QWidget* parent = nullptr);

    // The drawing shown; nullptr shows the background only. Not owned.
    void SetDrawing(const cad::DxfDrawing* drawing);
    const cad::DxfDrawing* Drawing() const { return drawing_; }
    const DrawingView& View() const { return view_; }
    void SetView(const DrawingView& view);
    // Frames the drawing's extents; leaves the view as it is when there is nothing to frame.
    // Until the view is next zoomed or panned, a resize frames the drawing again.
    void ZoomExtents();
    // The drawing changed: called for every entity of a run, so it only asks for one repaint.
    void MarkChanged();
    // What the last redraw did.
    const RenderStats& LastStats() const { return stats_; }

  signals:
    // The drawing point under the pointer.
    void PointerAt(double x, double y);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    const cad::DxfDrawing* drawing_ = nullptr;
    DrawingView view_;
    bool framed_ = false;
    bool repaint_requested_ = false;
    bool dragging_ = false;
    QPointF drag_from_;

    DrawingRenderer renderer_;
    RenderStats stats_;
    // The last picture and what it shows.
    QImage picture_;
    DrawingView picture_view_;
    uint64_t picture_revision_ = 0;
    const cad::DxfDrawing* picture_drawing_ = nullptr;
};

class DrawingViewer : public QWidget, public cad::DrawingObserver {
    Q_OBJECT

  public:
    // Watches `system`'s application (now, or from when a run creates it) until destroyed.
    explicit DrawingViewer(cad::DxfAutomationSystem& system, QWidget* parent = nullptr);
    ~DrawingViewer() override;

    void VisibilityChanged(bool visible) override;
    void DrawingChanged() override;
    void ZoomedToExtents() override;
    void DrawingSaved(const std::string& path) override;

    DrawingCanvas* Canvas() const { return canvas_; }

    // Asks for a file name and saves the drawing there.
    void SaveAs();
    // Saves the drawing to `path` and makes it the drawing's file; on failure shows the
    // error's description and returns false, and the drawing keeps its file.
    bool SaveTo(const QString& path);

  protected:
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void Attach();
    void UpdateTitle();
    void ShowPointer(double x, double y);

    cad::DxfAutomationSystem& system_;
    DrawingCanvas* canvas_ = nullptr;
    QPushButton* zoom_button_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QLabel* pointer_label_ = nullptr;
};

}  // namespace morvex::gui
