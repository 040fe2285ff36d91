/*
 * Drives kv_server's WebPage through loads from a fake HTTP origin. It checks the ContentType each
 * request reports through finished(), how long failing loads take, an HTML page's title and base
 * and requested addresses, what stop() suppresses, and the headers and caching of the two requests
 * a load makes. initTestCase registers the shared routes once on m_origin, whose server and
 * request log persist across test functions. Later tests add their own routes and clear the log
 * before counting. Every page is built from shortTimings(), so its limits trip after one and three
 * seconds.
 */
#include <QElapsedTimer>
#include <QNetworkDiskCache>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QWebElement>

#include "common/network.h"
#include "server/render/webpage.h"
#include "tests/server/articleorigin.h"

using kv::server::ServerTimings;
using kv::server::WebPage;
using kv::test::ArticleOrigin;
using kv::test::HttpResponse;

// kv_server's content-type probe and document loader, against a fixture
// origin reached as the installation's proxy, with shortened limits.
class TestDocumentLoader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void classifiesTheAnswer_data();
    void classifiesTheAnswer();
    void htmlPageDescribesItself();
    void stopEndsEitherWaitSilently();
    void probeIsPlainAndDocumentCarriesTheIdentity();

private:
    static ServerTimings shortTimings();

    ArticleOrigin m_origin;
};

// Sets a first-reply limit of 1000 ms and a document limit of 3000 ms. The data table reuses both
// numbers as the shortest time the /held and /endless rows may take, and classifiesTheAnswer
// requires immediate errors to finish below the first.
ServerTimings TestDocumentLoader::shortTimings()
{
    ServerTimings timings;
    timings.firstReply = 1000;
    timings.documentLoading = 3000;
    return timings;
}

void TestDocumentLoader::initTestCase()
{
    QVERIFY(m_origin.isValid());
    kv::test::FakeHttpServer &server = m_origin.server();
    // Shared body of several routes. Its title "Page" is what the follow-up load in
    // classifiesTheAnswer checks once three redirects have ended at /page.html.
    const QByteArray page = "<html><head><title>Page</title></head><body><p id='x'>text</p></body></html>";
    server.setRoute("/page.html", HttpResponse::html(page));
    // Same body with the type in capitals, which the table expects to be Unsupported, so the type
    // is matched as written.
    server.setRoute("/upper", HttpResponse::content("TEXT/HTML", page));
    server.setRoute("/xhtml", HttpResponse::content("application/xhtml+xml", page));
    server.setRoute("/untyped", HttpResponse());
    server.setRoute("/svg", HttpResponse::content("image/svg+xml", "<svg/>"));
    // A type containing both "image" and "video"; the expected Image shows that the image check
    // wins.
    server.setRoute("/both", HttpResponse::content("video/image-sequence", "x"));
    server.setRoute("/mp4", HttpResponse::content("video/mp4", "x"));
    HttpResponse failure = HttpResponse::content("text/html", "failed");
    failure.status = 500;
    server.setRoute("/500", failure);
    // Three hops: absolute, then relative to the answer's own address, then root-relative.
    server.setRoute("/hop1", HttpResponse::redirect(301, "http://article.test/hops/hop2"));
    server.setRoute("/hops/hop2", HttpResponse::redirect(302, "hop3"));
    server.setRoute("/hops/hop3", HttpResponse::redirect(307, "/page.html"));
    // One hop more than the /hop1 chain, and the table expects it to fail, so three redirects are
    // the most a load follows.
    server.setRoute("/hop0", HttpResponse::redirect(303, "/hop1"));
    server.setRoute("/moved", HttpResponse::redirect(308, "/page.html"));
    server.setRoute("/to-file", HttpResponse::redirect(302, "file:///etc/passwd"));
    // The headers are held back 4000 ms, well past the 1000 ms first-reply limit.
    server.setRoute("/held", HttpResponse::html(page).delayedBy(4000));
    // Sends a start and never ends the body, so only the 3000 ms document limit can finish the
    // load.
    server.setRoute("/endless", HttpResponse::endless("text/html", "<html><body><p>start"));
}

void TestDocumentLoader::classifiesTheAnswer_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<WebPage::ContentType>("expected");
    QTest::addColumn<int>("notBeforeMs"); // a limit that must have passed first

    QTest::addRow("text/html with a charset") << QStringLiteral("/page.html") << WebPage::Html << 0;
    QTest::addRow("type in capitals") << QStringLiteral("/upper") << WebPage::Unsupported << 0;
    QTest::addRow("xhtml") << QStringLiteral("/xhtml") << WebPage::Unsupported << 0;
    QTest::addRow("no content type") << QStringLiteral("/untyped") << WebPage::Unsupported << 0;
    QTest::addRow("svg image") << QStringLiteral("/svg") << WebPage::Image << 0;
    QTest::addRow("image and video") << QStringLiteral("/both") << WebPage::Image << 0;
    QTest::addRow("mp4 video") << QStringLiteral("/mp4") << WebPage::Video << 0;
    QTest::addRow("404") << QStringLiteral("/missing") << WebPage::Error << 0;
    QTest::addRow("500") << QStringLiteral("/500") << WebPage::Error << 0;
    QTest::addRow("three redirects") << QStringLiteral("/hop1") << WebPage::Html << 0;
    QTest::addRow("four redirects") << QStringLiteral("/hop0") << WebPage::Error << 0;
    QTest::addRow("permanent redirect") << QStringLiteral("/moved") << WebPage::Html << 0;
    QTest::addRow("redirect to a local file") << QStringLiteral("/to-file") << WebPage::Error << 0;
    // The limit passed here is the least time the row may take: 1000 ms for /held and 3000 ms for
    // /endless.
    QTest::addRow("headers held back") << QStringLiteral("/held") << WebPage::Error << shortTimings().firstReply;
    QTest::addRow("body never ends") << QStringLiteral("/endless") << WebPage::Error << shortTimings().documentLoading;
}

void TestDocumentLoader::classifiesTheAnswer()
{
    QFETCH(QString, path);
    QFETCH(WebPage::ContentType, expected);
    QFETCH(int, notBeforeMs);

    WebPage page(shortTimings());
    QSignalSpy finished(&page, &WebPage::finished);
    QElapsedTimer clock;
    clock.start();
    page.load(ArticleOrigin::url(path));
    // Each row gets ten seconds beyond its own limit, for example 13000 ms for /endless.
    QVERIFY(finished.wait(notBeforeMs + 10000));
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(finished.first().first().value<WebPage::ContentType>(), expected);
    // Allows 50 ms of slack for timer granularity, so /held passes from 950 ms up.
    QVERIFY2(elapsed >= notBeforeMs - 50, qPrintable(QString::number(elapsed)));
    if (expected == WebPage::Error && notBeforeMs == 0) // failed at once, not at a limit
        QVERIFY2(elapsed < shortTimings().firstReply, qPrintable(QString::number(elapsed)));

    // One finished() per request: the next request of the same page, three
    // redirects again, is the second.
    page.load(ArticleOrigin::url(QStringLiteral("/hop1")));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 10000);
    QCOMPARE(finished.last().first().value<WebPage::ContentType>(), WebPage::Html);
    QCOMPARE(page.title(), QStringLiteral("Page"));
    // Checked again after the title: a late extra finished() from either request would raise the
    // count past 2.
    QCOMPARE(finished.count(), 2);
}

void TestDocumentLoader::htmlPageDescribesItself()
{
    // The title has outer and doubled inner spaces, and the base element points outside the page's
    // own folder /news/.
    m_origin.server().setRoute("/news/based.html",
        HttpResponse::html("<html><head><title> Based  page </title><base href='http://article.test/base/'></head>"
                           "<body><div id='story'>story</div></body></html>"));
    WebPage page(shortTimings());
    WebPage::ContentType type = WebPage::Error;
    // loadPage waits for the load and reports its type through the pointer; type starts as Error,
    // so the comparison fails if it is never set.
    QVERIFY(kv::test::loadPage(page, ArticleOrigin::url(QStringLiteral("/news/based.html")), &type));
    QCOMPARE(type, WebPage::Html);
    // The title is trimmed and its inner runs of spaces collapse to one.
    QCOMPARE(page.title(), QStringLiteral("Based page"));
    QCOMPARE(page.requestedUrl(), ArticleOrigin::url(QStringLiteral("/news/based.html")));
    // baseUrl follows the base element, while requestedUrl keeps the address that was loaded.
    QCOMPARE(page.baseUrl(), ArticleOrigin::url(QStringLiteral("/base/")));
    QCOMPARE(page.documentElement().findFirst(QStringLiteral("#story")).toPlainText(), QStringLiteral("story"));
}

void TestDocumentLoader::stopEndsEitherWaitSilently()
{
    kv::test::FakeHttpServer &server = m_origin.server();
    server.setRoute("/late.html", HttpResponse::html("<title>Late</title>").delayedBy(300));
    server.setRoute("/later.html", HttpResponse::html("<title>Later</title>").delayedBy(700));
    // Gives a head and never ends, so the load stays in its document stage until it is stopped.
    server.setRoute("/stalls.html", HttpResponse::endless("text/html", "<html><head><title>Stalls</title>"));

    WebPage page(shortTimings());
    QSignalSpy finished(&page, &WebPage::finished);

    // During the wait for the first answer: the stopped request's answer
    // would come first, the new one's later.
    page.load(ArticleOrigin::url(QStringLiteral("/late.html")));
    page.stop();
    page.load(ArticleOrigin::url(QStringLiteral("/later.html")));
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().first().value<WebPage::ContentType>(), WebPage::Html);
    QCOMPARE(page.title(), QStringLiteral("Later"));

    // During the document load: stopping the frame must not end the request
    // that follows.
    server.clearRequests();
    page.load(ArticleOrigin::url(QStringLiteral("/stalls.html")));
    // Two requests mean the type probe has been answered and the document request is running, the
    // stage this half stops in.
    QTRY_COMPARE(server.requestsFor("/stalls.html").size(), 2);
    page.stop();
    page.load(ArticleOrigin::url(QStringLiteral("/later.html")));
    // The second finished() is the one for /later.html; /stalls.html adds none.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 2, 10000);
    QCOMPARE(finished.last().first().value<WebPage::ContentType>(), WebPage::Html);
    QCOMPARE(page.title(), QStringLiteral("Later"));
}

void TestDocumentLoader::probeIsPlainAndDocumentCarriesTheIdentity()
{
    kv::test::FakeHttpServer &server = m_origin.server();
    // Cache-Control max-age=60 lets the document be stored in the disk cache that is checked at
    // the end.
    server.setRoute("/cached.html",
        HttpResponse::html("<title>Cached</title><p>kept</p>").withHeader("Cache-Control", "max-age=60"));
    server.clearRequests();
    // The test's cache folder outlives the test run.
    QNetworkDiskCache *cache = kv::Network::instance()->cache();
    QVERIFY(cache);
    // Emptied so that an entry from an earlier run cannot answer the document request, and the
    // origin sees both requests.
    cache->clear();

    WebPage page(shortTimings());
    WebPage::ContentType type = WebPage::Error;
    const QUrl url = ArticleOrigin::url(QStringLiteral("/cached.html"));
    QVERIFY(kv::test::loadPage(page, url, &type));
    QCOMPARE(type, WebPage::Html);

    const QList<kv::test::HttpRequest> requests = server.requestsFor("/cached.html");
    QCOMPARE(requests.size(), 2);
    for (const kv::test::HttpRequest &request : requests)
        QCOMPARE(request.target, QByteArray("http://article.test/cached.html"));
    const kv::test::HttpRequest &probe = requests.at(0);
    // The probe carries no Accept header and a User-Agent other than kv::Network's, which the
    // failure message prints.
    QVERIFY(!probe.hasHeader("Accept"));
    QVERIFY2(probe.header("User-Agent") != kv::Network::userAgent(), probe.header("User-Agent").constData());
    const kv::test::HttpRequest &document = requests.at(1);
    // Only the document request carries kv::Network's User-Agent and Accept header.
    QCOMPARE(document.header("User-Agent"), kv::Network::userAgent());
    QCOMPARE(document.header("Accept"), kv::Network::acceptHeader());

    // The document went into this test's own disk cache.
    const QString cacheHome = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    QVERIFY2(cache->cacheDirectory().startsWith(cacheHome), qPrintable(cache->cacheDirectory()));
    // When XDG_CACHE_HOME is set, the cache must also lie below it.
    QVERIFY(qEnvironmentVariable("XDG_CACHE_HOME").isEmpty()
        || cache->cacheDirectory().startsWith(qEnvironmentVariable("XDG_CACHE_HOME")));
    // Polled rather than checked once, which gives the write into the cache time to land.
    QTRY_VERIFY(cache->metaData(url).isValid());
}

QTEST_MAIN(TestDocumentLoader)
#include "tst_documentloader.moc"
