// The drawing viewer's Export GIS: the last finished run's layers written through GDAL from the
// button (a spatial reference, then a file), straight to a path, refused with a message when no
// run has finished or the data set cannot be written.

#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QInputDialog>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>
#include <string>

#include "cad/dxf/dxf_automation.h"
#include "gui/drawing_viewer.h"
#include "gui_test.h"
#include "run/generate_run.h"
#include "support/recording_ui.h"

namespace morvex::gui::testing {
namespace {

// Runs a small survey through GenerateRun, exports it from a DrawingViewer and reads the result
// back with GDAL, so layers and spatial reference are checked in the file itself. init builds
// fresh objects for every slot; a slot that needs a run calls Generate, which fills the session
// and sets finished_, the flag read by the callback given to the viewer. A DialogAnswerer has to
// exist before the call under test, because its timer closes the modal boxes that would otherwise
// block the slot.
struct DataSetCloser {
    void operator()(GDALDataset* data_set) const { GDALClose(data_set); }
};
using DataSetPtr = std::unique_ptr<GDALDataset, DataSetCloser>;

// Drivers must be registered before the open; repeating that is harmless. A file GDAL cannot open
// gives a null pointer, for which unique_ptr does not call the closer, so callers test the result
// first.
DataSetPtr OpenVector(const QString& path) {
    GDALAllRegister();
    return DataSetPtr(GDALDataset::FromHandle(GDALOpenEx(
        QFile::encodeName(path).constData(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr)));
}

class GisExportViewerTest : public QObject {
    Q_OBJECT

  private slots:
    void init() {
        // A new drawing application each time: one keeps saving to its first run's folder.
        folder_ = std::make_unique<QTemporaryDir>();
        system_ = std::make_unique<cad::DxfAutomationSystem>();
        session_ = std::make_unique<Session>();
        viewer_ = std::make_unique<DrawingViewer>(*system_);
        // Installed before any run exists, so finished_ is looked up at each call. Without a run
        // the FinishedRun goes back as constructed, which the viewer treats as nothing to export.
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
        // The viewer goes first: it was built on *system_, and its callback hands out a plain
        // pointer to the session that session_ owns.
        viewer_.reset();
        session_.reset();
        system_.reset();
        folder_.reset();
        finished_ = false;
    }

    void RefusedWithoutAFinishedRun() {
        DialogAnswerer answerer;
        const QString path = folder_->filePath(QStringLiteral("site.gpkg"));
        QVERIFY(!viewer_->ExportGisTo(path, QString()));
        QCOMPARE(answerer.Texts(),
                 QStringList{
                     QStringLiteral("There is no finished run to export: press Generate first.")});
        QVERIFY(!QFile::exists(path));
    }

    void WritesTheLastRunAndReportsFailures() {
        Generate();
        DialogAnswerer answerer;
        const QString path = folder_->filePath(QStringLiteral("site.gpkg"));
        // The blanks around the reference must not matter: the contours layer still has to report
        // authority code 32611.
        QVERIFY(viewer_->ExportGisTo(path, QStringLiteral(" EPSG:32611 ")));
        QVERIFY(answerer.boxes.empty());
        const DataSetPtr data_set = OpenVector(path);
        QVERIFY(data_set != nullptr);
        QCOMPARE(data_set->GetLayerCount(), 3);
        OGRLayer* contours = data_set->GetLayerByName("contours");
        QVERIFY(contours != nullptr);
        QCOMPARE(contours->GetFeatureCount(), static_cast<GIntBig>(session_->Polylines.size()));
        QCOMPARE(data_set->GetLayerByName("points")->GetFeatureCount(),
                 static_cast<GIntBig>(session_->Points.PointCount()));
        QCOMPARE(QString::fromLatin1(contours->GetSpatialRef()->GetAuthorityCode(nullptr)),
                 QStringLiteral("32611"));

        // The folder "missing" is never created, so the file cannot be made. The first export
        // opened no box, hence exactly one now.
        const QString missing = folder_->filePath(QStringLiteral("missing/site.gpkg"));
        QVERIFY(!viewer_->ExportGisTo(missing, QString()));
        QCOMPARE(answerer.boxes.size(), size_t{1});
        QVERIFY2(answerer.boxes[0].text.startsWith(QStringLiteral("cannot write the GIS data set")),
                 qPrintable(answerer.boxes[0].text));
    }

    void ButtonAsksForTheReferenceAndTheFile() {
        Generate();
        viewer_->show();
        // The spatial reference comes first, in a text dialog of its own.
        QTimer reference;
        // DialogAnswerer passes over input dialogs, so this second timer answers the reference
        // dialog from inside its event loop. Later ticks find no input dialog and do nothing.
        connect(&reference, &QTimer::timeout, this, [] {
            if (auto* input = qobject_cast<QInputDialog*>(QApplication::activeModalWidget())) {
                input->setTextValue(QStringLiteral("EPSG:32611"));
                input->accept();
            }
        });
        reference.start(5);
        DialogAnswerer answerer;
        answerer.file_to_choose = folder_->filePath(QStringLiteral("button.fgb"));
        auto* button = viewer_->findChild<QPushButton*>(QStringLiteral("cmdExportGis"));
        QVERIFY(button != nullptr);
        QCOMPARE(button->text(), QStringLiteral("Export &GIS..."));
        button->click();
        QCOMPARE(answerer.file_dialogs, 1);
        QVERIFY(answerer.boxes.empty());
        QVERIFY2(viewer_->StatusText().startsWith(QStringLiteral("GIS data set written to ")),
                 qPrintable(viewer_->StatusText()));
        // The Drawing menu holds the same action.
        const QList<QAction*> actions = viewer_->DrawingMenu()->actions();
        QVERIFY(std::any_of(actions.begin(), actions.end(), [](const QAction* a) {
            return a->objectName() == QStringLiteral("actExportGis") &&
                   a->text() == QStringLiteral("Export &GIS...");
        }));
        // One chosen name becomes a file for each layer: button.fgb yields button-contours.fgb,
        // button-points.fgb and button-labels.fgb.
        for (const char* layer : {"contours", "points", "labels"}) {
            const QString file =
                folder_->filePath(QStringLiteral("button-%1.fgb").arg(QLatin1String(layer)));
            QVERIFY2(QFile::exists(file), qPrintable(file));
        }
    }

  private:
    // A finished run on a small hill, as the window makes it.
    void Generate() {
        const QString csv = folder_->filePath(QStringLiteral("hill.csv"));
        QFile file(csv);
        QVERIFY(file.open(QIODevice::WriteOnly));
        for (int row = 0; row < 12; ++row) {
            for (int col = 0; col < 12; ++col) {
                const double x = 512000.0 + 5.0 * col, y = 4123000.0 + 5.0 * row;
                // The top is 110.00 at column 6, row 5; the lowest corner, column 0, row 11, is
                // 110 - 0.02 * (36 + 36) = 108.56. Levels 0.25 apart, such as 108.75 and 109.00,
                // therefore cross the hill and give contours to export.
                const double z = 110.0 - 0.02 * ((col - 6) * (col - 6) + (row - 5) * (row - 5));
                // Fixed notation keeps the rows apart: the default six significant digits would
                // turn both 4123000 and 4123005 into 4.123e+06.
                file.write(QByteArray::number(x, 'f', 3) + ',' + QByteArray::number(y, 'f', 3) +
                           ',' + QByteArray::number(z, 'f', 2) + '\n');
            }
        }
        file.close();
        inputs_.csv_path = QFile::encodeName(csv).toStdString();
        inputs_.interval_text = "0.25";
        morvex::testing::RecordingUi ui;
        QCOMPARE(GenerateRun(*session_, inputs_, ui, *system_), RunOutcome::kFinished);
        QVERIFY(!session_->Polylines.empty());
        // Set last: a failed check above returns from Generate early, and the viewer then still
        // sees no finished run.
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

MORVEX_GUI_TEST(GisExportViewerTest);

}  // namespace morvex::gui::testing

#include "gis_export_viewer_test.moc"
