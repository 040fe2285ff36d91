/*
 * Loads pages through WebPage in-process against a FakeHttpServer and checks what the page holds
 * once its finished signal fires. The checks cover the kv-* style attributes that markStyles
 * stamps on links and their content, the feed documents fetched from announced link tags and
 * returned by rss(), the user agent sent with every request, and how the ScannerTimings limits end
 * loads that hang, arrive late or fail. Each test builds its own server and page, loads a request
 * made by kv::Network and waits on a QSignalSpy. It then inspects the page, the server's recorded
 * requests and the lines newly written to Logs/webpage.log. initTestCase has to run first, because
 * the log path is relative to the working directory it sets.
 */
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCodec>
#include <QWebElement>

#include "common/logwriter.h"
#include "common/network.h"
#include "scanner/webpage.h"
#include "tests/support/fakehttpserver.h"

using kv::scanner::ScannerTimings;
using kv::scanner::WebPage;
using kv::test::FakeHttpServer;
using kv::test::HttpResponse;

// In-process loads of the page-loading child's web page against a local server.
class TestWebPage : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before every other slot; newLogLines and the log checks depend on the working
    // directory it chooses.
    void initTestCase();

    void marksStylesOfLinksAndTheirContent();
    void downloadsAnnouncedFeeds_data();
    void downloadsAnnouncedFeeds();
    void sendsTheBrowserIdentity();
    void resourceThatNeverEndsStopsAtTheLimit();
    void frameEndingDuringTheWaitStillFinishes();
    void failedFrameStillFinishes();

private:
    // Shortens activeReply and pageRender so that loads end quickly; every other ScannerTimings
    // field keeps its default unless a test overrides it.
    static ScannerTimings quickTimings();
    // Returns only the messages appended to webpage.log since the previous call, so each test sees
    // just its own load.
    QStringList newLogLines();

    // The temporary working folder for the whole run; QTemporaryDir removes it when the test
    // object is destroyed.
    QTemporaryDir m_folder;
    // Byte offset into webpage.log that newLogLines has already consumed; starting at 0 makes the
    // first call return everything written so far.
    qint64 m_logRead = 0;
};

void TestWebPage::initTestCase()
{
    // The log folder "Logs" is made in the working directory.
    QVERIFY(m_folder.isValid());
    // The log is written to a relative path, so if this move failed, newLogLines would open
    // nothing and return an empty list.
    QVERIFY(QDir::setCurrent(m_folder.path()));
}

ScannerTimings TestWebPage::quickTimings()
{
    ScannerTimings timings;
    timings.activeReply = 100;
    // pageRender counts milliseconds, as resourceThatNeverEndsStopsAtTheLimit compares it with
    // QElapsedTimer's elapsed time.
    timings.pageRender = 200;
    return timings;
}

QStringList TestWebPage::newLogLines()
{
    // Flushing first makes lines still buffered by LogWriter reach the file before it is read.
    kv::LogWriter::instance()->flushAll();
    QFile file(QStringLiteral("Logs/webpage.log"));
    // If the log does not exist yet, the result is an empty list and m_logRead stays unchanged.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Skips what earlier calls returned; for example, after a first call read 120 bytes, the next
    // call starts at offset 120.
    file.seek(m_logRead);
    const QByteArray bytes = file.readAll();
    m_logRead += bytes.size();
    QStringList messages;
    for (const QByteArray &line : bytes.split('\n')) {
        // Each log line carries a prefix ending in tab, colon and space, and the message is the
        // text after those three characters: "...\t: begin load rss" gives "begin load rss".
        // Pieces without the marker, such as the empty piece after the final newline, are dropped.
        const int at = line.indexOf("\t: ");
        if (at >= 0)
            messages << QString::fromLocal8Bit(line.mid(at + 3));
    }
    return messages;
}

void TestWebPage::marksStylesOfLinksAndTheirContent()
{
    FakeHttpServer server;
    server.setRoute("/marks.html",
        HttpResponse::html("<html><body style='font-family: Arial'>"
                           "<a id='x' href='/one' style='font-size: 17px; font-weight: bold; color: #ff0000'>"
                           "<span style='font-size: 12px'><b>x</b></span></a>"
                           "<a id='plain' href='/two'>plain</a></body></html>"));
    // The 15-second wait is the upper bound for a load; finished normally comes much sooner with
    // the quick timings.
    WebPage page(quickTimings());
    QSignalSpy finished(&page, &WebPage::finished);
    page.load(kv::Network::instance()->makeRequest(server.url("/marks.html")));
    QVERIFY(finished.wait(15000));

    // markStyles returns the marked HTML as text and also stamps the kv-* attributes onto the live
    // DOM, which documentElement reads back below.
    const QString html = page.markStyles();
    QVERIFY2(html.contains(QStringLiteral("kv-fs=\"17\"")), qPrintable(html));

    const QWebElement root = page.documentElement();
    const QWebElement anchor = root.findFirst(QStringLiteral("#x"));
    QCOMPARE(anchor.attribute(QStringLiteral("kv-fs")), QStringLiteral("17"));
    // The weight can come back either as the keyword or as its numeric form, so both are accepted.
    QVERIFY(QStringList({ QStringLiteral("bold"), QStringLiteral("700") })
                .contains(anchor.attribute(QStringLiteral("kv-fw"))));
    QVERIFY(anchor.attribute(QStringLiteral("kv-ff")).contains(QStringLiteral("Arial")));
    // The colour is reported in computed form: the inline #ff0000 becomes rgb(255, 0, 0).
    QCOMPARE(anchor.attribute(QStringLiteral("kv-cl")), QStringLiteral("rgb(255, 0, 0)"));

    // The elements inside a link get size, weight and family, never a colour.
    for (const QString &selector : { QStringLiteral("#x span"), QStringLiteral("#x b") }) {
        const QWebElement inner = root.findFirst(selector);
        QVERIFY2(inner.hasAttribute(QStringLiteral("kv-fs")), qPrintable(selector));
        QVERIFY(inner.hasAttribute(QStringLiteral("kv-fw")));
        QVERIFY(inner.hasAttribute(QStringLiteral("kv-ff")));
        QVERIFY(!inner.hasAttribute(QStringLiteral("kv-cl")));
        // The inner elements carry their own 12px, not the 17px of the enclosing link.
        QCOMPARE(inner.attribute(QStringLiteral("kv-fs")), QStringLiteral("12"));
    }
    // The page's default font size is 14.
    QCOMPARE(root.findFirst(QStringLiteral("#plain")).attribute(QStringLiteral("kv-fs")), QStringLiteral("14"));
}

void TestWebPage::downloadsAnnouncedFeeds_data()
{
    QTest::addColumn<QByteArray>("links");
    QTest::addColumn<QStringList>("expected"); // documents, in any order
    QTest::addColumn<QStringList>("logLines"); // each must appear ("%1" is the server)
    // Server paths that the page must never request during the load.
    QTest::addColumn<QByteArrayList>("unrequested");

    // Log messages that bracket the feed downloads; a row that expects no downloads leaves them
    // out of its expected log lines.
    const QString begin = QStringLiteral("begin load rss");
    const QString end = QStringLiteral("end load rss");
    // Builds one link tag, with defaults that make a standard RSS announcement: feed("x.xml")
    // gives "<link rel='alternate' type='application/rss+xml' href='x.xml'>".
    auto feed =
        [](const char *href, const char *rel = "alternate", const char *type = "application/rss+xml") -> QByteArray {
        return "<link rel='" + QByteArray(rel) + "' type='" + QByteArray(type) + "' href='" + QByteArray(href) + "'>";
    };

    // With no link tags there are no documents, and the test body also checks that no feed
    // download began.
    QTest::addRow("no feed") << QByteArray() << QStringList() << QStringList() << QByteArrayList();
    // "feed-b.xml" is relative to /sub/page.html and so resolves to /sub/feed-b.xml, which serves
    // "feed b"; the root-relative href reaches /feed-a.xml.
    QTest::addRow("two feeds, root-relative and relative")
        << QByteArray(feed("/feed-a.xml") + feed("feed-b.xml")) << QStringList({ "feed a", "feed b" })
        << QStringList({ begin, end }) << QByteArrayList();
    // A feed announced twice yields two documents, one for each announcement.
    QTest::addRow("same feed twice") << QByteArray(feed("/feed-a.xml") + feed("/feed-a.xml"))
                                     << QStringList({ "feed a", "feed a" }) << QStringList() << QByteArrayList();
    // The target of a redirect is resolved against the page, not the feed.
    QTest::addRow("302 with relative location")
        << feed("/feeds/old.xml") << QStringList({ "moved feed" })
        << QStringList({ "rss status 302", "redirect rss with url %1/sub/moved.xml", end })
        << QByteArrayList({ "/feeds/moved.xml" });
    // A 404 yields no document; the logged error names the full address, and the test body allows
    // that line at most once.
    QTest::addRow("404") << feed("/missing.xml") << QStringList()
                         << QStringList({ "error loading for rss with url %1/missing.xml", end }) << QByteArrayList();
    // The charset here comes from the Content-Type header, and the expected document is the
    // Unicode text after decoding.
    QTest::addRow("windows-1251") << feed("/cp1251.xml") << QStringList({ QStringLiteral("<rss>Новости</rss>") })
                                  << QStringList({ "start detect encoding for rss with 18",
                                         "encoding windows-1251 for rss is detected" })
                                  << QByteArrayList();
    // Without a charset in the header the XML declaration names it.
    QTest::addRow("windows-1251 named in the XML declaration")
        << feed("/declared.xml")
        << QStringList({ QStringLiteral("<?xml version=\"1.0\" encoding=\"windows-1251\"?><rss>Новости дня</rss>") })
        << QStringList({ "encoding windows-1251 for rss is detected" }) << QByteArrayList();
    // A quoted charset names no codec: the bytes stay as they came.
    QTest::addRow("quoted charset") << feed("/quoted.xml") << QStringList({ QStringLiteral("<rss>\x01</rss>") })
                                    << QStringList({ "encoding \"windows-1251\" for rss is detected" })
                                    << QByteArrayList();
    // Both attributes are compared exactly: "Alternate" with a capital letter, and an Atom type,
    // are not taken as RSS feeds, so none of their possible resolutions may be fetched.
    QTest::addRow("rel and type compared exactly")
        << QByteArray(feed("/feed-a.xml", "Alternate") + feed("/feed-b.xml", "alternate", "application/atom+xml"))
        << QStringList() << QStringList() << QByteArrayList({ "/feed-a.xml", "/sub/feed-b.xml", "/feed-b.xml" });
    // An address that is not http(s) is logged as skipped and produces no document.
    QTest::addRow("only web addresses") << feed("file:///etc/hostname") << QStringList()
                                        << QStringList({ "skip rss with url file:///etc/hostname" })
                                        << QByteArrayList();
}

void TestWebPage::downloadsAnnouncedFeeds()
{
    QFETCH(QByteArray, links);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, logLines);
    QFETCH(QByteArrayList, unrequested);

    FakeHttpServer server;
    // The page sits under /sub/, so relative hrefs resolve into that folder while root-relative
    // ones do not.
    server.setRoute("/sub/page.html", HttpResponse::html("<html><head>" + links + "</head><body>page</body></html>"));
    server.setRoute("/feed-a.xml", HttpResponse::content("text/xml", "feed a"));
    server.setRoute("/sub/feed-b.xml", HttpResponse::content("text/xml", "feed b"));
    server.setRoute("/feeds/old.xml", HttpResponse::redirect(302, "moved.xml"));
    server.setRoute("/sub/moved.xml", HttpResponse::content("text/xml", "moved feed"));
    // This address serves a distinct body, so a redirect resolved against the feed's folder would
    // show up as "wrong feed" as well as a recorded request.
    server.setRoute("/feeds/moved.xml", HttpResponse::content("text/xml", "wrong feed"));
    QTextCodec *cp1251 = QTextCodec::codecForName("windows-1251");
    // The test stops here when the platform has no windows-1251 codec, since the next routes
    // cannot be built without it.
    QVERIFY(cp1251);
    server.setRoute("/cp1251.xml",
        HttpResponse::content(
            "text/xml; charset=windows-1251", cp1251->fromUnicode(QStringLiteral("<rss>Новости</rss>"))));
    server.setRoute("/declared.xml",
        HttpResponse::content("application/rss+xml",
            cp1251->fromUnicode(
                QStringLiteral("<?xml version=\"1.0\" encoding=\"windows-1251\"?><rss>Новости дня</rss>"))));
    server.setRoute("/quoted.xml", HttpResponse::content("text/xml; charset=\"windows-1251\"", "<rss>\x01</rss>"));
    // Discards the log lines of earlier rows so the checks below see only this load.
    newLogLines();

    WebPage page(quickTimings());
    QSignalSpy finished(&page, &WebPage::finished);
    page.load(kv::Network::instance()->makeRequest(server.url("/sub/page.html")));
    QVERIFY(finished.wait(15000));

    QStringList documents;
    // Feeds may finish in any order, so the documents are converted with the local 8-bit codec and
    // both lists are sorted before comparing.
    for (const QVariant &document : page.rss())
        documents << QString::fromLocal8Bit(document.toByteArray());
    documents.sort();
    expected.sort();
    QCOMPARE(documents, expected);

    // The server's base address, which is substituted into the log lines that contain %1.
    const QString origin = server.url("").toString();
    const QStringList lines = newLogLines();
    for (const QString &line : logLines)
        QVERIFY2(lines.contains(line.contains(QLatin1String("%1")) ? line.arg(origin) : line),
            qPrintable(line + QStringLiteral("\nnot in:\n") + lines.join('\n')));
    if (links.isEmpty())
        QVERIFY(!lines.contains(QStringLiteral("begin load rss")));
    for (const QByteArray &path : unrequested)
        QVERIFY2(server.requestsFor(path).isEmpty(), path.constData());
    // The 404 was handled once.
    QVERIFY(lines.count(QStringLiteral("error loading for rss with url %1/missing.xml").arg(origin)) <= 1);
    // finished fires exactly once, however many feeds were fetched, redirected or failed.
    QCOMPARE(finished.count(), 1);
}

void TestWebPage::sendsTheBrowserIdentity()
{
    FakeHttpServer server;
    // The inline script copies navigator.userAgent into the title, so the title shows the identity
    // the engine reports to JavaScript.
    server.setRoute("/page.html",
        HttpResponse::html("<html><head><link rel='alternate' type='application/rss+xml' href='/f.xml'>"
                           "<script src='/s.js'></script></head><body>"
                           "<script>document.title = navigator.userAgent;</script></body></html>"));
    server.setRoute("/s.js", HttpResponse::content("text/javascript", "var x = 1;"));
    server.setRoute("/f.xml", HttpResponse::content("text/xml", "<rss/>"));
    WebPage page(quickTimings());
    QSignalSpy finished(&page, &WebPage::finished);
    page.load(kv::Network::instance()->makeRequest(server.url("/page.html")));
    QVERIFY(finished.wait(15000));

    const QByteArray identity = kv::Network::userAgent();
    // The JavaScript identity must equal the User-Agent that kv::Network gives.
    QCOMPARE(page.title().toLatin1(), identity);
    // The page, its script and its feed are each requested exactly once, and each request carries
    // the same User-Agent header.
    for (const QByteArray &path : { QByteArray("/page.html"), QByteArray("/s.js"), QByteArray("/f.xml") }) {
        const auto requests = server.requestsFor(path);
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().header("User-Agent"), identity);
    }
    // kv_scanner's requests carry no "Accept" of their own.
    QVERIFY(!server.requestsFor("/f.xml").first().hasHeader("Accept"));
}

void TestWebPage::resourceThatNeverEndsStopsAtTheLimit()
{
    FakeHttpServer server;
    server.setRoute("/slow.html",
        HttpResponse::html("<html><head><title>Slow</title></head><body><p id='first'>before</p>"
                           "<script src='/never.js'></script><p>after</p></body></html>"));
    // The paragraph after this script depends on a resource whose response never completes.
    server.setRoute("/never.js", HttpResponse::never());

    ScannerTimings timings = quickTimings();
    // With these values the load is given up at 1500 ms, and frameWait allows a further 500 ms.
    timings.documentLoading = 1500;
    timings.frameWait = 500;
    WebPage page(timings);
    QSignalSpy finished(&page, &WebPage::finished);
    QElapsedTimer clock;
    clock.start();
    page.load(kv::Network::instance()->makeRequest(server.url("/slow.html")));
    QVERIFY(finished.wait(15000));
    // Finishing cannot come earlier than documentLoading plus pageRender: 1500 + 200 = 1700 ms at
    // least.
    QVERIFY2(
        clock.elapsed() >= timings.documentLoading + timings.pageRender, qPrintable(QString::number(clock.elapsed())));
    // Content that was parsed before the hanging script still reaches the page: its title and the
    // first paragraph.
    QCOMPARE(page.title(), QStringLiteral("Slow"));
    QVERIFY(page.markStyles().contains(QStringLiteral("before")));
}

void TestWebPage::frameEndingDuringTheWaitStillFinishes()
{
    // The page's script comes after the load has been given up but before the
    // wait for the frame is over: the frame then ends well, and the page must
    // still look for its feeds and finish instead of waiting to be killed.
    FakeHttpServer server;
    server.setRoute("/late.html",
        HttpResponse::html("<html><head><script src='/late.js'></script>"
                           "<link rel='alternate' type='application/rss+xml' href='/f.xml'></head>"
                           "<body>late</body></html>"));
    // The script's 1500 ms delay falls after the 700 ms documentLoading limit but inside the 3000
    // ms frameWait.
    server.setRoute("/late.js", HttpResponse::content("text/javascript", "var y = 2;").delayedBy(1500));
    server.setRoute("/f.xml", HttpResponse::content("text/xml", "<rss>late</rss>"));

    ScannerTimings timings = quickTimings();
    timings.documentLoading = 700;
    timings.frameWait = 3000;
    WebPage page(timings);
    QSignalSpy finished(&page, &WebPage::finished);
    page.load(kv::Network::instance()->makeRequest(server.url("/late.html")));
    QVERIFY(finished.wait(15000));
    // The feed announced after the late script is still fetched, so rss() holds exactly its one
    // document.
    QCOMPARE(page.rss(), QVariantList({ QByteArray("<rss>late</rss>") }));
}

void TestWebPage::failedFrameStillFinishes()
{
    // Nothing listens on the port of a server that is gone.
    QUrl gone;
    {
        // The server is destroyed at the end of this scope, so the load below meets a port on
        // which nothing listens.
        FakeHttpServer server;
        gone = server.url("/page.html");
    }
    WebPage page(quickTimings());
    QSignalSpy finished(&page, &WebPage::finished);
    page.load(kv::Network::instance()->makeRequest(gone));
    QVERIFY(finished.wait(15000));
    // A frame that fails to load yields no feed documents.
    QVERIFY(page.rss().isEmpty());
    page.markStyles(); // the frame's document, however empty, can still be marked
    // The start of the load is still logged with the unreachable address.
    QVERIFY(newLogLines().contains(QStringLiteral("start load page with url %1").arg(gone.toString())));
}

QTEST_MAIN(TestWebPage)
#include "tst_webpage.moc"
