#include "tray/mainwindow/mainwindow.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "common/inisettings.h"
#include "common/log.h"
#include "common/mailbox.h"
#include "common/settingskeys.h"
#include "tray/account/serverprocessing.h"
#include "tray/data/database.h"
#include "tray/data/databasepool.h"
#include "tray/dialogs/autoupdater.h"
#include "tray/dialogs/dictionarydialog.h"
#include "tray/dialogs/settingsdialog.h"
#include "tray/dialogs/watchtimedialog.h"
#include "tray/login/messageboxes.h"
#include "tray/mainwindow/companionprocess.h"
#include "tray/mainwindow/domen.h"
#include "tray/mainwindow/qballoontip.h"
#include "tray/mainwindow/waitdialog.h"

namespace kv::tray {

namespace {

// kv_server's start page, the suite's own news view.
const char newsAddress[] = "http://127.0.0.1:3000/";

const QSize defaultSize(1200, 700);

} // namespace

mainWindow::mainWindow(
    int userId, int programId, bool online, QWidget *parent, const MainWindowEnvironment &environment)
    : QMainWindow(parent)
    , env(environment)
    , userId(userId)
    , programId(programId)
    , online(online)
    , log(Log::instance())
    , db(DataBase::instance())
    , configs(IniSettings::configs())
    , userSettings(IniSettings::userSettings(userId))
    , accountClient(std::make_unique<serverProcessing>())
    , pool(new dataBasePool)
    , poolThread(std::make_unique<QThread>())
{
    // The queue may have closed the shared connection (a queue of an earlier
    // window); the tree and the table read through it.
    db->open();
    connect(accountClient.get(), &serverProcessing::readyRead, this, &mainWindow::onSocketReadyRead);
    connect(accountClient.get(), &serverProcessing::serverError, this, &mainWindow::onAccountServerError);
    QBalloonTip::setDefaultTimeout(env.balloonTimeout);

    // The companions, restarted whenever they end.
    startScanner();
    scannerRunning = true;
    connect(scannerProcess.get(),
        qOverload<int, QProcess::ExitStatus>(&QProcess::finished),
        this,
        &mainWindow::restartScanner);
    startServer();
    connect(serverProcess.get(),
        qOverload<int, QProcess::ExitStatus>(&QProcess::finished),
        this,
        &mainWindow::restartServer);

    createLayout();
    readLastTimeUpdate();
    const bool notices = createTimers();
    updater = std::make_unique<AutoUpdater>(this);
    createTree();

    createActions();
    createTrayIcon();
    createMenus();
    createToolBars();
    createContextMenus();
    // Only now: a notice needs the tray icon, a refresh the finished tree.
    startTimers(notices);

    startSync();
    connect(
        syncProcess.get(), qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this, &mainWindow::restartSync);

    // The unread links of all sites.
    loadDataChanged(-1, -1, QString(), 0, 0, QStringLiteral("date"), QStringLiteral("desc"));
    startWriteQueue();
    showSyncState();
    statusBar()->insertPermanentWidget(0, syncLabel);
}

mainWindow::~mainWindow()
{
    quit();

    // Only when quit() did not end the process.
    qDeleteAll(sites);
    sites.clear();
    for (const auto &timer : { noticeTimer.get(), refreshTimer.get(), dbTimer.get(), updateTimer.get() })
        timer->stop();
    poolThread->quit();
    poolThread->wait();
    delete pool;
}

QTimer *mainWindow::timer(Timer which) const
{
    switch (which) {
    case NoticeTimer:
        return noticeTimer.get();
    case RefreshTimer:
        return refreshTimer.get();
    case DbTimer:
        return dbTimer.get();
    case UpdateTimer:
        return updateTimer.get();
    }
    return nullptr;
}

void mainWindow::createLayout()
{
    setWindowIcon(QIcon(QStringLiteral(":/images/favicon.png")));
    // Wide enough for the tree, every entry of both tool bars and the three
    // columns of the link table.
    resize(defaultSize.boundedTo(QGuiApplication::primaryScreen()->availableSize()));
    statusBar()->showMessage(tr("Welcome to Korvel :)"));

    auto *splitter = new QSplitter(Qt::Horizontal);
    splitter->setObjectName(QStringLiteral("mainSplitter"));
    setCentralWidget(splitter);

    tree = new QTreeWidget;
    tree->setObjectName(QStringLiteral("tree"));
    tree->setMinimumWidth(100);
    tree->setMaximumWidth(400);
    tree->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Minimum);
    tree->setColumnCount(4);
    tree->setHeaderLabels({ tr("Domains (pages counted)"), tr("ID"), tr("Unread"), tr("Total") });
    tree->header()->setStretchLastSection(true);
    tree->setColumnHidden(1, true);
    // Widened only where the user's font needs more for the whole header.
    const int margin = tree->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, tree->header());
    for (const auto &[column, width] : { std::pair(0, 250), std::pair(2, 50), std::pair(3, 50) }) {
        const int needed =
            tree->header()->fontMetrics().horizontalAdvance(tree->headerItem()->text(column)) + 2 * margin;
        tree->setColumnWidth(column, qMax(width, needed));
    }
    connect(tree, &QTreeWidget::itemClicked, this, &mainWindow::onTreeItemClicked);
    splitter->addWidget(tree);

    auto *rightSplitter = new QSplitter(Qt::Vertical);
    rightSplitter->setObjectName(QStringLiteral("rightSplitter"));
    splitter->addWidget(rightSplitter);

    auto *linkArea = new QWidget;
    linkArea->setObjectName(QStringLiteral("linkArea"));
    auto *linkLayout = new QVBoxLayout(linkArea);
    actionsBar = new QToolBar(tr("Actions"));
    actionsBar->setObjectName(QStringLiteral("actionsBar"));
    linkLayout->addWidget(actionsBar);
    caption = new QLabel(tr("Changes for page <not selected>"));
    caption->setObjectName(QStringLiteral("caption"));
    caption->setAlignment(Qt::AlignCenter);
    caption->setFont(QFont(QStringLiteral("lucida"), 10, QFont::Normal));
    linkLayout->addWidget(caption);
    linkTable = new QTableWidget;
    linkTable->setObjectName(QStringLiteral("linkTable"));
    linkLayout->addWidget(linkTable);
    rightSplitter->addWidget(linkArea);

    toolsPanel = new QTableWidget;
    toolsPanel->setObjectName(QStringLiteral("toolsPanel"));
    toolsPanel->setMaximumHeight(240);
    rightSplitter->addWidget(toolsPanel);
}

void mainWindow::readLastTimeUpdate()
{
    userSettings->sync();
    const qint64 seconds = userSettings->value(UserKeys::lastTimeUpdate()).toLongLong();
    lastTimeUpdate = seconds < 1 ? env.clock() : QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
}

bool mainWindow::createTimers()
{
    noticeInterval = 0;
    noticeTimer = std::make_unique<QTimer>();
    const bool notices = readNoticeSettings();
    connect(noticeTimer.get(), &QTimer::timeout, this, &mainWindow::onUpdateLinksTimer);

    refreshTimer = std::make_unique<QTimer>();
    refreshTimer->setInterval(env.refreshInterval);
    connect(refreshTimer.get(), &QTimer::timeout, this, &mainWindow::onRefreshData);
    connect(refreshTimer.get(), &QTimer::timeout, this, &mainWindow::checkSyncState);
    dbTimer = std::make_unique<QTimer>();
    dbTimer->setInterval(env.writeQueueInterval);
    connect(dbTimer.get(), &QTimer::timeout, this, &mainWindow::onDbTimer);
    updateTimer = std::make_unique<QTimer>();
    updateTimer->setInterval(env.updateCheckDelay);
    connect(updateTimer.get(), &QTimer::timeout, this, &mainWindow::onCheckUpdateTimer);
    return notices;
}

bool mainWindow::readNoticeSettings()
{
    userSettings->sync();
    if (!userSettings->value(UserKeys::trayPopup()).toBool())
        return false;
    noticeInterval = env.noticeInterval > 0 ? env.noticeInterval
                                            : noticeIntervalFor(userSettings->value(UserKeys::intervalTrayPopup()));
    return true;
}

void mainWindow::startTimers(bool notices)
{
    if (notices)
        noticeTimer->start(noticeInterval);
    refreshTimer->start();
    dbTimer->start();
    updateTimer->start();
}

void mainWindow::startWriteQueue()
{
    connect(pool, &dataBasePool::finished, this, &mainWindow::onDataPoolFinished);
    if (!poolThread->isRunning()) {
        pool->moveToThread(poolThread.get());
        poolThread->start(QThread::InheritPriority);
    }
    // The first run belongs to the queue's own thread; later ones come from dbTimer.
    QMetaObject::invokeMethod(pool, &dataBasePool::executeRequest, Qt::QueuedConnection);
}

void mainWindow::showSyncState()
{
    if (online) {
        requestUserInfo();
        // Its reply reaches onSocketReadyRead() while the dialog runs.
        waitDlg = new waitDialog(env.userInfoWait, tr("Data reading from server..."), nullptr);
        waitDlg->exec();
        if (waitDlg)
            waitDlg->deleteLater();
        syncLabel->setPixmap(QPixmap(QStringLiteral(":/images/sync.png")));
        syncLabel->setToolTip(tr("Synchronization is ON"));
    } else {
        syncLabel->setPixmap(QPixmap(QStringLiteral(":/images/noSync.png")));
        syncLabel->setToolTip(tr("Synchronization is OFF"));
    }
}

// The small commands.

void mainWindow::onSettingsClicked()
{
    settingsDialog dialog(userId, this, tr("Settings"));
    if (dialog.exec() != 1)
        return;
    if (readNoticeSettings())
        noticeTimer->start(noticeInterval);
    else
        noticeTimer->stop();
}

void mainWindow::onDictionary()
{
    auto *dialog = new dictionaryDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

void mainWindow::onWatchTime()
{
    auto *dialog = new watchTimeDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

void mainWindow::onAboutClick()
{
    MessageBoxes::about(this, tr("About"), tr("Version: 129. Build at 24.05.2013"));
}

void mainWindow::onReadNews()
{
    QDesktopServices::openUrl(QUrl(QString::fromLatin1(newsAddress)));
}

void mainWindow::onCheckUpdates()
{
    updater->checkUpdate(true);
}

void mainWindow::onCheckUpdateTimer()
{
    updater->checkUpdate(false);
    // The check after start runs once; the updater keeps its own schedule.
    updateTimer->disconnect();
}

void mainWindow::onRestoreWindow()
{
    showNormal();
}

bool mainWindow::event(QEvent *event)
{
    // A highlighted menu entry sends its status tip to the window, an empty
    // one when it has none; the tray menu belongs to no window, so its
    // entries send theirs here as well. Shown, an empty tip would wipe the
    // status message for good, and no entry of this program has a tip: the
    // message stays until the program shows another.
    if (event->type() == QEvent::StatusTip && static_cast<QStatusTipEvent *>(event)->tip().isEmpty())
        return true;
    return QMainWindow::event(event);
}

// Commands that do nothing.

void mainWindow::onMarkAsRead()
{ }

void mainWindow::onProperties()
{ }

void mainWindow::onCellClicked(int row, int column)
{
    Q_UNUSED(row)
    Q_UNUSED(column)
}

void mainWindow::onProfileInfoClick()
{ }

void mainWindow::onAddNewAddress()
{ }

} // namespace kv::tray
