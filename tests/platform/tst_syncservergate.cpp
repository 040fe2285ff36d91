// kv_sync_server's one gate and its bounds: every kind of request charged
// before any work and the README's table of them, what a pass carries at
// most, one pass of a device at a time, a pass that gives way at the bound
// or to the memory budget told to try again, verdicts kept for the
// credential they are about, the log kept to a few lines, and a stop that
// breaks off every connection whose handshake is done.

#include <QEventLoop>
#include <QFile>
#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <QTimer>

#include "common/clienttls.h"
#include "common/logthrottle.h"
#include "common/logwriter.h"
#include "common/passlimits.h"
#include "common/tlssocket.h"
#include "platform/sync/passkinds.h"
#include "tests/platform/syncserverfixture.h"
#include "tests/support/testcertificates.h"
#include "tests/support/testpaths.h"

using namespace kv::test::syncpass;
using kv::GateBudget;
using kv::GateScope;
using kv::platform::PassKind;
using kv::platform::SyncServer;
using kv::test::SyncTestClient;

class TestSyncServerGate : public QObject, public kv::test::SyncServerFixture
{
    Q_OBJECT

private slots:
    // The gate works alike on either store: SQLite alone.
    void initTestCase_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
    }
    void init() { setUp(); }
    void cleanup() { tearDown(); }

    void everyKindOfRequestIsCharged();
    void limitsEachDeviceAndAccount();
    void refusesAPassOverACap_data();
    void refusesAPassOverACap();
    void dropsItemsWithTextsLongerThanADeviceSends();
    void servesOnePassOfADeviceAtATime();
    void breaksOffAQueuedPassThatGivesWay();
    void holdsWholeRequestsAgainstTheMemoryBudget();
    void keepsADevicesYesAgainstForgedCredentials();
    void keepsItsLogToAFewLines();
    void breaksOffEveryConnectionDoneAsItStops();

private:
    // A pass of the device (or the bytes as they stand) from `from`: the
    // reply, `closed` or `brokenOff`; an answer other than the
    // acknowledgement is not sent, and the connection stays open when
    // `open` is given it.
    QByteArray exchangeFrom(const QHostAddress &from,
        const QByteArray &bytes,
        std::unique_ptr<SyncTestClient> *open = nullptr,
        int replyWaitMs = 10000);
};

namespace {

// Every budget's limit of `scope` at `most`, none coming back during a test.
SyncServerTimings everyBudget(const QString &scope, int most)
{
    SyncServerTimings timings = quickTimings();
    for (GateBudget &budget : timings.budgets) {
        kv::Limit &limit = budget.limits.at(
            size_t(scope == QLatin1String("address") ? int(GateScope::Address) : int(GateScope::Total)));
        limit = kv::Limit { most, 100000000 };
    }
    return timings;
}

QHostAddress clientAddress(int n)
{
    return QHostAddress(QStringLiteral("127.0.2.%1").arg(n));
}

// A device's credential of the right form that the account server never issued.
QByteArray forgedCredential()
{
    return ",\"key\":\"" + QByteArray(kv::test::TempInstall::testDeviceKey().size(), 'f') + '"';
}

QByteArray framed(const Device &device, const QByteArray &credentialPart, const QByteArray &lists = {})
{
    return kv::FramedMessage::encode("{\"uid\":" + QByteArray::number(device.uid)
        + ",\"pid\":" + QByteArray::number(device.pid) + credentialPart + lists + '}');
}

} // namespace

QByteArray TestSyncServerGate::exchangeFrom(
    const QHostAddress &from, const QByteArray &bytes, std::unique_ptr<SyncTestClient> *open, int replyWaitMs)
{
    auto client = std::make_unique<SyncTestClient>();
    if (!client->connectTo(QHostAddress::LocalHost, m_server->serverPort(), from))
        return "<no connection>";
    client->send(bytes);
    QByteArray reply;
    const bool replied = client->awaitReply(&reply, replyWaitMs);
    const QByteArray told = replied ? reply : client->replyBegan() ? brokenOff : closed;
    if (open)
        *open = std::move(client);
    else if (replied)
        client->sendFrame(SyncTestClient::acknowledgement());
    return told;
}

void TestSyncServerGate::everyKindOfRequestIsCharged()
{
    // Every kind has its row, a budget limited per address, per network and
    // for the whole server, and its row in the README's table with the
    // same limits.
    QFile readme(kv::test::sourcePath(QStringLiteral("README.md")));
    QVERIFY(readme.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(readme.readAll());
    const QVector<GateBudget> budgets = kv::platform::defaultPassBudgets();
    for (int k = 0; k < kv::platform::passKindCount; ++k) {
        const kv::platform::PassKindRow &row = kv::platform::passKindRow(PassKind(k));
        QCOMPARE(int(row.kind), k);
        const GateBudget &budget = budgets.at(int(row.budget));
        QVERIFY2(budget[GateScope::Address].limits() && budget[GateScope::Network].limits()
                && (budget[GateScope::Total].limits() || budget[GateScope::Strangers].limits()),
            qPrintable(row.name));
        const QString cells =
            QStringLiteral(" | ") + kv::limitCells(budget).join(QStringLiteral(" | ")) + QStringLiteral(" |");
        bool found = false;
        for (const QString &line : text.split(QLatin1Char('\n')))
            found = found
                || (line.startsWith(QStringLiteral("| ") + row.name + QStringLiteral(" |")) && line.contains(cells));
        QVERIFY2(found, qPrintable(row.name));
    }

    // One request of each budget for each address: the second request of
    // each kind from its own address is held back, which only one the gate
    // charged can be.
    // Connections too have a budget: two for each address here, one for
    // each request; a third from one address is closed as it is taken.
    SyncServerTimings timings = everyBudget(QStringLiteral("address"), 1);
    timings.budgets[int(kv::platform::PassBudget::Connection)][GateScope::Address] = kv::Limit { 2, 100000000 };
    stopServer();
    startServer({}, timings);
    m_log.clear();
    QCOMPARE(exchangeFrom(clientAddress(9), framedRequest(deviceA)), QByteArray("[]"));
    QCOMPARE(exchangeFrom(clientAddress(9), framedRequest(deviceA)), brokenOff);
    QCOMPARE(exchangeFrom(clientAddress(9), framedRequest(deviceA)), closed);
    QVERIFY2(
        logText().contains(QStringLiteral("held back: too many connections for its address")), qPrintable(logText()));
    // A pass of a proven device: served, then its device's next one broken off.
    QCOMPARE(exchangeFrom(clientAddress(1), framedRequest(deviceA)), QByteArray("[]"));
    QCOMPARE(exchangeFrom(clientAddress(1), framedRequest(deviceA)), brokenOff);
    // A credential to check: one asked, the next broken off unasked.
    QCOMPARE(exchangeFrom(clientAddress(2), framedRequest(deviceB)), QByteArray("[]"));
    const int asked = deviceChecksAsked();
    QCOMPARE(exchangeFrom(clientAddress(2), framedRequest(deviceC)), brokenOff);
    QCOMPARE(deviceChecksAsked(), asked);
    // A pass without a credential and an unreadable request are closed
    // either way; the second of each is held back before anything else.
    // Each pays as a pass for its reading (held back there, it would be
    // broken off as one): the passes of an address have room here.
    timings.budgets[int(kv::platform::PassBudget::Pass)][GateScope::Address] = kv::Limit { 3, 100000000 };
    stopServer();
    startServer({}, timings);
    const QByteArray bare = framed(deviceA, QByteArray());
    const QByteArray unreadable = kv::FramedMessage::encode("not a request");
    for (const auto &[request, address] : { std::make_pair(bare, 3), std::make_pair(unreadable, 4) }) {
        m_log.clear();
        QCOMPARE(exchangeFrom(clientAddress(address), request), closed);
        QVERIFY2(!logText().contains(QStringLiteral("held back")), qPrintable(logText()));
        QCOMPARE(exchangeFrom(clientAddress(address), request), closed);
        QVERIFY2(logText().contains(QStringLiteral("held back")), qPrintable(logText()));
    }
}

void TestSyncServerGate::limitsEachDeviceAndAccount()
{
    // Two passes for each device, three for each account, none coming back
    // during the test; each pass from an address of its own, so that only
    // the device's and the account's scopes can hold one back.
    SyncServerTimings timings = quickTimings();
    GateBudget &passes = timings.budgets[int(kv::platform::PassBudget::Pass)];
    passes[GateScope::Device] = kv::Limit { 2, 100000000 };
    passes[GateScope::Account] = kv::Limit { 3, 100000000 };
    stopServer();
    startServer({}, timings);
    QCOMPARE(exchangeFrom(clientAddress(11), framedRequest(deviceA)), QByteArray("[]"));
    QCOMPARE(exchangeFrom(clientAddress(12), framedRequest(deviceA)), QByteArray("[]"));
    QCOMPARE(exchangeFrom(clientAddress(13), framedRequest(deviceA)), brokenOff); // the device's
    QCOMPARE(exchangeFrom(clientAddress(14), framedRequest(deviceB)), QByteArray("[]"));
    QCOMPARE(exchangeFrom(clientAddress(15), framedRequest(deviceB)), brokenOff); // the account's
    // Another account's device is not held back by them.
    QCOMPARE(exchangeFrom(clientAddress(16), framedRequest(deviceC)), QByteArray("[]"));
}

void TestSyncServerGate::refusesAPassOverACap_data()
{
    // Each list a pass carries, and an item of it: as many as a device
    // sends are stored, one more refuses the request.
    QTest::addColumn<QString>("outer");
    QTest::addColumn<QString>("inner");
    QTest::addColumn<int>("most");
    QTest::newRow("links") << QStringLiteral("lnk") << QStringLiteral("new") << kv::PassLimits::links;
    QTest::newRow("read marks") << QStringLiteral("lnk") << QStringLiteral("rdd") << kv::PassLimits::readMarks;
    QTest::newRow("new channels") << QStringLiteral("chn") << QStringLiteral("new") << kv::PassLimits::newChannels;
    QTest::newRow("renamed channels") << QStringLiteral("chn") << QStringLiteral("chg")
                                      << kv::PassLimits::renamedChannels;
    QTest::newRow("blocks") << QStringLiteral("blk") << QStringLiteral("new") << kv::PassLimits::blocks;
    QTest::newRow("removed blocks") << QStringLiteral("blk") << QStringLiteral("rm") << kv::PassLimits::removedBlocks;
    QTest::newRow("filter groups") << QStringLiteral("flt") << QStringLiteral("new") << kv::PassLimits::groups;
    QTest::newRow("favourites") << QStringLiteral("fav") << QStringLiteral("new") << kv::PassLimits::favorites;
    QTest::newRow("removed favourites") << QStringLiteral("fav") << QStringLiteral("rm")
                                        << kv::PassLimits::removedFavorites;
    QTest::newRow("e-mail addresses") << QStringLiteral("eml") << QString() << kv::PassLimits::emails;
}

void TestSyncServerGate::refusesAPassOverACap()
{
    QFETCH(QString, outer);
    QFETCH(QString, inner);
    QFETCH(int, most);
    const auto item = [&](int i) -> QByteArray {
        const QString kind = outer + QLatin1Char('.') + inner;
        if (kind == QLatin1String("lnk.new"))
            return link(i);
        if (kind == QLatin1String("lnk.rdd") || kind == QLatin1String("fav.rm"))
            return quoted(hex(20000 + i));
        if (kind == QLatin1String("chn.new"))
            return quoted(b64(QStringLiteral("Channel %1").arg(i)));
        if (kind == QLatin1String("chn.chg"))
            return join({ QByteArray::number(i + 1), quoted(b64(QStringLiteral("Renamed %1").arg(i))) });
        if (kind == QLatin1String("blk.new"))
            return block(QStringLiteral("DIV:nth-child(%1)").arg(i));
        if (kind == QLatin1String("blk.rm"))
            return QByteArray::number(i + 1);
        if (kind == QLatin1String("flt.new"))
            return group(QStringLiteral("Group %1").arg(i), QStringLiteral("word"));
        if (kind == QLatin1String("fav.new"))
            return favorite(i);
        return quoted(QStringLiteral("user%1@example.com").arg(i));
    };
    const auto lists = [&](int count) {
        QByteArrayList items;
        for (int i = 0; i < count; ++i)
            items.append(item(i));
        if (inner.isEmpty())
            return QByteArray(",\"" + outer.toLatin1() + "\":" + join(items));
        return QByteArray(",\"" + outer.toLatin1() + "\":{\"" + inner.toLatin1() + "\":" + join(items) + '}');
    };
    QCOMPARE(pass(deviceA, lists(most + 1)), closed);
    QVERIFY2(logText().contains(QStringLiteral("request too large")), qPrintable(logText().right(500)));
    const QByteArray reply = pass(deviceA, lists(most));
    QVERIFY2(reply != closed && reply != brokenOff, reply.constData());
}

void TestSyncServerGate::dropsItemsWithTextsLongerThanADeviceSends()
{
    // Two links whose titles are as long as a device sends, and one byte
    // longer; and two filter groups whose keywords are.
    const auto titled = [](int i, int bytes) {
        return QByteArray(link(i)).replace(
            quoted(b64(QStringLiteral("Title %1").arg(i))), quoted(b64(QString(bytes, QLatin1Char('t')))));
    };
    const QByteArray lists =
        object("lnk", { { "new", { titled(1, kv::PassLimits::textBytes), titled(2, kv::PassLimits::textBytes + 1) } } })
        + object("flt",
            { { "new",
                { group(QStringLiteral("kept"), QString(kv::PassLimits::keywordBytes, QLatin1Char('k'))),
                    group(
                        QStringLiteral("dropped"), QString(kv::PassLimits::keywordBytes + 1, QLatin1Char('k'))) } } });
    QCOMPARE(pass(deviceA, lists), QByteArray("[]"));
    QVERIFY2(logText().contains(QStringLiteral("(dropped 2)")), qPrintable(logText().right(500)));
    const QByteArray delivered = pass(deviceB);
    QCOMPARE(countOf(delivered, QStringLiteral("lnk"), QStringLiteral("new")), 1);
    QCOMPARE(countOf(delivered, QStringLiteral("flt"), QStringLiteral("new")), 1);
}

void TestSyncServerGate::servesOnePassOfADeviceAtATime()
{
    SyncServerTimings timings = quickTimings();
    timings.acknowledgementWait = 10000;
    timings.waitForDevice = 2500;
    stopServer();
    startServer({}, timings);
    // The device's first pass has its reply, and its acknowledgement is
    // slow to come: a second pass waits its turn, and a third is broken
    // off at once (the device tries again).
    std::unique_ptr<SyncTestClient> first;
    QCOMPARE(exchangeFrom(clientAddress(1), framedRequest(deviceA), &first), QByteArray("[]"));
    SyncTestClient second;
    QVERIFY(second.connectTo(QHostAddress::LocalHost, m_server->serverPort()));
    second.send(framedRequest(deviceA));
    QElapsedTimer waited;
    waited.start();
    QCOMPARE(exchangeFrom(clientAddress(2), framedRequest(deviceA), nullptr, 1000), brokenOff);
    QVERIFY2(waited.elapsed() < 1500, qPrintable(QString::number(waited.elapsed())));
    // The second waits no longer than waitForDevice: broken off too.
    QByteArray none;
    QVERIFY(!second.awaitReply(&none, 8000));
    QVERIFY(second.replyBegan());
    QVERIFY2(waited.elapsed() < 6000, qPrintable(QString::number(waited.elapsed())));
    // Once the first is acknowledged, the device is served again.
    first->sendFrame(SyncTestClient::acknowledgement());
    first->close();
    QCOMPARE(pass(deviceA), QByteArray("[]"));
}

void TestSyncServerGate::breaksOffAQueuedPassThatGivesWay()
{
    // Room for two connections, and an account server that never answers:
    // both passes of one address wait, queued, for their checks.
    m_accountsStalled = true;
    SyncServerTimings timings = quickTimings();
    timings.accountWait = 10000;
    stopServer();
    startServer({}, timings, [](SyncServer::Options &options) {
        options.listener.maxConnections = 2;
    });
    SyncTestClient a;
    SyncTestClient b;
    QVERIFY(a.connectTo(QHostAddress::LocalHost, m_server->serverPort(), clientAddress(1)));
    QVERIFY(b.connectTo(QHostAddress::LocalHost, m_server->serverPort(), clientAddress(1)));
    a.send(framedRequest(deviceA));
    b.send(framedRequest(deviceB));
    QTRY_VERIFY(m_accounts->requests().size() >= 2);
    // A new client's connection takes the place of one of them: its pass
    // is broken off, never closed as a refusal.
    SyncTestClient c;
    QVERIFY(c.connectTo(QHostAddress::LocalHost, m_server->serverPort(), clientAddress(2)));
    QTRY_VERIFY(a.hasEnded() || b.hasEnded());
    SyncTestClient &gone = a.hasEnded() ? a : b;
    QByteArray none;
    QVERIFY(!gone.awaitReply(&none, 100));
    QVERIFY2(gone.replyBegan(), "the pass that gave way was closed as a refusal");
    QVERIFY(!c.isClosed());
}

void TestSyncServerGate::holdsWholeRequestsAgainstTheMemoryBudget()
{
    // 4 MiB for the requests the server holds, and passes that wait for
    // their checks, each holding a request of about 1.6 MiB: the third
    // makes room by breaking one off (its device tries again) at once,
    // not once its check gives up.
    m_accountsStalled = true;
    SyncServerTimings timings = quickTimings();
    timings.accountWait = 20000;
    // Requests of this size may take a while to arrive on a busy machine:
    // only the budget closes one here.
    timings.requestWait = 20000;
    stopServer();
    startServer({}, timings, [](SyncServer::Options &options) {
        options.listener.frameBudget = 4 * 1024 * 1024;
    });
    QByteArrayList blocks;
    for (int i = 0; i < kv::PassLimits::blocks; ++i)
        blocks.append(block(QStringLiteral("DIV:nth-child(%1)").arg(i) + QString(1200, QLatin1Char('p'))));
    const QByteArray lists = object("blk", { { "new", blocks } });
    std::vector<std::unique_ptr<SyncTestClient>> clients;
    for (const Device &device : { deviceA, deviceB, deviceC }) {
        clients.push_back(std::make_unique<SyncTestClient>());
        QVERIFY(clients.back()->connectTo(
            QHostAddress::LocalHost, m_server->serverPort(), clientAddress(int(clients.size()))));
        clients.back()->send(framedRequest(device, lists));
    }
    QElapsedTimer clock;
    clock.start();
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(clients.cbegin(),
                                 clients.cend(),
                                 [](const std::unique_ptr<SyncTestClient> &client) {
                                     return client->hasEnded();
                                 }),
        10000);
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    for (const auto &client : clients) {
        if (!client->hasEnded())
            continue;
        QByteArray none;
        QVERIFY(!client->awaitReply(&none, 100));
        QVERIFY2(client->replyBegan(), "a pass that made room was closed as a refusal");
    }
    QVERIFY2(logText().contains(QStringLiteral("memory budget")), qPrintable(logText().right(1000)));
}

void TestSyncServerGate::keepsADevicesYesAgainstForgedCredentials()
{
    QCOMPARE(pass(deviceA), QByteArray("[]"));
    QCOMPARE(deviceChecksAsked(), 1);
    // Someone names the device with a credential it never had: refused,
    // and the device's own yes stays as it was.
    QCOMPARE(exchange(framed(deviceA, forgedCredential())), closed);
    QCOMPARE(deviceChecksAsked(), 2);
    QCOMPARE(pass(deviceA), QByteArray("[]"));
    QCOMPARE(deviceChecksAsked(), 2);
    // The same forged credential again is refused without asking.
    QCOMPARE(exchange(framed(deviceA, forgedCredential())), closed);
    QCOMPARE(deviceChecksAsked(), 2);
}

void TestSyncServerGate::keepsItsLogToAFewLines()
{
    // The log's throttle as a server has it: 300 passes without a
    // credential from 30 addresses write a line of each kind for each
    // address, not one for each pass, and the lines of the server's start
    // stay in the file.
    SyncServerTimings timings = quickTimings();
    timings.logInterval = 60000;
    stopServer();
    QFile::remove(QStringLiteral("Logs/syncserver.log"));
    startServer({}, timings);
    for (int i = 0; i < 300; ++i)
        QCOMPARE(exchangeFrom(clientAddress(1 + i % 30), framed(deviceA, QByteArray())), closed);
    kv::LogWriter::instance()->flushAll();
    QFile log(QStringLiteral("Logs/syncserver.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray logged = log.readAll();
    QVERIFY2(logged.contains("listening on"), logged.left(500).constData());
    QVERIFY2(logged.count('\n') < 2 * 30 + 10, qPrintable(QString::number(logged.count('\n'))));
}

namespace {

// A device of a thread of its own: it connects over TLS, and once told,
// makes its handshake, sends its request, and says so; then reads what
// the server sends until the server closes.
class TlsDevice : public QThread
{
public:
    TlsDevice(quint16 port, const QString &caFile, const QByteArray &request)
        : m_port(port)
        , m_caFile(caFile)
        , m_request(request)
    { }

    QSemaphore sent;
    QByteArray received;
    bool encrypted = false;

protected:
    void run() override
    {
        kv::TlsSocket socket;
        QString error;
        if (!kv::ClientTls(kv::ClientTls::Mode::On, m_caFile).prepare(&socket, &error)) {
            sent.release();
            return;
        }
        QEventLoop loop;
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        QObject::connect(&socket, &kv::TlsSocket::encrypted, &loop, [&] {
            encrypted = true;
            socket.write(m_request);
            socket.flush();
            sent.release();
        });
        QObject::connect(&socket, &kv::TlsSocket::readyRead, &loop, [&] {
            received += socket.readAll();
        });
        const auto ended = [&] {
            received += socket.readAll();
            if (!encrypted)
                sent.release();
            loop.quit();
        };
        QObject::connect(&socket, &kv::TlsSocket::disconnected, &loop, ended);
        QObject::connect(&socket, &kv::TlsSocket::errorOccurred, &loop, ended);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_port);
        loop.exec();
    }

private:
    quint16 m_port;
    QString m_caFile;
    QByteArray m_request;
};

} // namespace

void TestSyncServerGate::breaksOffEveryConnectionDoneAsItStops()
{
    // Over TLS, a connection whose handshake ended (and whose request came)
    // while this thread was busy is not handed out yet when the server
    // stops: the stop takes it in and breaks its reply off, so that its
    // device tries again rather than take the close for a refusal.
    kv::test::TestCertificates certificates;
    const kv::test::TestCertificates::Pair pair = certificates.server(QStringLiteral("sync"));
    QVERIFY(!pair.certificate.isEmpty());
    stopServer();
    QString error;
    startServer({}, quickTimings(), [&](SyncServer::Options &options) {
        QVERIFY2(
            kv::ListenerOptions::loadTls(pair.certificate, pair.key, &options.listener.tls, &error), qPrintable(error));
    });
    TlsDevice device(m_server->serverPort(), certificates.caFile(), framedRequest(deviceA));
    device.start();
    // Its connection accepted, this thread does nothing more until the
    // device has sent its request: the end of its handshake waits here.
    QVERIFY(QTest::qWaitFor(
        [&] {
            return m_server->connectionCount() > 0;
        },
        10000));
    QVERIFY(device.sent.tryAcquire(1, 10000));
    QVERIFY(device.encrypted);
    m_server->stop();
    QVERIFY(device.wait(20000));
    QCOMPARE(device.received, QByteArray(1, '\0'));
}

QTEST_GUILESS_MAIN(TestSyncServerGate)
#include "tst_syncservergate.moc"
