#include <QDir>
#include <QTest>

#include "common/devicekey.h"
#include "common/log.h"
#include "sync/sync.h"
#include "tests/support/fakeframedserver.h"
#include "tests/support/tempinstall.h"
#include "tests/sync/synctesting.h"

using kv::sync::Sync;
using kv::sync::SyncSteps;
using kv::sync::SyncTimings;
using kv::test::FakeFramedServer;
using kv::test::SyncLogTail;
using Reply = FakeFramedServer::Reply;

namespace {

// A step whose queue cannot be committed the first `failures` times, as when
// another program keeps the database locked past the busy wait.
class UncommittableEmails : public kv::sync::SyncEmail
{
public:
    using SyncEmail::SyncEmail;
    int failures = 1;

    bool commitQueue() override
    {
        if (failures > 0) {
            --failures;
            return false;
        }
        return SyncEmail::commitQueue();
    }
};

} // namespace

// A pass of Sync in this process, with a step standing in where a fault must
// be made to happen.
class TestSyncPass : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void leavesAReplyItCouldNotStoreUnacknowledged();
    void sendsNothingWithoutACredentialAndTakesANewOne();

private:
    kv::test::TempInstall m_install;
};

void TestSyncPass::initTestCase()
{
    QVERIFY(m_install.isValid());
    QVERIFY(QDir::setCurrent(m_install.path()));
    QVERIFY(kv::Log::setVariant(kv::Log::Variant::Sync));
    kv::Log::instance();
    m_install.addUser(12);
    m_install.setDeviceKey(12);
    m_install.setSetting(QStringLiteral("network/useSync"), true);
}

void TestSyncPass::leavesAReplyItCouldNotStoreUnacknowledged()
{
    FakeFramedServer server;
    server.setHandler([](const QByteArray &) {
        return Reply::text(R"({"eml":["c@x.test"]})");
    });
    m_install.setSetting(QStringLiteral("network/syncSrv"), QStringLiteral("127.0.0.1"));
    m_install.setSetting(QStringLiteral("network/serverPort"), server.serverPort());
    const SyncLogTail log;

    SyncTimings timings;
    timings.checkInterval = 200;
    SyncSteps steps;
    steps.emails = std::make_unique<UncommittableEmails>(timings.busyWait);
    Sync sync(QStringLiteral("12"), QStringLiteral("34"), timings, std::move(steps));

    QTRY_VERIFY(server.closedByClient(2));
    // The first reply went unacknowledged on its connection; the same reply,
    // sent again at the next pass, was stored and acknowledged.
    QCOMPARE(server.frameConnections().mid(0, 3), (QList<int> { 1, 2, 2 }));
    QCOMPARE(server.requests().value(2), FakeFramedServer::acknowledgement());
    const QString stored = QStringLiteral(R"(SyncAll: new email from server: ["c@x.test"])");
    QVERIFY2(log.holdsInOrder({ stored,
                 QStringLiteral("SyncAll: not acknowledged"),
                 QStringLiteral("SyncParent: close connection"),
                 QStringLiteral("SyncAll: Is busy: false"),
                 QStringLiteral("SyncAll: needToPlanNextSync: yes"),
                 QStringLiteral("SyncAll: Is busy: true"),
                 stored,
                 QStringLiteral(R"(SyncAll: {"ok":null})"),
                 QStringLiteral("SyncAll: Is busy: false") }),
        qPrintable(log.text()));
    QCOMPARE(log.count(QStringLiteral("SyncAll: not acknowledged")), 1);
}

void TestSyncPass::sendsNothingWithoutACredentialAndTakesANewOne()
{
    // A device that logged in before credentials were issued.
    QVERIFY(QFile::remove(m_install.filePath(kv::DeviceKey::pathForUser(12))));
    FakeFramedServer server;
    server.setHandler([](const QByteArray &) {
        return Reply::text("[]");
    });
    m_install.setSetting(QStringLiteral("network/syncSrv"), QStringLiteral("127.0.0.1"));
    m_install.setSetting(QStringLiteral("network/serverPort"), server.serverPort());
    const SyncLogTail log;

    SyncTimings timings;
    timings.checkInterval = 100;
    Sync sync(QStringLiteral("12"), QStringLiteral("34"), timings);
    const QString missing = QStringLiteral(
        "SyncParent: error: no device credential: log in again in kv_tray (a device that logged in before "
        "credentials were issued gets its own at its next login); nothing sent");
    QTRY_VERIFY(log.count(missing) >= 2);
    QCOMPARE(server.connectionCount(), 0);

    // Its next login brings one, which the next pass sends.
    const QString key = QStringLiteral("fe").repeated(32);
    QVERIFY(m_install.setDeviceKey(12, key));
    QTRY_VERIFY(!server.requests().isEmpty());
    QCOMPARE(server.requests().first(), QStringLiteral(R"({"uid":12,"pid":34,"key":"%1"})").arg(key).toLatin1());
    QVERIFY(m_install.setDeviceKey(12));
}

QTEST_GUILESS_MAIN(TestSyncPass)
#include "tst_syncpass.moc"
