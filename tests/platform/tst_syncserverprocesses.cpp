#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "common/framedmessage.h"
#include "platform/account/accountstore.h"
#include "tests/platform/syncusage.h"
#include "tests/support/accountstandin.h"
#include "tests/support/sync/syncservers.h"
#include "tests/support/tempinstall.h"
#include "tests/support/testpostgres.h"

using kv::platform::AccountStore;
using kv::test::TestPostgres;

namespace {

const QString digest = QStringLiteral("0123456789abcdef0123456789abcdef");

QString hashOf(int n)
{
    return QStringLiteral("%1").arg(n, 32, 16, QLatin1Char('0'));
}

QByteArray b64(const QString &text)
{
    return '"' + text.toUtf8().toBase64() + '"';
}

// A link item as a device sends it.
QByteArray link(int n)
{
    return "[\"" + hashOf(n).toLatin1() + "\",1,1700000000," + b64(QStringLiteral("http://example.com/a%1").arg(n))
        + ',' + b64(QStringLiteral("Title %1").arg(n)) + ',' + b64(QStringLiteral("http://example.com/news")) + ','
        + b64(QStringLiteral("/a%1").arg(n)) + ",0]";
}

// A favourite item as a device sends it.
QByteArray favorite(int n)
{
    return "[\"" + hashOf(n).toLatin1() + "\",1700000000," + b64(QStringLiteral("http://example.com/f%1").arg(n)) + ','
        + b64(QStringLiteral("Favourite %1").arg(n)) + ",\"bnVsbA==\"," + b64(QStringLiteral("/f%1").arg(n)) + ']';
}

// One device passing again and again from a thread of its own, each pass to
// the next server process in turn (a pass that finds its process gone or
// gets no reply goes on to the next one, as a device would on its next
// pass). Each pass sends the device's next new links (and a new favourite,
// when it adds favourites); links of a pass that got no reply are sent again
// with the next.
struct DeviceRun
{
    DeviceRun(qint64 uid_, int pid_, const QString &key_, int linksPerPass_)
        : uid(uid_)
        , pid(pid_)
        , key(key_)
        , linksPerPass(linksPerPass_)
    { }

    qint64 uid;
    int pid;
    QString key; // the device's credential
    int linksPerPass;
    int passes = 0; // passes that got a reply
    QHash<QString, int> received; // link hash: how many replies carried it
    QSet<QString> sent;
    int failed = 0; // passes without a reply
    bool more = false; // the last reply said more was waiting
    bool addsFavorites = false;
    int full = 0; // replies that said the account was full

    // One pass to the port: false when it got no reply.
    bool pass(quint16 port, const QByteArrayList &links)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(5000))
            return false;
        QByteArray request = "{\"uid\":" + QByteArray::number(uid) + ",\"pid\":" + QByteArray::number(pid)
            + ",\"key\":\"" + key.toLatin1() + '"';
        if (!links.isEmpty())
            request += ",\"lnk\":{\"new\":[" + links.join(',') + "]}";
        if (addsFavorites && !links.isEmpty())
            request += ",\"fav\":{\"new\":[" + favorite(pid * 100000 + passes) + "]}";
        request += '}';
        socket.write(kv::FramedMessage::encode(request));
        kv::FrameReader reader;
        while (reader.readFrom(&socket) == kv::FrameReader::Incomplete) {
            if (socket.state() != QAbstractSocket::ConnectedState || !socket.waitForReadyRead(10000)) {
                if (reader.readFrom(&socket) == kv::FrameReader::Complete)
                    break;
                return false;
            }
        }
        if (reader.status() != kv::FrameReader::Complete)
            return false;
        const QByteArray reply = reader.takeMessage();
        // The reply counts once it is acknowledged, as a device applies it.
        socket.write(kv::FramedMessage::encode(QByteArrayLiteral("{\"ok\":null}")));
        socket.flush();
        socket.waitForBytesWritten(5000);
        socket.disconnectFromHost();
        if (socket.state() != QAbstractSocket::UnconnectedState)
            socket.waitForDisconnected(5000);
        const QJsonObject object = QJsonDocument::fromJson(reply).object();
        for (const QJsonValue &item :
            object.value(QStringLiteral("lnk")).toObject().value(QStringLiteral("new")).toArray())
            ++received[item.toArray().at(0).toString()];
        more = object.contains(QStringLiteral("get_me_more"));
        full += object.contains(QStringLiteral("full")) ? 1 : 0;
        return true;
    }

    // `count` passes with new links; `next` picks the port of each attempt.
    void run(int count, const std::function<quint16()> &next, std::atomic<int> *done)
    {
        int n = 0;
        for (int i = 0; i < count; ++i) {
            QByteArrayList links;
            QStringList hashes;
            for (int k = 0; k < linksPerPass; ++k, ++n) {
                const int number = pid * 100000 + n;
                links.append(link(number));
                hashes.append(hashOf(number));
            }
            int attempts = 0;
            while (!pass(next(), links)) {
                ++failed;
                if (++attempts > 20)
                    return;
            }
            for (const QString &hash : qAsConst(hashes))
                sent.insert(hash);
            ++passes;
            ++*done;
        }
    }
};

} // namespace

// Several real kv_sync_server processes on one database of the tests' own
// PostgreSQL server, beside the real kv_account_server whose user 7 has
// devices 1, 2 and 3 and user 8 device 4.
class TestSyncServerProcesses : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void devicesConvergeWhicheverProcessServesThem();
    void countsAnAccountWhoseDevicesPassAtOnce();
    void processesCanBeKilledAndAddedWhileDevicesPass();
    void servesOnAfterTheDatabaseRestarted();
    void refusesUnfitDatabaseAddresses_data();
    void refusesUnfitDatabaseAddresses();

private:
    // Starts one more server process on the current database, with these
    // options besides; its port, 0 when it did not come up.
    quint16 startServer(const QStringList &options = {});
    std::function<quint16()> roundRobin();
    // Passes of every device, one after the other, until no reply carries
    // anything more.
    void drain(const QVector<DeviceRun *> &devices);
    void checkConverged(const QVector<DeviceRun *> &devices, bool exactlyOnce);
    // Each user's row counts what the user keeps.
    void checkCounted();

    TestPostgres m_postgres;
    QTemporaryDir m_dir;
    qint64 m_user7 = 0;
    qint64 m_user8 = 0;
    QHash<int, QString> m_keys; // by device
    QProcess m_accounts;
    quint16 m_accountsPort = 0;
    int m_databases = 0;
    QString m_database;
    std::vector<std::unique_ptr<QProcess>> m_servers;
    QVector<quint16> m_ports;
    std::atomic<unsigned> m_turn { 0 };
};

void TestSyncServerProcesses::initTestCase()
{
    QVERIFY2(m_postgres.start(), qPrintable(m_postgres.errorString()));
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
        for (const auto &[uid, pid] :
            { qMakePair(m_user7, 1), qMakePair(m_user7, 2), qMakePair(m_user7, 3), qMakePair(m_user8, 4) }) {
            if (!store.attachDevice(uid, pid))
                return false;
            m_keys.insert(pid, store.issueDeviceKey(uid, pid));
        }
        return true;
    }));
    m_accountsPort = kv::test::startAccountStandIn(m_accounts, m_dir.filePath(QStringLiteral("account.db3")));
    QVERIFY(m_accountsPort != 0);
}

void TestSyncServerProcesses::init()
{
    const QString name = QStringLiteral("shared%1").arg(++m_databases);
    QVERIFY2(m_postgres.createDatabase(name), qPrintable(m_postgres.errorString()));
    m_database = m_postgres.url(name);
}

void TestSyncServerProcesses::cleanup()
{
    for (const auto &process : m_servers) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
    m_servers.clear();
    m_ports.clear();
}

quint16 TestSyncServerProcesses::startServer(const QStringList &options)
{
    auto process = std::make_unique<QProcess>();
    const QString folder = m_dir.filePath(QStringLiteral("server%1").arg(m_servers.size()));
    QDir().mkpath(folder);
    process->setWorkingDirectory(folder);
    QProcessEnvironment environment = m_postgres.environment();
    environment.insert(QStringLiteral("KV_SYNC_SERVER_TIMINGS"), kv::test::syncServerTimings());
    process->setProcessEnvironment(environment);
    // A small reply limit: most replies are split, so cursors matter.
    const kv::test::Listening listening = kv::test::startSyncServerStandIn(*process,
        m_accountsPort,
        m_database,
        QStringList { QStringLiteral("--reply-limit"), QStringLiteral("7") } + options);
    m_servers.push_back(std::move(process));
    m_ports.append(listening.port);
    return listening.port;
}

std::function<quint16()> TestSyncServerProcesses::roundRobin()
{
    // Called from the devices' threads: the ports do not change while they
    // run (a killed process just refuses connections).
    return [this] {
        const unsigned turn = m_turn++;
        return m_ports.at(int(turn % unsigned(m_ports.size())));
    };
}

void TestSyncServerProcesses::drain(const QVector<DeviceRun *> &devices)
{
    const auto next = roundRobin();
    for (int round = 0; round < 100; ++round) {
        bool quiet = true;
        for (DeviceRun *device : devices) {
            const int before = device->received.size();
            if (!device->pass(next(), {})) {
                quiet = false;
                continue;
            }
            quiet = quiet && !device->more && device->received.size() == before;
        }
        if (quiet)
            return;
    }
    QFAIL("the devices never ran out of changes");
}

void TestSyncServerProcesses::checkConverged(const QVector<DeviceRun *> &devices, bool exactlyOnce)
{
    for (const DeviceRun *device : devices) {
        QSet<QString> expected;
        for (const DeviceRun *other : devices) {
            if (other != device && other->uid == device->uid)
                expected += other->sent;
        }
        const QList<QString> keys = device->received.keys();
        const QSet<QString> got(keys.cbegin(), keys.cend());
        QCOMPARE(got.size(), expected.size());
        QCOMPARE(got, expected);
        if (exactlyOnce) {
            for (auto it = device->received.cbegin(); it != device->received.cend(); ++it)
                QVERIFY2(it.value() == 1,
                    qPrintable(
                        QStringLiteral("device %1 got %2 %3 times").arg(device->pid).arg(it.key()).arg(it.value())));
        }
    }
}

void TestSyncServerProcesses::checkCounted()
{
    const kv::test::SqlConnection store(m_postgres, QUrl(m_database).path().mid(1));
    const QString miscounted = kv::test::usageMiscounted(store);
    QVERIFY2(miscounted.isEmpty(), qPrintable(miscounted));
}

void TestSyncServerProcesses::devicesConvergeWhicheverProcessServesThem()
{
    for (int i = 0; i < 3; ++i)
        QVERIFY(startServer() != 0);

    // Three devices of one user pass at once, each pass to the next process:
    // the user's requests meet in the database all the time.
    DeviceRun a(m_user7, 1, m_keys.value(1), 4);
    DeviceRun b(m_user7, 2, m_keys.value(2), 4);
    DeviceRun c(m_user7, 3, m_keys.value(3), 4);
    DeviceRun d(m_user8, 4, m_keys.value(4), 2);
    std::atomic<int> done { 0 };
    {
        std::vector<std::thread> threads;
        for (DeviceRun *device : { &a, &b, &c, &d })
            threads.emplace_back([this, device, &done] {
                device->run(25, roundRobin(), &done);
            });
        for (std::thread &thread : threads)
            thread.join();
    }
    for (const DeviceRun *device : { &a, &b, &c, &d }) {
        QCOMPARE(device->passes, 25);
        QCOMPARE(device->failed, 0);
    }
    drain({ &a, &b, &c, &d });
    // Every link of the user's other devices once, none of its own, none of
    // another user's.
    checkConverged({ &a, &b, &c, &d }, true);
    QCOMPARE(a.received.size(), 200);
    QCOMPARE(d.received.size(), 0);
    checkCounted();
}

// Three devices of one account pass at once, each pass to the next process,
// while their account reaches its quota: the account's count stays what it
// keeps, the quota holds but for the one pass that crossed it, and another
// account is not held back.
void TestSyncServerProcesses::countsAnAccountWhoseDevicesPassAtOnce()
{
    constexpr int quotaRows = 150;
    for (int i = 0; i < 3; ++i)
        QVERIFY(startServer({ QStringLiteral("--quota-rows"), QString::number(quotaRows) }) != 0);
    // Each pass of user 7 adds 5 rows: 75 passes would add 375.
    DeviceRun a(m_user7, 1, m_keys.value(1), 4);
    DeviceRun b(m_user7, 2, m_keys.value(2), 4);
    DeviceRun c(m_user7, 3, m_keys.value(3), 4);
    DeviceRun d(m_user8, 4, m_keys.value(4), 2);
    for (DeviceRun *device : { &a, &b, &c, &d })
        device->addsFavorites = true;
    std::atomic<int> done { 0 };
    {
        std::vector<std::thread> threads;
        for (DeviceRun *device : { &a, &b, &c, &d })
            threads.emplace_back([this, device, &done] {
                device->run(25, roundRobin(), &done);
            });
        for (std::thread &thread : threads)
            thread.join();
    }
    for (const DeviceRun *device : { &a, &b, &c, &d })
        QCOMPARE(device->passes, 25);
    drain({ &a, &b, &c, &d });

    checkCounted();
    const kv::test::SqlConnection store(m_postgres, QUrl(m_database).path().mid(1));
    const kv::test::KeptUsage kept = kv::test::keptUsage(store).value(int(m_user7));
    QVERIFY2(kept.rows >= quotaRows && kept.rows < quotaRows + 5, qPrintable(QString::number(kept.rows)));
    QVERIFY(a.full + b.full + c.full > 0);
    QCOMPARE(d.full, 0);
    QCOMPARE(kv::test::keptUsage(store).value(int(m_user8)).rows, 25 * 3);
}

void TestSyncServerProcesses::processesCanBeKilledAndAddedWhileDevicesPass()
{
    for (int i = 0; i < 3; ++i)
        QVERIFY(startServer() != 0);
    const quint32 seed = QRandomGenerator::global()->generate();
    qInfo("seed %u", seed);
    QRandomGenerator random(seed);
    const int killAt = random.bounded(5, 40);
    const int victim = random.bounded(3);

    DeviceRun a(m_user7, 1, m_keys.value(1), 3);
    DeviceRun b(m_user7, 2, m_keys.value(2), 3);
    std::atomic<int> done { 0 };
    std::vector<std::thread> threads;
    for (DeviceRun *device : { &a, &b })
        threads.emplace_back([this, device, &done] {
            device->run(30, roundRobin(), &done);
        });
    // One process ends with SIGKILL mid-run, whatever it is doing; the
    // devices' next passes go to the others, and a new process joins.
    const bool reached = QTest::qWaitFor(
        [&done, killAt] {
            return done >= killAt;
        },
        60000);
    ::kill(static_cast<pid_t>(m_servers.at(victim)->processId()), SIGKILL);
    m_servers.at(victim)->waitForFinished(5000);
    for (std::thread &thread : threads)
        thread.join();
    QVERIFY(reached);
    QCOMPARE(a.passes, 30);
    QCOMPARE(b.passes, 30);

    const quint16 added = startServer();
    QVERIFY(added != 0);
    m_ports[victim] = added;
    m_ports.removeLast();
    drain({ &a, &b });
    // Nothing a device sent is lost. A reply whose acknowledgement died with
    // its process comes again, as it must, since the cursor never moved.
    checkConverged({ &a, &b }, false);
    checkCounted();
}

void TestSyncServerProcesses::servesOnAfterTheDatabaseRestarted()
{
    const quint16 port = startServer();
    QVERIFY(port != 0);
    DeviceRun a(m_user7, 1, m_keys.value(1), 3);
    DeviceRun b(m_user7, 2, m_keys.value(2), 0);
    std::atomic<int> done { 0 };
    a.run(
        1,
        [port] {
            return port;
        },
        &done);
    QCOMPARE(a.passes, 1);

    // The server process keeps running; its connection to the database
    // breaks, and the next pass finds it opened again.
    QVERIFY(m_postgres.stop());
    QVERIFY2(m_postgres.start(), qPrintable(m_postgres.errorString()));
    QVERIFY(b.pass(port, {}));
    QCOMPARE(b.received.size(), 3);
    QVERIFY(a.pass(port, {}));
    QVERIFY(m_servers.front()->state() == QProcess::Running);
}

void TestSyncServerProcesses::refusesUnfitDatabaseAddresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("message");
    QTest::newRow("password in the address")
        << QStringLiteral("postgresql://%1:secret-word@127.0.0.1:%2/shared1") << QStringLiteral("PGPASSWORD");
    QTest::newRow("no database") << QStringLiteral("postgresql://%1@127.0.0.1:%2/")
                                 << QStringLiteral("not a PostgreSQL address");
    QTest::newRow("unknown option") << QStringLiteral("postgresql://%1@127.0.0.1:%2/shared1?options=-c%20x")
                                    << QStringLiteral("unknown or malformed option");
    QTest::newRow("no such database") << QStringLiteral("postgresql://%1@127.0.0.1:%2/missing")
                                      << QStringLiteral("missing");
}

void TestSyncServerProcesses::refusesUnfitDatabaseAddresses()
{
    QFETCH(QString, address);
    QFETCH(QString, message);
    QProcess process;
    process.setWorkingDirectory(m_dir.path());
    process.setProcessEnvironment(m_postgres.environment());
    process.start(kv::test::programPath(QStringLiteral("kv_sync_server")),
        { QStringLiteral("--address"),
            QStringLiteral("127.0.0.1"),
            QStringLiteral("--port"),
            QStringLiteral("0"),
            QStringLiteral("--accounts"),
            QStringLiteral("127.0.0.1:%1").arg(m_accountsPort),
            QStringLiteral("--database"),
            address.arg(m_postgres.user()).arg(m_postgres.port()) });
    QVERIFY(process.waitForFinished(20000));
    const QString printed = QString::fromLocal8Bit(process.readAllStandardError() + process.readAllStandardOutput());
    QCOMPARE(process.exitCode(), 1);
    QVERIFY2(printed.contains(message), qPrintable(printed));
    QVERIFY2(!printed.contains(QStringLiteral("secret-word")), qPrintable(printed));
    QVERIFY(!printed.contains(QStringLiteral("listening")));
}

QTEST_GUILESS_MAIN(TestSyncServerProcesses)
#include "tst_syncserverprocesses.moc"
