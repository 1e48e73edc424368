// The drawing viewer's Volume…: the last finished run's surface against a level or a file,
// the batch tool's line in a message box and on the status line, refused with a message when no
// run has finished or the base does not overlap, and the menu item's dialog with its Browse
// button.

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <string>

#include "cad/dxf/dxf_automation.h"
#include "gui/drawing_viewer.h"
#include "gui_test.h"
#include "run/generate_run.h"
#include "support/recording_ui.h"
#include "volume/cut_fill.h"
#include "volume/volume_base.h"

namespace morvex::gui::testing {
namespace {

// Measures a generated hill against a level, an overlapping points file and a distant one, and
// compares the viewer's message box with its status line. Generate writes the hill, runs it into
// session_ and sets finished_; only then does the viewer's callback hand out the session and
// inputs. VolumeAgainst takes the level or the file path as the same kind of text. Modal dialogs
// are answered by timers that fire inside the dialogs' own event loops, so they must be running
// before the call that opens one.
class VolumeViewerTest : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        folder_ = std::make_unique<QTemporaryDir>();
        system_ = std::make_unique<cad::DxfAutomationSystem>();
        session_ = std::make_unique<Session>();
        viewer_ = std::make_unique<DrawingViewer>(*system_);
        viewer_->SetFinishedRun([this] {
            FinishedRun run;
            if (finished_) {
                run.session = session_.get();
                run.inputs = inputs_;
            }
            return run;
        });
    }

    void cleanup() {
        viewer_.reset();
        session_.reset();
        system_.reset();
        folder_.reset();
        finished_ = false;
    }

    void RefusedWithoutAFinishedRun() {
        DialogAnswerer answerer;
        QVERIFY(!viewer_->VolumeAgainst(QStringLiteral("100")));
        QCOMPARE(answerer.Texts(),
                 QStringList{
                     QStringLiteral("There is no finished run to measure: press Generate first.")});
    }

    void ShowsTheLineForALevelAndAFile() {
        Generate();
        // Computed from the session's own points and triangles, so this checks that the viewer
        // passes on the right surface, level and unit, not the volume arithmetic. The hill's
        // lowest point is 108.56, so the level 108.5 lies wholly below it.
        const QString expected = QString::fromStdString(volume::VolumeLine(
            volume::CutFillAgainstLevel(session_->Points, session_->Tin.Triangles, 108.5),
            LinearUnit::kMetre));
        DialogAnswerer answerer;
        QVERIFY(viewer_->VolumeAgainst(QStringLiteral(" 108.5 ")));
        QCOMPARE(answerer.Texts(), QStringList{expected});
        QCOMPARE(viewer_->StatusText(), expected);

        // A points file of the same hill's corner at 109 m, triangulated on its own: the hill
        // over that square only.
        const QString base = Write(QStringLiteral("corner.csv"),
                                   "512000,4123000,109\n512020,4123000,109\n"
                                   "512020,4123020,109\n512000,4123020,109\n");
        // The base covers 20 m by 20 m, hence 400.0 m² although the hill spans 55 m by 55 m.
        // Inside that square the hill climbs from 108.78 at column 0, row 0 to 109.90 at column 4,
        // row 4, so the 109 m plane cuts through it.
        QVERIFY(viewer_->VolumeAgainst(base));
        QCOMPARE(answerer.boxes.size(), size_t{2});
        QVERIFY2(answerer.boxes[1].text.endsWith(
                     QStringLiteral(" over 400.0 m\u00b2 (cut: this survey above the base)")),
                 qPrintable(answerer.boxes[1].text));

        // A valid triangle near the origin, hundreds of kilometres from the hill: the file can be
        // read, and only the missing overlap causes the refusal.
        const QString far = Write(QStringLiteral("far.csv"), "0,0,1\n10,0,1\n5,9,1\n");
        QVERIFY(!viewer_->VolumeAgainst(far));
        const QString refusal =
            QStringLiteral("the volume base \"%1\" does not overlap the survey").arg(far);
        QCOMPARE(answerer.boxes.size(), size_t{3});
        QCOMPARE(answerer.boxes[2].text, refusal);
        QCOMPARE(viewer_->StatusText(), refusal);
    }

    void MenuItemAsksForTheBaseWithABrowseButton() {
        Generate();
        viewer_->show();
        const QString base = Write(QStringLiteral("corner.csv"),
                                   "512000,4123000,109\n512020,4123000,109\n"
                                   "512020,4123020,109\n512000,4123020,109\n");
        DialogAnswerer answerer;
        answerer.file_to_choose = base;
        // In the dialog: Browse (the file dialog chooses the file), then OK.
        bool browsed = false;
        QTimer dialog_answerer;
        connect(&dialog_answerer, &QTimer::timeout, this, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr || dialog->objectName() != QStringLiteral("dlgVolume")) return;
            auto* line = dialog->findChild<QLineEdit*>(QStringLiteral("txtVolumeBase"));
            // The flag is set before the click because the click opens the file dialog and comes
            // back only once that is closed. The DialogAnswerer's separate timer answers it
            // meanwhile, and later ticks here go on to the text check instead of browsing again.
            if (!browsed) {
                browsed = true;
                dialog->findChild<QPushButton*>(QStringLiteral("cmdVolumeBrowse"))->click();
                return;
            }
            // Accepted only once Browse has put the chosen path into the line, so the volume below
            // is measured against that file.
            if (line->text() == base) dialog->accept();
        });
        dialog_answerer.start(5);
        // actions() returns a list by value; keeping it in a local lets begin, end and the found
        // item refer to the same list.
        const QList<QAction*> actions = viewer_->DrawingMenu()->actions();
        const auto item = std::find_if(actions.begin(), actions.end(), [](const QAction* a) {
            return a->objectName() == QStringLiteral("actVolume");
        });
        QVERIFY(item != actions.end());
        QCOMPARE((*item)->text(), QStringLiteral("&Volume\u2026"));
        (*item)->trigger();
        QCOMPARE(answerer.file_dialogs, 1);
        QCOMPARE(answerer.boxes.size(), size_t{1});
        QVERIFY2(answerer.boxes[0].text.startsWith(QStringLiteral("cut ")),
                 qPrintable(answerer.boxes[0].text));
        QCOMPARE(viewer_->StatusText(), answerer.boxes[0].text);
    }

  private:
    // Gives an empty path when the file cannot be opened. The QFile closes as it leaves scope, so
    // the bytes are on disk before a caller uses the path.
    QString Write(const QString& name, const QByteArray& bytes) {
        const QString path = folder_->filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) return {};
        file.write(bytes);
        return path;
    }

    // A finished run on a small hill, as the window makes it.
    void Generate() {
        QByteArray csv;
        for (int row = 0; row < 12; ++row) {
            for (int col = 0; col < 12; ++col) {
                const double x = 512000.0 + 5.0 * col, y = 4123000.0 + 5.0 * row;
                const double z = 110.0 - 0.02 * ((col - 6) * (col - 6) + (row - 5) * (row - 5));
                // Two decimals lose nothing here, since each height is 110 less a whole multiple
                // of 0.02.
                csv += QByteArray::number(x, 'f', 3) + ',' + QByteArray::number(y, 'f', 3) + ',' +
                       QByteArray::number(z, 'f', 2) + '\n';
            }
        }
        inputs_.csv_path = QFile::encodeName(Write(QStringLiteral("hill.csv"), csv)).toStdString();
        inputs_.interval_text = "0.25";
        morvex::testing::RecordingUi ui;
        QCOMPARE(GenerateRun(*session_, inputs_, ui, *system_), RunOutcome::kFinished);
        // Reached only when the run finished; cleanup clears it so that the next slot starts
        // without a run.
        finished_ = true;
    }

    std::unique_ptr<cad::DxfAutomationSystem> system_;
    std::unique_ptr<Session> session_;
    RunInputs inputs_;
    bool finished_ = false;
    std::unique_ptr<QTemporaryDir> folder_;
    std::unique_ptr<DrawingViewer> viewer_;
};

}  // namespace

MORVEX_GUI_TEST(VolumeViewerTest);

}  // namespace morvex::gui::testing

#include "volume_viewer_test.moc"
