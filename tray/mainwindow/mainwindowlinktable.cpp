// The link table: loading it and the commands on its rows. Not built yet: the
// table stays empty.

#include "tray/mainwindow/mainwindow.h"

namespace kv::tray {

void mainWindow::loadDataChanged(
    int domenId, int pageId, QString search, long from, long to, QString orderColumn, QString orderDirection)
{
    Q_UNUSED(domenId)
    Q_UNUSED(pageId)
    Q_UNUSED(search)
    Q_UNUSED(from)
    Q_UNUSED(to)
    Q_UNUSED(orderColumn)
    Q_UNUSED(orderDirection)
}

void mainWindow::onMarkAsReadLink()
{ }

void mainWindow::onSortChanged(int index)
{
    Q_UNUSED(index)
}

void mainWindow::onSortModeChanged(int index)
{
    Q_UNUSED(index)
}

void mainWindow::onNewLinksCheckChanged(bool checked)
{
    Q_UNUSED(checked)
}

void mainWindow::onSearch()
{ }

void mainWindow::onSelectLinks()
{ }

void mainWindow::onDataPoolFinished()
{ }

void mainWindow::onDeleteLink()
{ }

void mainWindow::onArhiveActionCLicked()
{ }

void mainWindow::onOpenLink()
{ }

void mainWindow::onFilterAction(bool checked)
{
    Q_UNUSED(checked)
}

} // namespace kv::tray
