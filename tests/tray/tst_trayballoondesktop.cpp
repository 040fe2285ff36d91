/*
 * Runs the real tray program on a virtual desktop of its own, with the tray at the bottom, writes
 * a new link into the user's database from outside, and checks where the notice balloon appears.
 * The user, the notice settings and long timings are all written before the tray starts, so the
 * balloon can only come from the notice check. Once the tray has settled, the icon's geometry
 * becomes the anchor: a 225x120 window of the tray process must show with its bottom-right corner
 * near the icon. Then the user's settings file is polled until "desktop/lastTimeUpdate" reaches
 * the time the link was stored.
 */
#include <QDateTime>
#include <QDir>
#include <QSettings>
#include <QTest>

#include "common/programfolder.h"
#include "tests/support/desktop/traysession.h"
#include "tests/support/desktop/virtualdesktop.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/windowtesting.h"

using kv::test::TraySession;
using kv::test::VirtualDesktop;

namespace {

// Builds a failure message that shows each window as its quoted title, position and size, such as
// "\"title\" 10,20 225x120", joined by commas; an empty list gives an empty string.
QString describe(const QList<VirtualDesktop::Window> &windows)
{
    QStringList list;
    for (const auto &window : windows) {
        list << QStringLiteral("\"%1\" %2,%3 %4x%5")
                    .arg(window.title)
                    .arg(window.geometry.x())
                    .arg(window.geometry.y())
                    .arg(window.geometry.width())
                    .arg(window.geometry.height());
    }
    return list.join(QStringLiteral(", "));
}

} // namespace

// The new-link notice as a user meets it: the real kv_tray in a tray at the
// bottom of a desktop of its own, its user's database written by another
// program, as kv_scanner does.
class TestTrayBalloonDesktop : public QObject
{
    Q_OBJECT

private slots:
    void newLinksRaiseTheBalloonBesideTheTrayIcon();
};

void TestTrayBalloonDesktop::newLinksRaiseTheBalloonBesideTheTrayIcon()
{
    VirtualDesktop desktop(VirtualDesktop::WithTray, VirtualDesktop::TrayAtBottom);
    // The test stops here, with the desktop's own error text, if the virtual desktop could not be
    // set up.
    QVERIFY2(desktop.isValid(), qPrintable(desktop.errorString()));
    TraySession session(desktop);
    QVERIFY(session.isValid());
    const int userId = session.prepareUser();
    QVERIFY(userId > 0);
    session.setUserSetting(QStringLiteral("desktop/trayPopup"), true);
    session.setUserSetting(QStringLiteral("desktop/intervalTrayPopup"), 0); // "Auto"
    // Ten-minute refresh and update-check intervals keep those timers quiet for the length of the
    // test.
    session.setTimings(QStringLiteral("refreshInterval=600000,updateCheckDelay=600000"));
    QProcess *tray = session.startTray();
    QVERIFY(tray);
    const qint64 pid = tray->processId();
    // The tray must settle before its icon is looked up, because the icon's rectangle is the
    // reference for the later position check.
    QVERIFY(session.waitUntilSettled(pid));
    const QRect icon = desktop.windowGeometry(desktop.waitForTrayIcon(pid));
    QVERIFY(!icon.isEmpty());
    const QString settingsFile =
        session.filePath(kv::ProgramFolder::userFolder(userId) + QStringLiteral("/u_settings.ini"));
    // Opens the INI file again on every call, so each poll sees what the tray has written since
    // the last one; a missing key reads as 0.
    const auto lastNotice = [&settingsFile] {
        return QSettings(settingsFile, QSettings::IniFormat)
            .value(QStringLiteral("desktop/lastTimeUpdate"))
            .toLongLong();
    };
    QCOMPARE(lastNotice(), 0); // as shipped: none yet

    // A link dated a second or more after it is stored.
    kv::test::SqlConnection db(session.filePath(kv::ProgramFolder::userDatabase(userId)));
    QVERIFY(db.isOpen());
    const qint64 stored = QDateTime::currentSecsSinceEpoch();
    // The host, page and config rows come first, so the link has a configured page 7 on site 1 to
    // belong to; any SQL error text fails the test and is shown.
    for (const QString &statement :
        { QStringLiteral("insert into host (id, host, ban, deleted) values (1, 'example.org', 0, 0)"),
            QStringLiteral("insert into page (id, url) values (7, 'http://example.org/news')"),
            QStringLiteral("insert into config (pageId, hostId, timer, top, ban) values (7, 1, 15, 1, 0)") }) {
        const QString error = db.exec(statement);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    const QString error = db.exec(
        QStringLiteral("insert into link (pageId, title, url, showed, date) values (7, 'New', 'http://example.org/1', "
                       "0, ?)"),
        { stored + 1 });
    QVERIFY2(error.isEmpty(), qPrintable(error));

    QList<VirtualDesktop::Window> shown;
    // Polls for up to 3000 ms until the tray process has exactly one top-level window of 225x120;
    // shown keeps the last list seen, for the failure message.
    const bool appeared = kv::test::pollUntil(3000, [&] {
        shown = desktop.topLevelWindows(pid);
        return shown.size() == 1 && shown.first().geometry.size() == QSize(225, 120);
    });
    // The screenshot comes before the verdict, so a picture exists whether or not the balloon
    // appeared.
    desktop.screenshot(QDir(kv::test::screenshotFolder()).filePath(QStringLiteral("tray-balloon.png")));
    QVERIFY2(appeared, qPrintable(describe(shown)));
    const QPoint corner = shown.first().geometry.bottomRight();
    // The icon's rectangle, grown by 40 pixels on each side, must contain the balloon's
    // bottom-right corner; an icon at 1000,740 16x16 accepts corners from 960,700 to 1055,795.
    QVERIFY2(icon.adjusted(-40, -40, 40, 40).contains(corner),
        qPrintable(QStringLiteral("balloon %1 beside the icon %2,%3 %4x%5")
                       .arg(describe(shown))
                       .arg(icon.x())
                       .arg(icon.y())
                       .arg(icon.width())
                       .arg(icon.height())));

    // Moved on to the check that found the link.
    QVERIFY2(kv::test::pollUntil(kv::test::desktopTimeoutMs,
                 [&] {
                     // The stored time must reach at least one second before the insert, so the
                     // value comes from the check that found the link and not from an earlier one.
                     return lastNotice() >= stored - 1;
                 }),
        qPrintable(QString::number(lastNotice())));
}

// The test process needs no display of its own, because the tray runs as a separate process on the
// virtual desktop.
QTEST_GUILESS_MAIN(TestTrayBalloonDesktop)
#include "tst_trayballoondesktop.moc"
