// The companion programs kv_scanner, kv_server and kv_sync, the write queue's
// timer, and the end of kv_tray.
//
// Starting, restarting, pausing and ending are not built yet: they do nothing,
// so no companion program runs, and quit() returns without ending the process.

#include <QLabel>

#include "common/log.h"
#include "tray/data/databasepool.h"
#include "tray/mainwindow/mainwindow.h"

namespace kv::tray {

void mainWindow::startScanner()
{ }

void mainWindow::startServer()
{ }

void mainWindow::startSync()
{
    // The status bar's sync indicator; the constructor fills it in.
    syncLabel = new QLabel;
    syncLabel->setObjectName(QStringLiteral("syncLabel"));
}

void mainWindow::restartScanner()
{ }

void mainWindow::restartServer()
{ }

void mainWindow::restartSync()
{ }

void mainWindow::onStartStopScanner()
{ }

void mainWindow::pauseScanner()
{ }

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
{ }

void mainWindow::onWindowsClose(QString message)
{
    Q_UNUSED(message)
}

void mainWindow::onChangeUser()
{ }

} // namespace kv::tray
