#include "tray/mainwindow/mainwindowenvironment.h"

#include <QCoreApplication>

#include <unistd.h>

namespace kv::tray {

QString MainWindowEnvironment::defaultCompanionsFolder()
{
    return QCoreApplication::applicationDirPath();
}

void MainWindowEnvironment::endProcessNow(int exitCode)
{
    ::_exit(exitCode);
}

} // namespace kv::tray
