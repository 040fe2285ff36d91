/*
 * Tests LocalServer, an HTTP server on the loopback port, through real sockets: whole replies,
 * refusal of peers owned by other accounts, a connection pool that starts with one thread and
 * keeps silent clients out of its threads, reaping driven tick by tick, the open-file limit, and
 * shutdown with connections still open. init gives each test default ServerTimings with a one-hour
 * tick, and a fresh install as the current directory with picture.png in its html folder. Tests
 * change timing fields before they construct the server. HeldRequest keeps a pool thread busy
 * until released, and cleanup undoes the lookup, directory and timings so that no test leaks into
 * the next.
 */
#include <algorithm>
#include <memory>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/processmemory.h"
#include "common/logwriter.h"
#include "common/processservices.h"
#include "server/web/localserver.h"
#include "server/web/peerowner.h"
#include "server/web/servertimings.h"
#include "server/web/tcpconnectionthread.h"
#include "tests/server/heldrequest.h"
#include "tests/support/rawhttpclient.h"
#include "tests/support/skip.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"

using kv::server::LocalServer;
using kv::server::PeerOwner;
using kv::server::ServerTimings;
using kv::server::TcpConnectionThread;
using kv::test::HeldRequest;
using kv::test::RawHttpClient;
using kv::test::RawHttpReply;

namespace {

// Reaping runs only when a test drives it.
constexpr int kNoTick = 3600 * 1000;

QByteArray getRoot(quint16 port, const QByteArray &target = "/")
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n";
}

int busyThreads(const LocalServer &server)
{
    return HeldRequest::busyThreads(server);
}

// A client connected to the port that never reads: a plain socket, so that
// nothing reads for it, with a small receive buffer of its own, so that the
// system takes a small part of a large reply for it.
class StalledClient
{
public:
    // The receive buffer is set before connect so that the size applies to the connection from the
    // handshake on. m_sent is true only when connect succeeded and the whole request went out in
    // one send; a short send counts as failure.
    StalledClient(quint16 port, const QByteArray &request)
        : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const int buffer = 64 * 1024;
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // MSG_NOSIGNAL turns a write to a connection the server already reset into an error return
        // instead of a SIGPIPE that would end the test process.
        m_sent = ::connect(m_socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0
            && ::send(m_socket, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size();
    }
    ~StalledClient() { ::close(m_socket); }
    StalledClient(const StalledClient &) = delete;
    StalledClient &operator=(const StalledClient &) = delete;

    bool sent() const { return m_sent; }
    // Bytes that arrived and wait to be read.
    int waiting() const
    {
        int count = 0;
        // FIONREAD gives the count of unread bytes in the receive buffer; a failed ioctl yields
        // -1, which callers testing for more than zero read as nothing waiting.
        return ::ioctl(m_socket, FIONREAD, &count) == 0 ? count : -1;
    }
    // Whether the server has closed or dropped the connection, told without
    // reading.
    bool ended() const
    {
        // A zero timeout makes this a check, not a wait. POLLERR and POLLHUP are reported even
        // though only POLLRDHUP is asked for, so a reset and an orderly close both count, even
        // with unread data still queued.
        pollfd state { m_socket, POLLRDHUP, 0 };
        return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLERR | POLLHUP | POLLRDHUP));
    }
    // Reads what came until the server's end; -1 when it had not ended by then.
    qint64 readToEnd(int timeoutMs)
    {
        // Polls in 100 ms slices so the deadline is checked even when nothing arrives. recv
        // returning 0 (orderly close) or less than 0 (for example a reset) both end the read with
        // the bytes counted so far.
        qint64 total = 0;
        char buffer[65536];
        QElapsedTimer timer;
        timer.start();
        while (!timer.hasExpired(timeoutMs)) {
            pollfd readable { m_socket, POLLIN, 0 };
            if (::poll(&readable, 1, 100) <= 0)
                continue;
            const ssize_t got = ::recv(m_socket, buffer, sizeof buffer, 0);
            if (got <= 0)
                return total;
            total += got;
        }
        return -1;
    }

private:
    int m_socket;
    bool m_sent = false;
};

// Messages of the Qt message handler, while one is installed.
QStringList g_messages;
// Keeps only the text; type and context are dropped, and the list is filled on whichever thread
// logs.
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
    void clientThatStopsReadingIsDroppedWithoutCopiesOfTheFile();
    void refusesOtherAccounts_data();
    void refusesOtherAccounts();
    void refusesOtherAccountForReal();

    void startsWithOneThread();
    void silentClientIsClosedWithoutAThread();
    void manySilentClientsLeaveThePoolToOthers();
    void clientGoneBeforeRequestLeavesNothing();
    void poolStaysWithinLimit();
    void reapsThreadsIdleInSameTick();
    void reapsThreadThatAgedFirstAlone();
    void neverReapsBusyThread();

    void portTakenIsLogged();
    void raisesOpenFileLimit();
    void acceptsAgainOnceFilesAreFree();
    void endsCleanlyWithConnectionsOpen();

private:
    // The log writer is flushed first, so lines the server wrote just before are in the file when
    // it is read.
    QString serverLog() const
    {
        kv::LogWriter::instance()->flushAll();
        return kv::test::readFile(m_install->filePath(QStringLiteral("Logs/server.log")));
    }
    // qWaitFor keeps the event loop running and polls until no pool thread is busy, returning
    // false if that does not happen within its default timeout.
    static bool allFree(const LocalServer &server)
    {
        return QTest::qWaitFor([&] {
            return busyThreads(server) == 0;
        });
    }

    // Replaced in each init and destroyed in cleanup, after the current directory has left it.
    std::unique_ptr<kv::test::TempInstall> m_install;
    QString m_startDir;
    // 60 KiB of bytes from a fixed seed, the same in every run, written as html/picture.png for
    // each test.
    QByteArray m_picture;
};

void TestLocalServer::initTestCase()
{
    // Runs once before any test, as does HeldRequest::install, so each server built later sees
    // both.
    kv::setServiceBuild(kv::ServiceBuild::Server);
    HeldRequest::install();
    m_startDir = QDir::currentPath();
    m_picture.resize(60 * 1024);
    QRandomGenerator generator(7);
    for (char &byte : m_picture)
        byte = char(generator.bounded(256));
}

void TestLocalServer::init()
{
    // Defaults first, then the tick of one hour, so no timer-driven reaping runs while a test
    // counts pool threads.
    ServerTimings::current() = ServerTimings();
    ServerTimings::current().tick = kNoTick;
    m_install = std::make_unique<kv::test::TempInstall>();
    QVERIFY(m_install->isValid());
    // Each test works inside its own install; cleanup restores m_startDir before the install is
    // removed.
    QVERIFY(QDir::setCurrent(m_install->path()));
    QFile picture(m_install->filePath(QStringLiteral("html/picture.png")));
    QVERIFY(picture.open(QIODevice::WriteOnly));
    QCOMPARE(picture.write(m_picture), qint64(m_picture.size()));
}

void TestLocalServer::cleanup()
{
    // An empty lookup drops what refusesOtherAccounts installed, so later servers see the real
    // owner again.
    PeerOwner::setLookup({});
    kv::LogWriter::instance()->flushAll();
    QDir::setCurrent(m_startDir);
    m_install.reset();
    // Timing fields a test changed, such as readLimit or poolLimit, would otherwise stay for the
    // next test.
    ServerTimings::current() = ServerTimings();
}

void TestLocalServer::servesWholeRepliesThroughSocket()
{
    // Port 0 lets the system choose a free port; serverPort() reports the one chosen.
    LocalServer server(0);
    QVERIFY(server.isListening());
    const quint16 port = server.serverPort();

    const QByteArray index = kv::test::readFile(m_install->filePath(QStringLiteral("html/index.html"))).toUtf8();
    const RawHttpReply page = RawHttpClient::exchange(port, { getRoot(port) });
    QVERIFY(page.closed);
    // The whole reply is compared byte for byte, so header order, the Connection: close ending and
    // a Content-Length equal to index.html's size are all fixed.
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
    // The head was sent in three pieces, split inside the host name, so the server has to join
    // reads before parsing.
    QCOMPARE(picture.statusLine, QByteArrayLiteral("HTTP/1.1 200 OK"));
    QCOMPARE(picture.header("Content-Length"), QByteArray::number(m_picture.size()));
    QVERIFY(picture.body == m_picture);

    // A body over the limit is not read: the client still gets the refusal,
    // not a reset, while the rest of its body is on its way.
    const QByteArray tooLarge = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nContent-Length: " + QByteArray::number(4 * 1024 * 1024) + "\r\n\r\n";
    // The head declares 4 MiB and the client sends 768 KiB of it in three pieces; the status line
    // has to arrive intact rather than the exchange failing on a reset.
    const RawHttpReply refused = RawHttpClient::exchange(
        port, { tooLarge + QByteArray(256 * 1024, 'a'), QByteArray(256 * 1024, 'b'), QByteArray(256 * 1024, 'c') });
    QCOMPARE(refused.statusLine, QByteArrayLiteral("HTTP/1.1 413 Payload Too Large"));
}

void TestLocalServer::clientThatStopsReadingIsDroppedWithoutCopiesOfTheFile()
{
    // Far more than the system buffers for one connection.
    constexpr int fileSize = 8 * 1024 * 1024;
    constexpr int stalledClients = 40;
    QByteArray content(fileSize, Qt::Uninitialized);
    for (int i = 0; i < fileSize; ++i)
        content[i] = char(i * 7 + i / 4093);
    QFile file(m_install->filePath(QStringLiteral("html/large.bin")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), qint64(fileSize));
    file.close();
    ServerTimings::current().readLimit = 1500; // what a client may go without taking anything
    LocalServer server(0);
    const quint16 port = server.serverPort();

    // One full read by a client that keeps up comes first, with a 30 s timeout for the 8 MiB.
    const RawHttpReply whole = RawHttpClient::exchange(port, { getRoot(port, "/large.bin") }, 30000);
    QVERIFY(whole.closed);
    QCOMPARE(whole.header("Content-Length"), QByteArray::number(fileSize));
    QVERIFY(whole.body == content);

    // Clients that ask for the file and read nothing: what waits for them
    // stays with the system, not in copies of the file.
    const long before = ProcessMemory::now().residentKiB;
    std::vector<std::unique_ptr<StalledClient>> stalled;
    for (int i = 0; i < stalledClients; ++i) {
        stalled.push_back(std::make_unique<StalledClient>(port, getRoot(port, "/large.bin")));
        QVERIFY(stalled.back()->sent());
    }
    // Each stalled client has some reply bytes waiting, so the server has begun sending to every
    // one of them.
    QVERIFY(QTest::qWaitFor([&] {
        return std::all_of(stalled.begin(), stalled.end(), [](const auto &client) {
            return client->waiting() > 0;
        });
    }));
    // The threads are free while 40 replies are still unsent, so an unfinished send does not
    // occupy a pool thread.
    QVERIFY(allFree(server));
    const long grown = ProcessMemory::now().residentKiB - before;
    // The bound is an eighth of one copy of the file per client: 40 × 8 MiB / 1024 / 8 gives 40960
    // KiB, about 40 MiB, against 320 MiB for full copies.
    QVERIFY2(grown < long(stalledClients) * fileSize / 1024 / 8, qPrintable(QStringLiteral("%1 KiB").arg(grown)));

    // Past the limit each is dropped with its reply cut short.
    QVERIFY(QTest::qWaitFor(
        [&] {
            return std::all_of(stalled.begin(), stalled.end(), [](const auto &client) {
                return client->ended();
            });
        },
        10000));
    for (const auto &client : stalled) {
        // readToEnd returns -1 only when the server had not ended; a count below 8 MiB shows the
        // reply was cut short.
        const qint64 received = client->readToEnd(10000);
        QVERIFY2(received >= 0 && received < fileSize, qPrintable(QString::number(received)));
    }
}

void TestLocalServer::refusesOtherAccounts_data()
{
    // The owner column drives the lookup below: a negative value makes it return nullopt.
    QTest::addColumn<int>("owner"); // -1: the lookup fails
    QTest::addColumn<QString>("logged");

    QTest::addRow("other account") << 4242 << QStringLiteral("refuse connection of user 4242");
    QTest::addRow("owner unknown") << -1 << QStringLiteral("refuse connection of user unknown");
}

// Closed as accepted, unread: no thread and no byte of a reply.
void TestLocalServer::refusesOtherAccounts()
{
    QFETCH(int, owner);
    QFETCH(QString, logged);

    // The lookup replaces the owner of every accepted connection's descriptor with the row's
    // value; cleanup clears it.
    PeerOwner::setLookup([owner](qintptr) -> std::optional<uint> {
        if (owner < 0)
            return std::nullopt;
        return uint(owner);
    });
    LocalServer server(0);
    const quint16 port = server.serverPort();

    RawHttpClient client(port);
    client.send(getRoot(port));
    QVERIFY(client.waitForClosed());
    // No bytes, no incoming connection, no busy thread and still one thread: the refusal happens
    // at accept, before anything is read.
    QCOMPARE(client.received(), QByteArray());
    QCOMPARE(server.incomingCount(), 0);
    QCOMPARE(busyThreads(server), 0);
    QCOMPARE(server.pool().size(), 1);
    QVERIFY2(serverLog().contains(logged), qPrintable(serverLog()));
}

// A process of another account opens 100 connections and keeps them; the
// user's own request is answered meanwhile.
void TestLocalServer::refusesOtherAccountForReal()
{
    // Only root can run a client under another uid and gid through setpriv.
    if (::geteuid() != 0)
        KV_SKIP("needs root to start a client under another account");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    const QString bash = QStandardPaths::findExecutable(QStringLiteral("bash"));
    if (setpriv.isEmpty() || bash.isEmpty())
        KV_SKIP("setpriv or bash missing");

    ServerTimings::current().readLimit = 60000;
    LocalServer server(0);
    const quint16 port = server.serverPort();
    QProcess client;
    client.setWorkingDirectory(QStringLiteral("/"));
    // bash opens 100 connections through /dev/tcp and exits with failure if one fails. cat reads
    // the first until its end, which comes only when the server closes it; then "held" is printed
    // and sleep keeps the other 99 open for 60 s.
    client.start(setpriv,
        { QStringLiteral("--reuid=65534"),
            QStringLiteral("--regid=65534"),
            QStringLiteral("--clear-groups"),
            bash,
            QStringLiteral("-c"),
            QStringLiteral("fds=(); for i in $(seq 100); do exec {fd}<>/dev/tcp/127.0.0.1/%1 || exit 1; "
                           "fds+=($fd); done; cat <&${fds[0]} 2>/dev/null; echo held; exec sleep 60")
                .arg(port) });
    // Waits for "held" or for the process to end; the state check afterwards tells the two apart.
    QVERIFY(QTest::qWaitFor(
        [&] {
            return client.readAllStandardOutput().contains("held") || client.state() == QProcess::NotRunning;
        },
        10000));
    QCOMPARE(client.state(), QProcess::Running);

    // The user's own request is answered while the 100 connections stay open, each refused once in
    // the log and none counted as incoming.
    QCOMPARE(RawHttpClient::exchange(port, { getRoot(port) }).statusLine, QByteArrayLiteral("HTTP/1.1 200 OK"));
    QCOMPARE(server.incomingCount(), 0);
    QCOMPARE(server.pool().size(), 1);
    QCOMPARE(serverLog().count(QStringLiteral("refuse connection of user 65534")), 100);
    client.kill();
    client.waitForFinished();
}

void TestLocalServer::startsWithOneThread()
{
    LocalServer server(0);
    QCOMPARE(server.pool().size(), 1);
    const QString log = serverLog();
    // Both lines are searched whole, so the thread has to be created before the port is reported
    // open.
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

void TestLocalServer::silentClientIsClosedWithoutAThread()
{
    ServerTimings::current().readLimit = 700;
    LocalServer server(0);
    const quint16 port = server.serverPort();

    QElapsedTimer held;
    held.start();
    RawHttpClient silent(port);
    QVERIFY(silent.waitForConnected());
    // The silent connection is counted as incoming while no thread is busy: it waits outside the
    // pool.
    QVERIFY(QTest::qWaitFor([&] {
        return server.incomingCount() == 1;
    }));
    QCOMPARE(busyThreads(server), 0);
    QCOMPARE(RawHttpClient::exchange(port, { getRoot(port) }).statusLine, QByteArrayLiteral("HTTP/1.1 200 OK"));
    QCOMPARE(server.pool().size(), 1);

    // Closed without a reply once the read limit has passed.
    QVERIFY(silent.waitForClosed());
    // The close must not come early; the timer started before connecting, so at least the 700 ms
    // limit has normally passed, and the check allows 100 ms less.
    QVERIFY2(held.elapsed() >= 600, QByteArray::number(held.elapsed()).constData());
    QCOMPARE(silent.received(), QByteArray());
    QCOMPARE(server.incomingCount(), 0);
}

// Clients that connect and send nothing, or part of a request, more of them
// than the pool has threads: the next request is still answered.
void TestLocalServer::manySilentClientsLeaveThePoolToOthers()
{
    // A 60 s read limit keeps every silent client open for the whole test.
    ServerTimings::current().readLimit = 60000;
    LocalServer server(0);
    const quint16 port = server.serverPort();

    std::vector<std::unique_ptr<RawHttpClient>> silent;
    // Even i send nothing; i % 4 == 1 sends a head without its end, for example i = 1; i % 4 == 3
    // sends 8 of 20 declared body bytes, for example i = 3.
    for (int i = 0; i < 500; ++i) {
        silent.push_back(std::make_unique<RawHttpClient>(port));
        if (i % 2)
            silent.back()->send(i % 4 == 1 ? QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1")
                                           : "POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\nrequest=");
    }
    QVERIFY(QTest::qWaitFor(
        [&] {
            return server.incomingCount() == 500;
        },
        20000));
    QCOMPARE(RawHttpClient::exchange(port, { getRoot(port) }).statusLine, QByteArrayLiteral("HTTP/1.1 200 OK"));
    QCOMPARE(server.pool().size(), 1);
    // None of the 500 were closed by the server, since the read limit has not passed.
    QVERIFY(std::none_of(silent.begin(), silent.end(), [](const auto &client) {
        return client->isClosed();
    }));
}

void TestLocalServer::clientGoneBeforeRequestLeavesNothing()
{
    ServerTimings::current().readLimit = 60000;
    LocalServer server(0);
    const quint16 port = server.serverPort();

    RawHttpClient half(port);
    // 8 of the 20 declared body bytes, so the request never completes.
    half.send("POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\nrequest=");
    QVERIFY(QTest::qWaitFor([&] {
        return server.incomingCount() == 1;
    }));
    // After the client leaves mid-body, the incoming count returns to zero and the server still
    // answers with its single thread.
    half.close();
    QVERIFY(QTest::qWaitFor([&] {
        return server.incomingCount() == 0;
    }));

    QCOMPARE(RawHttpClient::exchange(port, { getRoot(port) }).statusLine, QByteArrayLiteral("HTTP/1.1 200 OK"));
    QCOMPARE(server.pool().size(), 1);
    QVERIFY(allFree(server));
}

void TestLocalServer::poolStaysWithinLimit()
{
    // At most four threads, while 40 clients ask for the picture at once.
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
            // Pool size is sampled on each poll while waiting, so largestPool is the largest size
            // seen.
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
    // The log count also catches a thread created and removed between two samples.
    QVERIFY(serverLog().count(QStringLiteral("create connection thread")) <= 4);
    QVERIFY(allFree(server));
}

void TestLocalServer::reapsThreadsIdleInSameTick()
{
    ServerTimings::current().readLimit = 60000;
    LocalServer server(0);
    const quint16 port = server.serverPort();

    // Two held requests make the pool grow to two busy threads; releasing both leaves two idle
    // ones.
    HeldRequest first(server);
    HeldRequest second(server);
    QVERIFY(first && second);
    QVERIFY(first.release());
    QVERIFY(second.release());
    QVERIFY(allFree(server));

    // After 300 ticks both stay; the 301st removes both in one tick, leaving the pool empty.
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

    HeldRequest first(server);
    HeldRequest second(server);
    QVERIFY(first && second);
    // Pool order places the thread serving first before the one serving second.
    TcpConnectionThread *older = server.pool().at(0);
    TcpConnectionThread *younger = server.pool().at(1);
    // One tick while both are busy: each idle count goes up to 1.
    server.reapIdleThreads();
    // The second thread is handed a new connection one tick later.
    QVERIFY(second.release());
    QVERIFY(QTest::qWaitFor([&] {
        return !younger->isBusy();
    }));
    // The older thread is still busy, so the third request goes to the younger one, and its count
    // starts over (0, while the older keeps 1).
    HeldRequest third(server);
    QVERIFY(third);
    QVERIFY(younger->isBusy());
    QVERIFY(first.release());
    QVERIFY(third.release());
    QVERIFY(allFree(server));
    QCOMPARE(older->idle(), 1);
    QCOMPARE(younger->idle(), 0);

    // 300 more ticks take the older thread to 301 and remove it; the younger stays, alone, at 300.
    for (int tick = 0; tick < 300; ++tick)
        server.reapIdleThreads();
    QCOMPARE(server.pool(), QList<TcpConnectionThread *> { younger });
    QCOMPARE(younger->idle(), 300);
    // Further ticks neither remove the last thread nor take its count past 300.
    for (int tick = 0; tick < 10; ++tick)
        server.reapIdleThreads();
    QCOMPARE(server.pool(), QList<TcpConnectionThread *> { younger });
    QCOMPARE(younger->idle(), 300);
}

void TestLocalServer::neverReapsBusyThread()
{
    ServerTimings::current().readLimit = 60000;
    LocalServer server(0);

    HeldRequest first(server);
    HeldRequest second(server);
    QVERIFY(first && second);
    // Ticks go on counting while both threads are busy, to 305, yet neither is removed.
    for (int tick = 0; tick < 305; ++tick)
        server.reapIdleThreads();
    QCOMPARE(server.pool().size(), 2);
    TcpConnectionThread *returned = server.pool().at(0);
    QCOMPARE(returned->idle(), 305);

    QVERIFY(first.release());
    QVERIFY(QTest::qWaitFor([&] {
        return !returned->isBusy();
    }));
    QCOMPARE(server.pool().size(), 2);
    // One tick removes the freed thread at once, since its count is already past 300; the busy one
    // stays.
    server.reapIdleThreads();
    QCOMPARE(server.pool().size(), 1);
    QVERIFY(server.pool().at(0)->isBusy());
    QVERIFY(second.release());
}

void TestLocalServer::portTakenIsLogged()
{
    // A QTcpServer holds a loopback port so that LocalServer cannot listen on it.
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::LocalHost, 0));

    // Listening fails and the log carries Qt's error text; the pool thread is created all the
    // same.
    LocalServer server(holder.serverPort());
    QVERIFY(!server.isListening());
    QVERIFY2(
        serverLog().contains(QStringLiteral("local port can't be open because The bound address is already in use")),
        qPrintable(serverLog()));
    QCOMPARE(server.pool().size(), 1);
    // Nothing of the holder's connections reaches the server.
    QTcpSocket client;
    // The connection lands on the holder's listener, so no server thread becomes busy.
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
    // With a hard limit of 256 or below the soft limit cannot be set below it and then raised.
    if (limit.rlim_max <= 256)
        KV_SKIP("the hard limit leaves nothing to raise");
    limit.rlim_cur = 256;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    // Building the server has to raise the lowered soft limit up to the hard one.
    LocalServer server(0);
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    QCOMPARE(limit.rlim_cur, limit.rlim_max);
}

void TestLocalServer::acceptsAgainOnceFilesAreFree()
{
    // A QTcpServer whose accept() fails for want of open files stops
    // accepting for good: kv_server then served no page until it was
    // started again.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    // The type checks of the undefined-behaviour sanitizer open a pipe to
    // read an object's type: with no file left they take every object for
    // a wrong one.
    KV_SKIP("the sanitizers' type checks need open files of their own");
#endif
#endif
    // (Qt keeps only the first error of a socket. Once a queue of
    // connections was taken, its end, "try again", is that error, and a
    // later failure reads as one to try again at once. The failure that
    // stopped the listener for good is its first.)
    LocalServer server(0);
    QVERIFY(server.isListening());
    const quint16 port = server.serverPort();

    // Every file the process may open is taken but the one the client
    // connects with, which leaves none to accept its connection with.
    rlimit saved {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit few = saved;
    // At most 1024, so takeFreeFiles opens at most that many descriptors.
    few.rlim_cur = qMin<rlim_t>(saved.rlim_max, 1024);
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &few), 0);
    std::vector<int> held;
    int client = -1;
    // Runs on every exit, a failed QVERIFY included, closing held descriptors and the client and
    // restoring the limit.
    const auto release = qScopeGuard([&] {
        for (const int fd : held)
            ::close(fd);
        held.clear();
        if (client >= 0)
            ::close(client);
        ::setrlimit(RLIMIT_NOFILE, &saved);
    });
    // A file another thread closes meanwhile is taken too.
    const auto takeFreeFiles = [&held] {
        // Opens /dev/null until open fails; it returns true only when it stopped because the
        // process limit was reached.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            held.push_back(fd);
        return errno == EMFILE;
    };
    QVERIFY(takeFreeFiles());
    QVERIFY(!held.empty());
    ::close(held.back());
    held.pop_back();
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(client >= 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // connect succeeds without accept, since the system completes the connection into the listen
    // queue.
    QCOMPARE(::connect(client, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    int acceptErrors = 0;
    connect(&server, &QTcpServer::acceptError, this, [&acceptErrors] {
        ++acceptErrors;
    });
    // QTRY_VERIFY retries, retaking any descriptor freed meanwhile, until the server has reported
    // at least one failed accept.
    QTRY_VERIFY(takeFreeFiles() && acceptErrors > 0);
    for (const int fd : held)
        ::close(fd);
    held.clear();

    // Once files are free again, the waiting client and a new one are served.
    const QByteArray request = getRoot(port);
    // The request goes over the connection that waited in the queue while files were taken.
    QCOMPARE(::send(client, request.constData(), size_t(request.size()), MSG_NOSIGNAL), ssize_t(request.size()));
    const RawHttpReply later = RawHttpClient::exchange(port, { getRoot(port) });
    QCOMPARE(later.statusLine, QByteArrayLiteral("HTTP/1.1 200 OK"));
    QByteArray first;
    // A non-blocking recv is retried until the status line has come; bytes gather in first across
    // retries.
    QTRY_VERIFY(([&] {
        char bytes[4096];
        const ssize_t got = ::recv(client, bytes, sizeof bytes, MSG_DONTWAIT);
        if (got > 0)
            first.append(bytes, int(got));
        return first.startsWith("HTTP/1.1 200 OK\r\n");
    }()));
    QVERIFY2(serverLog().contains(QStringLiteral("a connection could not be accepted: ")), qPrintable(serverLog()));
}

// A silent client, a partial request and a request whose handler waits in
// its thread.
void TestLocalServer::endsCleanlyWithConnectionsOpen()
{
    // A 60 s read limit keeps the idle and partial clients open until the server is destroyed.
    ServerTimings::current().readLimit = 60000;
    auto server = std::make_unique<LocalServer>(0);
    const quint16 port = server->serverPort();
    RawHttpClient idle(port);
    RawHttpClient partial(port);
    partial.send("POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\nreq");
    HeldRequest held(*server);
    QVERIFY(held);
    // Two incoming connections, the idle and the partial one; the held request is in a thread and
    // not counted here.
    QVERIFY(QTest::qWaitFor([&] {
        return server->incomingCount() == 2;
    }));

    g_messages.clear();
    // The handler is installed only around the destruction, so any QThread warning it logs is
    // caught.
    const QtMessageHandler previous = qInstallMessageHandler(recordMessage);
    server.reset();
    qInstallMessageHandler(previous);
    QVERIFY2(g_messages.filter(QStringLiteral("QThread")).isEmpty(), qPrintable(g_messages.join(QLatin1Char('\n'))));
    // Destruction closed every connection, and the partial request received no bytes.
    QVERIFY(idle.waitForClosed());
    QVERIFY(partial.waitForClosed());
    QCOMPARE(partial.received(), QByteArray());
    QVERIFY(held.client().waitForClosed());
}

// QTEST_GUILESS_MAIN runs the tests with a QCoreApplication, whose event loop the qWaitFor calls
// turn; the moc include is needed because the Q_OBJECT class is declared in this file.
QTEST_GUILESS_MAIN(TestLocalServer)
#include "tst_localserver.moc"
