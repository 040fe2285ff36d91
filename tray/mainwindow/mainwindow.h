#pragma once

#include <memory>

#include <QDateTime>
#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>

#include "tray/account/serverprocessing.h"
#include "tray/mainwindow/mainwindowenvironment.h"

class QAction;
class QDomElement;
class QLabel;
class QLineEdit;
class QMenu;
class QSystemTrayIcon;
class QTableWidget;
class QThread;
class QTimer;
class QToolBar;
class QTreeWidget;
class QTreeWidgetItem;
class QVariant;

namespace kv {
class IniSettings;
class Log;
class Mailbox;
} // namespace kv

namespace kv::tray {

class AutoUpdater;
class CompanionProcess;
class DataBase;
class dataBasePool;
class domen;
class page;
class waitDialog;

// kv_tray's main window, the hub of the program after the login: the tree of
// watched sites and pages, the link table, the page tools panel, the tray icon
// with its menu, the timers that poll the user database, the write queue and
// its thread, the account-server client, the updater and the companion
// programs kv_scanner, kv_server and kv_sync.
//
// The window is built hidden; the tray menu's "&Control panel" shows it and
// closing it only hides it again. It lives until the program ends, and every
// end of the program goes through quit().
//
// The implementation is split by subject: mainwindow.cpp (construction, layout,
// the small commands), mainwindowactions.cpp (actions, menus, tool bars, tray
// icon, context menus), mainwindowcompanions.cpp (companion programs, write
// queue timer, the end of the program), mainwindowtree.cpp (tree, refresh,
// deleting), mainwindowlinktable.cpp (link table), mainwindownotice.cpp (tray
// notices), mainwindowtools.cpp (page tools) and mainwindowaccount.cpp (the
// account's data).
class mainWindow : public QMainWindow
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(mainWindow)

public:
    // userId, programId and online as the login gave them.
    mainWindow(int userId,
        int programId,
        bool online,
        QWidget *parent = nullptr,
        const MainWindowEnvironment &environment = MainWindowEnvironment());
    // Runs quit(), which ends the process; what follows runs only when the
    // environment's endProcess returned (tests).
    ~mainWindow() override;

    // The interval of the tray-notice timer for "desktop/intervalTrayPopup"
    // (minutes): 1, 5, 10 or 30 minutes; 1000 ms for anything else, "Auto" (0)
    // and a missing key included.
    static int noticeIntervalFor(const QVariant &minutes);

    // The rows of the page tools panel.
    enum ToolsRow
    {
        AddressRow,
        ScanRow,
        CookieRow,
        BrowserRow,
        DepthRow,
        LogRow,
        TitleRow,
        KeywordsRow,
        UpdateRow,
        ToolsRows,
    };

    // For inspection: the timers have no parent, so they cannot be found as
    // children.
    enum Timer
    {
        NoticeTimer,
        RefreshTimer,
        DbTimer,
        UpdateTimer,
    };
    QTimer *timer(Timer which) const;
    dataBasePool *writeQueue() const { return pool; }
    // The selected site and page; -1 for none (the page also while a site is
    // selected).
    int selectedDomenId() const { return currentDomenId; }
    int selectedPageId() const { return currentPageId; }

    // The login and the password digest the user was admitted with; the user
    // profile checks and changes the password through them.
    void setAdmittedLogin(const QString &login, const QString &passwordDigest);
    // The client of the account server (the title's data, the user profile).
    serverProcessing *accountServer() const { return accountClient.get(); }

    // Writes the tree as it is shown into the user's "tree.sav", from which
    // the next start builds it; the first step of quit(). Nothing is reported
    // when the file cannot be written, and the old file then stays whole.
    void saveTree();

signals:
    void changeUser();

protected:
    bool event(QEvent *event) override;

public slots:
    void quit();
    void onMarkAsRead();
    void onMarkAsReadLink();
    void onRefreshData();
    // Tells the user, once per cause and run, why kv_sync stopped.
    void checkSyncState();
    void onTreeItemClicked(QTreeWidgetItem *item, int column);
    void onScanButtonClicked();
    void onCookiesButtonClicked();
    void onSettingsClicked();
    void restartScanner();
    void pauseScanner();
    void restartServer();
    void restartSync();
    void onLogButtonClicked();
    void onDbTimer();
    void onDeleteItem();
    void onSortChanged(int index);
    void onSortModeChanged(int index);
    void onNewLinksCheckChanged(bool checked);
    void onSearch();
    void onSelectLinks();
    void onDataPoolFinished();
    void onDeleteLink();
    void onCheckUpdateTimer();
    void onArhiveActionCLicked();
    void onCellClicked(int row, int column);
    void onOpenLink();
    void onProfileInfoClick();
    void onRestoreWindow();
    void onCheckUpdates();
    void onAddNewAddress();
    void onFilterAction(bool checked);
    void onSocketReadyRead();
    void onAboutClick();
    void onLock();
    void onUnlock();
    void onProperties();
    void onWatchTime();
    void onDictionary();
    void onMarkup();
    void onUserProfile();
    void onWindowsClose(QString message);
    void onStartStopScanner();
    void onUpdateLinksTimer();
    void onChangeUser();
    void onReadNews();

private:
    // Construction steps, in the order the constructor takes them.
    void startScanner();
    void startServer();
    // A line kv_server reports. Each time it cannot open its port that goes to
    // the log; the first time the user is also told that pages in the browser
    // cannot reach this Korvel (another one, such as a second device, may hold
    // the port).
    void onServerReport(const QByteArray &line);
    void createLayout();
    void readLastTimeUpdate();
    // Returns whether the tray notices are on.
    bool createTimers();
    // From the user's "tree.sav" when it exists, else from table `host`.
    void createTree();
    // Appends a site for every "domain" element of the saved tree.
    void loadDomainsFromTree(const QDomElement &root);
    QString savedTreeFile() const;
    void createActions();
    void createTrayIcon();
    void createMenus();
    void createToolBars();
    void createContextMenus();
    void startTimers(bool notices);
    void startSync();
    void loadDataChanged(
        int domenId, int pageId, QString search, long from, long to, QString orderColumn, QString orderDirection);
    // The selection's links in the view the user chose last (search text,
    // date range, order).
    void reloadShownView();
    // The view without a date range: the filter action shows it is off.
    void showFilterOff();

    // The first site of the list with that id, or null.
    domen *getDomenById(int id);
    // Recounts the pages of the site with that id (-1: every site), only the
    // page with that id (-1: every page), and rewrites the items that changed.
    void updateTreeItem(int domainId, int pageId, bool force);
    // Adds the site's new pages and recounts them (only `pageId` unless -1);
    // the site item is rewritten once a page changed or when `changed`.
    void refreshSiteItem(QTreeWidgetItem *item, int pageId, bool changed);
    // A context-menu request on a tree item selects that item first, as a
    // left click does, so the menu's commands act on what the user points at.
    void watchTreeContextMenus();
    // Queues, as one group, the copy of a page's links into `arhive` and their
    // deletion from `link`: the read links (-1), all (-2), those older than
    // `action` days (a positive number), or nothing (0).
    void archivePageLinks(int pageId, int action);
    // Takes a page out of the tree and the model and queues the archiving of
    // its links and the ban of its config. True when its site has no page
    // left.
    bool deletePageItem(QTreeWidgetItem *item);
    // Marks a site deleted, bans every config of its host and removes its
    // item; the site stays in `sites`, so no refresh adds it again.
    void deleteDomainItem(QTreeWidgetItem *item);
    // Fills the page tools panel below the link table and makes the page the
    // selected one.
    void loadTools(int pageId);
    // The selected page as the model holds it; null when no page is selected
    // or its site has it no longer.
    page *selectedPage();
    // The tree's current item when it is the item of the selected page or
    // site (and the model still holds it); null otherwise.
    QTreeWidgetItem *selectedTreeItem();
    // Lock (scanned false) and Unlock (true) of the selected page or site.
    void setSelectionScanned(bool scanned);
    // After a write batch: the panel of a page whose statements were waiting
    // is filled again, while that page is still selected.
    void rebuildToolsAfterWrite();
    void startWriteQueue();
    void showSyncState();

    // The steps of quit().
    void finishWriteQueue();
    void storeWindowState();
    void endCompanions();
    void showScannerRunning(bool running);

    // "desktop/trayPopup": sets noticeInterval from "desktop/intervalTrayPopup"
    // when on. Returns whether the notices are on.
    bool readNoticeSettings();

    // Sends the user-information request; returns its number among the
    // requests of accountClient.
    quint64 requestUserInfo();
    void onAccountServerError(const QString &error);
    // The title, "device/userName" and the e-mail warning from a record read
    // from the reply.
    void showAccount(const UserInfo &info);
    void setTitle(const QString &name, const QString &login);
    // Opens the profile dialog on the record and takes in what it saved.
    void openProfile(const UserInfo &info);

    QAction *makeAction(const char *name, const QString &icon, const QString &text, const QString &toolTip = QString());

    MainWindowEnvironment env;

    int userId;
    int programId;
    bool online;
    Log *log;
    DataBase *db;
    std::unique_ptr<IniSettings> configs;
    std::unique_ptr<IniSettings> userSettings;
    std::unique_ptr<serverProcessing> accountClient;
    std::unique_ptr<AutoUpdater> updater;
    dataBasePool *pool = nullptr; // no parent: it is moved into poolThread
    std::unique_ptr<QThread> poolThread;
    std::unique_ptr<CompanionProcess> scannerProcess; // made by startScanner()
    std::unique_ptr<CompanionProcess> serverProcess; // made by startServer()
    std::unique_ptr<CompanionProcess> syncProcess; // made by startSync()
    std::unique_ptr<Mailbox> syncIds; // "_SYNC_IDS_", made by startSync()
    bool scannerRunning = false;
    bool serverPortNoticeShown = false; // once per run
    // The SyncState causes told of since synchronisation last went on, and
    // those whose box is still open.
    QList<int> syncNoticesShown;
    QList<int> syncNoticesOpen;
    bool quitting = false; // quit() runs once
    QList<domen *> sites; // owned
    int currentDomenId = -1;
    int currentPageId = -1;
    // The page whose tools panel is filled again once the statements queued
    // for it have run; -1 for none.
    int toolsRebuildPage = -1;
    bool newOnly = true;
    // What the link table shows besides the selection, as the last load
    // was given it.
    struct LinkView
    {
        QString search;
        long from = 0;
        long to = 0;
        QString orderColumn = QStringLiteral("date");
        QString orderDirection = QStringLiteral("desc");
    };
    LinkView shownView;
    // Raised by every load; a load whose number is no longer the last one
    // stops filling the table.
    int loadGeneration = 0;
    bool refreshAfterWrite = true;
    QString userName;
    QPointer<waitDialog> waitDlg;
    // As the login admitted the user.
    QString loginName;
    QString loginDigest;
    // The client answers its requests one at a time, in the order they were
    // made, each with readyRead() or serverError(): counting both sides tells
    // which request an outcome belongs to.
    quint64 accountRequests = 0;
    quint64 accountOutcomes = 0;
    bool readingAccountReply = false; // the parser's own serverError() belongs to the reply
    QString accountReplyError;
    // The user profile's wait for its own request.
    struct ProfileWait
    {
        quint64 request = 0; // 0: not waiting
        bool ended = false; // the outcome came (the wait was not cancelled)
        UserInfo record; // status 0: read from the reply
        QString error; // the client's text when no record was read
        QPointer<waitDialog> dialog;
    };
    ProfileWait profileWait;
    QDateTime lastTimeUpdate;
    // The highest link id when the last notice's check ran: of the links dated
    // in the second that check began, it had seen those up to this id.
    qint64 lastNoticeLinkId = 0;
    int noticeInterval = 0;
    std::unique_ptr<QTimer> noticeTimer;
    std::unique_ptr<QTimer> refreshTimer;
    std::unique_ptr<QTimer> dbTimer;
    std::unique_ptr<QTimer> updateTimer;

    // Widgets.
    QTreeWidget *tree = nullptr;
    QTableWidget *linkTable = nullptr;
    QTableWidget *toolsPanel = nullptr;
    QToolBar *actionsBar = nullptr;
    QLabel *caption = nullptr;
    QLineEdit *searchEdit = nullptr;
    QLabel *syncLabel = nullptr; // made by startSync(), put into the status bar at the end
    QSystemTrayIcon *trayIcon = nullptr;
    QMenu *trayMenu = nullptr;

    // Actions, in the order they are made.
    QAction *treeSeparatorAction = nullptr;
    QAction *expandAllAction = nullptr;
    QAction *collapseAllAction = nullptr;
    QAction *markSiteAction = nullptr;
    QAction *markLinksAction = nullptr;
    QAction *deleteLinksAction = nullptr;
    QAction *selectAllAction = nullptr;
    QAction *archiveAction = nullptr;
    QAction *refreshAction = nullptr;
    QAction *controlPanelAction = nullptr;
    QAction *exitAction = nullptr;
    QAction *settingsAction = nullptr;
    QAction *deleteItemAction = nullptr;
    QAction *newAllAction = nullptr;
    QAction *openLinkAction = nullptr;
    QAction *checkUpdatesAction = nullptr;
    QAction *searchAction = nullptr;
    QAction *filterAction = nullptr;
    QAction *aboutAction = nullptr;
    QAction *lockAction = nullptr;
    QAction *unlockAction = nullptr;
    QAction *propertiesAction = nullptr;
    QAction *dictionaryAction = nullptr;
    QAction *watchTimeAction = nullptr;
    QAction *pageMarkupAction = nullptr;
    QAction *userProfileAction = nullptr;
    QAction *pauseScannerAction = nullptr;
    QAction *changeUserAction = nullptr;
    QAction *newsAction = nullptr;
};

} // namespace kv::tray
