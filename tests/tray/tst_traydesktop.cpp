/*
 * Runs the real tray program on a virtual desktop of its own and checks what a user sees. It
 * covers a refused second start, a refused start without a tray, a termination during login, the
 * main window hiding and reopening from the tray menu, new links reaching the start view, the
 * e-mail confirmation answer and a taken server port. Each test builds its own VirtualDesktop and
 * TraySession and starts the tray. It then drives the program through tray menu entries, clicks at
 * fixed window coordinates and key presses. Verdicts rest on window titles, pictures, exit codes
 * and the sync log.
 */
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QTcpServer>
#include <QTest>

#include "common/programfolder.h"
#include "tests/support/desktop/traysession.h"
#include "tests/support/desktop/virtualdesktop.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/windowtesting.h"

using kv::test::TraySession;
using kv::test::VirtualDesktop;

namespace {

// Where things lie in kv_tray's main window at its first size (1200x700) and
// in its profile dialog (400x220).
const QPoint refreshButton(131, 42);
// The clicks land at these points relative to the window's top-left corner; if the layout or first
// size changes, a click misses and the test fails later, on a wait that times out.
const QPoint userProfileButton(247, 42);
const QPoint confirmEmailButton(240, 156);

// Places a screenshot file name in the shared screenshot folder.
QString shotPath(const QString &name)
{
    return QDir(kv::test::screenshotFolder()).filePath(name);
}

// Quotes each window title and joins them with commas, for failure messages.
QString titles(const QList<VirtualDesktop::Window> &windows)
{
    QStringList list;
    for (const auto &window : windows)
        list << QLatin1Char('"') + window.title + QLatin1Char('"');
    return list.join(QStringLiteral(", "));
}

// Opens the main window from the tray menu; its window id, 0 when it did not
// show.
unsigned long openControlPanel(const VirtualDesktop &desktop, TraySession &session, qint64 pid)
{
    // Returns 0 at once when the tray menu entry cannot be chosen, so callers need only check the
    // returned window id.
    if (!session.chooseTrayMenuEntry(pid, TraySession::ControlPanelEntry))
        return 0;
    // The pattern is anchored only at the start, so any window whose title begins with the main
    // window's title text matches.
    return desktop.waitForShownWindow(QStringLiteral("^Korvel Tool Manager"), pid);
}

// The rows of the main window's link table, in a picture of the window: right
// of the tree, below the table's header, above the status bar.
QRect linkTableArea(const QImage &window)
{
    // The area runs from 414,162 to 10 pixels inside the right edge and 40 pixels above the
    // bottom; for a 1200x700 picture that is 414,162 to 1190,660.
    return QRect(QPoint(414, 162), QPoint(window.width() - 10, window.height() - 40));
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
    void startViewShowsNewLinksAsTheyCome_data();
    void startViewShowsNewLinksAsTheyCome();
    void confirmEmailSaysNoLetterWasSent();
    void takenPortIsTold();
};

void TestTrayDesktop::secondStartIsRefusedAndLeavesTheFirstAlone()
{
    VirtualDesktop desktop;
    QVERIFY2(desktop.isValid(), qPrintable(desktop.errorString()));
    TraySession session(desktop);
    // The first instance, already running and idle, gives the baseline log that the refused second
    // start must leave untouched.
    QProcess *first = session.startIdleTray();
    QVERIFY(first);
    const QString logBefore = session.syncLog();
    QVERIFY(!logBefore.isEmpty());

    QProcess *second = session.startTray();
    QVERIFY(second);
    // The box is looked for among the second process's windows only, so a box shown by the first
    // instance would not count.
    const unsigned long box =
        desktop.waitForWindow(QStringLiteral("^Error$"), kv::test::desktopTimeoutMs, second->processId());
    QVERIFY(box);
    desktop.screenshot(shotPath(QStringLiteral("tray-already-running.png")), box);
    // Pressing Return dismisses the box, after which the refused instance must exit with code 1.
    QVERIFY(desktop.pressKeys(box, { QStringLiteral("Return") }));
    QCOMPARE(TraySession::waitForExit(second), 1);

    QCOMPARE(first->state(), QProcess::Running);
    // A byte-for-byte equal log shows the refused start wrote nothing to it.
    QCOMPARE(session.syncLog(), logBefore);
}

void TestTrayDesktop::refusesToStartWithoutATray()
{
    VirtualDesktop desktop(VirtualDesktop::WithoutTray);
    QVERIFY2(desktop.isValid(), qPrintable(desktop.errorString()));
    // The desktop must really lack a tray before the start is tried, or the test would prove
    // nothing.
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
    // An empty sync log shows the refused start never got as far as writing to it.
    QCOMPARE(session.syncLog(), QString());
}

void TestTrayDesktop::sessionEndDuringTheLoginEndsTheProgram()
{
    VirtualDesktop desktop;
    QVERIFY2(desktop.isValid(), qPrintable(desktop.errorString()));
    TraySession session(desktop);
    QVERIFY(session.isValid());
    // The account server must be running, so that the tray stops at its login window, which the
    // title pattern matches exactly.
    QVERIFY(session.startAccountServer());

    QProcess *tray = session.startTray();
    QVERIFY(tray);
    QVERIFY(desktop.waitForWindow(QStringLiteral("^Korvel$"), kv::test::desktopTimeoutMs, tray->processId()));
    tray->terminate();
    // Ending during the login is expected to exit with code 0.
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
    // Right after an idle start the tray has no top-level window; if it has one, the message lists
    // the titles.
    QVERIFY2(desktop.topLevelWindows(pid).isEmpty(), qPrintable(titles(desktop.topLevelWindows(pid))));

    QVERIFY(
        session.chooseTrayMenuEntry(pid, TraySession::ControlPanelEntry, shotPath(QStringLiteral("tray-menu.png"))));
    QList<VirtualDesktop::Window> shown;
    QVERIFY(kv::test::pollUntil(kv::test::desktopTimeoutMs, [&] {
        shown = desktop.topLevelWindows(pid);
        return !shown.isEmpty();
    }));
    // Once any window shows, it must be exactly one.
    QCOMPARE(shown.size(), 1);
    desktop.screenshot(shotPath(QStringLiteral("tray-main-window.png")));

    // Closing the window only hides it; the program stays in the tray, and
    // the window opens again from there.
    QVERIFY(desktop.closeWindow(shown.first().id));
    // Waits until the closed window has gone from the list before reopening it, so the next wait
    // cannot succeed on the old window.
    QVERIFY(kv::test::pollUntil(kv::test::desktopTimeoutMs, [&] {
        return desktop.topLevelWindows(pid).isEmpty();
    }));
    QVERIFY(session.chooseTrayMenuEntry(pid, TraySession::ControlPanelEntry));
    QVERIFY(kv::test::pollUntil(kv::test::desktopTimeoutMs, [&] {
        return desktop.topLevelWindows(pid).size() == 1;
    }));
    // The process is still running after a close and a reopen.
    QCOMPARE(tray->state(), QProcess::Running);
}

// With nothing selected the main window lists the last news of all sites. A
// link stored while it is open shows up there after "Refresh data", and with
// the tray notice that announces it.
void TestTrayDesktop::startViewShowsNewLinksAsTheyCome_data()
{
    // false takes the refresh button route, true waits for the tray's own notice check.
    QTest::addColumn<bool>("notices");

    QTest::addRow("refresh data") << false;
    QTest::addRow("tray notice") << true;
}

void TestTrayDesktop::startViewShowsNewLinksAsTheyCome()
{
    QFETCH(bool, notices);
    VirtualDesktop desktop;
    QVERIFY2(desktop.isValid(), qPrintable(desktop.errorString()));
    TraySession session(desktop);
    const int userId = session.prepareUser();
    QVERIFY(userId > 0);
    // The trayPopup setting chooses which route brings the link into view.
    session.setUserSetting(QStringLiteral("desktop/trayPopup"), notices);
    // Nothing else refreshes the window meanwhile.
    session.setTimings(QStringLiteral("refreshInterval=600000,updateCheckDelay=600000,noticeInterval=300"));
    QProcess *tray = session.startTray();
    QVERIFY(tray);
    const qint64 pid = tray->processId();
    QVERIFY(session.waitUntilSettled(pid));
    const unsigned long window = openControlPanel(desktop, session, pid);
    QVERIFY(window);
    // The data tag, with spaces turned into hyphens, names the pictures, as in
    // "tray-start-view-tray-notice.png".
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    const QString before = shotPath(QStringLiteral("tray-start-view-empty-%1.png").arg(tag));
    QVERIFY(desktop.screenshot(before, window));
    // Before any link is stored, nothing that looks like a link may be found in the table area of
    // the window's picture.
    QVERIFY(kv::test::linkInPicture(QImage(before), linkTableArea(QImage(before))).isNull());

    kv::test::SqlConnection db(session.filePath(kv::ProgramFolder::userDatabase(userId)));
    QVERIFY(db.isOpen());
    // A host, a page and a config row are needed first, so the link belongs to a configured page.
    for (const QString &statement :
        { QStringLiteral("insert into host (id, host, ban, deleted) values (1, 'example.org', 0, 0)"),
            QStringLiteral("insert into page (id, url) values (7, 'http://example.org/news')"),
            QStringLiteral("insert into config (pageId, hostId, timer, top, ban) values (7, 1, 15, 1, 0)") }) {
        const QString error = db.exec(statement);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    // Dated after the start, as kv_scanner dates what it finds.
    const QString error = db.exec(QStringLiteral("insert into link (pageId, title, url, showed, date) values (7, "
                                                 "'Harbour bridge reopens', 'http://example.org/news/bridge', 0, ?)"),
        { QDateTime::currentSecsSinceEpoch() + 1 });
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Only the refresh row clicks the button; the notice row relies on the tray's check alone.
    if (!notices)
        QVERIFY(desktop.click(window, refreshButton.x(), refreshButton.y()));

    const QString after = shotPath(QStringLiteral("tray-start-view-%1.png").arg(tag));
    // Takes a new picture of the window on each poll until a link shows in the table area; a
    // failed screenshot counts as not yet, and on failure the last 2000 characters of the log are
    // shown.
    QVERIFY2(kv::test::pollUntil(kv::test::desktopTimeoutMs,
                 [&] {
                     if (!desktop.screenshot(after, window))
                         return false;
                     const QImage picture(after);
                     return !kv::test::linkInPicture(picture, linkTableArea(picture)).isNull();
                 }),
        qPrintable(session.syncLog().right(2000)));
}

// The bundled account server sends no letters, and the profile's "Confirm
// E-mail" says so rather than announce one.
void TestTrayDesktop::confirmEmailSaysNoLetterWasSent()
{
    VirtualDesktop desktop;
    QVERIFY2(desktop.isValid(), qPrintable(desktop.errorString()));
    TraySession session(desktop);
    QProcess *tray = session.startIdleTray();
    QVERIFY(tray);
    const qint64 pid = tray->processId();
    const unsigned long window = openControlPanel(desktop, session, pid);
    QVERIFY(window);
    // Opens the profile dialog from the main window and waits for it by its title.
    QVERIFY(desktop.click(window, userProfileButton.x(), userProfileButton.y()));
    const unsigned long profile = desktop.waitForShownWindow(QStringLiteral("^User profile$"), pid);
    QVERIFY(profile);
    QTest::qWait(500); // ready for input

    QVERIFY(desktop.click(profile, confirmEmailButton.x(), confirmEmailButton.y()));
    // Both titles are accepted, so that a "Success" box is caught here and failed by the exact
    // check below, not by a timeout.
    const unsigned long box = desktop.waitForShownWindow(QStringLiteral("^(Error|Success)$"), pid);
    QVERIFY(box);
    QTest::qWait(500); // painted
    desktop.screenshot(shotPath(QStringLiteral("tray-confirm-email.png")));
    // With a wait of 0, the box found a moment ago must be the one titled "Error".
    QCOMPARE(desktop.waitForShownWindow(QStringLiteral("^Error$"), pid, 0), box);
    // The profile stays open.
    QVERIFY(desktop.pressKeys(box, { QStringLiteral("Return") }));
    // After Return, polls until no "Error" window is left.
    QVERIFY(kv::test::pollUntil(kv::test::desktopTimeoutMs, [&] {
        return desktop.waitForShownWindow(QStringLiteral("^Error$"), pid, 0) == 0;
    }));
    // The same profile window, by id, must still be there.
    QCOMPARE(desktop.waitForShownWindow(QStringLiteral("^User profile$"), pid, 0), profile);
}

// Another program holds kv_server's port: the real kv_server runs on without
// it, and kv_tray says what that means for pages in the browser.
void TestTrayDesktop::takenPortIsTold()
{
    QTcpServer holder;
    // Holds port 3000 on localhost for the whole test, so the server cannot bind it; if the port
    // is already in use, the test fails here with the socket's error.
    QVERIFY2(holder.listen(QHostAddress::LocalHost, 3000), qPrintable(holder.errorString()));
    VirtualDesktop desktop;
    QVERIFY2(desktop.isValid(), qPrintable(desktop.errorString()));
    TraySession session(desktop);
    QVERIFY(session.prepareUser() > 0);
    // Adds the real server program beside the tray, so it is started with it.
    QVERIFY(session.addProgram(kv::test::programPath(QStringLiteral("kv_server"))));
    session.setUserSetting(QStringLiteral("desktop/trayPopup"), false);
    session.setTimings(QStringLiteral("refreshInterval=600000,updateCheckDelay=600000"));
    QProcess *tray = session.startTray();
    QVERIFY(tray);
    const qint64 pid = tray->processId();
    // Up to 60 s are allowed for the box titled with the port number.
    const unsigned long box = desktop.waitForShownWindow(QStringLiteral("^Port 3000 unavailable$"), pid, 60000);
    QVERIFY2(box, qPrintable(session.syncLog().right(2000)));
    QTest::qWait(500); // painted
    desktop.screenshot(shotPath(QStringLiteral("tray-port-taken.png")));
    QVERIFY(desktop.pressKeys(box, { QStringLiteral("Return") }));
    // After the box is dismissed, the tray must settle and keep running.
    QVERIFY(session.waitUntilSettled(pid));
    QCOMPARE(tray->state(), QProcess::Running);
    // Exactly one such log line: the taken port is reported once.
    QCOMPARE(session.syncLog().count(QStringLiteral("Server: port unavailable 3000: ")), 1);
}

QTEST_GUILESS_MAIN(TestTrayDesktop)
#include "tst_traydesktop.moc"
