/*
 * Drives ConnectionWorker with raw HTTP bytes through readData and inspects what it leaves in
 * takeOutput and takeFile, with no socket involved. Each worker gets a RecordingJsonWorker as its
 * JSON handler, which logs the request text and Origin it receives and answers with a fixed JSON
 * body. feed() appends the content of any returned file to the text output, so each case compares
 * the exact bytes a client would receive. The cases cover static files inside the html folder of a
 * temporary install, Host checking, routing by the X-Requested-With mark, requests split across
 * reads, size limits, and reuse of one worker for later requests.
 */
#include <functional>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include "server/web/connectionworker.h"
#include "server/web/jsonworker.h"
#include "tests/support/tempinstall.h"

using kv::server::ConnectionWorker;
using kv::server::JsonWorker;

namespace {

// Port given to every worker; an accepted Host must carry it, and the JSON handler must report it
// as the listening port.
constexpr quint16 kPort = 3000;

// Cross-origin headers expected on static file replies, except the screenshot and thumbnail rows,
// which expect them absent.
const QByteArray kCors =
    QByteArrayLiteral("Access-Control-Allow-Origin: *\r\n"
                      "Access-Control-Allow-Credentials: true\r\n"
                      "Access-Control-Allow-Methods: OPTIONS, GET, POST\r\n"
                      "Access-Control-Allow-Headers: Content-Type, Depth, User-Agent, X-File-Size, X-Requested-With, "
                      "If-Modified-Since, X-File-Name, Cache-Control\r\n");

// Builds an expected reply: the head, then Content-Length and Connection: close, the blank line,
// and the body. For example, the body "[  ]" gives "Content-Length: 4".
QByteArray reply(const QByteArray &head, const QByteArray &body = QByteArray())
{
    return head + "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// These error replies carry no body, so their Content-Length is 0.
const QByteArray kNotFound = reply("HTTP/1.1 404 Not Found\r\n");
const QByteArray kForbidden = reply("HTTP/1.1 403 Forbidden\r\n");
const QByteArray kTooLarge = reply("HTTP/1.1 413 Payload Too Large\r\n");
const QByteArray kJsonHead = QByteArrayLiteral("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n");

// The default Host names this worker's port and so passes the host check; passing a null host
// leaves the header out.
QByteArray get(const QByteArray &target, const QByteArray &host = "127.0.0.1:3000")
{
    QByteArray request = "GET " + target + " HTTP/1.1\r\n";
    if (!host.isNull())
        request += "Host: " + host + "\r\n";
    return request + "User-Agent: test\r\n\r\n";
}

// Sends the accepted Host and a Content-Length equal to the body size, so the POST is complete in
// one piece.
QByteArray post(const QByteArray &body, const QByteArray &extraHeaders = QByteArray())
{
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n" + extraHeaders
        + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// A JSON handler that records what reaches it and answers with a fixed text.
// With `whileHolding` set it waits in a nested event loop and runs that
// function there, as a command that waits for another thread does.
class RecordingJsonWorker : public JsonWorker
{
    Q_OBJECT

public:
    // texts holds the data argument of each exec call in order; origins holds requestOrigin() as
    // it was at each call.
    QStringList texts;
    QList<QByteArray> origins;
    // Runs inside exec before the reply is emitted, while the worker is still busy with the
    // current request.
    std::function<void()> whileHolding;

public slots:
    // Records the text and origin, runs whileHolding from a nested loop when it is set, then emits
    // ready with the fixed body and true.
    void exec(QString data)
    {
        texts << data;
        origins << requestOrigin();
        if (whileHolding) {
            QEventLoop loop;
            // The zero-delay timer fires only once loop.exec() is running, so whileHolding runs
            // while events are processed; loop is captured by reference and exec does not return
            // until quit.
            QTimer::singleShot(0, &loop, [&] {
                whileHolding();
                loop.quit();
            });
            loop.exec();
        }
        emit ready(QStringLiteral("{ \"ok\" : true }"), true);
    }
};

// What one worker gave for a request fed in pieces.
struct Exchange
{
    // Number of ready signals emitted during the feed; each case expects exactly one per request.
    int readyCount = 0;
    QByteArray output;
};

// The output, and the content of the file that follows it, as the client
// receives them.
Exchange feed(ConnectionWorker &worker, const QList<QByteArray> &pieces)
{
    QSignalSpy ready(&worker, &ConnectionWorker::ready);
    for (const QByteArray &piece : pieces)
        worker.readData(piece);
    // Output and file are taken only after every piece has been given to the worker.
    QByteArray output = worker.takeOutput();
    if (const std::unique_ptr<kv::server::StaticFile> file = worker.takeFile()) {
        // The buffer is sized from file->size() and read from offset 0. A short read replaces the
        // output with the text "file not read", which matches no expected reply, so the comparison
        // fails.
        QByteArray content(int(file->size()), '\0');
        if (::pread(file->descriptor(), content.data(), size_t(content.size()), 0) != content.size())
            return { int(ready.count()), "file not read" };
        output += content;
    }
    return { int(ready.count()), output };
}

// Returns an empty array when the file cannot be opened; servesStaticFiles checks for a non-empty
// result before comparing.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Each test builds a fresh worker with makeWorker over the html folder of a temporary install,
// which initTestCase prepares once.
class TestConnectionWorker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void servesStaticFiles_data();
    void servesStaticFiles();
    void refusesFilesOutsideTheFolder_data();
    void refusesFilesOutsideTheFolder();
    void checksHost_data();
    void checksHost();
    void refusedHostReachesNoHandler();

    void restMarkChoosesRestHandler_data();
    void restMarkChoosesRestHandler();
    void requestWithoutReplyClosesSilently();
    void jsonCommandGetsDecodedFieldAndOrigin();

    void waitsForWholeBody();
    void everySplitGivesSameRequest_data();
    void everySplitGivesSameRequest();
    void oversizedRequestsGet413_data();
    void oversizedRequestsGet413();
    void bytesDuringHandlingStartNothing();

private:
    // Path of the html folder itself, or of a file under it when a name is given.
    QString html(const QString &name = QString()) const
    {
        return name.isEmpty() ? m_install.filePath(QStringLiteral("html"))
                              : m_install.filePath(QStringLiteral("html/") + name);
    }
    // The recorder is made with new and passed to setJsonWorker; the optional out-parameter lets
    // the test read what it recorded.
    std::unique_ptr<ConnectionWorker> makeWorker(RecordingJsonWorker **json = nullptr) const
    {
        auto worker = std::make_unique<ConnectionWorker>(html(), kPort);
        auto *recorder = new RecordingJsonWorker;
        worker->setJsonWorker(recorder);
        if (json)
            *json = recorder;
        return worker;
    }

    // Temporary program folder shared by all tests; its html folder must already contain
    // index.html.
    kv::test::TempInstall m_install;
};

// Lays out what the cases need: one file of each served type, cookie files and pictures, a sibling
// folder named like html, and symbolic links that lead out of the folder or to the cookie files.
void TestConnectionWorker::initTestCase()
{
    QVERIFY(m_install.isValid());
    const auto write = [](const QString &path, const QByteArray &bytes) {
        // The parent folders are made first, so files in subdir/, cookie/ and the other subfolders
        // can be created.
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    QVERIFY(QFile::exists(html(QStringLiteral("index.html"))));
    QVERIFY(write(html(QStringLiteral("style.css")), "body { color: red; }\n"));
    QVERIFY(write(html(QStringLiteral("app.js")), "var a = 1;\n"));
    // Given with an explicit length of 16 because the bytes contain zeros, which would otherwise
    // end the literal early.
    QVERIFY(write(html(QStringLiteral("logo.png")), QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)));
    QVERIFY(write(html(QStringLiteral("icon.svg")), "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"));
    QVERIFY(write(html(QStringLiteral("subdir/page.html")), "<p>sub</p>"));
    QVERIFY(write(html(QStringLiteral("cookie/1.cookie")), "session=secret"));
    QVERIFY(write(html(QStringLiteral("screenshoots/1234.png")), "block picture"));
    QVERIFY(write(html(QStringLiteral("thumbnails/7.png")), "page picture"));
    // html_x begins with the same text as html, so a check on whole path segments is needed to
    // keep _x/secret.txt out.
    QVERIFY(write(m_install.filePath(QStringLiteral("html_x/secret.txt")), "sibling"));
    // QFile::link takes the target first: outside.ini points at the install's configs.ini,
    // cookie-link.txt at a cookie file, subdir/cookies at the cookie folder, and program-folder at
    // the install itself.
    QVERIFY(QFile::link(m_install.filePath(QStringLiteral("configs.ini")), html(QStringLiteral("outside.ini"))));
    QVERIFY(QFile::link(html(QStringLiteral("cookie/1.cookie")), html(QStringLiteral("cookie-link.txt"))));
    QVERIFY(QFile::link(html(QStringLiteral("cookie")), html(QStringLiteral("subdir/cookies"))));
    QVERIFY(QFile::link(m_install.path(), html(QStringLiteral("program-folder"))));
}

// Columns are the request target, the file whose bytes must follow the head, the expected
// Content-Type line, and whether the cross-origin headers are expected.
void TestConnectionWorker::servesStaticFiles_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<bool>("cors");

    QTest::addRow("root") << QByteArrayLiteral("/") << QStringLiteral("index.html")
                          << QByteArrayLiteral("Content-Type: text/html; charset=utf-8\r\n") << true;
    QTest::addRow("css") << QByteArrayLiteral("/style.css") << QStringLiteral("style.css")
                         << QByteArrayLiteral("Content-Type: text/css; charset=utf-8\r\n") << true;
    QTest::addRow("js") << QByteArrayLiteral("/app.js") << QStringLiteral("app.js")
                        << QByteArrayLiteral("Content-Type: application/javascript; charset=utf-8\r\n") << true;
    QTest::addRow("png") << QByteArrayLiteral("/logo.png") << QStringLiteral("logo.png")
                         << QByteArrayLiteral("Content-Type: image/png\r\n") << true;
    // No Content-Type line at all for svg, so the empty column leaves it out of the expected head.
    QTest::addRow("svg has no type") << QByteArrayLiteral("/icon.svg") << QStringLiteral("icon.svg") << QByteArray()
                                     << true;
    QTest::addRow("file in subfolder") << QByteArrayLiteral("/subdir/page.html") << QStringLiteral("subdir/page.html")
                                       << QByteArrayLiteral("Content-Type: text/html; charset=utf-8\r\n") << true;
    // Pictures under screenshoots/ and thumbnails/ are served without the cross-origin headers.
    QTest::addRow("block screenshot") << QByteArrayLiteral("/screenshoots/1234.png")
                                      << QStringLiteral("screenshoots/1234.png")
                                      << QByteArrayLiteral("Content-Type: image/png\r\n") << false;
    QTest::addRow("page thumbnail") << QByteArrayLiteral("/thumbnails/7.png") << QStringLiteral("thumbnails/7.png")
                                    << QByteArrayLiteral("Content-Type: image/png\r\n") << false;
    // Dot segments are resolved before that choice, so the screenshot reached through subdir/..
    // gets the same headers.
    QTest::addRow("screenshot through dot segment")
        << QByteArrayLiteral("/subdir/../screenshoots/1234.png") << QStringLiteral("screenshoots/1234.png")
        << QByteArrayLiteral("Content-Type: image/png\r\n") << false;
}

void TestConnectionWorker::servesStaticFiles()
{
    QFETCH(QByteArray, target);
    QFETCH(QString, file);
    QFETCH(QByteArray, contentType);
    QFETCH(bool, cors);

    // Expected body read straight from disk; an empty read would make the comparison meaningless,
    // hence the check.
    const QByteArray content = fileBytes(html(file));
    QVERIFY(!content.isEmpty());
    auto worker = makeWorker();
    const Exchange exchange = feed(*worker, { get(target) });
    QCOMPARE(exchange.readyCount, 1);
    // Expected header order: status, the optional Content-Type, Cache-Control, then the
    // cross-origin headers when the row asks for them.
    const QByteArray head = "HTTP/1.1 200 OK\r\n" + contentType + "Cache-Control: no-cache\r\n" + (cors ? kCors : "");
    QCOMPARE(exchange.output, reply(head, content));
}

void TestConnectionWorker::refusesFilesOutsideTheFolder_data()
{
    // Every target here must get the same bodiless 404, whether it leaves the folder, names a
    // cookie file, or is not a regular file.
    QTest::addColumn<QByteArray>("target");

    // Outside the folder, literally or encoded.
    QTest::newRow("/../configs.ini") << QByteArrayLiteral("/../configs.ini");
    QTest::newRow("/../users.xml") << QByteArrayLiteral("/../users.xml");
    QTest::newRow("/..%2fconfigs.ini") << QByteArrayLiteral("/..%2fconfigs.ini");
    QTest::newRow("/%2e%2e/configs.ini") << QByteArrayLiteral("/%2e%2e/configs.ini");
    QTest::newRow("/%2e%2e%2fconfigs.ini") << QByteArrayLiteral("/%2e%2e%2fconfigs.ini");
    // A backslash is not taken as a separator that leads out of the folder.
    QTest::newRow("/..\\configs.ini") << QByteArrayLiteral("/..\\configs.ini");
    // No leading slash: put right after the folder path, this target would spell
    // html_x/secret.txt.
    QTest::newRow("sibling folder") << QByteArrayLiteral("_x/secret.txt");
    // The cookie files, however named.
    QTest::newRow("/cookie/1.cookie") << QByteArrayLiteral("/cookie/1.cookie");
    QTest::newRow("//cookie/1.cookie") << QByteArrayLiteral("//cookie/1.cookie");
    QTest::newRow("/./cookie/1.cookie") << QByteArrayLiteral("/./cookie/1.cookie");
    QTest::newRow("/subdir/../cookie/1.cookie") << QByteArrayLiteral("/subdir/../cookie/1.cookie");
    // The cookie folder itself is refused, not only the files inside it.
    QTest::newRow("/cookie/") << QByteArrayLiteral("/cookie/");
    // A link is judged by where it leads, so a link to a cookie file is refused like the file
    // itself.
    QTest::newRow("link to a cookie file") << QByteArrayLiteral("/cookie-link.txt");
    QTest::newRow("through a link to the cookie folder") << QByteArrayLiteral("/subdir/cookies/1.cookie");
    // No regular file inside the folder.
    QTest::newRow("/subdir") << QByteArrayLiteral("/subdir");
    QTest::newRow("link out of the folder") << QByteArrayLiteral("/outside.ini");
    QTest::newRow("through a link to a folder outside") << QByteArrayLiteral("/program-folder/configs.ini");
    QTest::newRow("missing file") << QByteArrayLiteral("/missing.png");
    // Static targets keep their query as part of the name, so index.html?x=1 is looked up as
    // written and not found.
    QTest::newRow("query stays in the name") << QByteArrayLiteral("/index.html?x=1");
}

void TestConnectionWorker::refusesFilesOutsideTheFolder()
{
    QFETCH(QByteArray, target);

    auto worker = makeWorker();
    const Exchange exchange = feed(*worker, { get(target) });
    QCOMPARE(exchange.readyCount, 1);
    QCOMPARE(exchange.output, kNotFound);
}

// hostLine goes into the head as given; served says whether a 200 reply or the bare 403 is
// expected.
void TestConnectionWorker::checksHost_data()
{
    QTest::addColumn<QByteArray>("hostLine");
    QTest::addColumn<bool>("served");

    QTest::addRow("127.0.0.1:P") << QByteArrayLiteral("Host: 127.0.0.1:3000\r\n") << true;
    // Both the Host value and the header name are matched regardless of case.
    QTest::addRow("LOCALHOST:P") << QByteArrayLiteral("Host: LOCALHOST:3000\r\n") << true;
    QTest::addRow("name in lower case") << QByteArrayLiteral("host: localhost:3000\r\n") << true;
    // A request with no Host header at all is served.
    QTest::addRow("no Host") << QByteArray() << true;
    QTest::addRow("evil.example:P") << QByteArrayLiteral("Host: evil.example:3000\r\n") << false;
    // The value must be exactly name:port with this worker's port; an added suffix, a missing port
    // or another port is refused.
    QTest::addRow("127.0.0.1:P.evil.example") << QByteArrayLiteral("Host: 127.0.0.1:3000.evil.example\r\n") << false;
    QTest::addRow("127.0.0.1 without port") << QByteArrayLiteral("Host: 127.0.0.1\r\n") << false;
    QTest::addRow("other port") << QByteArrayLiteral("Host: 127.0.0.1:3001\r\n") << false;
    // [::1] is not among the accepted names, even with the right port.
    QTest::addRow("[::1]:P") << QByteArrayLiteral("Host: [::1]:3000\r\n") << false;
    QTest::addRow("lower-case name, other host") << QByteArrayLiteral("HOST: evil.example:3000\r\n") << false;
    // Every Host line is checked, whatever the case of its name, so one foreign value anywhere
    // refuses the request.
    QTest::addRow("second Host in other case")
        << QByteArrayLiteral("Host: 127.0.0.1:3000\r\nhost: evil.example:3000\r\n") << false;
    QTest::addRow("second Host, foreign")
        << QByteArrayLiteral("Host: 127.0.0.1:3000\r\nHost: evil.example:3000\r\n") << false;
    QTest::addRow("first Host foreign") << QByteArrayLiteral("Host: evil.example:3000\r\nHost: 127.0.0.1:3000\r\n")
                                        << false;
    // Several Host lines pass when each of them names this worker.
    QTest::addRow("two Host lines, both ours")
        << QByteArrayLiteral("Host: 127.0.0.1:3000\r\nHost: localhost:3000\r\n") << true;
}

void TestConnectionWorker::checksHost()
{
    QFETCH(QByteArray, hostLine);
    QFETCH(bool, served);

    auto worker = makeWorker();
    // The head ends right after hostLine; with an empty hostLine the request carries no Host at
    // all.
    const Exchange exchange = feed(*worker, { "GET / HTTP/1.1\r\n" + hostLine + "\r\n" });
    QCOMPARE(exchange.readyCount, 1);
    // On failure, QVERIFY2 prints the first 200 bytes of the output.
    if (served)
        QVERIFY2(exchange.output.startsWith("HTTP/1.1 200 OK\r\n"), exchange.output.left(200).constData());
    else
        QCOMPARE(exchange.output, kForbidden);
}

// A foreign Host is refused before routing, so neither the JSON POST nor the marked DELETE reaches
// the recorder.
void TestConnectionWorker::refusedHostReachesNoHandler()
{
    RecordingJsonWorker *json = nullptr;
    auto worker = makeWorker(&json);
    const QByteArray badHost = QByteArrayLiteral("Host: evil.example:3000\r\n");

    QCOMPARE(
        feed(*worker, { "POST / HTTP/1.1\r\n" + badHost + "Content-Length: 9\r\n\r\nrequest=x" }).output, kForbidden);
    QCOMPARE(
        feed(*worker, { "DELETE /page HTTP/1.1\r\n" + badHost + "X-Requested-With: XMLHttpRequest\r\n\r\n" }).output,
        kForbidden);
    QVERIFY(json->texts.isEmpty());
}

// Requests carrying X-Requested-With: XMLHttpRequest are answered as REST calls with JSON, not
// with files from the folder.
void TestConnectionWorker::restMarkChoosesRestHandler_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray restReply = reply(kJsonHead);
    // The database holds no link 5.
    const QByteArray noRow = reply("HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\n",
        R"({"error": "no such table or row"})");
    QTest::addRow("DELETE with the mark") << QByteArrayLiteral(
        "DELETE /links/5 HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nX-Requested-With: XMLHttpRequest\r\n\r\n")
                                          << noRow;
    // No table is named "index.html": an empty list.
    QTest::addRow("GET with the mark") << QByteArrayLiteral(
        "GET /index.html HTTP/1.1\r\nX-Requested-With: XMLHttpRequest\r\n\r\n")
                                       << reply(kJsonHead, "[  ]");
    QTest::addRow("PUT with the mark") << QByteArrayLiteral(
        "PUT /links/5 HTTP/1.1\r\nX-Requested-With: XMLHttpRequest\r\nContent-Length: 2\r\n\r\n{}")
                                       << noRow;
    // A method with no REST answer still gets a 200 JSON head, with an empty body.
    QTest::addRow("other method with the mark")
        << QByteArrayLiteral("PATCH /links/5 HTTP/1.1\r\nX-Requested-With: XMLHttpRequest\r\n\r\n") << restReply;
    // With the header name in lower case, the reply is the plain static svg file with the
    // cross-origin headers, not a JSON answer.
    QTest::addRow("mark name in lower case")
        << QByteArrayLiteral("GET /icon.svg HTTP/1.1\r\nx-requested-with: XMLHttpRequest\r\n\r\n")
        << reply("HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\n" + kCors,
               fileBytes(m_install.filePath(QStringLiteral("html/icon.svg"))));
    // With the value in another case, nothing at all is sent and the expected output is empty.
    QTest::addRow("mark value in other case")
        << QByteArrayLiteral("DELETE /links/5 HTTP/1.1\r\nX-Requested-With: xmlhttprequest\r\n\r\n") << QByteArray();
}

void TestConnectionWorker::restMarkChoosesRestHandler()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, expected);

    auto worker = makeWorker();
    const Exchange exchange = feed(*worker, { request });
    QCOMPARE(exchange.readyCount, 1);
    QCOMPARE(exchange.output, expected);
}

// OPTIONS produces no reply bytes but still signals ready once; the same worker must then handle a
// fresh request normally.
void TestConnectionWorker::requestWithoutReplyClosesSilently()
{
    auto worker = makeWorker();
    const Exchange options = feed(*worker, { "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n" });
    QCOMPARE(options.readyCount, 1);
    QCOMPARE(options.output, QByteArray());

    // The same worker then serves the next connection as usual.
    const Exchange next = feed(*worker, { get("/") });
    QCOMPARE(next.readyCount, 1);
    QVERIFY(next.output.startsWith("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"));
}

// The JSON handler receives only the decoded value of the request form field, along with the
// Origin header value and the listening port.
void TestConnectionWorker::jsonCommandGetsDecodedFieldAndOrigin()
{
    RecordingJsonWorker *json = nullptr;
    auto worker = makeWorker(&json);

    // {"getstatus":{"a":"Я b+c"}}, form-encoded as UTF-8: "+" for the space,
    // "%2B" for the plus.
    const QByteArray field = QByteArrayLiteral("%7B%22getstatus%22%3A%7B%22a%22%3A%22%D0%AF+b%2Bc%22%7D%7D");
    // The field is not first in the form: x=1 comes before it and is skipped.
    const Exchange withOrigin = feed(*worker, { post("x=1&request=" + field, "Origin: http://127.0.0.1:3000\r\n") });
    QCOMPARE(withOrigin.readyCount, 1);
    QCOMPARE(withOrigin.output, reply(kJsonHead, "{ \"ok\" : true }"));
    QCOMPARE(json->texts.value(0), QStringLiteral(u"{\"getstatus\":{\"a\":\"Я b+c\"}}"));
    QCOMPARE(json->origins.value(0), QByteArrayLiteral("http://127.0.0.1:3000"));
    QCOMPARE(json->listeningPort(), kPort);

    // Without an Origin header, or without the field.
    QCOMPARE(feed(*worker, { post("other=1") }).readyCount, 1);
    QCOMPARE(json->texts.value(1), QString());
    QVERIFY(json->origins.value(1).isNull());
}

void TestConnectionWorker::waitsForWholeBody()
{
    RecordingJsonWorker *json = nullptr;
    auto worker = makeWorker(&json);
    QSignalSpy ready(worker.get(), &ConnectionWorker::ready);

    // Content-Length 12, the body in two reads, a 13th byte after it.
    worker->readData("POST / HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nContent-Length: 12\r\n\r\nreque");
    worker->readData("st=ab");
    QCOMPARE(ready.count(), 0);
    // "cd" completes the 12 bytes of request=abcd; "EXTRA" lies past Content-Length, so the field
    // value is just abcd.
    worker->readData("cdEXTRA");
    QCOMPARE(ready.count(), 1);
    QCOMPARE(json->texts, QStringList { QStringLiteral("abcd") });

    // A head split inside the REST mark's name is still a REST request.
    QCOMPARE(feed(*worker, { "GET /index.html HTTP/1.1\r\nX-Requested-", "With: XMLHttpRequest\r\n\r\n" }).output,
        reply(kJsonHead, "[  ]"));

    // Bare line feeds: the body after LF LF reaches the JSON handler.
    const Exchange bare = feed(*worker, { "POST / HTTP/1.1\nContent-Length: 14\n\nrequest=%7B%7D" });
    QCOMPARE(bare.readyCount, 1);
    QCOMPARE(bare.output, reply(kJsonHead, "{ \"ok\" : true }"));
    QCOMPARE(json->texts.value(1), QStringLiteral("{}"));
}

// Each of these requests must give the same result however it is cut into two reads.
void TestConnectionWorker::everySplitGivesSameRequest_data()
{
    QTest::addColumn<QByteArray>("request");

    QTest::addRow("JSON command") << post(
        "request=%7B%22getstatus%22%3A%7B%7D%7D", "Origin: http://localhost:3000\r\nUser-Agent: test\r\n");
    // Content-Length 19 is the 8 bytes of "request=" plus the 11 bytes of %5B1%2C2%5D.
    QTest::addRow("bare line feeds") << QByteArrayLiteral(
        "POST / HTTP/1.1\nOrigin: http://a.example\nContent-Length: 19\n\nrequest=%5B1%2C2%5D");
    QTest::addRow("REST") << QByteArrayLiteral(
        "GET /links?pageId=7 HTTP/1.1\r\nHost: localhost:3000\r\nX-Requested-With: XMLHttpRequest\r\n\r\n");
    QTest::addRow("static file") << get("/style.css");
}

void TestConnectionWorker::everySplitGivesSameRequest()
{
    QFETCH(QByteArray, request);

    RecordingJsonWorker *json = nullptr;
    auto worker = makeWorker(&json);
    // The unsplit run sets the expected output, and its JSON record becomes the first entry that
    // every later split must match.
    const Exchange whole = feed(*worker, { request });
    QCOMPARE(whole.readyCount, 1);
    QVERIFY(!whole.output.isEmpty());

    // Cuts at every byte from 1 to size-1, so every header boundary, line ending and body byte is
    // split once, all on the same worker.
    for (int at = 1; at < request.size(); ++at) {
        const Exchange split = feed(*worker, { request.left(at), request.mid(at) });
        const QByteArray where = "split at " + QByteArray::number(at);
        QVERIFY2(split.readyCount == 1, where.constData());
        QVERIFY2(split.output == whole.output, where.constData());
        // JSON rows add one record per run, and each must equal the first; rows that record
        // nothing pass through the size test.
        QVERIFY2(json->texts.size() <= 1 || json->texts.last() == json->texts.first(), where.constData());
        QVERIFY2(json->origins.size() <= 1 || json->origins.last() == json->origins.first(), where.constData());
    }
}

void TestConnectionWorker::oversizedRequestsGet413_data()
{
    QTest::addColumn<QByteArray>("request");

    // The head is complete, but its 70 KiB alone are enough for the refusal.
    QTest::addRow("70 KiB head") << "GET / HTTP/1.1\r\nX-Filler: " + QByteArray(70 * 1024, 'a') + "\r\n\r\n";
    // With no line end at all, the refusal must come on size without waiting for the request line
    // to finish.
    QTest::addRow("70 KiB without line end") << "GET /" + QByteArray(70 * 1024, 'a');
    // Only the announced length of 2097152 bytes is large; almost none of the body is sent, so the
    // refusal rests on the header alone.
    QTest::addRow("2 MiB announced") << QByteArrayLiteral("POST / HTTP/1.1\r\nContent-Length: 2097152\r\n\r\nrequest=");
}

void TestConnectionWorker::oversizedRequestsGet413()
{
    QFETCH(QByteArray, request);

    RecordingJsonWorker *json = nullptr;
    auto worker = makeWorker(&json);
    const Exchange exchange = feed(*worker, { request });
    QCOMPARE(exchange.readyCount, 1);
    QCOMPARE(exchange.output, kTooLarge);
    QVERIFY(json->texts.isEmpty());

    // The same worker then serves a normal GET, so the refusal left no bytes behind.
    const Exchange next = feed(*worker, { get("/") });
    QVERIFY(next.output.startsWith("HTTP/1.1 200 OK\r\n"));
}

// Bytes given to the worker while it is still handling a request are neither queued nor started.
void TestConnectionWorker::bytesDuringHandlingStartNothing()
{
    RecordingJsonWorker *json = nullptr;
    auto worker = makeWorker(&json);
    ConnectionWorker *target = worker.get();
    // Captures a raw pointer to the worker, which outlives the callback; the callback runs only
    // inside the feed below.
    json->whileHolding = [target] {
        // A full GET and a second POST arrive while request=1 is still inside the JSON handler.
        target->readData(get("/") + post("request=2"));
    };

    const Exchange exchange = feed(*worker, { post("request=1") });
    QCOMPARE(exchange.readyCount, 1);
    QCOMPARE(exchange.output, reply(kJsonHead, "{ \"ok\" : true }"));
    // Only request=1 was recorded; the POST carrying request=2 never reached the handler.
    QCOMPARE(json->texts, QStringList { QStringLiteral("1") });

    // Nothing of those bytes is left over for the next connection.
    json->whileHolding = nullptr;
    // With whileHolding cleared, the next POST gives a single ready and is recorded last as 3.
    const Exchange next = feed(*worker, { post("request=3") });
    QCOMPARE(next.readyCount, 1);
    QCOMPARE(json->texts.last(), QStringLiteral("3"));
}

// QTEST_GUILESS_MAIN creates a QCoreApplication, which the nested QEventLoop and QTimer in
// RecordingJsonWorker need.
QTEST_GUILESS_MAIN(TestConnectionWorker)
#include "tst_connectionworker.moc"
