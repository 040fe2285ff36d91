#pragma once

#include <functional>

#include <QDateTime>
#include <QString>

namespace kv::tray {

class SingleInstance;

// How kv_tray starts, restarts and ends its companion programs, in
// milliseconds. KV_TRAY_TIMINGS names them as below, startWait as
// "companionStartWait".
struct CompanionTimings
{
    int startWait = 30000; // a start waits this long for the program to run
    // At the window's start, how long an instance left from an earlier run
    // gets to let go of its key after the close command.
    int leftoverWait = 3000;
    // A program ended while something still holds its key (a page-loading
    // child of a crashed kv_scanner): how often the key is tried again.
    int keyRetryInterval = 1000;
    // A program that ended sooner than this after its start is started again
    // only after a pause that doubles from the first to the longest.
    int quickEnd = 10000;
    int firstRestartPause = 1000;
    int longestRestartPause = 60000;
    // At the end, how long kv_scanner and kv_server get to obey their close
    // commands before they are killed.
    int closeWait = 3000;
};

// What the main window takes from its surroundings, in one value that a test
// can redirect. A default-made value holds the program's own choices, with
// the intervals that the environment variable KV_TRAY_TIMINGS names replaced
// ("refreshInterval=500,closeWait=1000"; names as below), so that tests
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

    CompanionTimings companions;
    // At the end, the write queue's last run gives up what it has not
    // written by then: another program holding the database must not keep
    // kv_tray from ending.
    int lastWriteLimit = 3000;

    // The program a change of user starts: kv_tray itself.
    QString trayProgram = defaultTrayProgram();
    // The single-instance lock of the program, given up at the end and for a
    // change of user; none in tests of the window alone.
    SingleInstance *singleInstance = nullptr;

    // Ends the process with the exit code at once, without destructors; it does
    // not return. A test puts a recorder here that returns.
    std::function<void(int exitCode)> endProcess = endProcessNow;

    static const char *timingsVariable() { return "KV_TRAY_TIMINGS"; }
    static QString defaultCompanionsFolder();
    static QString defaultTrayProgram();
    static QDateTime currentTime() { return QDateTime::currentDateTimeUtc(); }
    static QString defaultMarkupProgram();
    [[noreturn]] static void endProcessNow(int exitCode);
};

} // namespace kv::tray
