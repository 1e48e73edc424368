// The window with stand-ins around it: its controls at start, the start-up with the panel
// online, offline and failing, Browse, Generate runs from a click against the recording CAD
// backend, Exit and the close box, the end-labels box and the web link.

#include "gui/frm_main.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QInputMethodQueryEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <cmath>
#include <functional>
#include <memory>

#include "cad/recording.h"
#include "gui/built_in_page.h"
#include "gui_test.h"
#include "survey/load_points.h"

namespace morvex::gui::testing {
namespace {

BuildSettings TestSettings() {
    return BuildSettings{
        .ContactNumbers = QStringLiteral("+1 555 0123"),
        .SiteCaption = QStringLiteral("site.test"),
        .SiteUrl = QStringLiteral("https://site.test/home"),
        .AdvertText = QStringLiteral("Contours while you wait."),
        .MessagePageUrl = QStringLiteral("https://site.test/messages"),
        .FooterText = QStringLiteral("Footer line"),
        .PageTitle = QStringLiteral("Maker of the test"),
    };
}

// Repeats ContactNumbers from TestSettings inside the whole sentence, two closing dots included,
// so the two numbers must stay equal.
const QString kThanks =
    QStringLiteral("Thanks for using this software, Please whatsApp your comment on +1 555 0123..");

// A window with stand-ins for everything outside it. The panel and the connectivity query are
// declared before the window, which takes the panel's widget and must go first.
struct Harness {
    explicit Harness(bool online = false, bool cad_answers = true,
                     std::function<bool(const QUrl&)> open_url = nullptr)
        : connectivity(online) {
        if (cad_answers) system.AnswerAttach("AutoCAD.Application");
        WindowServices services;
        services.system = &system;
        services.connectivity = &connectivity;
        services.panel = &panel;
        services.settings = TestSettings();
        services.end_process = [this] { ++process_ends; };
        services.open_url = std::move(open_url);
        window = std::make_unique<FrmMain>(std::move(services));
    }

    template <typename T>
    T* Find(const char* name) const {
        // Searches by object name and type together, and gives null when no child matches both.
        // Most callers use the result directly, so the names in the tests must match the object
        // names set by the window.
        return window->findChild<T*>(QString::fromLatin1(name));
    }
    QLineEdit* Text(const char* name) const { return Find<QLineEdit>(name); }
    // QPushButton::click() runs the connected slot before it returns, message boxes included. A
    // DialogAnswerer therefore has to be in place before a click that opens a dialog.
    void Click(const char* button) const { Find<QPushButton>(button)->click(); }

    cad::RecordingSystem system;
    FixedConnectivity connectivity;
    ScriptedPanel panel;
    int process_ends = 0;
    std::unique_ptr<FrmMain> window;
};

// Takes the expected count from the sample file through ParsePoints, so replacing the sample needs
// no new number in the tests. It checks that the window reports what the parser stored, not that
// the parser counts correctly.
int SamplePointCount() {
    PointStore store;
    ParsePoints(ReadWholeFile(MORVEX_SAMPLE), MORVEX_SAMPLE, store);
    return store.PointCount();
}

// Qt keeps override cursors on a stack and returns null when it is empty, so this also shows that
// each busy cursor a run pushed was popped again.
bool PointerIsDefault() { return QApplication::overrideCursor() == nullptr; }

// Whether a text box shows the end of its text: the cursor is at the end and inside the box.
// The box settles what it shows when it paints; the cursor's rectangle starts at its place.
bool EndInView(QLineEdit* box) {
    box->grab();
    QInputMethodQueryEvent query(Qt::ImCursorRectangle);
    QCoreApplication::sendEvent(box, &query);
    const QRect cursor = query.value(Qt::ImCursorRectangle).toRect();
    return box->cursorPosition() == box->text().size() &&
           box->contentsRect().contains(QPoint(cursor.left(), cursor.center().y()));
}

// What a run disables while it is under way.
constexpr const char* kRunControls[] = {"txtCSV",    "txtInterval", "txtMajor",
                                        "txtHeight", "chkTIN",      "chkEndLbl",
                                        "cmdBrowse", "cmdGenerate", "cmdExit"};

}  // namespace

class FrmMainTest : public QObject {
    Q_OBJECT

  public slots:
    // The desktop's URL handler during the link test.
    void OpenUrl(const QUrl& url) { opened_urls_ << url; }

  private slots:
    // Load is not called here, so this is the state the constructor leaves. That is why txtCSV is
    // expected to be empty: the default path arrives with Load.
    void ControlsAtStart() {
        Harness h;
        h.window->show();
        // isVisible() is true for a child only once its window is shown, so the visibility checks
        // further down depend on this.
        QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));

        QCOMPARE(h.window->windowTitle(), QStringLiteral("Morvex. +1 555 0123"));
        QCOMPARE(h.window->size(), QSize(891, 351));
        // Equal minimum and maximum sizes are what stop the user from resizing the window.
        QCOMPARE(h.window->minimumSize(), QSize(891, 351));
        QCOMPARE(h.window->maximumSize(), QSize(891, 351));
        const Qt::WindowFlags flags = h.window->windowFlags();
        QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
        QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
        QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
        QCOMPARE(h.window->palette().color(QPalette::Window), QColor(192, 255, 255));
        QVERIFY(h.window->autoFillBackground());
        QCOMPARE(h.window->font().pointSizeF(), 12.0);
        QCOMPARE(h.window->font().styleHint(), QFont::SansSerif);

        struct Control {
            const char* name;
            // Example of the conversion: a design width of 2760 twips is 2760 / 15 = 184 pixels,
            // the width of lbl2 below.
            QRect geometry;  // pixels: twips / 15
            QString text;
        };
        // lbl0, lblLink and picQR are missing from this table because their size follows their
        // content; they are checked one by one further down.
        const Control controls[] = {
            {"lbl5", {8, 8, 473, 17}, "Start this Software + CAD with RUN AS AN ADMINISTRATOR."},
            {"txtCSV", {16, 56, 353, 26}, ""},
            {"cmdBrowse", {392, 40, 105, 41}, "Browse"},
            {"lbl1", {16, 104, 135, 20}, "Contour Interval:"},
            {"txtInterval", {152, 104, 65, 26}, "1"},
            {"chkTIN", {264, 104, 65, 25}, "TIN"},
            {"cmdGenerate", {392, 88, 105, 41}, "Generate"},
            {"lbl2", {16, 136, 184, 20}, "Major Contour Interval:"},
            {"txtMajor", {208, 136, 57, 26}, "5"},
            {"cmdExit", {392, 136, 105, 41}, "E&xit"},
            {"lbl3", {16, 168, 103, 20}, "Text Height :"},
            {"txtHeight", {144, 168, 65, 28}, "1.1"},
            {"lbl4", {16, 232, 369, 89}, "Contours while you wait."},
            {"chkEndLbl", {472, 0, 225, 25}, "Contour Text at END"},
            {"WebBrowser1", {504, 8, 379, 333}, ""},
        };
        for (const Control& c : controls) {
            QWidget* widget = h.Find<QWidget>(c.name);
            QVERIFY2(widget != nullptr, c.name);
            // A widget's geometry is relative to its parent, so the rectangles are window
            // coordinates only for direct children.
            QVERIFY2(widget->parentWidget() == h.window.get(), c.name);
            QVERIFY2(widget->geometry() == c.geometry, c.name);
            // At most one of the three casts succeeds, as the classes are unrelated;
            // QAbstractButton covers both push buttons and check boxes. A widget that is none of
            // them, such as the browser panel, leaves the string null, which compares equal to the
            // empty text in the table.
            QString text;
            if (auto* label = qobject_cast<QLabel*>(widget)) text = label->text();
            if (auto* box = qobject_cast<QLineEdit*>(widget)) text = box->text();
            if (auto* button = qobject_cast<QAbstractButton*>(widget)) text = button->text();
            QVERIFY2(text == c.text, c.name);
        }

        // Hidden check boxes stay hidden and unchecked; everything else shows.
        for (const char* name : {"chkTIN", "chkEndLbl"}) {
            auto* box = h.Find<QCheckBox>(name);
            // isHidden() tells that the box itself was hidden, whereas isVisible() would also be
            // false if just its window were not shown.
            QVERIFY2(box->isHidden() && !box->isVisible(), name);
            QVERIFY2(box->checkState() == Qt::Unchecked, name);
        }
        for (const char* name :
             {"lbl0", "lbl4", "txtCSV", "cmdGenerate", "lblLink", "picQR", "WebBrowser1"}) {
            QVERIFY2(h.Find<QWidget>(name)->isVisible(), name);
        }

        // Labels that size to their content keep their place.
        for (const char* name : {"lbl0", "lblLink"}) {
            auto* label = h.Find<QLabel>(name);
            QVERIFY2(label->size() == label->sizeHint(), name);
        }
        QCOMPARE(h.Find<QLabel>("lbl0")->pos(), QPoint(16, 32));
        QCOMPARE(h.Find<QLabel>("lbl0")->text(), QStringLiteral("Select CSV File:"));
        auto* link = h.Find<QLabel>("lblLink");
        QCOMPARE(link->pos(), QPoint(232, 176));
        QCOMPARE(link->text(), QStringLiteral("site.test"));
        // A child widget does not paint its palette's Window colour unless this is set, so the red
        // checked next would otherwise not appear.
        QVERIFY(link->autoFillBackground());
        QCOMPARE(link->palette().color(QPalette::Window), QColor(255, 0, 0));
        QCOMPARE(link->palette().color(QPalette::WindowText), QColor(255, 255, 255));
        QVERIFY(link->font().bold());

        // The QR code is built in and the picture box takes its size.
        auto* qr = h.Find<QLabel>("picQR");
        QCOMPARE(qr->pos(), QPoint(400, 208));
        const QPixmap picture = qr->pixmap();
        QVERIFY(!picture.isNull());
        QCOMPARE(picture.width(), picture.height());
        QCOMPARE(qr->size(), picture.size());

        auto* admin = h.Find<QLabel>("lbl5");
        QCOMPARE(admin->font().pointSizeF(), 9.75);
        QVERIFY(admin->font().bold());
        QCOMPARE(admin->palette().color(QPalette::WindowText), QColor(255, 0, 0));
        for (const char* name : {"lbl0", "lbl1", "lbl2", "lbl3", "lbl4"}) {
            QVERIFY2(h.Find<QLabel>(name)->font().bold(), name);
            QVERIFY2(!h.Find<QLabel>(name)->font().italic(), name);
        }
        auto* advert = h.Find<QLabel>("lbl4");
        QCOMPARE(advert->frameShape(), QFrame::Box);
        QVERIFY(advert->wordWrap());
        QCOMPARE(advert->alignment(), Qt::AlignHCenter | Qt::AlignTop);
        QVERIFY(advert->autoFillBackground());
        // With this role the box is filled with the palette's Base colour, the one used behind
        // text entry, and not with the window's own background.
        QCOMPARE(advert->backgroundRole(), QPalette::Base);
        for (const char* name : {"txtInterval", "txtMajor", "txtHeight"}) {
            QVERIFY2(h.Text(name)->alignment() == Qt::AlignCenter, name);
        }
        QVERIFY(h.Text("txtHeight")->font().bold());
        QVERIFY(!h.Text("txtCSV")->font().bold());
        QVERIFY(!h.Text("txtInterval")->font().bold());
    }

    // The platform's sans-serif runs wider than the face the layout was drawn for. Every label
    // shows its whole text in its box: a fixed-size one at its design size where the text fits
    // there, otherwise at the largest half-point step below it that fits. The four input
    // labels share one size, the largest at which all four fit their design boxes.
    void LabelTextsFitTheirBoxes() {
        Harness h;
        h.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));

        auto* admin = h.Find<QLabel>("lbl5");
        const int admin_width = admin->contentsRect().width();
        QVERIFY(admin->fontMetrics().horizontalAdvance(admin->text()) <= admin_width);
        QVERIFY(admin->font().bold());
        // Counts half-point steps down from the design size. A font of 8.75 gives (9.75 - 8.75) /
        // 0.5 = 2 and passes; 9.0 gives 1.5 and fails, as does any size above 9.75, which makes
        // the count negative.
        const qreal admin_steps = (9.75 - admin->font().pointSizeF()) / 0.5;
        QVERIFY(admin_steps >= 0 && admin_steps == std::floor(admin_steps));
        // One step larger must be too wide, which proves that the size in use is the largest that
        // fits. At zero steps there is nothing to prove, because the design size is the upper
        // limit even where a larger font would fit.
        if (admin_steps > 0) {
            QFont larger = admin->font();
            larger.setPointSizeF(admin->font().pointSizeF() + 0.5);
            QVERIFY(QFontMetrics(larger).horizontalAdvance(admin->text()) > admin_width);
        }

        struct Input {
            const char* name;
            int design_width;  // pixels
        };
        // The widths come to 132, 135, 184 and 103 pixels. They are written out because lbl0 sizes
        // to its content, so its current width says nothing about the design box.
        const Input inputs[] = {
            {"lbl0", 1980 / 15}, {"lbl1", 2025 / 15}, {"lbl2", 2760 / 15}, {"lbl3", 1545 / 15}};
        const qreal shared = h.Find<QLabel>("lbl0")->font().pointSizeF();
        const qreal steps = (12.0 - shared) / 0.5;
        QVERIFY(steps >= 0 && steps == std::floor(steps));
        // The tightest of the four labels sets the shared size, so it is enough that one of them
        // would overflow a half point higher; the others may still have room.
        bool one_too_wide_above = false;
        for (const Input& input : inputs) {
            auto* label = h.Find<QLabel>(input.name);
            QVERIFY2(label->font().pointSizeF() == shared, input.name);
            QVERIFY2(label->font().bold(), input.name);
            // The smaller of the two widths counts: a label that grew with its text must still
            // keep to the design box, and one whose contents area is narrower must keep to that.
            QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <=
                         std::min(input.design_width, label->contentsRect().width()),
                     input.name);
            QFont larger = label->font();
            larger.setPointSizeF(shared + 0.5);
            if (QFontMetrics(larger).horizontalAdvance(label->text()) > input.design_width) {
                one_too_wide_above = true;
            }
        }
        QVERIFY(steps == 0 || one_too_wide_above);
        for (const char* name : {"lbl0", "lblLink"}) {
            auto* label = h.Find<QLabel>(name);
            QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <=
                         label->contentsRect().width(),
                     name);
        }

        // The advert wraps; with the built-in text its lines fit the box.
        ScriptedPanel panel;
        // The settings member is left as constructed, so lbl4 holds the default advert and not the
        // short line from TestSettings.
        WindowServices services;
        services.system = &h.system;
        services.connectivity = &h.connectivity;
        services.panel = &panel;
        services.end_process = [] {};
        FrmMain window(std::move(services));
        auto* advert = window.findChild<QLabel*>(QStringLiteral("lbl4"));
        const QRect box = advert->contentsRect();
        // Lays the text out within the box's width, using the label's own alignment. The result
        // may be taller than the box, or wider if a single word does not fit, and contains()
        // catches both.
        const QRect text = advert->fontMetrics().boundingRect(
            box, static_cast<int>(advert->alignment()) | Qt::TextWordWrap, advert->text());
        QVERIFY2(box.contains(text), qPrintable(advert->text()));
    }

    void LoadOfflineWritesTheBuiltInPage() {
        Harness h(false);
        h.panel.SetBusyAtStart(3);
        h.window->RunSession().EndLabels = true;
        DialogAnswerer answerer;
        h.window->Load();

        QVERIFY(h.panel.navigations.isEmpty());
        QCOMPARE(h.panel.documents, QStringList{BuiltInPage(TestSettings())});
        // The page is written only after the browser stopped being busy.
        QCOMPARE(h.window->PanelWaits().busy_reads, 4);
        QCOMPARE(h.window->PanelWaits().event_passes, 3);
        QVERIFY(!h.window->RunSession().EndLabels);
        QCOMPARE(h.Text("txtCSV")->text(),
                 QCoreApplication::applicationDirPath() + QStringLiteral("/SampleG.scv"));
        QVERIFY(EndInView(h.Text("txtCSV")));
        QVERIFY(answerer.boxes.empty());
    }

    // The lower end of the wait: the busy state is read once even when the browser is idle, and no
    // events are processed.
    void LoadOfflineWithAnIdleBrowserReadsOnce() {
        Harness h(false);
        h.window->Load();
        QCOMPARE(h.panel.documents.size(), 1);
        QCOMPARE(h.window->PanelWaits().busy_reads, 1);
        QCOMPARE(h.window->PanelWaits().event_passes, 0);
    }

    void LoadOnlineNavigatesAndWaitsWithinBound() {
        struct Case {
            const char* name;
            int busy_reads;  // -1: the page never finishes
            int reads;
            int passes;
        };
        // In the second row the reads go busy, busy, idle, so there are three reads and two
        // passes. In the last row the page never becomes idle: each of the 51 reads is followed by
        // a pass and the wait then gives up without another read, which is why both counts are
        // equal there.
        const Case cases[] = {{"loads at once", 0, 1, 0},
                              {"loads after two passes", 2, 3, 2},
                              {"stays busy", -1, 51, 51}};
        for (const Case& c : cases) {
            Harness h(true);
            h.panel.always_busy = c.busy_reads < 0;
            // Turns the -1 marker into 0, so the panel is not given a negative count; always_busy
            // carries that case.
            h.panel.busy_reads_after_load = std::max(c.busy_reads, 0);
            DialogAnswerer answerer;
            h.window->Load();
            QVERIFY2(h.panel.navigations == QStringList{"https://site.test/messages"}, c.name);
            // Online start-up navigates and writes no document, the reverse of the offline case.
            QVERIFY2(h.panel.documents.isEmpty(), c.name);
            QVERIFY2(h.window->PanelWaits().busy_reads == c.reads, c.name);
            QVERIFY2(h.window->PanelWaits().event_passes == c.passes, c.name);
            // The Load goes on whether or not the page has finished.
            QVERIFY2(h.Text("txtCSV")->text().endsWith(QStringLiteral("/SampleG.scv")), c.name);
            QVERIFY2(answerer.boxes.empty(), c.name);
        }
    }

    // Online, but the page fails to load (also long after the wait): the built-in page is
    // written at once, or an empty one when the panel cannot take it; nothing is shown.
    void FailedOnlinePageIsReplacedByTheBuiltInPage() {
        for (const bool write_fails : {false, true}) {
            Harness h(true);
            h.panel.always_busy = true;
            DialogAnswerer answerer;
            h.window->Load();
            QCOMPARE(h.window->PanelWaits().busy_reads, 51);
            QVERIFY(h.panel.documents.isEmpty());
            h.panel.write_fails = write_fails;
            h.panel.FailNavigation();
            const QString expected = write_fails ? QString() : BuiltInPage(TestSettings());
            QCOMPARE(h.panel.documents, QStringList{expected});
            // No further wait and no message.
            QCOMPARE(h.window->PanelWaits().busy_reads, 51);
            QVERIFY(answerer.boxes.empty());
        }
    }

    // A page the panel moves to later (the built-in page's Visit Website) that fails to load
    // brings the built-in page back: the browser's error page would offer no way back.
    void FailedLaterPageBringsBackTheBuiltInPage() {
        Harness h(false);
        DialogAnswerer answerer;
        h.window->Load();
        const QString page = BuiltInPage(TestSettings());
        QCOMPARE(h.panel.documents, QStringList{page});
        h.panel.FailNavigation();
        h.panel.FailNavigation();
        QCOMPARE(h.panel.documents, (QStringList{page, page, page}));
        QVERIFY(answerer.boxes.empty());
    }

    void LoadFailureSaysConnectToInternetAndSkipsTheDefaultPath() {
        // Two separate causes lead to the same message. In the first round the connectivity query
        // itself fails; in the second it answers offline and the writing of the built-in page
        // fails.
        for (const bool query_fails : {true, false}) {
            Harness h(false);
            h.connectivity.fails = query_fails;
            h.panel.write_fails = !query_fails;
            DialogAnswerer answerer;
            h.window->Load();
            QCOMPARE(answerer.Texts(), QStringList{"Connect to Internet..."});
            QCOMPARE(answerer.boxes[0].title, QStringLiteral("Morvex"));
            // The default path is set after the page has been dealt with, so a failure there
            // leaves the box empty.
            QVERIFY(h.Text("txtCSV")->text().isEmpty());
            QVERIFY(!h.window->RunSession().EndLabels);
        }
    }

    void BrowseCancelledKeepsThePath() {
        Harness h;
        h.Text("txtCSV")->setText(QStringLiteral("/data/site.csv"));
        DialogAnswerer answerer;
        h.Click("cmdBrowse");
        QCOMPARE(answerer.file_dialogs, 1);
        // Points files first, then everything.
        QCOMPARE(answerer.file_filters,
                 (QStringList{QStringLiteral("Points files (*.csv *.txt *.scv)"),
                              QStringLiteral("All files (*)")}));
        QCOMPARE(h.Text("txtCSV")->text(), QStringLiteral("/data/site.csv"));
    }

    // A path longer than the box shows its end, the file name.
    void BrowseChosenFileReplacesThePath() {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("clients/north-county/2024/site-survey")));
        const QString chosen =
            dir.filePath(QStringLiteral("clients/north-county/2024/site-survey/survey.csv"));
        QFile file(chosen);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        Harness h;
        h.Text("txtCSV")->setText(QStringLiteral("/data/site.csv"));
        DialogAnswerer answerer;
        answerer.file_to_choose = chosen;
        h.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));
        h.Click("cmdBrowse");
        QCOMPARE(answerer.file_dialogs, 1);
        QCOMPARE(h.Text("txtCSV")->text(), chosen);
        QVERIFY(h.Text("txtCSV")->fontMetrics().horizontalAdvance(chosen) >
                h.Text("txtCSV")->width());
        QVERIFY(EndInView(h.Text("txtCSV")));
    }

    // A complete successful run: the box texts and their order first, then how each box looks,
    // then the pointer, and last what the session and the recording backend hold afterwards.
    void GenerateOnTheSampleShowsCountThenFinished() {
        Harness h;
        h.Text("txtCSV")->setText(QStringLiteral(MORVEX_SAMPLE));
        DialogAnswerer answerer;
        h.Click("cmdGenerate");
        QCOMPARE(answerer.Texts(),
                 (QStringList{QStringLiteral("Number of points %1").arg(SamplePointCount()),
                              QStringLiteral("Finished")}));
        for (const SeenBox& box : answerer.boxes) {
            QCOMPARE(box.title, QStringLiteral("Morvex"));
            QCOMPARE(box.icon, QMessageBox::NoIcon);
            QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
            QCOMPARE(box.button_count, 1);
            QVERIFY(box.modal);
            // Room for the caption beside the title bar's buttons, even for "Finished".
            QFont bold = h.window->font();
            bold.setBold(true);
            QVERIFY(box.width >= QFontMetrics(bold).horizontalAdvance(box.title) + 150);
        }
        // Busy while the run works, back to the default before its last message.
        QVERIFY(answerer.boxes[0].busy_pointer);
        QVERIFY(!answerer.boxes[1].busy_pointer);
        QVERIFY(PointerIsDefault());
        // The points stay in the session after the run and can still be read from it.
        QCOMPARE(h.window->RunSession().Points.PointCount(), SamplePointCount());
        // The run drew into the CAD application and told it where the points came from; with
        // the TIN box unchecked no triangle edge was drawn.
        QVERIFY(h.system.EntityCount() > SamplePointCount());
        QCOMPARE(h.system.CallCount(cad::CallKind::kAddLine), 0);
        // The run reports its end exactly once, a rule that the failing run in the next test keeps
        // as well.
        QCOMPARE(h.system.RunEnds().size(), size_t{1});
        QCOMPARE(h.system.RunEnds()[0].csv_path, std::string(MORVEX_SAMPLE));
        QVERIFY(h.system.RunEnds()[0].output_path.empty());
        QVERIFY(!h.system.RunEnds()[0].failed);
    }

    // The two bad texts are treated differently. "1.5mm" is accepted for its leading number and
    // gives a height of 1.5, while "abc" has no leading number and ends the run with an error.
    void TextBoxesAndTheTinBoxReachTheRun() {
        Harness h;
        h.Text("txtCSV")->setText(QStringLiteral(MORVEX_SAMPLE));
        h.Text("txtInterval")->setText(QStringLiteral("abc"));
        h.Text("txtHeight")->setText(QStringLiteral("1.5mm"));
        h.Find<QCheckBox>("chkTIN")->setChecked(true);
        DialogAnswerer answerer;
        h.Click("cmdGenerate");
        // The interval is converted only when the contours need it: after the count and the
        // TIN drawing.
        QCOMPARE(answerer.Texts(),
                 (QStringList{QStringLiteral("Number of points %1").arg(SamplePointCount()),
                              QStringLiteral("contour interval \"abc\" is not a number")}));
        // The pointer is restored before the error is shown, just as it is before "Finished".
        QVERIFY(!answerer.boxes[1].busy_pointer);
        QVERIFY(PointerIsDefault());
        // Lines without any polylines place the failure: the triangle edges were already drawn,
        // and no contour had been added.
        QVERIFY(h.system.CallCount(cad::CallKind::kAddLine) > 0);
        QCOMPARE(h.system.CallCount(cad::CallKind::kAddLightWeightPolyline), 0);
        QCOMPARE(h.window->RunSession().THgt, 1.5);
        QCOMPARE(h.system.RunEnds().size(), size_t{1});
        // A run that stops on an error still tells the CAD backend that it ended, marked as
        // failed.
        QVERIFY(h.system.RunEnds()[0].failed);
    }

    // A run takes the code table beside its points file, and none when the folder holds none.
    void TheCodeTableBesideThePointsReachesTheRunWhenThereIsOne() {
        for (const bool beside : {true, false}) {
            QTemporaryDir dir;
            QVERIFY(dir.isValid());
            const QString csv = dir.filePath(QStringLiteral("site.csv"));
            QVERIFY(QFile::copy(QStringLiteral(MORVEX_SAMPLE), csv));
            const QString table = dir.filePath(QStringLiteral("morvex-codes.csv"));
            if (beside) {
                QFile file(table);
                QVERIFY(file.open(QIODevice::WriteOnly));
                QCOMPARE(file.write("KERB,breakline\n"), 15);
            }
            Harness h;
            h.Text("txtCSV")->setText(csv);
            DialogAnswerer answerer;
            h.Click("cmdGenerate");
            QCOMPARE(answerer.Texts().size(), 2);
            QCOMPARE(answerer.Texts()[1], QStringLiteral("Finished"));
            QVERIFY(h.window->FinishedRunInputs() != nullptr);
            QCOMPARE(QString::fromStdString(h.window->FinishedRunInputs()->code_table_path),
                     beside ? table : QString());
        }
    }

    void GenerateWithoutCadSaysCannotConnectAfterTheConnectionMessage() {
        // Without the attach answer the connection fails. The first message appears while the run
        // is still working, the second after the pointer is restored, which the two busy_pointer
        // checks tell apart.
        Harness h(false, /*cad_answers=*/false);
        h.Text("txtCSV")->setText(QStringLiteral(MORVEX_SAMPLE));
        DialogAnswerer answerer;
        h.Click("cmdGenerate");
        QCOMPARE(answerer.Texts(),
                 (QStringList{QStringLiteral("CAD not found or not permission to connect the CAD "
                                             "(or CAD run as an admin)..."),
                              QStringLiteral("Cannot connect AutoCAD")}));
        QVERIFY(answerer.boxes[0].busy_pointer);
        QVERIFY(!answerer.boxes[1].busy_pointer);
        QVERIFY(PointerIsDefault());
        // The sample path was valid, so an empty store means that the run gave up before it kept
        // any points.
        QCOMPARE(h.window->RunSession().Points.PointCount(), 0);
        QCOMPARE(h.system.EntityCount(), 0);
    }

    void GenerateErrorShowsItsDescription() {
        Harness h;
        h.Text("txtCSV")->setText(QStringLiteral("/nonexistent/none.csv"));
        DialogAnswerer answerer;
        h.Click("cmdGenerate");
        // A single box means that the point count was not announced for a file that could not be
        // opened.
        QCOMPARE(answerer.boxes.size(), size_t{1});
        // Just the beginning is compared, which leaves the rest of the description free to differ.
        QVERIFY2(answerer.boxes[0].text.startsWith(
                     QStringLiteral("cannot open \"/nonexistent/none.csv\"")),
                 qPrintable(answerer.boxes[0].text));
        QVERIFY(!answerer.boxes[0].busy_pointer);
        QVERIFY(PointerIsDefault());
    }

    // While a run is under way (events flow, so the window repaints) its inputs, Browse and
    // Exit are disabled: a click on Generate starts nothing. Afterwards they take input again.
    void SecondClickDuringARunStartsNothing() {
        Harness h;
        h.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));
        h.Text("txtCSV")->setText(QStringLiteral(MORVEX_SAMPLE));
        DialogAnswerer answerer;
        int clicks = 0;
        QStringList enabled_during_run;
        answerer.on_box = [&](const SeenBox&) {
            ++clicks;
            for (const char* name : kRunControls) {
                if (h.Find<QWidget>(name)->isEnabled()) enabled_during_run << name;
            }
            h.Click("cmdGenerate");
            QTest::mouseClick(h.Find<QPushButton>("cmdGenerate"), Qt::LeftButton);
        };
        h.Click("cmdGenerate");
        QCOMPARE(answerer.boxes.size(), size_t{2});
        QCOMPARE(clicks, 2);
        QCOMPARE(answerer.boxes[1].text, QStringLiteral("Finished"));
        QCOMPARE(enabled_during_run, QStringList{});
        QCOMPARE(h.system.RunEnds().size(), size_t{1});
        for (const char* name : kRunControls) QVERIFY2(h.Find<QWidget>(name)->isEnabled(), name);
        // A run that is finished lets the next one start.
        answerer.on_box = nullptr;
        h.Click("cmdGenerate");
        QCOMPARE(answerer.boxes.size(), size_t{4});
        QVERIFY(PointerIsDefault());
    }

    // Closing the window during a run ends the program once the run has ended, not under it:
    // the run's messages, then the thanks message, once.
    void CloseDuringARunEndsTheProgramAfterTheRun() {
        Harness h;
        h.window->show();
        h.Text("txtCSV")->setText(QStringLiteral(MORVEX_SAMPLE));
        DialogAnswerer answerer;
        int ends_at_close = -1;
        answerer.on_box = [&](const SeenBox& box) {
            if (!box.text.startsWith(QStringLiteral("Number of points"))) return;
            h.window->close();
            ends_at_close = h.process_ends;
        };
        h.Click("cmdGenerate");
        QCOMPARE(ends_at_close, 0);
        QCOMPARE(answerer.Texts(),
                 (QStringList{QStringLiteral("Number of points %1").arg(SamplePointCount()),
                              QStringLiteral("Finished"), kThanks}));
        QCOMPARE(h.process_ends, 1);
        QCOMPARE(h.system.RunEnds().size(), size_t{1});
        QVERIFY(!h.system.RunEnds()[0].failed);
    }

    void ExitAndCloseBoxThankOnceThenEnd() {
        // The two ways out must behave alike: one goes through the window's close event, the other
        // through the Exit button.
        for (const bool close_box : {false, true}) {
            Harness h;
            h.window->show();
            DialogAnswerer answerer;
            if (close_box) {
                h.window->close();
            } else {
                h.Click("cmdExit");
            }
            QCOMPARE(answerer.Texts(), QStringList{kThanks});
            QCOMPARE(answerer.boxes[0].title, QStringLiteral("Morvex"));
            // Not broken inside the telephone number: on one line.
            QVERIFY(answerer.boxes[0].one_line);
            // end_process merely counts here, so the window outlives it and can take the repeated
            // requests below. In both rounds these cover each way out after the first, and neither
            // count may move.
            QCOMPARE(h.process_ends, 1);
            // Once the process is ending, a further close or Exit shows nothing more.
            h.window->close();
            h.Click("cmdExit");
            QCOMPARE(answerer.boxes.size(), size_t{1});
            QCOMPARE(h.process_ends, 1);
        }
    }

    void EndLabelsFollowTheHiddenBox() {
        Harness h;
        // click() works on a hidden button, where a simulated mouse press would need it on screen.
        auto* box = h.Find<QCheckBox>("chkEndLbl");
        QVERIFY(!h.window->RunSession().EndLabels);
        box->click();
        QVERIFY(h.window->RunSession().EndLabels);
        box->click();
        QVERIFY(!h.window->RunSession().EndLabels);
        // Leaves the flag true again, so the false at the end cannot be left over from an earlier
        // click that cleared it.
        box->click();
        QVERIFY(h.window->RunSession().EndLabels);
        // Without tristate the next click would go straight from unchecked to checked. With it, Qt
        // steps through the partial state first, and just the fully checked state counts as true.
        box->setTristate(true);
        box->setCheckState(Qt::Unchecked);
        box->click();  // unchecked -> partially checked (grayed)
        QCOMPARE(box->checkState(), Qt::PartiallyChecked);
        QVERIFY(!h.window->RunSession().EndLabels);
    }

    void LinkOpensTheSiteInTheDesktopBrowser() {
        opened_urls_.clear();
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "OpenUrl");
        Harness h;
        h.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));
        auto* link = h.Find<QLabel>("lblLink");
        QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
        DialogAnswerer answerer;
        QTest::mouseClick(link, Qt::LeftButton);
        QCOMPARE(opened_urls_, QList<QUrl>{QUrl(QStringLiteral("https://site.test/home"))});
        QVERIFY(answerer.boxes.empty());
        // A press that is released outside the label is no click.
        QTest::mousePress(link, Qt::LeftButton);
        QTest::mouseRelease(link, Qt::LeftButton, {}, QPoint(-5, -5));
        QCOMPARE(opened_urls_.size(), 1);
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    // Where no browser can be started, the link says so and names the address.
    void LinkWithoutABrowserSaysSo() {
        QList<QUrl> tried;
        Harness h(false, true, [&tried](const QUrl& url) {
            tried << url;
            return false;
        });
        h.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(h.window.get()));
        DialogAnswerer answerer;
        QTest::mouseClick(h.Find<QLabel>("lblLink"), Qt::LeftButton);
        QCOMPARE(tried, QList<QUrl>{QUrl(QStringLiteral("https://site.test/home"))});
        QCOMPARE(answerer.Texts(),
                 QStringList{QStringLiteral(
                     "No web browser could be started to open https://site.test/home")});
        QCOMPARE(answerer.boxes[0].title, QStringLiteral("Morvex"));
        QCOMPARE(answerer.boxes[0].icon, QMessageBox::NoIcon);
    }

  private:
    // Filled by OpenUrl and cleared at the start of the link test, so the sizes checked there
    // count that test's openings alone.
    QList<QUrl> opened_urls_;
};

MORVEX_GUI_TEST(FrmMainTest);

}  // namespace morvex::gui::testing

#include "frm_main_test.moc"
