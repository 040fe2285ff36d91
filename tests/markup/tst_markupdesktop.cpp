#include <QDir>
#include <QTest>

#include "tests/markup/selectionprocesses.h"
#include "tests/support/desktop/virtualdesktop.h"
#include "tests/support/fakehttpserver.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/windowtesting.h"

using kv::test::FakeHttpServer;
using kv::test::HttpResponse;
using kv::test::SelectionProcesses;
using kv::test::VirtualDesktop;

namespace {

// What a page load and a window may take in a sanitizer build on a busy machine.
constexpr int toolTimeoutMs = 60000;

const QByteArray newsPage = R"(<html><head><title>City news</title></head>
<body style="font-family:sans-serif">
<h1>City news</h1>
<div id="news"><h3>News</h3><ul>
<li><a href="/n/1">The bridge on the river opens in spring</a></li>
<li><a href="/n/2">Market hall keeps its doors open all night</a></li>
<li><a href="/n/3">New tram line reaches the northern suburbs</a></li></ul></div>
<div id="sport"><h3>Sport</h3><ul>
<li><a href="/s/1">Local team wins the regional cup</a></li>
<li><a href="/s/2">Rowing club opens its new boat house</a></li></ul></div>
</body></html>)";

// Where things lie in the tool's window at its first size, showing newsPage.
const QPoint addressLine(736, 19);
const QPoint scanButton(239, 19);
const QPoint newsList(466, 180);

// Opens the tool on newsPage, served by `site` at "/news" as a watched page
// whose rows an earlier version stored: the tool's window once the page has
// loaded (and its process in `pid`), 0 when it did not get there.
unsigned long openOnNewsPage(
    const VirtualDesktop &desktop, SelectionProcesses &processes, const FakeHttpServer &site, qint64 *pid = nullptr)
{
    kv::test::SqlConnection db(processes.install->databasePath());
    for (const QString &statement :
        { QStringLiteral("insert into host (id, host, ban, deleted) values (1, '127.0.0.1', 0, 0)"),
            QStringLiteral("insert into page (id, url) values (1, '%1')").arg(site.url("/news").toString()),
            QStringLiteral("insert into config (pageId, hostId, timer, top, ban) values (1, 1, 15, 1, 0)") }) {
        const QString error = db.exec(statement);
        if (!error.isEmpty()) {
            qWarning("%s", qPrintable(error));
            return 0;
        }
    }
    QProcess *tool =
        processes.start({ QStringLiteral("1") }, desktop.environment(QProcessEnvironment()).toStringList());
    // The page server answers from this thread: the wait runs its events.
    unsigned long window = 0;
    if (!QTest::qWaitFor(
            [&] {
                window = desktop.waitForShownWindow(QStringLiteral("^Korvel Markup Tool"), tool->processId(), 0);
                return window != 0
                    && processes.logTexts().filter(QStringLiteral("page loaded successfully")).size() == 1;
            },
            toolTimeoutMs)) {
        qWarning("%s", qPrintable(processes.logTexts().join(QLatin1Char('\n'))));
        return 0;
    }
    QTest::qWait(500); // the loaded page painted
    if (pid)
        *pid = tool->processId();
    return window;
}

} // namespace

// The markup tool as a user first meets it: the real kv_selection on a desktop
// of its own (Xvfb with a tray, no window manager to maximise it).
class TestMarkupDesktop : public QObject
{
    Q_OBJECT

private slots:
    void opensAtASizeAPageCanBeWorkedIn();
    void pagesOnThisMachineAreNotRegistered_data();
    void pagesOnThisMachineAreNotRegistered();
};

void TestMarkupDesktop::opensAtASizeAPageCanBeWorkedIn()
{
    VirtualDesktop desktop;
    QVERIFY2(desktop.isValid(), qPrintable(desktop.errorString()));
    FakeHttpServer site;
    site.setRoute("/news", HttpResponse::html(newsPage));
    SelectionProcesses processes;
    QVERIFY(processes.isValid());
    const unsigned long window = openOnNewsPage(desktop, processes, site);
    QVERIFY(window);
    const QString picture = QDir(kv::test::screenshotFolder()).filePath(QStringLiteral("markup-first-size.png"));
    QVERIFY(desktop.screenshot(picture));
    qInfo("picture: %s", qPrintable(picture));

    // Most of the 1280x800 screen, and all of the window on it.
    const QRect screen(0, 0, 1280, 800);
    const QRect geometry = desktop.windowGeometry(window);
    QVERIFY2(screen.contains(geometry),
        qPrintable(QStringLiteral("%1,%2 %3x%4")
                       .arg(geometry.x())
                       .arg(geometry.y())
                       .arg(geometry.width())
                       .arg(geometry.height())));
    QVERIFY(geometry.width() >= screen.width() * 8 / 10);
    QVERIFY(geometry.height() >= screen.height() * 8 / 10);
}

void TestMarkupDesktop::pagesOnThisMachineAreNotRegistered_data()
{
    QTest::addColumn<bool>("ipv6"); // where the local page's server listens: ::1, else 127.0.0.1
    QTest::addColumn<QString>("host"); // as the user types it

    QTest::addRow("loopback address") << false << QStringLiteral("127.0.0.1");
    // The unspecified addresses reach the loopback servers.
    QTest::addRow("any IPv4 address") << false << QStringLiteral("0.0.0.0");
    QTest::addRow("any IPv6 address") << true << QStringLiteral("[::]");
}

// A page on this machine is not registered, neither by "Scan a page" nor by a
// block saved on it: the tool says why, as kv_server does, and stores nothing.
void TestMarkupDesktop::pagesOnThisMachineAreNotRegistered()
{
    QFETCH(bool, ipv6);
    QFETCH(QString, host);

    VirtualDesktop desktop;
    QVERIFY2(desktop.isValid(), qPrintable(desktop.errorString()));
    FakeHttpServer site;
    site.setRoute("/news", HttpResponse::html(newsPage));
    FakeHttpServer localSite(ipv6 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost);
    QVERIFY(localSite.isListening());
    localSite.setRoute("/local.html", HttpResponse::html(newsPage));
    SelectionProcesses processes;
    QVERIFY(processes.isValid());
    qint64 pid = 0;
    const unsigned long window = openOnNewsPage(desktop, processes, site, &pid);
    QVERIFY(window);

    // The user types the address of a page on this machine.
    const QString local = QStringLiteral("http://%1:%2/local.html").arg(host).arg(localSite.port());
    QVERIFY(desktop.click(window, addressLine.x(), addressLine.y()));
    QVERIFY(desktop.pressKeys(window, { QStringLiteral("ctrl+a") }));
    QVERIFY(desktop.typeText(window, local.mid(QStringLiteral("http://").size())));
    QVERIFY(desktop.pressKeys(window, { QStringLiteral("Return") }));
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     return processes.logTexts().contains(QStringLiteral("page loaded successfully ") + local);
                 },
                 toolTimeoutMs),
        qPrintable(processes.logTexts().join(QLatin1Char('\n'))));
    QTest::qWait(500); // painted

    const QString refused = QStringLiteral("\"%1\" not registered: pages on this machine (localhost, 127.0.0.0/8, ::1, "
                                           "0.0.0.0, ::) are not watched")
                                .arg(local);
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    const auto refusal = [&](const QString &picture) {
        const unsigned long box = desktop.waitForShownWindow(QStringLiteral("^Warning$"), pid);
        if (!box)
            return false;
        QTest::qWait(500); // painted
        const QString file = QDir(kv::test::screenshotFolder()).filePath(picture + tag + QStringLiteral(".png"));
        desktop.screenshot(file);
        qInfo("picture: %s", qPrintable(file));
        return desktop.pressKeys(box, { QStringLiteral("Return") });
    };
    // "Scan a page".
    QVERIFY(desktop.click(window, scanButton.x(), scanButton.y()));
    QVERIFY(refusal(QStringLiteral("markup-scan-a-local-page-")));
    QCOMPARE(processes.logTexts().count(refused), 1);

    // A block saved on the page.
    QVERIFY(!desktop
                 .xdotool({ QStringLiteral("mousemove"),
                     QStringLiteral("--window"),
                     QString::number(window),
                     QString::number(newsList.x()),
                     QString::number(newsList.y()) })
                 .isNull());
    QTest::qWait(1500);
    QVERIFY(desktop.click(window, newsList.x(), newsList.y(), 3));
    const unsigned long settings = desktop.waitForShownWindow(QStringLiteral("^Block Settings$"), pid);
    QVERIFY(settings);
    QTest::qWait(500);
    QVERIFY(desktop.click(settings, 95, 20)); // "Scan this block"
    QVERIFY(refusal(QStringLiteral("markup-block-on-a-local-page-")));
    QCOMPARE(processes.logTexts().count(refused), 2);

    kv::test::SqlConnection db(processes.install->databasePath());
    QCOMPARE(db.value(QStringLiteral("select count(*) from page")).toInt(), 1);
    QCOMPARE(db.value(QStringLiteral("select count(*) from host")).toInt(), 1);
    QCOMPARE(db.value(QStringLiteral("select count(*) from config")).toInt(), 1);
    QCOMPARE(db.value(QStringLiteral("select count(*) from block")).toInt(), 0);
}

QTEST_GUILESS_MAIN(TestMarkupDesktop)
#include "tst_markupdesktop.moc"
