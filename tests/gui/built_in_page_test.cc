// The built-in information page, byte for byte, and the bounded wait for a busy browser.

#include "gui/built_in_page.h"

#include <QTest>

#include "gui/info_panel.h"
#include "gui_test.h"

namespace morvex::gui::testing {
namespace {

// The listing, line by line: CR LF after every line but the last.
constexpr const char* kListing =
    "<!DOCTYPE html>\r\n"
    "<html>\r\n"
    "<head>\r\n"
    "<meta http-equiv=\"X-UA-Compatible\" content=\"IE=Edge\">\r\n"
    "<title>Maker &amp; Sons</title>\r\n"
    "<style>\r\n"
    "body{\r\n"
    "    margin:5px;\r\n"
    "    background:#E8EEF7;\r\n"
    "    font-family:Tahoma;\r\n"
    "    font-size:12px;\r\n"
    "}\r\n"
    "#main{\r\n"
    "    width:250px;\r\n"
    "    border:1px solid #003366;\r\n"
    "    background:white;\r\n"
    "}\r\n"
    "#title{\r\n"
    "    background:#003366;\r\n"
    "    color:white;\r\n"
    "    font-size:18px;\r\n"
    "    font-weight:bold;\r\n"
    "    text-align:center;\r\n"
    "    padding:6px;\r\n"
    "}\r\n"
    "#logo{\r\n"
    "    text-align:center;\r\n"
    "    padding:8px;\r\n"
    "}\r\n"
    "#logo img{\r\n"
    "    width:64px;\r\n"
    "    height:64px;\r\n"
    "}\r\n"
    "#blink{\r\n"
    "    color:red;\r\n"
    "    font-weight:bold;\r\n"
    "    text-align:center;\r\n"
    "    font-size:14px;\r\n"
    "    margin:4px;\r\n"
    "}\r\n"
    "#news{\r\n"
    "    background:#FFFF99;\r\n"
    "    color:#000080;\r\n"
    "    border-top:1px solid gray;\r\n"
    "    border-bottom:1px solid gray;\r\n"
    "    padding:2px;\r\n"
    "}\r\n"
    "#content{\r\n"
    "    padding:8px;\r\n"
    "}\r\n"
    ".button{\r\n"
    "    width:210px;\r\n"
    "    height:30px;\r\n"
    "    font-size:12px;\r\n"
    "    margin-top:6px;\r\n"
    "    cursor:pointer;\r\n"
    "}\r\n"
    ".footer{\r\n"
    "    background:#003366;\r\n"
    "    color:white;\r\n"
    "    text-align:center;\r\n"
    "    padding:5px;\r\n"
    "    font-size:11px;\r\n"
    "}\r\n"
    "</style>\r\n"
    "<script>\r\n"
    "function blink()\r\n"
    "{\r\n"
    "    var e=document.getElementById(\"blink\");\r\n"
    "    if(e.style.visibility==\"hidden\")\r\n"
    "        e.style.visibility=\"visible\";\r\n"
    "    else\r\n"
    "        e.style.visibility=\"hidden\";\r\n"
    "}\r\n"
    "setInterval(blink,500);\r\n"
    "function openSite()\r\n"
    "{\r\n"
    "    window.location=\"https://site.test/home\";\r\n"
    "}\r\n"
    "function updates()\r\n"
    "{\r\n"
    "    alert(\"Your software is up to date.\");\r\n"
    "}\r\n"
    "function about()\r\n"
    "{\r\n"
    "    alert(\"MorvexGen\\nVersion 2.0\");\r\n"
    "}\r\n"
    "</script>\r\n"
    "</head>\r\n"
    "<body>\r\n"
    "<div id=\"main\">\r\n"
    "<div id=\"title\">\r\n"
    "Veltrane\r\n"
    "</div>\r\n"
    "<div id=\"logo\">\r\n"
    "\r\n"
    "<img src=\"logo.png\">\r\n"
    "</div>\r\n"
    "<div id=\"blink\">\r\n"
    "NEW SOFTWARE UPDATE AVAILABLE\r\n"
    "</div>\r\n"
    "<div id=\"news\">\r\n"
    "<marquee scrollamount=\"3\">\r\n"
    "Welcome to Veltrane | \r\n"
    "New Version Released | \r\n"
    "Download Latest Update | \r\n"
    "Thank you for using our Software.\r\n"
    "</marquee>\r\n"
    "</div>\r\n"
    "<div id=\"content\">\r\n"
    "<b>Today's Notice</b>\r\n"
    "<hr>\r\n"
    "Software is running normally.\r\n"
    "<br><br>\r\n"
    "Server Status :\r\n"
    "<font color=\"green\"><b>ONLINE</b></font>\r\n"
    "<br><br>\r\n"
    "Latest Version :\r\n"
    "<b>2.0</b>\r\n"
    "<br><br>\r\n"
    "<input type=\"button\" class=\"button\" value=\"Visit Website\" onclick=\"openSite()\">\r\n"
    "<br>\r\n"
    "<input type=\"button\" class=\"button\" value=\"Check Updates\" onclick=\"updates()\">\r\n"
    "<br>\r\n"
    "<input type=\"button\" class=\"button\" value=\"About Software\" onclick=\"about()\">\r\n"
    "</div>\r\n"
    "<div class=\"footer\">\r\n"
    "Our line &middot; caf&eacute; \xc3\xbc\r\n"
    "</div>\r\n"
    "</div>\r\n"
    "</body>\r\n"
    "</html>";

}  // namespace

// Qt Test runs each private slot of a class as a test function, so a new check on the page goes in
// as another slot. The page is built afresh in each slot from a BuildSettings value, and the slots
// share no state.
class BuiltInPageTest : public QObject {
    Q_OBJECT

  private slots:
    // The page is compared as UTF-8 bytes, not as a QString, so line ends and the encoding of
    // characters beyond ASCII count too.
    void MatchesTheListingByteForByte() {
        const QByteArray expected(kListing);
        // The maker's texts are the build settings', as they stand.
        BuildSettings settings;
        settings.SiteUrl = QStringLiteral("https://site.test/home");
        // The entities must reach the page unescaped: escaping again would turn &middot; into
        // &amp;middot;. The last character is written as itself: the bytes C3 BC decode to one
        // QChar here, and toUtf8 below must give the same two bytes back.
        settings.FooterText = QString::fromUtf8("Our line &middot; caf&eacute; \xc3\xbc");
        settings.PageTitle = QStringLiteral("Maker &amp; Sons");
        const QByteArray page = BuiltInPage(settings).toUtf8();
        if (page != expected) {
            // Name the first differing line rather than dumping both pages.
            const QList<QByteArray> got = page.split('\n');
            // Splitting at LF alone leaves the CR at the end of each piece, so a line that lost
            // its CR still differs from the listing's.
            const QList<QByteArray> want = expected.split('\n');
            // The shorter list sets the bound, so neither index runs past its end. A failing
            // QCOMPARE returns from the slot, which makes the first difference the one reported.
            for (qsizetype i = 0; i < std::min(got.size(), want.size()); ++i) {
                QCOMPARE(got[i], want[i]);
            }
            // Reached when all the shared lines agree: one page is then the other with lines added
            // at its end, and the counts differ.
            QCOMPARE(got.size(), want.size());
        }
        QCOMPARE(page, expected);
    }

    void EndsInHtmlEndTagWithoutLineEnd() {
        const QString page = BuiltInPage(BuildSettings());
        QVERIFY(page.endsWith(QStringLiteral("</body>\r\n</html>")));
        // No bare LF or CR anywhere: every line end is CR LF.
        QCOMPARE(page.count(QStringLiteral("\r\n")), page.count(QLatin1Char('\n')));
        // Each CR LF pair holds one LF and one CR, so both counts equal the pairs only when none
        // stands alone. For example, "a\r\nb\n" has one pair but two LFs.
        QCOMPARE(page.count(QStringLiteral("\r\n")), page.count(QLatin1Char('\r')));
    }
};

class BusyWaitTest : public QObject {
    Q_OBJECT

  private slots:
    // A wait reads the busy state, makes an event pass if it was busy, and reads again, up to 51
    // reads. With n busy reads that gives min(n + 1, 51) reads and min(n, 51) passes. At 50 the
    // 51st read finds the browser free; at 51 the last read is still busy, gets its pass, and no
    // further read follows.
    void ReadsAndPassesAreBounded() {
        struct Case {
            const char* name;
            int busy_reads;  // reads that answer busy; -1: busy for ever
            int reads;
            int passes;
        };
        const Case cases[] = {
            {"not busy", 0, 1, 0},         {"busy once", 1, 2, 1},
            {"busy 50 times", 50, 51, 50}, {"busy 51 times", 51, 51, 51},
            {"busy 52 times", 52, 51, 51}, {"busy for ever", -1, 51, 51},
        };
        for (const Case& c : cases) {
            ScriptedPanel panel;
            if (c.busy_reads < 0) {
                panel.always_busy = true;
            } else {
                panel.SetBusyAtStart(c.busy_reads);
            }
            int passes = 0;
            // Fresh for each case, because a wait adds to the counts it is given.
            WaitCounts counts;
            WaitWhileBusy(
                panel, [&passes] { ++passes; }, counts);
            // Deleted before the checks, since a failing QVERIFY2 returns from the slot and would
            // leave the widget behind. The panel's own read count is still there to compare.
            delete panel.Widget();
            const QByteArray what = c.name;
            // Reads and passes are each checked twice: as the wait reports them, and as the panel
            // and the callback counted them.
            QVERIFY2(counts.busy_reads == c.reads, what.constData());
            QVERIFY2(panel.busy_reads == c.reads, what.constData());
            QVERIFY2(counts.event_passes == c.passes, what.constData());
            QVERIFY2(passes == c.passes, what.constData());
        }
    }

    void CountsAddUpOverWaits() {
        ScriptedPanel panel;
        panel.always_busy = true;
        WaitCounts counts;
        WaitWhileBusy(
            panel, [] {}, counts);
        panel.always_busy = false;
        // The first wait ran to its bound with 51 reads and 51 passes. This one finds the panel
        // free at its first read and makes no pass, so the totals are 51 + 1 = 52 reads and 51 + 0
        // = 51 passes.
        WaitWhileBusy(
            panel, [] {}, counts);
        delete panel.Widget();
        QCOMPARE(counts.busy_reads, 52);
        QCOMPARE(counts.event_passes, 51);
    }
};

MORVEX_GUI_TEST(BuiltInPageTest);
MORVEX_GUI_TEST(BusyWaitTest);

}  // namespace morvex::gui::testing

#include "built_in_page_test.moc"
