/*
 * Builds the tray's main window in-process over a temporary install and calls its notice check
 * directly. The checks cover when a balloon appears, what is stored in "desktop/lastTimeUpdate",
 * and that no check runs before the window is complete. The test environment supplies a clock that
 * advances on every read, the notice interval and a hook run as each check starts. init resets the
 * database tables and the user's settings before each test, so every row starts with the same
 * three pages and no links. Links are dated relative to a fixed base time. The balloon is compared
 * from check to check through Balloon::current() and hidden in cleanup.
 */
#include <memory>

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QUuid>

#include "tests/support/mainwindowtestenvironment.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/support/windowtesting.h"
#include "tray/mainwindow/mainwindow.h"
#include "tray/mainwindow/qballoontip.h"

using kv::test::child;
using kv::test::readFile;
using kv::test::SqlConnection;
using kv::tray::mainWindow;
// Qt's own headers declare a class of that name in the global namespace.
using Balloon = kv::tray::QBalloonTip;

namespace {

// Id 42 matches the zero-padded folder users/0000000042 in the settings path below.
const int userId = 42;
const QString userSettingsFile = QStringLiteral("users/0000000042/u_settings.ini");
// The title and message are compared verbatim with the balloon's labels, so every space and tag
// counts.
const QString title = QStringLiteral("<font color = #4c87d3><b>Korvel</b></font>");
const QString message = QStringLiteral(
    "<font color = #FFFFFF size = 5>Hey, I've got few              <br> new articles <br> for you!</font><br>");

// The time the window's clock starts at in the tests of the check.
const qint64 base = QDateTime(QDate(2013, 3, 1), QTime(12, 0), Qt::UTC).toSecsSinceEpoch();
// "desktop/lastTimeUpdate" before the first check.
const qint64 lastNotice = base - 100;

// A link as a row of the table: page id, showed, date as seconds from `base`.
QVariantList link(int pageId, bool showed, qint64 fromBase)
{
    // showed is stored as 1 or 0; addLinks turns the offset into a date by adding base.
    return { pageId, showed ? 1 : 0, fromBase };
}

} // namespace

// Lets QList<QVariantList> serve as a data column type.
Q_DECLARE_METATYPE(QList<QVariantList>)

class TestTrayNotice : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void noticeFollowsTheUnreadLinks_data();
    void noticeFollowsTheUnreadLinks();
    void noNoticeBeforeTheWindowIsBuilt_data();
    void noNoticeBeforeTheWindowIsBuilt();

private:
    void exec(const QString &sql, const QVariantList &values = {});
    void addLinks(const QList<QVariantList> &links);
    QVariant storedNotice() const;

    kv::test::TempInstall m_install;
    std::unique_ptr<SqlConnection> m_db;
    kv::test::MainWindowTestEnvironment m_environment;
};

void TestTrayNotice::initTestCase()
{
    // The install folder for user 42 is prepared once, and one database connection serves all
    // tests.
    QVERIFY(kv::test::prepareMainWindowFolder(m_install, userId));
    m_db = std::make_unique<SqlConnection>(m_install.databasePath());
    QVERIFY(m_db->isOpen());
}

// Site 1 with pages 7 and 8, site 2 with page 21; no links.
void TestTrayNotice::init()
{
    // Removes the saved tree file so a window built in one test does not start from another test's
    // tree.
    QFile::remove(m_install.filePath(QStringLiteral("users/0000000042/tree.sav")));
    // Deletes child tables before their parents: link, config, page, host.
    for (const char *table : { "link", "config", "page", "host" })
        exec(QStringLiteral("delete from ") + QLatin1String(table));
    exec(QStringLiteral("insert into host (id, host, ban, deleted) values (1, 'example.org', 0, 0), "
                        "(2, 'example.net', 0, 0)"));
    exec(QStringLiteral("insert into page (id, url) values (7, 'http://example.org/news'), "
                        "(8, 'http://example.org/blog'), (21, 'http://example.net/')"));
    exec(QStringLiteral("insert into config (pageId, hostId, timer, top, ban) values "
                        "(7, 1, 15, 1, 0), (8, 1, 15, 1, 0), (21, 2, 15, 1, 0)"));
    // A fresh environment for each test, so one test's clock, interval or hook is not carried into
    // the next.
    m_environment = kv::test::MainWindowTestEnvironment();
    QSettings settings(m_install.filePath(userSettingsFile), QSettings::IniFormat);
    settings.setValue(QStringLiteral("desktop/trayPopup"), true);
    settings.setValue(QStringLiteral("desktop/intervalTrayPopup"), 0);
    // The last notice time base − 100 is the value that rows expecting no notice find unchanged.
    settings.setValue(QStringLiteral("desktop/lastTimeUpdate"), lastNotice);
}

void TestTrayNotice::cleanup()
{
    // Hides the balloon, so a balloon left by one test is not seen by the next as current.
    Balloon::hideBalloon();
}

void TestTrayNotice::exec(const QString &sql, const QVariantList &values)
{
    // A failed QVERIFY2 here returns only from this helper; the caller goes on, but the test is
    // already marked failed. The message shows the SQL and its error.
    const QString error = m_db->exec(sql, values);
    QVERIFY2(error.isEmpty(), qPrintable(sql + QStringLiteral(": ") + error));
}

void TestTrayNotice::addLinks(const QList<QVariantList> &links)
{
    for (const QVariantList &row : links) {
        // Each link gets a random URL, so rows never collide; the date is base plus the row's
        // offset, so link(8, false, 30) is dated base + 30.
        exec(QStringLiteral("insert into link (pageId, title, url, showed, date) values (?, 't', ?, ?, ?)"),
            { row.at(0),
                QStringLiteral("http://example.org/%1").arg(QUuid::createUuid().toString(QUuid::Id128)),
                row.at(1),
                base + row.at(2).toLongLong() });
    }
}

QVariant TestTrayNotice::storedNotice() const
{
    // A new QSettings on each read sees what the window has written meanwhile.
    QSettings settings(m_install.filePath(userSettingsFile), QSettings::IniFormat);
    return settings.value(QStringLiteral("desktop/lastTimeUpdate"));
}

void TestTrayNotice::noticeFollowsTheUnreadLinks_data()
{
    QTest::addColumn<QList<QVariantList>>("before"); // links stored before the first check
    QTest::addColumn<QList<QVariantList>>("between"); // stored after it; none: one check only
    QTest::addColumn<bool>("failingQuery");
    QTest::addColumn<QList<bool>>("balloons"); // a new balloon by each check
    QTest::addColumn<QList<qint64>>("stored"); // the key after each check, from `base`

    // The window's clock moves on 2 s each time it is read: the first check
    // reads `base`, the second base + 2. A notice stores the second before.
    const qint64 unchanged = lastNotice - base;
    // unchanged is −100: with no notice the key keeps the value init wrote. A link dated −200
    // falls before that, and the one at 5 is already read.
    QTest::addRow("no unread link after the last notice")
        << QList<QVariantList> { link(7, false, -200), link(7, true, 5) } << QList<QVariantList> {} << false
        << QList<bool> { false } << QList<qint64> { unchanged };
    // The check reads base and stores base − 1, hence −1; the link at −50 on page 21 lies after
    // the last notice too.
    QTest::addRow("unread links on three pages")
        << QList<QVariantList> { link(7, false, 1), link(8, false, 1), link(21, false, -50), link(21, false, 3) }
        << QList<QVariantList> {} << false << QList<bool> { true } << QList<qint64> { -1 };
    QTest::addRow("a link read before the check") << QList<QVariantList> { link(7, true, 5) } << QList<QVariantList> {}
                                                  << false << QList<bool> { false } << QList<qint64> { unchanged };
    // The second check reads base + 2 and stores base + 1, so the expected offsets are −1, then 1.
    QTest::addRow("a second notice replaces the balloon")
        << QList<QVariantList> { link(7, false, 1) } << QList<QVariantList> { link(8, false, 30) } << false
        << QList<bool> { true, true } << QList<qint64> { -1, 1 };
    // Stored after the first check's query, dated in the second that query
    // started in, or later: the next check announces them.
    QTest::addRow("links stored while a check ran")
        << QList<QVariantList> { link(7, false, -10) } << QList<QVariantList> { link(8, false, 0), link(21, false, 1) }
        << false << QList<bool> { true, true } << QList<qint64> { -1, 1 };
    // Stored before the first check, dated in the second it started in: that
    // check announces it, the next one does not again.
    QTest::addRow("one link, two checks") << QList<QVariantList> { link(7, false, 0) } << QList<QVariantList> {}
                                          << false << QList<bool> { true, false } << QList<qint64> { -1, -1 };
    // The first check stores base − 1, so the second link, dated 0, still lies after it and is
    // announced by the second check, which stores 1.
    QTest::addRow("a link dated in that second, stored after the check")
        << QList<QVariantList> { link(7, false, 0) } << QList<QVariantList> { link(8, false, 0) } << false
        << QList<bool> { true, true } << QList<qint64> { -1, 1 };
    // The failing query gives no balloon, and the key keeps its value.
    QTest::addRow("a failing query") << QList<QVariantList> { link(7, false, 1) } << QList<QVariantList> {} << true
                                     << QList<bool> { false } << QList<qint64> { unchanged };
}

void TestTrayNotice::noticeFollowsTheUnreadLinks()
{
    QFETCH(QList<QVariantList>, before);
    QFETCH(QList<QVariantList>, between);
    QFETCH(bool, failingQuery);
    QFETCH(QList<bool>, balloons);
    QFETCH(QList<qint64>, stored);

    addLinks(before);
    qint64 now = base;
    m_environment.value.clock = [&now] {
        const qint64 read = now;
        now += 2;
        return QDateTime::fromSecsSinceEpoch(read, Qt::UTC);
    };
    // The checks run when the test says.
    m_environment.value.noticeInterval = 600000;
    // The window is built for user 42 with the test environment; its notice timer must already be
    // running.
    mainWindow window(userId, 7, false, nullptr, m_environment.value);
    QVERIFY(window.timer(mainWindow::NoticeTimer)->isActive());
    const QString logFile = m_install.filePath(QStringLiteral("sync.log"));
    // The log's length before the checks, so that only lines written by this test are searched
    // later.
    const int logStart = readFile(logFile).size();

    if (failingQuery)
        exec(QStringLiteral("alter table page rename to page_away"));
    // A QPointer turns null when its balloon is deleted, which is how the check below sees the
    // previous balloon has gone.
    QPointer<Balloon> earlier;
    for (int check = 0; check < balloons.size(); ++check) {
        // The later links are stored only before the second check.
        if (check == 1)
            addLinks(between);
        // Calls the timer's slot directly, once for each expected result.
        window.onUpdateLinksTimer();
        const QString context = QStringLiteral("check %1").arg(check + 1);
        QCOMPARE(storedNotice().toLongLong() - base, stored.at(check));
        Balloon *shown = Balloon::current();
        // With no new balloon expected, the current one must still be the previous one, or none.
        if (!balloons.at(check)) {
            QVERIFY2(shown == earlier, qPrintable(context));
            continue;
        }
        QVERIFY2(shown && shown != earlier && shown->isVisible(), qPrintable(context));
        QVERIFY2(!earlier, qPrintable(context + QStringLiteral(": the earlier balloon is still there")));
        QCOMPARE(child<QLabel>(shown, QStringLiteral("titleLabel"))->text(), title);
        QCOMPARE(child<QLabel>(shown, QStringLiteral("messageLabel"))->text(), message);
        QCOMPARE(shown->size(), QSize(225, 120));
        earlier = shown;
    }
    if (failingQuery) {
        // The page table gets its name back before the log is read, so later tests find it.
        exec(QStringLiteral("alter table page_away rename to page"));
        const QString log = readFile(logFile).mid(logStart);
        QVERIFY2(log.contains(QLatin1String("Mainwindow: updateLinks: table host error no such table: page")),
            qPrintable(log));
    }
    // Counts visible balloons among the top-level widgets: one if any check raised one, since each
    // new balloon replaces the earlier.
    int shownBalloons = 0;
    for (QWidget *widget : QApplication::topLevelWidgets())
        shownBalloons += qobject_cast<Balloon *>(widget) && widget->isVisible() ? 1 : 0;
    QCOMPARE(shownBalloons, balloons.contains(true) ? 1 : 0);
}

void TestTrayNotice::noNoticeBeforeTheWindowIsBuilt_data()
{
    QTest::addColumn<bool>("notices"); // "desktop/trayPopup"

    QTest::addRow("notices on") << true;
    QTest::addRow("notices off") << false;
}

// The tree processes events at every row while it is built from the
// database, and more events run later in the construction: a check that ran
// then would look for the tray icon before it exists.
void TestTrayNotice::noNoticeBeforeTheWindowIsBuilt()
{
    QFETCH(bool, notices);

    // 300 sites, each with one host, page and config row sharing the same id.
    const int sites = 300;
    exec(QStringLiteral("delete from config"));
    exec(QStringLiteral("delete from page"));
    exec(QStringLiteral("delete from host"));
    // All rows go in inside one transaction.
    QVERIFY(m_db->db().transaction());
    for (int id = 1; id <= sites; ++id) {
        exec(QStringLiteral("insert into host (id, host, ban, deleted) values (?, ?, 0, 0)"),
            { id, QStringLiteral("site%1.example").arg(id) });
        exec(QStringLiteral("insert into page (id, url) values (?, ?)"),
            { id, QStringLiteral("http://site%1.example/").arg(id) });
        exec(
            QStringLiteral("insert into config (pageId, hostId, timer, top, ban) values (?, ?, 15, 1, 0)"), { id, id });
    }
    QVERIFY(m_db->db().commit());
    // The link is dated a minute ahead and the stored notice time is removed, so a check after the
    // build finds the link to announce.
    exec(QStringLiteral("insert into link (pageId, title, url, showed, date) values (1, 't', 'http://a/', 0, ?)"),
        { QDateTime::currentSecsSinceEpoch() + 60 });
    QSettings(m_install.filePath(userSettingsFile), QSettings::IniFormat)
        .setValue(QStringLiteral("desktop/trayPopup"), notices);
    QSettings(m_install.filePath(userSettingsFile), QSettings::IniFormat)
        .remove(QStringLiteral("desktop/lastTimeUpdate"));

    // What each check finds of the window.
    QStringList checks;
    // A 5 ms interval lets the timer fire within any event processing during construction, if it
    // were running by then.
    m_environment.value.noticeInterval = 5;
    // The hook records, at the start of each check, whether the tray icon exists and how many
    // sites the tree holds.
    m_environment.value.noticeCheckStarted = [&checks] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *window = qobject_cast<mainWindow *>(widget)) {
                const auto *tree = window->findChild<QTreeWidget *>(QStringLiteral("tree"));
                checks << QStringLiteral("tray icon %1, %2 sites")
                              .arg(window->findChild<QSystemTrayIcon *>() ? QStringLiteral("made")
                                                                          : QStringLiteral("missing"))
                              .arg(tree ? tree->topLevelItemCount() : 0);
            }
        }
    };
    auto window = std::make_unique<mainWindow>(userId, 7, false, nullptr, m_environment.value);
    // Construction returns with all 300 sites in the tree.
    QCOMPARE(child<QTreeWidget>(window.get(), QStringLiteral("tree"))->topLevelItemCount(), sites);

    // With notices off, no check may run within 100 ms and no balloon may show.
    if (!notices) {
        QTest::qWait(100);
        QVERIFY(checks.isEmpty());
        QVERIFY(!Balloon::current());
        return;
    }
    // Waits up to QTRY's default timeout for the balloon to show.
    QTRY_VERIFY(Balloon::current() && Balloon::current()->isVisible());
    QVERIFY(!checks.isEmpty());
    const QString built = QStringLiteral("tray icon made, %1 sites").arg(sites);
    // Every recorded check must have seen the tray icon and all sites.
    for (const QString &check : qAsConst(checks))
        QCOMPARE(check, built);
}

QTEST_MAIN(TestTrayNotice)
#include "tst_traynotice.moc"
