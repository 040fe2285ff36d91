#include <QDir>
#include <QtTest>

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

} // namespace

// The markup tool as a user first meets it: the real kv_selection on a desktop
// of its own (Xvfb with a tray, no window manager to maximise it).
class TestMarkupDesktop : public QObject
{
    Q_OBJECT

private slots:
    void opensAtASizeAPageCanBeWorkedIn();
};

void TestMarkupDesktop::opensAtASizeAPageCanBeWorkedIn()
{
    VirtualDesktop desktop;
    QVERIFY2(desktop.isValid(), qPrintable(desktop.errorString()));
    FakeHttpServer site;
    site.setRoute("/news", HttpResponse::html(newsPage));
    SelectionProcesses processes;
    QVERIFY(processes.isValid());
    {
        kv::test::SqlConnection db(processes.install->databasePath());
        for (const QString &statement :
            { QStringLiteral("insert into host (id, host, ban, deleted) values (1, '127.0.0.1', 0, 0)"),
                QStringLiteral("insert into page (id, url) values (1, '%1')").arg(site.url("/news").toString()),
                QStringLiteral("insert into config (pageId, hostId, timer, top, ban) values (1, 1, 15, 1, 0)") }) {
            const QString error = db.exec(statement);
            QVERIFY2(error.isEmpty(), qPrintable(error));
        }
    }

    QProcess *tool =
        processes.start({ QStringLiteral("1") }, desktop.environment(QProcessEnvironment()).toStringList());
    QVERIFY(tool->state() == QProcess::Running);
    // The page server answers from this thread: the wait runs its events.
    VirtualDesktop::Window window;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     for (const VirtualDesktop::Window &shown : desktop.topLevelWindows(tool->processId())) {
                         if (shown.title.startsWith(QLatin1String("Korvel Markup Tool")))
                             window = shown;
                     }
                     return window.id != 0
                         && processes.logTexts().filter(QStringLiteral("page loaded successfully")).size() == 1;
                 },
                 toolTimeoutMs),
        qPrintable(processes.logTexts().join(QLatin1Char('\n'))));
    QTest::qWait(500); // the loaded page painted
    const QString picture = QDir(kv::test::screenshotFolder()).filePath(QStringLiteral("markup-first-size.png"));
    QVERIFY(desktop.screenshot(picture));
    qInfo("picture: %s", qPrintable(picture));

    // Most of the 1280x800 screen, and all of the window on it.
    const QRect screen(0, 0, 1280, 800);
    window.geometry = desktop.windowGeometry(window.id);
    QVERIFY2(screen.contains(window.geometry),
        qPrintable(QStringLiteral("%1,%2 %3x%4")
                       .arg(window.geometry.x())
                       .arg(window.geometry.y())
                       .arg(window.geometry.width())
                       .arg(window.geometry.height())));
    QVERIFY(window.geometry.width() >= screen.width() * 8 / 10);
    QVERIFY(window.geometry.height() >= screen.height() * 8 / 10);
}

QTEST_GUILESS_MAIN(TestMarkupDesktop)
#include "tst_markupdesktop.moc"
