/*
 * Shows the drawing and turns mouse, wheel and key input into changes of one DrawingView. Input
 * handlers alter the view and ask for a repaint; paintEvent compares drawing, revision, view and
 * size with what the kept picture shows and renders again only on a difference. The automation
 * system reaches the window through observer callbacks, which attach the canvas to the
 * application's drawing, mark it changed or refresh the title. The canvas holds a plain pointer to
 * the drawing, so the drawing has to stay alive while it is shown.
 */
#include "app/gui/drawing_viewer.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <cmath>
#include <exception>

#include "app/gui/frm_main.h"
#include "cad/dxf/dxf_automation.h"

namespace morvex::gui {

namespace {

// One notch of the wheel (120 eighths of a degree) zooms by this factor.
constexpr double kWheelZoom = 1.25;

QString PointerText(double x, double y) {
    return QStringLiteral("X %1   Y %2").arg(x, 0, 'f', 3).arg(y, 0, 'f', 3);
}

}  // namespace

DrawingCanvas::DrawingCanvas(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("drawingCanvas"));
    // The picture covers every pixel; Qt need not clear the widget first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Without tracking, Qt sends move events only while a button is down, and PointerAt would fall
    // silent between drags.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setMinimumSize(160, 120);
    setCursor(Qt::CrossCursor);
}

void DrawingCanvas::SetDrawing(const cad::DxfDrawing* drawing) {
    drawing_ = drawing;
    update();
}

void DrawingCanvas::SetView(const DrawingView& view) {
    view_ = view;
    framed_ = false;
    update();
}

void DrawingCanvas::ZoomExtents() {
    if (drawing_ == nullptr) return;
    const cad::DxfExtents extents = drawing_->ComputeExtents();
    if (extents.empty) return;
    view_ = DrawingView::Framing(extents, QSizeF(size()));
    framed_ = true;
    update();
}

// The flag stays set until paintEvent clears it, so a run adding 10,000 entities between two
// paints calls update() once. While the window is hidden no paint comes; showing it paints and
// clears the flag.
void DrawingCanvas::MarkChanged() {
    if (repaint_requested_) return;
    repaint_requested_ = true;
    update();
}

void DrawingCanvas::paintEvent(QPaintEvent*) {
    repaint_requested_ = false;
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    const uint64_t revision = drawing_ != nullptr ? drawing_->Revision() : 0;
    // Everything the picture depends on is compared; leaving one out would keep a stale picture on
    // screen. The revision catches changes inside the same drawing object.
    if (picture_.size() != pixels || picture_.devicePixelRatio() != ratio ||
        picture_drawing_ != drawing_ || picture_revision_ != revision ||
        !(picture_view_ == view_)) {
        if (picture_.size() != pixels) picture_ = QImage(pixels, QImage::Format_RGB32);
        // Set before the painter is opened, so that it works in logical pixels, the unit of
        // size(), the view and the mouse positions.
        picture_.setDevicePixelRatio(ratio);
        QPainter painter(&picture_);
        if (drawing_ != nullptr) {
            stats_ = renderer_.Render(painter, *drawing_, view_, QSizeF(size()));
        } else {
            painter.fillRect(rect(), QColor::fromRgb(kDrawingBackground));
            stats_ = RenderStats{};
        }
        picture_drawing_ = drawing_;
        picture_revision_ = revision;
        picture_view_ = view_;
    }
    QPainter painter(this);
    painter.drawImage(QPointF(0.0, 0.0), picture_);
}

// A framed view is fitted to the new size; a view the user chose keeps its centre and scale and
// shows more or less around them.
void DrawingCanvas::resizeEvent(QResizeEvent*) {
    if (framed_) {
        ZoomExtents();
    } else {
        update();
    }
}

void DrawingCanvas::wheelEvent(QWheelEvent* event) {
    // Fine-grained wheels send parts of a notch: 60 gives 0.5 and a zoom of about 1.118, and -120
    // gives 1 / 1.25 = 0.8.
    const double notches = event->angleDelta().y() / 120.0;
    if (notches == 0.0) {
        event->ignore();
        return;
    }
    view_ = view_.ZoomedAbout(event->position(), std::pow(kWheelZoom, notches), QSizeF(size()));
    framed_ = false;
    update();
    event->accept();
}

void DrawingCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton || event->button() == Qt::MiddleButton) {
        dragging_ = true;
        drag_from_ = event->position();
        setCursor(Qt::ClosedHandCursor);
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void DrawingCanvas::mouseMoveEvent(QMouseEvent* event) {
    const QPointF at = event->position();
    if (dragging_) {
        view_ = view_.Panned(at - drag_from_);
        // Each move pans only by the step since the last one: going from 100 to 110 to 125 pans by
        // 10, then by 15.
        drag_from_ = at;
        framed_ = false;
        update();
    }
    // Computed after the pan, so the coordinates shown match the view about to be painted.
    const cad::Point3 point = view_.ToDrawing(at, QSizeF(size()));
    emit PointerAt(point[0], point[1]);
}

void DrawingCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (dragging_ && (event->button() == Qt::LeftButton || event->button() == Qt::MiddleButton)) {
        view_ = view_.Panned(event->position() - drag_from_);
        dragging_ = false;
        framed_ = false;
        setCursor(Qt::CrossCursor);
        update();
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void DrawingCanvas::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::MiddleButton) {
        // Qt sends press, release, double click, release. The first release ends the drag and
        // clears framed_, so framing here sets it again, and the last release finds no drag and
        // leaves it set.
        ZoomExtents();
        event->accept();
        return;
    }
    // QWidget's default passes a double click on to mousePressEvent, so the second press of a fast
    // left pair still starts a drag.
    QWidget::mouseDoubleClickEvent(event);
}

DrawingViewer::DrawingViewer(cad::DxfAutomationSystem& system, QWidget* parent)
    : QWidget(parent), system_(system) {
    setObjectName(QStringLiteral("drawingViewer"));
    setWindowFlag(Qt::Window);
    // Closing the drawing's window must not end the program.
    setAttribute(Qt::WA_QuitOnClose, false);
    resize(960, 640);

    zoom_button_ = new QPushButton(QStringLiteral("Zoom &Extents"), this);
    zoom_button_->setObjectName(QStringLiteral("cmdZoomExtents"));
    zoom_button_->setToolTip(QStringLiteral("Show the whole drawing (Home, Ctrl+0)"));
    save_button_ = new QPushButton(QStringLiteral("Save &As..."), this);
    save_button_->setObjectName(QStringLiteral("cmdSaveAs"));
    save_button_->setToolTip(QStringLiteral("Save the drawing to another DXF file (Ctrl+Shift+S)"));
    for (QPushButton* button : {zoom_button_, save_button_}) button->setFocusPolicy(Qt::TabFocus);
    pointer_label_ = new QLabel(this);
    pointer_label_->setObjectName(QStringLiteral("lblPointer"));
    canvas_ = new DrawingCanvas(this);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(6, 4, 6, 4);
    bar->addWidget(zoom_button_);
    bar->addWidget(save_button_);
    bar->addStretch(1);
    bar->addWidget(pointer_label_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(bar);
    layout->addWidget(canvas_, 1);

    // Bound by hand: the platform's standard Save As key is empty outside some desktops.
    auto* save_as = new QAction(this);
    save_as->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    addAction(save_as);
    auto* zoom_extents = new QAction(this);
    zoom_extents->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_0));
    addAction(zoom_extents);

    connect(zoom_button_, &QPushButton::clicked, canvas_, &DrawingCanvas::ZoomExtents);
    connect(save_button_, &QPushButton::clicked, this, &DrawingViewer::SaveAs);
    connect(save_as, &QAction::triggered, this, &DrawingViewer::SaveAs);
    connect(zoom_extents, &QAction::triggered, canvas_, &DrawingCanvas::ZoomExtents);
    connect(canvas_, &DrawingCanvas::PointerAt, this, &DrawingViewer::ShowPointer);

    // Registered first; Attach then picks up an application that already runs, and a later one is
    // attached by the callbacks.
    system_.SetObserver(this);
    Attach();
    UpdateTitle();
}

// Unregisters the pointer before it dangles; the system must therefore outlive the viewer, as the
// order of declaration in main ensures.
DrawingViewer::~DrawingViewer() { system_.SetObserver(nullptr); }

// Does nothing once a drawing is set, so the callbacks may call it repeatedly and in any order.
void DrawingViewer::Attach() {
    if (canvas_->Drawing() != nullptr) return;
    if (const auto application = system_.RunningApplication()) {
        canvas_->SetDrawing(&application->Drawing());
    }
}

void DrawingViewer::VisibilityChanged(bool visible) {
    Attach();
    if (visible && !isVisible()) show();
    if (!visible) hide();
}

void DrawingViewer::DrawingChanged() {
    if (canvas_->Drawing() == nullptr) Attach();
    canvas_->MarkChanged();
}

void DrawingViewer::ZoomedToExtents() {
    Attach();
    canvas_->ZoomExtents();
}

// The path passed is not used: UpdateTitle asks the application, which must already hold the new
// path when it notifies.
void DrawingViewer::DrawingSaved(const std::string&) { UpdateTitle(); }

void DrawingViewer::SaveAs() {
    const auto application = system_.RunningApplication();
    if (!application) return;
    QFileDialog dialog(this, QStringLiteral("Save Drawing As"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilter(QStringLiteral("DXF drawings (*.dxf)"));
    dialog.setDefaultSuffix(QStringLiteral("dxf"));
    if (!application->SavePath().empty()) {
        dialog.selectFile(QFile::decodeName(QByteArray::fromStdString(application->SavePath())));
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    SaveTo(dialog.selectedFiles().constFirst());
}

bool DrawingViewer::SaveTo(const QString& path) {
    const auto application = system_.RunningApplication();
    if (!application) return false;
    try {
        // Paths cross to the application as bytes in the file system's encoding; UpdateTitle
        // reverses this with decodeName, so both must change together.
        application->SaveAs(QFile::encodeName(path).toStdString());
        return true;
    } catch (const std::exception& error) {
        // Nothing may throw through Qt's event handling; the user reads why.
        QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(kApplicationTitle),
                        QString::fromStdString(error.what()), QMessageBox::Ok, this);
        // Error texts may quote file names; Qt's automatic detection could take a tag-like part
        // for rich text.
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return false;
    }
}

// Keys the focused canvas leaves unhandled arrive here through Qt's parent chain. Home with Ctrl
// or Shift is passed on.
void DrawingViewer::keyPressEvent(QKeyEvent* event) {
    // Home on the keypad comes with the keypad modifier.
    if (event->key() == Qt::Key_Home &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        canvas_->ZoomExtents();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void DrawingViewer::UpdateTitle() {
    const auto application = system_.RunningApplication();
    const std::string path = application ? application->SavePath() : std::string();
    const QString file =
        path.empty() ? QStringLiteral("Unsaved drawing")
                     : QDir::toNativeSeparators(QFile::decodeName(QByteArray::fromStdString(path)));
    setWindowTitle(file + QStringLiteral(" - Morvex Drawing"));
}

void DrawingViewer::ShowPointer(double x, double y) { pointer_label_->setText(PointerText(x, y)); }

}  // namespace morvex::gui
