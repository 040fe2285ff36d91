// The page tools panel below the link table and the tree's lock and markup
// commands. Not built yet.

#include "tray/mainwindow/mainwindow.h"

namespace kv::tray {

void mainWindow::loadTools(int pageId)
{
    Q_UNUSED(pageId)
}

void mainWindow::onScanButtonClicked()
{ }

void mainWindow::onCookiesButtonClicked()
{ }

void mainWindow::onLogButtonClicked()
{ }

void mainWindow::onLock()
{ }

void mainWindow::onUnlock()
{ }

void mainWindow::onMarkup()
{ }

} // namespace kv::tray
