// The tray notice of new links. The check itself is not built yet.

#include <QVariant>

#include "tray/mainwindow/mainwindow.h"

namespace kv::tray {

int mainWindow::noticeIntervalFor(const QVariant &minutes)
{
    switch (minutes.toInt()) {
    case 1:
        return 60000;
    case 5:
        return 300000;
    case 10:
        return 600000;
    case 30:
        return 1800000;
    default:
        return 1000;
    }
}

void mainWindow::onUpdateLinksTimer()
{ }

} // namespace kv::tray
