// The limit of connections per client address (an IPv6 address's by its /64
// network), with and without TLS.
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

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common/clientaddress.h"
#include "common/serverlistener.h"
#include "tests/common/serverlistenertest.h"
#include "tests/support/skip.h"
#include "tests/support/testnetwork.h"

using kv::ListenerOptions;
using kv::ServerListener;
using kv::test::NamespaceScope;
using kv::test::TestNetwork;
using namespace kv::test::serverlistener;

namespace {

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

} // namespace

namespace kv::test::serverlistener {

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

} // namespace kv::test::serverlistener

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
