#include "tray/mainwindow/mainwindowenvironment.h"

#include <QCoreApplication>

#include <unistd.h>

#include "common/timingoverrides.h"

namespace kv::tray {

MainWindowEnvironment::MainWindowEnvironment()
{
    applyTimingOverrides(timingOverridesFromEnvironment(timingsVariable()),
        { { "refreshInterval", &refreshInterval },
            { "writeQueueInterval", &writeQueueInterval },
            { "updateCheckDelay", &updateCheckDelay },
            { "userInfoWait", &userInfoWait } });
}

QString MainWindowEnvironment::defaultCompanionsFolder()
{
    return QCoreApplication::applicationDirPath();
}

void MainWindowEnvironment::endProcessNow(int exitCode)
{
    ::_exit(exitCode);
}

} // namespace kv::tray
