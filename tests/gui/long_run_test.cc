// The window stays alive through a Generate run of a whole survey (10^6 points, elevations in
// centimetres and some in whole metres): once "Number of points" is acknowledged its box is
// gone within 100 ms, the window goes on processing events with no gap over 200 ms until the
// run's last message, its inputs stay disabled meanwhile, and the messages are the run's two,
// in their order.

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "cad/dxf/dxf_automation.h"
#include "gui/drawing_viewer.h"
#include "gui/frm_main.h"
#include "gui_test.h"
#include "support/synthetic.h"

namespace morvex::gui::testing {
namespace {

constexpr int kPoints = 1'000'000;

// Runs `on_show` when a message box is shown, before anything else is painted.
class BoxShowFilter : public QObject {
  public:
    std::function<void(const QMessageBox&)> on_show;

  protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Show && on_show) {
            if (const auto* box = qobject_cast<QMessageBox*>(object)) on_show(*box);
        }
        return false;
    }
};

// One point a square metre over a kilometre square, in a surveyor's Name,X,Y,Z,Description
// lines: elevations in centimetres, every tenth one a whole metre written without decimals.
bool WriteSurvey(const QString& path) {
    const auto points = morvex::testing::UniformPoints(kPoints, 23);
    std::string text;
    text.reserve(static_cast<size_t>(kPoints) * 44);
    char line[128];
    for (int i = 0; i < kPoints; ++i) {
        const PointXYZ& p = points[static_cast<size_t>(i)];
        const double z = std::round(p.Z * 100.0) / 100.0;
        const int n = i % 10 == 9 ? std::snprintf(line, sizeof line, "P%d,%.3f,%.3f,%.0f,TOPO\n",
                                                  i + 1, p.X, p.Y, std::round(z))
                                  : std::snprintf(line, sizeof line, "P%d,%.3f,%.3f,%.2f,TOPO\n",
                                                  i + 1, p.X, p.Y, z);
        text.append(line, static_cast<size_t>(n));
    }
    QFile file(path);
    return file.open(QIODevice::WriteOnly) &&
           file.write(text.data(), static_cast<qint64>(text.size())) ==
               static_cast<qint64>(text.size());
}

// Counts the time between passes of the event loop: a precise 2 ms timer, whose ticks come only
// while events are processed. `on_tick` runs at every tick.
class GapWatch : public QObject {
  public:
    GapWatch() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(2);
        connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
    }
    void Start() {
        clock_.start();
        last_ = 0;
        timer_.start();
    }
    void Stop() {
        Tick();
        timer_.stop();
    }
    qint64 Now() const { return clock_.elapsed(); }

    qint64 max_gap = 0;
    qint64 max_gap_end = 0;  // when the longest gap ended, since Start
    std::function<void(qint64 now)> on_tick;

  private:
    void Tick() {
        const qint64 now = clock_.elapsed();
        if (now - last_ > max_gap) {
            max_gap = now - last_;
            max_gap_end = now;
        }
        last_ = now;
        if (on_tick) on_tick(now);
    }

    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
};

}  // namespace

class LongGenerateRunTest : public QObject {
    Q_OBJECT

  private slots:
    void WindowKeepsProcessingEventsThroughAMillionPointRun() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString csv = dir.filePath(QStringLiteral("survey.csv"));
        QVERIFY(WriteSurvey(csv));

        ProgramUnderTest program;
        FrmMain& window = program.window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        window.findChild<QLineEdit*>(QStringLiteral("txtCSV"))->setText(csv);
        auto* generate = window.findChild<QPushButton*>(QStringLiteral("cmdGenerate"));

        GapWatch watch;
        DialogAnswerer answerer;
        qint64 ok_at = -1;
        qint64 box_gone_at = -1;
        bool running = false;
        int ticks_while_running = 0;
        QStringList enabled_while_running;
        answerer.on_box = [&](const SeenBox& box) {
            // The box is acknowledged right after this.
            if (box.text.startsWith(QStringLiteral("Number of points"))) ok_at = watch.Now();
        };
        // The run's last message ends the watch: the stages are over, and what follows while
        // the box is open is the viewer drawing the finished survey.
        BoxShowFilter last_box;
        last_box.on_show = [&](const QMessageBox& box) {
            if (box.text() != QStringLiteral("Finished") || !running) return;
            running = false;
            watch.Stop();
        };
        qApp->installEventFilter(&last_box);
        watch.on_tick = [&](qint64 now) {
            if (!running) return;
            ++ticks_while_running;
            if (ok_at >= 0 && box_gone_at < 0 && QApplication::activeModalWidget() == nullptr) {
                box_gone_at = now;
            }
            if (QApplication::activeModalWidget() != nullptr) return;
            for (const char* name : {"txtCSV", "txtInterval", "txtMajor", "txtHeight", "cmdBrowse",
                                     "cmdGenerate", "cmdExit"}) {
                auto* input = window.findChild<QWidget*>(QString::fromLatin1(name));
                if (input->isEnabled() && !enabled_while_running.contains(name)) {
                    enabled_while_running << QString::fromLatin1(name);
                }
            }
        };
        running = true;
        watch.Start();
        generate->click();

        QCOMPARE(answerer.Texts(), (QStringList{QStringLiteral("Number of points %1").arg(kPoints),
                                                QStringLiteral("Finished")}));
        // For the record: what the run took from the window.
        std::printf(
            "longest gap without events: %lld ms, ending %lld ms after the click; %d "
            "passes; the box gone %s\n",
            static_cast<long long>(watch.max_gap), static_cast<long long>(watch.max_gap_end),
            ticks_while_running,
            box_gone_at < 0
                ? "only after the run"
                : qPrintable(QStringLiteral("%1 ms after OK").arg(box_gone_at - ok_at)));
        std::fflush(stdout);
        QVERIFY(ok_at >= 0);
        QVERIFY2(box_gone_at >= 0, "the box was still open when the run ended");
        QVERIFY2(box_gone_at - ok_at <= 100,
                 qPrintable(QStringLiteral("box gone %1 ms after OK").arg(box_gone_at - ok_at)));
        QVERIFY2(watch.max_gap <= 200,
                 qPrintable(QStringLiteral("%1 ms without events").arg(watch.max_gap)));
        QVERIFY2(enabled_while_running.isEmpty(), qPrintable(enabled_while_running.join(' ')));
        // Once the run is over the inputs take input again.
        QVERIFY(generate->isEnabled());
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("survey.dxf"))));
    }
};

MORVEX_GUI_TEST(LongGenerateRunTest);

}  // namespace morvex::gui::testing

#include "long_run_test.moc"
