#pragma once

#include <functional>

#include <QString>

namespace kv {

// kv_scanner and kv_server share the log writer, the folder functions and the
// crash handler, with a few differences. Each program picks its build once,
// at the start of main(), before anything is logged.
//
//                    Scanner                          Server
//   LogWriter        echoes each message to qDebug    no echo
//   logsPath()       "Logs" (relative)                absolute path of "Logs"
//   crashHandler     logs the crash, writes out       ignores the signal and
//                    every buffered line, exit 0      exits 0, writes nothing
enum class ServiceBuild
{
    Scanner,
    Server,
};

void setServiceBuild(ServiceBuild build);
ServiceBuild serviceBuild();

// The log folder "Logs" of the working directory, created when missing. The
// text is returned whether or not the folder could be created.
QString logsPath();
// The same path without creating the folder.
QString logsFolder();

// The folder for hand-off and synchronisation files: "KorvelTemp" in the
// temporary-files location (which follows TMPDIR), created with mode 0700.
// When "KorvelTemp" belongs to another user, is not a plain folder, or is open
// to group or others, every program of this user takes the same private
// fallback "KorvelTemp-<uid>" beside it and logs the change. Returns an empty
// string when not even the fallback can be had privately; callers must then
// write nothing. Absolute path, no trailing separator. Every reader and writer
// of these files goes through this function; nothing is cached.
QString tempPath();

// The lock file that a running kv_tray holds for its whole run (a QLockFile):
// "kv_tray.lock" in `folder`, by default in tempPath(). Whoever must know
// whether this user's kv_tray runs tries to take it. Empty when the folder is
// empty: without a private folder there is no lock either.
QString trayLockFile(const QString &folder);
QString trayLockFile();
// The lock file that a running patcher holds for its whole run: "patcher.lock"
// in tempPath(). Empty without a private folder.
QString patcherLockFile();

// The process id that a lock file of the two above names, while that process
// runs; 0 when the file is missing, names no id or a process that has ended.
// It only reads the file, so whoever is about to take the lock never finds it
// held by the one who looks.
qint64 lockHolder(const QString &file);
// A program that starts the next one of the session (kv_tray the patcher or a
// new kv_tray, the patcher kv_tray) waits until that process `pid` holds its
// lock file before it ends itself, so one of them is always seen running (the
// start script waits on them). It stops waiting when the process has ended or
// after handOverLimitMs (a start that hangs); true when the lock is held.
constexpr int handOverLimitMs = 10000;
bool waitForLockHolder(const QString &file, qint64 pid, int limitMs = handOverLimitMs);

// The folder for the network disk cache: "KorvelCache" in the cache location,
// with the same private creation and fallback as tempPath().
QString cachePath();

// Receives the notice that a folder fallback is in use. By default the notice
// goes to the log writer ("scanner.log" or "server.log", by build); programs
// that log through Log install their own. An empty function restores the
// default.
void setFolderNoticeHandler(std::function<void(const QString &)> handler);

// Handler for SIGSEGV and SIGILL. Never returns; see ServiceBuild for what it
// does in each build. It takes no lock and uses only async-signal-safe calls.
void crashHandler(int signalNumber);

// For a crash handler: from now on the signal is ignored, so that a second
// fault while the handler writes does not come back to it. Async-signal-safe.
void ignoreSignal(int signalNumber);

// Installs crashHandler for the signal with sigaction. False on failure.
bool installCrashHandler(int signalNumber);
// The same for a handler of the program's own (which must keep to
// async-signal-safe calls, as crashHandler does).
bool installCrashHandler(int signalNumber, void (*handler)(int));

// Test programs switch the handler off for their own process: it ends a
// crashed program with exit code 0, which would turn a crash into a pass.
// Programs started by the tests keep it.
void setCrashHandlerEnabled(bool enabled);

} // namespace kv
