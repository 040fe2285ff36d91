// The window's actions and where they are offered: the top tool bar, the
// actions bar above the link table, the menu bar, the tray menu and the
// context menus of the tree and the link table.

#include <QAction>
#include <QIcon>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QToolBar>
#include <QTreeWidget>

#include "tray/mainwindow/mainwindow.h"

namespace kv::tray {

QAction *mainWindow::makeAction(const char *name, const QString &icon, const QString &text, const QString &toolTip)
{
    // Every action gets the window as its parent, so it lives as long as the window does. The
    // object name is what findChild<QAction *>() looks it up by. An empty icon or tool tip is
    // simply not set, and QAction then falls back to its own defaults; for the tool tip that
    // default is the action's text.
    auto *action = new QAction(text, this);
    action->setObjectName(QLatin1String(name));
    if (!icon.isEmpty())
        action->setIcon(QIcon(icon));
    if (!toolTip.isEmpty())
        action->setToolTip(toolTip);
    return action;
}

void mainWindow::createActions()
{
    // Turns a bare name into a resource path, for example "expandall" into
    // ":/images/expandall.png".
    const auto image = [](const char *name) -> QString {
        return QStringLiteral(":/images/") + QLatin1String(name) + QStringLiteral(".png");
    };

    // The tree's context menu is built from the tree's own action list, so a separator line there
    // has to be an action too. It has no text and no icon.
    treeSeparatorAction = makeAction("treeSeparatorAction", QString(), QString());
    treeSeparatorAction->setSeparator(true);

    // The tree must already exist, because the next line connects to it. createLayout() therefore
    // has to run before this method.
    expandAllAction =
        makeAction("expandAllAction", image("expandall"), tr("Expand all"), tr("Expand all branced lines"));
    connect(expandAllAction, &QAction::triggered, tree, &QTreeWidget::expandAll);
    collapseAllAction =
        makeAction("collapseAllAction", image("collapseall"), tr("Collapse all"), tr("Collapse all branched lines"));
    connect(collapseAllAction, &QAction::triggered, tree, &QTreeWidget::collapseAll);

    // Two actions share one icon and one text on purpose. This one is offered only in the tree's
    // context menu and marks what is selected in the tree.
    markSiteAction = makeAction("markSiteAction", image("mark"), tr("Mark as read"), tr("Mark branching line as read"));
    connect(markSiteAction, &QAction::triggered, this, &mainWindow::onMarkAsRead);
    // This one sits on the actions bar and in the link table's context menu, and marks the
    // selected links through onMarkAsReadLink().
    markLinksAction =
        makeAction("markLinksAction", image("mark"), tr("Mark as read"), tr("Mark branching line as read"));
    connect(markLinksAction, &QAction::triggered, this, &mainWindow::onMarkAsReadLink);
    deleteLinksAction = makeAction("deleteLinksAction", image("delete"), tr("Delete"), tr("Delete"));
    connect(deleteLinksAction, &QAction::triggered, this, &mainWindow::onDeleteLink);
    selectAllAction = makeAction("selectAllAction", image("select"), tr("Select all"), tr("Select all links"));
    connect(selectAllAction, &QAction::triggered, this, &mainWindow::onSelectLinks);
    archiveAction = makeAction("archiveAction", image("broom"), tr("Archive messages"), tr("Add message to archive"));
    connect(archiveAction, &QAction::triggered, this, &mainWindow::onArhiveActionCLicked);
    refreshAction = makeAction("refreshAction", image("refresh"), tr("Refresh data"), tr("Refresh data"));
    connect(refreshAction, &QAction::triggered, this, &mainWindow::onRefreshData);

    // It has no icon because it only appears in the tray menu. It shows the window that is built
    // hidden and that closing hides again.
    controlPanelAction = makeAction("controlPanelAction", QString(), tr("&Control panel"));
    connect(controlPanelAction, &QAction::triggered, this, &mainWindow::onRestoreWindow);
    // The tray menu and the File menu hold this same action. Both lead to quit(), which ends the
    // whole process, not only the window.
    exitAction = makeAction("exitAction", image("delete"), tr("exit"));
    connect(exitAction, &QAction::triggered, this, &mainWindow::quit);
    settingsAction = makeAction("settingsAction", image("settings"), tr("Settings"));
    connect(settingsAction, &QAction::triggered, this, &mainWindow::onSettingsClicked);
    deleteItemAction = makeAction("deleteItemAction", image("delete"), tr("Delete item"));
    connect(deleteItemAction, &QAction::triggered, this, &mainWindow::onDeleteItem);

    newAllAction = makeAction("newAllAction", image("new_messages"), tr("Show new/all changes"));
    // Because the action is checkable, triggered(bool) carries the new checked state straight into
    // onNewLinksCheckChanged(bool).
    newAllAction->setCheckable(true);
    connect(newAllAction, &QAction::triggered, this, &mainWindow::onNewLinksCheckChanged);
    openLinkAction = makeAction("openLinkAction", image("inet"), tr("Open link"));
    connect(openLinkAction, &QAction::triggered, this, &mainWindow::onOpenLink);
    checkUpdatesAction = makeAction("checkUpdatesAction", image("download"), tr("Check updates"));
    connect(checkUpdatesAction, &QAction::triggered, this, &mainWindow::onCheckUpdates);
    searchAction = makeAction("searchAction", image("icon_new"), tr("Search"));
    connect(searchAction, &QAction::triggered, this, &mainWindow::onSearch);
    filterAction = makeAction("filterAction", image("filter_plus"), tr("Add/Remove filter"));
    // It is checkable so that its state shows whether a date range is on. showFilterOff() is how
    // the view is shown without one.
    filterAction->setCheckable(true);
    connect(filterAction, &QAction::triggered, this, &mainWindow::onFilterAction);
    aboutAction = makeAction("aboutAction", image("about"), tr("About program"));
    connect(aboutAction, &QAction::triggered, this, &mainWindow::onAboutClick);

    lockAction = makeAction("lockAction", image("lock"), tr("Lock"));
    connect(lockAction, &QAction::triggered, this, &mainWindow::onLock);
    unlockAction = makeAction("unlockAction", image("unlock"), tr("Unlock"));
    connect(unlockAction, &QAction::triggered, this, &mainWindow::onUnlock);
    propertiesAction = makeAction("propertiesAction", image("property"), tr("Properties"));
    connect(propertiesAction, &QAction::triggered, this, &mainWindow::onProperties);
    dictionaryAction = makeAction("dictionaryAction", image("book"), tr("Dictionary"));
    connect(dictionaryAction, &QAction::triggered, this, &mainWindow::onDictionary);
    watchTimeAction = makeAction("watchTimeAction", image("alarm"), tr("Watch time"));
    connect(watchTimeAction, &QAction::triggered, this, &mainWindow::onWatchTime);
    pageMarkupAction = makeAction("pageMarkupAction", image("markup"), tr("Page markup"));
    connect(pageMarkupAction, &QAction::triggered, this, &mainWindow::onMarkup);
    userProfileAction = makeAction("userProfileAction", image("user"), tr("User profile"));
    connect(userProfileAction, &QAction::triggered, this, &mainWindow::onUserProfile);
    // showScannerRunning() later swaps this action's icon and tool tip but keeps its text. That
    // method checks for null, so it can run before this action has been made.
    pauseScannerAction = makeAction("pauseScannerAction", image("pause"), tr("Pause scanner"));
    connect(pauseScannerAction, &QAction::triggered, this, &mainWindow::onStartStopScanner);
    changeUserAction = makeAction("changeUserAction", image("changeUser"), tr("Change user"));
    connect(changeUserAction, &QAction::triggered, this, &mainWindow::onChangeUser);
    newsAction = makeAction("newsAction", image("favicon"), tr("Open Korvel Newsfeed"));
    connect(newsAction, &QAction::triggered, this, &mainWindow::onReadNews);
}

void mainWindow::createTrayIcon()
{
    // The menu is parented to the window, which owns it and deletes it with the window.
    trayMenu = new QMenu(this);
    trayMenu->setObjectName(QStringLiteral("trayMenu"));
    trayMenu->addAction(newsAction);
    trayMenu->addSeparator();
    trayMenu->addAction(settingsAction);
    trayMenu->addAction(changeUserAction);
    trayMenu->addAction(controlPanelAction);
    trayMenu->addSeparator();
    trayMenu->addAction(exitAction);

    // Clicks on the icon itself do nothing; everything goes through the menu.
    trayIcon = new QSystemTrayIcon(this);
    trayIcon->setObjectName(QStringLiteral("trayIcon"));
    trayIcon->setIcon(QIcon(QStringLiteral(":/images/favicon.png")));
    trayIcon->setToolTip(tr("Korvel"));
    trayIcon->setContextMenu(trayMenu);
    trayIcon->show();
}

// A QAction shared between menus keeps one state. changeUserAction and exitAction behave the same
// whether they are used here or from the tray menu.
void mainWindow::createMenus()
{
    QMenu *file = menuBar()->addMenu(tr("&File"));
    file->setObjectName(QStringLiteral("fileMenu"));
    file->addAction(changeUserAction);
    file->addSeparator();
    file->addAction(exitAction);

    QMenu *settings = menuBar()->addMenu(tr("Settings"));
    settings->setObjectName(QStringLiteral("settingsMenu"));
    settings->addAction(dictionaryAction);
    settings->addAction(watchTimeAction);
    settings->addAction(settingsAction);

    QMenu *help = menuBar()->addMenu(tr("Help"));
    help->setObjectName(QStringLiteral("helpMenu"));
    help->addAction(aboutAction);
}

// The top tool bar is made here. actionsBar, above the link table, has to exist already, because
// this method only fills it.
void mainWindow::createToolBars()
{
    QToolBar *top = addToolBar(tr("ToolBar"));
    top->setObjectName(QStringLiteral("topToolBar"));
    top->addAction(expandAllAction);
    top->addAction(collapseAllAction);
    top->addAction(settingsAction);
    top->addAction(refreshAction);
    top->addSeparator();
    top->addAction(dictionaryAction);
    top->addAction(watchTimeAction);
    top->addSeparator();
    top->addAction(userProfileAction);
    top->addSeparator();
    top->addAction(pauseScannerAction);
    top->addSeparator();
    top->addAction(checkUpdatesAction);

    actionsBar->addAction(markLinksAction);
    actionsBar->addAction(deleteLinksAction);
    actionsBar->addAction(selectAllAction);
    actionsBar->addAction(archiveAction);
    actionsBar->addAction(newAllAction);
    actionsBar->addSeparator();
    actionsBar->addAction(filterAction);
    actionsBar->addSeparator();
    // The edit is made without a parent. addWidget() hands it to actionsBar, so it sits just
    // before the Search action that uses it.
    searchEdit = new QLineEdit;
    searchEdit->setObjectName(QStringLiteral("searchEdit"));
    searchEdit->setFixedWidth(100);
    actionsBar->addWidget(searchEdit);
    actionsBar->addAction(searchAction);
}

void mainWindow::createContextMenus()
{
    // With Qt::ActionsContextMenu the widget's action list is its context menu, in the order the
    // actions are added. That order puts the separator just before Delete item.
    tree->setContextMenuPolicy(Qt::ActionsContextMenu);
    tree->addAction(refreshAction);
    tree->addAction(markSiteAction);
    tree->addAction(lockAction);
    tree->addAction(unlockAction);
    tree->addAction(pageMarkupAction);
    tree->addAction(propertiesAction);
    tree->addAction(treeSeparatorAction);
    tree->addAction(deleteItemAction);
    // Right-clicking a tree item selects it first, so the menu's commands act on the item under
    // the pointer rather than on the earlier selection.
    watchTreeContextMenus();

    // The link table's menu offers only marking and opening. Deleting links is reached from the
    // actions bar.
    linkTable->setContextMenuPolicy(Qt::ActionsContextMenu);
    linkTable->addAction(markLinksAction);
    linkTable->addAction(openLinkAction);
}

} // namespace kv::tray
