#include <QDir>
#include <QFile>
#include <QTest>

#include "tests/scanner/schedulerfolder.h"
#include "tests/support/fakehttpserver.h"
#include "tests/support/refusingport.h"
#include "tests/support/tempinstall.h"
#include "tests/support/testpaths.h"

using kv::test::FakeHttpServer;
using kv::test::HttpResponse;
using kv::test::placeProgram;
using kv::test::RefusingPort;
using kv::test::Scheduler;
using kv::test::TempInstall;
using kv::test::UserDatabase;

namespace {

const QString fakeProgram = kv::test::buildPath(QStringLiteral(KV_FAKE_PROGRAM));

QByteArray newsPage(const QByteArray &head, const QByteArray &body)
{
    return "<html><head><title>Fresh title</title>" + head
        + "</head><body><div id='news'><ul><li><a href='/story/new.html'>A new story that the scan has to "
          "find</a></li></ul></div>"
        + body + "</body></html>";
}

} // namespace

// The real scheduler scanning one page whose load fails in one way or
// another. A page whose own document could not be had is a failed scan:
// nothing of the load is stored, the page keeps the title, scan time, links
// and interval of its last good scan, and it is scanned again when next due.
// Pages that load, though their sub-resources fail or their load is cut
// short by the time limits, are stored as ever.
class TestFailedLoad : public QObject
{
    Q_OBJECT

private slots:
    void failedLoadIsNoScan_data();
    void failedLoadIsNoScan();
};

void TestFailedLoad::failedLoadIsNoScan_data()
{
    QTest::addColumn<QString>("target"); // the page's address; "%1" is the site
    QTest::addColumn<QString>("reason"); // a part of the logged reason; empty: the page loads

    QTest::addRow("script moves the page to an unreachable https address")
        << QStringLiteral("%1/moving.html") << QString();
    QTest::addRow("404") << QStringLiteral("%1/missing.html") << QStringLiteral("HTTP status 404");
    QTest::addRow("500") << QStringLiteral("%1/broken.html") << QStringLiteral("HTTP status 500");
    QTest::addRow("connection refused") << QStringLiteral("http://127.0.0.1:%2/page.html")
                                        << QStringLiteral("Connection refused");
    QTest::addRow("host that does not resolve")
        << QStringLiteral("http://no-such-host.invalid/page.html") << QStringLiteral("not found");
    QTest::addRow("control: every sub-resource fails") << QStringLiteral("%1/poor.html") << QString();
    QTest::addRow("control: cut short by the document limit") << QStringLiteral("%1/slow.html") << QString();
}

void TestFailedLoad::failedLoadIsNoScan()
{
    QFETCH(QString, target);
    QFETCH(QString, reason);
    const bool loads = target.contains(QLatin1String("poor")) || target.contains(QLatin1String("slow"));

    FakeHttpServer site;
    QVERIFY(site.isListening());
    // A port nothing listens on, kept so for the whole test.
    const RefusingPort closed;
    const quint16 closedPort = closed.port();
    QVERIFY(closedPort != 0);
    const QByteArray https = "https://127.0.0.1:" + QByteArray::number(closedPort) + "/nowhere.html";
    site.setRoute(
        "/moving.html", HttpResponse::html(newsPage("<script>location.href = '" + https + "';</script>", "")));
    HttpResponse broken = HttpResponse::html(newsPage("", "Internal error"));
    broken.status = 500;
    site.setRoute("/broken.html", broken);
    site.setRoute("/poor.html",
        HttpResponse::html(newsPage(
            "<link rel='stylesheet' href='/gone.css'><script src='/gone.js'></script>", "<img src='/gone.png'>")));
    site.setRoute("/slow.html", HttpResponse::html(newsPage("", "<script src='/never.js'></script>")));
    site.setRoute("/never.js", HttpResponse::never());
    const QString address = target.contains(QLatin1String("%2")) ? target.arg(closedPort)
        : target.contains(QLatin1String("%1"))                   ? target.arg(site.url("").toString())
                                                                 : target;

    // The page after a good scan: its title, scan time and one link; a
    // block whose screenshot is missing, so that every scan asks the markup
    // tool (a fake that records the call).
    TempInstall install;
    QVERIFY(install.isValid());
    install.addUser(1);
    QVERIFY(QDir(install.path()).mkpath(QStringLiteral("bin")));
    const QString bin = install.filePath(QStringLiteral("bin"));
    QVERIFY(placeProgram(kv::test::programPath(QStringLiteral("kv_scanner")), bin + QStringLiteral("/kv_scanner")));
    QVERIFY(placeProgram(fakeProgram, bin + QStringLiteral("/kv_selection")));
    UserDatabase db(install.databasePath());
    QCOMPARE(db.exec(QStringLiteral("insert into page (id, url, title, timeupdate) values (1, ?, 'Old title', 1000)"),
                 { address }),
        QString());
    QCOMPARE(db.exec(QStringLiteral("insert into config (id, pageId, top, timer) values (1, 1, 1, 2)")), QString());
    QCOMPARE(db.exec(QStringLiteral("insert into block (id, pageId, path, ban, image) "
                                    "values (7, 1, 'div#news;div#news', 0, '')")),
        QString());
    QCOMPARE(db.exec(QStringLiteral("insert into link (pageId, url, title, hash, showed, date) "
                                    "values (1, 'http://old.example/story.html', 'An old story', 1, 0, 1000)")),
        QString());
    const QString pageRow = QStringLiteral("select title || ' ' || timeupdate from page where id = 1");
    const QString links = QStringLiteral("select url from link order by id");
    const QStringList linksBefore = db.column(links);

    Scheduler scanner(install, bin + QStringLiteral("/kv_scanner"));
    // The child gets time to start on a busy machine; the page limits stay short.
    scanner.setTimings(QStringLiteral("childKill=20000,documentLoading=1500,frameWait=500"));
    QVERIFY(scanner.start());
    auto scans = [&] {
        QFile calls(install.filePath(QStringLiteral("kv_selection.calls")));
        return calls.open(QIODevice::ReadOnly) ? int(calls.readAll().count('\n')) : 0;
    };
    auto scannerLog = [&] {
        QFile file(install.filePath(QStringLiteral("Logs/scanner.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    if (loads) {
        // Stored as ever: the new title, the new link, the interval halved
        // (later scans without news adapt it on: the log tells the first).
        QTRY_COMPARE_WITH_TIMEOUT(db.column(QStringLiteral("select title from page where id = 1")),
            QStringList { QStringLiteral("Fresh title") },
            30000);
        QTRY_COMPARE(db.column(links).size(), 2);
        QVERIFY(scanner.close());
        const QString log = scannerLog();
        QVERIFY2(log.contains(QStringLiteral("handle 1 changes from page 1\n")), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("set timer 1 to page 1\n")), qPrintable(log));
        QVERIFY(!log.contains(QStringLiteral("failed to load")));
        return;
    }

    // Scanned again on its next due pass: a third scan starts once the second
    // has ended. Then closed, which writes out the log.
    QTRY_VERIFY_WITH_TIMEOUT(scans() >= 3, 40000);
    QVERIFY(scanner.close());

    QCOMPARE(db.column(pageRow), QStringList { "Old title 1000" });
    QCOMPARE(db.column(links), linksBefore);
    QCOMPARE(db.column(QStringLiteral("select timer from config where id = 1")), QStringList { "2" });
    QCOMPARE(db.column(QStringLiteral("select sample from block where id = 7")), QStringList { QString() });
    QVERIFY(!QFile::exists(install.filePath(QStringLiteral("html/cookie/1.cookie"))));

    const QString log = scannerLog();
    const QString failure = QStringLiteral("page 1 failed to load: ");
    QVERIFY2(log.count(failure) >= 2, qPrintable(log));
    const int at = log.indexOf(failure) + failure.size();
    const QString logged = log.mid(at, log.indexOf(QLatin1Char('\n'), at) - at);
    QVERIFY2(!logged.trimmed().isEmpty() && logged.contains(reason), qPrintable(logged));
    QVERIFY(!log.contains(QStringLiteral("handle 0 changes from page 1")));
    QVERIFY(!log.contains(QStringLiteral("set timer")));
}

QTEST_GUILESS_MAIN(TestFailedLoad)
#include "tst_failedload.moc"
