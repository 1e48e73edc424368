// The window with its real information panel, a Qt WebEngine view, against a local server:
// the built-in page written into the view and its Visit Website button, the online path's
// bounded wait with a page that never finishes loading, the built-in page in place of a page
// that cannot be reached, the panel kept to its built-in page, and the program started as root.

#include "gui/web_panel.h"

#include <unistd.h>

#include <QEventLoop>
#include <QLineEdit>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>
#include <cstdio>
#include <functional>
#include <memory>

#include "cad/recording.h"
#include "gui/frm_main.h"
#include "gui/start_window.h"
#include "gui_test.h"

namespace morvex::gui::testing {
namespace {

constexpr int kLoadTimeoutMs = 30000;

// An HTTP server on the loopback interface that either answers every request with a small
// page titled after its path, or accepts connections and never answers.
class LocalServer : public QObject {
  public:
    explicit LocalServer(bool answers) : answers_(answers) {
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::newConnection, this, [this] { Accept(); });
    }
    QString Url(const char* path) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
    }
    QStringList requested_paths;

  private:
    void Accept() {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            held_.push_back(socket);
            if (answers_) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Answer(socket); });
            }
        }
    }
    void Answer(QTcpSocket* socket) {
        QByteArray& request = pending_[socket];
        request += socket->readAll();
        if (!request.contains("\r\n\r\n")) return;
        const QByteArray path = request.split(' ').value(1);
        requested_paths << QString::fromLatin1(path);
        const QByteArray body =
            "<html><head><title>" + path + "</title></head><body>" + path + "</body></html>";
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        socket->disconnectFromHost();
        request.clear();
    }

    bool answers_;
    QTcpServer server_;
    std::vector<QTcpSocket*> held_;  // children of the server, kept open
    std::map<QTcpSocket*, QByteArray> pending_;
};

// An address on the loopback interface where nothing listens: connections are refused.
QString RefusedUrl() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    const quint16 port = probe.serverPort();
    probe.close();
    return QStringLiteral("http://127.0.0.1:%1/messages").arg(port);
}

// The program as `morvex` starts it, in a child process: once the panel has loaded, prints
// its title and the scheme of its address and ends.
int StartProbe(int argc, char** argv) {
    return StartWindow(argc - 1, argv, [](FrmMain&, WebPanel& panel) {
        auto* poll = new QTimer(&panel);
        QObject::connect(poll, &QTimer::timeout, &panel, [&panel, waited = 0]() mutable {
            if (panel.Busy() && ++waited < 600) return;
            std::printf("panel: %s (%s)\n", qPrintable(panel.title()),
                        qPrintable(panel.url().scheme()));
            std::fflush(stdout);
            QCoreApplication::exit(panel.Busy() ? 3 : 0);
        });
        poll->start(100);
    });
}
const RegisterMode kStartProbe("--start-probe", StartProbe);

struct WebHarness {
    WebHarness(bool online, const LocalServer& server, const QString& message_page = QString(),
               const QString& site_url = QString(),
               std::function<bool(const QUrl&)> open_url = nullptr)
        : connectivity(online) {
        panel = new WebPanel;
        WindowServices services;
        services.system = &system;
        services.connectivity = &connectivity;
        services.panel = panel;
        services.settings = BuildSettings{
            .ContactNumbers = QStringLiteral("+1 555 0123"),
            .SiteCaption = QStringLiteral("site"),
            .SiteUrl = site_url.isEmpty() ? server.Url("/site") : site_url,
            .AdvertText = QStringLiteral("Advert"),
            .MessagePageUrl = message_page.isEmpty() ? server.Url("/messages") : message_page,
            .FooterText = QStringLiteral("Footer of the test"),
            .PageTitle = QStringLiteral("Maker of the test"),
        };
        services.end_process = [] {};
        services.open_url = std::move(open_url);
        window = std::make_unique<FrmMain>(std::move(services));
    }

    QString TxtCsv() const {
        return window->findChild<QLineEdit*>(QStringLiteral("txtCSV"))->text();
    }

    cad::RecordingSystem system;
    FixedConnectivity connectivity;
    WebPanel* panel;  // owned by the window
    std::unique_ptr<FrmMain> window;
};

// Runs a script in the panel's page and returns its result.
QVariant RunScript(WebPanel* panel, const QString& script) {
    QVariant result;
    bool done = false;
    panel->page()->runJavaScript(script, [&](const QVariant& value) {
        result = value;
        done = true;
    });
    if (!QTest::qWaitFor([&] { return done; }, kLoadTimeoutMs)) return QStringLiteral("timeout");
    return result;
}

QString PageHtml(WebPanel* panel) {
    QString html;
    bool done = false;
    panel->page()->toHtml([&](const QString& text) {
        html = text;
        done = true;
    });
    if (!QTest::qWaitFor([&] { return done; }, kLoadTimeoutMs)) return QStringLiteral("timeout");
    return html;
}

}  // namespace

class WebPanelTest : public QObject {
    Q_OBJECT

  private slots:
    void OfflinePageIsWrittenIntoTheView() {
        LocalServer server(true);
        WebHarness h(false, server);
        h.window->show();
        h.window->Load();
        // A view that has loaded nothing is not busy: one read, no pass, then the page.
        QCOMPARE(h.window->PanelWaits().busy_reads, 1);
        QCOMPARE(h.window->PanelWaits().event_passes, 0);
        QVERIFY(h.panel->Busy());
        QTRY_VERIFY_WITH_TIMEOUT(!h.panel->Busy(), kLoadTimeoutMs);

        // The view shows the page as it re-serialises it; its content is the built-in page's.
        const QString html = PageHtml(h.panel);
        for (const char* piece : {
                 "<title>Maker of the test</title>",
                 "<meta http-equiv=\"X-UA-Compatible\" content=\"IE=Edge\">",
                 "font-family:Tahoma;",
                 "setInterval(blink,500);",
                 "NEW SOFTWARE UPDATE AVAILABLE",
                 "Welcome to Veltrane | ",
                 "<font color=\"green\"><b>ONLINE</b></font>",
                 "value=\"Check Updates\" onclick=\"updates()\"",
                 "Footer of the test",
             }) {
            QVERIFY2(html.contains(QString::fromLatin1(piece)), piece);
        }
        QCOMPARE(RunScript(h.panel, QStringLiteral("document.title")).toString(),
                 QStringLiteral("Maker of the test"));
        QCOMPARE(RunScript(h.panel, QStringLiteral("document.querySelectorAll('input.button')"
                                                   ".length"))
                     .toInt(),
                 3);
        QCOMPARE(RunScript(h.panel, QStringLiteral("document.querySelector('.footer')"
                                                   ".textContent.trim()"))
                     .toString(),
                 QStringLiteral("Footer of the test"));
        QVERIFY(h.TxtCsv().endsWith(QStringLiteral("/SampleG.scv")));
        QVERIFY(server.requested_paths.isEmpty());
    }

    void VisitWebsiteMovesThePanelToTheSite() {
        LocalServer server(true);
        WebHarness h(false, server);
        h.window->show();
        h.window->Load();
        QTRY_VERIFY_WITH_TIMEOUT(!h.panel->Busy(), kLoadTimeoutMs);
        RunScript(h.panel, QStringLiteral("document.querySelector('input[value=\"Visit "
                                          "Website\"]').click(); 0"));
        QTRY_COMPARE_WITH_TIMEOUT(h.panel->title(), QStringLiteral("/site"), kLoadTimeoutMs);
        QCOMPARE(h.panel->url(), QUrl(server.Url("/site")));
        QTRY_VERIFY_WITH_TIMEOUT(!h.panel->Busy(), kLoadTimeoutMs);
        QCOMPARE(server.requested_paths.filter(QStringLiteral("/site")).size(), 1);
    }

    void OnlineWaitIsBoundedWhileThePageHangs() {
        LocalServer server(false);
        WebHarness h(true, server);
        h.window->Load();
        QCOMPARE(h.window->PanelWaits().busy_reads, 51);
        QCOMPARE(h.window->PanelWaits().event_passes, 51);
        QVERIFY(h.panel->Busy());
        QVERIFY(h.TxtCsv().endsWith(QStringLiteral("/SampleG.scv")));
    }

    // The computer has a network but the page cannot be reached: after the bounded wait, the
    // built-in page and not the browser's error page.
    void UnreachableMessagePageFallsBackToTheBuiltInPage() {
        LocalServer server(true);
        WebHarness h(true, server, RefusedUrl());
        h.window->Load();
        QTRY_COMPARE_WITH_TIMEOUT(h.panel->title(), QStringLiteral("Maker of the test"),
                                  kLoadTimeoutMs);
        QTRY_VERIFY_WITH_TIMEOUT(!h.panel->Busy(), kLoadTimeoutMs);
        QVERIFY(PageHtml(h.panel).contains(QStringLiteral("Footer of the test")));
        QVERIFY(h.TxtCsv().endsWith(QStringLiteral("/SampleG.scv")));

        // A later page that cannot be reached brings the built-in page back too.
        h.panel->load(QUrl(server.Url("/elsewhere")));
        QTRY_COMPARE_WITH_TIMEOUT(h.panel->title(), QStringLiteral("/elsewhere"), kLoadTimeoutMs);
        h.panel->load(QUrl(RefusedUrl()));
        QTRY_COMPARE_WITH_TIMEOUT(h.panel->title(), QStringLiteral("Maker of the test"),
                                  kLoadTimeoutMs);
        QCOMPARE(h.panel->url().scheme(), QStringLiteral("data"));
    }

    // Offline, the built-in page's Visit Website moves the panel to the site; a site that
    // cannot be reached gives the built-in page back, not the browser's error page.
    void VisitWebsiteThatFailsComesBackToTheBuiltInPage() {
        LocalServer server(true);
        WebHarness h(false, server, QString(), RefusedUrl());
        h.window->show();
        h.window->Load();
        QTRY_VERIFY_WITH_TIMEOUT(!h.panel->Busy(), kLoadTimeoutMs);
        QSignalSpy loads(h.panel, &QWebEngineView::loadFinished);
        RunScript(h.panel, QStringLiteral("document.querySelector('input[value=\"Visit "
                                          "Website\"]').click(); 0"));
        // The failed load of the site, then the built-in page written again.
        QTRY_VERIFY_WITH_TIMEOUT(loads.size() >= 2, kLoadTimeoutMs);
        QCOMPARE(loads.first().first().toBool(), false);
        QTRY_VERIFY_WITH_TIMEOUT(!h.panel->Busy(), kLoadTimeoutMs);
        QCOMPARE(h.panel->title(), QStringLiteral("Maker of the test"));
        QCOMPARE(h.panel->url().scheme(), QStringLiteral("data"));
        QVERIFY(PageHtml(h.panel).contains(QStringLiteral("Footer of the test")));
    }

    // As root: Visit Website opens the site in the desktop's browser; the panel itself loads
    // nothing but its written page.
    void KeptPanelOpensTheSiteOutsideAndLoadsNothing() {
        LocalServer server(true);
        WebHarness h(false, server);
        QList<QUrl> opened;
        h.panel->KeepToWrittenPages(QUrl(server.Url("/site")),
                                    [&opened](const QUrl& url) { opened << url; });
        h.window->show();
        h.window->Load();
        QTRY_VERIFY_WITH_TIMEOUT(!h.panel->Busy(), kLoadTimeoutMs);
        QCOMPARE(h.panel->title(), QStringLiteral("Maker of the test"));
        RunScript(h.panel, QStringLiteral("document.querySelector('input[value=\"Visit "
                                          "Website\"]').click(); 0"));
        QTRY_COMPARE_WITH_TIMEOUT(opened, QList<QUrl>{QUrl(server.Url("/site"))}, kLoadTimeoutMs);
        RunScript(h.panel, QStringLiteral("window.location = '%1'; 0").arg(server.Url("/other")));
        h.panel->load(QUrl(server.Url("/loaded")));
        QTest::qWait(1000);
        QCOMPARE(h.panel->title(), QStringLiteral("Maker of the test"));
        QVERIFY(server.requested_paths.isEmpty());
        QCOMPARE(opened.size(), 1);
    }

    // As root, where no browser can be started, Visit Website says so and names the address,
    // as the program's window does.
    void KeptPanelSaysWhenNoBrowserCanBeStarted() {
        LocalServer server(true);
        QList<QUrl> tried;
        WebHarness h(false, server, QString(), QString(), [&tried](const QUrl& url) {
            tried << url;
            return false;
        });
        FrmMain* window = h.window.get();
        h.panel->KeepToWrittenPages(QUrl(server.Url("/site")),
                                    [window](const QUrl& url) { window->OpenInBrowser(url); });
        h.window->show();
        h.window->Load();
        QTRY_VERIFY_WITH_TIMEOUT(!h.panel->Busy(), kLoadTimeoutMs);
        DialogAnswerer answerer;
        RunScript(h.panel, QStringLiteral("document.querySelector('input[value=\"Visit "
                                          "Website\"]').click(); 0"));
        QTRY_COMPARE_WITH_TIMEOUT(
            answerer.Texts(),
            QStringList{QStringLiteral("No web browser could be started to open ") +
                        server.Url("/site")},
            kLoadTimeoutMs);
        QCOMPARE(tried, QList<QUrl>{QUrl(server.Url("/site"))});
        QCOMPARE(h.panel->title(), QStringLiteral("Maker of the test"));
    }

    // The program itself, started as root without QTWEBENGINE_DISABLE_SANDBOX: it says once
    // why the panel is offline, stays up and shows the built-in page.
    void StartsAsRootWithTheBuiltInPage() {
        if (geteuid() != 0) QSKIP("needs to run as root");
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--start-probe")});
        QVERIFY(child.waitForFinished(120000));
        const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
        const QString err = QString::fromLocal8Bit(child.readAllStandardError());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 qPrintable(out + err));
        // The title the program was built with: PageTitle's default.
        QCOMPARE(out, QStringLiteral("panel: Brindle Software (data)\n"));
        QCOMPARE(err.count(QString::fromLatin1(kRootNotice)), 1);
        QVERIFY2(err.startsWith(QString::fromLatin1(kRootNotice)), qPrintable(err));
    }

    void BusyEndsWhenTheMessagePageHasLoaded() {
        LocalServer server(true);
        WebHarness h(true, server);
        h.window->Load();
        QVERIFY(h.window->PanelWaits().busy_reads <= 51);
        QTRY_VERIFY_WITH_TIMEOUT(!h.panel->Busy(), kLoadTimeoutMs);
        QCOMPARE(h.panel->title(), QStringLiteral("/messages"));
        QCOMPARE(h.panel->url(), QUrl(server.Url("/messages")));
    }
};

MORVEX_GUI_TEST(WebPanelTest);

}  // namespace morvex::gui::testing

#include "web_panel_test.moc"
