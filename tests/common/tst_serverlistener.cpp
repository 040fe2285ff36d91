// ServerListener over TLS: handshakes run off the listener's thread and the
// sockets come back to it, a stalled or failed handshake is refused without
// holding up the others, and a listener deleted mid-handshake ends them all,
// with the connections handed back to it.
// A connection handed back after its reply, with and without TLS: the reply
// sent, the client's answer read, and the socket freed once the client
// closed, or at once when the answer is too long or late.
// Frames larger than the sockets hold go whole both ways through TLS, and a
// client that leaves mid-reply frees its connection. The chain a server
// sends when its file holds the certificate alone.
// And a client's file of trusted authorities, read again when it changed.
#include <memory>
#include <vector>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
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

#include <sys/socket.h>

#include "common/clienttls.h"
#include "common/framedmessage.h"
#include "common/serverlistener.h"
#include "common/servertls.h"
#include "common/tlssocket.h"
#include "tests/common/serverlistenertest.h"
#include "tests/support/largeframes.h"
#include "tests/support/testcertificates.h"

using kv::EndingConnection;
using kv::ListenerOptions;
using kv::ServerListener;
using namespace kv::test::serverlistener;

namespace {

// The start of a ClientHello: a TLS record header that promises more.
const QByteArray cutShortHello = QByteArray::fromHex("160301020001");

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
