/*
 * Checks the HTTP helpers in kv::server::Http. parseRequest splits raw bytes into a method code, a
 * target, a header hash and a body. headEnd finds where the head stops, either in one call or fed
 * growing prefixes together with a HeadScan that keeps its progress between calls. parseParams
 * reads form fields, contentLength reads the length header of a parsed request, and
 * RequestTarget::parse splits a target into a path and query items. The tests run without an
 * application object.
 */
#include <QTest>

#include "server/web/httprequest.h"

using kv::server::HttpRequest;
using kv::server::QueryItems;
namespace Http = kv::server::Http;

using Fields = QHash<QByteArray, QByteArray>;

class TestHttpRequest : public QObject
{
    Q_OBJECT

private slots:
    void readsRequestLine_data();
    void readsRequestLine();
    void readsHeadersAndBody_data();
    void readsHeadersAndBody();
    void findsEndOfHead_data();
    void findsEndOfHead();
    void readsFormFields_data();
    void readsFormFields();
    void readsContentLength_data();
    void readsContentLength();
    void splitsRestTarget_data();
    void splitsRestTarget();
};

void TestHttpRequest::readsRequestLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("method");
    QTest::addColumn<QByteArray>("path");

    // Method codes are GET 0, POST 1, PUT 2 and DELETE 3. Any other name, a lower-case one
    // included, gives -1 while the target is still read.
    QTest::addRow("GET") << QByteArrayLiteral("GET / HTTP/1.1") << 0 << QByteArrayLiteral("/");
    QTest::addRow("POST") << QByteArrayLiteral("POST /x HTTP/1.1") << 1 << QByteArrayLiteral("/x");
    QTest::addRow("PUT") << QByteArrayLiteral("PUT /links/7 HTTP/1.1") << 2 << QByteArrayLiteral("/links/7");
    QTest::addRow("DELETE") << QByteArrayLiteral("DELETE /links HTTP/1.1") << 3 << QByteArrayLiteral("/links");
    QTest::addRow("lower-case method") << QByteArrayLiteral("get / HTTP/1.1") << -1 << QByteArrayLiteral("/");
    QTest::addRow("OPTIONS") << QByteArrayLiteral("OPTIONS * HTTP/1.1") << -1 << QByteArrayLiteral("*");
    // The version may be missing; the target is then the rest of the line, query included.
    QTest::addRow("no version") << QByteArrayLiteral("GET /a?b=1") << 0 << QByteArrayLiteral("/a?b=1");
    // Percent escapes and the fragment stay in the path, undecoded.
    QTest::addRow("target kept as sent") << QByteArrayLiteral("GET /%2e%2e/a#f HTTP/1.1") << 0
                                         << QByteArrayLiteral("/%2e%2e/a#f");
    // An empty request line gives -1 and an empty path.
    QTest::addRow("empty") << QByteArray() << -1 << QByteArray();
}

void TestHttpRequest::readsRequestLine()
{
    QFETCH(QByteArray, line);
    QFETCH(int, method);
    QFETCH(QByteArray, path);

    // Each line gets a Host header and a blank line, so only the request line varies.
    const HttpRequest request = Http::parseRequest(line + "\r\nHost: a\r\n\r\n");
    QCOMPARE(request.method, method);
    QCOMPARE(request.path, path);
}

void TestHttpRequest::readsHeadersAndBody_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<Fields>("headers");
    QTest::addColumn<QByteArray>("body");

    // Blanks before the name, and blanks and tabs around the name and the value, are trimmed.
    QTest::addRow("trimmed") << QByteArrayLiteral("GET / HTTP/1.1\r\n  Host :  127.0.0.1:3000 \t\r\n\r\n")
                             << Fields { { "Host", "127.0.0.1:3000" } } << QByteArray();
    // A line without a colon is kept under an empty name, with its trimmed text as the value.
    QTest::addRow("line without colon") << QByteArrayLiteral("GET / HTTP/1.1\r\n odd line \r\nA: 1\r\n\r\n")
                                        << Fields { { "", "odd line" }, { "A", "1" } } << QByteArray();
    // Names are case-sensitive keys, so "a" is apart from "A"; for equal names the last line wins.
    QTest::addRow("later header wins") << QByteArrayLiteral("GET / HTTP/1.1\r\nA: 1\r\nA: 2\r\na: 3\r\n\r\n")
                                       << Fields { { "A", "2" }, { "a", "3" } } << QByteArray();
    // Bare LF line ends work like CR LF, and the body keeps its own trailing LF.
    QTest::addRow("bare line feeds") << QByteArrayLiteral("POST / HTTP/1.1\nA: 1\nB: 2\n\nbody\n")
                                     << Fields { { "A", "1" }, { "B", "2" } } << QByteArrayLiteral("body\n");
    // Only the first blank line ends the head; later blank lines and header-like text belong to
    // the body.
    QTest::addRow("body after empty line") << QByteArrayLiteral("POST / HTTP/1.1\r\nA: 1\r\n\r\nline 1\r\n\r\nX: 2\r\n")
                                           << Fields { { "A", "1" } } << QByteArrayLiteral("line 1\r\n\r\nX: 2\r\n");
    // Without a blank line every line is still read as a header and the body is empty.
    QTest::addRow("no empty line") << QByteArrayLiteral("GET / HTTP/1.1\r\nA: 1\r\nB: 2")
                                   << Fields { { "A", "1" }, { "B", "2" } } << QByteArray();
}

void TestHttpRequest::readsHeadersAndBody()
{
    QFETCH(QByteArray, data);
    QFETCH(Fields, headers);
    QFETCH(QByteArray, body);

    const HttpRequest request = Http::parseRequest(data);
    QCOMPARE(request.headers, headers);
    QCOMPARE(request.body, body);
}

void TestHttpRequest::findsEndOfHead_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("end");

    const QByteArray crlf = QByteArrayLiteral("GET / HTTP/1.1\r\nA: 1\r\n\r\n");
    // The end is the offset just past the blank line, where the body starts: 24 here.
    QTest::addRow("CR LF") << crlf + "body" << crlf.size();
    // 15 bytes of request line and 5 of header, then the lone LF: the body starts at 21.
    QTest::addRow("bare LF") << QByteArrayLiteral("GET / HTTP/1.1\nA: 1\n\nbody") << 21;
    // A lone LF may end a head of CR LF lines: 16 + 6 + 1 = 23.
    QTest::addRow("LF after CR LF") << QByteArrayLiteral("GET / HTTP/1.1\r\nA: 1\r\n\nbody") << 23;
    QTest::addRow("request line only") << QByteArrayLiteral("GET / HTTP/1.1\r\n") << -1;
    // A CR without its LF is no end yet.
    QTest::addRow("head not ended") << QByteArrayLiteral("GET / HTTP/1.1\r\nA: 1\r\n\r") << -1;
    // A blank line at offset 0 does not end a head.
    QTest::addRow("empty request line is no end") << QByteArrayLiteral("\r\nGET / HTTP/1.1\r\n") << -1;
    QTest::addRow("nothing") << QByteArray() << -1;
}

void TestHttpRequest::findsEndOfHead()
{
    QFETCH(QByteArray, data);
    QFETCH(int, end);

    QCOMPARE(Http::headEnd(data), end);

    // Arriving a byte at a time, each call going on where the last stopped.
    Http::HeadScan scan;
    int found = -1;
    // Starts at an empty prefix and stops at the first non-negative answer; for a head that never
    // ends it runs through all the data and found stays -1.
    for (int size = 0; size <= data.size() && found < 0; ++size)
        found = Http::headEnd(data.left(size), &scan);
    // Fed piece by piece, the scan must report the same offset as a single call on the whole data.
    QCOMPARE(found, end);
}

void TestHttpRequest::readsFormFields_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<Fields>("fields");

    QTest::addRow("two fields") << QByteArrayLiteral("a=1&b=2") << Fields { { "a", "1" }, { "b", "2" } };
    // Only the text after a '?' is read, when there is one.
    QTest::addRow("part after question mark") << QByteArrayLiteral("x?a=1") << Fields { { "a", "1" } };
    // A field without '=' has an empty name and the whole text as its value.
    QTest::addRow("no equals sign") << QByteArrayLiteral("a") << Fields { { "", "a" } };
    // Neither percent escapes nor '+' are decoded.
    QTest::addRow("nothing decoded") << QByteArrayLiteral("request=%7B%22a%22+b%7D")
                                     << Fields { { "request", "%7B%22a%22+b%7D" } };
    // Blanks around names, values and the whole text are trimmed, and a repeated name keeps its
    // last value.
    QTest::addRow("trimmed, later wins") << QByteArrayLiteral(" a = 1 &a=2 ") << Fields { { "a", "2" } };
    // The split is at the first '=', so any later ones belong to the value.
    QTest::addRow("value holds equals sign") << QByteArrayLiteral("a=b=c") << Fields { { "a", "b=c" } };
}

void TestHttpRequest::readsFormFields()
{
    QFETCH(QByteArray, text);
    QFETCH(Fields, fields);

    QCOMPARE(Http::parseParams(text), fields);
}

void TestHttpRequest::readsContentLength_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<qint64>("length");

    QTest::addRow("number") << QByteArrayLiteral("Content-Length: 12") << qint64(12);
    // A missing, non-numeric or negative length gives 0.
    QTest::addRow("missing") << QByteArrayLiteral("X: 12") << qint64(0);
    QTest::addRow("not a number") << QByteArrayLiteral("Content-Length: 12a") << qint64(0);
    QTest::addRow("negative") << QByteArrayLiteral("Content-Length: -5") << qint64(0);
    // The name must match "Content-Length" exactly, because header names are case-sensitive keys.
    QTest::addRow("name in other case") << QByteArrayLiteral("content-length: 12") << qint64(0);
    // 2097152 bytes (2 MiB) is read as it stands.
    QTest::addRow("large") << QByteArrayLiteral("Content-Length: 2097152") << qint64(2097152);
}

void TestHttpRequest::readsContentLength()
{
    QFETCH(QByteArray, header);
    QFETCH(qint64, length);

    // The header goes into a complete POST head, so contentLength reads it from the parsed
    // request's headers.
    QCOMPARE(Http::contentLength(Http::parseRequest("POST / HTTP/1.1\r\n" + header + "\r\n\r\n")), length);
}

void TestHttpRequest::splitsRestTarget_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QueryItems>("query");

    // The path is not percent-decoded: %35 stays three characters.
    QTest::addRow("encoded digit stays") << QByteArrayLiteral("/keyword/%35") << QByteArrayLiteral("/keyword/%35")
                                         << QueryItems();
    // Query items keep their order and their duplicates and are not decoded.
    QTest::addRow("repeated keys as they stand")
        << QByteArrayLiteral("/links?pageId=7&pageId=9&search=a%2Bb") << QByteArrayLiteral("/links")
        << QueryItems { { "pageId", "7" }, { "pageId", "9" }, { "search", "a%2Bb" } };
    // The fragment is cut before the query is looked for, so a '?' after '#' starts nothing.
    QTest::addRow("fragment dropped first") << QByteArrayLiteral("/x#f?y") << QByteArrayLiteral("/x") << QueryItems();
    QTest::addRow("fragment after query")
        << QByteArrayLiteral("/x?a=1#b=2") << QByteArrayLiteral("/x") << QueryItems { { "a", "1" } };
    // A key alone gets an empty value, the empty item between "&&" is skipped, and a value splits
    // at its first '='.
    QTest::addRow("key without value, empty items")
        << QByteArrayLiteral("/pages/5/links?sort&&range=0,20&search=a+b=c") << QByteArrayLiteral("/pages/5/links")
        << QueryItems { { "sort", "" }, { "range", "0,20" }, { "search", "a+b=c" } };
    // The 11-byte target holds a zero byte after "/links"; parsing stops there, and the query is
    // dropped with the rest.
    QTest::addRow("up to zero byte") << QByteArray("/links\0?a=1", 11) << QByteArrayLiteral("/links") << QueryItems();
}

void TestHttpRequest::splitsRestTarget()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, path);
    QFETCH(QueryItems, query);

    const Http::RequestTarget split = Http::RequestTarget::parse(target);
    QCOMPARE(split.path, path);
    QCOMPARE(split.query, query);
}

QTEST_APPLESS_MAIN(TestHttpRequest)
#include "tst_httprequest.moc"
