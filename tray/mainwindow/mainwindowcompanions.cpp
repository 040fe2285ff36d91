// The companion programs kv_scanner, kv_server and kv_sync, the write queue's
// timer, and the end of kv_tray.

#include <QAction>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDebug>
#include <QFile>
#include <QIcon>
#include <QLabel>
#include <QThread>
#include <QTimer>

#include "common/companionreport.h"
#include "common/inisettings.h"
#include "common/log.h"
#include "common/mailbox.h"
#include "common/processservices.h"
#include "common/settingskeys.h"
#include "common/syncids.h"
#include "common/syncstate.h"
#include "tray/data/databasepool.h"
#include "tray/login/messageboxes.h"
#include "tray/login/syncadvice.h"
#include "tray/mainwindow/companionprocess.h"
#include "tray/mainwindow/mainwindow.h"
#include "tray/mainwindow/singleinstance.h"

namespace kv::tray {

namespace {

// Waits that still block after a kill.
constexpr int killWaitMs = 30000;

} // namespace

void mainWindow::startScanner()
{
    scannerProcess =
        std::make_unique<CompanionProcess>(env.companionsFolder, CompanionProcess::scanner(), env.companions);
    connect(scannerProcess.get(), &CompanionProcess::restarted, this, [this] {
        log->write(QStringLiteral("Scanner crashed and restarted"));
        // A new kv_scanner scans, whatever the old one did.
        showScannerRunning(true);
    });
    if (scannerProcess->closeLeftover())
        log->write(QStringLiteral("Restartscanner"), QStringLiteral("scanner already running"));
    scannerProcess->launch();
}

void mainWindow::startServer()
{
    serverProcess =
        std::make_unique<CompanionProcess>(env.companionsFolder, CompanionProcess::server(), env.companions);
    connect(serverProcess.get(), &CompanionProcess::restarted, this, [this] {
        log->write(QStringLiteral("Server crashed and restarted"));
    });
    connect(serverProcess.get(), &CompanionProcess::reported, this, &mainWindow::onServerReport);
    if (serverProcess->closeLeftover())
        log->write(QStringLiteral("Restart Server"), QStringLiteral("Server already running"));
    serverProcess->launch();
}

void mainWindow::onServerReport(const QByteArray &line)
{
    const quint16 port = CompanionReport::unavailablePort(line);
    if (port == 0)
        return;
    log->write(QStringLiteral("Server"), QString::fromUtf8(line));
    if (serverPortNoticeShown || quitting)
        return;
    serverPortNoticeShown = true;
    // Outside the process's signal: the box waits for the user.
    QTimer::singleShot(0, this, [port] {
        MessageBoxes::warning(nullptr,
            tr("Port %1 unavailable").arg(port),
            tr("Another program holds port %1 on 127.0.0.1, so pages in your browser cannot reach this Korvel.\n"
               "That may be another Korvel on this machine, such as a second device of your account: pages in "
               "your browser then reach that one. If it is some other program, end it and start Korvel again.")
                .arg(port));
    });
}

void mainWindow::startSync()
{
    // The status bar's sync indicator; the constructor fills it in.
    syncLabel = new QLabel;
    syncLabel->setObjectName(QStringLiteral("syncLabel"));

    syncProcess = std::make_unique<CompanionProcess>(env.companionsFolder, CompanionProcess::sync(), env.companions);
    if (!syncProcess->hasFolder())
        return;
    syncIds.reset();
    // What an earlier kv_sync found holds no more: this login renewed the
    // credential, and the settings may have changed.
    QFile::remove(SyncState::pathForUser(userId));
    // Without the segment kv_sync would not know whom to synchronise for.
    syncIds = SyncIds::publish(userId, programId);
    if (syncIds)
        syncProcess->launch();
}

void mainWindow::checkSyncState()
{
    const SyncState::Cause cause = SyncState::read(SyncState::pathForUser(userId));
    if (cause == SyncState::Cause::None) {
        // A pass went through (or a login removed the file): a cause that
        // comes after this is told again.
        if (!syncNoticesShown.isEmpty())
            log->write(QStringLiteral("Sync"), QStringLiteral("going on again"));
        syncNoticesShown.clear();
        return;
    }
    if (syncNoticesShown.contains(int(cause)) || quitting)
        return;
    syncNoticesShown.append(int(cause));
    QString logLine;
    QString title = SyncAdvice::title();
    QString text;
    switch (cause) {
    case SyncState::Cause::Credential:
        logLine = QStringLiteral("stopped: the device's credential was refused");
        text = SyncAdvice::credentialText();
        break;
    case SyncState::Cause::Name:
        logLine = QStringLiteral("stopped: the server's certificate does not name its address");
        text = SyncAdvice::nameText();
        break;
    case SyncState::Cause::StorageFull:
        logLine = QStringLiteral("held back: the account's storage on the server is full");
        title = SyncAdvice::storageFullTitle();
        text = SyncAdvice::storageFullText();
        break;
    default:
        logLine = QStringLiteral("stopped: the server's identity was not verified");
        text = SyncAdvice::identityText();
        break;
    }
    log->write(QStringLiteral("Sync"), logLine);
    // Its box still waits for the user: it tells this too.
    if (syncNoticesOpen.contains(int(cause)))
        return;
    syncNoticesOpen.append(int(cause));
    // Outside the timer's signal: the box waits for the user.
    QTimer::singleShot(0, this, [self = QPointer<mainWindow>(this), cause, title, text] {
        MessageBoxes::warning(nullptr, title, text);
        if (self)
            self->syncNoticesOpen.removeOne(int(cause));
    });
}

void mainWindow::restartScanner()
{
    scannerProcess->restart();
}

void mainWindow::restartServer()
{
    serverProcess->restart();
}

void mainWindow::restartSync()
{
    syncProcess->restart();
}

void mainWindow::onStartStopScanner()
{
    if (!scannerRunning) {
        showScannerRunning(true);
        MessageBoxes::information(nullptr, tr("Attention!!!"), tr("Scanner is running"));
    } else {
        showScannerRunning(false);
        MessageBoxes::information(nullptr, tr("Attention!!!"), tr("Scanner is stopped"));
    }
    pauseScanner();
}

void mainWindow::showScannerRunning(bool running)
{
    scannerRunning = running;
    if (!pauseScannerAction)
        return;
    // The action's text stays "Pause scanner" either way.
    if (running) {
        pauseScannerAction->setIcon(QIcon(QStringLiteral(":/images/pause.png")));
        pauseScannerAction->setToolTip(QStringLiteral("Pause scanner"));
    } else {
        pauseScannerAction->setIcon(QIcon(QStringLiteral(":/images/start.png")));
        pauseScannerAction->setToolTip(QStringLiteral("Run scanner"));
    }
}

void mainWindow::pauseScanner()
{
    // The same command pauses a running scanner and resumes a paused one; with
    // no scanner it is dropped.
    Mailbox::sendMessage(CompanionProcess::scanner().segment, "_KV_SCANNER_PAUSE_");
}

void mainWindow::onDbTimer()
{
    // A run in progress (the first one, on the queue's thread) is never joined
    // by a second.
    if (pool->isBusy() || pool->isEmpty())
        return;
    log->write(QStringLiteral("onDbTimer"));
    pool->executeRequest();
}

void mainWindow::quit()
{
    if (quitting)
        return;
    quitting = true;

    // Nothing new starts: no batch, no refresh, no notice, no update check.
    for (QTimer *timer : { noticeTimer.get(), refreshTimer.get(), dbTimer.get(), updateTimer.get() }) {
        if (timer)
            timer->stop();
    }
    finishWriteQueue();
    saveTree();
    storeWindowState();
    endCompanions();

    // Every line of the log is on disk already.
    if (env.singleInstance)
        env.singleInstance->release();
    env.endProcess(1);
}

void mainWindow::finishWriteQueue()
{
    // A run on the queue's thread ends first; what is queued then runs here,
    // so that a mark, deletion or lock of the last moment is not lost.
    poolThread->quit();
    poolThread->wait();
    disconnect(pool, nullptr, this, nullptr);
    pool->executeWithin(env.lastWriteLimit);
}

void mainWindow::storeWindowState()
{
    const bool maximized = isMaximized();
    const std::pair<QString, int> geometry[] = {
        { UserKeys::windowH(), maximized ? -1 : height() },
        { UserKeys::windowW(), maximized ? -1 : width() },
        { UserKeys::windowX(), maximized ? 0 : x() },
        { UserKeys::windowY(), maximized ? 0 : y() },
    };
    for (const auto &[key, value] : geometry) {
        userSettings->setValue(key, value);
        userSettings->sync();
    }
    userSettings->setValue(UserKeys::lastTimeUpdate(), lastTimeUpdate.toSecsSinceEpoch());
    userSettings->sync();
}

void mainWindow::endCompanions()
{
    const std::initializer_list<CompanionProcess *> companions = {
        syncProcess.get(), scannerProcess.get(), serverProcess.get()
    };
    for (CompanionProcess *companion : companions) {
        if (!companion)
            continue;
        disconnect(companion, nullptr, this, nullptr);
        companion->stopRestarts();
    }

    // kv_sync first, and its segment with it: a kv_tray started by a change of
    // user must find the segment free.
    if (syncProcess && syncProcess->state() != QProcess::NotRunning) {
        syncProcess->kill();
        syncProcess->waitForFinished(killWaitMs);
    }
    syncIds.reset();

    // The others end on their close commands, which also end kv_scanner's
    // page-loading child and let both write out their logs; killed only when
    // they do not.
    QList<CompanionProcess *> running;
    for (CompanionProcess *companion : { scannerProcess.get(), serverProcess.get() }) {
        if (companion && companion->state() != QProcess::NotRunning) {
            companion->sendCloseCommand();
            running << companion;
        }
    }
    QDeadlineTimer closing(env.companions.closeWait);
    for (CompanionProcess *companion : qAsConst(running)) {
        if (!companion->waitForFinished(int(qMax<qint64>(1, closing.remainingTime())))) {
            companion->kill();
            companion->waitForFinished(killWaitMs);
        }
    }
}

void mainWindow::onWindowsClose(QString message)
{
    log->write(message);
    quit();
}

void mainWindow::onChangeUser()
{
    // The new kv_tray must show its login dialog and must not find this one
    // still holding the single-instance lock, so both change before it starts.
    const bool autoLogin = configs->value(ConfigKeys::autoLogin()).toBool();
    configs->setValue(ConfigKeys::autoLogin(), false);
    configs->sync();
    if (env.singleInstance)
        env.singleInstance->release();

    qint64 pid = 0;
    if (!QProcess::startDetached(env.trayProgram, QStringList(), QString(), &pid)) {
        configs->setValue(ConfigKeys::autoLogin(), autoLogin);
        configs->sync();
        if (env.singleInstance)
            env.singleInstance->reacquire();
        qDebug() << "Can't restart process!";
        return;
    }
    // This one ends once the new one holds the lock (or has ended): the start
    // script sees one of them running all along.
    waitForLockHolder(trayLockFile(), pid);
    quit();
}

} // namespace kv::tray
