#include <csignal>
#include <memory>

#include <QRandomGenerator>
#include <QtTest>

#include "platform/account/accountstore.h"
#include "tests/support/accountstandin.h"
#include "tests/support/roundrobinrelay.h"
#include "tests/support/sync/syncdevice.h"
#include "tests/support/testpostgres.h"
#include "tests/syncsystem/syncsystem.h"

using kv::test::SqlConnection;
using kv::test::SyncDevice;

namespace {

const QString digest = QStringLiteral("0123456789abcdef0123456789abcdef");

// Each device's own items before its first pass: links (A's half in a
// channel), and A's blocks and favourites.
void populate(SqlConnection &db, const QString &prefix, int links, bool more)
{
    const qint64 page = kv::test::ensurePage(db, kv::test::frontPage());
    qint64 channel = 0;
    if (more) {
        db.exec(QStringLiteral("INSERT INTO channel(name, syncId, sended) VALUES ('Лента', 0, 0)"));
        channel = db.value(QStringLiteral("SELECT id FROM channel")).toLongLong();
        for (int i = 0; i < 4; ++i)
            db.exec(QStringLiteral("INSERT INTO block(pageId, channelId, path, ban, sended) VALUES (?, ?, ?, 0, 0)"),
                { page, channel, QStringLiteral("DIV#s%1").arg(i) });
        for (int i = 0; i < 3; ++i)
            db.exec(QStringLiteral("INSERT INTO favorite(pageId, isFavorite, url, href, title, date, device, sended) "
                                   "VALUES (?, 1, ?, ?, 'Избранное', 1700000000, 0, 0)"),
                { page, QStringLiteral("http://news.example.com/f/%1").arg(i), QStringLiteral("/f/%1").arg(i) });
    }
    db.exec(QStringLiteral("BEGIN"));
    for (int i = 0; i < links; ++i)
        kv::test::insertLink(db, page, prefix + QString::number(i), i % 2 == 0 ? channel : 0);
    db.exec(QStringLiteral("COMMIT"));
}

int unsent(SqlConnection &db)
{
    return db
        .value(QStringLiteral("SELECT (SELECT count(*) FROM link WHERE sendedNew=0) + (SELECT count(*) FROM block "
                              "WHERE sended=0) + (SELECT count(*) FROM favorite WHERE sended=0) + (SELECT count(*) "
                              "FROM page WHERE sended=0) + (SELECT count(*) FROM channel WHERE sended=0)"))
        .toInt();
}

} // namespace

// Two devices of one account through two kv_sync_server processes that share
// one database of the tests' own PostgreSQL server, behind a relay that gives
// each pass to the next process in turn. One process is killed with SIGKILL in
// the middle of a pass, at a moment drawn from a seed (KV_TEST_SEED replays a
// run); the other serves every pass after it.
class TestSyncServerShared : public QObject
{
    Q_OBJECT

private slots:
    void devicesConvergeThroughProcessesThatComeAndGo();
};

void TestSyncServerShared::devicesConvergeThroughProcessesThatComeAndGo()
{
    const quint32 seed = qEnvironmentVariableIsSet("KV_TEST_SEED") ? qEnvironmentVariable("KV_TEST_SEED").toUInt()
                                                                   : QRandomGenerator::global()->generate();
    qInfo("seed %u (KV_TEST_SEED=%u replays this run)", seed, seed);
    QRandomGenerator random(seed);

    kv::test::TestPostgres postgres;
    QVERIFY2(postgres.start(), qPrintable(postgres.errorString()));
    QVERIFY2(postgres.createDatabase(QStringLiteral("shared")), qPrintable(postgres.errorString()));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    qint64 user = 0;
    QString keys[2];
    {
        kv::platform::AccountStore store(dir.filePath(QStringLiteral("account.db3")));
        QVERIFY(store.open());
        QVERIFY(store.transaction([&] {
            user =
                store
                    .addUser(QStringLiteral("seven@example.com"), digest, QStringLiteral("en"), QStringLiteral("Seven"))
                    .value_or(0);
            if (user <= 0 || !store.attachDevice(user, 1) || !store.attachDevice(user, 2))
                return false;
            keys[0] = store.issueDeviceKey(user, 1);
            keys[1] = store.issueDeviceKey(user, 2);
            return true;
        }));
    }
    QProcess accounts;
    const quint16 accountsPort = kv::test::startAccountStandIn(accounts, dir.filePath(QStringLiteral("account.db3")));
    QVERIFY(accountsPort != 0);

    std::vector<std::unique_ptr<QProcess>> servers;
    QList<quint16> ports;
    for (int i = 0; i < 2; ++i) {
        auto process = std::make_unique<QProcess>();
        const QString folder = dir.filePath(QStringLiteral("server%1").arg(i));
        QVERIFY(QDir().mkpath(folder));
        process->setWorkingDirectory(folder);
        process->setProcessEnvironment(postgres.environment());
        const kv::test::Listening listening = kv::test::startSyncServerStandIn(*process,
            accountsPort,
            postgres.url(QStringLiteral("shared")),
            { QStringLiteral("--reply-limit"),
                QStringLiteral("5"),
                QStringLiteral("--hold-back"),
                QStringLiteral("1") });
        QVERIFY(listening.port != 0);
        ports.append(listening.port);
        servers.push_back(std::move(process));
    }
    kv::test::RoundRobinRelay relay(ports);
    QVERIFY(relay.serverPort() != 0);

    // The victim dies when bytes of its n-th relayed exchange pass, toward it
    // (a request being stored) or from it (a reply whose acknowledgement it
    // never reads).
    const int victim = int(random.bounded(2));
    const bool onReply = random.bounded(2) == 1;
    const int killAt = int(random.bounded(2, 10));
    int seen = 0;
    bool killed = false;
    connect(&relay, &kv::test::RoundRobinRelay::relayed, this, [&](int index, bool fromServer) {
        if (killed || index != victim || fromServer != onReply || ++seen < killAt)
            return;
        killed = true;
        ::kill(static_cast<pid_t>(servers.at(victim)->processId()), SIGKILL);
    });

    SyncDevice a(user, 1);
    SyncDevice b(user, 2);
    QVERIFY(a.isValid() && b.isValid());
    QVERIFY(a.setDeviceKey(keys[0]) && b.setDeviceKey(keys[1]));
    populate(a.database(), QStringLiteral("a"), 60, true);
    populate(b.database(), QStringLiteral("b"), 20, false);
    for (SyncDevice *device : { &a, &b }) {
        device->setServer(QStringLiteral("127.0.0.1"), relay.serverPort());
        QVERIFY(device->start());
    }

    const bool converged = SyncDevice::waitFor(
        [&] {
            return killed && b.database().value(QStringLiteral("SELECT count(*) FROM link")).toInt() >= 80
                && a.database().value(QStringLiteral("SELECT count(*) FROM link")).toInt() >= 80
                && unsent(a.database()) == 0 && unsent(b.database()) == 0
                && kv::test::identities(a.database()) == kv::test::identities(b.database());
        },
        120000);
    QVERIFY2(converged,
        qPrintable(QStringLiteral("seed %1, killed %2, links A %3 B %4")
                       .arg(seed)
                       .arg(killed)
                       .arg(a.database().value(QStringLiteral("SELECT count(*) FROM link")).toInt())
                       .arg(b.database().value(QStringLiteral("SELECT count(*) FROM link")).toInt())));
    QTRY_COMPARE(servers.at(victim)->state(), QProcess::NotRunning);
    QCOMPARE(servers.at(victim)->exitStatus(), QProcess::CrashExit);
    QVERIFY(servers.at(1 - victim)->state() == QProcess::Running);
    QVERIFY(relay.connections().at(0) > 0 && relay.connections().at(1) > 0);

    // Nothing twice on either device.
    for (SyncDevice *device : { &a, &b }) {
        SqlConnection &db = device->database();
        QCOMPARE(db.value(QStringLiteral("SELECT count(*) FROM link")).toInt(), 80);
        QCOMPARE(db.value(QStringLiteral("SELECT count(DISTINCT syncHash) FROM link")).toInt(), 80);
        QCOMPARE(db.value(QStringLiteral("SELECT count(*) FROM block")).toInt(), 4);
        QCOMPARE(db.value(QStringLiteral("SELECT count(*) FROM favorite")).toInt(), 3);
        QCOMPARE(db.value(QStringLiteral("SELECT count(*) FROM page")).toInt(), 1);
        QCOMPARE(db.value(QStringLiteral("SELECT count(*) FROM channel")).toInt(), 1);
    }
    a.stop();
    b.stop();
    for (const auto &process : servers) {
        process->kill();
        process->waitForFinished(5000);
    }
    accounts.kill();
    accounts.waitForFinished(5000);
}

QTEST_GUILESS_MAIN(TestSyncServerShared)
#include "tst_syncservershared.moc"
