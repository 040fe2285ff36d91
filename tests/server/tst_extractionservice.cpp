/*
 * Tests kv_server's single ContentExtractor as a service, under shortened limits set on
 * ServerTimings::current() in initTestCase. Worker threads call ContentExtractorData::request
 * while the test thread's event loop, where the extractor was made, does the loading. The
 * getlinkdescription command is posted over HTTP to a JsonCommandServer, and its reply body and
 * log file are examined. init clears the origin's request log before each test, so checks for "no
 * request" see only that test's traffic. When a second request arrives while one is loading, the
 * expectations give the earlier one only its url and title and the later one the full result.
 */
#include <functional>
#include <memory>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include "common/log.h"
#include "common/logwriter.h"
#include "server/render/contentextractor.h"
#include "server/render/contentextractordata.h"
#include "tests/server/articleorigin.h"
#include "tests/server/jsoncommandserver.h"

using kv::server::ContentExtractor;
using kv::server::ContentExtractorData;
using kv::server::ServerTimings;
using kv::test::ArticleOrigin;
using kv::test::HttpResponse;
using kv::test::JsonCommandServer;
using kv::test::RawHttpClient;
using kv::test::RawHttpReply;

namespace {

// Serves both as ServerTimings' document limit and as the least time the endless row waits.
constexpr int documentLimit = 2000; // the shortened page limit

const QString paragraph1 =
    QStringLiteral("The boats came home late and the lights of the harbour were lit for them one by one.");
const QString paragraph2 =
    QStringLiteral("The town slept while the crews carried the catch up the steps to the market hall.");
// Spaces and capitals that the extractor's normalised form would change.
const QString pageTitle = QStringLiteral("Night Boats:  The Harbour");

QByteArray articlePage()
{
    // Puts two paragraphs inside the article div and a ?page=2 link outside it. The link comes
    // back in "contents" resolved against the page, as story.html?page=2.
    return QStringLiteral("<html><head><title>%1</title></head><body><div id=\"article\"><p>%2</p><p>%3</p></div>"
                          "<p><a href=\"?page=2\">2</a></p></body></html>")
        .arg(pageTitle, paragraph1, paragraph2)
        .toUtf8();
}

QString articleUrl(const QString &path = QStringLiteral("/story.html"))
{
    return ArticleOrigin::url(path).toString();
}

// One request as the link-description command makes it, in a thread of its
// own; the test's thread keeps running its event loop, where the extractor
// lives.
class WorkerRequest
{
public:
    // The worker thread writes m_result. Every caller here reads result() only after wait() has
    // returned true, once that write is done.
    WorkerRequest(const QString &url, const QString &title)
        : m_thread(QThread::create([this, url, title] {
            m_result = ContentExtractorData::request(url, title);
        }))
    {
        m_thread->start();
    }
    // A thread from QThread::create runs the function instead of an event loop, so wait() is what
    // blocks until the request returns; the lambda therefore never outlives this object.
    ~WorkerRequest()
    {
        m_thread->quit();
        m_thread->wait();
    }
    bool wait(int timeoutMs = 10000)
    {
        // qWaitFor keeps processing the test thread's events while it polls, which is what lets
        // the extractor living there answer; it returns false after the timeout.
        return QTest::qWaitFor(
            [this] {
                return m_thread->isFinished();
            },
            timeoutMs);
    }
    QVariantMap result() const { return m_result; }

private:
    QVariantMap m_result;
    std::unique_ptr<QThread> m_thread;
};

QVariantMap requestInWorker(const QString &url, const QString &title)
{
    WorkerRequest request(url, title);
    // A timeout yields a one-key map, which fails every comparison of the result.
    return request.wait() ? request.result() : QVariantMap { { QStringLiteral("timed out"), true } };
}

QStringList keysOf(const QVariantMap &map)
{
    // QVariantMap is ordered by key, so the list is alphabetical whatever order the extractor
    // inserted the entries in.
    return map.keys();
}

} // namespace

// kv_server's one content extractor as a service: requests of worker threads
// through ContentExtractorData, the video site's short cut, and the JSON
// command "getlinkdescription" on a LocalServer. Pages come from an
// ArticleOrigin, the installation's proxy, with shortened page limits.
class TestExtractionService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void articleAnswersTheWholeResult();
    void overlappingRequestsAnswerEachTheirOwn();
    void pagesWithoutArticleAnswerTheirType_data();
    void pagesWithoutArticleAnswerTheirType();
    void answerWithoutRequesterStillEndsWithReady();

    void videoSiteShortCut_data();
    void videoSiteShortCut();

    void commandRefusesOtherAddresses_data();
    void commandRefusesOtherAddresses();
    void commandAnswersOnlyLocalSenders_data();
    void commandAnswersOnlyLocalSenders();
    void refusedSenderLeavesWaitingDescriptionWhole();
    void commandDecodesAddressTwiceAndTrimsTitle();
    void commandWritesTheResultInKeyOrder();
    void overlappingCommandsOnTwoConnections();

private:
    static QString command(const QString &url, const QString &title)
    {
        // Percent-encoding leaves no quote or backslash in either value, so both drop into the
        // JSON strings as they are, and the server has to decode them.
        return QStringLiteral("{\"getlinkdescription\":{\"url\":\"%1\",\"title\":\"%2\"}}")
            .arg(
                QString::fromLatin1(QUrl::toPercentEncoding(url)), QString::fromLatin1(QUrl::toPercentEncoding(title)));
    }
    static QString serverLog(const JsonCommandServer &server)
    {
        // Flushes pending log lines first, so lines written during the command are already in the
        // file.
        kv::LogWriter::instance()->flushAll();
        return kv::test::readFile(
            const_cast<JsonCommandServer &>(server).install().filePath(QStringLiteral("Logs/server.log")));
    }

    ArticleOrigin m_origin;
};

void TestExtractionService::initTestCase()
{
    QVERIFY(m_origin.isValid());
    QVERIFY(kv::Log::setVariant(kv::Log::Variant::Server));
    // These values are shared by every request this test makes: a first reply within 1000 ms and a
    // document within documentLimit.
    ServerTimings::current().firstReply = 1000;
    ServerTimings::current().documentLoading = documentLimit;
    kv::test::FakeHttpServer &server = m_origin.server();
    server.setRoute("/story.html", HttpResponse::html(articlePage()));
    // The 800 ms delay keeps this page loading while a second request is made.
    server.setRoute("/slow.html", HttpResponse::html(articlePage()).delayedBy(800));
    server.setRoute("/picture.png", HttpResponse::content("image/png", "\x89PNG"));
    server.setRoute("/endless.html", HttpResponse::endless("text/html", "<html><body><p>Never"));
    // Answers the video-site address that has no video id, which the shortcut passes on to the
    // page.
    server.setRoute("/watch", HttpResponse::html("<html><head><title>Watch</title></head><body></body></html>"));
    // Made in this thread, as kv_server's start makes it in its main thread.
    QVERIFY(ContentExtractor::instance());
}

void TestExtractionService::init()
{
    m_origin.server().clearRequests();
}

void TestExtractionService::articleAnswersTheWholeResult()
{
    // The worker's title is not what comes back; the check below expects the page's own title with
    // its spaces collapsed.
    const QVariantMap result = requestInWorker(articleUrl(), QStringLiteral("Title the worker knows"));
    QCOMPARE(keysOf(result),
        QStringList({ QStringLiteral("baseUrl"),
            QStringLiteral("content"),
            QStringLiteral("contents"),
            QStringLiteral("title"),
            QStringLiteral("type"),
            QStringLiteral("url") }));
    QCOMPARE(result.value(QStringLiteral("type")).toString(), QStringLiteral("html"));
    QCOMPARE(result.value(QStringLiteral("title")).toString(), QStringLiteral("Night Boats: The Harbour"));
    QCOMPARE(result.value(QStringLiteral("url")).toString(), articleUrl());
    // The page has no base element, so baseUrl equals the page address.
    QCOMPARE(result.value(QStringLiteral("baseUrl")).toString(), articleUrl());
    const QString content = result.value(QStringLiteral("content")).toString();
    QVERIFY2(content.contains(paragraph1) && content.contains(paragraph2), qPrintable(content));
    QCOMPARE(result.value(QStringLiteral("contents")).toList(),
        QVariantList { QVariant(QUrl(articleUrl(QStringLiteral("/story.html?page=2")))) });
}

void TestExtractionService::overlappingRequestsAnswerEachTheirOwn()
{
    WorkerRequest first(articleUrl(QStringLiteral("/slow.html")), QStringLiteral("First"));
    // The first page is on its way before the second request comes.
    QTRY_VERIFY(!m_origin.server().requestsFor("/slow.html").isEmpty());
    WorkerRequest second(articleUrl(), QStringLiteral("Second"));

    QVERIFY(first.wait());
    QVERIFY(second.wait());
    // The second request superseded the first while /slow.html was loading, so the first gets only
    // its url and title.
    QCOMPARE(first.result(),
        QVariantMap({ { QStringLiteral("url"), articleUrl(QStringLiteral("/slow.html")) },
            { QStringLiteral("title"), QStringLiteral("First") } }));
    QCOMPARE(second.result().value(QStringLiteral("url")).toString(), articleUrl());
    QCOMPARE(second.result().value(QStringLiteral("type")).toString(), QStringLiteral("html"));
    QVERIFY(second.result().value(QStringLiteral("content")).toString().contains(paragraph1));
}

void TestExtractionService::pagesWithoutArticleAnswerTheirType_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("atLeastMs");

    QTest::addRow("image") << QStringLiteral("/picture.png") << QStringLiteral("image") << 0;
    QTest::addRow("body never ends") << QStringLiteral("/endless.html") << QStringLiteral("error") << documentLimit;
}

// No page is read for these: the answer names the requested address and
// title, not those of the article loaded before.
void TestExtractionService::pagesWithoutArticleAnswerTheirType()
{
    QFETCH(QString, path);
    QFETCH(QString, type);
    QFETCH(int, atLeastMs);

    // Loads a full article first; its content key confirms that the extractor now holds that
    // article's data.
    QVERIFY(requestInWorker(articleUrl(), QString()).contains(QStringLiteral("content")));
    QElapsedTimer timer;
    timer.start();
    const QVariantMap result = requestInWorker(articleUrl(path), QStringLiteral("Asked  Title"));
    // Uses nine tenths of the limit as margin: the endless row must take at least 1800 ms, while
    // the image row may take any time.
    QVERIFY2(timer.elapsed() >= atLeastMs * 9 / 10, qPrintable(QString::number(timer.elapsed())));
    // The asked title comes back with its double space and without a content key, unlike the
    // normalised title of an article that was read.
    QCOMPARE(result,
        QVariantMap({ { QStringLiteral("url"), articleUrl(path) },
            { QStringLiteral("baseUrl"), articleUrl(path) },
            { QStringLiteral("title"), QStringLiteral("Asked  Title") },
            { QStringLiteral("type"), type },
            { QStringLiteral("contents"), QVariantList() } }));
}

void TestExtractionService::answerWithoutRequesterStillEndsWithReady()
{
    ContentExtractor *extractor = ContentExtractor::instance();
    QSignalSpy ready(extractor, &ContentExtractor::ready);

    // A direct load with no ContentExtractorData behind it still emits ready exactly once.
    extractor->load(articleUrl(), QStringLiteral("Direct"));
    QVERIFY(ready.wait(10000));
    QCOMPARE(ready.count(), 1);

    // The requester goes before the answer comes.
    auto data = std::make_unique<ContentExtractorData>();
    QSignalSpy answered(data.get(), &ContentExtractorData::ready);
    data->extract(articleUrl(QStringLiteral("/slow.html")), QStringLiteral("Gone"));
    // Nothing has been answered when extract() returns, so the answer is not given from within the
    // call.
    QVERIFY(answered.isEmpty());
    // Destroys the requester before the answer arrives; the extractor must still emit ready, a
    // second time.
    data.reset();
    QVERIFY(ready.wait(10000));
    QCOMPARE(ready.count(), 2);
}

void TestExtractionService::videoSiteShortCut_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("content"); // null: the page is loaded

    const QString player =
        QStringLiteral("<iframe class=\"youtube-player\" type=\"text/html\" width=\"640\" height=\"385\" "
                       "src=\"https://www.youtube.com/embed/%1\" allowfullscreen frameborder=\"0\"> </iframe>");
    // Letters, digits, underscore and dash in the id are kept as they are.
    QTest::addRow("video id") << QStringLiteral("http://www.youtube.com/watch?v=abc_DEF-123")
                              << player.arg(QStringLiteral("abc_DEF-123"));
    // Scheme and host in capitals are still recognised, and baseUrl is compared with QUrl's
    // normalised form of the address.
    QTest::addRow("address in capitals") << QStringLiteral("HTTP://WWW.YOUTUBE.COM/watch?v=Q1")
                                         << player.arg(QStringLiteral("Q1"));
    // A quote and angle brackets in the id are percent-encoded, so the src attribute cannot be
    // closed early.
    QTest::addRow("id that would leave the attribute")
        << QStringLiteral("http://www.youtube.com/watch?v=x\"><b>") << player.arg(QStringLiteral("x%22%3E%3Cb%3E"));
    // Without a v parameter, the page is loaded through the origin, which answers the /watch
    // route.
    QTest::addRow("no video id") << QStringLiteral("http://www.youtube.com/watch?feature=share") << QString();
}

void TestExtractionService::videoSiteShortCut()
{
    QFETCH(QString, url);
    QFETCH(QString, content);

    const QVariantMap result = requestInWorker(url, QStringLiteral("Video"));
    QCOMPARE(result.value(QStringLiteral("type")).toString(), QStringLiteral("html"));
    if (content.isNull()) {
        QVERIFY(!m_origin.server().requestsFor("/watch").isEmpty());
        QCOMPARE(result.value(QStringLiteral("title")).toString(), QStringLiteral("Watch"));
        return;
    }
    QCOMPARE(result.value(QStringLiteral("content")).toString(), content);
    QCOMPARE(result.value(QStringLiteral("baseUrl")).toString(), QUrl(url).toString());
    QCOMPARE(result.value(QStringLiteral("title")).toString(), QStringLiteral("Video"));
    QCOMPARE(result.value(QStringLiteral("contents")).toList(), QVariantList());
    // The shortcut makes no request to the origin at all.
    QVERIFY(m_origin.server().requests().isEmpty());
}

void TestExtractionService::commandRefusesOtherAddresses_data()
{
    QTest::addColumn<QString>("url");
    // Each of these is refused with an empty body, no extractor log line and no origin request.
    QTest::addRow("ftp") << QStringLiteral("ftp://x/a");
    QTest::addRow("localhost") << QStringLiteral("http://localhost:3000/a.html");
    QTest::addRow("loopback") << QStringLiteral("http://127.0.0.1/a.html");
}

void TestExtractionService::commandRefusesOtherAddresses()
{
    QFETCH(QString, url);
    JsonCommandServer server;
    QVERIFY(server.isValid());
    server.start();
    QCOMPARE(JsonCommandServer::jsonBody(server.post(command(url, QStringLiteral("T")))), QByteArray());
    QVERIFY(!serverLog(server).contains(QLatin1String("start content extractor for")));
    QVERIFY(m_origin.server().requests().isEmpty());
}

void TestExtractionService::commandAnswersOnlyLocalSenders_data()
{
    QTest::addColumn<QByteArray>("origin"); // null: no Origin header; "port": the server's own
    QTest::addColumn<bool>("answered");

    QTest::addRow("no Origin") << QByteArray() << true;
    QTest::addRow("the server's own") << QByteArray("port") << true;
    QTest::addRow("browser extension") << QByteArray("chrome-extension://abc") << true;
    QTest::addRow("another site") << QByteArray("http://evil.example") << false;
    QTest::addRow("the article's own site") << QByteArray("http://article.test") << false;
    QTest::addRow("null") << QByteArray("null") << false;
}

void TestExtractionService::commandAnswersOnlyLocalSenders()
{
    QFETCH(QByteArray, origin);
    QFETCH(bool, answered);
    JsonCommandServer server;
    QVERIFY(server.isValid());
    server.start();
    if (origin == "port")
        origin = "http://127.0.0.1:" + QByteArray::number(server.port());

    const QByteArray body =
        JsonCommandServer::jsonBody(server.post(command(articleUrl(), QStringLiteral("T")), origin));
    // The log line shows whether the extractor was started for this address.
    const bool logged = serverLog(server).contains(QStringLiteral("start content extractor for ") + articleUrl());
    if (answered) {
        QVERIFY2(body.contains("\"type\" : \"html\""), body.constData());
        QVERIFY(logged);
    } else {
        QCOMPARE(body, QByteArray());
        QVERIFY(!logged);
        QVERIFY(m_origin.server().requests().isEmpty());
    }
}

void TestExtractionService::refusedSenderLeavesWaitingDescriptionWhole()
{
    JsonCommandServer server;
    QVERIFY(server.isValid());
    server.start();
    const QByteArray own = "http://127.0.0.1:" + QByteArray::number(server.port());

    RawHttpClient waiting(server.port());
    // A command from the server's own origin waits on the 800 ms page.
    waiting.send(server.postRequest(command(articleUrl(QStringLiteral("/slow.html")), QStringLiteral("T")), own));
    QTRY_VERIFY(!m_origin.server().requestsFor("/slow.html").isEmpty());

    // A refused command from another site gets an empty body and must not start a load that would
    // cut the waiting one short.
    QCOMPARE(
        JsonCommandServer::jsonBody(server.post(command(articleUrl(), QStringLiteral("T")), "http://evil.example")),
        QByteArray());
    QVERIFY(waiting.waitForClosed(10000));
    const QByteArray body = waiting.reply().body;
    QVERIFY2(body.contains("\"type\" : \"html\"") && body.contains(paragraph1.toUtf8()), body.constData());
    // /story.html never reached the origin, so the refused command started nothing.
    QVERIFY(m_origin.server().requestsFor("/story.html").isEmpty());
}

void TestExtractionService::commandDecodesAddressTwiceAndTrimsTitle()
{
    JsonCommandServer server;
    QVERIFY(server.isValid());
    server.start();
    // The client encodes the address once more; the title has blanks around it.
    const QString address = articleUrl(QStringLiteral("/picture.png"));
    // Encoded once here and once more by command(), so the server must decode twice to get the
    // address back.
    const QString encodedTwice = QString::fromLatin1(QUrl::toPercentEncoding(address));
    const QByteArray body =
        JsonCommandServer::jsonBody(server.post(command(encodedTwice, QStringLiteral("  Harbour picture \t"))));
    const QJsonObject reply = QJsonDocument::fromJson(body).object();
    QCOMPARE(reply.value(QStringLiteral("url")).toString(), address);
    QCOMPARE(reply.value(QStringLiteral("title")).toString(), QStringLiteral("Harbour picture"));
    QCOMPARE(reply.value(QStringLiteral("type")).toString(), QStringLiteral("image"));
    // The log line carries the decoded address after the variant name between tabs, and ends in a
    // newline.
    QVERIFY(serverLog(server).contains(QStringLiteral("\tserver\t: start content extractor for ") + address + '\n'));
}

void TestExtractionService::commandWritesTheResultInKeyOrder()
{
    JsonCommandServer server;
    QVERIFY(server.isValid());
    server.start();
    const RawHttpReply reply = server.post(command(articleUrl(), QStringLiteral("What the list shows")));
    const QByteArray body = JsonCommandServer::jsonBody(reply);

    int at = 0;
    // Each key must appear at or after the previous one; indexOf gives -1 for a missing key, which
    // also fails next >= at.
    for (const char *key : {
             "\"baseUrl\" : ",
             "\"content\" : ",
             "\"contents\" : [ \"http://article.test/story.html?page=2\" ]",
             "\"title\" : \"Night Boats: The Harbour\"",
             "\"type\" : \"html\"",
             "\"url\" : ",
         }) {
        const int next = body.indexOf(key, at);
        QVERIFY2(next >= at, qPrintable(QString::fromLatin1(key) + QStringLiteral(" in ") + QString::fromUtf8(body)));
        at = next;
    }
    // The article's second paragraph is in the written content.
    QVERIFY(body.contains(paragraph2.toUtf8()));
}

void TestExtractionService::overlappingCommandsOnTwoConnections()
{
    JsonCommandServer server;
    QVERIFY(server.isValid());
    server.start();

    RawHttpClient first(server.port());
    // The first command goes on its own connection and is held by the 800 ms page.
    first.send(server.postRequest(command(articleUrl(QStringLiteral("/slow.html")), QStringLiteral("One"))));
    QTRY_VERIFY(!m_origin.server().requestsFor("/slow.html").isEmpty());
    // The second command, on a new connection, arrives while the first is still loading.
    const QByteArray second = JsonCommandServer::jsonBody(server.post(command(articleUrl(), QStringLiteral("Two"))));

    QVERIFY(first.waitForClosed(10000));
    // The superseded first command is answered with exactly its title and url.
    QCOMPARE(first.reply().body, QByteArray("{ \"title\" : \"One\", \"url\" : \"http://article.test/slow.html\" }"));
    QVERIFY2(second.contains("\"type\" : \"html\"") && second.contains("\"url\" : \"http://article.test/story.html\""),
        second.constData());
}

QTEST_MAIN(TestExtractionService)

#include "tst_extractionservice.moc"
