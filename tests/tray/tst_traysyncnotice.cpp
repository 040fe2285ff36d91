#include <QDir>
#include <QTest>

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

// When synchronisation stops for a reason only the user (or the server's
// administrator) can mend, kv_tray says so: the real kv_tray and the real
// kv_sync on a desktop of their own, and a synchronisation server that
// refuses the device, then one whose certificate the device cannot verify,
// then one whose certificate names another host, then one whose storage for
// the account is full. Each cause is told once while it lasts, and again once
// synchronisation went on in between.
class TestTraySyncNotice : public QObject
{
    Q_OBJECT

private slots:
    void eachCauseIsToldOnceUntilSyncGoesOn();
};

void TestTraySyncNotice::eachCauseIsToldOnceUntilSyncGoesOn()
{
    kv::test::TestCertificates certificates;
    QVERIFY(certificates.isValid());
    const kv::test::TestCertificates::Pair good = certificates.ofKind(QStringLiteral("good"));
    const kv::test::TestCertificates::Pair otherHost = certificates.ofKind(QStringLiteral("other host"));
    // The servers run on a thread of their own: the waits on the screen run
    // no events here. One closes every pass without a reply, as a server
    // does for a device it refuses; one answers every pass; the certificate
    // of one is of an authority the device does not trust, and that of the
    // last names another host.
    kv::test::HostThread refusingThread(QString(), [] {
        auto *server = new FakeFramedServer(QHostAddress(QStringLiteral("127.0.0.2")));
        server->setHandler([](const QByteArray &) {
            return FakeFramedServer::Reply::close();
        });
        return server;
    });
    kv::test::HostThread answeringThread(QString(), [] {
        auto *server = new FakeFramedServer(QHostAddress(QStringLiteral("127.0.0.2")));
        server->setHandler([](const QByteArray &message) {
            return message == FakeFramedServer::acknowledgement() ? FakeFramedServer::Reply::none()
                                                                  : FakeFramedServer::Reply::text("[]");
        });
        return server;
    });
    kv::test::HostThread fullThread(QString(), [] {
        auto *server = new FakeFramedServer(QHostAddress(QStringLiteral("127.0.0.2")));
        server->setHandler([](const QByteArray &message) {
            return message == FakeFramedServer::acknowledgement() ? FakeFramedServer::Reply::none()
                                                                  : FakeFramedServer::Reply::text(R"({"full":1})");
        });
        return server;
    });
    kv::test::HostThread unverifiableThread(QString(), [&good] {
        return new FakeFramedServer(QHostAddress(QStringLiteral("127.0.0.2")), good.certificate, good.key);
    });
    kv::test::HostThread misnamedThread(QString(), [&otherHost] {
        return new FakeFramedServer(QHostAddress(QStringLiteral("127.0.0.2")), otherHost.certificate, otherHost.key);
    });
    auto *refusing = qobject_cast<FakeFramedServer *>(refusingThread.startObject());
    auto *answering = qobject_cast<FakeFramedServer *>(answeringThread.startObject());
    auto *unverifiable = qobject_cast<FakeFramedServer *>(unverifiableThread.startObject());
    auto *misnamed = qobject_cast<FakeFramedServer *>(misnamedThread.startObject());
    auto *full = qobject_cast<FakeFramedServer *>(fullThread.startObject());
    for (const FakeFramedServer *server : { refusing, answering, unverifiable, misnamed, full })
        QVERIFY(server && server->isListening());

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
    // at its next pass; over TLS, trusting the authority given.
    const auto pointAt = [&](const FakeFramedServer *server, const QString &caFile = QString()) {
        session.install().setSetting(
            QStringLiteral("network/tls"), caFile.isEmpty() ? QStringLiteral("auto") : QStringLiteral("on"));
        session.install().setSetting(QStringLiteral("network/caFile"), caFile);
        session.install().setSetting(QStringLiteral("network/syncSrv"), QStringLiteral("127.0.0.2"));
        session.install().setSetting(QStringLiteral("network/serverPort"), server->serverPort());
        session.install().setSetting(QStringLiteral("network/useSync"), true);
    };
    const auto lines = [&](const QString &line) {
        return session.syncLog().count(line);
    };
    const QString stopped = QStringLiteral("^Synchronisation stopped$");
    const QString anyNotice = QStringLiteral("^Synchronisation (stopped|storage full)$");
    const auto dismissBox = [&](const QString &title, const QString &shot) {
        const unsigned long box = desktop.waitForShownWindow(title, pid, 30000);
        if (!box)
            return false;
        if (!shot.isEmpty()) {
            QTest::qWait(500); // painted
            desktop.screenshot(QDir(kv::test::screenshotFolder()).filePath(shot));
        }
        return desktop.pressKeys(box, { QStringLiteral("Return") })
            && kv::test::pollUntil(kv::test::desktopTimeoutMs, [&] {
                   return desktop.topLevelWindows(pid).isEmpty();
               });
    };
    struct Cause
    {
        const FakeFramedServer *server;
        QString caFile;
        QString title;
        QString logLine;
        QString shot;
    };
    const QString refusedLine = QStringLiteral("Sync: stopped: the device's credential was refused");
    const Cause causes[] = {
        { refusing, QString(), stopped, refusedLine, QStringLiteral("tray-sync-refused.png") },
        // The device trusts another authority than the server's.
        { unverifiable,
            certificates.unknownCaFile(),
            stopped,
            QStringLiteral("Sync: stopped: the server's identity was not verified"),
            QStringLiteral("tray-sync-unverified.png") },
        // The device trusts the server's authority; the name is wrong.
        { misnamed,
            certificates.caFile(),
            stopped,
            QStringLiteral("Sync: stopped: the server's certificate does not name its address"),
            QStringLiteral("tray-sync-misnamed.png") },
        // The server answers, but stores nothing this device adds.
        { full,
            QString(),
            QStringLiteral("^Synchronisation storage full$"),
            QStringLiteral("Sync: held back: the account's storage on the server is full"),
            QStringLiteral("tray-sync-full.png") },
    };
    for (const Cause &cause : causes) {
        pointAt(cause.server, cause.caFile);
        QVERIFY2(
            dismissBox(cause.title, cause.shot), qPrintable(readLog(session.filePath(QStringLiteral("sync1.log")))));
        QCOMPARE(lines(cause.logLine), 1);
    }

    // Passes and refreshes go on failing for causes told already: nothing
    // more is shown.
    const QString refusal = QStringLiteral("SyncParent: error: the server refused this device");
    const auto refusedPasses = [&] {
        return readLog(session.filePath(QStringLiteral("sync1.log")), -1).count(refusal);
    };
    const int refusedBefore = refusedPasses();
    pointAt(refusing);
    QVERIFY(kv::test::pollUntil(30000, [&] {
        return refusedPasses() >= refusedBefore + 3;
    }));
    QCOMPARE(desktop.waitForShownWindow(anyNotice, pid, 1500), 0ul);
    for (const Cause &cause : causes)
        QCOMPARE(lines(cause.logLine), 1);

    // A pass goes through: a refusal after that is told again, once.
    const QString goingOn = QStringLiteral("Sync: going on again");
    pointAt(answering);
    QVERIFY2(kv::test::pollUntil(30000,
                 [&] {
                     return lines(goingOn) == 1;
                 }),
        qPrintable(readLog(session.filePath(QStringLiteral("sync1.log")))));
    pointAt(refusing);
    QVERIFY(dismissBox(stopped, QString()));
    QCOMPARE(lines(refusedLine), 2);
    const int refusedAgain = refusedPasses();
    QVERIFY(kv::test::pollUntil(30000, [&] {
        return refusedPasses() >= refusedAgain + 3;
    }));
    QCOMPARE(desktop.waitForShownWindow(anyNotice, pid, 1500), 0ul);
    QCOMPARE(lines(refusedLine), 2);
    QCOMPARE(lines(goingOn), 1);
    QCOMPARE(tray->state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(TestTraySyncNotice)
#include "tst_traysyncnotice.moc"
