// The clients' socket (TlsSocket, prepared by ClientTls) against real
// servers on 127.0.0.1: the suite's own TLS listener, and small fixtures
// that misbehave in a handshake.

#include <memory>

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include "common/clienttls.h"
#include "common/framedmessage.h"
#include "common/serverlistener.h"
#include "common/servertls.h"
#include "common/tlssocket.h"
#include "tests/support/filebytes.h"
#include "tests/support/largeframes.h"
#include "tests/support/roundrobinrelay.h"
#include "tests/support/testcertificates.h"
#include "tests/support/tlshello.h"

using kv::ClientTls;
using kv::FrameReader;
namespace FramedMessage = kv::FramedMessage;
using kv::ListenerOptions;
using kv::ServerListener;
using kv::TlsSocket;

class TestTlsSocket : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void verifiesTheServer_data();
    void verifiesTheServer();
    void resumesAfterANormalClose_data();
    void resumesAfterANormalClose();
    void honoursTicketsOfTheLastTwoKeys_data();
    void honoursTicketsOfTheLastTwoKeys();
    void resumesOnlyWithTheServerItVerified();
    void endsAHandshakeTheServerEnds_data();
    void endsAHandshakeTheServerEnds();
    void carriesLargeFramesBothWays();
    void readsWhatCameWithTheServersClose_data();
    void readsWhatCameWithTheServersClose();

private:
    // A listener of the suite (TLS unless `plain`) on 127.0.0.1 that hands
    // every connection to `serve`.
    bool listen(ServerListener *listener,
        const kv::test::TestCertificates::Pair &pair,
        std::function<void(QTcpSocket *)> serve,
        bool plain = false,
        quint16 port = 0,
        qint64 ticketKeyPeriodMs = kv::ServerTlsContext::defaultTicketKeyPeriodMs);
    // Prepared for the test authority (or those of `caFile`), connecting
    // over TLS.
    std::unique_ptr<TlsSocket> client(const QString &host, quint16 port, const QString &caFile = QString());
    // A listener that answers every request "ok" (and closes after one that
    // ends with "close"), recording what it received.
    bool listenAnswering(ServerListener *listener,
        const kv::test::TestCertificates::Pair &pair,
        quint16 port = 0,
        qint64 ticketKeyPeriodMs = kv::ServerTlsContext::defaultTicketKeyPeriodMs);
    // A connection's request and its answer, or its error, the connection
    // ended as `ending` says (an Ending).
    struct Pass
    {
        std::unique_ptr<TlsSocket> socket;
        QByteArray answer;
        QString error;
        bool resumed;
    };
    // As another client would, one that keeps sessions of its own, when it
    // asks for the host by another name (the test certificate has both).
    Pass pass(quint16 port, const QString &caFile, int ending, const QString &host = QStringLiteral("127.0.0.1"));

    kv::test::TestCertificates m_certificates;
    kv::test::TestCertificates::Pair m_pair;
    QByteArray m_received; // by listenAnswering()'s server
};

void TestTlsSocket::initTestCase()
{
    QVERIFY(m_certificates.isValid());
    m_pair = m_certificates.ofKind(QStringLiteral("good"));
    QVERIFY(!m_pair.certificate.isEmpty());
}

bool TestTlsSocket::listen(ServerListener *listener,
    const kv::test::TestCertificates::Pair &pair,
    std::function<void(QTcpSocket *)> serve,
    bool plain,
    quint16 port,
    qint64 ticketKeyPeriodMs)
{
    ListenerOptions options;
    options.address = QHostAddress::LocalHost;
    options.port = port;
    options.connectionsPerAddress = 0;
    QString error;
    if (!plain) {
        options.tls = kv::ServerTlsContext::load(pair.certificate, pair.key, &error, ticketKeyPeriodMs);
        if (!options.tls) {
            qWarning("%s", qPrintable(error));
            return false;
        }
    }
    connect(listener, &QTcpServer::newConnection, listener, [listener, serve] {
        while (QTcpSocket *socket = listener->nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            serve(socket);
        }
    });
    if (!listener->start(options, 50, &error)) {
        qWarning("%s", qPrintable(error));
        return false;
    }
    return true;
}

std::unique_ptr<TlsSocket> TestTlsSocket::client(const QString &host, quint16 port, const QString &caFile)
{
    auto socket = std::make_unique<TlsSocket>();
    QString error;
    if (!ClientTls(ClientTls::Mode::On, caFile.isEmpty() ? m_certificates.caFile() : caFile)
             .prepare(socket.get(), &error))
        qWarning("%s", qPrintable(error));
    socket->connectToHostEncrypted(host, port);
    return socket;
}

void TestTlsSocket::verifiesTheServer_data()
{
    QTest::addColumn<QString>("kind"); // of the server's certificate
    QTest::addColumn<QString>("host"); // the client asks for
    QTest::addColumn<QString>("reason"); // in the error; empty: encrypted
    QTest::addColumn<bool>("nameFault"); // the certificate's names alone are wrong (isNameMismatch())
    QTest::newRow("its address") << QStringLiteral("good") << QStringLiteral("127.0.0.1") << QString() << false;
    QTest::newRow("its name") << QStringLiteral("good") << QStringLiteral("localhost") << QString() << false;
    QTest::newRow("another name") << QStringLiteral("other host") << QStringLiteral("localhost")
                                  << QStringLiteral("hostname mismatch") << true;
    QTest::newRow("another address") << QStringLiteral("other host") << QStringLiteral("127.0.0.1")
                                     << QStringLiteral("IP address mismatch") << true;
    QTest::newRow("expired") << QStringLiteral("expired") << QStringLiteral("127.0.0.1")
                             << QStringLiteral("certificate has expired") << false;
    QTest::newRow("unknown authority") << QStringLiteral("unknown authority") << QStringLiteral("127.0.0.1")
                                       << QStringLiteral("unable to get local issuer certificate") << false;
    // Its names are checked before its signature, and fail first: it is
    // still a certificate no trusted authority signed.
    QTest::newRow("forged, another name") << QStringLiteral("forged") << QStringLiteral("localhost")
                                          << QStringLiteral("certificate signature failure") << false;
    QTest::newRow("forged, another address") << QStringLiteral("forged") << QStringLiteral("127.0.0.1")
                                             << QStringLiteral("certificate signature failure") << false;
}

void TestTlsSocket::verifiesTheServer()
{
    QFETCH(QString, kind);
    QFETCH(QString, host);
    QFETCH(QString, reason);
    QFETCH(bool, nameFault);
    const kv::test::TestCertificates::Pair pair = m_certificates.ofKind(kind);
    QVERIFY(!pair.certificate.isEmpty());
    ServerListener listener;
    QByteArray received;
    QVERIFY(listen(&listener, pair, [&received](QTcpSocket *socket) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [&received, socket] {
            received += socket->readAll();
        });
    }));

    // Written before the handshake: it waits for it. A relay in front of
    // the server records every byte the client sends, whatever the server
    // makes of them.
    kv::test::RoundRobinRelay relay({ listener.serverPort() });
    const std::unique_ptr<TlsSocket> socket = client(host, relay.serverPort());
    QSignalSpy errors(socket.get(), &TlsSocket::errorOccurred);
    QSignalSpy disconnected(socket.get(), &TlsSocket::disconnected);
    socket->write("request");
    QTRY_VERIFY_WITH_TIMEOUT(socket->isEncrypted() || !errors.isEmpty(), 10000);
    if (reason.isEmpty()) {
        QTRY_COMPARE(received, QByteArray("request"));
        QVERIFY(errors.isEmpty());
        return;
    }
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.at(0).at(0).value<QAbstractSocket::SocketError>(), QAbstractSocket::SslHandshakeFailedError);
    QCOMPARE(socket->errorString(), QStringLiteral("TLS handshake failed: the server's certificate: ") + reason);
    QCOMPARE(socket->isNameMismatch(), nameFault);
    QTRY_COMPARE(disconnected.size(), 1);
    QCOMPARE(socket->state(), QAbstractSocket::UnconnectedState);
    // Everything the client sent has arrived, and the server's side of the
    // connection is gone: the client sent its hello and nothing of the
    // request, neither in clear nor through TLS.
    QTRY_VERIFY(!relay.recorded().isEmpty() && relay.recorded().first().clientClosed);
    QTRY_COMPARE(listener.connectionsOf(QHostAddress::LocalHost), 0);
    const QByteArray sent = relay.recorded().first().fromClient;
    QVERIFY(kv::test::readTlsHello(sent).valid);
    QVERIFY(!sent.contains("request"));
    QVERIFY(received.isEmpty());
    QCOMPARE(errors.size(), 1);
}

namespace {

// How the first connection of a client ends before the next one starts.
enum class Ending
{
    Close, // close(), as kv_tray's account client and kv_sync end an exchange
    Disconnect, // disconnectFromHost(), as the device check ends an idle connection
    ServerCloses, // the server closes after its answer
    Abort, // abort(), as an exchange that failed is cut off
};

} // namespace

TestTlsSocket::Pass TestTlsSocket::pass(quint16 port, const QString &caFile, int ending, const QString &host)
{
    Pass done { client(host, port, caFile), {}, {}, false };
    TlsSocket *socket = done.socket.get();
    socket->write(ending == int(Ending::ServerCloses) ? "request, then close" : "request");
    const bool ended = QTest::qWaitFor(
        [&] {
            done.answer += socket->readAll();
            return done.answer == "ok" || socket->error() != QAbstractSocket::UnknownSocketError;
        },
        10000);
    if (!ended)
        done.error = QStringLiteral("no answer");
    else if (socket->error() != QAbstractSocket::UnknownSocketError
        && socket->error() != QAbstractSocket::RemoteHostClosedError)
        done.error = socket->errorString();
    done.resumed = socket->isResumed();
    // Ended as the programs end it, and gone before the next one starts.
    if (ending == int(Ending::Close))
        socket->close();
    else if (ending == int(Ending::Disconnect))
        socket->disconnectFromHost();
    else if (ending == int(Ending::Abort))
        socket->abort();
    if (!QTest::qWaitFor(
            [socket] {
                return socket->state() == QAbstractSocket::UnconnectedState;
            },
            10000))
        done.error = QStringLiteral("the connection did not end");
    return done;
}

bool TestTlsSocket::listenAnswering(
    ServerListener *listener, const kv::test::TestCertificates::Pair &pair, quint16 port, qint64 ticketKeyPeriodMs)
{
    // The server answers "ok" to what it was sent, after the session it
    // gives for resuming, and closes when asked to.
    return listen(
        listener,
        pair,
        [this](QTcpSocket *socket) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                const QByteArray request = socket->readAll();
                m_received += request;
                socket->write("ok");
                if (request.endsWith("close"))
                    socket->disconnectFromHost();
            });
        },
        false,
        port,
        ticketKeyPeriodMs);
}

void TestTlsSocket::resumesAfterANormalClose_data()
{
    QTest::addColumn<int>("ending");
    QTest::addColumn<bool>("resumed");
    QTest::newRow("closed") << int(Ending::Close) << true;
    QTest::newRow("disconnected") << int(Ending::Disconnect) << true;
    QTest::newRow("closed by the server") << int(Ending::ServerCloses) << true;
    QTest::newRow("aborted") << int(Ending::Abort) << false;
}

void TestTlsSocket::resumesAfterANormalClose()
{
    QFETCH(int, ending);
    QFETCH(bool, resumed);
    ServerListener listener;
    QVERIFY(listenAnswering(&listener, m_pair));
    const Pass first = pass(listener.serverPort(), QString(), ending);
    QCOMPARE(first.error, QString());
    QVERIFY(!first.resumed);
    const Pass second = pass(listener.serverPort(), QString(), int(Ending::Close));
    QCOMPARE(second.error, QString());
    QCOMPARE(second.answer, QByteArray("ok"));
    QCOMPARE(second.resumed, resumed);
}

void TestTlsSocket::honoursTicketsOfTheLastTwoKeys_data()
{
    // The server's ticket key is made anew every 1.5 s, when a ticket is
    // sealed once the period is over.
    QTest::addColumn<int>("waitMs"); // between the first connection and the second
    QTest::addColumn<bool>("resumed");
    QTest::newRow("a ticket of the current key") << 0 << true;
    QTest::newRow("a ticket of the key before") << 1800 << true;
    QTest::newRow("a ticket two keys back") << 3300 << false;
}

void TestTlsSocket::honoursTicketsOfTheLastTwoKeys()
{
    QFETCH(int, waitMs);
    QFETCH(bool, resumed);
    ServerListener listener;
    QVERIFY(listenAnswering(&listener, m_pair, 0, 1500));
    const quint16 port = listener.serverPort();
    QCOMPARE(pass(port, QString(), int(Ending::Close)).error, QString());
    QTest::qWait(waitMs);
    // Another client's new session is sealed with a new key once the period
    // is over, and the first client's ticket is then of the key before it.
    const Pass other = pass(port, QString(), int(Ending::Close), QStringLiteral("localhost"));
    QCOMPARE(other.error, QString());
    QVERIFY(!other.resumed);
    const Pass second = pass(port, QString(), int(Ending::Close));
    QCOMPARE(second.error, QString());
    QCOMPARE(second.resumed, resumed);
    if (!resumed)
        return;
    // The resumed session was given a new ticket, of the key current then,
    // which still opens it once the first key no longer would.
    QTest::qWait(1700);
    QVERIFY(pass(port, QString(), int(Ending::Close)).resumed);
}

void TestTlsSocket::resumesOnlyWithTheServerItVerified()
{
    auto good = std::make_unique<ServerListener>();
    QVERIFY(listenAnswering(good.get(), m_pair));
    const quint16 port = good->serverPort();
    QCOMPARE(pass(port, QString(), int(Ending::Close)).error, QString());
    QVERIFY(pass(port, QString(), int(Ending::Close)).resumed);

    // Other authorities, which do not vouch for the server: no session
    // verified under the test authority stands in for them.
    m_received.clear();
    const Pass otherAuthorities = pass(port, m_certificates.unknownCaFile(), int(Ending::Close));
    QCOMPARE(otherAuthorities.error,
        QStringLiteral("TLS handshake failed: the server's certificate: unable to get local issuer certificate"));
    QVERIFY(m_received.isEmpty());

    // Another server on the same port, with an expired certificate.
    good.reset();
    ServerListener expired;
    QVERIFY(listenAnswering(&expired, m_certificates.ofKind(QStringLiteral("expired")), port));
    const Pass third = pass(port, QString(), int(Ending::Close));
    QCOMPARE(third.error, QStringLiteral("TLS handshake failed: the server's certificate: certificate has expired"));
    QVERIFY(m_received.isEmpty());
}

void TestTlsSocket::endsAHandshakeTheServerEnds_data()
{
    QTest::addColumn<QByteArray>("answer"); // to the client's first bytes, before the close
    QTest::addColumn<bool>("closed"); // told as a close, not as a failure to verify the server
    QTest::newRow("closes after the client's hello") << QByteArray() << true;
    QTest::newRow("answers in plain text") << QByteArray("HTTP/1.0 400 Bad Request\r\n\r\n") << false;
}

void TestTlsSocket::endsAHandshakeTheServerEnds()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, closed);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QByteArray received;
    connect(&server, &QTcpServer::newConnection, this, [&] {
        QTcpSocket *peer = server.nextPendingConnection();
        connect(peer, &QTcpSocket::readyRead, peer, [&, peer] {
            received += peer->readAll();
            peer->write(answer);
            peer->disconnectFromHost();
        });
        connect(peer, &QTcpSocket::disconnected, peer, &QObject::deleteLater);
    });

    const std::unique_ptr<TlsSocket> socket = client(QStringLiteral("127.0.0.1"), server.serverPort());
    QSignalSpy connected(socket.get(), &TlsSocket::connected);
    QSignalSpy encrypted(socket.get(), &TlsSocket::encrypted);
    QSignalSpy errors(socket.get(), &TlsSocket::errorOccurred);
    QSignalSpy disconnected(socket.get(), &TlsSocket::disconnected);
    socket->write("request");
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, 10000);
    QCOMPARE(connected.size(), 1);
    QCOMPARE(encrypted.size(), 0);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.at(0).at(0).value<QAbstractSocket::SocketError>(), QAbstractSocket::SslHandshakeFailedError);
    QVERIFY2(
        socket->errorString().startsWith(QStringLiteral("TLS handshake failed: ")), qPrintable(socket->errorString()));
    QCOMPARE(socket->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(socket->isClosedInHandshake(), closed);
    // The client's hello went out; the request did not.
    QVERIFY(received.startsWith('\x16'));
    QVERIFY(!received.contains("request"));
}

void TestTlsSocket::carriesLargeFramesBothWays()
{
    // The request written in pieces, some of them before the handshake ends.
    kv::test::LargeFrames frames;
    ServerListener listener;
    QVERIFY(listen(&listener, m_pair, [&frames](QTcpSocket *socket) {
        frames.serve(socket);
    }));

    const std::unique_ptr<TlsSocket> socket = client(QStringLiteral("127.0.0.1"), listener.serverPort());
    qint64 written = 0;
    connect(socket.get(), &TlsSocket::bytesWritten, this, [&written](qint64 bytes) {
        written += bytes;
    });
    const QByteArray frame = FramedMessage::encode(frames.request());
    const int piece = 1024 * 1024;
    socket->write(frame.left(piece));
    QTRY_VERIFY_WITH_TIMEOUT(socket->isEncrypted(), 10000);
    for (int at = piece; at < frame.size(); at += piece)
        socket->write(frame.mid(at, piece));

    FrameReader reader(frames.reply().size());
    QTRY_COMPARE_WITH_TIMEOUT(reader.readFrom(socket.get()), FrameReader::Complete, 60000);
    QVERIFY(frames.received() == frames.request());
    QVERIFY(reader.message() == frames.reply());
    QTRY_COMPARE(socket->bytesToWrite(), qint64(0));
    QTRY_COMPARE(written, qint64(frame.size()));
    socket->disconnectFromHost();
    QTRY_COMPARE(listener.connectionsOf(QHostAddress::LocalHost), 0);
    QTRY_COMPARE(socket->state(), QAbstractSocket::UnconnectedState);
}

void TestTlsSocket::readsWhatCameWithTheServersClose_data()
{
    QTest::addColumn<bool>("plain");
    QTest::newRow("TLS close") << false;
    QTest::newRow("plain close") << true;
}

void TestTlsSocket::readsWhatCameWithTheServersClose()
{
    QFETCH(bool, plain);
    // A reply of several records, the close right behind it.
    const QByteArray reply = kv::test::countedBytes(100 * 1024 + 5, 3);
    ServerListener listener;
    QVERIFY(listen(
        &listener,
        m_pair,
        [&reply](QTcpSocket *socket) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [&reply, socket] {
                socket->readAll();
                socket->write(FramedMessage::encode(reply));
                socket->disconnectFromHost();
            });
        },
        plain));

    std::unique_ptr<TlsSocket> socket;
    if (plain) {
        socket = std::make_unique<TlsSocket>();
        socket->connectToHost(QHostAddress::LocalHost, listener.serverPort());
    } else {
        socket = client(QStringLiteral("127.0.0.1"), listener.serverPort());
    }
    QSignalSpy errors(socket.get(), &TlsSocket::errorOccurred);
    QSignalSpy disconnected(socket.get(), &TlsSocket::disconnected);
    // The reply is read only once the connection is gone.
    socket->write(FramedMessage::encode("request"));
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.size(), 1, 10000);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.at(0).at(0).value<QAbstractSocket::SocketError>(), QAbstractSocket::RemoteHostClosedError);
    FrameReader reader;
    QCOMPARE(reader.readFrom(socket.get()), FrameReader::Complete);
    QVERIFY(reader.message() == reply);
    QCOMPARE(socket->state(), QAbstractSocket::UnconnectedState);
}

QTEST_MAIN(TestTlsSocket)
#include "tst_tlssocket.moc"
