#include <csignal>
#include <memory>

#include <QDir>
#include <QElapsedTimer>
#include <QTest>

#include <sys/types.h>

#include "tests/support/companions.h"
#include "tests/support/desktop/traysession.h"
#include "tests/support/desktop/virtualdesktop.h"
#include "tests/support/tempinstall.h"
#include "tests/support/windowtesting.h"

using kv::test::desktopTimeoutMs;
using kv::test::pollUntil;
using kv::test::TraySession;
using kv::test::VirtualDesktop;

namespace {

// The real kv_scanner and stand-ins for kv_server and kv_sync beside kv_tray.
bool addCompanions(TraySession &session)
{
    const QString standIn = kv::test::companionStandIn();
    return session.addProgram(kv::test::programPath(QStringLiteral("kv_scanner")))
        && session.addProgram(standIn, QStringLiteral("kv_server"))
        && session.addProgram(standIn, QStringLiteral("kv_sync"));
}

QList<qint64> processesOf(const TraySession &session, const QString &name)
{
    return kv::test::processesOf(QDir(session.binFolder()).filePath(name));
}

// Each companion runs once.
bool companionsRun(const TraySession &session)
{
    return pollUntil(desktopTimeoutMs, [&] {
        for (const QString &name :
            { QStringLiteral("kv_scanner"), QStringLiteral("kv_server"), QStringLiteral("kv_sync") }) {
            if (processesOf(session, name).size() != 1)
                return false;
        }
        return true;
    });
}

// What still runs from the bin folder, for a failure message.
QString leftovers(const TraySession &session)
{
    QStringList pids;
    for (qint64 pid : kv::test::processesIn(session.binFolder()))
        pids << QString::number(pid);
    return pids.join(QLatin1Char(' '));
}

} // namespace

// The end of the real kv_tray on a desktop of its own, with its companions.
class TestTrayEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void endsWithItsCompanions_data();
    void endsWithItsCompanions();
    void sessionEndDuringTheStartEndsOnceTheWindowIsBuilt();
    void killedTrayTakesKvSyncAlongAndTheNextTakesOver();
    void changeUserEndsAtTheLoginOfANewInstance();

private:
    // A desktop and a session of their own for each test, the companions in
    // the bin folder.
    std::unique_ptr<VirtualDesktop> m_desktop;
    std::unique_ptr<TraySession> m_session;
};

void TestTrayEnd::initTestCase()
{
    // kv_scanner, started by kv_tray, reads its mailbox more often.
    qputenv("KV_SCANNER_TIMINGS", "mailboxPoll=100");
}

void TestTrayEnd::init()
{
    m_desktop = std::make_unique<VirtualDesktop>();
    QVERIFY2(m_desktop->isValid(), qPrintable(m_desktop->errorString()));
    m_session = std::make_unique<TraySession>(*m_desktop);
    QVERIFY(addCompanions(*m_session));
}

void TestTrayEnd::cleanup()
{
    m_session.reset();
    m_desktop.reset();
}

void TestTrayEnd::endsWithItsCompanions_data()
{
    QTest::addColumn<bool>("sessionEnd");
    QTest::addRow("SIGTERM") << true;
    QTest::addRow("exit in the tray menu") << false;
}

void TestTrayEnd::endsWithItsCompanions()
{
    QFETCH(bool, sessionEnd);

    TraySession &session = *m_session;
    // As a release build runs: debug output stays out of the terminal.
    session.setEnvironmentEntry(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("kv.log.echo.debug=false"));
    session.setTerminalFile(QStringLiteral("terminal.txt"));
    QProcess *tray = session.startIdleTray();
    QVERIFY(tray);
    QVERIFY(companionsRun(session));

    if (sessionEnd)
        tray->terminate();
    else
        QVERIFY(session.chooseTrayMenuEntry(tray->processId(), TraySession::ExitEntry));
    QCOMPARE(TraySession::waitForExit(tray), 1);
    const QString log = session.syncLog();
    QCOMPARE(log.contains(QLatin1String("Session End")), sessionEnd);
    QVERIFY2(kv::test::processesIn(session.binFolder()).isEmpty(), qPrintable(leftovers(session)));

    // The end lost nothing and says so; the write queue's debug line went to
    // the log, and nothing of the log reached the terminal.
    QVERIFY2(!log.contains(QLatin1String("end with error")), qPrintable(log));
    QVERIFY2(log.contains(QLatin1String("debug: Pool is empty!!!")), qPrintable(log));
    QFile terminal(session.filePath(QStringLiteral("terminal.txt")));
    QVERIFY(terminal.open(QIODevice::ReadOnly));
    const QString printed = QString::fromLocal8Bit(terminal.readAll());
    for (const QString &line :
        { QStringLiteral("Pool is empty"), QStringLiteral("start program"), QStringLiteral("dataBasePool") })
        QVERIFY2(!printed.contains(line), qPrintable(printed));
}

void TestTrayEnd::sessionEndDuringTheStartEndsOnceTheWindowIsBuilt()
{
    TraySession &session = *m_session;
    QVERIFY(session.prepareUser() > 0);
    session.setUserSetting(QStringLiteral("desktop/trayPopup"), false);
    // The wait for the account's data, the last step of the window's start.
    session.setTimings(QStringLiteral("refreshInterval=600000,updateCheckDelay=600000,userInfoWait=4000"));
    QProcess *tray = session.startTray();
    QVERIFY(tray);
    QVERIFY(pollUntil(desktopTimeoutMs, [&] {
        return session.syncLog().contains(QLatin1String("void dataBasePool::executeRequest()\tstart"));
    }));
    QVERIFY(companionsRun(session));

    QElapsedTimer sinceSignal;
    sinceSignal.start();
    tray->terminate();
    QCOMPARE(TraySession::waitForExit(tray), 1);
    const QString log = session.syncLog();
    QVERIFY2(log.contains(QLatin1String("Session End")), qPrintable(log));
    // Only once the wait was over.
    QVERIFY2(sinceSignal.elapsed() >= 1000, qPrintable(QString::number(sinceSignal.elapsed())));
    QVERIFY2(kv::test::processesIn(session.binFolder()).isEmpty(), qPrintable(leftovers(session)));
}

void TestTrayEnd::killedTrayTakesKvSyncAlongAndTheNextTakesOver()
{
    TraySession &session = *m_session;
    QProcess *first = session.startIdleTray();
    QVERIFY(first);
    QVERIFY(companionsRun(session));
    const qint64 scanner = processesOf(session, QStringLiteral("kv_scanner")).first();

    first->kill();
    QCOMPARE(TraySession::waitForExit(first), -1);
    QVERIFY(pollUntil(2000, [&] {
        return processesOf(session, QStringLiteral("kv_sync")).isEmpty();
    }));
    // kv_scanner and kv_server live on until the next kv_tray closes them.
    QCOMPARE(::kill(pid_t(scanner), 0), 0);

    QProcess *next = session.startIdleTray();
    QVERIFY(next);
    QVERIFY(companionsRun(session));
    QVERIFY(!processesOf(session, QStringLiteral("kv_scanner")).contains(scanner));
    const QString log = session.syncLog();
    QCOMPARE(log.count(QStringLiteral("Restartscanner: scanner already running")), 1);
    QCOMPARE(log.count(QStringLiteral("Restart Server: Server already running")), 1);
    QCOMPARE(kv::test::standInRecords(session.programFolder(), QStringLiteral("kv_sync"), "ids").size(), 2);
}

void TestTrayEnd::changeUserEndsAtTheLoginOfANewInstance()
{
    TraySession &session = *m_session;
    QProcess *old = session.startIdleTray();
    QVERIFY(old);
    const qint64 oldPid = old->processId();
    QVERIFY(companionsRun(session));

    QVERIFY(session.chooseTrayMenuEntry(oldPid, TraySession::ChangeUserEntry));
    QCOMPARE(TraySession::waitForExit(old), 1);

    // The new kv_tray is none of the session's own: its lock tells who it is.
    qint64 next = 0;
    QVERIFY(pollUntil(desktopTimeoutMs, [&] {
        next = session.lockHolder();
        return next != 0 && next != oldPid;
    }));
    session.adopt(next);
    const unsigned long login = m_desktop->waitForWindow(QStringLiteral("^Korvel$"), desktopTimeoutMs, next);
    QVERIFY(login);
    m_desktop->screenshot(
        QDir(kv::test::screenshotFolder()).filePath(QStringLiteral("tray-change-user-login.png")), login);
    for (const VirtualDesktop::Window &window : m_desktop->topLevelWindows(next))
        QVERIFY2(window.title != QLatin1String("Error"), "the new kv_tray found the old one still running");
    QCOMPARE(session.install().setting(QStringLiteral("user/autoLogin")).toBool(), false);
    // The old kv_tray's companions are gone; the new one starts its own after its login.
    QVERIFY2(kv::test::processesIn(session.binFolder()) == QList<qint64> { next }, qPrintable(leftovers(session)));
}

QTEST_GUILESS_MAIN(TestTrayEnd)
#include "tst_trayend.moc"
