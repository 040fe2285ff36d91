/*
 * Tests the client side of kv_sync's exchange with its synchronisation server, run in this process
 * against a FakeFramedServer on a loopback address. Exchange drives one pass through SyncParent:
 * startPass sends the request and waits. processReply records the reply, acknowledges it on the
 * same connection, closes, and can start one chained pass. Each test queues the server's replies
 * (whole, in pieces, as raw bytes or as a close) and points the settings at the server with
 * pointAt. It then checks the frames the server got on each connection, the replies handed on, the
 * log lines seen through a SyncLogTail and the cause left in the sync state. initTestCase must run
 * first, since it sets the working folder, the Sync log variant and user 12's database and device
 * key.
 */
#include <memory>
#include <utility>

#include <QDir>
#include <QScopeGuard>
#include <QTest>
#include <QtEndian>

#include "common/framedmessage.h"
#include "common/log.h"
#include "common/syncstate.h"
#include "sync/syncparent.h"
#include "tests/support/fakeframedserver.h"
#include "tests/support/skip.h"
#include "tests/support/tempinstall.h"
#include "tests/support/testcertificates.h"
#include "tests/sync/synctesting.h"

using kv::sync::SyncParent;
using kv::test::FakeFramedServer;
using kv::test::SyncLogTail;
using Reply = FakeFramedServer::Reply;

// Lets Reply be the type of a QTest data column, as the rows of handlesOddReplies and
// tellsARefusalApartFromABrokenOffReply need.
Q_DECLARE_METATYPE(FakeFramedServer::Reply)

namespace {

// Unlike kv_sync's own request it has no key; its 19 bytes give the length field 0x13 that the
// framing check in exchangesARequestAReplyAndTheAcknowledgement expects in front of it.
const QString request = QStringLiteral(R"({"uid":12,"pid":34})");

// One pass as kv_sync makes it: the request, the reply handed to
// processReply(), then (when `acknowledge`) the acknowledgement on the same
// connection, and the close.
class Exchange : public SyncParent
{
public:
    // When false, processReply closes the connection without sending the acknowledgement frame.
    bool acknowledge = true;
    // std::exchange empties it before the chained startPass, so only one pass follows a reply, and
    // that pass's own processReply starts none.
    QString nextPass; // a request sent as soon as a reply is handled
    QStringList replies;

    // isBusy is set before anything is sent, so passInFlight() is true from the moment the pass
    // starts.
    void startPass(const QString &text)
    {
        isBusy = true;
        sendData(passCategory, text);
        awaitReply();
    }
    // The tests also wait on this after passes that fail without a reply, so the flag must come
    // back to false without processReply.
    bool passInFlight() const { return isBusy; }

protected:
    // Left empty so no regular check ever starts a pass; passes start only through startPass or
    // nextPass.
    void checkSync() override { }
    // The acknowledgement is sent before closeConnection so that it travels on the connection that
    // carried the request, which the frameConnections checks rely on.
    void processReply(const QString &reply) override
    {
        replies.append(reply);
        if (acknowledge)
            sendData(passCategory, QStringLiteral(R"({"ok":null})"));
        closeConnection();
        isBusy = false;
        if (!nextPass.isEmpty())
            startPass(std::exchange(nextPass, QString()));
    }
};

// Four bytes, big-endian, as a frame's length field: 12 gives 00 00 00 0C and 0xffffffff gives
// four 0xff bytes.
QByteArray lengthField(quint32 length)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(length, bytes.data());
    return bytes;
}

} // namespace

// kv_sync's exchange with the synchronisation server, against the fake server
// on 127.0.0.1: framing in both directions, a reply in any pieces, replies a
// broken or hostile server sends, and passes that cannot reach a server.
class TestSyncTransport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void exchangesARequestAReplyAndTheAcknowledgement();
    void handlesOddReplies_data();
    void handlesOddReplies();
    void tellsARefusalApartFromABrokenOffReply_data();
    void tellsARefusalApartFromABrokenOffReply();
    void aPassAfterAFailedOneStartsAfresh();
    void aPassRightAfterTheAcknowledgementKeepsIt();
    void failsWithoutAServerToTalkTo_data();
    void failsWithoutAServerToTalkTo();
    void goesToTheLoopbackSyncHostByDefault();
    void sendsNothingToAServerItCannotVerify_data();
    void sendsNothingToAServerItCannotVerify();

private:
    void pointAt(const QVariant &host, const QVariant &port);
    void passOverTls(const QVariant &tls, const QVariant &caFile, QStringList *replies);

    kv::test::TempInstall m_install;
};

// Runs once before every test; all tests share the one temporary install and its settings.
void TestSyncTransport::initTestCase()
{
    QVERIFY(m_install.isValid());
    // The code under test runs with the temporary install as its working folder.
    QVERIFY(QDir::setCurrent(m_install.path()));
    QVERIFY(kv::Log::setVariant(kv::Log::Variant::Sync));
    // Its opening lines are written here, before any test makes its SyncLogTail, so the tests that
    // compare log lines exactly see only their own pass.
    kv::Log::instance(); // its start lines
    // User 12, whom the request names, gets a database and a device key before any pass.
    m_install.addUser(12);
    m_install.setDeviceKey(12);
}

// An invalid value removes the key.
void TestSyncTransport::pointAt(const QVariant &host, const QVariant &port)
{
    m_install.setSetting(QStringLiteral("network/syncSrv"), host);
    m_install.setSetting(QStringLiteral("network/serverPort"), port);
}

// One pass with "network/tls" and "network/caFile" as given; both are
// removed again after it, even when the pass fails the test.
void TestSyncTransport::passOverTls(const QVariant &tls, const QVariant &caFile, QStringList *replies)
{
    // Plain passes hand in invalid QVariants here, so neither key is present for them.
    m_install.setSetting(QStringLiteral("network/tls"), tls);
    m_install.setSetting(QStringLiteral("network/caFile"), caFile);
    // QTRY_VERIFY returns from this helper when it fails, and the guard still removes both keys
    // then. That is also why callers test QTest::currentTestFailed() afterwards: the failure only
    // leaves the helper.
    const auto removeAgain = qScopeGuard([this] {
        m_install.setSetting(QStringLiteral("network/tls"), QVariant());
        m_install.setSetting(QStringLiteral("network/caFile"), QVariant());
    });
    Exchange client;
    client.startPass(request);
    QTRY_VERIFY(!client.passInFlight());
    *replies = client.replies;
}

void TestSyncTransport::exchangesARequestAReplyAndTheAcknowledgement()
{
    FakeFramedServer server;
    QVERIFY(server.isListening());
    QStringList events;
    connect(&server, &FakeFramedServer::requestReceived, this, [&](const QByteArray &message) {
        events.append(QString::fromLatin1(message));
    });
    server.setAcknowledgementHook([&](int connection) {
        events.append(QStringLiteral("acknowledged on %1").arg(connection));
    });
    connect(&server, &FakeFramedServer::clientClosed, this, [&](int connection) {
        events.append(QStringLiteral("closed %1").arg(connection));
    });
    // Three pieces, the first two bytes of the length field alone.
    const QByteArray reply = R"({"chn":{"idnew":[[5,"0J3QvtCy0L7RgdGC0Lg="]]},"stime_delay":30})";
    // Each piece is written separately, 100 apart, so the client has to gather the length field
    // and the text across reads.
    server.queueReply(Reply::text(reply).inPieces({ 2, 20 }, 100));
    pointAt(QStringLiteral("127.0.0.1"), server.serverPort());
    const SyncLogTail log;

    Exchange client;
    client.startPass(request);
    // Waiting for the client's close, not for the pass to end, makes sure the acknowledgement and
    // the close have both reached the server before the checks.
    QTRY_VERIFY(server.closedByClient(1));

    QCOMPARE(client.replies, QStringList { QString::fromLatin1(reply) });
    QCOMPARE(server.frames().value(0), QByteArray::fromHex("00000013") + request.toLatin1());
    QCOMPARE(server.frames().value(1), QByteArray::fromHex("0000000b7b226f6b223a6e756c6c7d"));
    // One connection carried the request and the acknowledgement, which
    // arrived before the close.
    QCOMPARE(server.connectionCount(), 1);
    // Both frames, the request and then the acknowledgement, came over connection 1.
    QCOMPARE(server.frameConnections(), (QList<int> { 1, 1 }));
    QCOMPARE(events,
        (QStringList { request,
            QStringLiteral(R"({"ok":null})"),
            QStringLiteral("acknowledged on 1"),
            QStringLiteral("closed 1") }));
    // Retried because some of these lines may be written only after the server has seen the close.
    QTRY_COMPARE(log.lines(),
        (QStringList { QStringLiteral("SyncParent: Open socket"),
            QStringLiteral("SyncParent: connected"),
            QStringLiteral("SyncAll: ") + request,
            QStringLiteral("SyncParent: processing: "),
            QStringLiteral("SyncParent: connected"),
            QStringLiteral(R"(SyncAll: {"ok":null})"),
            QStringLiteral("SyncParent: close connection"),
            QStringLiteral("SyncParent: disconnected") }));
}

void TestSyncTransport::handlesOddReplies_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QStringList>("replies");
    QTest::addColumn<QString>("logLine");
    // False where the server closes first, so the test waits for no open connection instead of a
    // close by the client.
    QTest::addColumn<bool>("clientCloses");

    const QByteArray text = R"({"eml":["a@b.test"]})";
    const QStringList none;
    const QString handedOn = QStringLiteral(R"(SyncAll: {"ok":null})");
    QTest::newRow("empty list") << Reply::text("[]") << QStringList { QStringLiteral("[]") } << handedOn << true;
    // A frame of length 0 is handed on as an empty reply and is still acknowledged, as is the
    // 0xffffffff length in the next row.
    QTest::newRow("length 0") << Reply::emptyFrame() << QStringList { QString() } << handedOn << true;
    QTest::newRow("null length") << Reply::raw(lengthField(0xffffffffu)) << QStringList { QString() } << handedOn
                                 << true;
    // Two whole frames and stray bytes arrive together; only the first frame becomes the reply.
    QTest::newRow("bytes after the frame")
        << Reply::raw(kv::FramedMessage::encode("[]") + kv::FramedMessage::encode("[1]") + "more")
        << QStringList { QStringLiteral("[]") } << handedOn << true;
    QTest::newRow("first piece of 3 bytes")
        << Reply::text(text).inPieces({ 3 }, 100) << QStringList { QString::fromLatin1(text) } << handedOn << true;
    // The text handed on ends at the zero byte, so the 7 bytes give "[1]".
    QTest::newRow("zero byte in the text")
        << Reply::text(QByteArray("[1]\0[2]", 7)) << QStringList { "[1]" } << handedOn << true;
    // A length of 104857600 is announced with only 1 MiB behind it; the pass hands on nothing and
    // sends no acknowledgement.
    QTest::newRow("length field of 100 MB")
        << Reply::raw(lengthField(100u * 1024 * 1024) + QByteArray(1024 * 1024, 'x')) << none
        << QStringLiteral("SyncParent: error: reply too long") << true;
    // Ten bytes of the frame, the 4-byte length and 6 bytes of text, then the server closes.
    QTest::newRow("close in the middle") << Reply::raw(kv::FramedMessage::encode(text).left(10)).thenClose() << none
                                         << QStringLiteral("SyncParent: error: the server broke off its reply; what "
                                                           "the pass carried goes again with the next one")
                                         << false;
}

void TestSyncTransport::handlesOddReplies()
{
    QFETCH(Reply, reply);
    QFETCH(QStringList, replies);
    QFETCH(QString, logLine);
    QFETCH(bool, clientCloses);
    FakeFramedServer server;
    server.queueReply(reply);
    pointAt(QStringLiteral("127.0.0.1"), server.serverPort());
    const SyncLogTail log;

    Exchange client;
    client.startPass(request);
    QTRY_VERIFY(!client.passInFlight());
    // Rows where the client must close are told apart from the one where the server does, since
    // closedByClient would never come true there.
    if (clientCloses)
        QTRY_VERIFY(server.closedByClient(1));
    else
        QTRY_COMPARE(server.openConnections(), 0);

    QCOMPARE(client.replies, replies);
    // Each pass logs exactly one "processing:" line, whatever the reply looks like.
    QCOMPARE(log.count(QStringLiteral("SyncParent: processing: ")), 1);
    const int line = log.indexOf(logLine);
    QVERIFY2(line >= 0, qPrintable(log.text()));
    // A pass with no reply ends right after its error line and sends only the request; any other
    // pass sends the acknowledgement as the second frame.
    if (replies.isEmpty()) {
        QCOMPARE(log.lines().value(line + 1), QStringLiteral("SyncAll: Is busy: false"));
        QCOMPARE(server.requests().size(), 1); // no acknowledgement
    } else {
        QCOMPARE(server.requests().value(1), FakeFramedServer::acknowledgement());
    }
}

// The server refuses a device by closing after the request, before any byte of
// a reply: kv_sync leaves that cause for kv_tray. A pass it cannot serve now
// (the account server or its store failed) gets a reply that begins and
// breaks off: a pass that failed, tried again, and no cause for the user.
void TestSyncTransport::tellsARefusalApartFromABrokenOffReply_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<bool>("tls");
    // Stored as int because the column holds the value of SyncState::Cause, compared through int
    // after reading.
    QTest::addColumn<int>("cause"); // SyncState::Cause left in the user's folder
    QTest::addColumn<QString>("logLine");

    const QString refused = QStringLiteral("SyncParent: error: the server refused this device (it closed the "
                                           "connection after the request, without a reply): log in again in "
                                           "kv_tray to renew the device's credential");
    const QString brokenOff = QStringLiteral("SyncParent: error: the server broke off its reply; what the pass "
                                             "carried goes again with the next one");
    const int credential = int(kv::SyncState::Cause::Credential);
    const int none = int(kv::SyncState::Cause::None);
    // Each case runs over plain TCP and over TLS, so the refusal is told apart from a broken-off
    // reply the same way on both.
    for (const bool tls : { false, true }) {
        const char *over = tls ? "TLS" : "plain";
        QTest::addRow("%s: closed after the request", over) << Reply::close() << tls << credential << refused;
        QTest::addRow("%s: the first byte, then the close", over)
            << Reply::raw(QByteArray(1, '\0')).thenClose() << tls << none << brokenOff;
        QTest::addRow("%s: the length, then the close", over)
            << Reply::raw(lengthField(12)).thenClose() << tls << none << brokenOff;
    }
}

void TestSyncTransport::tellsARefusalApartFromABrokenOffReply()
{
    QFETCH(Reply, reply);
    QFETCH(bool, tls);
    QFETCH(int, cause);
    QFETCH(QString, logLine);
    kv::test::TestCertificates certificates;
    QVERIFY(certificates.isValid());
    const kv::test::TestCertificates::Pair pair = certificates.ofKind(QStringLiteral("good"));
    std::unique_ptr<FakeFramedServer> server = tls
        ? std::make_unique<FakeFramedServer>(QHostAddress::LocalHost, pair.certificate, pair.key)
        : std::make_unique<FakeFramedServer>();
    QVERIFY(server->isListening());
    server->queueReply(reply);
    pointAt(QStringLiteral("127.0.0.1"), server->serverPort());
    const QString state = kv::SyncState::pathForDatabase(m_install.databasePath());
    // Removed first so the cause read at the end can only come from this pass and not from an
    // earlier row.
    QFile::remove(state);
    const SyncLogTail log;

    QStringList replies;
    // "on" and the test authority's file only for the TLS rows; plain rows leave both keys absent.
    passOverTls(tls ? QVariant(QStringLiteral("on")) : QVariant(),
        tls ? QVariant(certificates.caFile()) : QVariant(),
        &replies);
    if (QTest::currentTestFailed())
        return;

    QVERIFY(replies.isEmpty());
    // Only the request arrived: a pass without a reply never acknowledges.
    QCOMPARE(server->requests(), QList<QByteArray> { request.toLatin1() });
    QVERIFY2(log.indexOf(logLine) >= 0, qPrintable(log.text()));
    // A close right after the request leaves Cause::Credential; one byte or a length field before
    // the close leaves Cause::None.
    QCOMPARE(int(kv::SyncState::read(state)), cause);
}

void TestSyncTransport::aPassAfterAFailedOneStartsAfresh()
{
    FakeFramedServer server;
    // Half a frame, then the close: what was gathered must not run into the
    // reply of the next pass.
    server.queueReply(Reply::raw(kv::FramedMessage::encode(R"({"lnk":{"new":[]}})").left(9)).thenClose());
    // The second pass is served whole; its reply must come out exactly, with no bytes from the
    // first pass's broken frame before it.
    server.queueReply(Reply::text(R"({"eml":[]})"));
    pointAt(QStringLiteral("127.0.0.1"), server.serverPort());
    const SyncLogTail log;

    Exchange client;
    client.startPass(request);
    QTRY_VERIFY(!client.passInFlight());
    // The nine gathered bytes, the length field and five bytes of text, are not handed on as a
    // reply.
    QVERIFY(client.replies.isEmpty());
    client.startPass(request);
    QTRY_VERIFY(server.closedByClient(2));

    QCOMPARE(client.replies, QStringList { QStringLiteral(R"({"eml":[]})") });
    QCOMPARE(server.connectionCount(), 2);
    // The request on connection 1, then the second pass's request and acknowledgement on
    // connection 2.
    QCOMPARE(server.frameConnections(), (QList<int> { 1, 2, 2 }));
    // The second pass uses a new connection but writes no further "Open socket" line.
    QCOMPARE(log.count(QStringLiteral("SyncParent: Open socket")), 1);
}

void TestSyncTransport::aPassRightAfterTheAcknowledgementKeepsIt()
{
    FakeFramedServer server;
    server.queueReply(Reply::text(R"({"eml":[]})"));
    server.queueReply(Reply::text(R"({"fav":[]})"));
    pointAt(QStringLiteral("127.0.0.1"), server.serverPort());

    // The next check comes before the event loop has written the
    // acknowledgement out.
    Exchange client;
    // Makes processReply start the second pass straight after closeConnection, inside the handling
    // of the first reply.
    client.nextPass = request;
    client.startPass(request);
    QTRY_VERIFY(server.closedByClient(2));

    QCOMPARE(client.replies, (QStringList { QStringLiteral(R"({"eml":[]})"), QStringLiteral(R"({"fav":[]})") }));
    // The first acknowledgement still went out on connection 1 as the second frame, before the
    // second pass's request opened connection 2.
    QCOMPARE(server.frameConnections(), (QList<int> { 1, 1, 2, 2 }));
    QCOMPARE(server.requests().value(1), FakeFramedServer::acknowledgement());
}

void TestSyncTransport::failsWithoutAServerToTalkTo_data()
{
    QTest::addColumn<QVariant>("host");
    QTest::addColumn<bool>("withPort");
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QString>("error");
    const QVariant loopback = QStringLiteral("127.0.0.1");
    const QString refused = QStringLiteral("SyncParent: error: Connection refused");
    QTest::newRow("nothing listens") << loopback << true << false << refused;
    // The port is 0 then.
    QTest::newRow("no port") << loopback << false << true << refused;
    // An empty host (a "configs.ini" written by hand) is no default.
    QTest::newRow("empty host") << QVariant(QString(QLatin1String(""))) << true << true
                                << QStringLiteral("SyncParent: error: no server host");
}

void TestSyncTransport::failsWithoutAServerToTalkTo()
{
    QFETCH(QVariant, host);
    QFETCH(bool, withPort);
    QFETCH(bool, listening);
    QFETCH(QString, error);
    FakeFramedServer server;
    server.queueReply(Reply::text("[]"));
    // refusedPort() gives a port nothing listens on, so the connection is refused.
    const quint16 port = listening ? server.serverPort() : FakeFramedServer::refusedPort();
    // Without the port key the port is 0, and even a listening server is not reached.
    pointAt(host, withPort ? QVariant(port) : QVariant());
    const SyncLogTail log;

    Exchange client;
    client.startPass(request);
    QTRY_VERIFY(!client.passInFlight());
    const int failure = log.indexOf(error);
    QVERIFY2(failure >= 0, qPrintable(log.text()));
    // A pass that cannot connect ends right after its error line.
    QCOMPARE(log.lines().value(failure + 1), QStringLiteral("SyncAll: Is busy: false"));
    QVERIFY(client.replies.isEmpty());
    // The request is never logged, because it is never sent.
    QCOMPARE(log.indexOf(QStringLiteral("SyncAll: ") + request), -1);
    // No row reaches the fake server, not even the ones where it listens.
    QCOMPARE(server.connectionCount(), 0);
}

void TestSyncTransport::goesToTheLoopbackSyncHostByDefault()
{
    // The suite's own synchronisation server: another loopback address, the
    // account server's port.
    FakeFramedServer server(QHostAddress(QStringLiteral("127.0.0.2")));
    QVERIFY(server.isListening());
    server.queueReply(Reply::text("[]"));
    pointAt(QVariant(), server.serverPort());

    Exchange client;
    client.startPass(request);
    QTRY_VERIFY(server.closedByClient(1));
    QCOMPARE(client.replies, QStringList { QStringLiteral("[]") });
    QCOMPARE(server.requests().value(0), request.toLatin1());
}

void TestSyncTransport::sendsNothingToAServerItCannotVerify_data()
{
    QTest::addColumn<QString>("certificate"); // a kind of TestCertificates
    QTest::addColumn<QString>("tls"); // "network/tls"
    QTest::addColumn<QString>("host");
    QTest::newRow("its certificate") << QStringLiteral("good") << QStringLiteral("on") << QStringLiteral("127.0.0.1");
    QTest::newRow("its certificate, IPv6 address")
        << QStringLiteral("good") << QStringLiteral("on") << QStringLiteral("::1");
    QTest::newRow("its certificate, by name")
        << QStringLiteral("good") << QStringLiteral("on") << QStringLiteral("localhost");
    for (const QString &kind : kv::test::TestCertificates::kinds().mid(1))
        QTest::addRow("%s", qPrintable(kind)) << kind << QStringLiteral("on") << QStringLiteral("127.0.0.1");
}

void TestSyncTransport::sendsNothingToAServerItCannotVerify()
{
    using Certificates = kv::test::TestCertificates;
    QFETCH(QString, certificate);
    QFETCH(QString, tls);
    QFETCH(QString, host);
    Certificates certificates;
    QVERIFY(certificates.isValid());
    const Certificates::Pair pair = certificates.ofKind(certificate);
    // Only the "plain" kind may come without a certificate; the server then speaks without TLS.
    QVERIFY(certificate == QLatin1String("plain") || !pair.certificate.isEmpty());

    // "localhost" is set as a name in the settings while the server listens on the IPv4 loopback,
    // so the certificate is checked against the name the host was reached by.
    const QHostAddress address =
        host == QLatin1String("localhost") ? QHostAddress(QHostAddress::LocalHost) : QHostAddress(host);
    FakeFramedServer server(address, pair.certificate, pair.key);
    // Only an IPv6 address that cannot be listened on is skipped; any other failure to listen
    // fails the row.
    if (!server.isListening() && address.protocol() == QAbstractSocket::IPv6Protocol)
        KV_SKIP("this machine has no IPv6 loopback address");
    QVERIFY(server.isListening());
    server.queueReply(Reply::text("[]"));
    pointAt(host, server.serverPort());
    const QString state = kv::SyncState::pathForDatabase(m_install.databasePath());
    QFile::remove(state);
    const SyncLogTail log;

    QStringList replies;
    passOverTls(tls, certificates.caFile(), &replies);
    if (QTest::currentTestFailed())
        return;

    // The one kind the client accepts: the reply comes back and the request reached the server.
    if (certificate == QLatin1String("good")) {
        QCOMPARE(replies, QStringList { QStringLiteral("[]") });
        QCOMPARE(server.requests().value(0), request.toLatin1());
        return;
    }
    // For every other kind the server received not even the request.
    QVERIFY(replies.isEmpty());
    QVERIFY(server.requests().isEmpty());
    // A server that closes the connection on the device's hello (a plain
    // one, as a busy one closes it before its handshake) has not failed to
    // prove itself: the next pass tries again.
    if (certificate == QLatin1String("plain")) {
        // A plain server closing on the hello leaves Cause::None, so the next pass simply tries
        // again.
        QVERIFY2(log.indexOf(QStringLiteral("SyncParent: error: the server closed the connection before its TLS "
                                            "handshake was done"))
                >= 0,
            qPrintable(log.text()));
        QCOMPARE(kv::SyncState::read(state), kv::SyncState::Cause::None);
        return;
    }
    // A certificate of the trusted authority for another name is the
    // server's to mend; anything else, the device's trust. The log says
    // which, as the state does.
    const bool nameFault = certificate == QLatin1String("other host");
    const QString said = nameFault
        ? QStringLiteral("SyncParent: error: the server's certificate, of a trusted authority, does not name the host "
                         "it was reached by, nothing sent; the server's administrator must mend it: TLS handshake "
                         "failed: the server's certificate: IP address mismatch")
        : QStringLiteral("SyncParent: error: the server's identity could not be verified, nothing sent");
    QVERIFY2(log.indexOf(said) >= 0, qPrintable(log.text()));
    // Checks that the log gives one reason and not both.
    QVERIFY2(!log.text().contains(QLatin1String(nameFault ? "could not be verified" : "does not name")),
        qPrintable(log.text()));
    // The state matches the log: Cause::Name for a name mismatch, Cause::Identity otherwise.
    QCOMPARE(kv::SyncState::read(state), nameFault ? kv::SyncState::Cause::Name : kv::SyncState::Cause::Identity);
}

QTEST_GUILESS_MAIN(TestSyncTransport)
#include "tst_synctransport.moc"
