#include <QDir>
#include <QElapsedTimer>
#include <QtTest>

#include "tests/support/desktop/traysession.h"
#include "tests/support/desktop/virtualdesktop.h"
#include "tests/support/windowtesting.h"

using kv::test::TraySession;
using kv::test::VirtualDesktop;

namespace {

QString shotPath(const QString &name)
{
    return QDir(kv::test::screenshotFolder()).filePath(name);
}

QString titles(const QList<VirtualDesktop::Window> &windows)
{
    QStringList list;
    for (const auto &window : windows)
        list << QLatin1Char('"') + window.title + QLatin1Char('"');
    return list.join(QStringLiteral(", "));
}

} // namespace

// kv_tray as a user meets it: the real program on a desktop of its own, with a
// tray, logging in through the stand-in account server.
class TestTrayDesktop : public QObject
{
    Q_OBJECT

private slots:
    void secondStartIsRefusedAndLeavesTheFirstAlone();
    void refusesToStartWithoutATray();
    void sessionEndDuringTheLoginEndsTheProgram();
    void staysInTheTrayUntilTheControlPanel();
};

void TestTrayDesktop::secondStartIsRefusedAndLeavesTheFirstAlone()
{
    VirtualDesktop desktop;
    QVERIFY2(desktop.isValid(), qPrintable(desktop.errorString()));
    TraySession session(desktop);
    QProcess *first = session.startIdleTray();
    QVERIFY(first);
    const QString logBefore = session.syncLog();
    QVERIFY(!logBefore.isEmpty());

    QProcess *second = session.startTray();
    QVERIFY(second);
    const unsigned long box =
        desktop.waitForWindow(QStringLiteral("^Error$"), kv::test::desktopTimeoutMs, second->processId());
    QVERIFY(box);
    desktop.screenshot(shotPath(QStringLiteral("tray-already-running.png")), box);
    QVERIFY(desktop.pressKeys(box, { QStringLiteral("Return") }));
    QCOMPARE(TraySession::waitForExit(second), 1);

    QCOMPARE(first->state(), QProcess::Running);
    QCOMPARE(session.syncLog(), logBefore);
}

void TestTrayDesktop::refusesToStartWithoutATray()
{
    VirtualDesktop desktop(VirtualDesktop::WithoutTray);
    QVERIFY2(desktop.isValid(), qPrintable(desktop.errorString()));
    QVERIFY(!desktop.trayAvailable());
    TraySession session(desktop);
    QVERIFY(session.isValid());

    QProcess *tray = session.startTray();
    QVERIFY(tray);
    const unsigned long box =
        desktop.waitForWindow(QStringLiteral("^Korvel$"), kv::test::desktopTimeoutMs, tray->processId());
    QVERIFY(box);
    desktop.screenshot(shotPath(QStringLiteral("tray-no-system-tray.png")), box);
    QVERIFY(desktop.pressKeys(box, { QStringLiteral("Return") }));
    QCOMPARE(TraySession::waitForExit(tray), 1);
    QCOMPARE(session.syncLog(), QString());
}

void TestTrayDesktop::sessionEndDuringTheLoginEndsTheProgram()
{
    VirtualDesktop desktop;
    QVERIFY2(desktop.isValid(), qPrintable(desktop.errorString()));
    TraySession session(desktop);
    QVERIFY(session.isValid());
    QVERIFY(session.startAccountServer());

    QProcess *tray = session.startTray();
    QVERIFY(tray);
    QVERIFY(desktop.waitForWindow(QStringLiteral("^Korvel$"), kv::test::desktopTimeoutMs, tray->processId()));
    tray->terminate();
    QCOMPARE(TraySession::waitForExit(tray), 0);
    const QString log = session.syncLog();
    QVERIFY2(log.contains(QLatin1String("Session End")), qPrintable(log));
    // No main window was built.
    QVERIFY2(!log.contains(QLatin1String("void dataBasePool::executeRequest()")), qPrintable(log));
}

void TestTrayDesktop::staysInTheTrayUntilTheControlPanel()
{
    VirtualDesktop desktop;
    QVERIFY2(desktop.isValid(), qPrintable(desktop.errorString()));
    TraySession session(desktop);
    QProcess *tray = session.startIdleTray();
    QVERIFY(tray);
    const qint64 pid = tray->processId();
    QVERIFY2(desktop.topLevelWindows(pid).isEmpty(), qPrintable(titles(desktop.topLevelWindows(pid))));

    QVERIFY(
        session.chooseTrayMenuEntry(pid, TraySession::ControlPanelEntry, shotPath(QStringLiteral("tray-menu.png"))));
    QList<VirtualDesktop::Window> shown;
    QVERIFY(kv::test::pollUntil(kv::test::desktopTimeoutMs, [&] {
        shown = desktop.topLevelWindows(pid);
        return !shown.isEmpty();
    }));
    QCOMPARE(shown.size(), 1);
    desktop.screenshot(shotPath(QStringLiteral("tray-main-window.png")));

    // Closing the window only hides it; the program stays in the tray, and
    // the window opens again from there.
    QVERIFY(desktop.closeWindow(shown.first().id));
    QVERIFY(kv::test::pollUntil(kv::test::desktopTimeoutMs, [&] {
        return desktop.topLevelWindows(pid).isEmpty();
    }));
    QVERIFY(session.chooseTrayMenuEntry(pid, TraySession::ControlPanelEntry));
    QVERIFY(kv::test::pollUntil(kv::test::desktopTimeoutMs, [&] {
        return desktop.topLevelWindows(pid).size() == 1;
    }));
    QCOMPARE(tray->state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(TestTrayDesktop)
#include "tst_traydesktop.moc"
