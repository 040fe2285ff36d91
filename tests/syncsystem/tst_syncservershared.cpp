#include <memory>

#include <QTest>

#include "platform/account/accountstore.h"
#include "tests/support/accountstandin.h"
#include "tests/support/roundrobinrelay.h"
#include "tests/support/sync/syncdevice.h"
#include "tests/support/sync/syncservers.h"
#include "tests/support/testpostgres.h"
#include "tests/syncsystem/syncsystem.h"

using kv::test::SyncDevice;

namespace {

// Passed to addUser as the new user's digest, next to the address, language and display name.
const QString digest = QStringLiteral("0123456789abcdef0123456789abcdef");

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
    // Declared before the relay, so it is destroyed after it: the relay's lambda, which holds it
    // by reference, can never reach a destroyed object.
    kv::test::SeededKill kill;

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
        // If addUser returns no value, value_or(0) turns that into 0, and the lambda returns false
        // without issuing keys; the transaction's result then fails the check.
        QVERIFY(store.transaction([&] {
            user =
                store
                    .addUser(QStringLiteral("seven@example.com"), digest, QStringLiteral("en"), QStringLiteral("Seven"))
                    .value_or(0);
            if (user <= 0 || !store.attachDevice(user, 1) || !store.attachDevice(user, 2))
                return false;
            // Device 1's key goes to A and device 2's key to B later on, matching the device
            // numbers given to SyncDevice.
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
        // Each process gets its own working folder under the temporary directory, while both are
        // given the same database URL.
        const QString folder = dir.filePath(QStringLiteral("server%1").arg(i));
        QVERIFY(QDir().mkpath(folder));
        process->setWorkingDirectory(folder);
        QProcessEnvironment environment = postgres.environment();
        environment.insert(QStringLiteral("KV_SYNC_SERVER_TIMINGS"), kv::test::syncServerTimings());
        process->setProcessEnvironment(environment);
        // Both processes get a reply limit of 5 and a hold-back of 1, so a pass spans several
        // replies, and a kill is likely to land inside one.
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
    // The relay hands each new pass to the next port in turn, so both processes serve the same
    // account.
    kv::test::RoundRobinRelay relay(ports);
    QVERIFY(relay.serverPort() != 0);

    connect(&relay, &kv::test::RoundRobinRelay::relayed, this, [&](int index, bool fromServer) {
        // Called on every relayed chunk: it gets the index of the process that carried it, the
        // direction, and the pid of the process SeededKill chose as victim.
        kill.relayed(index, fromServer, servers.at(kill.victim())->processId());
    });

    SyncDevice a(user, 1);
    SyncDevice b(user, 2);
    QVERIFY(a.isValid() && b.isValid());
    QVERIFY(a.setDeviceKey(keys[0]) && b.setDeviceKey(keys[1]));
    // A gets 60 items and B gets 20, which gives the 80 that convergedWith and verifyHeldOnce
    // expect on each side.
    kv::test::populateForSharing(a.database(), QStringLiteral("a"), 60, true);
    kv::test::populateForSharing(b.database(), QStringLiteral("b"), 20, false);
    for (SyncDevice *device : { &a, &b }) {
        // Both devices know only the relay's port, never a server's own.
        device->setServer(QStringLiteral("127.0.0.1"), relay.serverPort());
        QVERIFY(device->start());
    }

    // Convergence alone is not enough: the wait also requires that the kill has happened, so the
    // test always covers a pass cut short. It gives up after 120 s.
    const bool converged = SyncDevice::waitFor(
        [&] {
            return kill.hasKilled() && kv::test::convergedWith(a, b, 80);
        },
        120000);
    QVERIFY2(converged,
        qPrintable(QStringLiteral("seed %1, killed %2, links A %3 B %4")
                       .arg(kill.seed())
                       .arg(kill.hasKilled())
                       .arg(a.database().value(QStringLiteral("SELECT count(*) FROM link")).toInt())
                       .arg(b.database().value(QStringLiteral("SELECT count(*) FROM link")).toInt())));
    // QTRY_COMPARE polls until the victim is gone; a process ended by SIGKILL is reported as
    // CrashExit.
    QTRY_COMPARE(servers.at(kill.victim())->state(), QProcess::NotRunning);
    QCOMPARE(servers.at(kill.victim())->exitStatus(), QProcess::CrashExit);
    // With two servers, 1 - victim is the survivor, which must have carried every pass since the
    // kill.
    QVERIFY(servers.at(1 - kill.victim())->state() == QProcess::Running);
    // Each process accepted at least one connection, so the round robin really sent passes to
    // both.
    QVERIFY(relay.connections().at(0) > 0 && relay.connections().at(1) > 0);

    // Nothing twice on either device.
    kv::test::verifyHeldOnce(a, 80);
    kv::test::verifyHeldOnce(b, 80);
    if (QTest::currentTestFailed())
        return;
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
