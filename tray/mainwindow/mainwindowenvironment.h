#pragma once

#include <functional>

#include <QDateTime>
#include <QString>

namespace kv::tray {

// What the main window takes from its surroundings, in one value that a test
// can redirect. A default-made value holds the program's own choices, with
// the intervals that the environment variable KV_TRAY_TIMINGS names replaced
// ("refreshInterval=500,accountReplyTimeout=2000"; names as below), so that tests
// of the whole program can shorten them too.
//
// Named segments are not here: they follow TMPDIR, which is how tests keep
// theirs apart.
struct MainWindowEnvironment
{
    MainWindowEnvironment();

    // The folder of kv_scanner, kv_server and kv_sync: the folder of kv_tray's
    // executable. Empty: no companion program is started.
    QString companionsFolder = defaultCompanionsFolder();

    // Intervals, in milliseconds.
    int refreshInterval = 60000; // re-reading the tree and the link table
    int writeQueueInterval = 100; // running what the write queue holds
    int updateCheckDelay = 180000; // the one update check after start
    int userInfoWait = 1000; // the wait for the account's data at start (online)
    int updatingWait = 1000; // the "Updating..." wait after the scan parameters of a page
    // How long a request to the account server waits for its reply; the start
    // sets it for every account client of the process, the login's included.
    int accountReplyTimeout;
    // The tray notice's interval; 0 takes it from "desktop/intervalTrayPopup".
    int noticeInterval = 0;
    // How long a tray balloon shown with a negative time-out stays.
    int balloonTimeout = 10000;

    // The time the notice check goes by; it reads it once per check.
    std::function<QDateTime()> clock = currentTime;
    // Called as each notice check begins (tests count the checks).
    std::function<void()> noticeCheckStarted;

    // The markup tool that "Page markup" runs: kv_selection beside kv_tray.
    QString markupProgram = defaultMarkupProgram();

    // Ends the process with the exit code at once, without destructors; it does
    // not return. A test puts a recorder here that returns.
    std::function<void(int exitCode)> endProcess = endProcessNow;

    static const char *timingsVariable() { return "KV_TRAY_TIMINGS"; }
    static QString defaultCompanionsFolder();
    static QDateTime currentTime() { return QDateTime::currentDateTimeUtc(); }
    static QString defaultMarkupProgram();
    [[noreturn]] static void endProcessNow(int exitCode);
};

} // namespace kv::tray
