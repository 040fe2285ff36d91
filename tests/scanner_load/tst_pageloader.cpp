/*
 * Runs kv_scanner as a child process in "scn" mode against a local FakeHttpServer and checks what
 * it leaves behind: the hand-off file, the requests the server saw, its log lines and its exit.
 * Each test prepares a TempInstall and adds page and config rows for a page id. It then starts the
 * child with timing overrides in KV_SCANNER_TIMINGS and waits for a normal exit with code 0 before
 * reading results. The hand-off file lies in a subfolder of the install's temp folder, under a
 * name derived from the page URL, which handoffPath rebuilds. Scenarios cover feeds, conditional
 * reloads, a resource that never answers, the close command through a shared mailbox, an
 * authenticated proxy and a missing page id.
 */
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSqlError>
#include <QTest>
#include <QTextCodec>

#include "common/mailbox.h"
#include "common/network.h"
#include "common/pagehandofffile.h"
#include "tests/support/fakehttpserver.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"

using kv::PageHandoff;
using kv::test::FakeHttpServer;
using kv::test::HttpResponse;
using kv::test::TempInstall;

// "kv_scanner scn <id>" started as the scheduler starts it, against a local server.
class TestPageLoader : public QObject
{
    Q_OBJECT

private slots:
    void handsBackThePage();
    void everyLoadAsksTheServer();
    void resourceThatNeverEndsStillWritesTheFile();
    void closeCommandEndsTheChild();
    void loadsThroughTheConfiguredProxy();
    void endsAtOnceWithoutPageId();

private:
    static void addPage(TempInstall &install, int pageId, const QString &url, const QByteArray &cookie);
    static void startChild(QProcess &child,
        const TempInstall &install,
        const QStringList &arguments,
        const QString &timings,
        QProcessEnvironment environment = QProcessEnvironment());
    static QString childOutput(const TempInstall &install);
    static QStringList logMessages(const TempInstall &install);
    static QString handoffPath(const QString &tempFolder, const QString &url);
};

// Creates user 1 first when the install has no database yet. It then stores the page row and its
// config row, with top set to 1 and the stored cookie as Latin-1 text.
void TestPageLoader::addPage(TempInstall &install, int pageId, const QString &url, const QByteArray &cookie)
{
    if (install.databasePath().isEmpty())
        install.addUser(1);
    kv::test::SqlConnection db(install.databasePath());
    QVERIFY2(db.isOpen(), qPrintable(db.db().lastError().text()));
    QString error = db.exec(QStringLiteral("insert into page (id, url) values (?, ?)"), { pageId, url });
    QVERIFY2(error.isEmpty(), qPrintable(error));
    error = db.exec(QStringLiteral("insert into config (pageId, top, cookie) values (?, 1, ?)"),
        { pageId, QString::fromLatin1(cookie) });
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

// An empty environment means the install's own. closeCommandEndsTheChild passes the system
// environment instead, which changes where the child keeps its temporary files.
void TestPageLoader::startChild(QProcess &child,
    const TempInstall &install,
    const QStringList &arguments,
    const QString &timings,
    QProcessEnvironment environment)
{
    if (environment.isEmpty())
        environment = install.environment();
    // Holds comma-separated name=value overrides; resourceThatNeverEndsStillWritesTheFile shows
    // documentLoading=2000 lasting at least 2000 ms. endsAtOnceWithoutPageId passes an empty
    // string.
    environment.insert(QStringLiteral("KV_SCANNER_TIMINGS"), timings);
    child.setProcessEnvironment(environment);
    child.setWorkingDirectory(install.path());
    // Standard output is discarded; standard error goes to child.err, whose tail childOutput
    // attaches to failure messages.
    child.setStandardOutputFile(QProcess::nullDevice());
    child.setStandardErrorFile(install.filePath(QStringLiteral("child.err")));
    // The child gets "scn" followed by the test's arguments.
    child.start(kv::test::programPath(QStringLiteral("kv_scanner")), QStringList(QStringLiteral("scn")) + arguments);
    QVERIFY2(child.waitForStarted(10000), qPrintable(child.errorString()));
}

// Keeps the last 4000 bytes; a file that cannot be opened reads as empty.
QString TestPageLoader::childOutput(const TempInstall &install)
{
    QFile file(install.filePath(QStringLiteral("child.err")));
    file.open(QIODevice::ReadOnly);
    return QString::fromLocal8Bit(file.readAll().right(4000));
}

// Each message is what follows the first tab, colon and space on its line. Lines without that
// separator give nothing, and so does a missing log.
QStringList TestPageLoader::logMessages(const TempInstall &install)
{
    QFile file(install.filePath(QStringLiteral("Logs/webpage.log")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList messages;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const int at = line.indexOf("\t: ");
        if (at >= 0)
            messages << QString::fromLocal8Bit(line.mid(at + 3));
    }
    return messages;
}

QString TestPageLoader::handoffPath(const QString &tempFolder, const QString &url)
{
    return tempFolder + QStringLiteral("/KorvelTemp/") + kv::PageHandoffFile::fileName(url);
}

// Waits up to ms for the child to end, then requires a normal exit with code 0; both checks print
// the tail of child.err on failure. The do-while makes the macro a single statement.
#define WAIT_FOR_CHILD(child, install, ms)                                                                             \
    do {                                                                                                               \
        QTRY_VERIFY2_WITH_TIMEOUT((child).state() == QProcess::NotRunning, qPrintable(childOutput(install)), ms);      \
        QVERIFY2((child).exitStatus() == QProcess::NormalExit && (child).exitCode() == 0,                              \
            qPrintable(childOutput(install)));                                                                         \
    } while (false)

void TestPageLoader::handsBackThePage()
{
    FakeHttpServer server;
    QVERIFY(server.isListening());
    auto feedLink = [](const char *href) -> QByteArray {
        return "<link rel='alternate' type='application/rss+xml' href='" + QByteArray(href) + "'>";
    };
    // The page links four feeds: /feeds/a.xml as an absolute path, b.xml relative to /site/,
    // /feeds/old.xml which redirects, and /feeds/missing.xml, which has no route.
    const QByteArray page = "<html><head><title>" + QStringLiteral("Новости сайта").toUtf8() + "</title>"
        + feedLink("/feeds/a.xml") + feedLink("b.xml") + feedLink("/feeds/old.xml") + feedLink("/feeds/missing.xml")
        + "</head><body><a href='/x'><span><b>" + QStringLiteral("Первая").toUtf8() + "</b></span></a></body></html>";
    server.setRoute("/site/news.html", HttpResponse::html(page).withHeader("Set-Cookie", "c=3; Path=/"));
    server.setRoute("/feeds/a.xml", HttpResponse::content("text/xml", "<rss>a</rss>"));
    // Served as windows-1251 with the charset named; the hand-off must hold the decoded text in
    // the local encoding.
    server.setRoute("/site/b.xml",
        HttpResponse::content("text/xml; charset=windows-1251",
            QTextCodec::codecForName("windows-1251")->fromUnicode(QStringLiteral("<rss>Лента</rss>"))));
    // The relative target moved.xml exists only at /site/moved.xml, so the redirect has to be
    // resolved against the page's folder, not against /feeds/. The log line below expects that
    // URL.
    server.setRoute("/feeds/old.xml", HttpResponse::redirect(302, "moved.xml"));
    server.setRoute("/site/moved.xml", HttpResponse::content("text/xml", "<rss>moved</rss>"));

    TempInstall install;
    QVERIFY(install.isValid());
    const QString url = server.url("/site/news.html").toString();
    addPage(install, 17, url, "a=1;b=2");

    // As a release build runs: debug output stays out of the terminal.
    QProcessEnvironment environment = install.environment();
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("kv.log.echo.debug=false"));
    QProcess child;
    // Only the first argument is a page id; the extra one must not disturb the run.
    startChild(child,
        install,
        { QStringLiteral("17"), QStringLiteral("ignored") },
        "activeReply=200,pageRender=300",
        environment);
    WAIT_FOR_CHILD(child, install, 30000);

    // The raw map: exactly the five entries.
    QFile file(handoffPath(install.tempPath(), url));
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    QDataStream stream(&file);
    stream.setVersion(QDataStream::Qt_4_8);
    QVariantMap map;
    stream >> map;
    QCOMPARE(stream.status(), QDataStream::Ok);
    // QMap returns its keys sorted, and five keys mean that a loaded page writes no failure entry.
    QCOMPARE(map.keys(), QStringList({ "baseUrl", "content", "cookie", "rss", "title" }));

    PageHandoff handoff;
    QVERIFY(kv::PageHandoffFile::read(file.fileName(), &handoff));
    QCOMPARE(handoff.baseUrl, url.toLocal8Bit());
    QCOMPARE(handoff.title, QStringLiteral("Новости сайта").toLocal8Bit());
    // kv-fs= and kv-cl= are not in the served HTML, so their presence shows that the child added
    // them to the rendered content.
    QVERIFY2(handoff.content.contains("kv-fs=") && handoff.content.contains("kv-cl="), handoff.content.constData());
    QVERIFY(handoff.content.contains(QStringLiteral("Первая").toLocal8Bit()));

    // Stored cookies go out; the jar's cookies come back, the site's own included.
    const auto pageRequests = server.requestsFor("/site/news.html");
    QCOMPARE(pageRequests.size(), 1);
    const QByteArray sent = pageRequests.first().header("Cookie");
    QVERIFY2(sent.contains("a=1") && sent.contains("b=2"), sent.constData());
    // The site's c=3 joins the stored a=1 and b=2 in the returned cookie string.
    QCOMPARE(handoff.cookie, QByteArray("a=1;b=2;c=3;"));

    // Two feeds, the one behind a redirect relative to the page, none for the 404.
    QList<QByteArray> rss = handoff.rss;
    // Feeds can arrive in any order, so the list is sorted before it is compared with an expected
    // list written in sorted order.
    std::sort(rss.begin(), rss.end());
    QCOMPARE(rss,
        QList<QByteArray>({ "<rss>a</rss>", "<rss>moved</rss>", QStringLiteral("<rss>Лента</rss>").toLocal8Bit() }));

    const QByteArray identity = kv::Network::userAgent();
    QCOMPARE(pageRequests.first().header("User-Agent"), identity);
    const auto feedRequests = server.requestsFor("/feeds/a.xml");
    QCOMPARE(feedRequests.size(), 1);
    QCOMPARE(feedRequests.first().header("User-Agent"), identity);
    // Feed requests carry the identity but no Accept header, like the scanner build's requests in
    // the network tests.
    QVERIFY(!feedRequests.first().hasHeader("Accept"));

    // The server's address without a path, used to build the absolute feed URLs that the log lines
    // name.
    const QString origin = server.url("").toString();
    const QStringList messages = logMessages(install);
    for (const QString &expected : {
             QStringLiteral("========================"),
             QStringLiteral("init webpage application"),
             QStringLiteral("close signal attached = 0"),
             QStringLiteral("start load page with url %1").arg(url),
             QStringLiteral("begin load rss"),
             QStringLiteral("encoding windows-1251 for rss is detected"),
             QStringLiteral("rss status 302"),
             QStringLiteral("redirect rss with url %1/site/moved.xml").arg(origin),
             QStringLiteral("error loading for rss with url %1/feeds/missing.xml").arg(origin),
             QStringLiteral("end load rss"),
         })
        QVERIFY2(
            messages.contains(expected), qPrintable(expected + QStringLiteral("\nnot in:\n") + messages.join('\n')));
    // The page's address, which the loader prints as debug output, went to its
    // log alone: nothing of the load reached the terminal.
    QVERIFY2(messages.contains(QStringLiteral("QUrl(\"%1\")").arg(url)), qPrintable(messages.join('\n')));
    // The URL is absent from child.err, so the logging rule kept debug output off the terminal.
    QVERIFY2(!childOutput(install).contains(url), qPrintable(childOutput(install)));
}

// A page and a feed served as a plain file server serves them (a day old, no
// "Cache-Control") were taken from the disk cache for hours: changes made
// meanwhile were never seen. Every load asks the server; what the cache holds
// makes it a conditional request, and a 304 still hands back the whole page.
void TestPageLoader::everyLoadAsksTheServer()
{
    FakeHttpServer server;
    QVERIFY(server.isListening());
    // Both routes carry a Last-Modified one day back and no Cache-Control.
    const QDateTime dayOld = QDateTime::currentDateTimeUtc().addDays(-1);
    auto page = [](const QByteArray &story) {
        return HttpResponse::html("<html><head><title>News</title>"
                                  "<link rel='alternate' type='application/rss+xml' href='/feed.xml'></head>"
                                  "<body><a href='/"
            + story + "'>" + story + "</a></body></html>");
    };
    server.setRoute("/news.html", page("first-story").modifiedAt(dayOld));
    server.setRoute("/feed.xml", HttpResponse::content("text/xml", "<rss>first</rss>").modifiedAt(dayOld));

    TempInstall install;
    QVERIFY(install.isValid());
    const QString url = server.url("/news.html").toString();
    addPage(install, 4, url, QByteArray());
    // Removes the previous hand-off file first, so a stale file cannot satisfy the read. QVERIFY
    // inside the lambda returns only from the lambda, which is why each call is followed by a
    // currentTestFailed check.
    auto load = [&](PageHandoff *handoff) {
        QFile::remove(handoffPath(install.tempPath(), url));
        QProcess child;
        startChild(child, install, { QStringLiteral("4") }, "activeReply=200,pageRender=300");
        WAIT_FOR_CHILD(child, install, 30000);
        QVERIFY(kv::PageHandoffFile::read(handoffPath(install.tempPath(), url), handoff));
    };

    PageHandoff first;
    load(&first);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(first.content.contains("first-story"), first.content.constData());
    QCOMPARE(first.rss, QList<QByteArray>({ "<rss>first</rss>" }));

    // Unchanged: both are asked for what the cache holds, and the 304s give the
    // cached page and feed back whole.
    PageHandoff unchanged;
    load(&unchanged);
    if (QTest::currentTestFailed())
        return;
    for (const QByteArray &path : { QByteArrayLiteral("/news.html"), QByteArrayLiteral("/feed.xml") }) {
        const auto requests = server.requestsFor(path);
        // Two requests each so far, and the second carries If-Modified-Since taken from the cached
        // copy.
        QCOMPARE(requests.size(), 2);
        QVERIFY2(requests.last().hasHeader("If-Modified-Since"), path.constData());
    }
    QVERIFY2(unchanged.content.contains("first-story"), unchanged.content.constData());
    QCOMPARE(unchanged.rss, first.rss);

    // Changed a minute ago: the next load has the new page and feed.
    const QDateTime changedAt = QDateTime::currentDateTimeUtc().addSecs(-60);
    server.setRoute("/news.html", page("second-story").modifiedAt(changedAt));
    server.setRoute("/feed.xml", HttpResponse::content("text/xml", "<rss>second</rss>").modifiedAt(changedAt));
    PageHandoff changed;
    load(&changed);
    if (QTest::currentTestFailed())
        return;
    // A third request for each path: exactly one per load.
    QCOMPARE(server.requestsFor("/news.html").size(), 3);
    QCOMPARE(server.requestsFor("/feed.xml").size(), 3);
    QVERIFY2(changed.content.contains("second-story"), changed.content.constData());
    QCOMPARE(changed.rss, QList<QByteArray>({ "<rss>second</rss>" }));
}

void TestPageLoader::resourceThatNeverEndsStillWritesTheFile()
{
    FakeHttpServer server;
    server.setRoute("/hang.html",
        HttpResponse::html("<html><head><title>Hanging</title></head><body><a href='/a'>a</a>"
                           "<script src='/never.js'></script></body></html>"));
    // never() leaves /never.js unanswered, which keeps the document's load open.
    server.setRoute("/never.js", HttpResponse::never());
    TempInstall install;
    const QString url = server.url("/hang.html").toString();
    addPage(install, 3, url, QByteArray());

    QProcess child;
    QElapsedTimer clock;
    clock.start();
    // documentLoading=2000 shortens the load limit, so the child gives up on never.js and still
    // writes the file.
    startChild(child, install, { QStringLiteral("3") }, "documentLoading=2000,pageRender=300,frameWait=700");
    WAIT_FOR_CHILD(child, install, 30000);
    QVERIFY2(clock.elapsed() >= 2000, qPrintable(QString::number(clock.elapsed()))); // the shortened limit

    PageHandoff handoff;
    QVERIFY(kv::PageHandoffFile::read(handoffPath(install.tempPath(), url), &handoff));
    QCOMPARE(handoff.title, QByteArray("Hanging"));
    QVERIFY(handoff.content.contains("kv-fs="));
    QVERIFY(handoff.rss.isEmpty());
    // No cookie was stored and the site sets none, so the cookie entry is empty.
    QCOMPARE(handoff.cookie, QByteArray());
}

void TestPageLoader::closeCommandEndsTheChild()
{
    FakeHttpServer server;
    server.setRoute("/hang.html", HttpResponse::html("<html><body><script src='/never.js'></script></body></html>"));
    server.setRoute("/never.js", HttpResponse::never());
    TempInstall install;
    const QString url = server.url("/hang.html").toString();
    addPage(install, 5, url, QByteArray());

    // The child shares this process's temporary folder, where the segment's key lives.
    kv::Mailbox scheduler(QStringLiteral("_KV_SCANNER_PROCESS_"));
    // The mailbox is created under the name the child looks for, with size 1024, before the child
    // starts.
    QVERIFY2(scheduler.create(1024), qPrintable(scheduler.errorString()));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The system environment replaces the install's here, so TMPDIR passes this process's temp
    // folder on to the child.
    environment.insert(QStringLiteral("TMPDIR"), QDir::tempPath());

    // The page's own end lies far beyond the wait below: the child can end
    // only on the command, and then writes no hand-off file.
    QProcess child;
    startChild(child, install, { QStringLiteral("5") }, "mailboxPoll=100,documentLoading=600000", environment);
    // Waiting until /never.js is requested shows that the child is mid-load when the command
    // arrives.
    QTRY_VERIFY_WITH_TIMEOUT(!server.requestsFor("/never.js").isEmpty(), 20000);
    QCOMPARE(child.state(), QProcess::Running);

    // With mailboxPoll=100 the child checks the mailbox often; this message tells it to close.
    QVERIFY(scheduler.writeMessage("_KV_SCANNER_CLOSE_"));
    WAIT_FOR_CHILD(child, install, 60000);
    // The log now says close signal attached = 1, where handsBackThePage's run says 0.
    QVERIFY(logMessages(install).contains(QStringLiteral("close signal attached = 1")));
    // The child's temp folder is QDir::tempPath() here, and no hand-off file was written there.
    QVERIFY(!QFile::exists(handoffPath(QDir::tempPath(), url)));
}

// A .invalid host never resolves, so the page can only come through the proxy.
void TestPageLoader::loadsThroughTheConfiguredProxy()
{
    // The proxy answers for a site that exists nowhere else; it wants a login.
    FakeHttpServer proxy;
    proxy.requireProxyAuthorization("ann", "s3cret");
    proxy.setRoute("/proxied.html", HttpResponse::html("<html><title>Through the proxy</title></html>"));

    TempInstall install;
    const QString url = QStringLiteral("http://korvel-site.invalid/proxied.html");
    addPage(install, 9, url, QByteArray());
    install.setSetting(QStringLiteral("network/useProxy"), true);
    install.setSetting(QStringLiteral("network/proxyHost"), QStringLiteral("127.0.0.1"));
    install.setSetting(QStringLiteral("network/proxyPort"), proxy.port());
    install.setSetting(QStringLiteral("network/proxyUser"), QStringLiteral("ann"));
    install.setSetting(QStringLiteral("network/proxyPassword"), QStringLiteral("s3cret"));

    QProcess child;
    startChild(child, install, { QStringLiteral("9") }, "activeReply=200,pageRender=300");
    WAIT_FOR_CHILD(child, install, 30000);

    PageHandoff handoff;
    QVERIFY(kv::PageHandoffFile::read(handoffPath(install.tempPath(), url), &handoff));
    QCOMPARE(handoff.title, QByteArray("Through the proxy"));
    bool authorized = false;
    for (const auto &request : proxy.requestsFor("/proxied.html")) {
        // Through an HTTP proxy the request target is the full URL, not just the path.
        QCOMPARE(request.target, url.toLatin1());
        // One request with the right Basic credentials, the Base64 of user:password, is enough;
        // others may lack the header.
        authorized =
            authorized || request.header("Proxy-Authorization") == "Basic " + QByteArray("ann:s3cret").toBase64();
    }
    QVERIFY(authorized);
}

void TestPageLoader::endsAtOnceWithoutPageId()
{
    TempInstall install;
    QProcess child;
    // No arguments follow "scn" and there are no timings, yet the child must still exit normally
    // with code 0.
    startChild(child, install, {}, QString());
    WAIT_FOR_CHILD(child, install, 10000);
    QVERIFY(logMessages(install).contains(QStringLiteral("no page id given")));
    // No .dat file appears in the temp subfolder, so nothing was handed off.
    const QStringList files = QDir(install.tempPath() + QStringLiteral("/KorvelTemp"))
                                  .entryList(QStringList(QStringLiteral("*.dat")), QDir::Files);
    QVERIFY(files.isEmpty());
}

QTEST_GUILESS_MAIN(TestPageLoader)
#include "tst_pageloader.moc"
