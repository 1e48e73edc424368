#pragma once

// Shared pieces of the window's tests: a registry of QtTest classes run by one main, a watcher
// that answers the modal dialogs a test provokes (recording what each message box showed),
// and stand-ins for the information panel and the connectivity query.

#include <QApplication>
#include <QCursor>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "cad/dxf/dxf_automation.h"
#include "gui/drawing_viewer.h"
#include "gui/frm_main.h"
#include "gui/info_panel.h"

namespace morvex::gui::testing {

// Test classes register themselves; the main runs them in the order of registration.
using TestFactory = std::function<std::unique_ptr<QObject>()>;
inline std::vector<std::pair<const char*, TestFactory>>& TestRegistry() {
    static std::vector<std::pair<const char*, TestFactory>> registry;
    return registry;
}
struct RegisterTest {
    RegisterTest(const char* name, TestFactory factory) {
        TestRegistry().emplace_back(name, std::move(factory));
    }
};
#define MORVEX_GUI_TEST(Class)                                          \
    static const ::morvex::gui::testing::RegisterTest kRegister##Class( \
        #Class, [] { return std::make_unique<Class>(); })

// Other ways to run a test executable: a child process that a test starts with the mode's
// name as its only argument runs the mode's function instead of the tests, before the
// application object exists, and exits with its result.
using ProcessMode = std::function<int(int argc, char** argv)>;
inline std::vector<std::pair<const char*, ProcessMode>>& ProcessModes() {
    static std::vector<std::pair<const char*, ProcessMode>> modes;
    return modes;
}
struct RegisterMode {
    RegisterMode(const char* name, ProcessMode mode) {
        ProcessModes().emplace_back(name, std::move(mode));
    }
};

// What one message box showed, and the pointer at that moment.
struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    int button_count = 0;
    bool modal = false;
    bool busy_pointer = false;
    int width = 0;
    // The text was laid out on one line, unbroken.
    bool one_line = false;
};

// Answers modal dialogs as they open: message boxes are recorded and acknowledged with OK;
// file dialogs are cancelled, or answered with `file_to_choose` when it is set. `on_box` runs
// while a box is open, before it is acknowledged.
class DialogAnswerer : public QObject {
  public:
    DialogAnswerer() {
        connect(&timer_, &QTimer::timeout, this, [this] { Answer(); });
        timer_.start(5);
    }

    std::vector<SeenBox> boxes;
    QStringList Texts() const {
        QStringList texts;
        for (const SeenBox& box : boxes) texts << box.text;
        return texts;
    }
    QString file_to_choose;
    int file_dialogs = 0;
    // The name filters of the last file dialog, and the folder it opened in.
    QStringList file_filters;
    QString file_folder;
    std::function<void(const SeenBox&)> on_box;

  private:
    void Answer() {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || modal == answering_) return;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            answering_ = box;
            SeenBox seen;
            seen.title = box->windowTitle();
            seen.text = box->text();
            seen.icon = box->icon();
            seen.buttons = box->standardButtons();
            seen.button_count = static_cast<int>(box->buttons().size());
            seen.modal = box->isModal();
            const QCursor* cursor = QApplication::overrideCursor();
            seen.busy_pointer = cursor != nullptr && cursor->shape() == Qt::WaitCursor;
            seen.width = box->width();
            if (const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
                seen.one_line = label->contentsRect().width() >=
                                label->fontMetrics().horizontalAdvance(label->text());
            }
            boxes.push_back(seen);
            if (on_box) on_box(seen);
            if (QAbstractButton* ok = box->button(QMessageBox::Ok)) {
                ok->click();
            } else {
                box->reject();
            }
        } else if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            answering_ = dialog;
            ++file_dialogs;
            file_filters = dialog->nameFilters();
            file_folder = dialog->directory().absolutePath();
            if (file_to_choose.isEmpty()) {
                dialog->reject();
            } else {
                dialog->selectFile(file_to_choose);
                // QFileDialog hides accept(); its QDialog slot is public.
                static_cast<QDialog*>(dialog)->accept();
            }
        }
    }

    QTimer timer_;
    QPointer<QWidget> answering_;
};

// A panel whose busy state follows a script: busy for the first `busy_reads` reads after each
// navigation or written document (or always), with everything it was asked recorded.
class ScriptedPanel : public BrowserPanel {
  public:
    ScriptedPanel() : widget_(new QWidget) {}
    QWidget* Widget() override { return widget_; }
    void Navigate(const QString& url) override {
        navigations << url;
        remaining_ = busy_reads_after_load;
    }
    void OnLoadFailed(std::function<void()> on_failure) override {
        on_failure_ = std::move(on_failure);
    }
    // A load of the panel fails now.
    void FailNavigation() {
        if (on_failure_) on_failure_();
    }
    bool Busy() override {
        ++busy_reads;
        if (always_busy) return true;
        if (remaining_ > 0) {
            --remaining_;
            return true;
        }
        return false;
    }
    void WriteDocument(const QString& html) override {
        if (write_fails && !html.isEmpty()) {
            throw std::runtime_error("the panel has no document to write into");
        }
        documents << html;
        remaining_ = busy_reads_after_load;
    }

    // Busy reads answered true at the start, before any load.
    void SetBusyAtStart(int reads) { remaining_ = reads; }

    bool always_busy = false;
    int busy_reads_after_load = 0;
    bool write_fails = false;
    QStringList navigations;
    QStringList documents;
    int busy_reads = 0;

  private:
    QWidget* widget_;  // owned by the window once it takes it
    int remaining_ = 0;
    std::function<void()> on_failure_;
};

class FixedConnectivity : public Connectivity {
  public:
    explicit FixedConnectivity(bool online) : online_(online) {}
    bool IsOnline() override {
        ++queries;
        if (fails) throw std::runtime_error("connection state unavailable");
        return online_;
    }
    bool fails = false;
    int queries = 0;

  private:
    bool online_;
};

// The program as its main puts it together, offline: the DXF application, its viewer and the
// window, paired. The test shows the window.
struct ProgramUnderTest {
    cad::DxfAutomationSystem system;
    DrawingViewer viewer{system};
    FixedConnectivity connectivity{false};
    ScriptedPanel panel;
    FrmMain window{Services()};

    ProgramUnderTest() { PairWithWindow(viewer, window); }
    ProgramUnderTest(const ProgramUnderTest&) = delete;
    ProgramUnderTest& operator=(const ProgramUnderTest&) = delete;

  private:
    WindowServices Services() {
        WindowServices services;
        services.system = &system;
        services.connectivity = &connectivity;
        services.panel = &panel;
        services.end_process = [] {};
        return services;
    }
};

}  // namespace morvex::gui::testing
