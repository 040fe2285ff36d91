/*
 * Tests the tray program's main window, built by makeWindow from a test environment and a
 * temporary install, together with its myDialog message box. The tests cover the window's hidden
 * start, its frame and actions, its timers, its sync-state warnings and its database write queue.
 * initTestCase prepares the install folder once. init then resets the environment, turns tray
 * notices off and records the log's length, so that logSince sees only the current test's lines.
 * Each test builds its own window, and scope guards restore any environment variable, setting or
 * URL handler it changed.
 */
#include <memory>

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QSplitter>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>

#include "common/log.h"
#include "common/syncstate.h"
#include "tests/support/fakeframedserver.h"
#include "tests/support/mainwindowtestenvironment.h"
#include "tests/support/messageboxrecorder.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/tempinstall.h"
#include "tests/support/windowtesting.h"
#include "tray/data/database.h"
#include "tray/data/databasepool.h"
#include "tray/dialogs/settingsdialog.h"
#include "tray/mainwindow/mainwindow.h"
#include "tray/mainwindow/mydialog.h"
#include "tray/mainwindow/waitdialog.h"

using kv::test::child;
using kv::test::FakeFramedServer;
using kv::test::MainWindowTestEnvironment;
using kv::test::MessageBoxRecorder;
using kv::test::readFile;
using kv::test::showsImage;
using kv::tray::mainWindow;
using kv::tray::myDialog;

namespace {

// Passed to every window. The same user number appears zero-padded to ten digits in setNotices'
// settings path, and as the first argument of the request head the fake server expects.
const int userId = 42;
const int programId = 7;

// The actions of a bar or menu by object name, "|" for a separator and the
// object name of a widget placed in a tool bar.
QString sequence(const QWidget *container)
{
    // Walks container->actions() in order. The tool-bar branch applies only when the container is
    // a QToolBar, because bar is null for menus, the tree and the link table.
    QStringList names;
    const auto *bar = qobject_cast<const QToolBar *>(container);
    for (QAction *action : container->actions()) {
        // A tool-bar action with no object name but with a widget of its own reports the widget's
        // name instead. This is how "searchEdit" appears in the actionsBar row.
        if (action->isSeparator())
            names << QStringLiteral("|");
        else if (bar && bar->widgetForAction(action) && action->objectName().isEmpty())
            names << bar->widgetForAction(action)->objectName();
        else
            names << action->objectName();
    }
    // Space-joined, so "fileMenu" reads back as "changeUserAction | exitAction".
    return names.join(QLatin1Char(' '));
}

// Takes the links the desktop is asked to open.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    // Every URL handed to open(), in the order it came.
    QList<QUrl> urls;

public slots:
    // Registered by name through QDesktopServices::setUrlHandler, so it must stay a slot taking a
    // const QUrl &.
    void open(const QUrl &url) { urls << url; }
};

// Counts how often a timer fires, whatever is connected to it.
class TimerWatch : public QObject
{
public:
    // Number of QEvent::Timer events seen on the object this filter is installed on.
    int fired = 0;

protected:
    // QTimer emits timeout from its timer event, so counting those events sees each tick even
    // after every timeout connection has been removed.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Timer)
            ++fired;
        // Returns the base result, so the event still reaches the timer and it keeps ticking
        // normally.
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

// QtTest runs every private slot as a test; a slot named X_data supplies the rows that X reads
// with QFETCH, and X runs once per row.
class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void staysHiddenUntilTheControlPanel();
    void frameHasTheTreeCaptionAndStatus();
    void syncLabelShowsTheLogin_data();
    void syncLabelShowsTheLogin();
    void actionsLookAndSitWhereTheyBelong_data();
    void actionsLookAndSitWhereTheyBelong();
    void barsAndMenusKeepTheirOrder_data();
    void barsAndMenusKeepTheirOrder();

    void timersRunAtTheirIntervals_data();
    void timersRunAtTheirIntervals();
    void updateCheckRunsOnce();
    void noticeIntervalFollowsTheSetting_data();
    void noticeIntervalFollowsTheSetting();
    void settingsDialogSwitchesNotices();
    void tellsWhySynchronisationStopped_data();
    void tellsWhySynchronisationStopped();

    void aboutAndNewsCommands();

    void writeQueueRunsFirstOnItsThreadThenOnTheTimer();
    void busyWriteQueueIsNotRunTwice();

    void myDialogShowsOneMessageAtATime();

    void screenshot_data();
    void screenshot();

private:
    // The window has no parent and belongs to the returned pointer, so each test's window is
    // destroyed when the test ends.
    std::unique_ptr<mainWindow> makeWindow(bool online = false);
    // Reads the whole sync.log and drops the first m_logStart characters, leaving only what was
    // logged since init.
    QString logSince() const { return readFile(m_install.filePath(QStringLiteral("sync.log"))).mid(m_logStart); }
    // Writes the tray-notice switch and interval into user 42's settings file; an invalid minutes
    // value removes the interval key.
    void setNotices(const QVariant &on, const QVariant &minutes);

    // Shared by all tests and prepared once in initTestCase; the database, sync.log and settings
    // files live in it.
    kv::test::TempInstall m_install;
    // Copied into each window by makeWindow; init replaces it, so timing overrides set by one test
    // do not reach the next.
    MainWindowTestEnvironment m_environment;
    // Character offset into sync.log where the current test began.
    int m_logStart = 0;
};

void TestMainWindow::initTestCase()
{
    // Runs once before any test; if preparing the folder fails, no test runs.
    QVERIFY(kv::test::prepareMainWindowFolder(m_install, userId));
}

void TestMainWindow::init()
{
    // Undoes changes to userInfoWait, refreshInterval or updateCheckDelay made by an earlier test.
    m_environment = MainWindowTestEnvironment();
    // Leaves the notice timer inactive by default; notice tests turn it on before building their
    // window.
    setNotices(false, 5);
    // Measured before the test's window exists, so everything that window logs comes after this
    // offset.
    m_logStart = readFile(m_install.filePath(QStringLiteral("sync.log"))).size();
}

std::unique_ptr<mainWindow> TestMainWindow::makeWindow(bool online)
{
    return std::make_unique<mainWindow>(userId, programId, online, nullptr, m_environment.value);
}

void TestMainWindow::setNotices(const QVariant &on, const QVariant &minutes)
{
    const QString settings = QStringLiteral("users/0000000042/u_settings.ini");
    QSettings file(m_install.filePath(settings), QSettings::IniFormat);
    file.setValue(QStringLiteral("desktop/trayPopup"), on);
    if (minutes.isValid())
        file.setValue(QStringLiteral("desktop/intervalTrayPopup"), minutes);
    else
        file.remove(QStringLiteral("desktop/intervalTrayPopup"));
}

void TestMainWindow::staysHiddenUntilTheControlPanel()
{
    // A new window starts hidden but is already a top-level widget.
    auto window = makeWindow();
    QVERIFY(!window->isVisible());
    QVERIFY(QApplication::topLevelWidgets().contains(window.get()));

    // Chosen in the tray menu as a user does, passing over the entries above
    // it. The entries have no status tips, and the empty tips they sent to
    // the window when highlighted wiped its status message.
    auto *menu = child<QMenu>(window.get(), QStringLiteral("trayMenu"));
    // Highlighting each entry on the way down sends its empty status tip to the window, which is
    // why the welcome message is checked after the menu is used.
    auto *controlPanel = child<QAction>(window.get(), QStringLiteral("controlPanelAction"));
    menu->popup(QPoint(10, 10));
    QVERIFY(QTest::qWaitForWindowExposed(menu));
    // Bounded by the number of entries, so the loop ends even if the control panel entry is never
    // reached; the comparison after it then fails.
    for (int down = 0; down < menu->actions().size() && menu->activeAction() != controlPanel; ++down)
        QTest::keyClick(menu, Qt::Key_Down);
    QCOMPARE(menu->activeAction(), controlPanel);
    QTest::keyClick(menu, Qt::Key_Return);
    // QTRY because the menu closes before the action's handler shows the window.
    QTRY_VERIFY(window->isVisible());
    QCOMPARE(window->windowState(), Qt::WindowNoState);
    QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("Welcome to Korvel :)"));

    // A QPointer goes null if its object is deleted, so alive shows that close() only hid the
    // window.
    QPointer<mainWindow> alive = window.get();
    QVERIFY(window->close());
    QVERIFY(!window->isVisible());
    QVERIFY(alive);
    // Shown again the same way.
    child<QAction>(window.get(), QStringLiteral("controlPanelAction"))->trigger();
    QVERIFY(window->isVisible());
}

void TestMainWindow::frameHasTheTreeCaptionAndStatus()
{
    // A font small enough for the columns' own widths; larger fonts widen
    // them to fit their headers (see the screenshots).
    const kv::test::ScopedDesktopFont font(8);
    auto window = makeWindow();

    auto *tree = child<QTreeWidget>(window.get(), QStringLiteral("tree"));
    QTreeWidgetItem *header = tree->headerItem();
    // Four columns; column 1 holds the ID and is hidden, and the last column stretches to fill the
    // remaining width.
    QCOMPARE(tree->columnCount(), 4);
    QCOMPARE((QStringList { header->text(0), header->text(1), header->text(2), header->text(3) }),
        (QStringList { QStringLiteral("Domains (pages counted)"),
            QStringLiteral("ID"),
            QStringLiteral("Unread"),
            QStringLiteral("Total") }));
    QVERIFY(tree->isColumnHidden(1));
    QCOMPARE(tree->columnWidth(0), 250);
    QCOMPARE(tree->columnWidth(2), 50);
    QCOMPARE(tree->columnWidth(3), 50);
    QVERIFY(tree->header()->stretchLastSection());
    QCOMPARE(tree->minimumWidth(), 100);
    QCOMPARE(tree->maximumWidth(), 400);
    QCOMPARE(tree->contextMenuPolicy(), Qt::ActionsContextMenu);

    // The tree on the left; on the right the link area above the tools panel.
    auto *splitter = qobject_cast<QSplitter *>(window->centralWidget());
    QVERIFY(splitter);
    QCOMPARE(splitter->orientation(), Qt::Horizontal);
    QCOMPARE(splitter->widget(0), tree);
    auto *right = qobject_cast<QSplitter *>(splitter->widget(1));
    QVERIFY(right);
    QCOMPARE(right->orientation(), Qt::Vertical);
    QCOMPARE(right->widget(1), child<QTableWidget>(window.get(), QStringLiteral("toolsPanel")));
    QCOMPARE(child<QTableWidget>(window.get(), QStringLiteral("toolsPanel"))->maximumHeight(), 240);
    // The link area's layout holds, in order, actionsBar, caption and linkTable at items 0, 1 and
    // 2.
    QWidget *linkArea = right->widget(0);
    QVERIFY(linkArea->layout());
    QCOMPARE(linkArea->layout()->itemAt(0)->widget(), child<QToolBar>(window.get(), QStringLiteral("actionsBar")));
    QCOMPARE(linkArea->layout()->itemAt(1)->widget(), child<QLabel>(window.get(), QStringLiteral("caption")));
    QCOMPARE(linkArea->layout()->itemAt(2)->widget(), child<QTableWidget>(window.get(), QStringLiteral("linkTable")));

    auto *caption = child<QLabel>(window.get(), QStringLiteral("caption"));
    // The start view: the unread links of every site, without the tools panel.
    QCOMPARE(caption->text(), QStringLiteral("Last news from all domains"));
    QVERIFY(child<QTableWidget>(window.get(), QStringLiteral("toolsPanel"))->isHidden());
    // The caption keeps its own font, whatever desktop font the test sets.
    QCOMPARE(caption->font().family(), QStringLiteral("lucida"));
    QCOMPARE(caption->font().pointSize(), 10);
    QCOMPARE(caption->font().weight(), int(QFont::Normal));
    QCOMPARE(caption->alignment(), Qt::AlignCenter);

    QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("Welcome to Korvel :)"));
    QVERIFY(showsImage(window->windowIcon(), QStringLiteral(":/images/favicon.png")));
    // The title stays empty; the icon comes from the resource image.
    QVERIFY(window->windowTitle().isEmpty());
}

void TestMainWindow::syncLabelShowsTheLogin_data()
{
    // online is passed to the window; image and toolTip are what syncLabel must show for it.
    QTest::addColumn<bool>("online");
    QTest::addColumn<QString>("image");
    QTest::addColumn<QString>("toolTip");

    QTest::addRow("offline") << false << QStringLiteral(":/images/noSync.png")
                             << QStringLiteral("Synchronization is OFF");
    QTest::addRow("online") << true << QStringLiteral(":/images/sync.png") << QStringLiteral("Synchronization is ON");
}

void TestMainWindow::syncLabelShowsTheLogin()
{
    QFETCH(bool, online);
    QFETCH(QString, image);
    QFETCH(QString, toolTip);

    // A local server for this test. The install's port setting points at it, and the guard sets
    // the refused port back when the test ends, so later windows reach no server.
    FakeFramedServer server;
    QVERIFY(server.isListening());
    m_install.setSetting(QStringLiteral("network/serverPort"), server.serverPort());
    const auto restorePort = qScopeGuard([this] {
        m_install.setSetting(QStringLiteral("network/serverPort"), FakeFramedServer::refusedPort());
    });
    // What is on screen when the request arrives.
    QStringList waitTexts;
    // Runs when the server receives a request. It records the non-empty label texts of the wait
    // dialog that is modal at that moment, and records none if there is no wait dialog.
    connect(&server, &FakeFramedServer::requestReceived, this, [&] {
        auto *wait = qobject_cast<kv::tray::waitDialog *>(QApplication::activeModalWidget());
        for (QLabel *label : wait ? wait->findChildren<QLabel *>() : QList<QLabel *>()) {
            if (!label->text().isEmpty())
                waitTexts << label->text();
        }
    });
    // When online, the window's wait for user info lasts this long; the elapsed check below
    // accepts 270 of these 300 ms.
    m_environment.value.userInfoWait = 300;

    QElapsedTimer clock;
    clock.start();
    auto window = makeWindow(online);

    if (online) {
        // Exactly one request: the head for user 42 and program 7 followed by the empty user-info
        // query.
        QCOMPARE(server.requests(), QList<QByteArray> { kv::test::requestHead(42, 7) + ",\"userinf\":null}" });
        QCOMPARE(waitTexts, QStringList { QStringLiteral("Data reading from server...") });
        QVERIFY(clock.elapsed() >= 270); // a coarse timer may end 5 % early
    } else {
        // Offline, the window never connects and leaves no modal dialog behind.
        QCOMPARE(server.connectionCount(), 0);
        QVERIFY(!QApplication::activeModalWidget());
    }

    auto *label = child<QLabel>(window.get(), QStringLiteral("syncLabel"));
    QCOMPARE(label->toolTip(), toolTip);
    QVERIFY(showsImage(label->pixmap(Qt::ReturnByValue), image));
    // Kept in the status bar as a permanent widget, which the ordering check below confirms.
    QCOMPARE(label->parentWidget(), window->statusBar());
    // The first permanent widget: one added later goes after it.
    auto *later = new QLabel(QStringLiteral("later"));
    window->statusBar()->addPermanentWidget(later);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QVERIFY(label->isVisible());
    // Permanent widgets are laid out left to right in the order they were added, so a smaller x
    // means syncLabel was added first.
    QVERIFY2(label->x() < later->x(), qPrintable(QStringLiteral("%1 %2").arg(label->x()).arg(later->x())));
    QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("Welcome to Korvel :)"));
}

void TestMainWindow::actionsLookAndSitWhereTheyBelong_data()
{
    // Each row's name is the object name of the action it checks, read back through
    // QTest::currentDataTag().
    QTest::addColumn<QString>("icon"); // the image name, empty for none
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("toolTip");
    QTest::addColumn<bool>("checkable");
    QTest::addColumn<QStringList>("placedIn");

    const QString top = QStringLiteral("topToolBar");
    const QString bar = QStringLiteral("actionsBar");
    const QString tree = QStringLiteral("tree");
    const QString links = QStringLiteral("linkTable");
    const QString tray = QStringLiteral("trayMenu");
    const QString file = QStringLiteral("fileMenu");
    const QString settings = QStringLiteral("settingsMenu");
    const QString help = QStringLiteral("helpMenu");
    // An action without a tool tip of its own shows its text.
    const auto row = [](const char *name,
                         const char *icon,
                         const char *text,
                         const char *toolTip,
                         bool checkable,
                         const QStringList &placedIn) {
        // *toolTip is zero only for an empty C string, which selects the fallback to text.
        QTest::newRow(name) << QString::fromLatin1(icon) << QString::fromLatin1(text)
                            << QString::fromLatin1(*toolTip ? toolTip : text).remove(QLatin1Char('&')) << checkable
                            << placedIn;
    };

    // placedIn lists object names of the menus, bars and views that hold the action; their order
    // does not matter, since both lists are sorted before comparing.
    row("expandAllAction", "expandall", "Expand all", "Expand all branced lines", false, { top });
    row("collapseAllAction", "collapseall", "Collapse all", "Collapse all branched lines", false, { top });
    row("markSiteAction", "mark", "Mark as read", "Mark branching line as read", false, { tree });
    row("markLinksAction", "mark", "Mark as read", "Mark branching line as read", false, { bar, links });
    row("deleteLinksAction", "delete", "Delete", "Delete", false, { bar });
    row("selectAllAction", "select", "Select all", "Select all links", false, { bar });
    row("archiveAction", "broom", "Archive messages", "Add message to archive", false, { bar });
    row("refreshAction", "refresh", "Refresh data", "Refresh data", false, { top, tree });
    row("controlPanelAction", "", "&Control panel", "", false, { tray });
    row("exitAction", "delete", "exit", "", false, { file, tray });
    row("settingsAction", "settings", "Settings", "", false, { top, settings, tray });
    row("deleteItemAction", "delete", "Delete item", "", false, { tree });
    row("newAllAction", "new_messages", "Show new/all changes", "", true, { bar });
    row("openLinkAction", "inet", "Open link", "", false, { links });
    row("checkUpdatesAction", "download", "Check updates", "", false, { top });
    row("searchAction", "icon_new", "Search", "", false, { bar });
    row("filterAction", "filter_plus", "Add/Remove filter", "", true, { bar });
    row("aboutAction", "about", "About program", "", false, { help });
    row("lockAction", "lock", "Lock", "", false, { tree });
    row("unlockAction", "unlock", "Unlock", "", false, { tree });
    row("propertiesAction", "property", "Properties", "", false, { tree });
    row("dictionaryAction", "book", "Dictionary", "", false, { top, settings });
    row("watchTimeAction", "alarm", "Watch time", "", false, { top, settings });
    row("pageMarkupAction", "markup", "Page markup", "", false, { tree });
    row("userProfileAction", "user", "User profile", "", false, { top });
    row("pauseScannerAction", "pause", "Pause scanner", "", false, { top });
    row("changeUserAction", "changeUser", "Change user", "", false, { file, tray });
    row("newsAction", "favicon", "Open Korvel Newsfeed", "", false, { tray });
}

void TestMainWindow::actionsLookAndSitWhereTheyBelong()
{
    QFETCH(QString, icon);
    QFETCH(QString, text);
    QFETCH(QString, toolTip);
    QFETCH(bool, checkable);
    QFETCH(QStringList, placedIn);

    auto window = makeWindow();
    // Found by the row name, so a renamed action fails this lookup instead of passing unnoticed.
    auto *action = child<QAction>(window.get(), QString::fromLatin1(QTest::currentDataTag()));
    QCOMPARE(action->parent(), window.get());
    QCOMPARE(action->text(), text);
    QCOMPARE(action->toolTip(), toolTip);
    QCOMPARE(action->isCheckable(), checkable);
    // No shortcuts and no status tips, so highlighting an entry sends an empty tip to the status
    // bar.
    QVERIFY(action->shortcuts().isEmpty());
    QVERIFY(action->statusTip().isEmpty());
    // Icons are compared with the resource image ":/images/<icon>.png".
    if (icon.isEmpty())
        QVERIFY(action->icon().isNull());
    else
        QVERIFY(showsImage(action->icon(), QStringLiteral(":/images/%1.png").arg(icon)));

    QStringList places;
    // associatedWidgets() lists the tool bar as well as the buttons it made for the action;
    // dropping the buttons leaves one entry per place.
    for (QWidget *widget : action->associatedWidgets()) {
        // A tool bar shows its actions through buttons of its own.
        if (!qobject_cast<QToolButton *>(widget))
            places << widget->objectName();
    }
    // Sorting both sides makes this a membership check; barsAndMenusKeepTheirOrder checks the
    // order.
    places.sort();
    placedIn.sort();
    QCOMPARE(places, placedIn);
}

void TestMainWindow::barsAndMenusKeepTheirOrder_data()
{
    QTest::addColumn<QString>("actions");

    // Read with sequence(): "|" marks a separator, and searchEdit is the line edit placed in
    // actionsBar.
    QTest::addRow("topToolBar") << QStringLiteral(
        "expandAllAction collapseAllAction settingsAction refreshAction | dictionaryAction watchTimeAction | "
        "userProfileAction | pauseScannerAction | checkUpdatesAction");
    QTest::addRow("actionsBar") << QStringLiteral(
        "markLinksAction deleteLinksAction selectAllAction archiveAction newAllAction | filterAction | searchEdit "
        "searchAction");
    QTest::addRow("fileMenu") << QStringLiteral("changeUserAction | exitAction");
    QTest::addRow("settingsMenu") << QStringLiteral("dictionaryAction watchTimeAction settingsAction");
    QTest::addRow("helpMenu") << QStringLiteral("aboutAction");
    QTest::addRow("tree") << QStringLiteral(
        "refreshAction markSiteAction lockAction unlockAction pageMarkupAction propertiesAction | deleteItemAction");
    QTest::addRow("linkTable") << QStringLiteral("markLinksAction openLinkAction");
    QTest::addRow("trayMenu") << QStringLiteral(
        "newsAction | settingsAction changeUserAction controlPanelAction | exitAction");
}

void TestMainWindow::barsAndMenusKeepTheirOrder()
{
    QFETCH(QString, actions);

    auto window = makeWindow();
    // The data tag names the container, so one test body serves every bar, menu and view.
    QCOMPARE(sequence(child<QWidget>(window.get(), QString::fromLatin1(QTest::currentDataTag()))), actions);

    // The frame around them.
    auto *top = child<QToolBar>(window.get(), QStringLiteral("topToolBar"));
    // The frame checks below repeat on each row because each row builds a new window.
    QCOMPARE(top->windowTitle(), QStringLiteral("ToolBar"));
    QCOMPARE(window->toolBarArea(top), Qt::TopToolBarArea);
    QCOMPARE(child<QToolBar>(window.get(), QStringLiteral("actionsBar"))->windowTitle(), QStringLiteral("Actions"));
    QCOMPARE(child<QLineEdit>(window.get(), QStringLiteral("searchEdit"))->width(), 100);
    QStringList menus;
    for (QAction *menu : window->menuBar()->actions())
        menus << menu->text();
    // Menu titles keep their '&' mnemonics, so "&File" differs from "File".
    QCOMPARE(menus, (QStringList { QStringLiteral("&File"), QStringLiteral("Settings"), QStringLiteral("Help") }));
    QCOMPARE(
        child<QTableWidget>(window.get(), QStringLiteral("linkTable"))->contextMenuPolicy(), Qt::ActionsContextMenu);

    auto *tray = child<QSystemTrayIcon>(window.get(), QStringLiteral("trayIcon"));
    QCOMPARE(tray->toolTip(), QStringLiteral("Korvel"));
    QCOMPARE(tray->contextMenu(), child<QMenu>(window.get(), QStringLiteral("trayMenu")));
    // The tray icon is visible and uses the same image as the window icon.
    QVERIFY(tray->isVisible());
    QVERIFY(showsImage(tray->icon(), QStringLiteral(":/images/favicon.png")));
}

void TestMainWindow::timersRunAtTheirIntervals_data()
{
    // Given as comma-separated name=value pairs; the shortened row mixes ", " and "," between
    // pairs.
    QTest::addColumn<QByteArray>("overrides"); // KV_TRAY_TIMINGS
    QTest::addColumn<QList<int>>("intervals"); // refresh, write queue, update check

    // Defaults in ms: refresh 60000, write queue 100, update check 180000. The update check has no
    // override, so both rows expect 180000.
    QTest::addRow("program's") << QByteArray() << QList<int> { 60000, 100, 180000 };
    QTest::addRow("shortened") << QByteArray("refreshInterval=500, writeQueueInterval=20,userInfoWait=5")
                               << QList<int> { 500, 20, 180000 };
}

void TestMainWindow::timersRunAtTheirIntervals()
{
    QFETCH(QByteArray, overrides);
    QFETCH(QList<int>, intervals);

    // Set before the environment is rebuilt on the next line, since the copy made in init came
    // before this variable existed.
    qputenv(kv::tray::MainWindowEnvironment::timingsVariable(), overrides);
    // Unset on exit so later tests build their environments without the overrides.
    const auto restore = qScopeGuard([] {
        qunsetenv(kv::tray::MainWindowEnvironment::timingsVariable());
    });
    m_environment = MainWindowTestEnvironment();
    auto window = makeWindow();
    const QList<QTimer *> timers { window->timer(mainWindow::RefreshTimer),
        window->timer(mainWindow::DbTimer),
        window->timer(mainWindow::UpdateTimer) };
    for (int i = 0; i < timers.size(); ++i) {
        QCOMPARE(timers.at(i)->interval(), intervals.at(i));
        QVERIFY(timers.at(i)->isActive());
        QVERIFY(!timers.at(i)->isSingleShot());
        // The timers have no parent, so they are not children of the window.
        QVERIFY(!timers.at(i)->parent());
    }
    // "desktop/trayPopup" is off.
    QVERIFY(!window->timer(mainWindow::NoticeTimer)->isActive());
}

void TestMainWindow::updateCheckRunsOnce()
{
    {
        // In a fresh window the update timer's timeout is connected to the window, so disconnect
        // returns true. This window is destroyed at the end of the block.
        auto window = makeWindow();
        QVERIFY(QObject::disconnect(window->timer(mainWindow::UpdateTimer), &QTimer::timeout, window.get(), nullptr));
    }
    // A short delay, so the second window's update check comes soon after start.
    m_environment.value.updateCheckDelay = 20;
    auto window = makeWindow();
    QTimer *update = window->timer(mainWindow::UpdateTimer);
    // The filter counts ticks without adding a connection that would change the disconnect check
    // below.
    TimerWatch watch;
    update->installEventFilter(&watch);
    QTRY_VERIFY(watch.fired > 0);
    // The check after start dropped every connection of its timer.
    QVERIFY(!QObject::disconnect(update, nullptr, nullptr, nullptr));
}

void TestMainWindow::noticeIntervalFollowsTheSetting_data()
{
    QTest::addColumn<QVariant>("minutes");
    QTest::addColumn<int>("interval");

    // The four listed choices give minutes × 60000 ms, so 5 gives 300000. Any other value, a
    // missing key or a non-number falls back to 1000 ms.
    QTest::addRow("1 minute") << QVariant(1) << 60000;
    QTest::addRow("5 minutes") << QVariant(5) << 300000;
    QTest::addRow("10 minutes") << QVariant(10) << 600000;
    QTest::addRow("30 minutes") << QVariant(30) << 1800000;
    QTest::addRow("auto") << QVariant(0) << 1000;
    QTest::addRow("2 minutes") << QVariant(2) << 1000;
    QTest::addRow("missing") << QVariant() << 1000;
    QTest::addRow("not a number") << QVariant(QStringLiteral("five")) << 1000;
}

void TestMainWindow::noticeIntervalFollowsTheSetting()
{
    QFETCH(QVariant, minutes);
    QFETCH(int, interval);

    // Written before the window is built, so the window reads the new values when it starts.
    setNotices(true, minutes);
    auto window = makeWindow();
    QTimer *notice = window->timer(mainWindow::NoticeTimer);
    QVERIFY(notice->isActive());
    QCOMPARE(notice->interval(), interval);
}

void TestMainWindow::settingsDialogSwitchesNotices()
{
    auto window = makeWindow();
    QTimer *notice = window->timer(mainWindow::NoticeTimer);
    QVERIFY(!notice->isActive());
    QAction *settings = child<QAction>(window.get(), QStringLiteral("settingsAction"));
    // Answers the settings dialog once it runs.
    QStringList titles;
    // Queues a zero-delay call that runs inside the settings dialog's modal loop. It records the
    // dialog's title and then ends the dialog with the given result.
    const auto answerWith = [&](int result) {
        QTimer::singleShot(0, this, [&titles, result] {
            auto *dialog = qobject_cast<kv::tray::settingsDialog *>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            titles << dialog->windowTitle();
            dialog->done(result);
        });
    };

    // Notices are on in the file, but the dialog is rejected, and the timer stays off.
    setNotices(true, 5);
    answerWith(QDialog::Rejected);
    settings->trigger();
    QVERIFY(!notice->isActive());

    // Accepted with 5 minutes, the timer starts at 5 × 60000 = 300000 ms.
    answerWith(QDialog::Accepted);
    settings->trigger();
    QVERIFY(notice->isActive());
    QCOMPARE(notice->interval(), 300000);

    // Switched off in the file and accepted again, the timer stops.
    setNotices(false, 5);
    answerWith(QDialog::Accepted);
    settings->trigger();
    QVERIFY(!notice->isActive());
    // Three runs, each titled "Settings".
    QCOMPARE(titles, QStringList(QVector<QString>(3, QStringLiteral("Settings")).toList()));
}

void TestMainWindow::tellsWhySynchronisationStopped_data()
{
    // Each row has the words the box must contain and the words it must not.
    QTest::addColumn<int>("cause"); // kv::SyncState::Cause, as kv_sync leaves it
    QTest::addColumn<QString>("title");
    QTest::addColumn<QStringList>("said"); // parts of the box's text
    QTest::addColumn<QStringList>("notSaid");

    const QString stopped = QStringLiteral("Synchronisation stopped");

    // A server that cannot prove who it is may be an impostor: asked for "the
    // file of the authority that signed the server's certificate", it hands
    // over its own, and the device trusts it from then on.
    QTest::addRow("identity") << int(kv::SyncState::Cause::Identity) << stopped
                              << QStringList { QStringLiteral("identity could not be verified"),
                                     QStringLiteral("could not prove that it is the server this device trusts: it may "
                                                    "be another one"),
                                     QStringLiteral("Ask the server's administrator"),
                                     QStringLiteral("network/caFile"),
                                     QStringLiteral("only if that administrator gave it to you in a way you trust") }
                              << QStringList { QStringLiteral("authority that signed") };
    // A certificate that names another host calls for the administrator, not for a CA file.
    QTest::addRow("name") << int(kv::SyncState::Cause::Name) << stopped
                          << QStringList { QStringLiteral("does not name the address"),
                                 QStringLiteral("tell the server's administrator") }
                          << QStringList { QStringLiteral("network/caFile") };
    // A refused credential asks for a new login; there is no CA-file advice.
    QTest::addRow("credential") << int(kv::SyncState::Cause::Credential) << stopped
                                << QStringList { QStringLiteral("refused this device"), QStringLiteral("Log in again") }
                                << QStringList { QStringLiteral("network/caFile") };
    // Only what this device adds is held back: it is kept, and the device
    // keeps its credential.
    QTest::addRow("storage full") << int(kv::SyncState::Cause::StorageFull)
                                  << QStringLiteral("Synchronisation storage full")
                                  << QStringList { QStringLiteral("storage on the synchronisation server is full"),
                                         QStringLiteral("stays on this device and goes to your other devices once "
                                                        "there is room"),
                                         QStringLiteral("what your other devices change still arrives here"),
                                         QStringLiteral("remove favourites or blocks"),
                                         QStringLiteral("ask the server's administrator") }
                                  << QStringList { QStringLiteral("Log in again"),
                                         QStringLiteral("not synchronised"),
                                         QStringLiteral("nothing was sent") };
}

// For each cause, one warning box with the row's title, containing every said part and none of the
// notSaid parts.
void TestMainWindow::tellsWhySynchronisationStopped()
{
    QFETCH(int, cause);
    QFETCH(QString, title);
    QFETCH(QStringList, said);
    QFETCH(QStringList, notSaid);

    // The state file for user 42 holds the cause before the window starts.
    const QString state = kv::SyncState::pathForUser(userId);
    QVERIFY(kv::SyncState::write(state, kv::SyncState::Cause(cause)));
    // Removed on exit so the next row and later tests start without a stored cause.
    const auto remove = qScopeGuard([&state] {
        QFile::remove(state);
    });
    // Shortened so the window's refresh runs soon after start, within the wait below.
    m_environment.value.refreshInterval = 50;
    // Created before the window so it records every box the window shows.
    MessageBoxRecorder boxes;
    auto window = makeWindow();
    // Exactly one box, however many refreshes pass during the wait.
    QTRY_COMPARE(boxes.boxes.size(), 1);
    const kv::tray::MessageBoxes::Box box = boxes.boxes.first();
    QCOMPARE(box.icon, QMessageBox::Warning);
    QCOMPARE(box.title, title);
    for (const QString &part : said)
        QVERIFY2(box.text.contains(part), qPrintable(box.text));
    for (const QString &part : notSaid)
        QVERIFY2(!box.text.contains(part), qPrintable(box.text));
}

void TestMainWindow::aboutAndNewsCommands()
{
    auto window = makeWindow();
    MessageBoxRecorder boxes;
    // The recorder catches the about box, so nothing is left waiting on screen.
    child<QAction>(window.get(), QStringLiteral("aboutAction"))->trigger();
    QCOMPARE(boxes.boxes.size(), 1);
    QVERIFY(boxes.boxes.first().about);
    QCOMPARE(boxes.boxes.first().title, QStringLiteral("About"));
    QCOMPARE(boxes.boxes.first().text, QStringLiteral("Version: 129. Build at 24.05.2013"));

    UrlCatcher desktop;
    // http links go to desktop.open instead of the system browser.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &desktop, "open");
    // Removes the handler on exit so later tests are not routed to a destroyed object.
    const auto restore = qScopeGuard([] {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    });
    child<QAction>(window.get(), QStringLiteral("newsAction"))->trigger();
    // The news action opens exactly one URL.
    QCOMPARE(desktop.urls, QList<QUrl> { QUrl(QStringLiteral("http://127.0.0.1:3000/")) });
}

void TestMainWindow::writeQueueRunsFirstOnItsThreadThenOnTheTimer()
{
    // A second connection to the same database file, used to see what the window's queue has
    // written.
    kv::test::SqlConnection other(m_install.databasePath());
    // exec returns an empty string on success; the table starts empty, so the count below is
    // exactly the queued insert.
    QCOMPARE(other.exec(QStringLiteral("delete from arhive")), QString());
    auto window = makeWindow();

    // The first run, on the queue's thread, finds nothing queued.
    QTRY_VERIFY(logSince().contains(QLatin1String("void dataBasePool::executeRequest()\tend: nothing queued")));
    // Only that one run so far, and none started by the timer.
    QCOMPARE(logSince().count(QStringLiteral("void dataBasePool::executeRequest()\tstart")), 1);
    QVERIFY(!logSince().contains(QLatin1String("onDbTimer")));

    window->writeQueue()->addRequest(
        QStringLiteral("insert into arhive(title, url) values ('t', 'http://a.example/')"));
    // Up to 500 ms for the row to appear through the other connection.
    QTRY_COMPARE_WITH_TIMEOUT(other.value(QStringLiteral("select count(*) from arhive")).toInt(), 1, 500);
    QTRY_VERIFY(!window->writeQueue()->isBusy());
    // One run from the timer wrote the insert.
    QCOMPARE(logSince().count(QStringLiteral("onDbTimer")), 1);
    // Log lines end in "\r\n", so this matches only a plain "end" line, not "end: nothing queued".
    QCOMPARE(logSince().count(QStringLiteral("void dataBasePool::executeRequest()\tend\r\n")), 1);
}

void TestMainWindow::busyWriteQueueIsNotRunTwice()
{
    kv::test::SqlConnection other(m_install.databasePath());
    QCOMPARE(other.exec(QStringLiteral("delete from host")), QString());
    // Row 1 starts with ban 0, so a result of 1 below means the update ran exactly once.
    QCOMPARE(other.exec(QStringLiteral("insert into host (id, host, ban) values (1, 'example.org', 0)")), QString());
    auto window = makeWindow();
    kv::tray::dataBasePool *pool = window->writeQueue();
    QTRY_VERIFY(logSince().contains(QLatin1String("void dataBasePool::executeRequest()\tend: nothing queued")));
    // Offset within logSince(), so only lines logged after the start-up run are checked.
    const int logStart = logSince().size();

    // A run on the queue's thread waits for the transaction the GUI thread holds.
    // The timer waits until that run is under way: a tick before it would run
    // the queue on the GUI thread, inside the test's own transaction.
    QTimer *dbTimer = window->timer(mainWindow::DbTimer);
    // Stopped first: a tick before the queued run starts would run the queue on the GUI thread.
    dbTimer->stop();
    kv::tray::DataBase *db = kv::tray::DataBase::instance();
    // The GUI thread's open transaction makes the queue's run on its own thread wait.
    QVERIFY(db->transaction());
    pool->addRequest(QStringLiteral("update host set ban = ban + 1 where id = 1"));
    // Queued, so executeRequest runs in the pool's thread rather than this one.
    QMetaObject::invokeMethod(pool, &kv::tray::dataBasePool::executeRequest, Qt::QueuedConnection);
    QTRY_VERIFY(pool->isBusy());
    // Restarted only once the pool is busy, so each tick finds the queue already running.
    dbTimer->start();
    QSignalSpy ticks(dbTimer, &QTimer::timeout);
    // Three ticks while busy: none starts a second run, and the request is still queued.
    QTRY_VERIFY(ticks.count() >= 3);
    QCOMPARE(pool->count(), 1);
    QVERIFY(!logSince().mid(logStart).contains(QLatin1String("onDbTimer")));
    // Committing releases the waiting run.
    QVERIFY(db->commit());

    QTRY_VERIFY(!pool->isBusy());
    QVERIFY(pool->isEmpty());
    QCOMPARE(other.value(QStringLiteral("select ban from host where id = 1")).toInt(), 1);
    // A single start after logStart: the queue ran once for the update.
    QCOMPARE(logSince().mid(logStart).count(QStringLiteral("void dataBasePool::executeRequest()\tstart")), 1);
}

void TestMainWindow::myDialogShowsOneMessageAtATime()
{
    // Counts every myDialog that is a top-level widget, shown or not.
    const auto shownDialogs = [] {
        QList<myDialog *> dialogs;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *dialog = qobject_cast<myDialog *>(widget))
                dialogs << dialog;
        }
        return dialogs;
    };

    // Closed with its button, the dialog stays until hideMessage().
    QTimer::singleShot(0, this, [] {
        auto *dialog = qobject_cast<myDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        QCOMPARE(dialog->size(), QSize(350, 180));
        QVERIFY(dialog->windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(dialog->testAttribute(Qt::WA_TranslucentBackground));
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        // Each child widget's rectangle lies inside the dialog.
        for (QWidget *part : dialog->findChildren<QWidget *>())
            QVERIFY2(dialog->rect().contains(part->geometry()), part->metaObject()->className());
        // Saved to the screenshot folder as mydialog.png.
        QVERIFY(dialog->grab().save(QDir(kv::test::screenshotFolder()).filePath(QStringLiteral("mydialog.png"))));
        dialog->findChild<QPushButton *>()->click();
    });
    // Closing with the button leaves the dialog alive, so the returned pointer is still set.
    QPointer<myDialog> closed = myDialog::showMessage(QStringLiteral("first"));
    QVERIFY(closed);
    QCOMPARE(shownDialogs().size(), 1);

    // A second message while one is open replaces it.
    QList<QStringList> textsInside;
    // This outer call runs inside the loop of "second" and opens "third". The inner call runs
    // inside the loop of "third", collects the label texts of every myDialog, then ends it with
    // hideMessage().
    QTimer::singleShot(0, this, [&] {
        QTimer::singleShot(0, this, [&] {
            QStringList texts;
            for (myDialog *dialog : shownDialogs()) {
                for (QLabel *label : dialog->findChildren<QLabel *>()) {
                    if (!label->text().isEmpty())
                        texts << label->text();
                }
            }
            textsInside << texts;
            myDialog::hideMessage();
        });
        // Null on return, since hideMessage() removed the dialog.
        QVERIFY(!myDialog::showMessage(QStringLiteral("third"))); // removed by hideMessage()
    });
    // Null on return, since opening "third" removed "second".
    QVERIFY(!myDialog::showMessage(QStringLiteral("second"))); // removed by the third
    QVERIFY(!closed);
    // Only "third" was still shown when the texts were collected, so "first" and "second" had
    // already gone.
    QCOMPARE(textsInside, QList<QStringList> { { QStringLiteral("third") } });
    // No myDialog is left once hideMessage() has run.
    QVERIFY(shownDialogs().isEmpty());
}

void TestMainWindow::screenshot_data()
{
    // Each row saves a picture named after its tag.
    QTest::addColumn<int>("pointSize"); // 0: the platform's default font

    QTest::addRow("desktop-9pt") << 9;
    QTest::addRow("desktop-10pt") << 10;
    QTest::addRow("default") << 0;
}

void TestMainWindow::screenshot()
{
    QFETCH(int, pointSize);

    const kv::test::ScopedDesktopFont font(pointSize);
    auto window = makeWindow();
    // Shows the window the way the tray menu does.
    child<QAction>(window.get(), QStringLiteral("controlPanelAction"))->trigger();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Lets pending layout events run, so the geometries checked below are final.
    QApplication::processEvents();
    qInfo("window %dx%d with a %d pt font", window->width(), window->height(), QApplication::font().pointSize());

    // Every tool-bar entry is on its bar, none pushed into the overflow menu.
    for (const char *name : { "topToolBar", "actionsBar" }) {
        auto *bar = child<QToolBar>(window.get(), QLatin1String(name));
        for (QAction *action : bar->actions()) {
            QWidget *shown = bar->widgetForAction(action);
            QVERIFY2(shown && shown->isVisible() && bar->rect().contains(shown->geometry()),
                qPrintable(QStringLiteral("%1 in %2").arg(action->objectName(), QLatin1String(name))));
        }
    }
    // The parts of the frame lie inside the window, side by side or one
    // above the other, never over each other. (The start view hides the
    // tools panel.)
    QList<QPair<QString, QRect>> parts;
    // Rectangles mapped into window coordinates, so widgets nested in splitters can be compared
    // with each other.
    for (const char *name : { "topToolBar", "tree", "actionsBar", "caption", "linkTable" }) {
        auto *widget = child<QWidget>(window.get(), QLatin1String(name));
        QVERIFY2(widget->isVisible() && !widget->size().isEmpty(), name);
        parts << qMakePair(QString::fromLatin1(name), QRect(widget->mapTo(window.get(), QPoint(0, 0)), widget->size()));
    }
    // The menu bar and status bar are direct children of the window, so their geometry is already
    // in window coordinates.
    parts << qMakePair(QStringLiteral("menuBar"), window->menuBar()->geometry());
    parts << qMakePair(QStringLiteral("statusBar"), window->statusBar()->geometry());
    // Each part must lie inside the window, and each pair is tested once (j > i) for overlap.
    for (int i = 0; i < parts.size(); ++i) {
        QVERIFY2(
            window->rect().contains(parts.at(i).second), qPrintable(parts.at(i).first + QStringLiteral(" is cut off")));
        for (int j = i + 1; j < parts.size(); ++j) {
            QVERIFY2(!parts.at(i).second.intersects(parts.at(j).second),
                qPrintable(parts.at(i).first + QStringLiteral(" overlaps ") + parts.at(j).first));
        }
    }
    auto *caption = child<QLabel>(window.get(), QStringLiteral("caption"));
    // The caption fits its text on one line at the current font.
    QVERIFY(caption->width() >= caption->fontMetrics().horizontalAdvance(caption->text()));
    QVERIFY(caption->height() >= caption->fontMetrics().height());
    // The tree's headers are whole, with the style's margins.
    auto *tree = child<QTreeWidget>(window.get(), QStringLiteral("tree"));
    for (int column : { 0, 2, 3 }) {
        const QString text = tree->headerItem()->text(column);
        // Text width plus the header margin on both sides: a 40 px header with a 4 px margin needs
        // a 48 px section.
        const int needed = tree->header()->fontMetrics().horizontalAdvance(text)
            + 2 * tree->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, tree->header());
        QVERIFY2(
            tree->header()->sectionSize(column) >= needed, qPrintable(text + QStringLiteral(" needs %1").arg(needed)));
    }
    // The sync label stays inside the status bar at every font size.
    auto *sync = child<QLabel>(window.get(), QStringLiteral("syncLabel"));
    QVERIFY(sync->isVisible());
    QVERIFY(window->statusBar()->rect().contains(sync->geometry()));

    // Named after the data tag, so the "default" row writes mainwindow-default.png.
    const QString path =
        QDir(kv::test::screenshotFolder())
            .filePath(QStringLiteral("mainwindow-%1.png").arg(QString::fromLatin1(QTest::currentDataTag())));
    QVERIFY(window->grab().save(path));
    qInfo("picture: %s", qPrintable(path));
}

// Creates the QApplication and runs every test slot in order; the moc include supplies the
// Q_OBJECT code for the classes in this file.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
