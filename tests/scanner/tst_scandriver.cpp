#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>

#include "tests/scanner/schedulerfolder.h"
#include "tests/support/fakehttpserver.h"
#include "tests/support/tempinstall.h"
#include "tests/support/testpaths.h"

using kv::test::FakeHttpServer;
using kv::test::HttpResponse;
using kv::test::placeProgram;
using kv::test::Scheduler;
using kv::test::TempInstall;
using kv::test::UserDatabase;

namespace {

const QString fakeProgram = kv::test::buildPath(QStringLiteral(KV_FAKE_PROGRAM));

// A list item holding one content link: alone in its item, title long enough.
QByteArray item(const QByteArray &path, const QByteArray &title)
{
    return "<li><a href='" + path + "'>" + title + "</a></li>";
}

QByteArray newsPage(const QByteArray &first, const QByteArray &second, const QByteArray &other)
{
    return "<html><head><title>City news</title></head><body>"
           "<div id='first'><ul>"
        + first + "</ul></div><div id='second'><ul>" + second + "</ul></div><div id='other'><ul>" + other
        + "</ul></div></body></html>";
}

} // namespace

// The real kv_scanner scheduler in a temporary program folder, scanning pages of
// a local site with its real page-loading child. The folder has its own "bin"
// with kv_scanner and a fake kv_selection that records how it was started.
class TestScanDriver : public QObject
{
    Q_OBJECT

private slots:
    void scansPagesEndToEnd();
    void keepsUnstoredLinksAcrossAKill();
};

void TestScanDriver::scansPagesEndToEnd()
{
    const QByteArray a1 = item("/story/a1.html", "The bridge on the river opens in spring");
    const QByteArray a2 = item("/story/a2.html", "Market hall keeps its doors open all night");
    const QByteArray a3 = item("/story/a3.html", "New tram line reaches the northern suburbs");
    const QByteArray b1 = item("/story/b1.html", "Local team wins the regional football cup");
    const QByteArray b2 = item("/story/b2.html", "Library extends its opening hours on Sundays");
    const QByteArray c1 = item("/story/c1.html", "Weather stays mild for the rest of the week");
    const QByteArray c2 = item("/story/c2.html", "Road works close the main square until May");

    FakeHttpServer site;
    QVERIFY(site.isListening());
    // Served as a plain file server serves it: a day old, without
    // "Cache-Control", so a cache would take it as fresh for hours.
    auto page = [](const QByteArray &body, const QDateTime &modified) {
        return HttpResponse::html(body).withHeader("Set-Cookie", "sid=abc; Path=/").modifiedAt(modified);
    };
    site.setRoute("/news.html", page(newsPage(a1 + a2, b1, c1), QDateTime::currentDateTimeUtc().addDays(-1)));
    // From the second scan on the page has one new link in each block and one outside them.
    connect(&site, &FakeHttpServer::requestReceived, this, [&](const QByteArray &path) {
        if (path == "/news.html" && site.requestsFor(path).size() == 2)
            site.setRoute("/news.html",
                page(newsPage(a1 + a2 + a3, b1 + b2, c1 + c2), QDateTime::currentDateTimeUtc().addSecs(-1)));
    });
    site.setRoute("/hang.html",
        HttpResponse::html("<html><head><title>Hangs</title></head><body>"
                           "<script src='/never.js'></script></body></html>"));
    site.setRoute("/never.js", HttpResponse::never());

    TempInstall install;
    QVERIFY(install.isValid());
    install.addUser(1);
    QVERIFY(QDir(install.path()).mkpath(QStringLiteral("bin")));
    const QString bin = install.filePath(QStringLiteral("bin"));
    QVERIFY(kv::test::placeProgram(
        kv::test::programPath(QStringLiteral("kv_scanner")), bin + QStringLiteral("/kv_scanner")));
    QVERIFY(kv::test::placeProgram(fakeProgram, bin + QStringLiteral("/kv_selection")));

    // Page 1 never finishes loading and is scanned first; page 2 has two marked
    // blocks, the second with a fresh screenshot.
    UserDatabase db(install.databasePath());
    const QString site1 = site.url("/hang.html").toString();
    const QString site2 = site.url("/news.html").toString();
    QCOMPARE(db.exec(QStringLiteral("insert into page (id, url) values (1, ?), (2, ?)"), { site1, site2 }), QString());
    QCOMPARE(db.exec(QStringLiteral("insert into config (id, pageId, top, timer) values (1, 1, 1, 1000), "
                                    "(2, 2, 1, 4)")),
        QString());
    QCOMPARE(db.exec(QStringLiteral("insert into block (id, pageId, path, ban, image) values "
                                    "(21, 2, 'div#first;div#first', 0, ''), "
                                    "(22, 2, 'div#second;div#second', 0, 'screenshoots/22.png')")),
        QString());
    QVERIFY(QDir(install.path()).mkpath(QStringLiteral("html/screenshoots")));
    QFile screenshot(install.filePath(QStringLiteral("html/screenshoots/22.png")));
    QVERIFY(screenshot.open(QIODevice::WriteOnly));
    screenshot.close();

    QProcess scanner;
    QProcessEnvironment environment = install.environment();
    environment.insert(QStringLiteral("KV_SCANNER_TIMINGS"),
        QStringLiteral("passInterval=1500,childKill=6000,activeReply=200,pageRender=300,mailboxPoll=100"));
    QVERIFY2(install.startProgram(scanner, bin + QStringLiteral("/kv_scanner"), environment),
        qPrintable(scanner.errorString()));
    auto cleanup = qScopeGuard([&] {
        if (scanner.state() != QProcess::NotRunning) {
            scanner.kill();
            scanner.waitForFinished(5000);
        }
    });
    auto log = [&] {
        QFile file(install.filePath(QStringLiteral("Logs/scanner.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    auto output = [&] {
        QFile file(install.filePath(QStringLiteral("kv_scanner.err")));
        return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll().right(3000)) : QString();
    };

    // The hanging page is killed at the limit and page 2 is scanned next.
    QTRY_VERIFY2_WITH_TIMEOUT(
        log().contains(QLatin1String("handle 0 changes from page 1")), qPrintable(log() + output()), 30000);
    QVERIFY(log().indexOf(QLatin1String("insert for scan page 2"))
        > log().indexOf(QLatin1String("handle 0 changes from page 1")));
    QVERIFY(!QFile::exists(install.filePath(QStringLiteral("html/cookie/1.cookie"))));

    // First scan of page 2: every content link of the body, stored as read.
    const QString storyUrls = QStringLiteral("select replace(url, '%1', '') from link where pageId = 2 and showed = %2 "
                                             "order by url")
                                  .arg(site.url("").toString());
    QTRY_COMPARE_WITH_TIMEOUT(db.column(storyUrls.arg(1)),
        QStringList({ "/story/a1.html", "/story/a2.html", "/story/b1.html", "/story/c1.html" }),
        30000);
    QCOMPARE(db.column(storyUrls.arg(0)), QStringList());
    QTRY_COMPARE(db.value(QStringLiteral("select timer from config where id = 2")), QVariant(2));

    // The cookie file holds the page's cookies, for its owner only.
    QFile cookie(install.filePath(QStringLiteral("html/cookie/2.cookie")));
    QVERIFY(cookie.open(QIODevice::ReadOnly));
    QCOMPARE(cookie.readAll(), QByteArray("sid=abc;"));
    QCOMPARE(int(cookie.permissions() & 0x0777), 0x0600);
    QCOMPARE(int(QFile::permissions(install.filePath(QStringLiteral("html/cookie"))) & 0x0777), 0x0700);

    // The next scan: exactly the new links of the blocks, unread; the interval halves.
    QTRY_COMPARE_WITH_TIMEOUT(db.column(storyUrls.arg(0)), QStringList({ "/story/a3.html", "/story/b2.html" }), 30000);
    QCOMPARE(db.value(QStringLiteral("select count(*) from link where url like '%c2.html'")), QVariant(0));
    QTRY_COMPARE(db.value(QStringLiteral("select timer from config where id = 2")), QVariant(1));
    // The next pass's recount.
    QTRY_COMPARE(db.value(QStringLiteral("select changesCount from config where id = 2")), QVariant(2));
    // Three scans without changes double the interval.
    QTRY_COMPARE_WITH_TIMEOUT(db.value(QStringLiteral("select timer from config where id = 2")), QVariant(2), 40000);

    // Every scan of page 2 asked for the screenshot of its first block only.
    QFile calls(install.filePath(QStringLiteral("kv_selection.calls")));
    QVERIFY(calls.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(calls.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(!lines.isEmpty());
    for (const QString &line : lines)
        QCOMPARE(line, QStringLiteral("2 21_"));

    QProcess mailbox;
    mailbox.setProcessEnvironment(install.environment());
    mailbox.start(kv::test::programPath(QStringLiteral("kv_mailbox")),
        { QStringLiteral("send"), QStringLiteral("_KV_SCANNER_PROCESS_"), QStringLiteral("_KV_SCANNER_CLOSE_") });
    QVERIFY(mailbox.waitForFinished(10000));
    QCOMPARE(mailbox.exitCode(), 0);
    QVERIFY(scanner.waitForFinished(15000));
    QCOMPARE(scanner.exitStatus(), QProcess::NormalExit);
    QCOMPARE(scanner.exitCode(), 0);
}

// New links whose write failed are kept on disk: killed before the next good
// write, the scanner stores them after its restart although they have left
// the page, once, and the spool goes; a spool that cannot be read is logged
// and set aside and the scanner goes on.
void TestScanDriver::keepsUnstoredLinksAcrossAKill()
{
    const QByteArray left = item("/story/left.html", "A story that leaves the page before it is stored");
    const QByteArray stays = item("/story/stays.html", "A story that is still on the page later on");
    FakeHttpServer site;
    QVERIFY(site.isListening());
    site.setRoute("/spool.html",
        HttpResponse::html("<html><head><title>News</title></head><body><ul>" + left + stays + "</ul></body></html>")
            .withHeader("Cache-Control", "no-store"));

    TempInstall install;
    QVERIFY(install.isValid());
    install.addUser(1);
    UserDatabase db(install.databasePath());
    const QString page = site.url("/spool.html").toString();
    // Scanned before (no first scan), due at every start only.
    QCOMPARE(
        db.exec(QStringLiteral("insert into page (id, url, timeupdate) values (1, ?, 1000)"), { page }), QString());
    QCOMPARE(db.exec(QStringLiteral("insert into config (id, pageId, top, timer) values (1, 1, 1, 1000)")), QString());
    QCOMPARE(db.exec(QStringLiteral(
                 "create trigger hold before insert on link begin select raise(abort, 'held back'); end")),
        QString());
    const QString spool = QFileInfo(install.databasePath()).absolutePath() + QStringLiteral("/unstored-links.dat");
    const QString stored =
        QStringLiteral("select replace(url, '%1', '') from link order by url").arg(site.url("").toString());
    auto log = [&] {
        QFile file(install.filePath(QStringLiteral("Logs/scanner.log")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };

    {
        Scheduler scanner(install);
        scanner.setTimings(QStringLiteral("childKill=20000")); // time to start on a busy machine
        QVERIFY(scanner.start());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(spool), 30000);
    } // killed
    QCOMPARE(db.column(stored), QStringList());

    QCOMPARE(db.exec(QStringLiteral("drop trigger hold")), QString());
    site.setRoute("/spool.html",
        HttpResponse::html("<html><head><title>News</title></head><body><ul>" + stays + "</ul></body></html>")
            .withHeader("Cache-Control", "no-store"));
    {
        Scheduler scanner(install);
        scanner.setTimings(QStringLiteral("childKill=20000")); // time to start on a busy machine
        QVERIFY(scanner.start());
        QTRY_COMPARE_WITH_TIMEOUT(db.column(stored), QStringList({ "/story/left.html", "/story/stays.html" }), 30000);
        QTRY_VERIFY(!QFile::exists(spool));
    }

    QFile damaged(spool);
    QVERIFY(damaged.open(QIODevice::WriteOnly));
    damaged.write("\x00\x00\x00\x05not a spool");
    damaged.close();
    QCOMPARE(db.exec(QStringLiteral("update page set timeupdate = 1000")), QString());
    {
        Scheduler scanner(install);
        scanner.setTimings(QStringLiteral("childKill=20000")); // time to start on a busy machine
        QVERIFY(scanner.start());
        // The page is scanned as ever; then the scanner is closed, which
        // writes out its log.
        QTRY_VERIFY_WITH_TIMEOUT(
            db.value(QStringLiteral("select timeupdate from page where id = 1")).toUInt() > 1000, 30000);
        QVERIFY(scanner.isRunning());
        QVERIFY(scanner.close());
    }
    QVERIFY2(log().contains(QStringLiteral("unstored links file cannot be read: ") + spool), qPrintable(log()));
    QVERIFY(QFile::exists(spool + QStringLiteral(".failed")));
    QCOMPARE(db.column(stored), QStringList({ "/story/left.html", "/story/stays.html" }));
}

QTEST_GUILESS_MAIN(TestScanDriver)
#include "tst_scandriver.moc"
