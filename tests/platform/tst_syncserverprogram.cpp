#include <csignal>
#include <memory>
#include <vector>

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include "bench/processmemory.h"
#include "common/framedmessage.h"
#include "platform/account/accountstore.h"
#include "tests/platform/syncservertesting.h"
#include "tests/support/accountstandin.h"
#include "tests/support/roundrobinrelay.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/sync/syncservers.h"
#include "tests/support/tempinstall.h"
#include "tests/support/testcertificates.h"
#include "tests/support/testpaths.h"
#include "tests/support/tlshello.h"
#include "tests/sync/synctesting.h"

using kv::platform::AccountStore;
using kv::test::SyncTestClient;

namespace {

const QString digest = QStringLiteral("0123456789abcdef0123456789abcdef");

// The reply to one request on a connection of its own, acknowledged; empty
// when the server closed the connection instead. Over TLS when caFile is
// given, trusting its authorities.
QByteArray exchange(const QHostAddress &address,
    quint16 port,
    const QByteArray &request,
    bool acknowledge = true,
    const QString &caFile = QString())
{
    SyncTestClient client;
    if (caFile.isEmpty() ? !client.connectTo(address, port)
                         : !client.connectEncrypted(address.toString(), port, caFile))
        return {};
    client.sendFrame(request);
    QByteArray reply;
    if (!client.awaitReply(&reply))
        return {};
    if (acknowledge)
        client.sendFrame(SyncTestClient::acknowledgement());
    client.close();
    [[maybe_unused]] const bool closed = client.awaitClose(2000);
    return reply;
}

QFile::Permissions permissions(const QString &path)
{
    return QFile::permissions(path)
        & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther
            | QFile::ExeOther | QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

// The real kv_sync_server beside the real kv_account_server, whose users 7 and
// 8 (in their store, whatever ids it gave them) have devices 1, 2 and 3, each
// with the credential a login gave it.
class TestSyncServerProgram : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void servesPassesAndEndsOnAStopSignal_data();
    void servesPassesAndEndsOnAStopSignal();
    void startsAsTheRunScriptStartsIt();
    void servesTheRealSyncClient_data();
    void servesTheRealSyncClient();
    void answersDeviceChecksForTheUsersDevicesOnly();
    void passesOnlyWithTheDeviceCredential_data();
    void passesOnlyWithTheDeviceCredential();
    void stopsServingACredentialANewLoginReplaced();
    void checksManyPassesAtOnceOverAFewConnections();
    void servesOverTlsOnly();
    void resumesItsTlsSessionWithTheAccountServer();
    void boundsTheMemoryOfIncompleteRequests();
    void keepsPassesBeingServedAtItsBoundOfConnections();
    void refusesToListenOffLoopbackWithoutCertificate_data();
    void refusesToListenOffLoopbackWithoutCertificate();
    void servesABurstOfDevicesWithinTheAccountServersLimit();
    void listsEveryOption();

private:
    // Starts kv_sync_server with the arguments (the account server and the
    // database added); the port it listens on, 0 when it did not come up.
    quint16 startSyncServer(const QStringList &arguments, const QString &accounts = QString());
    // The account server again, with these arguments added.
    void restartAccounts(const QStringList &arguments);
    QString keyOf(qint64 uid, int pid) const { return m_keys.value(qMakePair(uid, pid)); }
    // A request of the device with its own credential.
    QByteArray request(qint64 uid, int pid, const QByteArray &lists = {}) const
    {
        return requestWithKey(uid, pid, keyOf(uid, pid), lists);
    }
    // A request with the credential given (none when it is empty).
    static QByteArray requestWithKey(qint64 uid, int pid, const QString &key, const QByteArray &lists = {})
    {
        QByteArray text = "{\"uid\":" + QByteArray::number(uid) + ",\"pid\":" + QByteArray::number(pid);
        if (!key.isEmpty())
            text += ",\"key\":\"" + key.toLatin1() + '"';
        return text + lists + '}';
    }
    // The account server's answer to a device check of a device and credential.
    QByteArray deviceCheckAnswer(qint64 uid, int pid, const QString &key) const
    {
        const QByteArray ids = "{\"uid\":" + QByteArray::number(uid) + ",\"pid\":" + QByteArray::number(pid)
            + (key.isNull() ? QByteArray() : ",\"key\":\"" + key.toLatin1() + '"') + '}';
        return exchange(QHostAddress::LocalHost, m_accountsPort, "{\"devcheck\":" + ids + '}', false);
    }
    // Its verdict: 1 or 0; -1 without an answer.
    int deviceCheck(qint64 uid, int pid, const QString &key) const
    {
        const QByteArray answer = deviceCheckAnswer(uid, pid, key);
        return answer.isEmpty() ? -1 : QJsonDocument::fromJson(answer).object().value(QStringLiteral("dev")).toInt(-1);
    }

    QTemporaryDir m_dir;
    kv::test::TestCertificates m_certificates;
    qint64 m_user7 = 0;
    qint64 m_user8 = 0;
    QHash<QPair<qint64, int>, QString> m_keys;
    QProcess m_accounts;
    quint16 m_accountsPort = 0;
    QProcess m_sync;
    QString m_listening;
};

void TestSyncServerProgram::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(m_certificates.isValid());
    AccountStore store(m_dir.filePath(QStringLiteral("account.db3")));
    QVERIFY(store.open());
    QVERIFY(store.transaction([&] {
        const std::optional<qint64> seven =
            store.addUser(QStringLiteral("seven@example.com"), digest, QStringLiteral("en"), QStringLiteral("Seven"));
        const std::optional<qint64> eight =
            store.addUser(QStringLiteral("eight@example.com"), digest, QStringLiteral("en"), QStringLiteral("Eight"));
        if (!seven || !eight)
            return false;
        m_user7 = *seven;
        m_user8 = *eight;
        for (const auto &[uid, pid] : { qMakePair(m_user7, 1), qMakePair(m_user7, 2), qMakePair(m_user8, 3) }) {
            if (!store.attachDevice(uid, pid))
                return false;
            m_keys.insert(qMakePair(uid, pid), store.issueDeviceKey(uid, pid));
        }
        return true;
    }));
}

void TestSyncServerProgram::init()
{
    m_accountsPort = kv::test::startAccountStandIn(m_accounts, m_dir.filePath(QStringLiteral("account.db3")));
    QVERIFY(m_accountsPort != 0);
    QFile::remove(m_dir.filePath(QStringLiteral("syncserver.db3")));
}

void TestSyncServerProgram::cleanup()
{
    for (QProcess *process : { &m_sync, &m_accounts }) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
}

quint16 TestSyncServerProgram::startSyncServer(const QStringList &arguments, const QString &accounts)
{
    m_sync.setWorkingDirectory(m_dir.path());
    // The limits lifted, before what the test sets itself.
    QProcessEnvironment environment =
        m_sync.processEnvironment().isEmpty() ? QProcessEnvironment::systemEnvironment() : m_sync.processEnvironment();
    environment.insert(QStringLiteral("KV_SYNC_SERVER_TIMINGS"),
        kv::test::syncServerTimings(environment.value(QStringLiteral("KV_SYNC_SERVER_TIMINGS"))));
    m_sync.setProcessEnvironment(environment);
    const kv::test::Listening listening = kv::test::startStandIn(m_sync,
        QStringLiteral("kv_sync_server"),
        arguments
            + QStringList { QStringLiteral("--accounts"),
                accounts.isEmpty() ? QStringLiteral("127.0.0.1:%1").arg(m_accountsPort) : accounts,
                QStringLiteral("--database"),
                QStringLiteral("syncserver.db3") });
    m_listening = listening.address;
    return listening.port;
}

void TestSyncServerProgram::restartAccounts(const QStringList &arguments)
{
    m_accounts.kill();
    m_accounts.waitForFinished(5000);
    m_accountsPort =
        kv::test::startAccountStandIn(m_accounts, m_dir.filePath(QStringLiteral("account.db3")), arguments);
    QVERIFY(m_accountsPort != 0);
}

void TestSyncServerProgram::servesPassesAndEndsOnAStopSignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT (Ctrl+C)") << int(SIGINT);
}

void TestSyncServerProgram::servesPassesAndEndsOnAStopSignal()
{
    QFETCH(int, signalNumber);
    const quint16 port = startSyncServer(
        { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--address"), QStringLiteral("127.0.0.1") });
    QVERIFY(port != 0);
    QCOMPARE(m_listening, QStringLiteral("127.0.0.1"));
    const QByteArray link = "[\"0123456789abcdef0123456789abcdef\",1,2,\"YQ==\",\"Yg==\",\"Yw==\",\"ZA==\",0]";
    QCOMPARE(exchange(QHostAddress::LocalHost, port, request(m_user7, 1, ",\"lnk\":{\"new\":[" + link + "]}")),
        QByteArray("[]"));
    QCOMPARE(exchange(QHostAddress::LocalHost, port, request(m_user7, 2)), "{\"lnk\":{\"new\":[" + link + "]}}");
    // User 8's device naming user 7 is refused, its own credential or not.
    QCOMPARE(exchange(QHostAddress::LocalHost, port, requestWithKey(m_user7, 3, keyOf(m_user8, 3))), QByteArray());

    // A client that holds its connection open does not keep the server from ending.
    SyncTestClient holder;
    QVERIFY(holder.connectTo(QHostAddress::LocalHost, port));
    holder.send(QByteArray::fromHex("000000ff"));
    ::kill(static_cast<pid_t>(m_sync.processId()), signalNumber);
    QVERIFY(m_sync.waitForFinished(5000));
    QCOMPARE(m_sync.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_sync.exitCode(), 0);
    QVERIFY(holder.awaitClose(2000));
    // The database was closed: its journal is written back into the file.
    const QFileInfo journal(m_dir.filePath(QStringLiteral("syncserver.db3-wal")));
    QVERIFY2(!journal.exists() || journal.size() == 0, qPrintable(QString::number(journal.size())));

    const QFile::Permissions ownerOnlyFile = QFile::ReadOwner | QFile::WriteOwner;
    QCOMPARE(permissions(m_dir.filePath(QStringLiteral("syncserver.db3"))), ownerOnlyFile);
    QCOMPARE(permissions(m_dir.filePath(QStringLiteral("Logs"))), ownerOnlyFile | QFile::ExeOwner);
    const QString logFile = m_dir.filePath(QStringLiteral("Logs/syncserver.log"));
    QCOMPARE(permissions(logFile), ownerOnlyFile);
    QFile log(logFile);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray lines = log.readAll();
    QVERIFY(
        lines.contains(QStringLiteral("uid %1 pid 2: in 0 (dropped 0), out 1, acknowledged").arg(m_user7).toUtf8()));
    QVERIFY(lines.contains(QStringLiteral("refused uid %1 pid 3").arg(m_user7).toUtf8()));
    QVERIFY(!lines.contains("YQ=="));
}

void TestSyncServerProgram::startsAsTheRunScriptStartsIt()
{
    // The synchronisation server takes the account server's port, on 127.0.0.2.
    const quint16 port = startSyncServer({ QStringLiteral("--port"), QString::number(m_accountsPort) });
    QVERIFY(port != 0);
    QCOMPARE(port, m_accountsPort);
    QCOMPARE(m_listening, QStringLiteral("127.0.0.2"));
    const QHostAddress syncHost(QStringLiteral("127.0.0.2"));
    QCOMPARE(exchange(syncHost, port, request(m_user7, 1, ",\"eml\":[\"a@x.test\"]")), QByteArray("[]"));
    QCOMPARE(exchange(syncHost, port, request(m_user7, 2)), QByteArray("{\"eml\":[\"a@x.test\"]}"));
    QCOMPARE(deviceCheck(m_user7, 2, keyOf(m_user7, 2)), 1);
}

void TestSyncServerProgram::servesTheRealSyncClient_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("plain on loopback") << false;
    QTest::newRow("TLS, both servers and the device check") << true;
}

void TestSyncServerProgram::servesTheRealSyncClient()
{
    QFETCH(bool, tls);
    const kv::test::TestCertificates::Pair server = m_certificates.server(QStringLiteral("servers"));
    QVERIFY(!server.certificate.isEmpty());
    const QStringList tlsArguments = {
        QStringLiteral("--tls-cert"), server.certificate, QStringLiteral("--tls-key"), server.key
    };
    QStringList arguments = {
        QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--address"), QStringLiteral("127.0.0.1")
    };
    if (tls) {
        restartAccounts(tlsArguments);
        arguments << tlsArguments << QStringLiteral("--accounts-tls") << QStringLiteral("--accounts-ca")
                  << m_certificates.caFile();
    }
    const quint16 port = startSyncServer(arguments);
    QVERIFY(port != 0);
    const QString caFile = tls ? m_certificates.caFile() : QString();
    // Device 2 brings a channel and an address.
    QCOMPARE(exchange(QHostAddress::LocalHost,
                 port,
                 request(m_user7, 2, ",\"chn\":{\"new\":[\"U3BvcnQ=\"]},\"eml\":[\"a@x.test\"]"),
                 true,
                 caFile),
        QByteArray("{\"chn\":{\"idnew\":[[1,\"U3BvcnQ=\"]]}}"));

    // kv_sync as device 1 of user 7, with the ids kv_tray hands it.
    kv::test::TempInstall install;
    QVERIFY(install.isValid());
    install.addUser(m_user7);
    QVERIFY(install.setDeviceKey(m_user7, keyOf(m_user7, 1)));
    if (tls) {
        install.setSetting(QStringLiteral("network/tls"), QStringLiteral("on"));
        install.setSetting(QStringLiteral("network/caFile"), m_certificates.caFile());
    }
    {
        // A channel of its own that the server has not numbered yet.
        kv::test::SqlConnection database(install.databasePath());
        QCOMPARE(database.exec(QStringLiteral("INSERT INTO channel(name, syncId, sended) VALUES (?, 0, 0)"),
                     { QStringLiteral("Новости") }),
            QString());
    }
    install.setSetting(QStringLiteral("network/syncSrv"), QStringLiteral("127.0.0.1"));
    install.setSetting(QStringLiteral("network/serverPort"), port);
    install.setSetting(QStringLiteral("network/useSync"), true);
    const kv::test::SyncLogTail log(install.filePath(QStringLiteral("sync1.log")));
    QProcess holder;
    holder.setProcessEnvironment(install.environment());
    holder.setWorkingDirectory(install.path());
    holder.start(
        kv::test::buildPath(QStringLiteral("tests/fakes/syncids_holder")), { QStringLiteral("%1 1").arg(m_user7) });
    QVERIFY(holder.waitForStarted(10000));
    QVERIFY(QTest::qWaitFor(
        [&holder] {
            holder.waitForReadyRead(10);
            return holder.canReadLine();
        },
        10000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("ready"));
    QProcessEnvironment env = install.environment();
    env.insert(
        QStringLiteral("KV_SYNC_TIMINGS"), QStringLiteral("checkInterval=300,followUpInterval=100,passLimit=5000"));
    QProcess sync;
    QVERIFY(install.startProgram(sync, kv::test::programPath(QStringLiteral("kv_sync")), env));

    // The first pass numbers kv_sync's channel and brings device 2's channel
    // and address; kv_sync acknowledges and closes, which moves the device on,
    // so the next pass gets nothing.
    const QString delivered = QStringLiteral(
        R"(SyncAll: Depends on channels data from server: {"chn":{"idnew":[[2,"0J3QvtCy0L7RgdGC0Lg="]],"chn":[[1,"U3BvcnQ="]]},"eml":["a@x.test"]})");
    const QString nothing = QStringLiteral("SyncAll: Independent channels data from server: []");
    const bool passed = QTest::qWaitFor(
        [&] {
            return log.holdsInOrder({ delivered, nothing });
        },
        15000);
    for (QProcess *process : { &sync, &holder }) {
        process->terminate();
        if (!process->waitForFinished(5000))
            process->kill();
        process->waitForFinished(5000);
    }
    QVERIFY2(passed, qPrintable(log.text()));
    QVERIFY(log.holdsInOrder(
        { delivered, QStringLiteral(R"(SyncAll: {"ok":null})"), QStringLiteral("SyncParent: close connection") }));
    QVERIFY2(log.indexOf(QStringLiteral("SyncParent: error")) < 0, qPrintable(log.text()));
    QVERIFY2(!log.text().contains(keyOf(m_user7, 1)), "the credential reached kv_sync's log");
    kv::test::SqlConnection database(install.databasePath());
    const QList<QVariantMap> channels =
        database.rows(QStringLiteral("SELECT name, syncId, sended FROM channel ORDER BY syncId"));
    QCOMPARE(channels.size(), 2);
    QCOMPARE(channels.at(0).value(QStringLiteral("name")).toString(), QStringLiteral("Sport"));
    QCOMPARE(channels.at(0).value(QStringLiteral("syncId")).toInt(), 1);
    QCOMPARE(channels.at(1).value(QStringLiteral("name")).toString(), QStringLiteral("Новости"));
    QCOMPARE(channels.at(1).value(QStringLiteral("syncId")).toInt(), 2);
    QCOMPARE(channels.at(1).value(QStringLiteral("sended")).toInt(), 1);
}

void TestSyncServerProgram::answersDeviceChecksForTheUsersDevicesOnly()
{
    const QString key1 = keyOf(m_user7, 1);
    QCOMPARE(deviceCheck(m_user7, 1, key1), 1);
    QCOMPARE(deviceCheck(m_user7, 1, QString()), 0); // no credential
    QCOMPARE(deviceCheck(m_user7, 1, keyOf(m_user7, 2)), 0); // another device's
    QCOMPARE(deviceCheck(m_user7, 3, keyOf(m_user8, 3)), 0); // another user's device
    QCOMPARE(deviceCheck(m_user7, 99, key1), 0);
    const QByteArray answer = exchange(QHostAddress::LocalHost,
        m_accountsPort,
        "{\"devcheck\":{\"uid\":\"" + QByteArray::number(m_user7) + "\",\"pid\":1,\"key\":\"" + key1.toLatin1()
            + "\"}}",
        false);
    QCOMPARE(QJsonDocument::fromJson(answer).object().value(QStringLiteral("dev")), QJsonValue(0));
    // Besides the verdict, only as of which replaced credential it holds.
    QCOMPARE(QJsonDocument::fromJson(deviceCheckAnswer(m_user7, 1, key1)).object().keys(),
        QStringList({ QStringLiteral("at"), QStringLiteral("dev"), QStringLiteral("run") }));
}

void TestSyncServerProgram::passesOnlyWithTheDeviceCredential_data()
{
    QTest::addColumn<QString>("credential"); // "own", "none", "other", "malformed" or "replaced"
    QTest::addColumn<bool>("served");
    QTest::newRow("its own") << QStringLiteral("own") << true;
    QTest::newRow("none") << QStringLiteral("none") << false;
    QTest::newRow("another device's") << QStringLiteral("other") << false;
    QTest::newRow("malformed") << QStringLiteral("malformed") << false;
    QTest::newRow("replaced by a new login") << QStringLiteral("replaced") << false;
}

void TestSyncServerProgram::passesOnlyWithTheDeviceCredential()
{
    QFETCH(QString, credential);
    QFETCH(bool, served);
    const quint16 port = startSyncServer(
        { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--address"), QStringLiteral("127.0.0.1") });
    QVERIFY(port != 0);

    // Device 1 of user 7 passes a link with the credential of the row.
    QString key = keyOf(m_user7, 1);
    if (credential == QLatin1String("none"))
        key.clear();
    else if (credential == QLatin1String("other"))
        key = keyOf(m_user7, 2);
    else if (credential == QLatin1String("malformed"))
        key = key.toUpper();
    QString newKey;
    if (credential == QLatin1String("replaced")) {
        // The device logs in again, as kv_tray does at each start.
        const QByteArray reply = exchange(QHostAddress::LocalHost,
            m_accountsPort,
            "{\"auth\":{\"login\":\"seven@example.com\", \"pass\":\"" + digest.toLatin1() + "\", \"pid\":1}}",
            false);
        newKey = QJsonDocument::fromJson(reply).object().value(QStringLiteral("key")).toString();
        QVERIFY2(newKey.size() == 64 && newKey != key, reply.constData());
    }
    const QByteArray link = "[\"0123456789abcdef0123456789abcdef\",1,2,\"YQ==\",\"Yg==\",\"Yw==\",\"ZA==\",0]";
    const QByteArray passed =
        exchange(QHostAddress::LocalHost, port, requestWithKey(m_user7, 1, key, ",\"lnk\":{\"new\":[" + link + "]}"));
    QCOMPARE(passed, served ? QByteArray("[]") : QByteArray());

    // Device 2 gets the link only when the pass was served: a refused pass stored nothing.
    QCOMPARE(exchange(QHostAddress::LocalHost, port, request(m_user7, 2)),
        served ? "{\"lnk\":{\"new\":[" + link + "]}}" : QByteArray("[]"));
    if (!newKey.isEmpty()) {
        // The new credential serves, so the link goes now.
        QCOMPARE(
            exchange(
                QHostAddress::LocalHost, port, requestWithKey(m_user7, 1, newKey, ",\"lnk\":{\"new\":[" + link + "]}")),
            QByteArray("[]"));
        m_keys.insert(qMakePair(m_user7, 1), newKey);
    }
    m_sync.terminate();
    QVERIFY(m_sync.waitForFinished(5000));
    QFile log(m_dir.filePath(QStringLiteral("Logs/syncserver.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray lines = log.readAll();
    QVERIFY2(!lines.contains(keyOf(m_user7, 1).toLatin1()) && !lines.contains(keyOf(m_user7, 2).toLatin1()),
        "a credential reached the log");
    if (credential == QLatin1String("none"))
        QVERIFY(lines.contains("carries no device credential (a device that logged in before credentials were issued "
                               "must log in again)"));
}

void TestSyncServerProgram::stopsServingACredentialANewLoginReplaced()
{
    const quint16 port = startSyncServer(
        { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--address"), QStringLiteral("127.0.0.1") });
    QVERIFY(port != 0);
    // Device 2's passes are served, its yes kept.
    const QString oldKey = keyOf(m_user7, 2);
    QVERIFY(!exchange(QHostAddress::LocalHost, port, request(m_user7, 2)).isEmpty());
    QVERIFY(!exchange(QHostAddress::LocalHost, port, request(m_user7, 2)).isEmpty());

    // The device logs in again (say its owner lost the laptop it ran on).
    const QByteArray reply = exchange(QHostAddress::LocalHost,
        m_accountsPort,
        "{\"auth\":{\"login\":\"seven@example.com\", \"pass\":\"" + digest.toLatin1() + "\", \"pid\":2}}",
        false);
    QElapsedTimer sinceLogin;
    sinceLogin.start();
    const QString newKey = QJsonDocument::fromJson(reply).object().value(QStringLiteral("key")).toString();
    QVERIFY2(newKey.size() == 64 && newKey != oldKey, reply.constData());
    m_keys.insert(qMakePair(m_user7, 2), newKey);

    // Passes with the old credential, until one is refused.
    qint64 refusedAfter = -1;
    while (refusedAfter < 0 && !sinceLogin.hasExpired(15000)) {
        if (exchange(QHostAddress::LocalHost, port, requestWithKey(m_user7, 2, oldKey)).isEmpty())
            refusedAfter = sinceLogin.elapsed();
        else
            QTest::qWait(50);
    }
    QVERIFY2(refusedAfter >= 0 && refusedAfter < 5000, qPrintable(QString::number(refusedAfter)));
    qInfo("the replaced credential was refused %lld ms after the new login", refusedAfter);
    QVERIFY(!exchange(QHostAddress::LocalHost, port, request(m_user7, 2)).isEmpty());
    QVERIFY(exchange(QHostAddress::LocalHost, port, requestWithKey(m_user7, 2, oldKey)).isEmpty());
}

void TestSyncServerProgram::checksManyPassesAtOnceOverAFewConnections()
{
    // The account server takes two connections from an address: the checks of
    // passes that come at once share them.
    restartAccounts({ QStringLiteral("--connections-per-address"), QStringLiteral("2") });
    QFile::remove(m_dir.filePath(QStringLiteral("Logs/syncserver.log"))); // what the tests before wrote
    const quint16 port = startSyncServer(
        { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--address"), QStringLiteral("127.0.0.1") });
    QVERIFY(port != 0);
    // Two passes of each of three devices, and a third of the first: a
    // device has one pass served at a time and one more waiting its turn,
    // so one of the first device's three is broken off (its device tries
    // again) when all three are open at once, whichever its check came back
    // last; none is refused.
    const QList<QPair<qint64, int>> devices { { m_user7, 1 }, { m_user7, 2 }, { m_user8, 3 }, { m_user7, 1 } };
    const int passes = 7;
    std::vector<std::unique_ptr<SyncTestClient>> clients;
    for (int i = 0; i < passes; ++i) {
        clients.push_back(std::make_unique<SyncTestClient>());
        QVERIFY(clients.back()->connectTo(QHostAddress::LocalHost, port));
    }
    for (int i = 0; i < passes; ++i)
        clients.at(i)->sendFrame(request(devices.at(i < 6 ? i % 3 : 3).first, devices.at(i < 6 ? i % 3 : 3).second));
    // A device's passes are served one after the other, each once the one
    // before is acknowledged, in whichever order their checks come back.
    QSet<int> replied;
    QSet<int> brokenOff;
    QElapsedTimer clock;
    clock.start();
    while (replied.size() + brokenOff.size() < passes && !clock.hasExpired(30000)) {
        for (int i = 0; i < passes; ++i) {
            QByteArray reply;
            if (replied.contains(i) || brokenOff.contains(i))
                continue;
            if (!clients.at(i)->awaitReply(&reply, 5)) {
                if (clients.at(i)->hasEnded()) {
                    QVERIFY2(clients.at(i)->replyBegan(), qPrintable(QStringLiteral("pass %1 was refused").arg(i)));
                    brokenOff.insert(i);
                }
                continue;
            }
            QCOMPARE(reply, QByteArray("[]"));
            clients.at(i)->sendFrame(SyncTestClient::acknowledgement());
            replied.insert(i);
        }
    }
    // (None is broken off when the first device's first pass was over
    // before its third was read, as happens on a quick machine.)
    QVERIFY2(brokenOff.size() <= 1, qPrintable(QStringLiteral("%1 broken off").arg(brokenOff.size())));
    QCOMPARE(replied.size(), passes - brokenOff.size());
    QVERIFY(brokenOff.isEmpty() || QSet<int>({ 0, 3, 6 }).contains(*brokenOff.cbegin()));
    m_sync.terminate();
    QVERIFY(m_sync.waitForFinished(5000));
    QFile log(m_dir.filePath(QStringLiteral("Logs/syncserver.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray lines = log.readAll();
    QVERIFY(!lines.contains("refused"));
    if (!brokenOff.isEmpty())
        QVERIFY2(lines.contains("another pass of the device waits already"), lines.constData());
}

void TestSyncServerProgram::servesOverTlsOnly()
{
    const kv::test::TestCertificates::Pair server = m_certificates.server(QStringLiteral("tls-only"));
    QVERIFY(!server.certificate.isEmpty());
    const QStringList tlsArguments = {
        QStringLiteral("--tls-cert"), server.certificate, QStringLiteral("--tls-key"), server.key
    };
    restartAccounts(tlsArguments);
    const quint16 port = startSyncServer(QStringList { QStringLiteral("--port"),
                                             QStringLiteral("0"),
                                             QStringLiteral("--address"),
                                             QStringLiteral("127.0.0.1"),
                                             QStringLiteral("--accounts-ca"),
                                             m_certificates.caFile(),
                                             QStringLiteral("--accounts-tls") }
        + tlsArguments);
    QVERIFY(port != 0);
    const QString caFile = m_certificates.caFile();
    QCOMPARE(exchange(QHostAddress::LocalHost, port, request(m_user7, 1, ",\"eml\":[\"tls@x.test\"]"), true, caFile),
        QByteArray("[]"));
    // A plain client of either server gets nothing.
    QCOMPARE(exchange(QHostAddress::LocalHost, port, request(m_user7, 2)), QByteArray());
    QCOMPARE(deviceCheck(m_user7, 1, keyOf(m_user7, 1)), -1);
    QCOMPARE(exchange(QHostAddress::LocalHost, port, request(m_user7, 2), true, caFile),
        QByteArray("{\"eml\":[\"tls@x.test\"]}"));

    // A synchronisation server that reaches the account server without TLS
    // is refused by it: every device check fails, and nothing is served.
    m_sync.kill();
    m_sync.waitForFinished(5000);
    QVERIFY(startSyncServer(QStringList { QStringLiteral("--port"),
                                QString::number(port),
                                QStringLiteral("--address"),
                                QStringLiteral("127.0.0.1") }
                + tlsArguments)
        != 0);
    QCOMPARE(exchange(QHostAddress::LocalHost, port, request(m_user7, 2), true, caFile), QByteArray());
}

void TestSyncServerProgram::resumesItsTlsSessionWithTheAccountServer()
{
    // The device check's connections reach the account server through a
    // relay that records what crosses; an idle one is closed after 200 ms.
    const kv::test::TestCertificates::Pair server = m_certificates.server(QStringLiteral("resuming"));
    QVERIFY(!server.certificate.isEmpty());
    restartAccounts({ QStringLiteral("--tls-cert"), server.certificate, QStringLiteral("--tls-key"), server.key });
    kv::test::RoundRobinRelay relay({ m_accountsPort });
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KV_SYNC_SERVER_TIMINGS"), QStringLiteral("accountIdle=200"));
    m_sync.setProcessEnvironment(environment);
    const quint16 port = startSyncServer({ QStringLiteral("--port"),
                                             QStringLiteral("0"),
                                             QStringLiteral("--address"),
                                             QStringLiteral("127.0.0.1"),
                                             QStringLiteral("--accounts-tls"),
                                             QStringLiteral("--accounts-ca"),
                                             m_certificates.caFile() },
        QStringLiteral("127.0.0.1:%1").arg(relay.serverPort()));
    m_sync.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    QVERIFY(port != 0);
    QVERIFY(!exchange(QHostAddress::LocalHost, port, request(m_user7, 1)).isEmpty());
    QTRY_VERIFY(!relay.recorded().isEmpty() && relay.recorded().first().clientClosed);
    // The next check, on a connection of its own, resumes the session.
    QVERIFY(!exchange(QHostAddress::LocalHost, port, request(m_user8, 3)).isEmpty());
    QTRY_VERIFY(relay.recorded().size() >= 2 && !relay.recorded().at(1).fromServer.isEmpty());
    QVERIFY(!kv::test::readTlsHello(relay.recorded().at(0).fromServer).preSharedKey);
    const kv::test::TlsHello second = kv::test::readTlsHello(relay.recorded().at(1).fromServer);
    QVERIFY(second.valid);
    QVERIFY(second.preSharedKey);
}

void TestSyncServerProgram::boundsTheMemoryOfIncompleteRequests()
{
    // 32 MiB for requests not yet complete, at most 3 connections of one address.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The sanitizer's quarantine would keep freed requests resident.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
        env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":quarantine_size_mb=0"));
    m_sync.setProcessEnvironment(env);
    const quint16 port = startSyncServer({ QStringLiteral("--port"),
        QStringLiteral("0"),
        QStringLiteral("--address"),
        QStringLiteral("127.0.0.1"),
        QStringLiteral("--frame-budget"),
        QStringLiteral("32"),
        QStringLiteral("--connections-per-address"),
        QStringLiteral("3") });
    m_sync.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    QVERIFY(port != 0);
    const QString pid = QString::number(m_sync.processId());
    const long before = ProcessMemory::ofProcess(pid).residentKiB;

    // A fourth connection of one address is closed at once.
    {
        std::vector<std::unique_ptr<SyncTestClient>> silent;
        for (int i = 0; i < 4; ++i) {
            silent.push_back(std::make_unique<SyncTestClient>());
            QVERIFY(silent.back()->connectTo(QHostAddress::LocalHost, port, QHostAddress(QStringLiteral("127.0.9.9"))));
        }
        QVERIFY(silent.back()->awaitClose(5000));
        QVERIFY(!silent.front()->awaitClose(200));
    }

    // From twelve addresses, three connections each: every one announces a
    // 16 MiB request and sends 4 MiB of it, 144 MiB in all, of which the
    // budget holds 8 at most.
    const QByteArray head = QByteArray::fromHex("01000000");
    const QByteArray part(4 * 1024 * 1024, 'x');
    std::vector<std::unique_ptr<SyncTestClient>> holders;
    for (int address = 0; address < 12; ++address) {
        for (int i = 0; i < 3; ++i) {
            auto client = std::make_unique<SyncTestClient>();
            QVERIFY(client->connectTo(
                QHostAddress::LocalHost, port, QHostAddress(QStringLiteral("127.0.1.%1").arg(address + 1))));
            client->send(head + part);
            holders.push_back(std::move(client));
        }
    }
    const auto closed = [&holders] {
        return std::count_if(holders.begin(), holders.end(), [](const std::unique_ptr<SyncTestClient> &client) {
            return client->isClosed();
        });
    };
    QTRY_VERIFY_WITH_TIMEOUT(closed() >= 28, 30000);

    // A proper device is still served while they hold on.
    QCOMPARE(
        exchange(QHostAddress::LocalHost, port, request(m_user7, 1, ",\"eml\":[\"kept@x.test\"]")), QByteArray("[]"));
    // Without the budget the server would have held all 144 MiB.
    const long peak = ProcessMemory::ofProcess(pid).peakResidentKiB;
    qInfo("resident %ld KiB before, at most %ld KiB after", before, peak);
    QVERIFY2(peak - before < (32 + 24) * 1024,
        qPrintable(QStringLiteral("resident %1 KiB before, at most %2 KiB after").arg(before).arg(peak)));
    m_sync.terminate();
    QVERIFY(m_sync.waitForFinished(5000));
    QFile log(m_dir.filePath(QStringLiteral("Logs/syncserver.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray lines = log.readAll();
    QVERIFY(lines.contains("hold the memory budget"));
    QVERIFY(lines.contains("more than 3 connections of the address"));
    QTRY_COMPARE(closed(), static_cast<long>(holders.size()));
}

void TestSyncServerProgram::keepsPassesBeingServedAtItsBoundOfConnections()
{
    // Two connections at once, and an account server that takes its device
    // checks and never answers: a pass with a whole request waits there.
    QTcpServer silentAccounts;
    QVERIFY(silentAccounts.listen(QHostAddress::LocalHost));
    const quint16 port = startSyncServer({ QStringLiteral("--port"),
                                             QStringLiteral("0"),
                                             QStringLiteral("--address"),
                                             QStringLiteral("127.0.0.1"),
                                             QStringLiteral("--max-connections"),
                                             QStringLiteral("2") },
        QStringLiteral("127.0.0.1:%1").arg(silentAccounts.serverPort()));
    QVERIFY(port != 0);
    SyncTestClient waiting;
    QVERIFY(waiting.connectTo(QHostAddress::LocalHost, port));
    waiting.sendFrame(request(m_user7, 1));
    QTRY_VERIFY(silentAccounts.hasPendingConnections());
    SyncTestClient silent;
    QVERIFY(silent.connectTo(QHostAddress::LocalHost, port));
    // A new pass of another address: the silent connection of the address
    // holding both makes room for it, not the pass being served.
    SyncTestClient next;
    QVERIFY(next.connectTo(QHostAddress::LocalHost, port, QHostAddress(QStringLiteral("127.0.0.4"))));
    next.sendFrame(request(m_user7, 2));
    QVERIFY(silent.awaitClose(5000));
    QVERIFY(!waiting.isClosed());
    // Both wait for their checks, and their address holds as many as the
    // other's: a third of either is closed at once, and they stay.
    SyncTestClient third;
    QVERIFY(third.connectTo(QHostAddress::LocalHost, port));
    QVERIFY(third.awaitClose(5000));
    QVERIFY(!waiting.isClosed());
    QVERIFY(!next.isClosed());
    m_sync.terminate();
    QVERIFY(m_sync.waitForFinished(5000));
    QFile log(m_dir.filePath(QStringLiteral("Logs/syncserver.log")));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray lines = log.readAll();
    QVERIFY2(lines.contains("closed for a new connection: 2 connections open"), lines.right(2000).constData());
    QVERIFY2(lines.contains("2 connections open, and its client holds as many as any whose connection could be closed"),
        lines.right(2000).constData());
}

void TestSyncServerProgram::refusesToListenOffLoopbackWithoutCertificate_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("address");
    for (const QString &program : { QStringLiteral("kv_sync_server"), QStringLiteral("kv_account_server") }) {
        QTest::addRow("%s, any address", qPrintable(program)) << program << QStringLiteral("0.0.0.0");
        QTest::addRow("%s, any IPv6 address", qPrintable(program)) << program << QStringLiteral("::");
        QTest::addRow("%s, a local network", qPrintable(program)) << program << QStringLiteral("192.168.1.1");
    }
}

void TestSyncServerProgram::refusesToListenOffLoopbackWithoutCertificate()
{
    QFETCH(QString, program);
    QFETCH(QString, address);
    QProcess process;
    process.setWorkingDirectory(m_dir.path());
    QStringList arguments = { QStringLiteral("--address"),
        address,
        QStringLiteral("--port"),
        QStringLiteral("0"),
        QStringLiteral("--database"),
        m_dir.filePath(QStringLiteral("unused.db3")) };
    if (program == QLatin1String("kv_sync_server"))
        arguments << QStringLiteral("--accounts") << QStringLiteral("127.0.0.1:%1").arg(m_accountsPort);
    process.start(kv::test::programPath(program), arguments);
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitCode(), 2);
    const QString error = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(
        error.contains(QStringLiteral("needs --tls-cert and --tls-key")) && error.contains(address), qPrintable(error));
    QVERIFY(process.readAllStandardOutput().isEmpty());
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("unused.db3"))));
}

void TestSyncServerProgram::servesABurstOfDevicesWithinTheAccountServersLimit()
{
    // An account server that takes 4 connections of one address, and twelve
    // devices whose first passes arrive at once: every device check comes from
    // the synchronisation server's one address, so it asks them over at most
    // the two connections it is given, and every device is served.
    restartAccounts({ QStringLiteral("--connections-per-address"), QStringLiteral("4") });
    QList<QPair<int, QString>> devices;
    AccountStore store(m_dir.filePath(QStringLiteral("account.db3")));
    QVERIFY(store.open());
    QVERIFY(store.transaction([&] {
        for (int pid = 10; pid < 22; ++pid) {
            if (!store.attachDevice(m_user8, pid))
                return false;
            devices.append({ pid, store.issueDeviceKey(m_user8, pid) });
        }
        return true;
    }));
    const quint16 port = startSyncServer({ QStringLiteral("--port"),
        QStringLiteral("0"),
        QStringLiteral("--address"),
        QStringLiteral("127.0.0.1"),
        QStringLiteral("--accounts-connections"),
        QStringLiteral("2") });
    QVERIFY(port != 0);

    std::vector<std::unique_ptr<SyncTestClient>> clients;
    for (int i = 0; i < devices.size(); ++i) {
        clients.push_back(std::make_unique<SyncTestClient>());
        QVERIFY(clients.back()->connectTo(QHostAddress::LocalHost, port));
    }
    for (int i = 0; i < devices.size(); ++i)
        clients.at(i)->sendFrame(requestWithKey(m_user8, devices.at(i).first, devices.at(i).second));
    for (int i = 0; i < devices.size(); ++i) {
        QByteArray reply;
        QVERIFY2(clients.at(i)->awaitReply(&reply), qPrintable(QStringLiteral("device %1").arg(devices.at(i).first)));
        QCOMPARE(reply, QByteArray("[]"));
    }
}

void TestSyncServerProgram::listsEveryOption()
{
    QProcess process;
    process.start(kv::test::programPath(QStringLiteral("kv_sync_server")), { QStringLiteral("--help") });
    QVERIFY(process.waitForFinished(5000));
    const QString help = QString::fromUtf8(process.readAllStandardOutput());
    for (const char *option : { "--address",
             "--port",
             "--tls-cert",
             "--tls-key",
             "--frame-budget",
             "--connections-per-address",
             "--database",
             "--accounts",
             "--accounts-tls",
             "--accounts-ca",
             "--accounts-connections",
             "--reply-limit",
             "--hold-back",
             "--keep-days",
             "--quota-rows",
             "--quota-mib" })
        QVERIFY2(help.contains(QLatin1String(option)), option);
}

QTEST_GUILESS_MAIN(TestSyncServerProgram)
#include "tst_syncserverprogram.moc"
