/*
 * Builds the main window's view of its surroundings. The constructor gives accountReplyTimeout the
 * account server's default, then hands the overrides read from the KV_TRAY_TIMINGS variable to
 * applyTimingOverrides, with a table that pairs each accepted name with the field it may change.
 * The static helpers derive the default companion folder, markup tool and tray program from the
 * running executable.
 */
#include "tray/mainwindow/mainwindowenvironment.h"

#include <QCoreApplication>

#include <unistd.h>

#include "common/timingoverrides.h"
#include "tray/account/serverprocessing.h"

namespace kv::tray {

MainWindowEnvironment::MainWindowEnvironment()
    : accountReplyTimeout(serverProcessing::defaultReplyTimeout)
{
    // Runs in the body, after the member defaults and accountReplyTimeout are set, so an override
    // from the variable lands on top of them.
    applyTimingOverrides(timingOverridesFromEnvironment(timingsVariable()),
        { { "refreshInterval", &refreshInterval },
            { "writeQueueInterval", &writeQueueInterval },
            { "updateCheckDelay", &updateCheckDelay },
            { "userInfoWait", &userInfoWait },
            { "updatingWait", &updatingWait },
            { "accountReplyTimeout", &accountReplyTimeout },
            { "noticeInterval", &noticeInterval },
            { "balloonTimeout", &balloonTimeout },
            { "companionStartWait", &companions.startWait },
            { "leftoverWait", &companions.leftoverWait },
            { "keyRetryInterval", &companions.keyRetryInterval },
            { "quickEnd", &companions.quickEnd },
            { "firstRestartPause", &companions.firstRestartPause },
            { "longestRestartPause", &companions.longestRestartPause },
            { "closeWait", &companions.closeWait },
            { "lastWriteLimit", &lastWriteLimit } });
}

QString MainWindowEnvironment::defaultCompanionsFolder()
{
    return QCoreApplication::applicationDirPath();
}

QString MainWindowEnvironment::defaultMarkupProgram()
{
    return defaultCompanionsFolder() + QStringLiteral("/kv_selection");
}

QString MainWindowEnvironment::defaultTrayProgram()
{
    return QCoreApplication::applicationFilePath();
}

// POSIX _exit ends the process at once: no destructors, no atexit handlers and no flushing of
// stdio buffers.
void MainWindowEnvironment::endProcessNow(int exitCode)
{
    ::_exit(exitCode);
}

} // namespace kv::tray
