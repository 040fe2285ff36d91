// ServerListener over TLS: handshakes run off the listener's thread and the
// sockets come back to it, a stalled or failed handshake is refused without
// holding up the others, and a listener deleted mid-handshake ends them all,
// with the connections handed back to it.
// The limit of connections per client address (an IPv6 address's by its /64
// network), with and without TLS, and a connection handed back after its
// reply: the reply sent, the client's answer read, and the socket freed once
// the client closed, or at once when the answer is too long or late.
// Frames larger than the sockets hold go whole both ways through TLS, and a
// client that leaves mid-reply frees its connection. The chain a server
// sends when its file holds the certificate alone.
// And a client's file of trusted authorities, read again when it changed.
// The bound of open connections: a new one beyond it closes a connection of
// the client (the IPv6 /48, then the address) holding the most, one waiting
// for a request before one whose request is queued, never one being served;
// a client holding as many has its new one closed. A connection counts until
// its files are closed, so that a flood at the bound never runs the process
// out of them; and a listener whose accept failed for want of files accepts
// again once there are.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/clientaddress.h"
#include "common/clienttls.h"
#include "common/framedmessage.h"
#include "common/serverlistener.h"
#include "common/servertls.h"
#include "common/tlssocket.h"
#include "tests/support/largeframes.h"
#include "tests/support/skip.h"
#include "tests/support/testcertificates.h"
#include "tests/support/testnetwork.h"

using kv::EndingConnection;
using kv::ListenerOptions;
using kv::ServerListener;
using kv::test::NamespaceScope;
using kv::test::TestNetwork;

namespace {

// The start of a ClientHello: a TLS record header that promises more.
const QByteArray cutShortHello = QByteArray::fromHex("160301020001");

// Makes the test binary a flood of connections (floodFlag port tls count).
const char floodFlag[] = "--flood";

// Files the process has open now.
int openFiles()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System | QDir::NoDotAndDotDot).size());
}

// While it lives, the process may open `files` files (its soft limit).
class FileLimit
{
public:
    explicit FileLimit(rlim_t files)
    {
        m_set = ::getrlimit(RLIMIT_NOFILE, &m_old) == 0;
        rlimit lower = m_old;
        lower.rlim_cur = files;
        m_set = m_set && ::setrlimit(RLIMIT_NOFILE, &lower) == 0;
    }
    ~FileLimit()
    {
        if (m_set)
            ::setrlimit(RLIMIT_NOFILE, &m_old);
    }
    FileLimit(const FileLimit &) = delete;
    FileLimit &operator=(const FileLimit &) = delete;
    bool isSet() const { return m_set; }

private:
    rlimit m_old {};
    bool m_set = false;
};

// The child: `count` connections from as many addresses of 127.1.0.0/16,
// made at once; "connected" on its output once the system has them all, then
// silent until it is killed.
int flood(quint16 port, bool tls, int count)
{
    ListenerOptions::raiseOpenFileLimit(); // the test lowered its own
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    int settled = 0;
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<QTcpSocket> socket;
        if (tls) {
            auto encrypted = std::make_unique<QSslSocket>();
            encrypted->setPeerVerifyMode(QSslSocket::VerifyNone);
            socket = std::move(encrypted);
        } else {
            socket = std::make_unique<QTcpSocket>();
        }
        QTcpSocket *raw = socket.get();
        const auto settle = [&settled, raw] {
            if (!raw->property("settled").toBool()) {
                raw->setProperty("settled", true);
                ++settled;
            }
        };
        QObject::connect(raw, &QTcpSocket::connected, raw, settle);
        QObject::connect(raw, &QTcpSocket::errorOccurred, raw, settle);
        raw->bind(QHostAddress(QStringLiteral("127.1.%1.%2").arg(i / 250).arg(i % 250 + 1)));
        if (tls)
            static_cast<QSslSocket *>(raw)->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        else
            raw->connectToHost(QHostAddress::LocalHost, port);
        sockets.push_back(std::move(socket));
    }
    // Told either way: the test finds out what came of them.
    const bool all = QTest::qWaitFor(
        [&] {
            return settled == count;
        },
        30000);
    QFile out;
    if (!out.open(stdout, QIODevice::WriteOnly))
        return 1;
    out.write(all ? "connected\n" : "not all connected\n");
    out.flush();
    return QCoreApplication::exec();
}

// Qt's own TLS server with Qt's defaults, which takes any suite its client
// offers.
class LaxTlsServer : public QTcpServer
{
public:
    QSslConfiguration config;

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor))
            return;
        socket->setSslConfiguration(config);
        socket->startServerEncryption();
    }
};

} // namespace

class TestServerListener : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void servesEveryHandshakeWhileOneStalls();
    void refusesHandshakesThatFailOrStall_data();
    void refusesHandshakesThatFailOrStall();
    void endsHandshakesUnderWayWhenDeleted();
    void handsOutEveryConnectionDoneAsItStops();
    void limitsConnectionsPerAddress_data();
    void limitsConnectionsPerAddress();
    void keysAClientByItsAddressOrItsIPv6Network_data();
    void keysAClientByItsAddressOrItsIPv6Network();
    void givesWayToANewConnectionAtItsBound_data();
    void givesWayToANewConnectionAtItsBound();
    void givesWayByTheClientHoldingTheMost_data();
    void givesWayByTheClientHoldingTheMost();
    void countsAConnectionUntilItsFilesAreClosed_data();
    void countsAConnectionUntilItsFilesAreClosed();
    void leavesNewClientsRoomWhileAFloodCloses();
    void keepsItsFilesInAFloodAtItsBound_data();
    void keepsItsFilesInAFloodAtItsBound();
    void acceptsAgainOnceFilesAreFree();
    void endsAConnectionHandedBack_data();
    void endsAConnectionHandedBack();
    void clientReadsChangedAuthoritiesAgain();
    void carriesLargeFramesWhole();
    void freesAConnectionWhoseClientLeavesMidReply();
    void sendsTheChainOfACertificateAlone_data();
    void sendsTheChainOfACertificateAlone();
    void takesTls12OnlyWithForwardSecrecyAndAead_data();
    void takesTls12OnlyWithForwardSecrecyAndAead();

private:
    ListenerOptions tlsOptions(int handshakeWait = ListenerOptions::defaultHandshakeWait);
    // A client that has its request written as soon as it is connected: it
    // leaves with the handshake's last bytes. From `from` when it is given.
    std::unique_ptr<QSslSocket> client(quint16 port, const QByteArray &request, const QHostAddress &from = {});
    static std::unique_ptr<QTcpSocket> rawClient(quint16 port,
        const QByteArray &bytes,
        const QHostAddress &from = {},
        const QHostAddress &to = QHostAddress::LocalHost);

    kv::test::TestCertificates m_certificates;
    kv::test::TestCertificates::Pair m_pair;
};

void TestServerListener::initTestCase()
{
    QVERIFY(m_certificates.isValid());
    m_pair = m_certificates.server(QStringLiteral("listener"));
    QVERIFY(!m_pair.certificate.isEmpty());
}

ListenerOptions TestServerListener::tlsOptions(int handshakeWait)
{
    ListenerOptions options;
    options.address = QHostAddress::LocalHost;
    options.connectionsPerAddress = 0;
    options.handshakeWait = handshakeWait;
    QString error;
    if (!ListenerOptions::loadTls(m_pair.certificate, m_pair.key, &options.tls, &error))
        qWarning("%s", qPrintable(error));
    return options;
}

std::unique_ptr<QSslSocket> TestServerListener::client(
    quint16 port, const QByteArray &request, const QHostAddress &from)
{
    // Qt's own client, apart from ours: the server is held to what any
    // client expects.
    auto socket = std::make_unique<QSslSocket>();
    if (!from.isNull())
        socket->bind(from);
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates(QSslCertificate::fromPath(m_certificates.caFile(), QSsl::Pem));
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    socket->setSslConfiguration(config);
    socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    socket->write(request);
    return socket;
}

std::unique_ptr<QTcpSocket> TestServerListener::rawClient(
    quint16 port, const QByteArray &bytes, const QHostAddress &from, const QHostAddress &to)
{
    auto socket = std::make_unique<QTcpSocket>();
    if (!from.isNull())
        socket->bind(from);
    socket->connectToHost(to, port);
    if (socket->waitForConnected(10000) && !bytes.isEmpty())
        socket->write(bytes);
    return socket;
}

void TestServerListener::servesEveryHandshakeWhileOneStalls()
{
    ServerListener listener;
    QSignalSpy refused(&listener, &ServerListener::refused);
    bool onListenerThread = true;
    connect(&listener, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket *socket = listener.nextPendingConnection()) {
            onListenerThread = onListenerThread && socket->thread() == listener.thread();
            connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                socket->write(socket->readAll());
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    QString error;
    // The stalled handshake outlasts the test however slowly the others run
    // (sanitizers, a busy machine); ending it is refusesHandshakesThatFailOrStall's.
    QVERIFY2(listener.start(tlsOptions(10 * 60 * 1000), 50, &error), qPrintable(error));

    const std::unique_ptr<QTcpSocket> stalled = rawClient(listener.serverPort(), cutShortHello);
    QTRY_COMPARE(listener.connectionsOf(QHostAddress::LocalHost), 1);
    std::vector<std::unique_ptr<QSslSocket>> clients;
    for (int i = 0; i < 24; ++i)
        clients.push_back(client(listener.serverPort(), "request " + QByteArray::number(i) + '\n'));
    for (int i = 0; i < int(clients.size()); ++i) {
        QSslSocket *socket = clients.at(i).get();
        QTRY_VERIFY_WITH_TIMEOUT(socket->canReadLine(), 60000);
        QCOMPARE(socket->readLine(), "request " + QByteArray::number(i) + '\n');
    }
    QVERIFY(onListenerThread);
    QCOMPARE(refused.count(), 0);
    QCOMPARE(stalled->state(), QAbstractSocket::ConnectedState);

    // Counted once each, on whichever thread their sockets ended.
    QCOMPARE(listener.connectionsOf(QHostAddress::LocalHost), 1 + int(clients.size()));
    clients.clear();
    QTRY_COMPARE(listener.connectionsOf(QHostAddress::LocalHost), 1);
}

void TestServerListener::refusesHandshakesThatFailOrStall_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("then"); // what the client does then: "waits", "closes" or "resets"
    QTest::addColumn<QString>("reason");
    const QString waits = QStringLiteral("waits");
    QTest::newRow("stalled") << cutShortHello << waits << QStringLiteral("no TLS handshake within 200 ms");
    QTest::newRow("not TLS") << QByteArray("GET / HTTP/1.0\r\n\r\n") << waits
                             << QStringLiteral("TLS handshake failed: ");
    // A client that gives up is not told apart by what TLS makes of it
    // ("unexpected eof while reading", a reset): it closed, and is said so.
    QTest::newRow("closed mid-hello") << cutShortHello << QStringLiteral("closes")
                                      << kv::ServerTlsConnection::closedInHandshake();
    QTest::newRow("closed before its hello")
        << QByteArray() << QStringLiteral("closes") << kv::ServerTlsConnection::closedInHandshake();
    QTest::newRow("reset mid-hello") << cutShortHello << QStringLiteral("resets")
                                     << kv::ServerTlsConnection::closedInHandshake();
}

void TestServerListener::refusesHandshakesThatFailOrStall()
{
    QFETCH(QByteArray, sent);
    QFETCH(QString, then);
    QFETCH(QString, reason);
    ServerListener listener;
    QStringList reasons;
    bool onListenerThread = true;
    connect(
        &listener,
        &ServerListener::refused,
        this,
        [&](const QString &, const QString &why) {
            onListenerThread = onListenerThread && QThread::currentThread() == listener.thread();
            reasons << why;
        },
        Qt::DirectConnection);
    QString error;
    QVERIFY2(listener.start(tlsOptions(200), 50, &error), qPrintable(error));

    const std::unique_ptr<QTcpSocket> socket = rawClient(listener.serverPort(), sent);
    if (then == QLatin1String("resets")) {
        // Once the listener has the connection: one reset before that is
        // never seen.
        QTRY_COMPARE(listener.connectionsOf(QHostAddress::LocalHost), 1);
        const linger now { 1, 0 }; // the close resets the connection
        QCOMPARE(::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
        socket->abort();
    } else if (then == QLatin1String("closes")) {
        socket->disconnectFromHost();
    }
    QTRY_COMPARE_WITH_TIMEOUT(reasons.size(), 1, 30000);
    QVERIFY2(reasons.first().startsWith(reason), qPrintable(reasons.first()));
    QVERIFY(onListenerThread);
    QTRY_COMPARE(socket->state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(listener.connectionsOf(QHostAddress::LocalHost), 0);
    QVERIFY(!listener.hasPendingConnections());
}

void TestServerListener::endsHandshakesUnderWayWhenDeleted()
{
    auto listener = std::make_unique<ServerListener>();
    QString error;
    QVERIFY2(listener->start(tlsOptions(), 50, &error), qPrintable(error));
    const quint16 port = listener->serverPort();

    // One connection handed back after its reply, its client's answer still
    // due.
    const std::unique_ptr<QSslSocket> answering = client(port, QByteArray());
    QTRY_VERIFY_WITH_TIMEOUT(answering->isEncrypted() && listener->hasPendingConnections(), 30000);
    QTcpSocket *served = listener->nextPendingConnection();
    served->write("reply");
    listener->awaitAnswer(served, 1024, 30000, this, [](int, const QByteArray &) {});
    QTRY_COMPARE(answering->bytesAvailable(), qint64(5));

    // One whose server closes it with a last byte as the listener goes: the
    // byte still reaches the client.
    const std::unique_ptr<QSslSocket> ending = client(port, QByteArray());
    QTRY_VERIFY_WITH_TIMEOUT(ending->isEncrypted() && listener->hasPendingConnections(), 30000);
    QTcpSocket *closing = listener->nextPendingConnection();

    // One handshake done and its connection not taken yet, others stalled,
    // and more queued or under way, some finishing as the listener goes.
    const std::unique_ptr<QSslSocket> done = client(port, QByteArray());
    QTRY_VERIFY_WITH_TIMEOUT(done->isEncrypted() && listener->hasPendingConnections(), 30000);
    std::vector<std::unique_ptr<QTcpSocket>> stalled;
    for (int i = 0; i < 6; ++i)
        stalled.push_back(rawClient(port, i % 2 == 0 ? cutShortHello : QByteArray()));
    QTRY_COMPARE(listener->connectionsOf(QHostAddress::LocalHost), 9);
    std::vector<std::unique_ptr<QSslSocket>> late;
    for (int i = 0; i < 16; ++i)
        late.push_back(client(port, QByteArray()));
    QTRY_COMPARE(listener->connectionsOf(QHostAddress::LocalHost), 9 + int(late.size()));

    closing->write("x");
    closing->flush();
    closing->abort();
    listener.reset();
    QTRY_COMPARE(ending->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(ending->readAll(), QByteArray("x"));
    QTRY_COMPARE(answering->state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(done->state(), QAbstractSocket::UnconnectedState);
    for (const auto &socket : stalled)
        QTRY_COMPARE(socket->state(), QAbstractSocket::UnconnectedState);
    for (const auto &socket : late)
        QTRY_COMPARE(socket->state(), QAbstractSocket::UnconnectedState);
}

void TestServerListener::handsOutEveryConnectionDoneAsItStops()
{
    // A server that stops answers every client that may have sent its
    // request, for a close without a word would read as a refusal: every
    // connection done with its handshake is handed out, even one whose
    // hand-over had not reached the listener's thread yet, or whose client
    // is done before the server. A handshake that does not end within the
    // handshake wait is closed.
    auto listener = std::make_unique<ServerListener>();
    QString error;
    QVERIFY2(listener->start(tlsOptions(300), 50, &error), qPrintable(error));
    const quint16 port = listener->serverPort();

    // Its handshake is finished while this thread waits on it alone.
    const std::unique_ptr<QSslSocket> done = client(port, QByteArray());
    QTRY_COMPARE(listener->connectionsOf(QHostAddress::LocalHost), 1);
    QVERIFY2(done->isEncrypted() || done->waitForEncrypted(10000), qPrintable(done->errorString()));
    // Each in the system's hands before the listener is stopped (the wait
    // for bytes written finds nothing to wait for once they went out).
    done->write("request");
    done->flush();
    QTRY_VERIFY(done->bytesToWrite() == 0 && done->encryptedBytesToWrite() == 0);
    // Accepted by the system only, and a hello cut short on its way.
    const std::unique_ptr<QTcpSocket> stalled = rawClient(port, cutShortHello);
    stalled->flush();
    QTRY_COMPARE(stalled->bytesToWrite(), qint64(0));

    QElapsedTimer ending;
    ending.start();
    listener->endHandshakes();
    // The stalled handshake held it no longer than its wait.
    QVERIFY2(ending.elapsed() < 3000, qPrintable(QString::number(ending.elapsed())));
    QTcpSocket *served = listener->nextPendingConnection();
    QVERIFY(served);
    QVERIFY(!listener->nextPendingConnection());
    listener->close();
    QVERIFY(served->bytesAvailable() > 0 || served->waitForReadyRead(5000));
    QCOMPARE(served->readAll(), QByteArray("request"));
    served->write("x");
    served->flush();
    served->abort();
    listener.reset();
    QTRY_COMPARE(done->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(done->readAll(), QByteArray("x"));
    QTRY_COMPARE(stalled->state(), QAbstractSocket::UnconnectedState);
}

void TestServerListener::limitsConnectionsPerAddress_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QStringList>("sources"); // the connections come from each in turn
    QTest::addColumn<bool>("ownHost"); // the addresses are a test host's (root only)
    const QStringList one = { QStringLiteral("127.0.0.5") };
    QTest::newRow("plain") << false << QStringLiteral("127.0.0.1") << one << false;
    QTest::newRow("TLS") << true << QStringLiteral("127.0.0.1") << one << false;
    QTest::newRow("TLS, IPv6") << true << QStringLiteral("::1") << QStringList { QStringLiteral("::1") } << false;
    // Whoever holds a /64 can take any of its addresses: four of them
    // held four times the limit.
    const QStringList network = { QStringLiteral("2001:2:0:1::a"),
        QStringLiteral("2001:2:0:1::b"),
        QStringLiteral("2001:2:0:1:ffff::c"),
        QStringLiteral("2001:2:0:1::d") };
    for (const bool tls : { false, true }) {
        QTest::addRow("%s, four IPv6 addresses of one /64", tls ? "TLS" : "plain")
            << tls << QStringLiteral("2001:2:0:1::1") << network << true;
    }
}

void TestServerListener::limitsConnectionsPerAddress()
{
    QFETCH(bool, tls);
    QFETCH(QString, address);
    QFETCH(QStringList, sources);
    QFETCH(bool, ownHost);
    std::unique_ptr<TestNetwork> network;
    std::optional<NamespaceScope> onHost; // the listener's and the clients' sockets are made there
    if (ownHost) {
        const QString why = TestNetwork::unavailable();
        if (!why.isEmpty())
            KV_SKIP(qPrintable(why));
        network = std::make_unique<TestNetwork>();
        QVERIFY2(network->addHost(QStringLiteral("host"), QStringList { address } + sources),
            qPrintable(network->errorString()));
        onHost.emplace(network->namespaceOf(QStringLiteral("host")));
        QVERIFY(onHost->isEntered());
    }
    ListenerOptions options = tls ? tlsOptions() : ListenerOptions();
    options.address = QHostAddress(address);
    options.connectionsPerAddress = 2;
    ServerListener listener;
    QStringList refusedPeers; // for their number (a TLS client that leaves is refused too)
    connect(&listener, &ServerListener::refused, this, [&](const QString &peer, const QString &why) {
        if (why == QStringLiteral("more than 2 connections of the address"))
            refusedPeers << peer;
    });
    connect(&listener, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket *socket = listener.nextPendingConnection())
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    });
    QString error;
    if (!listener.start(options, 50, &error))
        KV_SKIP(qPrintable(error)); // no IPv6 loopback here
    // Connected (a TLS client stalls before its handshake), from the next
    // of the sources.
    int connections = 0;
    const auto connectFrom = [&] {
        auto socket = std::make_unique<QTcpSocket>();
        socket->bind(QHostAddress(sources.at(connections++ % sources.size())));
        socket->connectToHost(options.address, listener.serverPort());
        return socket->waitForConnected(10000) ? std::move(socket) : nullptr;
    };

    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(connectFrom());
        QVERIFY(clients.back());
    }
    const QHostAddress third = clients.back()->localAddress();
    const quint16 thirdPort = clients.back()->localPort();
    QCOMPARE(third, QHostAddress(sources.at(2 % sources.size())));
    QTRY_COMPARE(refusedPeers.size(), 1);
    QCOMPARE(refusedPeers.first(), third.toString() + QLatin1Char(':') + QString::number(thirdPort));
    QTRY_COMPARE(clients.back()->state(), QAbstractSocket::UnconnectedState);
    for (const QString &source : qAsConst(sources))
        QCOMPARE(listener.connectionsOf(QHostAddress(source)), 2);
    QCOMPARE(clients.at(0)->state(), QAbstractSocket::ConnectedState);

    // A connection that ends makes room for the next.
    const QHostAddress first(sources.first());
    clients.at(0)->abort();
    QTRY_COMPARE(listener.connectionsOf(first), 1);
    clients.push_back(connectFrom());
    QVERIFY(clients.back());
    QTRY_COMPARE(listener.connectionsOf(first), 2);
    QCOMPARE(refusedPeers.size(), 1);
}

void TestServerListener::keysAClientByItsAddressOrItsIPv6Network_data()
{
    QTest::addColumn<QString>("one");
    QTest::addColumn<QString>("other");
    QTest::addColumn<bool>("same"); // counted as one client
    QTest::addColumn<bool>("sameNetwork"); // and in one wider network (registrations)
    QTest::newRow("two IPv4 addresses") << QStringLiteral("198.18.0.5") << QStringLiteral("198.18.0.6") << false
                                        << true;
    // As a listener on both IPv4 and IPv6 sees an IPv4 client.
    QTest::newRow("an IPv4 address, and mapped to IPv6")
        << QStringLiteral("198.18.0.5") << QStringLiteral("::ffff:198.18.0.5") << true << true;
    QTest::newRow("the ends of one /64") << QStringLiteral("2001:2:0:1::")
                                         << QStringLiteral("2001:2:0:1:ffff:ffff:ffff:ffff") << true << true;
    QTest::newRow("neighbouring /64s") << QStringLiteral("2001:2:0:1::a") << QStringLiteral("2001:2:0:2::a") << false
                                       << true;
    QTest::newRow("the ends of one /48") << QStringLiteral("2001:2:0::a")
                                         << QStringLiteral("2001:2:0:ffff:ffff:ffff:ffff:ffff") << false << true;
    QTest::newRow("neighbouring /48s") << QStringLiteral("2001:2:0::a") << QStringLiteral("2001:2:1::a") << false
                                       << false;
    // Each host of a link has its own link-local address; the same address
    // on two interfaces is two hosts.
    QTest::newRow("two link-local hosts")
        << QStringLiteral("fe80::1%lo") << QStringLiteral("fe80::2%lo") << false << true;
    QTest::newRow("one link-local address on two interfaces")
        << QStringLiteral("fe80::1%1") << QStringLiteral("fe80::1%2") << false << true;
    QTest::newRow("one link-local host") << QStringLiteral("fe80::1%1") << QStringLiteral("fe80::1%1") << true << true;
}

void TestServerListener::keysAClientByItsAddressOrItsIPv6Network()
{
    QFETCH(QString, one);
    QFETCH(QString, other);
    QFETCH(bool, same);
    QFETCH(bool, sameNetwork);
    QCOMPARE(kv::clientAddressKey(QHostAddress(one)) == kv::clientAddressKey(QHostAddress(other)), same);
    QCOMPARE(kv::clientNetworkKey(QHostAddress(one)) == kv::clientNetworkKey(QHostAddress(other)), sameNetwork);
}

void TestServerListener::givesWayToANewConnectionAtItsBound_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("handshake"); // the silent clients finish their TLS handshakes
    QTest::newRow("plain") << false << false;
    QTest::newRow("TLS, silent after the handshake") << true << true;
    QTest::newRow("TLS, silent in the handshake") << true << false;
}

void TestServerListener::givesWayToANewConnectionAtItsBound()
{
    QFETCH(bool, tls);
    QFETCH(bool, handshake);
    // Silent handshakes are not ended for their own wait here.
    ListenerOptions options = tls ? tlsOptions(10 * 60 * 1000) : ListenerOptions();
    options.address = QHostAddress::LocalHost;
    options.connectionsPerAddress = 0;
    options.maxConnections = 3;
    ServerListener listener;
    QStringList reasons;
    connect(&listener, &ServerListener::refused, this, [&](const QString &, const QString &why) {
        reasons << why;
    });
    // A request is a line: it is taken, and answered once the test says so.
    QList<QPointer<QTcpSocket>> served;
    connect(&listener, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket *socket = listener.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
                if (!socket->canReadLine())
                    return;
                socket->readLine();
                listener.requestTaken(socket);
                served << socket;
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    QString error;
    QVERIFY2(listener.start(options, 50, &error), qPrintable(error));
    QCOMPARE(listener.connectionBound(), 3);

    // Three silent clients of one address fill it.
    const QHostAddress silentAddress(QStringLiteral("127.0.0.5"));
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < 3; ++i) {
        if (tls && handshake) {
            silent.push_back(client(listener.serverPort(), QByteArray(), silentAddress));
            auto *socket = static_cast<QSslSocket *>(silent.back().get());
            QTRY_VERIFY_WITH_TIMEOUT(socket->isEncrypted(), 30000);
        } else {
            silent.push_back(rawClient(listener.serverPort(), QByteArray(), silentAddress));
        }
        QTRY_COMPARE(listener.connections(), i + 1);
    }
    // Real requests come, each from an address of its own: the silent
    // client that waited longest makes room, the request is served.
    int requests = 0;
    const auto request = [&](const QByteArray &line) -> std::unique_ptr<QTcpSocket> {
        const QHostAddress from(QStringLiteral("127.0.0.%1").arg(11 + requests++));
        if (tls)
            return client(listener.serverPort(), line, from);
        return rawClient(listener.serverPort(), line, from);
    };
    const int servedBefore = served.size();
    std::unique_ptr<QTcpSocket> first = request("first\n");
    QTRY_COMPARE_WITH_TIMEOUT(served.size(), servedBefore + 1, 30000);
    QTRY_COMPARE(silent.at(0)->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(silent.at(1)->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(silent.at(2)->state(), QAbstractSocket::ConnectedState);
    QVERIFY2(reasons.size() == 1 && reasons.first().startsWith(QStringLiteral("closed for a new connection")),
        qPrintable(reasons.join(QLatin1Char('\n'))));
    QTRY_COMPARE(listener.connections(), 3);

    // A served connection that waits again gives way in its turn, after
    // the silent clients that waited longer (each client holds one then).
    served.last()->write("reply\n");
    listener.awaitingRequest(served.last());
    QTRY_VERIFY(first->canReadLine());
    std::unique_ptr<QTcpSocket> second = request("second\n");
    QTRY_COMPARE_WITH_TIMEOUT(served.size(), servedBefore + 2, 30000);
    QTRY_COMPARE(silent.at(1)->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(first->state(), QAbstractSocket::ConnectedState);
    QTRY_COMPARE(listener.connections(), 3);
    std::unique_ptr<QTcpSocket> third = request("third\n");
    QTRY_COMPARE_WITH_TIMEOUT(served.size(), servedBefore + 3, 30000);
    QTRY_COMPARE(silent.at(2)->state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(listener.connections(), 3);
    std::unique_ptr<QTcpSocket> fourth = request("fourth\n");
    QTRY_COMPARE_WITH_TIMEOUT(served.size(), servedBefore + 4, 30000);
    QTRY_COMPARE(first->state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(listener.connections(), 3);

    // Every connection has a request being served: a new one is closed,
    // and those being served stay.
    reasons.clear();
    std::unique_ptr<QTcpSocket> late = request(QByteArray());
    QTRY_COMPARE(late->state(), QAbstractSocket::UnconnectedState);
    QVERIFY2(reasons.size() == 1 && reasons.first().endsWith(QStringLiteral("each with a request being served")),
        qPrintable(reasons.join(QLatin1Char('\n'))));
    for (const auto &socket : { second.get(), third.get(), fourth.get() })
        QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(listener.connections(), 3);
}

void TestServerListener::givesWayByTheClientHoldingTheMost_data()
{
    // The connections open, in the order they came: "<what it does>@<from>",
    // idle (waiting for a request), queued (its request waits its turn) or
    // served. The bound is their number.
    QTest::addColumn<QStringList>("open");
    QTest::addColumn<QString>("from"); // the new connection's address
    QTest::addColumn<int>("closed"); // of the open ones; -1: the new one
    QTest::addColumn<QString>("why"); // what its refusal says
    QTest::addColumn<bool>("ownHost"); // IPv6 addresses of a test host (root only)
    const QString a = QStringLiteral("127.0.0.5");
    const QString b = QStringLiteral("127.0.0.6");
    const QString c = QStringLiteral("127.0.0.7");
    const QString madeRoom = QStringLiteral("closed for a new connection: ");
    const QString holdsAsMany = QStringLiteral("its client holds as many as any whose connection could be closed");
    const auto times = [](int n, const QString &connection) {
        QStringList list;
        for (int i = 0; i < n; ++i)
            list << connection;
        return list;
    };
    // A flood of logins queued from one address, and a user's connection
    // that waits for its next request.
    const QStringList flood = times(6, QStringLiteral("queued@") + a) << QStringLiteral("idle@") + b;
    QTest::newRow("a queued flood gives way to a new client") << flood << c << 0 << madeRoom << false;
    QTest::newRow("a queued flood gives way to the user's second connection") << flood << b << 0 << madeRoom << false;
    QTest::newRow("the flood's own new connection is closed") << flood << a << -1 << holdsAsMany << false;
    QTest::newRow("an idle connection before a queued one")
        << (times(2, QStringLiteral("queued@") + a) << QStringLiteral("idle@") + a << QStringLiteral("idle@") + b) << c
        << 2 << QStringLiteral("waited longest for a request") << false;
    QTest::newRow("one being served never") << (times(2, QStringLiteral("served@") + a)
        << QStringLiteral("queued@") + a << QStringLiteral("idle@") + b << QStringLiteral("idle@") + b)
                                            << c << 2 << QStringLiteral("had a request queued") << false;
    QTest::newRow("a client holding as many keeps them")
        << (times(2, QStringLiteral("idle@") + a) << times(2, QStringLiteral("idle@") + b)) << b << -1 << holdsAsMany
        << false;
    QTest::newRow("each being served") << QStringList { QStringLiteral("served@") + a, QStringLiteral("served@") + b }
                                       << c << -1 << QStringLiteral("each with a request being served") << false;

    // Two /64s of one /48 hold two each, an IPv4 address three: the /48
    // holds the most.
    const QStringList networks = times(2, QStringLiteral("queued@2001:2:0:1::a"))
        << times(2, QStringLiteral("queued@2001:2:0:2::a")) << times(3, QStringLiteral("idle@") + b);
    QTest::newRow("a /48 before an address holding more")
        << networks << c << 0 << QStringLiteral("(2001:2:0:1::/64 holds 2, 2001:2::/48 holds 4)") << true;
    QTest::newRow("a new /64 of that /48 before the others")
        << networks << QStringLiteral("2001:2:0:3::c") << 0 << madeRoom << true;
    QTest::newRow("a /64 of that /48 holding as many")
        << networks << QStringLiteral("2001:2:0:1::b") << -1 << holdsAsMany << true;
}

void TestServerListener::givesWayByTheClientHoldingTheMost()
{
    QFETCH(QStringList, open);
    QFETCH(QString, from);
    QFETCH(int, closed);
    QFETCH(QString, why);
    QFETCH(bool, ownHost);
    // The listener's own IPv6 address (IPv4 clients reach it as well).
    const QHostAddress v6(QStringLiteral("2001:2:0:1::1"));
    std::unique_ptr<TestNetwork> network;
    std::optional<NamespaceScope> onHost; // the listener's and the clients' sockets are made there
    if (ownHost) {
        const QString unavailable = TestNetwork::unavailable();
        if (!unavailable.isEmpty())
            KV_SKIP(qPrintable(unavailable));
        QStringList addresses { v6.toString(), from };
        for (const QString &connection : qAsConst(open))
            addresses << connection.section(QLatin1Char('@'), 1);
        addresses.removeDuplicates();
        addresses.erase(std::remove_if(addresses.begin(),
                            addresses.end(),
                            [](const QString &address) {
                                return !address.contains(QLatin1Char(':'));
                            }),
            addresses.end());
        network = std::make_unique<TestNetwork>();
        QVERIFY2(network->addHost(QStringLiteral("host"), addresses), qPrintable(network->errorString()));
        onHost.emplace(network->namespaceOf(QStringLiteral("host")));
        QVERIFY(onHost->isEntered());
    }
    ListenerOptions options;
    options.address = ownHost ? QHostAddress(QHostAddress::AnyIPv6) : QHostAddress(QHostAddress::LocalHost);
    options.connectionsPerAddress = 0;
    options.maxConnections = int(open.size());
    ServerListener listener;
    QStringList refusals; // "peer: reason"
    connect(&listener, &ServerListener::refused, this, [&](const QString &peer, const QString &reason) {
        refusals << peer + QStringLiteral(": ") + reason;
    });
    // A line says what the connection does; each one handed out or told
    // counts.
    int told = 0;
    connect(&listener, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket *socket = listener.nextPendingConnection()) {
            ++told;
            connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
                while (socket->canReadLine()) {
                    const QByteArray line = socket->readLine().trimmed();
                    if (line == "queued")
                        listener.requestQueued(socket);
                    else if (line == "served")
                        listener.requestTaken(socket);
                    ++told;
                }
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    QString error;
    QVERIFY2(listener.start(options, 50, &error), qPrintable(error));

    const auto connectFrom = [&](const QString &address, const QByteArray &line) {
        const QHostAddress source(address);
        const bool sourceV6 = source.protocol() == QAbstractSocket::IPv6Protocol;
        return rawClient(listener.serverPort(), line, source, sourceV6 ? v6 : QHostAddress(QHostAddress::LocalHost));
    };
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (const QString &connection : qAsConst(open)) {
        const QString what = connection.section(QLatin1Char('@'), 0, 0);
        const int before = told;
        clients.push_back(connectFrom(connection.section(QLatin1Char('@'), 1),
            what == QLatin1String("idle") ? QByteArray() : what.toLatin1() + '\n'));
        QCOMPARE(clients.back()->state(), QAbstractSocket::ConnectedState);
        QTRY_COMPARE(told, before + (what == QLatin1String("idle") ? 1 : 2));
    }
    QCOMPARE(listener.connections(), int(open.size()));
    QVERIFY(refusals.isEmpty());

    const std::unique_ptr<QTcpSocket> newcomer = connectFrom(from, QByteArray());
    QTcpSocket *gone = closed < 0 ? newcomer.get() : clients.at(size_t(closed)).get();
    const quint16 goneFrom = gone->localPort();
    QTRY_COMPARE(gone->state(), QAbstractSocket::UnconnectedState);
    // The refusal names the connection closed.
    QCOMPARE(refusals.size(), 1);
    QVERIFY2(refusals.first().contains(QStringLiteral(":%1: ").arg(goneFrom)) && refusals.first().contains(why),
        qPrintable(refusals.first()));
    if (closed >= 0)
        QTRY_COMPARE(told, 2 * int(open.size()) + 1 - int(open.filter(QStringLiteral("idle@")).size()));
    for (const auto &socket : clients) {
        if (socket.get() != gone)
            QCOMPARE(socket->state(), QAbstractSocket::ConnectedState);
    }
    if (newcomer.get() != gone)
        QCOMPARE(newcomer->state(), QAbstractSocket::ConnectedState);
    QTRY_COMPARE(listener.connections(), int(open.size()));
}

void TestServerListener::countsAConnectionUntilItsFilesAreClosed_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("plain") << false;
    QTest::newRow("TLS") << true;
}

void TestServerListener::countsAConnectionUntilItsFilesAreClosed()
{
    // Two connections at once, and one more closing at most. The server
    // keeps the sockets handed out until the test deletes them, as the
    // account server keeps one whose reply is being worked out after its
    // client left: their files are still open. A connection closed to make
    // room was counted as gone at once, and one of TLS once its client left,
    // so that a flood at the bound ran the server out of files.
    QFETCH(bool, tls);
    ListenerOptions options = tls ? tlsOptions() : ListenerOptions();
    options.address = QHostAddress::LocalHost;
    options.connectionsPerAddress = 0;
    options.maxConnections = 2;
    options.reservedFiles = 4 * options.filesPerConnection();
    QCOMPARE(options.closingSlack(), 1);
    ServerListener listener;
    QStringList refusals;
    connect(&listener, &ServerListener::refused, this, [&](const QString &peer, const QString &reason) {
        refusals << peer + QStringLiteral(": ") + reason;
    });
    std::vector<std::unique_ptr<QTcpSocket>> held;
    connect(&listener, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket *socket = listener.nextPendingConnection())
            held.emplace_back(socket);
    });
    QString error;
    QVERIFY2(listener.start(options, 50, &error), qPrintable(error));
    const auto connectFrom = [&](const char *address) -> std::unique_ptr<QTcpSocket> {
        const int before = int(held.size());
        std::unique_ptr<QTcpSocket> socket;
        if (tls)
            socket = client(listener.serverPort(), QByteArray(), QHostAddress(QLatin1String(address)));
        else
            socket = rawClient(listener.serverPort(), QByteArray(), QHostAddress(QLatin1String(address)));
        // Handed out, unless it was closed.
        if (!QTest::qWaitFor(
                [&] {
                    return int(held.size()) > before || socket->state() == QAbstractSocket::UnconnectedState;
                },
                30000))
            qWarning("neither handed out nor closed");
        return socket;
    };
    // Frees what the server holds of the connections whose clients are gone.
    const auto deleteClosed = [&] {
        held.erase(std::remove_if(held.begin(),
                       held.end(),
                       [](const std::unique_ptr<QTcpSocket> &socket) {
                           return socket->state() == QAbstractSocket::UnconnectedState;
                       }),
            held.end());
    };

    const std::unique_ptr<QTcpSocket> first = connectFrom("127.0.0.5");
    const std::unique_ptr<QTcpSocket> second = connectFrom("127.0.0.5");
    QCOMPARE(held.size(), size_t(2));
    // The first makes room for a new client; the server still holds it.
    const std::unique_ptr<QTcpSocket> third = connectFrom("127.0.0.6");
    QTRY_COMPARE(first->state(), QAbstractSocket::UnconnectedState);
    QTRY_COMPARE(held.front()->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(listener.connections(), 3);
    QCOMPARE(listener.connectionsOf(QHostAddress(QStringLiteral("127.0.0.5"))), 2);

    // One closing already: the next new one is closed, not a third.
    const std::unique_ptr<QTcpSocket> fourth = connectFrom("127.0.0.7");
    QTRY_COMPARE(fourth->state(), QAbstractSocket::UnconnectedState);
    QVERIFY2(refusals.size() == 2 && refusals.last().contains(QStringLiteral("closing that still hold their files")),
        qPrintable(refusals.join(QLatin1Char('\n'))));
    QCOMPARE(second->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(third->state(), QAbstractSocket::ConnectedState);

    // Once its files are closed, there is room to close another.
    deleteClosed();
    QTRY_COMPARE(listener.connections(), 2);
    const std::unique_ptr<QTcpSocket> fifth = connectFrom("127.0.0.8");
    QTRY_COMPARE(second->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(third->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(fifth->state(), QAbstractSocket::ConnectedState);
    QTRY_VERIFY(std::any_of(held.cbegin(), held.cend(), [](const std::unique_ptr<QTcpSocket> &socket) {
        return socket->state() == QAbstractSocket::UnconnectedState;
    }));
    QCOMPARE(listener.connections(), 3);

    // A client that leaves counts while the server holds its socket.
    third->disconnectFromHost();
    QTRY_COMPARE(listener.connectionsOf(QHostAddress(QStringLiteral("127.0.0.6"))), 1);
    QTRY_COMPARE(std::count_if(held.cbegin(),
                     held.cend(),
                     [](const std::unique_ptr<QTcpSocket> &socket) {
                         return socket->state() == QAbstractSocket::UnconnectedState;
                     }),
        2L);
    deleteClosed();
    QTRY_COMPARE(listener.connections(), 1);
    held.clear();
    QTRY_COMPARE(listener.connections(), 0);
}

void TestServerListener::leavesNewClientsRoomWhileAFloodCloses()
{
    // A bound far below what the files hold, one file in reserve for
    // connections still closing: new clients take the places of a flood's
    // connections, which still hold their files, and beyond the reserve
    // more may be closing (an eighth of the bound). With only the reserve,
    // a flood that closes connections as fast as it opens them left every
    // new client, a real user's too, closed.
    ListenerOptions options;
    options.address = QHostAddress::LocalHost;
    options.connectionsPerAddress = 0;
    options.maxConnections = 16;
    options.reservedFiles = 4 * options.filesPerConnection();
    QCOMPARE(options.closingSlack(), 1);
    const int slack = options.closingSlack(ListenerOptions::openFileLimit());
    QCOMPARE(slack, 1 + 16 / 8);
    ServerListener listener;
    std::vector<std::unique_ptr<QTcpSocket>> held; // the server's sides, kept open
    connect(&listener, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket *socket = listener.nextPendingConnection())
            held.emplace_back(socket);
    });
    QString error;
    QVERIFY2(listener.start(options, 50, &error), qPrintable(error));
    std::vector<std::unique_ptr<QTcpSocket>> flood;
    for (int i = 0; i < 16; ++i)
        flood.push_back(rawClient(listener.serverPort(), QByteArray(), QHostAddress(QStringLiteral("127.0.0.5"))));
    QTRY_COMPARE(listener.connections(), 16);

    int admitted = 0;
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < slack + 1; ++i) {
        const size_t before = held.size();
        clients.push_back(
            rawClient(listener.serverPort(), QByteArray(), QHostAddress(QStringLiteral("127.0.0.%1").arg(10 + i))));
        QTRY_VERIFY(held.size() > before || clients.back()->state() == QAbstractSocket::UnconnectedState);
        admitted += held.size() > before ? 1 : 0;
    }
    QCOMPARE(admitted, slack);
    QCOMPARE(listener.connections(), 16 + slack);
    QCOMPARE(clients.back()->state(), QAbstractSocket::UnconnectedState);
}

void TestServerListener::keepsItsFilesInAFloodAtItsBound_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("plain") << false;
    QTest::newRow("TLS") << true;
}

void TestServerListener::keepsItsFilesInAFloodAtItsBound()
{
    // Files for 16 connections beside what the process holds: a flood of
    // 300 connections at once from as many addresses, each making room by
    // closing another, had the server accept and keep far more, until its
    // files ran out ("no local socket pair: Too many open files", an accept
    // that failed). Then a real client is served.
    QFETCH(bool, tls);
    ListenerOptions options = tls ? tlsOptions() : ListenerOptions();
    options.address = QHostAddress::LocalHost;
    options.connectionsPerAddress = 0;
    // What this process holds now, and what the listener's threads, the
    // child's pipes and the real client take.
    options.reservedFiles = openFiles() + 64;
    const int bound = 16;
    const int flooding = 300;
    const FileLimit limit(rlim_t(options.reservedFiles + bound * options.filesPerConnection()));
    QVERIFY(limit.isSet());
    ServerListener listener;
    QStringList refusals;
    connect(&listener, &ServerListener::refused, this, [&](const QString &peer, const QString &reason) {
        refusals << peer + QStringLiteral(": ") + reason;
    });
    connect(&listener, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket *socket = listener.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                while (socket->canReadLine())
                    socket->write(socket->readLine());
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    QString error;
    QVERIFY2(listener.start(options, 1024, &error), qPrintable(error));
    QCOMPARE(listener.connectionBound(), bound);

    // The flood waits in the system's queue until this thread takes it, all
    // at once.
    QProcess flood;
    flood.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    flood.start(QCoreApplication::applicationFilePath(),
        { QLatin1String(floodFlag),
            QString::number(listener.serverPort()),
            tls ? QStringLiteral("tls") : QStringLiteral("plain"),
            QString::number(flooding) });
    const auto stop = qScopeGuard([&flood] {
        flood.kill();
        flood.waitForFinished();
    });
    QVERIFY2(flood.waitForReadyRead(60000), qPrintable(flood.errorString()));
    QCOMPARE(flood.readAll(), QByteArray("connected\n"));
    // Each one of the flood is closed or counted (and, with TLS, its
    // handshake done) by the time the connections stop changing.
    QTRY_VERIFY_WITH_TIMEOUT(
        listener.connections() <= bound && refusals.size() >= flooding - bound && !listener.hasPendingConnections(),
        30000);

    const std::unique_ptr<QTcpSocket> user = tls
        ? client(listener.serverPort(), "hello\n", QHostAddress(QStringLiteral("127.2.0.1")))
        : rawClient(listener.serverPort(), "hello\n", QHostAddress(QStringLiteral("127.2.0.1")));
    QTRY_VERIFY_WITH_TIMEOUT(user->canReadLine(), 30000);
    QCOMPARE(user->readLine(), QByteArray("hello\n"));

    const QStringList outOfFiles = refusals.filter(QStringLiteral("Too many open files"))
        + refusals.filter(QStringLiteral("could not be accepted"));
    QVERIFY2(outOfFiles.isEmpty(), qPrintable(outOfFiles.mid(0, 5).join(QLatin1Char('\n'))));
    // Some made room, and the rest waited for those.
    QVERIFY(!refusals.filter(QStringLiteral("closed for a new connection")).isEmpty());
    QVERIFY(!refusals.filter(QStringLiteral("closing that still hold their files")).isEmpty());
}

void TestServerListener::acceptsAgainOnceFilesAreFree()
{
    // An accept that fails for want of files stops QTCPServer from
    // accepting at all: the listener takes up again shortly, and the client
    // that came meanwhile is served once files are free.
    ListenerOptions options;
    options.address = QHostAddress::LocalHost;
    ServerListener listener;
    int acceptErrors = 0;
    connect(&listener, &QTcpServer::acceptError, this, [&] {
        ++acceptErrors;
    });
    int handedOut = 0;
    connect(&listener, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket *socket = listener.nextPendingConnection()) {
            ++handedOut;
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    QString error;
    QVERIFY2(listener.start(options, 50, &error), qPrintable(error));

    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    QVERIFY(null >= 0);
    std::vector<int> filling;
    {
        const FileLimit limit(rlim_t(openFiles() + 16));
        QVERIFY(limit.isSet());
        const std::unique_ptr<QTcpSocket> early = rawClient(listener.serverPort(), QByteArray());
        QCOMPARE(early->state(), QAbstractSocket::ConnectedState);
        // Every file the process may open is taken.
        for (int copy; (copy = ::fcntl(null, F_DUPFD_CLOEXEC, 0)) >= 0;)
            filling.push_back(copy);
        QCOMPARE(errno, EMFILE);
        QTRY_VERIFY(acceptErrors > 0);
        for (const int copy : filling)
            ::close(copy);
        filling.clear();
        QTRY_COMPARE(handedOut, 1);
        const std::unique_ptr<QTcpSocket> later = rawClient(listener.serverPort(), QByteArray());
        QTRY_COMPARE(handedOut, 2);
    }
    ::close(null);
}

void TestServerListener::endsAConnectionHandedBack_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QByteArray>("answer"); // what the client sends after the reply
    QTest::addColumn<bool>("closes"); // the client closes right after it
    QTest::addColumn<int>("wait"); // for the answer, and then for the close
    QTest::addColumn<int>("outcome");
    const QByteArray ok = kv::FramedMessage::encode("ok");
    const QByteArray tooLong = kv::FramedMessage::encode(QByteArray(17, 'x'));
    const QByteArray cutShort = kv::FramedMessage::encode("answer").left(6);
    for (const bool tls : { false, true }) {
        const char *kind = tls ? "TLS" : "plain";
        QTest::addRow("%s, answered", kind) << tls << ok << false << 60000 << int(EndingConnection::Answered);
        QTest::addRow("%s, answered and closed", kind) << tls << ok << true << 60000 << int(EndingConnection::Answered);
        QTest::addRow("%s, too long", kind) << tls << tooLong << false << 60000 << int(EndingConnection::AnswerTooLong);
        QTest::addRow("%s, closed first", kind)
            << tls << cutShort << true << 60000 << int(EndingConnection::ClosedFirst);
        QTest::addRow("%s, no answer", kind)
            << tls << QByteArray() << false << 200 << int(EndingConnection::NoAnswerInTime);
    }
}

void TestServerListener::endsAConnectionHandedBack()
{
    QFETCH(bool, tls);
    QFETCH(QByteArray, answer);
    QFETCH(bool, closes);
    QFETCH(int, wait);
    QFETCH(int, outcome);
    ListenerOptions options = tls ? tlsOptions() : ListenerOptions();
    options.address = QHostAddress::LocalHost;
    options.connectionsPerAddress = 0;
    ServerListener listener;
    // Larger than a socket takes at once: most of it goes out after the hand-back.
    const QByteArray reply = kv::FramedMessage::encode(QByteArray(4 * 1024 * 1024, 'r'));
    QObject receiver;
    QList<int> outcomes;
    QByteArray answered;
    connect(&listener, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket *socket = listener.nextPendingConnection()) {
            socket->write(reply);
            listener.awaitAnswer(socket, 16, wait, &receiver, [&](int what, const QByteArray &message) {
                outcomes << what;
                answered = message;
            });
        }
    });
    QString error;
    QVERIFY2(listener.start(options, 50, &error), qPrintable(error));

    std::unique_ptr<QTcpSocket> client;
    if (tls)
        client = this->client(listener.serverPort(), QByteArray());
    else
        client = rawClient(listener.serverPort(), QByteArray());
    // A client that never answers is cut off after the wait, maybe before
    // the whole reply reached it on a busy machine: the others read it all.
    if (outcome != EndingConnection::NoAnswerInTime) {
        kv::FrameReader reader(reply.size());
        QTRY_COMPARE_WITH_TIMEOUT(reader.readFrom(client.get()), kv::FrameReader::Complete, 60000);
        QCOMPARE(reader.message().size(), reply.size() - kv::FramedMessage::headerSize);
    }
    client->write(answer);
    if (closes)
        client->disconnectFromHost();

    QTRY_COMPARE_WITH_TIMEOUT(outcomes.size(), 1, 60000);
    QCOMPARE(outcomes.first(), outcome);
    QCOMPARE(answered, outcome == EndingConnection::Answered ? QByteArray("ok") : QByteArray());
    if (!closes && outcome == EndingConnection::Answered) {
        // Open until the client closes.
        QCOMPARE(listener.connectionsOf(QHostAddress::LocalHost), 1);
        client->disconnectFromHost();
    }
    QTRY_COMPARE_WITH_TIMEOUT(listener.connectionsOf(QHostAddress::LocalHost), 0, 60000);
    QTRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(outcomes.size(), 1);
}

void TestServerListener::clientReadsChangedAuthoritiesAgain()
{
    ServerListener listener;
    QString error;
    QVERIFY2(listener.start(tlsOptions(), 50, &error), qPrintable(error));
    QTemporaryDir dir;
    const QString caFile = dir.filePath(QStringLiteral("ca.pem"));
    QVERIFY(QFile::copy(m_certificates.unknownCaFile(), caFile));

    for (const bool trusted : { false, true }) {
        kv::TlsSocket socket;
        QVERIFY2(kv::ClientTls(kv::ClientTls::Mode::On, caFile).prepare(&socket, &error), qPrintable(error));
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), listener.serverPort());
        QTRY_VERIFY_WITH_TIMEOUT(socket.isEncrypted() || socket.state() == QAbstractSocket::UnconnectedState, 30000);
        QCOMPARE(socket.isEncrypted(), trusted);
        if (trusted)
            break;
        // The user puts the right authority in its place: a new file, whatever
        // the clock's resolution.
        QVERIFY(QFile::remove(caFile));
        QVERIFY(QFile::copy(m_certificates.caFile(), caFile));
        QFile file(caFile);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
    }
}

void TestServerListener::carriesLargeFramesWhole()
{
    kv::test::LargeFrames frames;
    ServerListener listener;
    connect(&listener, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket *socket = listener.nextPendingConnection()) {
            // A small buffer, as the servers keep.
            frames.serve(socket, 64 * 1024);
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    QString error;
    QVERIFY2(listener.start(tlsOptions(), 50, &error), qPrintable(error));

    const std::unique_ptr<QSslSocket> socket =
        client(listener.serverPort(), kv::FramedMessage::encode(frames.request()));
    kv::FrameReader reader(frames.reply().size());
    QTRY_COMPARE_WITH_TIMEOUT(reader.readFrom(socket.get()), kv::FrameReader::Complete, 60000);
    QVERIFY(frames.received() == frames.request());
    QVERIFY(reader.message() == frames.reply());
    QCOMPARE(listener.connectionsOf(QHostAddress::LocalHost), 1);
    socket->disconnectFromHost();
    QTRY_COMPARE(listener.connectionsOf(QHostAddress::LocalHost), 0);
}

void TestServerListener::freesAConnectionWhoseClientLeavesMidReply()
{
    ServerListener listener;
    bool servedGone = false;
    connect(&listener, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket *socket = listener.nextPendingConnection()) {
            // Far more than the sockets on the way hold.
            socket->write(kv::FramedMessage::encode(QByteArray(32 * 1024 * 1024, 'r')));
            connect(socket, &QTcpSocket::disconnected, socket, [&, socket] {
                servedGone = true;
                socket->deleteLater();
            });
        }
    });
    QString error;
    QVERIFY2(listener.start(tlsOptions(), 50, &error), qPrintable(error));

    const std::unique_ptr<QSslSocket> socket = client(listener.serverPort(), QByteArray());
    QTRY_VERIFY_WITH_TIMEOUT(socket->bytesAvailable() > 0, 30000);
    socket->abort();
    QTRY_VERIFY_WITH_TIMEOUT(servedGone, 30000);
    QTRY_COMPARE(listener.connectionsOf(QHostAddress::LocalHost), 0);
}

void TestServerListener::sendsTheChainOfACertificateAlone_data()
{
    QTest::addColumn<QString>("systemAuthority"); // of the test's authorities
    QTest::addColumn<bool>("chainInFile");
    QTest::addColumn<int>("sent"); // certificates the client receives
    QTest::newRow("issuer among the system's authorities") << QStringLiteral("ca") << false << 2;
    QTest::newRow("issuer unknown there") << QStringLiteral("unknown-ca") << false << 1;
    QTest::newRow("chain in the file") << QStringLiteral("unknown-ca") << true << 2;
}

void TestServerListener::sendsTheChainOfACertificateAlone()
{
    QFETCH(QString, systemAuthority);
    QFETCH(bool, chainInFile);
    QFETCH(int, sent);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString certificate = m_pair.certificate;
    if (chainInFile) {
        QFile leaf(m_pair.certificate);
        QFile ca(m_certificates.caFile());
        QFile both(dir.filePath(QStringLiteral("chain.pem")));
        QVERIFY(leaf.open(QIODevice::ReadOnly) && ca.open(QIODevice::ReadOnly) && both.open(QIODevice::WriteOnly));
        both.write(leaf.readAll() + ca.readAll());
        certificate = both.fileName();
    }
    // The system's folder of authorities, as OpenSSL finds them: this one
    // alone, under the name of its subject's hash.
    const QString authorities = dir.filePath(QStringLiteral("authorities"));
    QVERIFY(QDir().mkpath(authorities));
    QVERIFY(
        QFile::copy(systemAuthority == QLatin1String("ca") ? m_certificates.caFile() : m_certificates.unknownCaFile(),
            authorities + QStringLiteral("/authority.pem")));
    QCOMPARE(QProcess::execute(QStringLiteral("openssl"), { QStringLiteral("rehash"), authorities }), 0);
    const QByteArray oldDir = qgetenv("SSL_CERT_DIR");
    qputenv("SSL_CERT_DIR", QFile::encodeName(authorities));
    ListenerOptions options = tlsOptions();
    QString error;
    const bool loaded = ListenerOptions::loadTls(certificate, m_pair.key, &options.tls, &error);
    if (oldDir.isNull())
        qunsetenv("SSL_CERT_DIR");
    else
        qputenv("SSL_CERT_DIR", oldDir);
    QVERIFY2(loaded, qPrintable(error));

    ServerListener listener;
    QVERIFY2(listener.start(options, 50, &error), qPrintable(error));
    const std::unique_ptr<QSslSocket> socket = client(listener.serverPort(), QByteArray());
    QTRY_VERIFY_WITH_TIMEOUT(socket->isEncrypted(), 30000);
    const QList<QSslCertificate> chain = socket->peerCertificateChain();
    QCOMPARE(chain.size(), sent);
    QCOMPARE(chain.first(), QSslCertificate::fromPath(m_pair.certificate).value(0));
    if (sent > 1)
        QCOMPARE(chain.at(1), QSslCertificate::fromPath(m_certificates.caFile()).value(0));
}

void TestServerListener::takesTls12OnlyWithForwardSecrecyAndAead_data()
{
    QTest::addColumn<QStringList>("offered"); // a TLS 1.2 client's suites, in its order
    QTest::addColumn<QString>("taken"); // empty: the handshake fails
    QTest::newRow("static RSA only") << QStringList { QStringLiteral("AES128-GCM-SHA256"),
        QStringLiteral("AES256-SHA256") }
                                     << QString();
    QTest::newRow("CBC only") << QStringList { QStringLiteral("ECDHE-RSA-AES128-SHA"),
        QStringLiteral("ECDHE-RSA-AES256-SHA384") }
                              << QString();
    QTest::newRow("the server's order") << QStringList { QStringLiteral("ECDHE-RSA-CHACHA20-POLY1305"),
        QStringLiteral("ECDHE-RSA-AES256-GCM-SHA384"),
        QStringLiteral("AES128-SHA"),
        QStringLiteral("ECDHE-RSA-AES128-GCM-SHA256") }
                                        << QStringLiteral("ECDHE-RSA-AES128-GCM-SHA256");
}

void TestServerListener::takesTls12OnlyWithForwardSecrecyAndAead()
{
    QFETCH(QStringList, offered);
    QFETCH(QString, taken);
    // An RSA key: the only kind that static RSA suites can use.
    const kv::test::TestCertificates::Pair pair = m_certificates.server(QStringLiteral("rsa"),
        kv::test::TestCertificates::loopbackNames(),
        kv::test::TestCertificates::Signer::TestAuthority,
        false,
        kv::test::TestCertificates::KeyType::Rsa2048);
    QVERIFY(!pair.certificate.isEmpty());
    QList<QSslCipher> ciphers;
    for (const QString &name : offered) {
        ciphers.append(QSslCipher(name));
        QVERIFY2(!ciphers.last().isNull(), qPrintable(name));
    }
    const auto connectTo = [&](quint16 port) {
        auto socket = std::make_unique<QSslSocket>();
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setCaCertificates(QSslCertificate::fromPath(m_certificates.caFile(), QSsl::Pem));
        config.setProtocol(QSsl::TlsV1_2);
        config.setCiphers(ciphers);
        socket->setSslConfiguration(config);
        socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
        return socket;
    };

    // A server that takes whatever the client offers: the offer is made.
    LaxTlsServer lax;
    lax.config = QSslConfiguration::defaultConfiguration();
    lax.config.setLocalCertificateChain(QSslCertificate::fromPath(pair.certificate, QSsl::Pem));
    QFile key(pair.key);
    QVERIFY(key.open(QIODevice::ReadOnly));
    lax.config.setPrivateKey(QSslKey(key.readAll(), QSsl::Rsa));
    lax.config.setPeerVerifyMode(QSslSocket::VerifyNone);
    QVERIFY(lax.listen(QHostAddress::LocalHost));
    const std::unique_ptr<QSslSocket> control = connectTo(lax.serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(control->isEncrypted(), 10000);
    QVERIFY2(offered.contains(control->sessionCipher().name()), qPrintable(control->sessionCipher().name()));

    ListenerOptions options = tlsOptions();
    QString error;
    QVERIFY2(ListenerOptions::loadTls(pair.certificate, pair.key, &options.tls, &error), qPrintable(error));
    ServerListener listener;
    QVERIFY2(listener.start(options, 50, &error), qPrintable(error));
    QSignalSpy refused(&listener, &ServerListener::refused);
    const std::unique_ptr<QSslSocket> socket = connectTo(listener.serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(socket->isEncrypted() || socket->error() != QAbstractSocket::UnknownSocketError, 10000);
    if (taken.isEmpty()) {
        QVERIFY(!socket->isEncrypted());
        QTRY_COMPARE(refused.size(), 1);
        QVERIFY2(refused.first().at(1).toString().startsWith(QStringLiteral("TLS handshake failed")),
            qPrintable(refused.first().at(1).toString()));
    } else {
        QVERIFY2(socket->isEncrypted(), qPrintable(socket->errorString()));
        QCOMPARE(socket->sessionCipher().name(), taken);
    }
}

int main(int argc, char *argv[])
{
    if (argc == 5 && qstrcmp(argv[1], floodFlag) == 0) {
        QCoreApplication app(argc, argv);
        return flood(quint16(QByteArray(argv[2]).toUInt()), qstrcmp(argv[3], "tls") == 0, QByteArray(argv[4]).toInt());
    }
    QCoreApplication app(argc, argv);
    TestServerListener test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_serverlistener.moc"
