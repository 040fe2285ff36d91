/*
 * Tests the main window's page tools panel and the commands on page and site items: lock, unlock,
 * delete, scan parameters, cookies, the markup tool and the log. Each test runs against a user
 * database that init rebuilds before it. MainWindowFixture supplies the install, the database
 * connection and the windows. init empties the tables, inserts three hosts and six pages with
 * their config, resets the environment and marks the log, so logSince reads only what the test
 * itself adds. Modal dialogs are driven through onNextDialog and message boxes are caught by
 * MessageBoxRecorder. Writes pass through the window's write queue, so the tests poll the database
 * until they appear. The markup tool is a copy of a recording fake program; cleanup clears the
 * exit code that markup sets for it.
 */
#include <functional>
#include <memory>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>

#include "tests/support/mainwindowfixture.h"
#include "tests/support/messageboxrecorder.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/support/testpaths.h"
#include "tests/support/windowtesting.h"
#include "tray/data/database.h"
#include "tray/data/databasepool.h"
#include "tray/dialogs/logdialog.h"
#include "tray/mainwindow/cookieswindow.h"
#include "tray/mainwindow/mainwindow.h"
#include "tray/mainwindow/scandialog.h"

using kv::test::child;
using kv::test::readFile;
using kv::test::showsImage;
using kv::test::treeItemById;
using kv::tray::CookiesWindow;
using kv::tray::mainWindow;
using kv::tray::scanDialog;

namespace {

// The user's folder name is this id zero-padded to ten digits: users/0000000042.
const int userId = 42;
// The panel shows the lock for a page that is not scanned (page 8) and the unlock for a scanned
// one (page 7).
const QString lockImage = QStringLiteral(":/images/lock.png");
const QString unlockImage = QStringLiteral(":/images/unlock.png");

// An ISO time with no offset is read as local time and turned into seconds since the epoch. The
// database value and the expected panel text are both derived from the same local time.
qint64 local(const char *time)
{
    return QDateTime::fromString(QLatin1String(time), Qt::ISODate).toSecsSinceEpoch();
}

// The texts of the panel's Settings column, row by row.
QStringList panelTexts(QTableWidget *panel)
{
    QStringList texts;
    for (int row = 0; row < panel->rowCount(); ++row)
        texts << (panel->item(row, 0) ? panel->item(row, 0)->text() : QStringLiteral("(none)"));
    return texts;
}

// Which items of the tree show the lock, by id.
QStringList lockedItems(QTreeWidget *tree)
{
    QStringList locked;
    // Walks every item in the tree, site and page alike.
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        if (!(*it)->icon(0).isNull()) {
            // Column 1 holds the item's id. Any icon other than the lock adds "?" to the id, so a
            // wrong icon fails the comparison instead of counting as locked.
            locked << (*it)->text(1) + (showsImage((*it)->icon(0), lockImage) ? QString() : QStringLiteral("?"));
        }
    }
    return locked;
}

QPushButton *panelButton(QTableWidget *panel, int row)
{
    // Null when the row has no widget in column 1 or when that widget is not a push button.
    return qobject_cast<QPushButton *>(panel->cellWidget(row, 1));
}

} // namespace

// The page tools panel and the commands of the page and site items, on a user
// database of three sites: example.org (page 7 scanned every 15 minutes, with
// a cookie; page 8 not scanned), scanned.example (page 21 scanned, 22 not)
// and locked.example (banned, pages 31 and 32 not scanned).
class TestPageTools : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void panelShowsThePage_data();
    void panelShowsThePage();
    void failingStatementKeepsItsRows_data();
    void failingStatementKeepsItsRows();

    void lockAndUnlock_data();
    void lockAndUnlock();
    void lockNeedsTheSelectedItem();
    void commandsOfADeletedPageDoNothing_data();
    void commandsOfADeletedPageDoNothing();

    void scanDialogAsGiven();
    void scanParametersAreQueued_data();
    void scanParametersAreQueued();

    void cookies_data();
    void cookies();
    void markup_data();
    void markup();
    void logButtonOpensThePageLog();

    void screenshot_data();
    void screenshot();

private:
    // Runs `act` on the next modal dialog once it shows, then closes it if
    // `act` left it open.
    void onNextDialog(std::function<void(QWidget *)> act);

    // Built with userId, the same user whose saved tree init deletes.
    kv::test::MainWindowFixture m_fixture { userId };
    // Set once in initTestCase; init copies it into each fresh environment.
    QString m_markupTool;
};

void TestPageTools::initTestCase()
{
    // A locked database makes a statement wait this long before it is tried again.
    kv::tray::dataBaseTimings().busyTimeoutMs = 100;
    // The short retry pause keeps any test that meets a locked database fast.
    kv::tray::dataBaseTimings().retryPauseMs = 20;
    QVERIFY(m_fixture.prepare());

    // The markup tool: the recording stand-in, in a folder of its own.
    QVERIFY(QDir(m_fixture.install.path()).mkpath(QStringLiteral("bin")));
    // Given the name of the real markup tool, inside its own bin folder under the install.
    m_markupTool = m_fixture.install.filePath(QStringLiteral("bin/kv_selection"));
    QVERIFY(QFile::copy(kv::test::buildPath(QStringLiteral(KV_FAKE_PROGRAM)), m_markupTool));
    // Owner read and execute only, which is enough for the window to start it.
    QVERIFY(QFile::setPermissions(m_markupTool, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
}

void TestPageTools::init()
{
    // Opened again before each test, in case a test left the database closed.
    QVERIFY(kv::tray::DataBase::instance()->open());
    // Removes user 42's saved tree, so no tree left by an earlier test is carried over.
    QFile::remove(m_fixture.install.filePath(QStringLiteral("users/0000000042/tree.sav")));
    // Each run of the fake appends to this file, so it must start absent. Only then can markup
    // compare exact calls, and the deleted-page test expect no file at all.
    QFile::remove(m_fixture.install.filePath(QStringLiteral("kv_selection.calls")));
    // All four tables are emptied, then refilled below, so every test starts from the same rows.
    for (const char *table : { "link", "config", "page", "host" })
        m_fixture.exec(QStringLiteral("delete from ") + QLatin1String(table));
    // Host 3 is banned from the start, so its site item shows the lock.
    m_fixture.exec(QStringLiteral("insert into host (id, host, ban, deleted) values (1, 'example.org', 0, 0), "
                                  "(2, 'scanned.example', 0, 0), (3, 'locked.example', 1, 0)"));
    // Page 7's update time is a local time, page 8's is NULL, and the rest have 0. The panel must
    // show an empty update time for both NULL and 0.
    m_fixture.exec(
        QStringLiteral("insert into page (id, url, title, keywords, timeupdate) values "
                       "(7, 'http://example.org/news', 'City news', 'city, news', ?), "
                       "(8, 'http://example.org/blog', 'Blog', '', NULL), "
                       "(21, 'http://scanned.example/a', 'A', '', 0), (22, 'http://scanned.example/b', 'B', '', 0), "
                       "(31, 'http://locked.example/a', 'A', '', 0), (32, 'http://locked.example/b', 'B', '', 0)"),
        { local("2013-03-05T10:11:12") });
    // timer is the interval in minutes and top marks a scanned page. Page 7 has a cookie. Page 8
    // has depth 2, which the panel shows as "2 pages"; depth 0 shows as "Only this page".
    m_fixture.exec(
        QStringLiteral("insert into config (pageId, hostId, timer, top, depth, ban, cookie, browser) values "
                       "(7, 1, 15, 1, 0, 0, 'sid=abc; theme=dark;', 'Firefox'), (8, 1, 60, 0, 2, 0, '', 'Chrome'), "
                       "(21, 2, 30, 1, 0, 0, '', ''), (22, 2, 30, 0, 0, 0, '', ''), "
                       "(31, 3, 45, 0, 0, 0, '', ''), (32, 3, 45, 0, 0, 0, '', '')"));
    // A fresh environment undoes changes an earlier test made, such as updatingWait or a missing
    // markup program.
    m_fixture.environment = kv::test::MainWindowTestEnvironment();
    m_fixture.environment.value.markupProgram = m_markupTool;
    // logSince reads from this mark onward.
    m_fixture.markLog();
}

void TestPageTools::cleanup()
{
    // Unset so the next test's fake runs with no exit code forced on it.
    qunsetenv("KV_FAKE_EXIT");
}

// The callback is queued with a zero timeout, so it runs on the next turn of the event loop. That
// turn comes inside the modal dialog's own loop, which the click or trigger starts.
void TestPageTools::onNextDialog(std::function<void(QWidget *)> act)
{
    QTimer::singleShot(0, this, [=] {
        QWidget *dialog = QApplication::activeModalWidget();
        QVERIFY(dialog);
        // If a failed check returns early from the callback, the guard still rejects a dialog that
        // is still open. Without it the test would stay blocked inside the dialog's loop.
        const auto close = qScopeGuard([dialog] {
            if (auto *open = qobject_cast<QDialog *>(dialog); open && open->isVisible())
                open->reject();
        });
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        act(dialog);
    });
}

void TestPageTools::panelShowsThePage_data()
{
    // The page to select, the expected texts of the Settings column, and the icons of the scan and
    // cookie rows.
    QTest::addColumn<int>("pageId");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QString>("scanImage");
    QTest::addColumn<QString>("cookieImage");

    // The Log row shows the absolute path of the install's log.log.
    const QString log = QFileInfo(m_fixture.install.filePath(QStringLiteral("log.log"))).absoluteFilePath();
    // timer 15 with top 1 gives "Scan every 15 minutes", a non-empty cookie gives "Establish", and
    // depth 0 gives "Only this page". The update time appears in Qt's text date format.
    QTest::addRow("scanned, with a cookie")
        << 7
        << QStringList { "http://example.org/news",
               "Scan every 15 minutes",
               "Establish",
               "Firefox",
               "Only this page",
               log,
               "City news",
               "city, news",
               QDateTime::fromSecsSinceEpoch(local("2013-03-05T10:11:12")).toString(Qt::TextDate) }
        << unlockImage << QStringLiteral(":/images/cookies.png");
    // Never scanned here (received from another device): no update time.
    QTest::addRow("not scanned, no cookie") << 8
                                            << QStringList { "http://example.org/blog",
                                                   "Not scan",
                                                   "Not establish",
                                                   "Chrome",
                                                   "2 pages",
                                                   log,
                                                   "Blog",
                                                   "",
                                                   "" }
                                            << lockImage << QStringLiteral(":/images/nocookies.png");
    // An update time of 0 is shown as empty, just like NULL.
    QTest::addRow("update time 0") << 21
                                   << QStringList { "http://scanned.example/a",
                                          "Scan every 30 minutes",
                                          "Not establish",
                                          "",
                                          "Only this page",
                                          log,
                                          "A",
                                          "",
                                          "" }
                                   << unlockImage << QStringLiteral(":/images/nocookies.png");
}

void TestPageTools::panelShowsThePage()
{
    QFETCH(int, pageId);
    QFETCH(QStringList, texts);
    QFETCH(QString, scanImage);
    QFETCH(QString, cookieImage);

    // A font small enough for rows of 20 pixels; larger ones make them
    // higher (see the screenshots).
    const kv::test::ScopedDesktopFont font(8);
    auto window = m_fixture.makeWindow();
    auto *panel = child<QTableWidget>(window.get(), QStringLiteral("toolsPanel"));
    // Selecting a page shows the panel and loads that page's rows into it.
    m_fixture.select(window.get(), pageId);
    QVERIFY(panel->isVisible());
    QCOMPARE(window->selectedPageId(), pageId);
    QCOMPARE(panelTexts(panel), texts);
    // ScanRow and CookieRow are the window's named row indexes, the same ones the helpers below
    // use.
    QVERIFY(showsImage(panel->item(mainWindow::ScanRow, 0)->icon(), scanImage));
    QVERIFY(showsImage(panel->item(mainWindow::CookieRow, 0)->icon(), cookieImage));

    // The frame of the panel.
    QCOMPARE(panel->columnCount(), 2);
    QCOMPARE(panel->horizontalHeaderItem(0)->text(), QStringLiteral("Settings"));
    QCOMPARE(panel->horizontalHeaderItem(1)->text(), QStringLiteral("Edit"));
    QStringList labels;
    for (int row = 0; row < panel->rowCount(); ++row)
        labels << panel->verticalHeaderItem(row)->text();
    QCOMPARE(labels,
        QStringList({ "HTTP address:",
            "Scan frequince",
            "Cookie",
            "Browser",
            "Depth",
            "Log",
            "Title",
            "Keywords",
            "Update time" }));
    // The Edit column is 40 pixels wide, and the Settings column stretches over the rest.
    QCOMPARE(panel->columnWidth(1), 40);
    QCOMPARE(panel->horizontalHeader()->sectionResizeMode(0), QHeaderView::Stretch);
    QCOMPARE(panel->verticalHeader()->defaultSectionSize(), 20);
    QCOMPARE(panel->selectionBehavior(), QAbstractItemView::SelectRows);
    // At most 240 pixels, so the panel fits within that height.
    QVERIFY(panel->maximumHeight() <= 240);
    // The rows with a command are read-only and carry a "..." button in the Edit column.
    for (int row : { mainWindow::ScanRow, mainWindow::CookieRow, mainWindow::LogRow }) {
        QVERIFY(!(panel->item(row, 0)->flags() & Qt::ItemIsEditable));
        QCOMPARE(panelButton(panel, row)->text(), QStringLiteral("..."));
    }
    // The other rows have no widget in the Edit column.
    for (int row : { mainWindow::AddressRow,
             mainWindow::BrowserRow,
             mainWindow::DepthRow,
             mainWindow::TitleRow,
             mainWindow::KeywordsRow,
             mainWindow::UpdateRow })
        QVERIFY2(!panel->cellWidget(row, 1), qPrintable(QString::number(row)));

    // A site hides it.
    m_fixture.select(window.get(), 1);
    // Id 1 is the example.org site item.
    QVERIFY(!panel->isVisible());
}

void TestPageTools::failingStatementKeepsItsRows_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("logLine");
    // The column's existing note holds; the two rows show which half of the panel survives a
    // failed statement.
    QTest::addColumn<QStringList>("texts"); // after page 7, page 8 with the table gone

    const QString log = QFileInfo(m_fixture.install.filePath(QStringLiteral("log.log"))).absoluteFilePath();
    const QString oldTime = QDateTime::fromSecsSinceEpoch(local("2013-03-05T10:11:12")).toString(Qt::TextDate);
    // With config gone, page 8's address, title and keywords still load from the page table. The
    // settings rows keep page 7's values: 15 minutes, "Establish", depth 0. Page 8's empty update
    // time also loads.
    QTest::addRow("config") << QStringLiteral("config")
                            << QStringLiteral("MainWindow: loadTools: table config errorno such table: config")
                            << QStringList { "http://example.org/blog",
                                   "Scan every 15 minutes",
                                   "Establish",
                                   "Firefox",
                                   "Only this page",
                                   log,
                                   "Blog",
                                   "",
                                   "" };
    // With page gone, the address, title, keywords and update time keep page 7's values, while the
    // settings rows load page 8's config.
    QTest::addRow("page") << QStringLiteral("page")
                          << QStringLiteral("MainWindow: loadTools: table page errorno such table: page")
                          << QStringList { "http://example.org/news",
                                 "Not scan",
                                 "Not establish",
                                 "Chrome",
                                 "2 pages",
                                 log,
                                 "City news",
                                 "city, news",
                                 oldTime };
}

void TestPageTools::failingStatementKeepsItsRows()
{
    QFETCH(QString, table);
    QFETCH(QString, logLine);
    QFETCH(QStringList, texts);

    auto window = m_fixture.makeWindow();
    auto *panel = child<QTableWidget>(window.get(), QStringLiteral("toolsPanel"));
    m_fixture.select(window.get(), 7);
    // Renaming the table makes every statement on it fail.
    m_fixture.exec(QStringLiteral("alter table %1 rename to %1_gone").arg(table));
    // The name is restored even when a check fails; otherwise init's delete on this table would
    // fail in every test after this one.
    const auto restore = qScopeGuard([&] {
        m_fixture.exec(QStringLiteral("alter table %1_gone rename to %1").arg(table));
    });
    // This second selection loads page 8 while the table is gone.
    m_fixture.select(window.get(), 8);
    QCOMPARE(panelTexts(panel), texts);
    QVERIFY2(m_fixture.logSince().contains(logLine), qPrintable(m_fixture.logSince()));
}

void TestPageTools::lockAndUnlock_data()
{
    QTest::addColumn<int>("selected");
    QTest::addColumn<bool>("lock");
    QTest::addColumn<QStringList>("lockedAtOnce"); // items with the lock right after the command
    QTest::addColumn<QString>("after"); // config top of pages and host ban after the batch
    QTest::addColumn<QString>("scanRow"); // the panel after the batch; empty for a site

    // At start: 8 (not scanned), 22, site 3 and its pages 31, 32.
    QTest::addRow("lock the last scanned page of a site")
        << 21 << true << QStringList({ "8", "2", "21", "22", "3", "31", "32" })
        << QStringLiteral("7:1 8:0 21:0 22:0 31:0 32:0 | 1:0 2:1 3:1") << QStringLiteral("Not scan");
    // Unlocking a page of a banned site lifts the ban. Only that page gets top 1, so 32 keeps its
    // lock, and the panel shows its 45 minute timer.
    QTest::addRow("unlock a page of a locked site")
        << 31 << false << QStringList({ "8", "22", "32" })
        << QStringLiteral("7:1 8:0 21:1 22:0 31:1 32:0 | 1:0 2:0 3:0") << QStringLiteral("Scan every 45 minutes");
    // Locking a site bans it and sets top 0 on all its pages, so 7 gains the lock too. A site has
    // no panel, so there is no scan row to check.
    QTest::addRow("lock a site") << 1 << true << QStringList({ "1", "7", "8", "22", "3", "31", "32" })
                                 << QStringLiteral("7:0 8:0 21:1 22:0 31:0 32:0 | 1:1 2:0 3:1") << QString();
    // Unlocking a site lifts its ban and sets top 1 on all its pages, so only 8 and 22 keep a
    // lock.
    QTest::addRow("unlock a site") << 3 << false << QStringList({ "8", "22" })
                                   << QStringLiteral("7:1 8:0 21:1 22:0 31:1 32:1 | 1:0 2:0 3:0") << QString();
}

void TestPageTools::lockAndUnlock()
{
    QFETCH(int, selected);
    QFETCH(bool, lock);
    QFETCH(QStringList, lockedAtOnce);
    QFETCH(QString, after);
    QFETCH(QString, scanRow);

    auto window = m_fixture.makeWindow();
    // The commands below start after the fixture's first run has ended.
    QTRY_VERIFY(m_fixture.firstRunEnded());
    auto *tree = child<QTreeWidget>(window.get(), QStringLiteral("tree"));
    auto *panel = child<QTableWidget>(window.get(), QStringLiteral("toolsPanel"));
    // This is the starting state that each row's lockedAtOnce list is compared against.
    QCOMPARE(lockedItems(tree), QStringList({ "8", "22", "3", "31", "32" }));
    m_fixture.select(window.get(), selected);
    kv::test::MessageBoxRecorder boxes;
    // A mark taken here means the refresh line searched for below must come from this command's
    // batch.
    m_fixture.markLog();
    child<QAction>(window.get(), lock ? QStringLiteral("lockAction") : QStringLiteral("unlockAction"))->trigger();
    // The tree changes at once, before the queued statements have reached the database.
    QCOMPARE(lockedItems(tree), lockedAtOnce);
    QVERIFY(boxes.boxes.isEmpty());

    // Renders the state as "pageId:top" for each config row, then " | ", then "id:ban" for each
    // host, matching the format of the "after" column.
    const auto state = [this]() -> QString {
        QStringList pages;
        for (const QVariantMap &row :
            m_fixture.db->rows(QStringLiteral("select pageId, top from config order by pageId")))
            pages << row.value(QStringLiteral("pageId")).toString() + QLatin1Char(':')
                    + row.value(QStringLiteral("top")).toString();
        QStringList hosts;
        for (const QVariantMap &row : m_fixture.db->rows(QStringLiteral("select id, ban from host order by id")))
            hosts << row.value(QStringLiteral("id")).toString() + QLatin1Char(':')
                    + row.value(QStringLiteral("ban")).toString();
        return pages.join(QLatin1Char(' ')) + QStringLiteral(" | ") + hosts.join(QLatin1Char(' '));
    };
    QTRY_COMPARE(state(), after);
    // The batch's refresh keeps what the command showed.
    QTRY_VERIFY(m_fixture.logSince().contains(QLatin1String("void mainWindow::onRefreshData()\tend")));
    QCOMPARE(lockedItems(tree), lockedAtOnce);
    if (!scanRow.isEmpty()) {
        // A row is checked only for a page; a site has no panel.
        QTRY_COMPARE(panel->item(mainWindow::ScanRow, 0)->text(), scanRow);
        QVERIFY(showsImage(panel->item(mainWindow::ScanRow, 0)->icon(), lock ? lockImage : unlockImage));
    }
}

void TestPageTools::lockNeedsTheSelectedItem()
{
    // Nothing is selected in a fresh window.
    auto window = m_fixture.makeWindow();
    auto *tree = child<QTreeWidget>(window.get(), QStringLiteral("tree"));
    const QStringList locked = lockedItems(tree);
    kv::test::MessageBoxRecorder boxes;
    for (const char *command : { "lockAction", "unlockAction" })
        child<QAction>(window.get(), QLatin1String(command))->trigger();
    // One warning for each command, and nothing written or changed.
    QCOMPARE(boxes.boxes.size(), 2);
    for (const auto &box : qAsConst(boxes.boxes)) {
        QCOMPARE(box.title, QStringLiteral("Warning"));
        QCOMPARE(box.text, QStringLiteral("Select page or domain"));
    }
    QVERIFY(window->writeQueue()->isEmpty());
    QCOMPARE(lockedItems(tree), locked);

    // The tree's current item moved away from the selection.
    m_fixture.select(window.get(), 7);
    // Page 7 is selected, but the tree's current item is 21, so lock must refuse instead of acting
    // on either one.
    tree->setCurrentItem(treeItemById(tree, 21));
    child<QAction>(window.get(), QStringLiteral("lockAction"))->trigger();
    QCOMPARE(boxes.boxes.size(), 3);
    QVERIFY(window->writeQueue()->isEmpty());
    QCOMPARE(lockedItems(tree), locked);
}

void TestPageTools::commandsOfADeletedPageDoNothing_data()
{
    QTest::addColumn<int>("deleted"); // the page's item, or its site's

    QTest::addRow("page deleted") << 8;
    QTest::addRow("site deleted") << 1;
}

void TestPageTools::commandsOfADeletedPageDoNothing()
{
    QFETCH(int, deleted);

    auto window = m_fixture.makeWindow();
    QTRY_VERIFY(m_fixture.firstRunEnded());
    auto *tree = child<QTreeWidget>(window.get(), QStringLiteral("tree"));
    auto *panel = child<QTableWidget>(window.get(), QStringLiteral("toolsPanel"));
    m_fixture.select(window.get(), 8);
    // As "Delete item" does on the page's item or, from the keyboard, on its site's.
    tree->setCurrentItem(treeItemById(tree, deleted));
    {
        kv::test::MessageBoxRecorder boxes;
        child<QAction>(window.get(), QStringLiteral("deleteItemAction"))->trigger();
    }
    // An empty queue means the delete has been written.
    QTRY_VERIFY(window->writeQueue()->isEmpty());
    QVERIFY(!treeItemById(tree, 8));
    // The window still reports the deleted page as selected, which is exactly the case every
    // command below must refuse.
    QCOMPARE(window->selectedPageId(), 8);
    const QStringList locked = lockedItems(tree);

    kv::test::MessageBoxRecorder boxes;
    // A dialog that should not open is closed again.
    QTimer guard;
    connect(&guard, &QTimer::timeout, this, [] {
        if (auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
            dialog->reject();
    });
    guard.start(50);
    panelButton(panel, mainWindow::ScanRow)->click();
    panelButton(panel, mainWindow::CookieRow)->click();
    panelButton(panel, mainWindow::LogRow)->click();
    child<QAction>(window.get(), QStringLiteral("lockAction"))->trigger();
    child<QAction>(window.get(), QStringLiteral("unlockAction"))->trigger();
    child<QAction>(window.get(), QStringLiteral("pageMarkupAction"))->trigger();
    // Every box shown is the same warning.
    QCOMPARE(boxes.boxes.size(), 5);
    for (const auto &box : qAsConst(boxes.boxes)) {
        QCOMPARE(box.title, QStringLiteral("Warning"));
        QCOMPARE(box.text, QStringLiteral("Select page or domain"));
    }
    QVERIFY(window->writeQueue()->isEmpty());
    QCOMPARE(lockedItems(tree), locked);
    // No log dialog was opened, and the absent calls file shows the markup tool never ran.
    QVERIFY(!window->findChild<kv::tray::logDialog *>());
    QVERIFY(!QFile::exists(m_fixture.install.filePath(QStringLiteral("kv_selection.calls"))));
}

void TestPageTools::scanDialogAsGiven()
{
    // Arguments are parent, title, interval in minutes, and whether scanning is on.
    scanDialog dialog(nullptr, QStringLiteral("Scan params"), 15, false);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Scan params"));
    QVERIFY(dialog.isModal());
    QCOMPARE(dialog.minimumSize(), QSize(300, 150));
    QCOMPARE(dialog.maximumSize(), QSize(300, 150));
    QVERIFY(!(dialog.windowFlags() & Qt::WindowContextHelpButtonHint));
    QVERIFY(!dialog.parent());
    QCOMPARE(child<QGroupBox>(&dialog, QStringLiteral("scanGroup"))->title(), QStringLiteral("Scan params"));
    auto *scanning = child<QCheckBox>(&dialog, QStringLiteral("scanningBox"));
    auto *label = child<QLabel>(&dialog, QStringLiteral("intervalLabel"));
    auto *interval = child<QSpinBox>(&dialog, QStringLiteral("intervalBox"));
    auto *minimum = child<QPushButton>(&dialog, QStringLiteral("minButton"));
    auto *maximum = child<QPushButton>(&dialog, QStringLiteral("maxButton"));
    auto *ok = child<QPushButton>(&dialog, QStringLiteral("okButton"));
    QCOMPARE(scanning->text(), QStringLiteral("Scanning"));
    QCOMPARE(label->text(), QStringLiteral("Scan frequence (in minutes):"));
    QCOMPARE(minimum->toolTip(), QStringLiteral("Set minimum period"));
    QCOMPARE(maximum->toolTip(), QStringLiteral("Set maximum period"));
    QVERIFY(showsImage(minimum->icon(), QStringLiteral(":/images/min.png")));
    QVERIFY(showsImage(maximum->icon(), QStringLiteral(":/images/max.png")));
    QCOMPARE(minimum->width(), 50);
    QCOMPARE(interval->minimum(), 1);
    QCOMPARE(interval->maximum(), 512);
    QCOMPARE(interval->value(), 15);
    // One digit per widget: scanning checked, interval, label, min, max, Ok. For example, "000001"
    // means everything is off except Ok.
    const auto enabled = [&] {
        return QStringList { QString::number(scanning->isChecked()),
            QString::number(interval->isEnabled()),
            QString::number(label->isEnabled()),
            QString::number(minimum->isEnabled()),
            QString::number(maximum->isEnabled()),
            QString::number(ok->isEnabled()) }
            .join(QString());
    };
    // Given "not scanning" and nothing changed yet, every control is off, Ok included.
    QCOMPARE(enabled(), QStringLiteral("000000"));

    scanning->click();
    QCOMPARE(enabled(), QStringLiteral("111111"));
    QVERIFY(dialog.scanning());
    minimum->click();
    QCOMPARE(interval->value(), 1);
    QCOMPARE(dialog.minutes(), 1);
    maximum->click();
    QCOMPARE(interval->value(), 512);
    QCOMPARE(dialog.minutes(), 512);
    scanning->click();
    // Scanning is off again, but the interval differs from the 15 it was given, so Ok stays
    // enabled.
    QCOMPARE(enabled(), QStringLiteral("000001"));
    QVERIFY(!dialog.scanning());

    // Ok is offered once anything changed, the interval alone too.
    scanDialog scanned(nullptr, QStringLiteral("Scan params"), 30, true);
    auto *scannedOk = child<QPushButton>(&scanned, QStringLiteral("okButton"));
    QVERIFY(!scannedOk->isEnabled());
    QVERIFY(child<QSpinBox>(&scanned, QStringLiteral("intervalBox"))->isEnabled());
    child<QSpinBox>(&scanned, QStringLiteral("intervalBox"))->setValue(31);
    QVERIFY(scannedOk->isEnabled());
    QCOMPARE(scanned.minutes(), 31);
    QVERIFY(scanned.scanning());
}

void TestPageTools::scanParametersAreQueued_data()
{
    QTest::addColumn<bool>("accept");
    QTest::addColumn<bool>("late"); // the write queue runs only after the wait
    QTest::addColumn<QString>("config"); // timer and top of page 8 afterwards
    QTest::addColumn<QString>("scanRow");

    // Page 8 starts at 60 minutes unscanned. The dialog checks Scanning and clicks max, so
    // accepting writes "512 1".
    QTest::addRow("scanned at the longest interval")
        << true << false << QStringLiteral("512 1") << QStringLiteral("Scan every 512 minutes");
    // Cancelling queues nothing, so page 8 stays at "60 0".
    QTest::addRow("cancelled") << false << false << QStringLiteral("60 0") << QStringLiteral("Not scan");
    QTest::addRow("statement runs after the wait")
        << true << true << QStringLiteral("512 1") << QStringLiteral("Scan every 512 minutes");
}

void TestPageTools::scanParametersAreQueued()
{
    QFETCH(bool, accept);
    QFETCH(bool, late);
    QFETCH(QString, config);
    QFETCH(QString, scanRow);

    // updatingWait is the length of the wait dialog. In the late row, 200 ms is shorter than the
    // default wait.
    const int wait = late ? 200 : 1000;
    m_fixture.environment.value.updatingWait = wait;
    auto window = m_fixture.makeWindow();
    QTRY_VERIFY(m_fixture.firstRunEnded());
    auto *panel = child<QTableWidget>(window.get(), QStringLiteral("toolsPanel"));
    m_fixture.select(window.get(), 8);
    // With the database timer stopped, the queued statement cannot run until the test starts the
    // timer again.
    if (late)
        window->timer(mainWindow::DbTimer)->stop();
    bool waitShown = false;
    // The dialog must open with page 8's own values: not scanning, 60 minutes.
    onNextDialog([&](QWidget *widget) {
        auto *dialog = qobject_cast<scanDialog *>(widget);
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Scan params"));
        QVERIFY(!child<QCheckBox>(dialog, QStringLiteral("scanningBox"))->isChecked());
        QCOMPARE(child<QSpinBox>(dialog, QStringLiteral("intervalBox"))->value(), 60);
        child<QCheckBox>(dialog, QStringLiteral("scanningBox"))->click();
        child<QPushButton>(dialog, QStringLiteral("maxButton"))->click();
        child<QPushButton>(dialog, accept ? QStringLiteral("okButton") : QStringLiteral("cancelButton"))->click();
        // Then the wait.
        QTimer::singleShot(0, this, [&] {
            waitShown = QApplication::activeModalWidget()
                && QApplication::activeModalWidget()->inherits("kv::tray::waitDialog");
        });
    });
    m_fixture.markLog();
    QElapsedTimer elapsed;
    elapsed.start();
    // The click returns only after the dialogs have closed, so the time taken covers the whole
    // wait.
    panelButton(panel, mainWindow::ScanRow)->click();
    // 50 ms of slack on the wait.
    QVERIFY(elapsed.elapsed() >= wait - 50);
    QVERIFY(waitShown);
    // The panel was filled again after the wait.
    QVERIFY(m_fixture.logSince().contains(QLatin1String("void mainWindow::loadTools(int)\tstart")));
    if (!accept)
        QVERIFY(window->writeQueue()->isEmpty());
    if (late) {
        // Not written yet: the panel shows the database as it is, until the
        // batch has run.
        QCOMPARE(window->writeQueue()->count(), 1);
        QCOMPARE(panel->item(mainWindow::ScanRow, 0)->text(), QStringLiteral("Not scan"));
        window->timer(mainWindow::DbTimer)->start();
    }
    // The SQL joins timer and top with a space, giving "512 1" or "60 0".
    QTRY_COMPARE(
        m_fixture.db->value(QStringLiteral("select timer || ' ' || top from config where pageId = 8")).toString(),
        config);
    QTRY_COMPARE(panel->item(mainWindow::ScanRow, 0)->text(), scanRow);
    QVERIFY(window->writeQueue()->isEmpty());
}

void TestPageTools::cookies_data()
{
    QTest::addColumn<int>("pageId");
    QTest::addColumn<QString>("shown"); // the text of the cookies window; empty for the box

    QTest::addRow("no cookie") << 8 << QString();
    QTest::addRow("a cookie") << 7 << QStringLiteral("sid=abc; theme=dark;");
}

// Page 8's empty cookie gives an information box; page 7's cookie opens the cookies window with
// its text.
void TestPageTools::cookies()
{
    QFETCH(int, pageId);
    QFETCH(QString, shown);

    auto window = m_fixture.makeWindow();
    auto *panel = child<QTableWidget>(window.get(), QStringLiteral("toolsPanel"));
    m_fixture.select(window.get(), pageId);
    kv::test::MessageBoxRecorder boxes;
    QString text;
    QString title;
    QSize size;
    bool readOnly = false;
    if (!shown.isEmpty()) {
        onNextDialog([&](QWidget *widget) {
            auto *cookies = qobject_cast<CookiesWindow *>(widget);
            QVERIFY(cookies);
            title = cookies->windowTitle();
            size = cookies->size();
            // A fixed size: the minimum and maximum are equal.
            QVERIFY(cookies->minimumSize() == cookies->maximumSize());
            QVERIFY(!(cookies->windowFlags() & Qt::WindowContextHelpButtonHint));
            auto *edit = child<QTextEdit>(cookies, QStringLiteral("cookieText"));
            text = edit->toPlainText();
            readOnly = edit->isReadOnly();
            QCOMPARE(child<QGroupBox>(cookies, QStringLiteral("cookiesGroup"))->title(), QStringLiteral("Cookies"));
            child<QPushButton>(cookies, QStringLiteral("okButton"))->click();
        });
    }
    // With a cookie the window opens modally, and onNextDialog reads it and then clicks Ok.
    panelButton(panel, mainWindow::CookieRow)->click();

    if (shown.isEmpty()) {
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes.first().icon, QMessageBox::Information);
        QCOMPARE(boxes.boxes.first().title, QStringLiteral("Information"));
        QCOMPARE(boxes.boxes.first().text, QStringLiteral("The Cookies for the site are not set"));
        return;
    }
    QVERIFY(boxes.boxes.isEmpty());
    QCOMPARE(title, QStringLiteral("Cookies"));
    QCOMPARE(size, QSize(300, 400));
    QCOMPARE(text, shown);
    QVERIFY(readOnly);
    // Never in a log.
    QVERIFY(!readFile(m_fixture.install.filePath(QStringLiteral("sync.log"))).contains(QLatin1String("sid=abc")));
}

void TestPageTools::markup_data()
{
    QTest::addColumn<int>("selected");
    QTest::addColumn<QString>("exitCode"); // of the stand-in; "missing" for no program at all
    QTest::addColumn<QString>("calls"); // what the stand-in recorded
    QTest::addColumn<QString>("box"); // title and text of the box shown; empty for none

    // The fake writes one line per run, holding the selected page's id; "7\n" means it ran once,
    // for page 7.
    QTest::addRow("a page") << 7 << QStringLiteral("0") << QStringLiteral("7\n") << QString();
    // Exit code 3 from the tool counts as a failure and shows the error box.
    QTest::addRow("a tool that fails") << 8 << QStringLiteral("3") << QStringLiteral("8\n")
                                       << QStringLiteral("Error: Can't execute Selection.exe");
    // No call was recorded because nothing could be started.
    QTest::addRow("no tool") << 8 << QStringLiteral("missing") << QString()
                             << QStringLiteral("Error: Can't execute Selection.exe");
    // A site gets a warning, and the tool is never started.
    QTest::addRow("a site") << 1 << QStringLiteral("0") << QString()
                            << QStringLiteral("Warning: Cannot run markup tool for the domain. Please select a page.");
}

void TestPageTools::markup()
{
    QFETCH(int, selected);
    QFETCH(QString, exitCode);
    QFETCH(QString, calls);
    QFETCH(QString, box);

    // The missing case points the window at a program that was never created; the other rows pass
    // their exit code to the fake.
    if (exitCode == QLatin1String("missing"))
        m_fixture.environment.value.markupProgram = m_fixture.install.filePath(QStringLiteral("bin/kv_nothing"));
    else
        qputenv("KV_FAKE_EXIT", exitCode.toLatin1());
    auto window = m_fixture.makeWindow();
    m_fixture.select(window.get(), selected);
    kv::test::MessageBoxRecorder boxes;
    m_fixture.markLog();
    child<QAction>(window.get(), QStringLiteral("pageMarkupAction"))->trigger();

    // readFile gives an empty string for the missing file, which is the expectation when nothing
    // was recorded.
    QCOMPARE(readFile(m_fixture.install.filePath(QStringLiteral("kv_selection.calls"))), calls);
    QStringList shown;
    for (const auto &each : qAsConst(boxes.boxes))
        shown << each.title + QStringLiteral(": ") + each.text;
    QCOMPARE(shown.join(QLatin1Char('\n')), box);
    // The error line appears in the log exactly when an error box was shown.
    QCOMPARE(m_fixture.logSince().contains(QLatin1String("execute selection.exe error")),
        box.startsWith(QLatin1String("Error")));
}

void TestPageTools::logButtonOpensThePageLog()
{
    auto window = m_fixture.makeWindow();
    auto *panel = child<QTableWidget>(window.get(), QStringLiteral("toolsPanel"));
    m_fixture.select(window.get(), 7);
    // The click returns while the dialog is still visible, so the dialog does not block here.
    panelButton(panel, mainWindow::LogRow)->click();
    auto *dialog = window->findChild<kv::tray::logDialog *>();
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Logs"));
    dialog->close();
    // Polled, because the dialog disappears from the window's children only after events have been
    // processed.
    QTRY_VERIFY(!window->findChild<kv::tray::logDialog *>());
}

void TestPageTools::screenshot_data()
{
    QTest::addColumn<int>("pointSize"); // 0: the platform's default font

    QTest::addRow("desktop-9pt") << 9;
    QTest::addRow("desktop-10pt") << 10;
    QTest::addRow("default") << 0;
}

void TestPageTools::screenshot()
{
    QFETCH(int, pointSize);

    const kv::test::ScopedDesktopFont font(pointSize);
    auto window = m_fixture.makeWindow();
    m_fixture.select(window.get(), 7);
    // Lets the window finish laying out the selection before the picture is taken.
    QApplication::processEvents();
    auto *panel = child<QTableWidget>(window.get(), QStringLiteral("toolsPanel"));
    QVERIFY(panel->isVisible());
    QVERIFY(!kv::test::savePicture(window.get(), QStringLiteral("pagetools")).isEmpty());
    // Every label of the panel whole; its rows as high as their text needs.
    for (int row = 0; row < panel->rowCount(); ++row) {
        const QString label = panel->verticalHeaderItem(row)->text();
        QVERIFY2(panel->verticalHeader()->fontMetrics().horizontalAdvance(label) < panel->verticalHeader()->width(),
            qPrintable(label));
        QVERIFY2(panel->fontMetrics().height() <= panel->rowHeight(row), qPrintable(label));
    }

    // Saves a picture of the dialog and fails if any widget in it is cut off.
    const auto check = [](QWidget *dialog, const QString &name) {
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QVERIFY(!kv::test::savePicture(dialog, name).isEmpty());
        const QStringList cut = kv::test::cutOffWidgets(dialog);
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral("; "))));
    };
    // Given 15 minutes with scanning on, so every control is enabled in the picture.
    scanDialog scan(nullptr, QStringLiteral("Scan params"), 15, true);
    scan.show();
    check(&scan, QStringLiteral("scandialog"));
    CookiesWindow cookies(nullptr, QStringLiteral("Cookies"));
    cookies.setText(QStringLiteral("sid=abc; theme=dark;"));
    cookies.show();
    check(&cookies, QStringLiteral("cookieswindow"));
}

QTEST_MAIN(TestPageTools)
#include "tst_pagetools.moc"
