#pragma once

// frmMain, the program's only window: the inputs of a contour job, Browse, Generate and Exit,
// the maker's texts and the information panel. It is thin: it turns its text boxes into the
// Generate run's inputs and is the run's user interface (modal message boxes, the busy
// pointer). Everything it reaches outside Qt's widgets comes in through WindowServices, so
// that tests can stand in for the CAD system, the connectivity query, the panel's browser, the
// desktop's browser and the end of the process.
//
// A Generate run works on a thread of its own while the window goes on processing events, so
// that it repaints and its message boxes close when acknowledged, however long a stage takes.
// The run still does one thing at a time: the window waits for it in an event loop with its
// inputs disabled, so no second run can start, and a close asked for meanwhile takes effect
// once the run has ended. Everything the run shows the user is handed to the window's thread,
// and the run's thread waits until the window has done it: the messages keep their order, and
// while a message box is open the run is parked, so the window may read what it has made.
//
// Layout: positions and sizes are the design's twips at 15 twips a pixel; Qt scales pixels on
// high-density screens. A fixed-size label whose text is wider than its box in the platform's
// sans-serif takes a smaller point size, in half points, until the text fits.

#include <QLabel>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "cad/automation.h"
#include "gui/build_settings.h"
#include "gui/code_table_choice.h"
#include "gui/info_panel.h"
#include "run/generate_run.h"
#include "run/session.h"
#include "run/user_interface.h"

class QCheckBox;
class QCloseEvent;
class QLineEdit;
class QMouseEvent;
class QPushButton;
class QUrl;

namespace morvex::gui {

// The caption of every message box.
inline constexpr const char* kApplicationTitle = "Morvex";

// What the window uses from outside. The pointers must outlive the window; the window takes
// ownership of the panel's widget.
struct WindowServices {
    cad::AutomationSystem* system = nullptr;
    Connectivity* connectivity = nullptr;
    BrowserPanel* panel = nullptr;
    BuildSettings settings = CompiledBuildSettings();
    // Opens an address in the user's default browser and returns false when no browser could
    // be started; unset: Qt's desktop services.
    std::function<bool(const QUrl&)> open_url;
    // Ends the process at once; unset: std::_Exit(0) after flushing the standard streams.
    std::function<void()> end_process;
};

// A label that reports a click: the press and the release of the left button on it.
class ClickableLabel : public QLabel {
    Q_OBJECT

  public:
    using QLabel::QLabel;

  signals:
    void clicked();

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    bool pressed_ = false;
};

class FrmMain : public QWidget, public UserInterface {
    Q_OBJECT

  public:
    explicit FrmMain(WindowServices services, QWidget* parent = nullptr);

    // The window's start-up: EndLabels off, the information panel filled, and the default
    // points file, the sample beside the program. A failing step shows "Connect to
    // Internet..." and skips the rest.
    void Load();

    // Writes the built-in page into the panel, after waiting for the browser.
    void ShowOfflinePage();

    // A page of the panel failed to load (the online page, or one the panel moved to): the
    // built-in page replaces the browser's error page, without the start-up's wait.
    void ShowOfflinePageAfterFailure();

    // A plain modal message box: the text, an OK button, no icon, the caption "Morvex".
    void ShowMessage(const std::string& text) override;
    // Opens `url` in the desktop's browser; where none can be started, a message box says so
    // and names the address.
    void OpenInBrowser(const QUrl& url);
    // The application-wide busy pointer on or off; repeated calls do not stack.
    void SetBusy(bool busy) override;
    // Hands a run's note to the hook of OnRunNote (the drawing viewer's status line); without
    // one it is not shown.
    void ShowNote(const std::string& text) override;
    void OnRunNote(std::function<void(const std::string& note)> hook) {
        run_note_ = std::move(hook);
    }

    // The style of the next runs' drawings (the viewer's Drawing menu chooses it); the
    // specified style at start.
    void SetDrawingStyle(DrawingStyle style) { style_ = style; }
    DrawingStyle Style() const { return style_; }
    // The code table of the next runs (the viewer's Drawing menu chooses it); the one beside
    // the points file at start. A run that uses a table says which on the viewer's status line,
    // as a note of the run.
    void SetCodeTable(CodeTableChoice choice) { code_table_ = std::move(choice); }
    const CodeTableChoice& CodeTable() const { return code_table_; }

    Session& RunSession() { return session_; }
    // The inputs of the last run, when it finished; nullptr before one did, or after a run that
    // failed (its lists may be half filled).
    const RunInputs* FinishedRunInputs() const { return finished_ ? &*finished_ : nullptr; }
    // Everything the start-up waits did so far.
    const WaitCounts& PanelWaits() const { return panel_waits_; }
    // The information panel's widget, a part of the window that other windows may cover.
    QWidget* PanelWidget() const;
    // `hook` is told true when a run's thread starts working on the session and the CAD system,
    // and false when it stops: parked in a message box, or ended. In between, nothing on the
    // window's thread may read what the run is making (the drawing viewer keeps its picture).
    void OnRunWorking(std::function<void(bool working)> hook) { run_working_ = std::move(hook); }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    class RunThreadUi;

    void BuildControls();
    void Browse();
    void Generate();
    // Runs GenerateRun on a thread of its own and lets events through until it has ended.
    RunOutcome RunOnItsThread(const RunInputs& inputs);
    void TellRunWorking(bool working);
    // The inputs of a run, and Browse and Exit: disabled while a run is under way.
    void SetInputsEnabled(bool enabled);
    void EndLabelClicked();
    void LinkClicked();
    // The thanks message, then the end of the process; runs once.
    void ExitProgram();
    void PassEvents();
    // A message box at least `min_width` pixels wide.
    void ShowBox(const std::string& text, int min_width);

    WindowServices services_;
    std::function<void(bool working)> run_working_;
    std::function<void(const std::string& note)> run_note_;
    DrawingStyle style_ = DrawingStyle::kSpecified;
    CodeTableChoice code_table_;
    Session session_;
    std::optional<RunInputs> finished_;
    WaitCounts panel_waits_;
    bool busy_ = false;
    bool running_ = false;
    bool exiting_ = false;
    // The window was closed during a run: it ends once the run has.
    bool exit_after_run_ = false;

    QLineEdit* txtCSV_ = nullptr;
    QLineEdit* txtInterval_ = nullptr;
    QLineEdit* txtMajor_ = nullptr;
    QLineEdit* txtHeight_ = nullptr;
    QCheckBox* chkTIN_ = nullptr;
    QCheckBox* chkEndLbl_ = nullptr;
    QPushButton* cmdBrowse_ = nullptr;
    QPushButton* cmdGenerate_ = nullptr;
    QPushButton* cmdExit_ = nullptr;
    ClickableLabel* lblLink_ = nullptr;
};

}  // namespace morvex::gui
