/*
 * Shows the running application's drawing in a window of its own and keeps that window in step
 * with the run that makes the drawing. The canvas holds the view and a cached picture; events
 * change the view and ask for an update, and painting renders anew when something the picture
 * depends on differs. The viewer observes the automation system: notifications from a run's thread
 * are passed to the window's own thread and waited for, except the per-entity change, which there
 * just sets a flag. SetRunWorking brackets such a run: it freezes the canvas, disables the
 * controls, and afterwards catches up with what the flag reports. The last functions place the
 * viewer beside the main window and connect the two.
 */
#include "gui/drawing_viewer.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QStringList>
#include <QThread>
#include <QTime>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cassert>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <utility>

#include "cad/dxf/dxf_automation.h"
#include "gis/gis_export.h"
#include "gui/frm_main.h"
#include "strings/code_table.h"
#include "volume/volume_base.h"

namespace morvex::gui {

namespace {

// One notch of the wheel (120 eighths of a degree) zooms by this factor.
constexpr double kWheelZoom = 1.25;

// Fixed notation with three decimals keeps large survey coordinates out of exponent form: 12.5 and
// 3 give "X 12.500   Y 3.000".
QString PointerText(double x, double y) {
    return QStringLiteral("X %1   Y %2").arg(x, 0, 'f', 3).arg(y, 0, 'f', 3);
}

}  // namespace

// The canvas starts with its rest timer idle; Moved starts it. A picture is made at the first
// paint, not here.
DrawingCanvas::DrawingCanvas(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("drawingCanvas"));
    // The picture covers every pixel; Qt need not clear the widget first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Without tracking, Qt reports moves only while a button is held, and the coordinate readout
    // would stand still between drags.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setMinimumSize(160, 120);
    setCursor(Qt::CrossCursor);
    rest_timer_.setSingleShot(true);
    rest_timer_.setInterval(kRestMs);
    // Clearing moving_ changes the mode that paintEvent compares, so this update renders a full
    // picture although the view itself is the same.
    connect(&rest_timer_, &QTimer::timeout, this, [this] {
        moving_ = false;
        update();
    });
}

// Ends every view change made with the pointer or the wheel, after view_ is set. Starting a
// running timer restarts it, so a steady drag stays in the coarse mode until kRestMs have passed
// without a move. Clearing framed_ makes later resizes keep the user's view instead of framing the
// drawing again.
void DrawingCanvas::Moved() {
    moving_ = true;
    rest_timer_.start();
    framed_ = false;
    update();
}

// No comparison is needed here: paintEvent compares the flags by value, so an unchanged list costs
// a copy of the cached picture and no rendering.
void DrawingCanvas::SetHiddenLayers(std::vector<bool> hidden) {
    hidden_ = std::move(hidden);
    update();
}

void DrawingCanvas::SetWhiteBackground(bool white) {
    white_ = white;
    update();
}

// Keeps the address and not a copy, so the drawing must stay alive while it is shown. The view is
// left as it was; framing the new drawing takes a separate ZoomExtents.
void DrawingCanvas::SetDrawing(const cad::DxfDrawing* drawing) {
    drawing_ = drawing;
    update();
}

// Unlike Moved, this does not start the rest timer, so a view set by code is painted in full
// straight away unless a movement is still under way.
void DrawingCanvas::SetView(const DrawingView& view) {
    view_ = view;
    framed_ = false;
    update();
}

// With no drawing, or one without extents, the view and framed_ stay untouched. Otherwise framed_
// is set, which makes resizeEvent frame again at each new size until the view is changed by other
// means. It reads the whole drawing, so it must not run while a run's thread is writing to it.
void DrawingCanvas::ZoomExtents() {
    if (drawing_ == nullptr) return;
    const cad::DxfExtents extents = drawing_->ComputeExtents();
    if (extents.empty) return;
    view_ = DrawingView::Framing(extents, QSizeF(size()));
    framed_ = true;
    update();
}

// Cheap enough to be called per entity: the first call asks for a paint and the rest return at
// once until paintEvent clears the flag. A thousand changes between two paints make one request.
void DrawingCanvas::MarkChanged() {
    if (repaint_requested_) return;
    repaint_requested_ = true;
    update();
}

// Freezing needs no repaint, since the last picture simply stays. Thawing first makes up for a
// resize that could not be framed meanwhile, then asks for a paint, which compares revisions and
// so picks up what the run drew.
void DrawingCanvas::SetFrozen(bool frozen) {
    if (frozen == frozen_) return;
    frozen_ = frozen;
    if (frozen_) return;
    // The exchange clears the request as it is read, so one frozen stretch leads to at most one
    // reframing.
    if (std::exchange(reframe_on_thaw_, false)) ZoomExtents();
    update();
}

// Two steps: bring picture_ up to date if any of its inputs differ from those it was made from,
// then copy it to the widget. Exposing the window or returning from a dialog thus costs only the
// copy.
void DrawingCanvas::paintEvent(QPaintEvent*) {
    // Cleared before the drawing is read, so that a change arriving later asks for another paint.
    repaint_requested_ = false;
    // While frozen, the drawing may be in the middle of a change on the run's thread, so not even
    // its revision is read. The fill covers the strip that appears when the widget has grown
    // beyond the old picture.
    if (frozen_) {
        QPainter painter(this);
        painter.fillRect(rect(), QColor::fromRgb(white_ ? kWhiteBackground : kDrawingBackground));
        painter.drawImage(QPointF(0.0, 0.0), picture_);
        return;
    }
    // The picture is kept in device pixels while the view works in logical ones: a canvas of 800
    // by 600 at a ratio of 1.5 has a picture of 1200 by 900.
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    // The revision reveals changes made inside the same drawing, which comparing the address alone
    // would miss.
    const uint64_t revision = drawing_ != nullptr ? drawing_->Revision() : 0;
    const RenderMode mode = moving_ ? RenderMode::kCoarse : RenderMode::kFull;
    // This list must name everything the rendering depends on. A new option left out here would
    // have no effect until something else forced a new picture.
    if (picture_.size() != pixels || picture_.devicePixelRatio() != ratio ||
        picture_drawing_ != drawing_ || picture_revision_ != revision ||
        !(picture_view_ == view_) || picture_mode_ != mode || picture_hidden_ != hidden_ ||
        picture_white_ != white_) {
        // A new QImage has undefined contents; that does no harm because both branches below fill
        // the whole background. The old memory is used again when the size is the same.
        if (picture_.size() != pixels) picture_ = QImage(pixels, QImage::Format_RGB32);
        // Set before the painter is opened, so that the painter works in logical pixels, the unit
        // Render is given its size in.
        picture_.setDevicePixelRatio(ratio);
        QPainter painter(&picture_);
        if (drawing_ != nullptr) {
            RenderOptions options;
            options.mode = mode;
            options.white_background = white_;
            options.hidden_layers = &hidden_;
            stats_ = renderer_.Render(painter, *drawing_, view_, QSizeF(size()), options);
        } else {
            painter.fillRect(rect(),
                             QColor::fromRgb(white_ ? kWhiteBackground : kDrawingBackground));
            stats_ = RenderStats{};
        }
        // Remember what the picture was made from, for the comparison at the next paint. The
        // values are those read above, before rendering.
        picture_drawing_ = drawing_;
        picture_revision_ = revision;
        picture_view_ = view_;
        picture_mode_ = mode;
        picture_hidden_ = hidden_;
        picture_white_ = white_;
        // Sent after a rendering and not after a mere copy, because stats_ changes only then; the
        // note on hidden points is refreshed from it.
        emit Rendered();
    }
    // The painter on the picture ended with the block above, so the image is finished before it is
    // drawn to the widget.
    QPainter painter(this);
    painter.drawImage(QPointF(0.0, 0.0), picture_);
}

// A framed drawing is framed again for the new size; a view the user chose keeps its centre and
// scale. During a run the framing has to wait, because it would read the extents of a drawing that
// is being written.
void DrawingCanvas::resizeEvent(QResizeEvent*) {
    if (framed_ && frozen_) {
        reframe_on_thaw_ = true;
        update();
    } else if (framed_) {
        ZoomExtents();
    } else {
        update();
    }
}

// Fractions of a notch from fine wheels and touchpads zoom in proportion. A delta of 120 gives the
// factor 1.25, 60 gives about 1.118, and -120 gives 0.8, so one notch back undoes one forward.
void DrawingCanvas::wheelEvent(QWheelEvent* event) {
    const double notches = event->angleDelta().y() / 120.0;
    // A purely horizontal scroll has no vertical delta; ignoring it lets Qt offer the event to the
    // parent.
    if (notches == 0.0) {
        event->ignore();
        return;
    }
    view_ = view_.ZoomedAbout(event->position(), std::pow(kWheelZoom, notches), QSizeF(size()));
    Moved();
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

// A drag pans by the distance since the last event, and PointerAt goes out whether or not a button
// is held.
void DrawingCanvas::mouseMoveEvent(QMouseEvent* event) {
    const QPointF at = event->position();
    if (dragging_) {
        view_ = view_.Panned(at - drag_from_);
        // The start moves along with the pointer, so no distance is counted twice: moves to 10 and
        // then 30 pixels pan by 10 and by 20.
        drag_from_ = at;
        Moved();
    }
    // Computed after the pan, so the figures belong to the view about to be shown and not to the
    // one before it.
    const cad::Point3 point = view_.ToDrawing(at, QSizeF(size()));
    emit PointerAt(point[0], point[1]);
}

// Takes in the distance since the last move event, then ends the drag. Releasing either of the two
// buttons ends it, whichever one began it. Calling Moved gives the drag a full picture kRestMs
// after the release.
void DrawingCanvas::mouseReleaseEvent(QMouseEvent* event) {
    if (dragging_ && (event->button() == Qt::LeftButton || event->button() == Qt::MiddleButton)) {
        view_ = view_.Panned(event->position() - drag_from_);
        dragging_ = false;
        setCursor(Qt::CrossCursor);
        Moved();
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

// Qt sends a double-click in place of the second press, so a middle double-click starts no drag of
// its own. For other buttons QWidget's handler passes the event on as a press, and a left
// double-click that is held can still drag.
void DrawingCanvas::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::MiddleButton) {
        ZoomExtents();
        event->accept();
        return;
    }
    QWidget::mouseDoubleClickEvent(event);
}

// The order matters: the menu, the layout and the connections use what was built before them. The
// observer is registered once all widgets exist, because notifications use them, and Attach then
// picks up a drawing that was there already.
DrawingViewer::DrawingViewer(cad::DxfAutomationSystem& system, QWidget* parent)
    : QWidget(parent), system_(system) {
    setObjectName(QStringLiteral("drawingViewer"));
    setWindowFlag(Qt::Window);
    // Closing the drawing's window must not end the program.
    setAttribute(Qt::WA_QuitOnClose, false);
    resize(960, 640);

    BuildControls();
    DrawingActions actions;
    QMenuBar* menu_bar = BuildDrawingMenu(actions);
    LayOut(menu_bar);
    ConnectControls(actions);

    system_.SetObserver(this);
    Attach();
    UpdateTitle();
}

void DrawingViewer::BuildControls() {
    zoom_button_ = new QPushButton(QStringLiteral("Zoom &Extents"), this);
    zoom_button_->setObjectName(QStringLiteral("cmdZoomExtents"));
    zoom_button_->setToolTip(QStringLiteral("Show the whole drawing (Home, Ctrl+0)"));
    save_button_ = new QPushButton(QStringLiteral("Save &As..."), this);
    save_button_->setObjectName(QStringLiteral("cmdSaveAs"));
    save_button_->setToolTip(QStringLiteral("Save the drawing to another DXF file (Ctrl+Shift+S)"));
    gis_button_ = new QPushButton(QStringLiteral("Export &GIS..."), this);
    gis_button_->setObjectName(QStringLiteral("cmdExportGis"));
    gis_button_->setToolTip(
        QStringLiteral("Write the last run's contours, points and labels as GIS layers"));
    // The window may still be made as narrow as before; the export button gives way first.
    gis_button_->setMinimumWidth(1);
    white_box_ = new QCheckBox(QStringLiteral("&White background"), this);
    white_box_->setObjectName(QStringLiteral("chkWhiteBackground"));
    // Tab reaches these controls, but a click leaves the keyboard focus where it was, so Home
    // keeps its meaning after a button is pressed.
    for (QWidget* control :
         std::initializer_list<QWidget*>{zoom_button_, save_button_, gis_button_, white_box_}) {
        control->setFocusPolicy(Qt::TabFocus);
    }
    pointer_label_ = new QLabel(this);
    pointer_label_->setObjectName(QStringLiteral("lblPointer"));
    canvas_ = new DrawingCanvas(this);
    layer_list_ = new QListWidget(this);
    layer_list_->setObjectName(QStringLiteral("layerList"));
    // An item view with the focus handles Home itself, so a click on a layer's box must not give
    // it the focus.
    layer_list_->setFocusPolicy(Qt::TabFocus);
    layer_list_->setFixedWidth(190);
    layer_list_->setToolTip(QStringLiteral("Layers: clear a box to hide the layer"));
    status_label_ = new QLabel(this);
    status_label_->setObjectName(QStringLiteral("lblStatus"));
    status_label_->setTextFormat(Qt::PlainText);
    // A long path in the status line is shortened in its middle rather than widening the
    // window beyond the screen; the whole line is the tool tip.
    status_label_->setMinimumWidth(1);
    // The status text is cut to the label's width, so it has to be cut again whenever the label is
    // resized; eventFilter watches for that.
    status_label_->installEventFilter(this);
    scale_label_ = new QLabel(this);
    scale_label_->setObjectName(QStringLiteral("lblScale"));
}

// Every action has the viewer as its parent, and that is also how SetRunWorking finds them to
// disable them during a run. The actions used after construction are kept in members; the others
// are handed back through `actions` for ConnectControls.
QMenuBar* DrawingViewer::BuildDrawingMenu(DrawingActions& actions) {
    // Bound by hand: the platform's standard Save As key is empty outside some desktops.
    actions.save_as = new QAction(QStringLiteral("Save &As..."), this);
    actions.save_as->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    actions.export_gis = new QAction(QStringLiteral("Export &GIS..."), this);
    actions.export_gis->setObjectName(QStringLiteral("actExportGis"));
    actions.volume = new QAction(QStringLiteral("&Volume\u2026"), this);
    actions.volume->setObjectName(QStringLiteral("actVolume"));
    actions.volume->setToolTip(
        QStringLiteral("Cut and fill of the last run's surface against a level or another "
                       "survey (a points or LandXML file)"));
    actions.zoom_extents = new QAction(QStringLiteral("Zoom &Extents"), this);
    actions.zoom_extents->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_0));
    actions.white_background = new QAction(QStringLiteral("&White Background"), this);
    actions.white_background->setCheckable(true);
    actions.map_style = new QAction(QStringLiteral("&Map style"), this);
    actions.map_style->setObjectName(QStringLiteral("actMapStyle"));
    actions.map_style->setCheckable(true);
    actions.map_style->setToolTip(
        QStringLiteral("Draw the next runs in the map style: majors at multiples of the major "
                       "interval as typed, labels and point elevations only where they are "
                       "free, labels reading uphill"));
    map_style_ = actions.map_style;
    actions.code_table_beside = new QAction(QStringLiteral("Code Table &Beside the Points"), this);
    actions.code_table_beside->setObjectName(QStringLiteral("actCodeTableBeside"));
    actions.code_table_beside->setToolTip(
        QStringLiteral("Make strings of the point codes with the code table %1 in the points "
                       "file's folder, when there is one")
            .arg(QString::fromLatin1(kCodeTableFileName)));
    actions.code_table = new QAction(QStringLiteral("&Code Table\u2026"), this);
    actions.code_table->setObjectName(QStringLiteral("actCodeTable"));
    actions.no_code_table = new QAction(QStringLiteral("&No Code Table"), this);
    actions.no_code_table->setObjectName(QStringLiteral("actNoCodeTable"));
    actions.no_code_table->setToolTip(
        QStringLiteral("Take every point as a plain point, whatever its code"));
    // One of the three is always checked: the group checks the item clicked and clears the
    // others.
    auto* code_tables = new QActionGroup(this);
    for (QAction* item : {actions.code_table, actions.no_code_table, actions.code_table_beside}) {
        item->setCheckable(true);
        code_tables->addAction(item);
    }
    code_table_beside_ = actions.code_table_beside;
    code_table_action_ = actions.code_table;
    no_code_table_ = actions.no_code_table;
    // Must follow the three assignments above: it looks up the item for the current choice and
    // checks it through those pointers.
    ShowCodeTable(code_table_);
    auto* menu_bar = new QMenuBar(this);
    drawing_menu_ = menu_bar->addMenu(QStringLiteral("&Drawing"));
    drawing_menu_->setObjectName(QStringLiteral("menuDrawing"));
    drawing_menu_->addAction(actions.save_as);
    drawing_menu_->addAction(actions.export_gis);
    drawing_menu_->addAction(actions.volume);
    drawing_menu_->addSeparator();
    drawing_menu_->addAction(actions.zoom_extents);
    drawing_menu_->addAction(actions.white_background);
    drawing_menu_->addSeparator();
    drawing_menu_->addAction(actions.map_style);
    drawing_menu_->addSeparator();
    drawing_menu_->addAction(actions.code_table);
    drawing_menu_->addAction(actions.no_code_table);
    drawing_menu_->addAction(actions.code_table_beside);
    // The shortcuts work whether or not the menu bar is shown.
    addAction(actions.save_as);
    addAction(actions.zoom_extents);
    return menu_bar;
}

// The canvas and the status text take the spare width of their rows, and the canvas row takes the
// spare height. In the top row the stretch pushes the pointer's figures to the right edge.
void DrawingViewer::LayOut(QMenuBar* menu_bar) {
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(6, 4, 6, 4);
    bar->addWidget(zoom_button_);
    bar->addWidget(save_button_);
    bar->addWidget(gis_button_);
    bar->addWidget(white_box_);
    bar->addStretch(1);
    bar->addWidget(pointer_label_);
    auto* middle = new QHBoxLayout;
    middle->setContentsMargins(0, 0, 0, 0);
    middle->setSpacing(0);
    middle->addWidget(layer_list_);
    middle->addWidget(canvas_, 1);
    auto* status = new QHBoxLayout;
    status->setContentsMargins(6, 2, 6, 2);
    status->addWidget(status_label_, 1);
    status->addWidget(scale_label_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->setMenuBar(menu_bar);
    layout->addLayout(bar);
    layout->addLayout(middle, 1);
    layout->addLayout(status);
}

void DrawingViewer::ConnectControls(const DrawingActions& actions) {
    connect(zoom_button_, &QPushButton::clicked, canvas_, &DrawingCanvas::ZoomExtents);
    connect(save_button_, &QPushButton::clicked, this, &DrawingViewer::SaveAs);
    connect(actions.save_as, &QAction::triggered, this, &DrawingViewer::SaveAs);
    connect(gis_button_, &QPushButton::clicked, this, &DrawingViewer::ExportGis);
    connect(actions.export_gis, &QAction::triggered, this, &DrawingViewer::ExportGis);
    connect(actions.volume, &QAction::triggered, this, &DrawingViewer::Volume);
    connect(actions.zoom_extents, &QAction::triggered, canvas_, &DrawingCanvas::ZoomExtents);
    connect(white_box_, &QCheckBox::toggled, this, &DrawingViewer::SetWhiteBackground);
    // The box and the menu item set each other. This does not loop, because toggled is sent only
    // when the state really changes. The canvas hangs on the box alone, so a change from either
    // side reaches it once.
    connect(actions.white_background, &QAction::toggled, white_box_, &QCheckBox::setChecked);
    connect(white_box_, &QCheckBox::toggled, actions.white_background, &QAction::setChecked);
    connect(layer_list_, &QListWidget::itemChanged, this, &DrawingViewer::LayerToggled);
    connect(canvas_, &DrawingCanvas::PointerAt, this, &DrawingViewer::ShowPointer);
    connect(canvas_, &DrawingCanvas::Rendered, this, &DrawingViewer::ShowScaleNote);
    // These three listen to triggered and not to toggled: setChecked in ShowCodeTable sends only
    // toggled, so showing a choice is not mistaken for making one. A click on the item already
    // checked still triggers, which lets the user pick another table.
    connect(actions.code_table, &QAction::triggered, this, &DrawingViewer::PickCodeTable);
    connect(actions.no_code_table, &QAction::triggered, this, [this] {
        ChooseCodeTable({CodeTableChoice::Kind::kNone, {}});
    });
    connect(actions.code_table_beside, &QAction::triggered, this, [this] {
        ChooseCodeTable({CodeTableChoice::Kind::kBeside, {}});
    });
}

// Unregisters before the widgets are destroyed, so no notification reaches a viewer that is half
// gone. The system is held by reference and must outlive the viewer.
DrawingViewer::~DrawingViewer() { system_.SetObserver(nullptr); }

// May be called at any notification: when the canvas already has the application's drawing it does
// nothing, and without an application the canvas keeps what it has. The new drawing is neither
// framed nor shown by this.
void DrawingViewer::Attach() {
    if (const auto application = system_.RunningApplication()) {
        if (canvas_->Drawing() != &application->Drawing()) {
            canvas_->SetDrawing(&application->Drawing());
            // The figures were read on the drawing shown before.
            pointer_label_->clear();
            RefreshLayers();
        }
    }
}

// Returns false on the viewer's own thread, and the caller goes on. On another thread it runs
// `call` on the viewer's thread, waits for it and returns true, and the caller must return at
// once. `call` re-enters the same method, which then passes this test. Because of the wait, the
// lambdas may capture the caller's arguments by reference. The viewer's thread must keep handling
// events meanwhile, or both threads would stand still.
template <typename Call>
bool DrawingViewer::HandedToOwnThread(const Call& call) {
    if (QThread::currentThread() == thread()) return false;
    // The run waits: what `call` reads of the drawing stands still meanwhile.
    QMetaObject::invokeMethod(this, call, Qt::BlockingQueuedConnection);
    return true;
}

// The viewer is placed once, just before it is first shown; later showings leave it where the user
// moved it.
void DrawingViewer::VisibilityChanged(bool visible) {
    if (HandedToOwnThread([this, visible] { VisibilityChanged(visible); })) return;
    Attach();
    if (visible && !isVisible()) {
        if (!placed_) PlaceBesideCompanion();
        show();
    }
    if (!visible) hide();
}

// Comes once per entity, so neither path does work in proportion to the drawing. From a run's
// thread it leaves a flag for SetRunWorking(false) to act on; on the viewer's thread it asks for
// one paint and one look at the layers.
void DrawingViewer::DrawingChanged() {
    if (QThread::currentThread() != thread()) {
        // Once per entity: the viewer looks at the drawing when the run stops.
        assert(run_working_);
        // Relaxed order suffices for the flag's own value; the store publishes nothing else.
        changed_while_working_.store(true, std::memory_order_relaxed);
        return;
    }
    if (canvas_->Drawing() == nullptr) Attach();
    canvas_->MarkChanged();
    // Called for every entity of a run, which lets no event through: the layers are looked at
    // once, when the events flow again.
    if (!layers_refresh_pending_) {
        layers_refresh_pending_ = true;
        // A timer of zero fires once control returns to the event loop. With the viewer as its
        // context, it is dropped if the viewer is destroyed first.
        QTimer::singleShot(0, this, [this] {
            layers_refresh_pending_ = false;
            // A run may have begun between setting the timer and its firing. The layers then
            // belong to the run's thread, so the refresh is put off to the end of the run.
            if (run_working_) {
                changed_while_working_ = true;
                return;
            }
            RefreshLayers();
        });
    }
}

// Attach comes first because the canvas frames the drawing it holds. During a run the run's thread
// waits here, so reading the extents does not race with it; the frozen picture shows the new view
// after the thaw.
void DrawingViewer::ZoomedToExtents() {
    if (HandedToOwnThread([this] { ZoomedToExtents(); })) return;
    Attach();
    RefreshLayers();
    canvas_->ZoomExtents();
    // A run's drawing framed anew: the pointer is over another place now.
    pointer_label_->clear();
}

namespace {

// A message box of plain text over `parent`, as every message of the viewer is shown.
void ShowPlainMessage(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, QString::fromLatin1(kApplicationTitle), text,
                    QMessageBox::Ok, parent);
    // Messages contain paths and error texts; left to guess the format, Qt could take something
    // like "<b>" in them for markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// The application's notes on its last save or run end, one after the other.
QString Notes(const cad::DxfApplication& application) {
    QStringList notes;
    for (const std::string& note : application.SaveNotes()) notes << QString::fromStdString(note);
    return notes.join(QStringLiteral("; "));
}

}  // namespace

// Tells of a save with its time, then the application's notes and the notes gathered for the run.
// Using up the run's notes here is why RunEnded has none left to report after a save.
void DrawingViewer::DrawingSaved(const std::string& path) {
    if (HandedToOwnThread([this, &path] { DrawingSaved(path); })) return;
    UpdateTitle();
    saved_since_run_end_ = true;
    // Both values go in with one call of arg, so a path that itself contains "%2" is not filled in
    // a second time.
    QString text =
        QStringLiteral("Saved to %1 at %2")
            .arg(QDir::toNativeSeparators(QFile::decodeName(QByteArray::fromStdString(path))),
                 QTime::currentTime().toString(QStringLiteral("HH:mm:ss")));
    if (const auto application = system_.RunningApplication()) {
        const QString notes = Notes(*application);
        if (!notes.isEmpty()) text += QStringLiteral("; ") + notes;
    }
    ShowStatus(WithRunNotes(text));
}

// Only the status line is emptied; notes already gathered for the run stay for the next status.
void DrawingViewer::ActiveDrawingChanged() {
    if (HandedToOwnThread([this] { ActiveDrawingChanged(); })) return;
    Attach();
    UpdateTitle();
    // The last save was another drawing's.
    ShowStatus(QString());
}

// Chooses the one status that ends a run, in this order: an error, a save already reported, the
// application's notes, nothing drawn, nothing changed. The order keeps a plain "not saved" from
// hiding a more telling message.
void DrawingViewer::RunEnded(const std::string& error) {
    if (HandedToOwnThread([this, &error] { RunEnded(error); })) return;
    RefreshLayers();
    // Reset on every path, an error included, so a save in this run cannot silence the end of the
    // next one.
    const bool saved = std::exchange(saved_since_run_end_, false);
    if (!error.empty()) {
        ShowStatus(WithRunNotes(QString::fromStdString(error)));
        return;
    }
    const auto application = system_.RunningApplication();
    if (saved || !application) {
        // The save's status took the notes; without an application there is no status.
        run_notes_.clear();
        return;
    }
    const QString notes = Notes(*application);
    if (!notes.isEmpty()) {
        ShowStatus(WithRunNotes(notes));
    } else if (!application->Drawing().Touched()) {
        ShowStatus(WithRunNotes(QStringLiteral("Nothing was drawn; no file was written")));
    } else {
        ShowStatus(WithRunNotes(QStringLiteral("Not saved: nothing changed since the last save")));
    }
}

// The result is null just for a value outside the enumeration. ShowCodeTable uses the pointer
// unchecked, so a new kind needs its item here.
QAction* DrawingViewer::CodeTableAction(CodeTableChoice::Kind kind) const {
    switch (kind) {
        case CodeTableChoice::Kind::kBeside:
            return code_table_beside_;
        case CodeTableChoice::Kind::kNone:
            return no_code_table_;
        case CodeTableChoice::Kind::kPicked:
            return code_table_action_;
    }
    return nullptr;
}

// Stores and displays a choice without telling the listener, which makes it fit for the initial
// state and for undoing a cancelled click. A choice the user makes goes through ChooseCodeTable.
void DrawingViewer::ShowCodeTable(const CodeTableChoice& choice) {
    // `choice` may be code_table_ itself, as when the menu is built or the dialog is cancelled;
    // the assignment then changes nothing.
    code_table_ = choice;
    CodeTableAction(choice.kind)->setChecked(true);
    code_table_action_->setToolTip(
        choice.kind == CodeTableChoice::Kind::kPicked
            ? QStringLiteral("Make strings of the point codes with the code table ") +
                  QDir::toNativeSeparators(
                      QFile::decodeName(QByteArray::fromStdString(choice.path))) +
                  QStringLiteral("; click to choose another")
            : QStringLiteral("Choose a code table for making strings of the point codes"));
}

// Shown first and reported second, so the listener finds the menu up to date. Without a listener
// the choice is just shown and kept.
void DrawingViewer::ChooseCodeTable(CodeTableChoice choice) {
    ShowCodeTable(choice);
    if (code_table_chosen_) code_table_chosen_(code_table_);
}

// The dialog opens at the table picked before, else in the folder of the drawing's file, else
// wherever Qt opens it. The path is kept in the file system's encoding, and decodeName reverses
// that for display.
void DrawingViewer::PickCodeTable() {
    QFileDialog dialog(this, QStringLiteral("Code Table"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters({QStringLiteral("Code tables (*.csv)"), QStringLiteral("All files (*)")});
    if (code_table_.kind == CodeTableChoice::Kind::kPicked) {
        dialog.selectFile(QFile::decodeName(QByteArray::fromStdString(code_table_.path)));
    } else if (const auto application = system_.RunningApplication();
               application && !application->SavePath().empty()) {
        // A table is kept with its survey, in the drawing's folder unless Save As moved it.
        dialog.setDirectory(
            QFileInfo(QFile::decodeName(QByteArray::fromStdString(application->SavePath())))
                .absolutePath());
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        // The click checked the item already; the choice is as it was.
        ShowCodeTable(code_table_);
        return;
    }
    ChooseCodeTable({CodeTableChoice::Kind::kPicked,
                     QFile::encodeName(dialog.selectedFiles().constFirst()).toStdString()});
}

void DrawingViewer::AddRunNote(const QString& note) { run_notes_ << note; }

// Appends the gathered notes and empties the list, so a note appears in one status only. "Saved"
// with the notes "a" and "b" gives "Saved; a; b"; an empty text gives "a; b" without a leading
// separator.
QString DrawingViewer::WithRunNotes(QString text) {
    for (const QString& note : std::exchange(run_notes_, {})) {
        text += text.isEmpty() ? note : QStringLiteral("; ") + note;
    }
    return text;
}

// The whole text, also when the label shows it shortened.
QString DrawingViewer::StatusText() const { return status_text_; }

// Brackets a run that works on another thread; a repeated call with the same value does nothing.
// The disabled canvas gets no mouse input, so the user cannot change the view while the picture
// stands still.
void DrawingViewer::SetRunWorking(bool working) {
    if (working == run_working_) return;
    run_working_ = working;
    canvas_->SetFrozen(working);
    // Nothing that reads the drawing or writes its file while the run makes it.
    for (QWidget* control : std::initializer_list<QWidget*>{zoom_button_, save_button_, gis_button_,
                                                            white_box_, layer_list_, canvas_}) {
        control->setEnabled(!working);
    }
    // Direct children are the actions created with the viewer as parent; those that belong to
    // inner widgets keep their own state.
    for (QAction* action : findChildren<QAction*>(Qt::FindDirectChildrenOnly)) {
        action->setEnabled(!working);
    }
    // `!working` is tested first, so starting a run leaves the flag alone. At the end the exchange
    // reads and clears it in one step. Attach is needed when the canvas had no drawing before the
    // run.
    if (!working && changed_while_working_.exchange(false)) {
        if (canvas_->Drawing() == nullptr) Attach();
        canvas_->MarkChanged();
        RefreshLayers();
    }
}

// Takes effect at the viewer's first showing, so it has to be called before that. With a null
// `coverable`, the whole companion may be covered.
void DrawingViewer::SetCompanion(QWidget* window, QWidget* coverable) {
    companion_ = window;
    coverable_ = coverable;
}

// placed_ is set before the tests: if the companion is absent or hidden at the first showing, the
// viewer stays where the window system puts it, and this is not tried again.
void DrawingViewer::PlaceBesideCompanion() {
    placed_ = true;
    if (companion_ == nullptr || !companion_->isVisible()) return;
    const QScreen* screen = companion_->screen();
    if (screen == nullptr) return;
    // The viewer has no frame before it is first shown; the window manager gives it the
    // companion's.
    const QRect frame = companion_->frameGeometry();
    const QRect inner = companion_->geometry();
    // The widths of the frame on each side. With the frame at (100, 100) and the contents at (108,
    // 130), the left margin is 8 and the top one 30.
    const QMargins margins(inner.left() - frame.left(), inner.top() - frame.top(),
                           frame.right() - inner.right(), frame.bottom() - inner.bottom());
    const QWidget* coverable = coverable_ != nullptr ? coverable_.data() : companion_.data();
    const QRect covered(coverable->mapToGlobal(QPoint(0, 0)), coverable->size());
    // The place is sought for the window with its frame, and the frame is taken off again for
    // resize, which counts the contents only. With margins of 8, 30, 8 and 8, contents of 960 by
    // 640 need 976 by 678.
    const QRect placed =
        PlaceBeside(screen->availableGeometry(), frame, covered, size().grownBy(margins));
    // A window's position is its frame's.
    move(placed.topLeft());
    resize(placed.size().shrunkBy(margins));
}

void DrawingViewer::ShowStatus(const QString& text) {
    status_text_ = text;
    FitStatus();
}

// Works from the full status_text_ and not from the label's text, so a label made wider again gets
// back what was cut. The tool tip is set only when something was cut.
void DrawingViewer::FitStatus() {
    const QString shown = status_label_->fontMetrics().elidedText(status_text_, Qt::ElideMiddle,
                                                                  status_label_->width());
    status_label_->setText(shown);
    status_label_->setToolTip(shown == status_text_ ? QString() : status_text_);
}

// The event is observed and not consumed: the base class's answer lets the label handle its own
// resize.
bool DrawingViewer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == status_label_ && event->type() == QEvent::Resize) FitStatus();
    return QWidget::eventFilter(watched, event);
}

void DrawingViewer::ShowScaleNote() {
    scale_label_->setText(canvas_->LastStats().points_hidden
                              ? QStringLiteral("points hidden at this scale")
                              : QString());
}

// Rebuilds the list when the layers' names, colours or order have changed. The items stand in
// layer order, the same order in which ApplyHiddenLayers numbers its flags.
void DrawingViewer::RefreshLayers() {
    const auto application = system_.RunningApplication();
    std::vector<std::pair<QString, int>> layers;
    if (application) {
        for (const cad::DxfLayer& layer : application->Drawing().Layers()) {
            layers.emplace_back(QString::fromStdString(layer.name), layer.color);
        }
    }
    // The count matters when listed_layers_ was cleared to force a rebuild and there are no layers
    // now: both lists are then empty, but old items may remain in the widget.
    if (layers == listed_layers_ && layer_list_->count() == static_cast<int>(layers.size())) {
        return;
    }
    listed_layers_ = layers;
    // Setting the check states would otherwise send itemChanged and run LayerToggled for items
    // still being built.
    const QSignalBlocker quiet(layer_list_);
    layer_list_->clear();
    for (const auto& [name, color] : layers) {
        QPixmap swatch(14, 14);
        swatch.fill(QColor::fromRgb(DisplayColor(color, canvas_->WhiteBackground())));
        {
            // The inner block ends this painter before the pixmap is made into an icon. A
            // one-pixel outline of 13 by 13 covers pixels 0 to 13, the edge of the 14-pixel
            // swatch.
            QPainter painter(&swatch);
            painter.setPen(QColor(128, 128, 128));
            painter.drawRect(0, 0, 13, 13);
        }
        auto* item = new QListWidgetItem(QIcon(swatch), name, layer_list_);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        // Hidden layers are remembered by name, without regard to case, so a layer stays hidden
        // when a new run builds the list anew or gives it another index.
        item->setCheckState(hidden_names_.contains(name.toUpper()) ? Qt::Unchecked : Qt::Checked);
    }
    ApplyHiddenLayers();
}

void DrawingViewer::LayerToggled(QListWidgetItem* item) {
    const QString name = item->text().toUpper();
    if (item->checkState() == Qt::Checked) {
        hidden_names_.remove(name);
    } else {
        hidden_names_.insert(name);
    }
    ApplyHiddenLayers();
}

// Turns the hidden names into the flags by layer index that the renderer takes: layers A, B and C
// with B hidden give false, true, false. Names that match no present layer stay in the set and
// count again once such a layer appears.
void DrawingViewer::ApplyHiddenLayers() {
    std::vector<bool> hidden(listed_layers_.size(), false);
    for (size_t i = 0; i < listed_layers_.size(); ++i) {
        hidden[i] = hidden_names_.contains(listed_layers_[i].first.toUpper());
    }
    canvas_->SetHiddenLayers(std::move(hidden));
}

void DrawingViewer::SetWhiteBackground(bool white) {
    // The canvas comes first, because RefreshLayers asks it for the background when it colours the
    // swatches.
    canvas_->SetWhiteBackground(white);
    // The swatches show the colours as drawn.
    listed_layers_.clear();
    RefreshLayers();
}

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

// Returns false without a message when no application is running, and with one when saving throws.
// On success it sets no status itself.
bool DrawingViewer::SaveTo(const QString& path) {
    const auto application = system_.RunningApplication();
    if (!application) return false;
    try {
        application->SaveAs(QFile::encodeName(path).toStdString());
        return true;
    } catch (const std::exception& error) {
        // Nothing may throw through Qt's event handling; the user reads why.
        ShowStatus(QString::fromStdString(error.what()));
        ShowPlainMessage(this, QString::fromStdString(error.what()));
        return false;
    }
}

void DrawingViewer::ExportGis() {
    bool accepted = false;
    const QString crs = QInputDialog::getText(
        this, QStringLiteral("Export GIS"),
        QStringLiteral("Spatial reference of the data set (EPSG:NNNN, or empty for none; the "
                       "coordinates are not reprojected):"),
        QLineEdit::Normal, last_crs_, &accepted);
    // The flag is what tells a cancelled dialog from an accepted empty text, which is a valid
    // answer meaning no reference.
    if (!accepted) return;
    QFileDialog dialog(this, QStringLiteral("Export GIS"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilters({QStringLiteral("GeoPackage, all layers in one file (*.gpkg)"),
                           QStringLiteral("Shapefile folder, a file set a layer (*.shp)"),
                           QStringLiteral("GeoJSON, a file a layer (*.geojson)"),
                           QStringLiteral("FlatGeobuf, a file a layer (*.fgb)")});
    dialog.setDefaultSuffix(QStringLiteral("gpkg"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    // The reference is remembered after a successful export only, so a mistyped one that failed is
    // not offered next time.
    if (ExportGisTo(dialog.selectedFiles().constFirst(), crs)) last_crs_ = crs;
}

bool DrawingViewer::ExportGisTo(const QString& path, const QString& crs) {
    const auto show = [this](const QString& text) { ShowPlainMessage(this, text); };
    // Asked for at each export, so the result is that of the latest finished run. With no provider
    // set, the empty FinishedRun has no session and takes the same way out as no finished run.
    const FinishedRun run = finished_run_ ? finished_run_() : FinishedRun{};
    if (run.session == nullptr) {
        show(QStringLiteral("There is no finished run to export: press Generate first."));
        return false;
    }
    try {
        // Constructing and writing are both inside the try block, so a refused path or reference
        // is reported in the same way as a failed write.
        gis::GisExport data_set(QFile::encodeName(path).toStdString(),
                                {crs.trimmed().toStdString(), run.inputs.tin_checked});
        data_set.Write(ResultsOf(*run.session, run.inputs));
        ShowStatus(QStringLiteral("GIS data set written to ") + QDir::toNativeSeparators(path));
        return true;
    } catch (const std::exception& error) {
        // Nothing may throw through Qt's event handling; the user reads why.
        ShowStatus(QString::fromStdString(error.what()));
        show(QString::fromStdString(error.what()));
        return false;
    }
}

// The dialog lives on the stack and owns its widgets. The lambda's captures are valid because it
// can run only during exec, and the text is read before the dialog goes out of scope.
void DrawingViewer::Volume() {
    QDialog dialog(this);
    dialog.setObjectName(QStringLiteral("dlgVolume"));
    dialog.setWindowTitle(QStringLiteral("Volume"));
    auto* label = new QLabel(
        QStringLiteral("Base of the cut and fill: a level (a number), or a points or LandXML "
                       "file (a file named like a number as ./100):"),
        &dialog);
    label->setWordWrap(true);
    auto* base = new QLineEdit(last_volume_base_, &dialog);
    base->setObjectName(QStringLiteral("txtVolumeBase"));
    base->setMinimumWidth(360);
    auto* browse = new QPushButton(QStringLiteral("&Browse\u2026"), &dialog);
    browse->setObjectName(QStringLiteral("cmdVolumeBrowse"));
    connect(browse, &QPushButton::clicked, &dialog, [&dialog, base] {
        QFileDialog files(&dialog, QStringLiteral("Volume Base"));
        files.setFileMode(QFileDialog::ExistingFile);
        files.setNameFilters({QStringLiteral("Points and LandXML files (*.csv *.txt *.scv *.xml)"),
                              QStringLiteral("All files (*)")});
        if (files.exec() == QDialog::Accepted && !files.selectedFiles().isEmpty()) {
            base->setText(files.selectedFiles().constFirst());
        }
    });
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    auto* row = new QHBoxLayout;
    row->addWidget(base, 1);
    row->addWidget(browse);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(label);
    layout->addLayout(row);
    layout->addWidget(buttons);
    // A blank entry counts as a cancel and leaves the remembered base as it was.
    if (dialog.exec() != QDialog::Accepted || base->text().trimmed().isEmpty()) return;
    // Remembered before measuring, so an entry that fails is offered again for correction.
    last_volume_base_ = base->text();
    VolumeAgainst(base->text());
}

// Measures the finished run's surface against `base` and shows the same line in the status and in
// a message. The base is a level or a file, which VolumeBase decides from the text.
bool DrawingViewer::VolumeAgainst(const QString& base) {
    const auto show = [this](const QString& text) { ShowPlainMessage(this, text); };
    const FinishedRun run = finished_run_ ? finished_run_() : FinishedRun{};
    if (run.session == nullptr) {
        show(QStringLiteral("There is no finished run to measure: press Generate first."));
        return false;
    }
    // The base's own messages (its count of points) are not shown: the line says it all.
    class Quiet : public UserInterface {
      public:
        void ShowMessage(const std::string&) override {}
        void SetBusy(bool) override {}
    } quiet;
    try {
        // Qt stacks override cursors, so this one has to be taken off on the error path too. That
        // is done before the message box opens, which would otherwise appear under the wait
        // cursor.
        QApplication::setOverrideCursor(Qt::WaitCursor);
        const std::string text = QFile::encodeName(base).toStdString();
        volume::VolumeBase volume_base(text);
        // A level is complete as typed. A file has to be read first, with the code table now
        // chosen and the finished run's own edge setting.
        if (!volume_base.IsLevel()) {
            volume_base.Load(CodeTablePath(code_table_, volume_base.Path()),
                             run.inputs.max_edge_text, quiet);
        }
        const volume::CutFill figures =
            volume_base.Against(run.session->Points, run.session->Tin, run.inputs.threads);
        QApplication::restoreOverrideCursor();
        const QString line = QString::fromStdString(volume::VolumeLine(figures, run.inputs.units));
        ShowStatus(line);
        show(line);
        return true;
    } catch (const std::exception& error) {
        QApplication::restoreOverrideCursor();
        // Nothing may throw through Qt's event handling; the user reads why.
        ShowStatus(QString::fromStdString(error.what()));
        show(QString::fromStdString(error.what()));
        return false;
    }
}

// Key presses the focused widget does not use arrive here. run_working_ is tested because
// disabling the canvas does not stop the window's own keys, and ZoomExtents would read the
// drawing. Home with Shift or Ctrl goes to the base class.
void DrawingViewer::keyPressEvent(QKeyEvent* event) {
    // Home on the keypad comes with the keypad modifier.
    if (!run_working_ && event->key() == Qt::Key_Home &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        canvas_->ZoomExtents();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// No application and an application without a path both count as unsaved.
void DrawingViewer::UpdateTitle() {
    const auto application = system_.RunningApplication();
    const std::string path = application ? application->SavePath() : std::string();
    const QString file =
        path.empty() ? QStringLiteral("Unsaved drawing")
                     : QDir::toNativeSeparators(QFile::decodeName(QByteArray::fromStdString(path)));
    setWindowTitle(file + QStringLiteral(" - Morvex Drawing"));
}

void DrawingViewer::ShowPointer(double x, double y) { pointer_label_->setText(PointerText(x, y)); }

// Finds a place for a window of `size`, frame included, that leaves `beside` uncovered if one side
// of it has room; else it overlaps, starting at the left edge of `coverable`. QRect's right and
// bottom are the last pixels inside, hence the additions and subtractions of one throughout.
QRect PlaceBeside(const QRect& screen, const QRect& beside, const QRect& coverable, QSize size) {
    // Moves a stretch of `length` back inside low to high. At 500 with length 400 in 0 to 799 it
    // starts at 400 and ends at 799. If it is longer than the range, it starts at low.
    const auto within = [](int at, int length, int low, int high) {
        return std::max(low, std::min(at, high - length + 1));
    };
    // The room on each side, in the order they are tried.
    const QRect sides[] = {
        QRect(QPoint(beside.right() + 1, screen.top()), screen.bottomRight()),
        QRect(screen.topLeft(), QPoint(beside.left() - 1, screen.bottom())),
        QRect(QPoint(screen.left(), beside.bottom() + 1), screen.bottomRight()),
        QRect(screen.topLeft(), QPoint(screen.right(), beside.top() - 1)),
    };
    const int w = size.width(), h = size.height();
    for (int side = 0; side < 4; ++side) {
        const QRect& room = sides[side];
        // A side with no room at all gives a width or height of zero or less and is passed over
        // here too. With a screen of 0 to 1919 and `beside` at 100 to 899, the right side has 1020
        // pixels and the left one 100.
        if (room.width() < w || room.height() < h) continue;
        switch (side) {
            case 0:
                return QRect(room.left(), within(beside.top(), h, room.top(), room.bottom()), w, h);
            case 1:
                // Flush against the left edge of `beside`: with room up to 899 and a width of 600,
                // it covers 300 to 899.
                return QRect(room.right() - w + 1,
                             within(beside.top(), h, room.top(), room.bottom()), w, h);
            case 2:
                return QRect(within(beside.left(), w, room.left(), room.right()), room.top(), w, h);
            default:
                // Flush against the top edge of `beside`, with its bottom on the last row of the
                // room.
                return QRect(within(beside.left(), w, room.left(), room.right()),
                             room.bottom() - h + 1, w, h);
        }
    }
    // No side has room. The window starts at the left edge of `coverable`, or of the screen if
    // that lies further right, and is narrowed to end on the screen: from 300 on a screen ending
    // at 1365, a width of 1200 becomes 1066.
    const int left = std::max(coverable.left(), screen.left());
    const QSize fitted = size.boundedTo(QSize(screen.right() - left + 1, screen.height()));
    return QRect(left, within(beside.top(), fitted.height(), screen.top(), screen.bottom()),
                 fitted.width(), fitted.height());
}

// The callbacks hold both objects by reference, so neither may be called through them after the
// other is gone. The window's present settings are copied to the viewer first, and later changes
// flow from the viewer to the window.
void PairWithWindow(DrawingViewer& viewer, FrmMain& window) {
    viewer.SetCompanion(&window, window.PanelWidget());
    window.OnRunWorking([&viewer](bool working) { viewer.SetRunWorking(working); });
    window.OnRunNote(
        [&viewer](const std::string& note) { viewer.AddRunNote(QString::fromStdString(note)); });
    // Set before the connection is made, so taking over the window's style is not sent back to it
    // as a change.
    viewer.MapStyleAction()->setChecked(window.Style() == DrawingStyle::kMap);
    QObject::connect(viewer.MapStyleAction(), &QAction::toggled, &window, [&window](bool map) {
        window.SetDrawingStyle(map ? DrawingStyle::kMap : DrawingStyle::kSpecified);
    });
    // ShowCodeTable informs no listener, so the window's own choice does not come back to it.
    viewer.ShowCodeTable(window.CodeTable());
    viewer.OnCodeTableChosen(
        [&window](const CodeTableChoice& choice) { window.SetCodeTable(choice); });
    viewer.SetFinishedRun([&window] {
        FinishedRun run;
        // Without inputs there is no finished run, and the session stays unset, which the export
        // and the volume test for. The session is borrowed from the window while the inputs are
        // copied.
        if (const RunInputs* inputs = window.FinishedRunInputs()) {
            run.session = &window.RunSession();
            run.inputs = *inputs;
        }
        return run;
    });
}

}  // namespace morvex::gui
