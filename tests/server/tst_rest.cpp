/*
 * Runs end-to-end tests of the server's REST interface. Each test sends raw HTTP requests to a
 * JsonCommandServer over a database seeded by init, then checks both the reply and the rows left
 * behind. cleanup destroys the server and restores the database and server timings, and tests that
 * change those timings do so before calling start(). The helpers body, status, snapshot and ids
 * turn replies and tables into comparable values. Tests that expect no change take a snapshot
 * before the request and compare it with one taken after.
 */
#include <memory>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include "common/log.h"
#include "common/threadconnections.h"
#include "server/web/localserver.h"
#include "server/web/replysender.h"
#include "server/web/servertimings.h"
#include "server/web/tcpconnectionthread.h"
#include "tests/server/jsoncommandserver.h"
#include "tests/support/messagecapture.h"
#include "tests/support/rawhttpclient.h"
#include "tests/support/sqlconnection.h"

using kv::server::ReplySender;
using kv::server::ServerTimings;
using kv::server::TcpConnectionThread;
using kv::test::JsonCommandServer;
using kv::test::RawHttpClient;
using kv::test::RawHttpReply;

namespace {

// How kv_sync finds the favourites taken away since it last reported.
const QString kRemovedForSync = QStringLiteral("select id,syncHash FROM favorite WHERE isFavorite=0 AND sended=0");

// The "id" values of a JSON list of rows, in order; -1 for a reply that is no
// list.
QList<int> ids(const QByteArray &body)
{
    // A body that fails to parse gives a null document, which is no array. So an error text or an
    // empty body yields {-1}, which never equals an expected list, not even an empty one.
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isArray())
        return { -1 };
    QList<int> result;
    for (const QJsonValue &row : document.array())
        result.append(row.toObject().value(QStringLiteral("id")).toInt());
    return result;
}

} // namespace

class TestRest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void getWritesRowsLastFirst();
    void threadThatClosedItsConnectionsServesAgain();
    void replyOverItsBoundIsNotSent_data();
    void replyOverItsBoundIsNotSent();
    void getReadsTheRowsThePathNames_data();
    void getReadsTheRowsThePathNames();
    void postAnswersWithTheRowItStored();
    void changeThatDidNotHappenAnswersAnError_data();
    void changeThatDidNotHappenAnswersAnError();
    void changeOnALockedDatabaseAnswersBusy_data();
    void changeOnALockedDatabaseAnswersBusy();
    void parallelPostsAnswerTheirOwnRows();
    void putWritesOnlyTheColumnsItNames();
    void deleteRemovesWhatThePathNames_data();
    void deleteRemovesWhatThePathNames();
    void namesOutsideTheSchemaRunNoSql_data();
    void namesOutsideTheSchemaRunNoSql();

    void favoriteUpdateWritesOnlyChangedColumns_data();
    void favoriteUpdateWritesOnlyChangedColumns();
    void favoritesAreListedNewestFirstWithoutFilter();
    void removedFavoritesAreLeftForSync_data();
    void removedFavoritesAreLeftForSync();

private:
    // Statements go through the server's own connection, so they reach the same database file the
    // requests read.
    void run(const QString &text, const QVariantList &values = {}) const { m_server->run(text, values); }
    QVariant value(const QString &text, const QVariantList &values = {}) const { return db().value(text, values); }
    const kv::test::SqlConnection &db() const { return m_server->db(); }
    QByteArray body(const QByteArray &method, const QByteArray &target, const QByteArray &content = QByteArray()) const
    {
        return m_server->restBody(method, target, content);
    }
    // The status code of a REST request's reply, checked to carry a JSON
    // error text when it is no 200.
    int status(const QByteArray &method, const QByteArray &target, const QByteArray &content = QByteArray()) const
    {
        const RawHttpReply reply = m_server->rest(method, target, content);
        // The code sits after "HTTP/1.1 ", so for "HTTP/1.1 404 Not Found" mid(9, 3) is "404" and
        // the result is 404. A status line too short to hold a code gives 0.
        const int code = reply.statusLine.mid(9, 3).toInt();
        // An error reply without an "error" key comes back negated, e.g. -404. It then fails a
        // comparison with 404 while still showing which code arrived.
        if (code != 200 && !QJsonDocument::fromJson(reply.body).object().contains(QStringLiteral("error")))
            return -code;
        return code;
    }
    // Every row of the tables a request could reach, as text.
    QString snapshot() const
    {
        QString text;
        // The link table is left out, so changeThatDidNotHappenAnswersAnError counts its rows
        // separately.
        for (const char *table : { "keyword", "user_adv", "spam", "block", "favorite", "article", "page" }) {
            // Ordering by id makes the text the same for the same rows, so two snapshots compare
            // equal exactly when no listed row changed.
            for (const QVariantMap &row : db().rows(QStringLiteral("select * from %1 order by id").arg(table)))
                text += QLatin1String(table) + QString::fromUtf8(QJsonDocument::fromVariant(row).toJson()) + '\n';
        }
        return text;
    }

    // Created fresh in init and destroyed in cleanup, so no test sees another test's rows or
    // connections.
    std::unique_ptr<JsonCommandServer> m_server;
};

void TestRest::initTestCase()
{
    // A failure here stops the whole run, since every test needs the server log variant.
    QVERIFY(kv::Log::setVariant(kv::Log::Variant::Server));
}

// Rows of several tables: keywords of pages 3, 5 and 6, three adverts, blocks
// of pages 3 and 4, a spam prefix, and favourites 7 to 9 with their articles.
void TestRest::init()
{
    // The seed leaves gaps in keyword ids (4 and 6 are free, 99 is absent). Keywords 1 and 2
    // belong to page 5, keywords 3 and 7 to page 6, and keyword 5 to page 3. Every favourite has
    // sended=1, so none counts as removed for sync yet. Favourite 9 has isFavorite NULL.
    m_server = std::make_unique<JsonCommandServer>();
    QVERIFY(m_server->isValid());
    run(QStringLiteral("insert into keyword(id, pageId, keyword) values"
                       "(1, 5, 'one'), (2, 5, 'two'), (3, 6, 'three'), (5, 3, 'five'), (7, 6, 'seven')"));
    run(QStringLiteral("insert into user_adv(id, url) values (1, 'a'), (2, 'b'), (3, 'c')"));
    run(QStringLiteral("insert into block(id, pageId, path) values (1, 3, 'p1'), (2, 4, 'p2'), (3, 3, 'p3')"));
    run(QStringLiteral("insert into spam(id, url) values (4, 'http://old.example/x')"));
    run(QStringLiteral("insert into favorite(id, pageId, isFavorite, url, href, title, date, syncHash, device, sended)"
                       " values (7, 5, 1, 'http://a.example/7', NULL, 'seven', 100, 'h7', 0, 1),"
                       " (8, 5, 1, 'http://b.example/8', NULL, 'eight', 200, 'h8', 0, 1),"
                       " (9, 6, NULL, 'http://c.example/9', 'x', 'nine', 300, 'h9', 0, 1)"));
    run(QStringLiteral("insert into article(id, isFavorite) values (7, 1), (8, 1), (9, 1)"));
}

void TestRest::cleanup()
{
    m_server.reset();
    // Tests shorten busy timeouts and output bounds. Without this reset a later test would inherit
    // them.
    kv::setDataBaseTimings(kv::DataBaseTimings());
    ServerTimings::current() = ServerTimings();
}

void TestRest::getWritesRowsLastFirst()
{
    m_server->start();
    // The reply is compared byte for byte, so both the descending id order and the spacing of the
    // JSON writer are fixed here.
    QCOMPARE(body("GET", "/user_adv"),
        QByteArray(R"([ { "id" : 3, "url" : "c" }, { "id" : 2, "url" : "b" }, { "id" : 1, "url" : "a" } ])"));
}

// A thread that waited long closes its database connections; its next
// requests open them again.
void TestRest::threadThatClosedItsConnectionsServesAgain()
{
    // The first GET and PUT make the pool's thread open its database connections before they are
    // released.
    m_server->start();
    const QByteArray rows = body("GET", "/user_adv");
    QCOMPARE(body("PUT", "/user_adv/2", R"({"url":"B"})"), QByteArray());
    // A pool of one shows both requests ran on the same thread, the one whose connections are
    // released next.
    QCOMPARE(m_server->server()->pool().size(), 1);
    TcpConnectionThread *thread = m_server->server()->pool().first();
    // BlockingQueuedConnection runs the release on the thread's own event loop and returns only
    // after it is done. The next request therefore meets closed connections.
    QVERIFY(QMetaObject::invokeMethod(thread, &TcpConnectionThread::releaseIdleMemory, Qt::BlockingQueuedConnection));

    // The GET must show the earlier PUT's "B". rows is const, so it is copied before replace.
    QCOMPARE(body("GET", "/user_adv"), QByteArray(rows).replace(R"("url" : "b")", R"("url" : "B")"));
    QCOMPARE(body("PUT", "/user_adv/2", R"({"url":"C"})"), QByteArray());
    QCOMPARE(value(QStringLiteral("select url from user_adv where id = 2")).toString(), QStringLiteral("C"));
}

void TestRest::replyOverItsBoundIsNotSent_data()
{
    QTest::addColumn<QString>("bound");

    // Each row names one bound for ServerTimings::parse; the value 1 set below applies to that
    // bound alone.
    QTest::addRow("one reply") << QStringLiteral("outputLimit");
    QTest::addRow("all replies together") << QStringLiteral("outputTotal");
}

// A listing of some KiB against a bound of 1 KiB: the connection closes
// without a byte; a small reply still goes out.
void TestRest::replyOverItsBoundIsNotSent()
{
    QFETCH(QString, bound);

    // A hundred keywords of 24 characters each push the /keyword listing well past the 1 KiB
    // bound.
    for (int i = 0; i < 100; ++i)
        run(QStringLiteral("insert into keyword(pageId, keyword) values (9, 'a keyword of some length')"));
    // Set before start() so the server begins with the bound in force.
    ServerTimings::current() = ServerTimings::parse(bound + QStringLiteral("=1"));
    m_server->start();
    const RawHttpReply large = m_server->rest("GET", "/keyword");
    QVERIFY(large.closed);
    // Not even a status line is sent for the refused reply.
    QCOMPARE(large.bytes, QByteArray());
    const QByteArray small = R"([ { "id" : 4, "url" : "http://old.example/x" } ])";
    QCOMPARE(body("GET", "/spam"), small);
    // A count of zero shows nothing of the refused reply stays queued after the connection closed.
    QCOMPARE(ReplySender::waitingBytes(), 0);
}

void TestRest::getReadsTheRowsThePathNames_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QList<int>>("expected");

    // Rows always come back in descending id order, whatever part of the table the range picks.
    QTest::addRow("range") << QByteArray("/user_adv?range=1,3") << QList<int> { 3, 2 };
    QTest::addRow("range of one number") << QByteArray("/user_adv?range=2") << QList<int> { 2, 1 };
    QTest::addRow("range backwards reads without a limit")
        << QByteArray("/user_adv?range=30,10") << QList<int> { 3, 2, 1 };
    QTest::addRow("name in other case") << QByteArray("/USER_ADV") << QList<int> { 3, 2, 1 };
    // "blocks" reaches the block table, but the query key pageId does not filter, so all three
    // rows come back.
    QTest::addRow("query keys are not conditions") << QByteArray("/blocks?pageId=3") << QList<int> { 3, 2, 1 };
    // The parent segment filters by pageId: blocks 1 and 3 belong to page 3, while block 2 belongs
    // to page 4.
    QTest::addRow("parent") << QByteArray("/pages/3/blocks") << QList<int> { 3, 1 };
    QTest::addRow("parent and range") << QByteArray("/pages/6/keyword?range=1") << QList<int> { 3 };
    QTest::addRow("id") << QByteArray("/keyword/5") << QList<int> { 5 };
    // A missing row gives an empty JSON array rather than an error, so ids returns an empty list,
    // not {-1}.
    QTest::addRow("id of no row") << QByteArray("/keyword/-2") << QList<int>();
    // All three favourites are listed, including 9, whose isFavorite is NULL.
    QTest::addRow("favourites ignore the id") << QByteArray("/favorites/8") << QList<int> { 9, 8, 7 };
}

void TestRest::getReadsTheRowsThePathNames()
{
    QFETCH(QByteArray, target);
    QFETCH(QList<int>, expected);

    m_server->start();
    QCOMPARE(ids(body("GET", target)), expected);
}

void TestRest::postAnswersWithTheRowItStored()
{
    m_server->start();
    // "x" names no column of keyword and is dropped; the unnamed column ban stays NULL.
    const QByteArray reply = body("POST", "/keyword", R"({"keyword":"abc","pageId":3,"x":1})");
    QVERIFY2(reply.startsWith("{\"id\": "), reply.constData());
    // The prefix {"id": is 7 bytes and the closing brace one more. For {"id": 8} (9 bytes), mid(7,
    // 1) gives "8".
    const int id = reply.mid(7, reply.size() - 8).toInt();
    // Rebuilding the text from the number checks the reply holds nothing beyond the id.
    QCOMPARE(reply, "{\"id\": " + QByteArray::number(id) + '}');
    const QList<QVariantMap> rows = db().rows(QStringLiteral("select * from keyword where id = ?"), { id });
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().value(QStringLiteral("keyword")).toString(), QStringLiteral("abc"));
    QCOMPARE(rows.first().value(QStringLiteral("pageId")).toInt(), 3);
    QVERIFY(rows.first().value(QStringLiteral("ban")).isNull());

    // A row below the largest id is still the row named.
    QCOMPARE(body("POST", "/keyword", R"({"id":4,"keyword":"%D0%BA%D0%BE%D1%82"})"), QByteArray("{\"id\": 4}"));
    QCOMPARE(value(QStringLiteral("select keyword from keyword where id = 4")).toString(), QStringLiteral(u"кот"));
}

// Nothing changes, and the client learns it: an error status with a short
// JSON error text, never 200.
void TestRest::changeThatDidNotHappenAnswersAnError_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("expected");

    QTest::addRow("POST of a body that is not JSON")
        << QByteArray("POST") << QByteArray("/keyword") << QByteArray("keyword=abc") << 400;
    // A column named twice is refused even though the second value alone would be valid.
    QTest::addRow("POST of a body naming a column twice")
        << QByteArray("POST") << QByteArray("/keyword") << QByteArray(R"({"keyword":{"a":1},"keyword":"abc"})") << 400;
    QTest::addRow("POST of a body without a column")
        << QByteArray("POST") << QByteArray("/keyword") << QByteArray(R"({"x":1})") << 400;
    QTest::addRow("POST to no such table")
        << QByteArray("POST") << QByteArray("/nosuch") << QByteArray(R"({"id":50})") << 404;
    QTest::addRow("POST to a malformed path")
        << QByteArray("POST") << QByteArray("/keyword/1a") << QByteArray(R"({"keyword":"abc"})") << 404;
    // The schema table answers like an unknown name, with 404.
    QTest::addRow("POST to the schema table")
        << QByteArray("POST") << QByteArray("/sqlite_master") << QByteArray(R"({"name":"x"})") << 404;
    QTest::addRow("POST to a view without an insert")
        << QByteArray("POST") << QByteArray("/links") << QByteArray(R"({"title":"t"})") << 409;
    QTest::addRow("POST of a taken id") << QByteArray("POST") << QByteArray("/keyword")
                                        << QByteArray(R"({"id":1,"keyword":"dup"})") << 409;
    // Path p3 belongs to block 3, so giving it to block 1 conflicts.
    QTest::addRow("PUT against a unique constraint")
        << QByteArray("PUT") << QByteArray("/block/1") << QByteArray(R"({"path":"p3"})") << 409;
    QTest::addRow("PUT of a missing row")
        << QByteArray("PUT") << QByteArray("/keyword/99") << QByteArray(R"({"keyword":"x"})") << 404;
    QTest::addRow("PUT of a missing favourite")
        << QByteArray("PUT") << QByteArray("/favorites/99") << QByteArray(R"({"title":"x"})") << 404;
    QTest::addRow("PUT of a missing link")
        << QByteArray("PUT") << QByteArray("/links/99") << QByteArray(R"({"f":"showed"})") << 404;
    // A favourite is refused for a bad body just as a table row is.
    QTest::addRow("PUT of a body that is not JSON")
        << QByteArray("PUT") << QByteArray("/favorites/8") << QByteArray("title=x") << 400;
    QTest::addRow("DELETE of a missing row")
        << QByteArray("DELETE") << QByteArray("/keyword/99") << QByteArray() << 404;
    QTest::addRow("DELETE of a missing link") << QByteArray("DELETE") << QByteArray("/links/99") << QByteArray() << 404;
    QTest::addRow("DELETE of a missing favourite")
        << QByteArray("DELETE") << QByteArray("/favorites/99") << QByteArray() << 404;
}

void TestRest::changeThatDidNotHappenAnswersAnError()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, content);
    QFETCH(int, expected);

    m_server->start();
    // The snapshot leaves out link, so the link count is checked on its own.
    const QString before = snapshot();
    const int links = value(QStringLiteral("select count(*) from link")).toInt();
    // Any status other than the expected one fails the test, including a bare error without JSON
    // text (negated by status).
    QCOMPARE(status(method, target, content), expected);
    QCOMPARE(snapshot(), before);
    QCOMPARE(value(QStringLiteral("select count(*) from link")).toInt(), links);
}

// Another program holds the write lock through every attempt: the change is
// answered 503 and nothing is stored. Once the lock is gone the same request
// goes through.
void TestRest::changeOnALockedDatabaseAnswersBusy_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("content");

    QTest::addRow("PUT of a table's row")
        << QByteArray("PUT") << QByteArray("/keyword/5") << QByteArray(R"({"keyword":"FIVE"})");
    QTest::addRow("POST") << QByteArray("POST") << QByteArray("/keyword") << QByteArray(R"({"keyword":"new"})");
    QTest::addRow("DELETE of a table's row") << QByteArray("DELETE") << QByteArray("/keyword/5") << QByteArray();
    QTest::addRow("PUT of a favourite") << QByteArray("PUT") << QByteArray("/favorites/8")
                                        << QByteArray(R"({"title":"new"})");
    QTest::addRow("DELETE of a favourite") << QByteArray("DELETE") << QByteArray("/favorites/8") << QByteArray();
}

void TestRest::changeOnALockedDatabaseAnswersBusy()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, content);

    kv::DataBaseTimings timings;
    // Short waits and a single retry make the 503 arrive quickly while the lock is held.
    timings.busyTimeout = 50;
    timings.serverRetryInterval = 10;
    timings.serverRetryLimit = 1;
    kv::setDataBaseTimings(timings);
    m_server->start();
    const QString before = snapshot();
    {
        // The lock lives in its own block, so it is released at the closing brace, before the same
        // request is sent again.
        kv::test::LockHolder holder(m_server->databasePath(), kv::test::LockHolder::Lock::Write);
        QVERIFY(holder.isHolding());
        QCOMPARE(status(method, target, content), 503);
    }
    // A 503 must leave every row as it was.
    QCOMPARE(snapshot(), before);

    // Success after the lock is gone shows the refused attempt left nothing behind that blocks a
    // retry.
    QCOMPARE(status(method, target, content), 200);
    QVERIFY(snapshot() != before);
}

// While another program inserts into the same table, each POST still names
// its own row, not the largest id of the table.
void TestRest::parallelPostsAnswerTheirOwnRows()
{
    m_server->start();
    // Ten rounds give the two requests and the direct insert many chances to interleave.
    for (int round = 0; round < 10; ++round) {
        QList<std::shared_ptr<RawHttpClient>> clients;
        for (int i = 0; i < 2; ++i) {
            const QByteArray content =
                R"({"keyword":"round )" + QByteArray::number(round) + ' ' + QByteArray::number(i) + R"("})";
            auto client = std::make_shared<RawHttpClient>(m_server->port());
            // A complete HTTP/1.1 request, with Content-Length matching the body so the server
            // reads the whole JSON.
            client->send("POST /keyword HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_server->port())
                + "\r\nX-Requested-With: XMLHttpRequest\r\nContent-Length: " + QByteArray::number(content.size())
                + "\r\n\r\n" + content);
            clients.append(client);
        }
        // This direct insert may land between a POST's insert and its reply. An id taken from the
        // largest row would then name 'other'.
        run(QStringLiteral("insert into keyword(keyword) values ('other')"));
        for (int i = 0; i < 2; ++i) {
            // The reply is read only after the server closes the connection, so it is complete.
            QVERIFY(clients[i]->waitForClosed());
            const QByteArray reply = JsonCommandServer::jsonBody(clients[i]->reply());
            const int id = reply.mid(7, reply.size() - 8).toInt();
            QCOMPARE(reply, "{\"id\": " + QByteArray::number(id) + '}');
            // Each client's id must hold exactly the keyword that client sent, e.g. "round 3 1".
            QCOMPARE(value(QStringLiteral("select keyword from keyword where id = ?"), { id }).toString(),
                QStringLiteral("round %1 %2").arg(round).arg(i));
        }
    }
}

void TestRest::putWritesOnlyTheColumnsItNames()
{
    m_server->start();
    // The percent-encoded url is stored decoded. The id in the body matches the path and changes
    // nothing.
    QCOMPARE(body("PUT", "/spam/4", R"({"id":4,"url":"http%3A%2F%2Fa.com%2Fx"})"), QByteArray());
    QCOMPARE(value(QStringLiteral("select url from spam where id = 4")).toString(), QStringLiteral("http://a.com/x"));

    // Another id in the body moves nothing; a column left out keeps its value.
    QCOMPARE(body("PUT", "/keyword/5", R"({"id":9,"keyword":"FIVE","nosuch":1})"), QByteArray());
    const QList<QVariantMap> rows = db().rows(QStringLiteral("select * from keyword where id in (5, 9)"));
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().value(QStringLiteral("id")).toInt(), 5);
    QCOMPARE(rows.first().value(QStringLiteral("keyword")).toString(), QStringLiteral("FIVE"));
    QCOMPARE(rows.first().value(QStringLiteral("pageId")).toInt(), 3);
}

void TestRest::deleteRemovesWhatThePathNames_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QString>("remaining");

    // Expected ids are ascending and comma-joined. Deleting page 5's rows removes keywords 1 and
    // 2, which leaves 3, 5 and 7.
    QTest::addRow("all rows") << QByteArray("/keyword") << QString();
    QTest::addRow("one row") << QByteArray("/keyword/5") << QStringLiteral("1,2,3,7");
    QTest::addRow("the rows of a parent") << QByteArray("/pages/5/keyword") << QStringLiteral("3,5,7");
}

void TestRest::deleteRemovesWhatThePathNames()
{
    QFETCH(QByteArray, target);
    QFETCH(QString, remaining);

    m_server->start();
    QCOMPARE(body("DELETE", target), QByteArray());
    // group_concat over no rows is NULL, so ifnull turns it into '' to match the empty QString of
    // the "all rows" case.
    QCOMPARE(value(QStringLiteral("select ifnull(group_concat(id), '') from (select id from keyword order by id)"))
                 .toString(),
        remaining);
}

// A name the schema does not list, a path of another shape, an unreadable id
// and conditions that nothing reads act on no row, and no statement reaches
// the database to fail there.
void TestRest::namesOutsideTheSchemaRunNoSql_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("expected"); // the status of a change

    // Every one of these reads is expected to answer the empty array "[  ]", whatever table its
    // name resembles.
    for (const char *target : { "/sqlite_master",
             "/sqlite_schema",
             "/page,config",
             "/page%20where%201=1",
             "/nosuch",
             "/x%22y/5/keyword",
             "/keyword/0" })
        QTest::addRow("GET %s", target) << QByteArray("GET") << QByteArray(target) << 200;
    for (const char *target : { "/keyword/1a",
             "/keyword/5.0",
             "/keyword/%35",
             "/keyword/0",
             "/keyword/99999999999",
             "/pages/0/keyword",
             "/pages/abc/keyword",
             "/a/b/c/d/e",
             "/x%22y/5/keyword",
             "/sqlite_master" })
        QTest::addRow("DELETE %s", target) << QByteArray("DELETE") << QByteArray(target) << 404;
    // Conditions the resource cannot apply.
    for (const char *target :
        { "/keyword?pageId=5", "/pages/5/keyword?x=1", "/pages/5/favorites", "/favorites?host=x" })
        QTest::addRow("DELETE %s", target) << QByteArray("DELETE") << QByteArray(target) << 400;
    QTest::addRow("PUT /keyword/1a") << QByteArray("PUT") << QByteArray("/keyword/1a") << 404;
    QTest::addRow("PUT /page,config/1") << QByteArray("PUT") << QByteArray("/page,config/1") << 404;
}

void TestRest::namesOutsideTheSchemaRunNoSql()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(int, expected);

    // Pages 3 and 5 exist and page is in the snapshot, so a statement that did reach page or its
    // children would show up.
    run(QStringLiteral("insert into page(id, url) values (3, 'http://p/'), (5, 'http://q/')"));
    m_server->start();
    const QString before = snapshot();
    // Captures log output from here on; any SQL error the server logged would make the text
    // non-empty.
    const kv::test::MessageCapture messages;
    if (method == "GET")
        QCOMPARE(body(method, target), QByteArray("[  ]"));
    else
        QCOMPARE(status(method, target, method == "PUT" ? R"({"keyword":"x","url":"y"})" : QByteArray()), expected);
    QCOMPARE(snapshot(), before);
    QVERIFY2(messages.text().isEmpty(), qPrintable(messages.text()));
}

void TestRest::favoriteUpdateWritesOnlyChangedColumns_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("writes");
    QTest::addColumn<QString>("row");

    // Row 8 as seeded, in the column order of the select below, with href NULL shown as empty.
    const QString stored = QStringLiteral("8|5|1|http://b.example/8||eight|200|h8|0|1");
    // Every stored value repeated, with url percent-encoded and an extra host key, must cause no
    // write at all.
    QTest::addRow("the stored row") << QByteArray(R"({"date":200,"device":0,"href":null,"id":8,"isFavorite":1,)"
                                                  R"("pageId":5,"sended":1,"syncHash":"h8","title":"eight",)"
                                                  R"("url":"http%3A%2F%2Fb.example%2F8","host":"b.example"})")
                                    << 0 << stored;
    // "5" counts as equal to 5, and "" as equal to NULL, so nothing differs.
    QTest::addRow("numbers as texts, NULL as empty text")
        << QByteArray(R"({"pageId":"5","date":"200","href":"","title":"eight"})") << 0 << stored;
    QTest::addRow("a changed title alone") << QByteArray(R"({"title":"%D0%B2%D0%BE%D1%81%D0%B5%D0%BC%D1%8C"})") << 1
                                           << QStringLiteral(u"8|5|1|http://b.example/8||восемь|200|h8|0|1");
    // "2e2" equals the stored 200, so only pageId differs. The one write shows both columns went
    // into a single UPDATE.
    QTest::addRow("a number that differs") << QByteArray(R"({"pageId":"6","date":"2e2"})") << 1
                                           << QStringLiteral("8|6|1|http://b.example/8||eight|200|h8|0|1");
    // The body's id 9 moves nothing: only sended of row 8 changes, and rows 7 and 9 are checked
    // untouched below.
    QTest::addRow("another id in the body")
        << QByteArray(R"({"id":9,"sended":0})") << 1 << QStringLiteral("8|5|1|http://b.example/8||eight|200|h8|0|0");
}

void TestRest::favoriteUpdateWritesOnlyChangedColumns()
{
    QFETCH(QByteArray, content);
    QFETCH(int, writes);
    QFETCH(QString, row);

    // Every write of a favourite row leaves a line.
    run(QStringLiteral("create table favorite_writes(id integer primary key, favoriteId integer)"));
    run(QStringLiteral("create trigger favorite_written after update on favorite begin "
                       "insert into favorite_writes(favoriteId) values (new.id); end"));
    m_server->start();
    // Titles and sended flags of favourites 7 and 9, compared after the PUT to show they were left
    // alone.
    const QString others =
        value(QStringLiteral("select group_concat(title || sended) from favorite where id <> 8")).toString();

    QCOMPARE(body("PUT", "/favorites/8", content), QByteArray());
    QCOMPARE(value(QStringLiteral("select count(*) from favorite_writes")).toInt(), writes);
    QCOMPARE(value(QStringLiteral("select id || '|' || pageId || '|' || isFavorite || '|' || url || '|' || "
                                  "ifnull(href, '') || '|' || title || '|' || date || '|' || syncHash || '|' || "
                                  "device || '|' || sended from favorite where id = 8"))
                 .toString(),
        row);
    QCOMPARE(
        value(QStringLiteral("select group_concat(title || sended) from favorite where id <> 8")).toString(), others);
}

void TestRest::favoritesAreListedNewestFirstWithoutFilter()
{
    // Row 10 has isFavorite 0 and is not listed. Its url would match host=x if the query filtered,
    // yet favourites 9, 8 and 7 come back.
    run(QStringLiteral("insert into favorite(id, isFavorite, url) values (10, 0, 'http://x/')"));
    m_server->start();
    const QByteArray reply = body("GET", "/favorites?host=x");
    QCOMPARE(ids(reply), (QList<int> { 9, 8, 7 }));
    // Favourite 9 carries date 300, so the newest row heads the list; "date" is the first key of
    // its object.
    QVERIFY2(reply.startsWith("[ { \"date\" : 300, "), reply.constData());
}

void TestRest::removedFavoritesAreLeftForSync_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QList<int>>("listed");
    QTest::addColumn<QString>("removed");

    // Removed rows read as id:syncHash. Deleting favourite 8 leaves 9 and 7 listed, with only 8
    // waiting for sync.
    QTest::addRow("one") << QByteArray("/favorites/8") << QList<int> { 9, 7 } << QStringLiteral("8:h8");
    QTest::addRow("all") << QByteArray("/favorites") << QList<int>() << QStringLiteral("7:h7,8:h8,9:h9");
}

void TestRest::removedFavoritesAreLeftForSync()
{
    QFETCH(QByteArray, target);
    QFETCH(QList<int>, listed);
    QFETCH(QString, removed);

    // Favourite 6 was taken away and reported before.
    run(QStringLiteral(
        "insert into favorite(id, isFavorite, url, syncHash, sended) values (6, 0, 'http://x/', 'h6', 1)"));
    run(QStringLiteral("insert into article(id, isFavorite) values (6, 0)"));
    m_server->start();
    QCOMPARE(body("DELETE", target), QByteArray());

    QCOMPARE(ids(body("GET", "/favorites")), listed);
    QStringList reported;
    // kRemovedForSync finds rows with isFavorite=0 and sended=0, so the DELETE must clear both on
    // each row it removes.
    for (const QVariantMap &row : db().rows(kRemovedForSync + QStringLiteral(" order by id")))
        reported.append(
            row.value(QStringLiteral("id")).toString() + ':' + row.value(QStringLiteral("syncHash")).toString());
    QCOMPARE(reported.join(','), removed);
    // Every row stays; the articles of the removed ones are no favourites any more.
    QCOMPARE(value(QStringLiteral("select count(*) from favorite")).toInt(), 4);
    QStringList kept;
    // Prepending reverses the descending listed ids into ascending order, e.g. {9, 7} becomes
    // "7,9", matching the ordered article query.
    for (int id : listed)
        kept.prepend(QString::number(id));
    QCOMPARE(value(QStringLiteral("select ifnull(group_concat(id), '') from (select id from article "
                                  "where isFavorite = 1 order by id)"))
                 .toString(),
        kept.join(','));
}

QTEST_GUILESS_MAIN(TestRest)

#include "tst_rest.moc"
