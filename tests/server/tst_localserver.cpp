#include <algorithm>
#include <memory>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QtTest>

#include <sys/resource.h>
#include <unistd.h>

#include "common/logwriter.h"
#include "common/processservices.h"
#include "server/web/localserver.h"
#include "server/web/peerowner.h"
#include "server/web/servertimings.h"
#include "server/web/tcpconnectionthread.h"
#include "tests/support/rawhttpclient.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"

using kv::server::LocalServer;
using kv::server::PeerOwner;
using kv::server::ServerTimings;
using kv::server::TcpConnectionThread;
using kv::test::RawHttpClient;
using kv::test::RawHttpReply;

namespace {

// Reaping runs only when a test drives it.
constexpr int kNoTick = 3600 * 1000;

const QByteArray kForbidden =
    QByteArrayLiteral("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

QByteArray getRoot(quint16 port, const QByteArray &target = "/")
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n";
}

int busyThreads(const LocalServer &server)
{
    int busy = 0;
    for (const TcpConnectionThread *connection : server.pool())
        busy += connection->isBusy() ? 1 : 0;
    return busy;
}

// Messages of the Qt message handler, while one is installed.
QStringList g_messages;
void recordMessage(QtMsgType, const QMessageLogContext &, const QString &message)
{
    g_messages << message;
}

} // namespace

class TestLocalServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void servesWholeRepliesThroughSocket();
    void refusesOtherAccounts_data();
    void refusesOtherAccounts();
    void refusesOtherAccountForReal();

    void startsWithOneThread();
    void silentClientHoldsOnlyItsThread();
    void clientGoneBeforeRequestFreesThread();
    void poolStaysWithinLimit();
    void reapsThreadsIdleInSameTick();
    void reapsThreadThatAgedFirstAlone();
    void neverReapsBusyThread();

    void portTakenIsLogged();
    void raisesOpenFileLimit();
    void endsCleanlyWithConnectionsOpen();

private:
    QString serverLog() const
    {
        kv::LogWriter::instance()->flushAll();
        return kv::test::readFile(m_install->filePath(QStringLiteral("Logs/server.log")));
    }
    // A client that connects and sends nothing, once a thread holds it.
    std::unique_ptr<RawHttpClient> holdThread(LocalServer &server)
    {
        const int before = busyThreads(server);
        auto client = std::make_unique<RawHttpClient>(server.serverPort());
        if (!client->waitForConnected() || !QTest::qWaitFor([&] {
                return busyThreads(server) == before + 1;
            }))
            return nullptr;
        return client;
    }
    // The held client sends its request and is answered.
    static bool release(RawHttpClient &client, quint16 port)
    {
        client.send(getRoot(port));
        return client.waitForClosed() && client.reply().statusLine == "HTTP/1.1 200 OK";
    }
    static bool allFree(const LocalServer &server)
    {
        return QTest::qWaitFor([&] {
            return busyThreads(server) == 0;
        });
    }

    std::unique_ptr<kv::test::TempInstall> m_install;
    QString m_startDir;
    QByteArray m_picture;
};

void TestLocalServer::initTestCase()
{
    kv::setServiceBuild(kv::ServiceBuild::Server);
    m_startDir = QDir::currentPath();
    m_picture.resize(60 * 1024);
    QRandomGenerator generator(7);
    for (char &byte : m_picture)
        byte = char(generator.bounded(256));
}

void TestLocalServer::init()
{
    ServerTimings::current() = ServerTimings();
    ServerTimings::current().tick = kNoTick;
    m_install = std::make_unique<kv::test::TempInstall>();
    QVERIFY(m_install->isValid());
    QVERIFY(QDir::setCurrent(m_install->path()));
    QFile picture(m_install->filePath(QStringLiteral("html/picture.png")));
    QVERIFY(picture.open(QIODevice::WriteOnly));
    QCOMPARE(picture.write(m_picture), qint64(m_picture.size()));
}

void TestLocalServer::cleanup()
{
    PeerOwner::setLookup({});
    kv::LogWriter::instance()->flushAll();
    QDir::setCurrent(m_startDir);
    m_install.reset();
    ServerTimings::current() = ServerTimings();
}

void TestLocalServer::servesWholeRepliesThroughSocket()
{
    LocalServer server(0);
    QVERIFY(server.isListening());
    const quint16 port = server.serverPort();

    const QByteArray index = kv::test::readFile(m_install->filePath(QStringLiteral("html/index.html"))).toUtf8();
    const RawHttpReply page = RawHttpClient::exchange(port, { getRoot(port) });
    QVERIFY(page.closed);
    QCOMPARE(page.bytes,
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/html; charset=utf-8\r\n"
        "Cache-Control: no-cache\r\n"
        "Access-Control-Allow-Origin: *\r\n"
        "Access-Control-Allow-Credentials: true\r\n"
        "Access-Control-Allow-Methods: OPTIONS, GET, POST\r\n"
        "Access-Control-Allow-Headers: Content-Type, Depth, User-Agent, X-File-Size, X-Requested-With, "
        "If-Modified-Since, X-File-Name, Cache-Control\r\n"
        "Content-Length: "
            + QByteArray::number(index.size()) + "\r\nConnection: close\r\n\r\n" + index);

    // A head in pieces, and a reply larger than one write of the socket.
    const RawHttpReply picture = RawHttpClient::exchange(
        port, { "GET /picture.png HTTP/1.1\r\nHost: local", "host:" + QByteArray::number(port) + "\r\n", "\r\n" });
    QCOMPARE(picture.statusLine, QByteArrayLiteral("HTTP/1.1 200 OK"));
    QCOMPARE(picture.header("Content-Length"), QByteArray::number(m_picture.size()));
    QVERIFY(picture.body == m_picture);
}

void TestLocalServer::refusesOtherAccounts_data()
{
    QTest::addColumn<int>("owner"); // -1: the lookup fails
    QTest::addColumn<QString>("logged");

    QTest::addRow("other account") << 4242 << QStringLiteral("refuse connection of user 4242");
    QTest::addRow("owner unknown") << -1 << QStringLiteral("refuse connection of user unknown");
}

void TestLocalServer::refusesOtherAccounts()
{
    QFETCH(int, owner);
    QFETCH(QString, logged);

    PeerOwner::setLookup([owner](const QAbstractSocket &) -> std::optional<uint> {
        if (owner < 0)
            return std::nullopt;
        return uint(owner);
    });
    LocalServer server(0);
    const quint16 port = server.serverPort();

    // The head comes in pieces: the refusal waits for all of it.
    RawHttpClient client(port);
    QVERIFY(client.waitForConnected());
    client.sendPieces({ "GET / HTTP/1.1\r\nHost: 127.0.0.1:", QByteArray::number(port) + "\r\n", "\r\n" }, 100);
    QVERIFY(client.waitForClosed());
    QCOMPARE(client.received(), kForbidden);
    QVERIFY(allFree(server));
    QVERIFY2(serverLog().contains(logged), qPrintable(serverLog()));
}

void TestLocalServer::refusesOtherAccountForReal()
{
    if (::geteuid() != 0)
        QSKIP("needs root to start a client under another account");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    const QString bash = QStandardPaths::findExecutable(QStringLiteral("bash"));
    if (setpriv.isEmpty() || bash.isEmpty())
        QSKIP("setpriv or bash missing");

    LocalServer server(0);
    const QString port = QString::number(server.serverPort());
    QProcess client;
    client.setWorkingDirectory(QStringLiteral("/"));
    client.start(setpriv,
        { QStringLiteral("--reuid=65534"),
            QStringLiteral("--regid=65534"),
            QStringLiteral("--clear-groups"),
            bash,
            QStringLiteral("-c"),
            QStringLiteral(
                "exec 3<>/dev/tcp/127.0.0.1/%1 && printf 'GET / HTTP/1.1\\r\\nHost: 127.0.0.1:%1\\r\\n\\r\\n' >&3 "
                "&& cat <&3")
                .arg(port) });
    QVERIFY(QTest::qWaitFor(
        [&] {
            return client.state() == QProcess::NotRunning;
        },
        10000));
    QCOMPARE(client.readAllStandardOutput(), kForbidden);
    QVERIFY2(serverLog().contains(QStringLiteral("refuse connection of user 65534")), qPrintable(serverLog()));
}

void TestLocalServer::startsWithOneThread()
{
    LocalServer server(0);
    QCOMPARE(server.pool().size(), 1);
    const QString log = serverLog();
    const int created = log.indexOf(QStringLiteral(":\tserver\t: create connection thread\n"));
    const int open = log.indexOf(QStringLiteral(":\tserver\t: local port open\n"));
    QVERIFY2(created >= 0 && open > created, qPrintable(log));

    // One connection after another is always served by that thread.
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(RawHttpClient::exchange(server.serverPort(), { getRoot(server.serverPort()) }).statusLine,
            QByteArrayLiteral("HTTP/1.1 200 OK"));
        QVERIFY(allFree(server));
    }
    QCOMPARE(server.pool().size(), 1);
}

void TestLocalServer::silentClientHoldsOnlyItsThread()
{
    ServerTimings::current().readLimit = 700;
    LocalServer server(0);
    const quint16 port = server.serverPort();

    QElapsedTimer held;
    held.start();
    auto silent = holdThread(server);
    QVERIFY(silent);
    const RawHttpReply other = RawHttpClient::exchange(port, { getRoot(port) });
    QCOMPARE(other.statusLine, QByteArrayLiteral("HTTP/1.1 200 OK"));
    QCOMPARE(server.pool().size(), 2);

    // The silent one is closed without a reply once the read limit has passed.
    QVERIFY(silent->waitForClosed());
    QVERIFY2(held.elapsed() >= 600, QByteArray::number(held.elapsed()).constData());
    QCOMPARE(silent->received(), QByteArray());
    QVERIFY(allFree(server));
}

void TestLocalServer::clientGoneBeforeRequestFreesThread()
{
    ServerTimings::current().readLimit = 60000;
    LocalServer server(0);
    const quint16 port = server.serverPort();

    auto half = holdThread(server);
    QVERIFY(half);
    half->send("POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\nrequest=");
    half->close();
    QVERIFY(allFree(server));

    // The thread serves the next client.
    QCOMPARE(RawHttpClient::exchange(port, { getRoot(port) }).statusLine, QByteArrayLiteral("HTTP/1.1 200 OK"));
    QCOMPARE(server.pool().size(), 1);
}

void TestLocalServer::poolStaysWithinLimit()
{
    ServerTimings::current().poolLimit = 4;
    LocalServer server(0);
    const quint16 port = server.serverPort();

    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<RawHttpClient>(port));
        clients.back()->send(getRoot(port, "/picture.png"));
    }
    int largestPool = 0;
    QVERIFY(QTest::qWaitFor(
        [&] {
            largestPool = qMax(largestPool, server.pool().size());
            return std::all_of(clients.begin(), clients.end(), [](const auto &client) {
                return client->isClosed();
            });
        },
        20000));
    for (const auto &client : clients) {
        const RawHttpReply reply = client->reply();
        QCOMPARE(reply.statusLine, QByteArrayLiteral("HTTP/1.1 200 OK"));
        QVERIFY(reply.body == m_picture);
    }
    QVERIFY(largestPool <= 4);
    QVERIFY(serverLog().count(QStringLiteral("create connection thread")) <= 4);
    QVERIFY(allFree(server));
}

void TestLocalServer::reapsThreadsIdleInSameTick()
{
    ServerTimings::current().readLimit = 60000;
    LocalServer server(0);
    const quint16 port = server.serverPort();

    auto first = holdThread(server);
    auto second = holdThread(server);
    QVERIFY(first && second);
    QVERIFY(release(*first, port));
    QVERIFY(release(*second, port));
    QVERIFY(allFree(server));

    for (int tick = 0; tick < 300; ++tick)
        server.reapIdleThreads();
    QCOMPARE(server.pool().size(), 2);
    server.reapIdleThreads();
    QCOMPARE(server.pool().size(), 0);

    // An empty pool makes a new thread for the next connection.
    QCOMPARE(RawHttpClient::exchange(port, { getRoot(port) }).statusLine, QByteArrayLiteral("HTTP/1.1 200 OK"));
    QCOMPARE(server.pool().size(), 1);
}

void TestLocalServer::reapsThreadThatAgedFirstAlone()
{
    ServerTimings::current().readLimit = 60000;
    LocalServer server(0);
    const quint16 port = server.serverPort();

    auto first = holdThread(server);
    auto second = holdThread(server);
    QVERIFY(first && second);
    TcpConnectionThread *older = server.pool().at(0);
    TcpConnectionThread *younger = server.pool().at(1);
    server.reapIdleThreads();
    // The second thread is handed a new connection one tick later.
    QVERIFY(release(*second, port));
    QVERIFY(QTest::qWaitFor([&] {
        return !younger->isBusy();
    }));
    auto third = holdThread(server);
    QVERIFY(third);
    QVERIFY(younger->isBusy());
    QVERIFY(release(*first, port));
    QVERIFY(release(*third, port));
    QVERIFY(allFree(server));
    QCOMPARE(older->idle(), 1);
    QCOMPARE(younger->idle(), 0);

    for (int tick = 0; tick < 300; ++tick)
        server.reapIdleThreads();
    QCOMPARE(server.pool(), QList<TcpConnectionThread *> { younger });
    QCOMPARE(younger->idle(), 300);
    for (int tick = 0; tick < 10; ++tick)
        server.reapIdleThreads();
    QCOMPARE(server.pool(), QList<TcpConnectionThread *> { younger });
    QCOMPARE(younger->idle(), 300);
}

void TestLocalServer::neverReapsBusyThread()
{
    ServerTimings::current().readLimit = 60000;
    LocalServer server(0);
    const quint16 port = server.serverPort();

    auto first = holdThread(server);
    auto second = holdThread(server);
    QVERIFY(first && second);
    for (int tick = 0; tick < 305; ++tick)
        server.reapIdleThreads();
    QCOMPARE(server.pool().size(), 2);
    TcpConnectionThread *returned = server.pool().at(0);
    QCOMPARE(returned->idle(), 305);

    QVERIFY(release(*first, port));
    QVERIFY(QTest::qWaitFor([&] {
        return !returned->isBusy();
    }));
    QCOMPARE(server.pool().size(), 2);
    server.reapIdleThreads();
    QCOMPARE(server.pool().size(), 1);
    QVERIFY(server.pool().at(0)->isBusy());
    QVERIFY(release(*second, port));
}

void TestLocalServer::portTakenIsLogged()
{
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));

    LocalServer server(holder.serverPort());
    QVERIFY(!server.isListening());
    QVERIFY2(
        serverLog().contains(QStringLiteral("local port can't be open because The bound address is already in use")),
        qPrintable(serverLog()));
    QCOMPARE(server.pool().size(), 1);
    // Nothing of the holder's connections reaches the server.
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, holder.serverPort());
    QVERIFY(QTest::qWaitFor([&] {
        return holder.hasPendingConnections();
    }));
    QCOMPARE(busyThreads(server), 0);
}

void TestLocalServer::raisesOpenFileLimit()
{
    rlimit limit {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max <= 256)
        QSKIP("the hard limit leaves nothing to raise");
    limit.rlim_cur = 256;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    LocalServer server(0);
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    QCOMPARE(limit.rlim_cur, limit.rlim_max);
}

void TestLocalServer::endsCleanlyWithConnectionsOpen()
{
    ServerTimings::current().readLimit = 60000;
    auto server = std::make_unique<LocalServer>(0);
    auto idle = holdThread(*server);
    auto partial = holdThread(*server);
    QVERIFY(idle && partial);
    partial->send("POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\nreq");

    g_messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(recordMessage);
    server.reset();
    qInstallMessageHandler(previous);
    QVERIFY2(g_messages.filter(QStringLiteral("QThread")).isEmpty(), qPrintable(g_messages.join(QLatin1Char('\n'))));
    QVERIFY(idle->waitForClosed());
    QVERIFY(partial->waitForClosed());
    QCOMPARE(partial->received(), QByteArray());
}

QTEST_GUILESS_MAIN(TestLocalServer)
#include "tst_localserver.moc"
