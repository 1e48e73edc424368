#pragma once

// The DXF drawing application's window: the in-process drawing shown as a CAD program shows
// its model space. It watches the application through the drawing observer: a run that makes
// the application visible shows it, every change marks the picture out of date, and the
// application's Zoom Extents frames the drawing. The window lives as long as the program;
// closing it only hides it until a run makes the application visible again.
//
// It shows the application's active drawing: a run on another points file switches it to that
// file's drawing.
//
// The view: the mouse wheel zooms about the pointer, a drag with the left or middle button
// pans, the Home key, Ctrl+0, the Zoom Extents button or a double click of the middle button
// frames the whole drawing again; the pointer's place in the drawing shows beside the buttons
// until another drawing is shown or a run frames its drawing. The layer list beside it shows each
// layer's name and colour with a check box that shows or hides the layer (all shown at start; the
// choice is kept by name for the rest of the program). A check box switches the background between
// dark and white. The title shows the file the drawing is saved to; Save As (Ctrl+Shift+S) writes
// it to another file, which later runs then save to. The status line says where the last save went
// and when, or why a run's drawing was not saved; beside it, when points are too dense to
// draw at this scale, "points hidden at this scale". The Drawing menu holds every action on
// the drawing. Export GIS writes the last finished run's contours, points, labels (and
// triangles, when drawn) as a GIS data set through GDAL; Volume… measures the last finished
// run's surface against a level or another surface. "Map style", a checkable item of the
// Drawing menu, chooses the style of the next runs' drawings (run/drawing_style.h), and three
// checkable items below it the code table of the next runs (gui/code_table_choice.h); what a
// run notes about its inputs ("the major interval 2.5 is used as 2: ...", the code table it
// used) joins the status line as the run ends.
//
// Painting: the picture is rendered into an image that is kept while the drawing, the view,
// the layers shown, the background and the size stay the same, so uncovering the window costs
// a copy. While the view moves (a wheel step, a drag) frames are rendered in the coarse mode;
// once it has rested for kRestMs the full picture follows.
//
// The window's runs work on a thread of their own (frm_main.h). While one works, the viewer
// reads nothing of the drawing: it shows its last picture with its controls disabled, and what
// the run tells it (the application made visible, the drawing framed, saved, replaced) is
// handed to the viewer's thread, where it is done while the run waits. Once the run is parked
// in a message box, or has ended, the viewer catches up.
//
// Placing: shown for the first time, the viewer opens beside the program's window, or over the
// window's information panel when the screen has no room beside it, never over the inputs and
// buttons.

#include <QImage>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "cad/dxf/drawing_observer.h"
#include "gui/code_table_choice.h"
#include "gui/drawing_render.h"
#include "run/generate_run.h"
#include "run/session.h"

class QAction;
class QCheckBox;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QMenuBar;
class QPushButton;

namespace morvex::cad {
class DxfAutomationSystem;
}

namespace morvex::gui {

class FrmMain;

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
    // By layer index, true for a hidden layer.
    void SetHiddenLayers(std::vector<bool> hidden);
    void SetWhiteBackground(bool white);
    bool WhiteBackground() const { return white_; }
    // What the last redraw did, and in which mode.
    const RenderStats& LastStats() const { return stats_; }
    RenderMode LastMode() const { return picture_mode_; }
    // True from a wheel step or a drag until the view has rested for kRestMs.
    bool Moving() const { return moving_; }
    // While frozen the canvas reads nothing of the drawing: it paints its last picture, and a
    // resize that would frame the drawing again does so once it thaws.
    void SetFrozen(bool frozen);

    static constexpr int kRestMs = 200;

  signals:
    // The drawing point under the pointer.
    void PointerAt(double x, double y);
    // A new picture was rendered (LastStats() tells what it holds).
    void Rendered();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    // The view moved: coarse frames until it rests.
    void Moved();

    const cad::DxfDrawing* drawing_ = nullptr;
    DrawingView view_;
    std::vector<bool> hidden_;
    bool white_ = false;
    bool moving_ = false;
    QTimer rest_timer_;
    bool framed_ = false;
    bool frozen_ = false;
    bool reframe_on_thaw_ = false;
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
    RenderMode picture_mode_ = RenderMode::kFull;
    std::vector<bool> picture_hidden_;
    bool picture_white_ = false;
};

// The last run that finished, for the GIS export: its session and inputs; no session when none
// has finished since the window started (or the last run failed).
struct FinishedRun {
    const Session* session = nullptr;
    RunInputs inputs;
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
    void ActiveDrawingChanged() override;
    void RunEnded(const std::string& error) override;

    DrawingCanvas* Canvas() const { return canvas_; }
    // The menu of actions on the drawing (Save As, Zoom Extents, the background); further
    // actions on the drawing, such as an export, go here too.
    QMenu* DrawingMenu() const { return drawing_menu_; }
    // The status line's text.
    QString StatusText() const;
    // The Drawing menu's "Map style" item: checked, the next runs draw in the map style.
    QAction* MapStyleAction() const { return map_style_; }
    // The Drawing menu's code table items, one of them checked: "Code Table Beside the Points"
    // (the table beside each run's points file), "Code Table…" (asks for a CSV file; cancelled,
    // the choice stays as it was) and "No Code Table".
    QAction* CodeTableAction(CodeTableChoice::Kind kind) const;
    // The choice the items show. ShowCodeTable sets it without telling the hook; the items
    // tell the hook of OnCodeTableChosen each choice they make.
    const CodeTableChoice& CodeTable() const { return code_table_; }
    void ShowCodeTable(const CodeTableChoice& choice);
    void OnCodeTableChosen(std::function<void(const CodeTableChoice& choice)> hook) {
        code_table_chosen_ = std::move(hook);
    }
    // Asks for a CSV file and chooses it as the code table of the next runs.
    void PickCodeTable();
    // A note of the run under way, shown on the status line after what the run's end shows
    // there (its save, or why there was none).
    void AddRunNote(const QString& note);

    // Asks for a file name and saves the drawing there.
    void SaveAs();
    // Saves the drawing to `path` and makes it the drawing's file; on failure shows the
    // error's description and returns false, and the drawing keeps its file.
    bool SaveTo(const QString& path);

    // Where Export GIS finds the last finished run; unset, it has none.
    void SetFinishedRun(std::function<FinishedRun()> source) { finished_run_ = std::move(source); }
    // The window the viewer opens beside the first time it is shown, and the part of it that
    // the viewer may cover when the screen has no room beside it. Not owned.
    void SetCompanion(QWidget* window, QWidget* coverable);
    // A run works on its own thread (true) or is parked or ended (false); see above.
    void SetRunWorking(bool working);
    // Asks for the spatial reference and the file, and writes the data set there.
    void ExportGis();
    // Writes the last finished run's layers to `path` (its extension chooses the format) with
    // the spatial reference `crs` (empty: none). On failure, or with no finished run, shows why
    // and returns false; nothing is then replaced.
    bool ExportGisTo(const QString& path, const QString& crs);
    // The Drawing menu's "Volume…": asks for the base (a level, or a points or LandXML file,
    // with a Browse button) and measures the last finished run's surface against it.
    void Volume();
    // The cut and fill of the last finished run's surface against `base` (volume/volume_base.h:
    // a number is a level, other text a file; a points file is triangulated with the code table
    // the Drawing menu chooses for it and the run's maximum edge). Shows the batch tool's line
    // in a message box and on the status line and returns true; on failure, or with no finished
    // run, shows why and returns false.
    bool VolumeAgainst(const QString& base);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    // The status line's size: its text shortened to fit.
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The actions of the Drawing menu.
    struct DrawingActions {
        QAction* save_as = nullptr;
        QAction* export_gis = nullptr;
        QAction* volume = nullptr;
        QAction* zoom_extents = nullptr;
        QAction* white_background = nullptr;
        QAction* map_style = nullptr;
        QAction* code_table_beside = nullptr;
        QAction* code_table = nullptr;
        QAction* no_code_table = nullptr;
    };

    // The buttons and the background box above the canvas, the pointer's readout, the canvas,
    // the layer list and the status line.
    void BuildControls();
    // The menu bar with the Drawing menu and its actions, whose shortcuts work without it.
    QMenuBar* BuildDrawingMenu(DrawingActions& actions);
    // The button bar over the layer list and the canvas, over the status line.
    void LayOut(QMenuBar* menu_bar);
    // The buttons and the menu's actions to what they do, the background box and its action
    // kept in step, the layer list, and the canvas's pointer and pictures.
    void ConnectControls(const DrawingActions& actions);
    void Attach();
    void UpdateTitle();
    void ShowPointer(double x, double y);
    void ShowStatus(const QString& text);
    // `text` followed by the run's notes, which are then used up.
    QString WithRunNotes(QString text);
    // The status text, shortened in its middle to the status line's width.
    void FitStatus();
    // Rebuilds the layer list when the drawing's layers or their colours changed.
    void RefreshLayers();
    void LayerToggled(QListWidgetItem* item);
    void ApplyHiddenLayers();
    void SetWhiteBackground(bool white);
    void ShowScaleNote();
    // The code table items' choice, told to the hook.
    void ChooseCodeTable(CodeTableChoice choice);
    // Called on another thread (a run's): runs `call` on the viewer's thread, waits for it and
    // returns true; on the viewer's own thread returns false and does nothing.
    template <typename Call>
    bool HandedToOwnThread(const Call& call);
    // The first time the viewer is shown: beside the companion, or over its coverable part.
    void PlaceBesideCompanion();

    cad::DxfAutomationSystem& system_;
    DrawingCanvas* canvas_ = nullptr;
    QMenu* drawing_menu_ = nullptr;
    QAction* map_style_ = nullptr;
    QAction* code_table_beside_ = nullptr;
    QAction* code_table_action_ = nullptr;
    QAction* no_code_table_ = nullptr;
    CodeTableChoice code_table_;
    std::function<void(const CodeTableChoice& choice)> code_table_chosen_;
    QStringList run_notes_;
    QPushButton* zoom_button_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QPushButton* gis_button_ = nullptr;
    QCheckBox* white_box_ = nullptr;
    QLabel* pointer_label_ = nullptr;
    QListWidget* layer_list_ = nullptr;
    QLabel* status_label_ = nullptr;
    QString status_text_;
    QLabel* scale_label_ = nullptr;
    // Hidden layers by upper-cased name, kept across drawings.
    QSet<QString> hidden_names_;
    // What the layer list shows: names and colours, in order.
    std::vector<std::pair<QString, int>> listed_layers_;
    bool layers_refresh_pending_ = false;
    bool saved_since_run_end_ = false;
    std::function<FinishedRun()> finished_run_;
    QString last_crs_;
    QString last_volume_base_;
    bool run_working_ = false;
    // Set by a run's thread for every entity it adds; the viewer catches up when the run stops.
    std::atomic<bool> changed_while_working_{false};
    QPointer<QWidget> companion_;
    QPointer<QWidget> coverable_;
    bool placed_ = false;
};

// Where a window of frame size `size` goes beside the frame `beside` on a screen whose free
// area is `screen` (global pixels): right of it, left of it, below or above it, the first side
// with room for the whole size, with its top or left edge in line with `beside`'s and moved
// along that side to stay on the screen. When no side has room, it goes over `coverable` (a
// part of `beside`, at its right), from that part's left edge, the size made to fit the screen:
// that is more room than the strip right of `beside`.
QRect PlaceBeside(const QRect& screen, const QRect& beside, const QRect& coverable, QSize size);

// Pairs the viewer with the program's window: it opens beside the window, keeps off the drawing
// while the window's runs work, and exports the window's last finished run.
void PairWithWindow(DrawingViewer& viewer, FrmMain& window);

}  // namespace morvex::gui
