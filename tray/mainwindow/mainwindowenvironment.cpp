#include "tray/mainwindow/mainwindowenvironment.h"

#include <QCoreApplication>

#include <unistd.h>

#include "common/timingoverrides.h"
#include "tray/account/serverprocessing.h"

namespace kv::tray {

MainWindowEnvironment::MainWindowEnvironment()
    : accountReplyTimeout(serverProcessing::defaultReplyTimeout)
{
    applyTimingOverrides(timingOverridesFromEnvironment(timingsVariable()),
        { { "refreshInterval", &refreshInterval },
            { "writeQueueInterval", &writeQueueInterval },
            { "updateCheckDelay", &updateCheckDelay },
            { "userInfoWait", &userInfoWait },
            { "accountReplyTimeout", &accountReplyTimeout },
            { "noticeInterval", &noticeInterval },
            { "balloonTimeout", &balloonTimeout } });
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
