// The account's data from the account server: the window title and the user
// profile. Not built yet.

#include "tray/mainwindow/mainwindow.h"

namespace kv::tray {

void mainWindow::onSocketReadyRead()
{ }

void mainWindow::onUserProfile()
{ }

} // namespace kv::tray
