#include <QDir>
#include <QtTest>

#include "tests/support/desktop/traysession.h"
#include "tests/support/desktop/virtualdesktop.h"
#include "tests/support/fakeframedserver.h"
#include "tests/support/testcertificates.h"
#include "tests/support/testnetwork.h"
#include "tests/support/windowtesting.h"

using kv::test::FakeFramedServer;
using kv::test::TraySession;
using kv::test::VirtualDesktop;

namespace {

// The file's last `tail` bytes (all of it for -1), empty when it cannot be read.
QString readLog(const QString &path, int tail = 900)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QByteArray bytes = file.readAll();
    return QString::fromLocal8Bit(tail < 0 ? bytes : bytes.right(tail));
}

} // namespace

// When synchronisation stops for a reason only the user can mend, kv_tray says
// so: the real kv_tray and the real kv_sync on a desktop of their own, and a
// synchronisation server that refuses the device, then one whose certificate
// the device cannot verify.
class TestTraySyncNotice : public QObject
{
    Q_OBJECT

private slots:
    void eachCauseIsToldOncePerRun();
};

void TestTraySyncNotice::eachCauseIsToldOncePerRun()
{
    kv::test::TestCertificates certificates;
    QVERIFY(certificates.isValid());
    const kv::test::TestCertificates::Pair good = certificates.ofKind(QStringLiteral("good"));
    // The servers run on a thread of their own: the waits on the screen run
    // no events here. One closes every pass without a reply, as a server
    // does for a device it refuses; the other's certificate is one the device
    // cannot verify.
    kv::test::HostThread refusingThread(QString(), [] {
        auto *server = new FakeFramedServer(QHostAddress(QStringLiteral("127.0.0.2")));
        server->setHandler([](const QByteArray &) {
            return FakeFramedServer::Reply::close();
        });
        return server;
    });
    kv::test::HostThread unverifiableThread(QString(), [&good] {
        return new FakeFramedServer(QHostAddress(QStringLiteral("127.0.0.2")), good.certificate, good.key);
    });
    auto *refusing = qobject_cast<FakeFramedServer *>(refusingThread.startObject());
    auto *unverifiable = qobject_cast<FakeFramedServer *>(unverifiableThread.startObject());
    QVERIFY(refusing && unverifiable && refusing->isListening() && unverifiable->isListening());

    VirtualDesktop desktop;
    QVERIFY2(desktop.isValid(), qPrintable(desktop.errorString()));
    TraySession session(desktop);
    QVERIFY(session.prepareUser() > 0);
    QVERIFY(session.addProgram(kv::test::programPath(QStringLiteral("kv_sync"))));
    session.setUserSetting(QStringLiteral("desktop/trayPopup"), false);
    // Each refresh writes kv_tray's log: settled means a fifth of it quiet.
    session.setTimings(QStringLiteral("refreshInterval=1000,updateCheckDelay=600000"));
    session.setEnvironmentEntry(
        QStringLiteral("KV_SYNC_TIMINGS"), QStringLiteral("checkInterval=300,followUpInterval=100,passLimit=5000"));
    QProcess *tray = session.startTray();
    QVERIFY(tray);
    const qint64 pid = tray->processId();
    QVERIFY(session.waitUntilSettled(pid, 200));

    // Logged in, kv_sync goes to the synchronisation server of the settings
    // at its next pass.
    const auto pointAt = [&](const FakeFramedServer *server) {
        session.install().setSetting(QStringLiteral("network/syncSrv"), QStringLiteral("127.0.0.2"));
        session.install().setSetting(QStringLiteral("network/serverPort"), server->serverPort());
        session.install().setSetting(QStringLiteral("network/useSync"), true);
    };
    const auto lines = [&](const QString &line) {
        return session.syncLog().count(line);
    };
    struct Cause
    {
        const FakeFramedServer *server;
        QString logLine;
        QString shot;
    };
    const Cause causes[] = {
        { refusing,
            QStringLiteral("Sync: stopped: the device's credential was refused"),
            QStringLiteral("tray-sync-refused.png") },
        { unverifiable,
            QStringLiteral("Sync: stopped: the server's identity was not verified"),
            QStringLiteral("tray-sync-unverified.png") },
    };
    for (const Cause &cause : causes) {
        if (cause.server == unverifiable) {
            // The device trusts another authority than the server's.
            session.install().setSetting(QStringLiteral("network/tls"), QStringLiteral("on"));
            session.install().setSetting(QStringLiteral("network/caFile"), certificates.unknownCaFile());
        }
        pointAt(cause.server);
        const unsigned long box = desktop.waitForShownWindow(QStringLiteral("^Synchronisation stopped$"), pid, 30000);
        QVERIFY2(box, qPrintable(readLog(session.filePath(QStringLiteral("sync1.log")))));
        QTest::qWait(500); // painted
        desktop.screenshot(QDir(kv::test::screenshotFolder()).filePath(cause.shot));
        QVERIFY(desktop.pressKeys(box, { QStringLiteral("Return") }));
        QVERIFY(kv::test::pollUntil(kv::test::desktopTimeoutMs, [&] {
            return desktop.topLevelWindows(pid).isEmpty();
        }));
        QCOMPARE(lines(cause.logLine), 1);
    }

    // Passes and refreshes go on failing for the same causes: nothing more
    // is shown.
    const QString refusal = QStringLiteral("SyncParent: error: the server refused this device");
    const int refusedPasses = readLog(session.filePath(QStringLiteral("sync1.log")), -1).count(refusal);
    session.install().setSetting(QStringLiteral("network/tls"), QStringLiteral("auto"));
    pointAt(refusing);
    QVERIFY(kv::test::pollUntil(30000, [&] {
        return readLog(session.filePath(QStringLiteral("sync1.log")), -1).count(refusal) >= refusedPasses + 3;
    }));
    QCOMPARE(desktop.waitForShownWindow(QStringLiteral("^Synchronisation stopped$"), pid, 1500), 0ul);
    for (const Cause &cause : causes)
        QCOMPARE(lines(cause.logLine), 1);
    QCOMPARE(tray->state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(TestTraySyncNotice)
#include "tst_traysyncnotice.moc"
