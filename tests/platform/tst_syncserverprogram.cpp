#include <csignal>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "platform/account/accountstore.h"
#include "tests/platform/syncservertesting.h"
#include "tests/support/accountstandin.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/sync/synctesting.h"

using kv::platform::AccountStore;
using kv::test::SyncTestClient;

namespace {

const QString digest = QStringLiteral("0123456789abcdef0123456789abcdef");

// The reply to one request on a connection of its own, acknowledged; empty
// when the server closed the connection instead.
QByteArray exchange(const QHostAddress &address, quint16 port, const QByteArray &request, bool acknowledge = true)
{
    SyncTestClient client;
    if (!client.connectTo(address, port))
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
// 8 (in their store, whatever ids it gave them) have devices 1, 2 and 3.
class TestSyncServerProgram : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void servesPassesAndEndsOnTerm();
    void startsAsTheRunScriptStartsIt();
    void servesTheRealSyncClient();
    void answersDeviceChecksForTheUsersDevicesOnly();
    void refusesAddressesOutsideLoopback_data();
    void refusesAddressesOutsideLoopback();
    void listsEveryOption();

private:
    // Starts kv_sync_server with the arguments (the account server and the
    // database added); the port it listens on, 0 when it did not come up.
    quint16 startSyncServer(const QStringList &arguments);
    QByteArray request(qint64 uid, int pid, const QByteArray &lists = {}) const
    {
        return "{\"uid\":" + QByteArray::number(uid) + ",\"pid\":" + QByteArray::number(pid) + lists + '}';
    }

    QTemporaryDir m_dir;
    qint64 m_user7 = 0;
    qint64 m_user8 = 0;
    QProcess m_accounts;
    quint16 m_accountsPort = 0;
    QProcess m_sync;
    QString m_listening;
};

void TestSyncServerProgram::initTestCase()
{
    QVERIFY(m_dir.isValid());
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
        return store.attachDevice(m_user7, 1) && store.attachDevice(m_user7, 2) && store.attachDevice(m_user8, 3);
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

quint16 TestSyncServerProgram::startSyncServer(const QStringList &arguments)
{
    m_sync.setWorkingDirectory(m_dir.path());
    const kv::test::Listening listening = kv::test::startStandIn(m_sync,
        QStringLiteral("kv_sync_server"),
        arguments
            + QStringList { QStringLiteral("--accounts"),
                QStringLiteral("127.0.0.1:%1").arg(m_accountsPort),
                QStringLiteral("--database"),
                QStringLiteral("syncserver.db3") });
    m_listening = listening.address;
    return listening.port;
}

void TestSyncServerProgram::servesPassesAndEndsOnTerm()
{
    const quint16 port = startSyncServer(
        { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--address"), QStringLiteral("127.0.0.1") });
    QVERIFY(port != 0);
    QCOMPARE(m_listening, QStringLiteral("127.0.0.1"));
    const QByteArray link = "[\"0123456789abcdef0123456789abcdef\",1,2,\"YQ==\",\"Yg==\",\"Yw==\",\"ZA==\",0]";
    QCOMPARE(exchange(QHostAddress::LocalHost, port, request(m_user7, 1, ",\"lnk\":{\"new\":[" + link + "]}")),
        QByteArray("[]"));
    QCOMPARE(exchange(QHostAddress::LocalHost, port, request(m_user7, 2)), "{\"lnk\":{\"new\":[" + link + "]}}");
    // User 8's device naming user 7 is refused.
    QCOMPARE(exchange(QHostAddress::LocalHost, port, request(m_user7, 3)), QByteArray());

    // A client that holds its connection open does not keep the server from ending.
    SyncTestClient holder;
    QVERIFY(holder.connectTo(QHostAddress::LocalHost, port));
    holder.send(QByteArray::fromHex("000000ff"));
    ::kill(static_cast<pid_t>(m_sync.processId()), SIGTERM);
    QVERIFY(m_sync.waitForFinished(5000));
    QCOMPARE(m_sync.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_sync.exitCode(), 0);
    QVERIFY(holder.awaitClose(2000));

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
    QCOMPARE(exchange(QHostAddress::LocalHost,
                 port,
                 "{\"devcheck\":{\"uid\":" + QByteArray::number(m_user7) + ",\"pid\":2}}",
                 false),
        QByteArray("{\"dev\":1}"));
}

void TestSyncServerProgram::servesTheRealSyncClient()
{
    const quint16 port = startSyncServer(
        { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--address"), QStringLiteral("127.0.0.1") });
    QVERIFY(port != 0);
    // Device 2 brings a channel and an address.
    QCOMPARE(exchange(QHostAddress::LocalHost,
                 port,
                 request(m_user7, 2, ",\"chn\":{\"new\":[\"U3BvcnQ=\"]},\"eml\":[\"a@x.test\"]")),
        QByteArray("{\"chn\":{\"idnew\":[[1,\"U3BvcnQ=\"]]}}"));

    // kv_sync as device 1 of user 7, with the ids kv_tray hands it.
    kv::test::TempInstall install;
    QVERIFY(install.isValid());
    install.addUser(m_user7);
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
    holder.start(QStringLiteral(KV_BUILD_DIR "/tests/fakes/syncids_holder"), { QStringLiteral("%1 1").arg(m_user7) });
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
    const auto check = [this](const QByteArray &ids) {
        return exchange(QHostAddress::LocalHost, m_accountsPort, "{\"devcheck\":" + ids + '}', false);
    };
    const QByteArray seven = QByteArray::number(m_user7);
    QCOMPARE(check("{\"uid\":" + seven + ",\"pid\":1}"), QByteArray("{\"dev\":1}"));
    QCOMPARE(check("{\"uid\":" + seven + ",\"pid\":3}"), QByteArray("{\"dev\":0}"));
    QCOMPARE(check("{\"uid\":" + seven + ",\"pid\":99}"), QByteArray("{\"dev\":0}"));
    QCOMPARE(check("{\"uid\":\"" + seven + "\",\"pid\":1}"), QByteArray("{\"dev\":0}"));
}

void TestSyncServerProgram::refusesAddressesOutsideLoopback_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("any") << "0.0.0.0";
    QTest::newRow("local network") << "192.168.1.1";
}

void TestSyncServerProgram::refusesAddressesOutsideLoopback()
{
    QFETCH(QString, address);
    QProcess process;
    process.setWorkingDirectory(m_dir.path());
    process.start(kv::test::programPath(QStringLiteral("kv_sync_server")),
        { QStringLiteral("--address"),
            address,
            QStringLiteral("--port"),
            QStringLiteral("0"),
            QStringLiteral("--accounts"),
            QStringLiteral("127.0.0.1:%1").arg(m_accountsPort) });
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitCode(), 2);
    const QString error = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(error.contains(QStringLiteral("127.0.0.0/8")) && error.contains(address), qPrintable(error));
    QVERIFY(process.readAllStandardOutput().isEmpty());
}

void TestSyncServerProgram::listsEveryOption()
{
    QProcess process;
    process.start(kv::test::programPath(QStringLiteral("kv_sync_server")), { QStringLiteral("--help") });
    QVERIFY(process.waitForFinished(5000));
    const QString help = QString::fromUtf8(process.readAllStandardOutput());
    for (const char *option :
        { "--address", "--port", "--database", "--accounts", "--reply-limit", "--hold-back", "--keep-days" })
        QVERIFY2(help.contains(QLatin1String(option)), option);
}

QTEST_GUILESS_MAIN(TestSyncServerProgram)
#include "tst_syncserverprogram.moc"
