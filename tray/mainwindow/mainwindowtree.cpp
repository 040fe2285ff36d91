// The tree of sites and pages: building it, refreshing it, selecting in it and
// deleting from it. Not built yet: the tree stays empty.

#include "tray/mainwindow/mainwindow.h"

namespace kv::tray {

void mainWindow::createTree()
{ }

void mainWindow::onRefreshData()
{ }

void mainWindow::onTreeItemClicked(QTreeWidgetItem *item, int column)
{
    Q_UNUSED(item)
    Q_UNUSED(column)
}

void mainWindow::onDeleteItem()
{ }

} // namespace kv::tray
