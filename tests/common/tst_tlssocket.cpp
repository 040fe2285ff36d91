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
#include "tests/support/filebytes.h"
#include "tests/support/testcertificates.h"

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
        quint16 port = 0);
    // Prepared for the test authority (or those of `caFile`), connecting
    // over TLS.
    std::unique_ptr<TlsSocket> client(const QString &host, quint16 port, const QString &caFile = QString());

    kv::test::TestCertificates m_certificates;
    kv::test::TestCertificates::Pair m_pair;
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
    quint16 port)
{
    ListenerOptions options;
    options.address = QHostAddress::LocalHost;
    options.port = port;
    options.connectionsPerAddress = 0;
    QString error;
    if (!plain && !ListenerOptions::loadTls(pair.certificate, pair.key, &options.tls, &error)) {
        qWarning("%s", qPrintable(error));
        return false;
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
    QTest::newRow("its address") << QStringLiteral("good") << QStringLiteral("127.0.0.1") << QString();
    QTest::newRow("its name") << QStringLiteral("good") << QStringLiteral("localhost") << QString();
    QTest::newRow("another name") << QStringLiteral("other host") << QStringLiteral("localhost")
                                  << QStringLiteral("hostname mismatch");
    QTest::newRow("another address") << QStringLiteral("other host") << QStringLiteral("127.0.0.1")
                                     << QStringLiteral("IP address mismatch");
    QTest::newRow("expired") << QStringLiteral("expired") << QStringLiteral("127.0.0.1")
                             << QStringLiteral("certificate has expired");
    QTest::newRow("unknown authority") << QStringLiteral("unknown authority") << QStringLiteral("127.0.0.1")
                                       << QStringLiteral("unable to get local issuer certificate");
}

void TestTlsSocket::verifiesTheServer()
{
    QFETCH(QString, kind);
    QFETCH(QString, host);
    QFETCH(QString, reason);
    const kv::test::TestCertificates::Pair pair = m_certificates.ofKind(kind);
    QVERIFY(!pair.certificate.isEmpty());
    ServerListener listener;
    QByteArray received;
    QVERIFY(listen(&listener, pair, [&received](QTcpSocket *socket) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [&received, socket] {
            received += socket->readAll();
        });
    }));

    // Written before the handshake: it waits for it.
    const std::unique_ptr<TlsSocket> socket = client(host, listener.serverPort());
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
    QTRY_COMPARE(disconnected.size(), 1);
    QCOMPARE(socket->state(), QAbstractSocket::UnconnectedState);
    QTest::qWait(50);
    QVERIFY(received.isEmpty());
    QCOMPARE(errors.size(), 1);
}

void TestTlsSocket::resumesOnlyWithTheServerItVerified()
{
    // Each server answers "ok" to what it was sent, after the session it
    // gives for resuming.
    QByteArray received;
    const auto serve = [&received](QTcpSocket *socket) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [&received, socket] {
            received += socket->readAll();
            socket->write("ok");
        });
    };
    // A connection's request and its answer, or its error.
    struct Pass
    {
        std::unique_ptr<TlsSocket> socket;
        QByteArray answer;
        QString error;
    };
    const auto pass = [this](quint16 port, const QString &caFile) {
        Pass done { client(QStringLiteral("127.0.0.1"), port, caFile), {}, {} };
        TlsSocket *socket = done.socket.get();
        socket->write("request");
        const bool ended = QTest::qWaitFor(
            [&] {
                done.answer += socket->readAll();
                return done.answer == "ok" || socket->error() != QAbstractSocket::UnknownSocketError;
            },
            10000);
        if (!ended)
            done.error = QStringLiteral("no answer");
        else if (socket->error() != QAbstractSocket::UnknownSocketError)
            done.error = socket->errorString();
        return done;
    };

    auto good = std::make_unique<ServerListener>();
    QVERIFY(listen(good.get(), m_pair, serve));
    const quint16 port = good->serverPort();
    const Pass first = pass(port, QString());
    QCOMPARE(first.answer, QByteArray("ok"));
    QVERIFY(!first.socket->isResumed());
    const Pass second = pass(port, QString());
    QCOMPARE(second.answer, QByteArray("ok"));
    QVERIFY(second.socket->isResumed());

    // Other authorities, which do not vouch for the server: no session
    // verified under the test authority stands in for them.
    received.clear();
    const Pass otherAuthorities = pass(port, m_certificates.unknownCaFile());
    QCOMPARE(otherAuthorities.error,
        QStringLiteral("TLS handshake failed: the server's certificate: unable to get local issuer certificate"));
    QVERIFY(received.isEmpty());

    // Another server on the same port, with an expired certificate.
    good.reset();
    ServerListener expired;
    QVERIFY(listen(&expired, m_certificates.ofKind(QStringLiteral("expired")), serve, false, port));
    const Pass third = pass(port, QString());
    QCOMPARE(third.error, QStringLiteral("TLS handshake failed: the server's certificate: certificate has expired"));
    QVERIFY(received.isEmpty());
}

void TestTlsSocket::endsAHandshakeTheServerEnds_data()
{
    QTest::addColumn<QByteArray>("answer"); // to the client's first bytes, before the close
    QTest::newRow("closes after the client's hello") << QByteArray();
    QTest::newRow("answers in plain text") << QByteArray("HTTP/1.0 400 Bad Request\r\n\r\n");
}

void TestTlsSocket::endsAHandshakeTheServerEnds()
{
    QFETCH(QByteArray, answer);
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
    // The client's hello went out; the request did not.
    QVERIFY(received.startsWith('\x16'));
    QVERIFY(!received.contains("request"));
}

void TestTlsSocket::carriesLargeFramesBothWays()
{
    // Larger than many records and than the sockets on the way hold, the
    // request written in pieces, some of them before the handshake ends.
    const QByteArray request = kv::test::countedBytes(3 * 1024 * 1024 + 17, 1);
    const QByteArray reply = kv::test::countedBytes(5 * 1024 * 1024 + 3, 2);
    ServerListener listener;
    QByteArray received;
    QVERIFY(listen(&listener, m_pair, [&](QTcpSocket *socket) {
        auto reader = std::make_shared<FrameReader>(request.size());
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, socket, reader] {
            if (reader->readFrom(socket) == FrameReader::Complete) {
                received = reader->takeMessage();
                socket->write(FramedMessage::encode(reply));
            }
        });
    }));

    const std::unique_ptr<TlsSocket> socket = client(QStringLiteral("127.0.0.1"), listener.serverPort());
    qint64 written = 0;
    connect(socket.get(), &TlsSocket::bytesWritten, this, [&written](qint64 bytes) {
        written += bytes;
    });
    const QByteArray frame = FramedMessage::encode(request);
    const int piece = 1024 * 1024;
    socket->write(frame.left(piece));
    QTRY_VERIFY_WITH_TIMEOUT(socket->isEncrypted(), 10000);
    for (int at = piece; at < frame.size(); at += piece)
        socket->write(frame.mid(at, piece));

    FrameReader reader(reply.size());
    QTRY_COMPARE_WITH_TIMEOUT(reader.readFrom(socket.get()), FrameReader::Complete, 60000);
    QVERIFY(received == request);
    QVERIFY(reader.message() == reply);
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
