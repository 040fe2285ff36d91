/*
 * Holds the state that kv_scanner and kv_server share: the chosen build, a mutex-guarded notice
 * handler and the crash-handler switch. The folder functions go through privateFolder. It checks
 * the owner and mode with lstat, creates the folder with mode 0700 when missing, and falls back to
 * a sibling named with the uid suffix, reporting each distinct notice once. The lock-file helpers
 * read QLockFile's info and probe the named process with kill and /proc. The crash handler formats
 * the signal number by hand and writes through LogWriter's fault path.
 */
#include "common/processservices.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QMutex>
#include <QStandardPaths>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

#include "common/logwriter.h"

namespace kv {

namespace {

// Scanner until setServiceBuild runs; atomic because crashHandler reads it inside a signal
// handler.
std::atomic<ServiceBuild> g_build { ServiceBuild::Scanner };

QBasicMutex g_noticeMutex;
std::function<void(const QString &)> g_noticeHandler;
QString g_lastNotice;

void noticeFolder(const QString &text)
{
    // Copied under the mutex and called after it is released, so the handler runs without holding
    // g_noticeMutex.
    std::function<void(const QString &)> handler;
    {
        QMutexLocker locker(&g_noticeMutex);
        // The folder functions run on every use; say it once, not every time.
        if (text == g_lastNotice)
            return;
        g_lastNotice = text;
        handler = g_noticeHandler;
    }
    if (handler) {
        handler(text);
        return;
    }
    if (serviceBuild() == ServiceBuild::Server)
        LogWriter::instance()->write(QStringLiteral("server"), text, QStringLiteral("server.log"));
    else
        LogWriter::instance()->write(QStringLiteral("scanner"), text, QStringLiteral("scanner.log"));
}

enum class FolderState
{
    Missing,
    Private,
    Unsafe,
};

FolderState inspect(const QByteArray &path)
{
    struct stat info;
    // lstat rather than stat, so a symbolic link is judged as a link and not followed; any error
    // other than ENOENT also counts as Unsafe.
    if (::lstat(path.constData(), &info) != 0)
        return errno == ENOENT ? FolderState::Missing : FolderState::Unsafe;
    // A link, a file, another user's folder or one open to group or others
    // would let someone else read or plant what we put there.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
        return FolderState::Unsafe;
    return FolderState::Private;
}

// True when `path` is, or has just been made, a folder only this user can use.
bool makePrivateFolder(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    // EEXIST covers another process creating the folder between the check and mkdir; the second
    // inspect then judges whatever folder exists.
    if (inspect(encoded) == FolderState::Missing && ::mkdir(encoded.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    return inspect(encoded) == FolderState::Private;
}

QString privateFolder(QString base, const QString &name)
{
    if (base.isEmpty())
        base = QDir::currentPath();
    // An empty base means the working directory; either way the result is absolute and cleaned.
    base = QDir::cleanPath(QFileInfo(base).absoluteFilePath());

    const QString folder = base % QLatin1Char('/') % name;
    if (makePrivateFolder(folder))
        return folder;
    // For uid 1000, a refused /tmp/KorvelTemp leads to /tmp/KorvelTemp-1000.
    const QString fallback = folder % QLatin1Char('-') % QString::number(::geteuid());
    if (makePrivateFolder(fallback)) {
        noticeFolder(QStringLiteral("\"%1\" is not a private folder of this user; using \"%2\"").arg(folder, fallback));
        return fallback;
    }
    noticeFolder(QStringLiteral("neither \"%1\" nor \"%2\" is a private folder of this user; nothing is stored there")
                     .arg(folder, fallback));
    return QString();
}

} // namespace

void setServiceBuild(ServiceBuild build)
{
    g_build.store(build);
    LogWriter::prepareForFault();
}

ServiceBuild serviceBuild()
{
    return g_build.load();
}

QString logsFolder()
{
    const QString name = QStringLiteral("Logs");
    // The server resolves against the working directory now; the scanner keeps the relative name.
    return serviceBuild() == ServiceBuild::Server ? QDir::current().absoluteFilePath(name) : name;
}

QString logsPath()
{
    const QString folder = logsFolder();
    // The mkdir result is ignored: the path is returned either way.
    QDir().mkdir(folder);
    return folder;
}

QString tempPath()
{
    return privateFolder(QDir::tempPath(), QStringLiteral("KorvelTemp"));
}

QString trayLockFile(const QString &folder)
{
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/kv_tray.lock");
}

QString trayLockFile()
{
    return trayLockFile(tempPath());
}

QString patcherLockFile()
{
    const QString folder = tempPath();
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/patcher.lock");
}

namespace {

// A process that has ended but is not reaped yet (its parent, for a detached
// program init, takes a while on a busy machine) counts as ended.
bool processRunning(qint64 pid)
{
    // kill with 0 or a negative pid would address process groups, so those are refused first;
    // EPERM means the process exists under another user and counts as running.
    if (pid <= 0 || (::kill(pid_t(pid), 0) != 0 && errno != EPERM))
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // Without a readable /proc entry, the kill result alone decides.
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.read(512);
    // The state letter follows ") " after the command name, which may itself hold parentheses,
    // hence lastIndexOf: in "42 (a) b) Z", end+2 is the Z.
    const int end = text.lastIndexOf(')');
    return end < 0 || text.mid(end + 2, 1) != "Z";
}

} // namespace

qint64 lockHolder(const QString &file)
{
    if (file.isEmpty())
        return 0;
    qint64 pid = 0;
    QString host;
    QString application;
    if (!QLockFile(file).getLockInfo(&pid, &host, &application))
        return 0;
    return processRunning(pid) ? pid : 0;
}

bool waitForLockHolder(const QString &file, qint64 pid, int limitMs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // Polls every 20 ms until pid holds the lock, pid has ended, or limitMs has passed.
        if (lockHolder(file) == pid)
            return true;
        if (!processRunning(pid) || clock.hasExpired(limitMs))
            return false;
        QThread::msleep(20);
    }
}

QString cachePath()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (!base.isEmpty())
        QDir().mkpath(base);
    return privateFolder(base, QStringLiteral("KorvelCache"));
}

void setFolderNoticeHandler(std::function<void(const QString &)> handler)
{
    QMutexLocker locker(&g_noticeMutex);
    g_noticeHandler = std::move(handler);
}

void ignoreSignal(int signalNumber)
{
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(signalNumber, &ignore, nullptr);
}

void crashHandler(int signalNumber)
{
    // A second fault of the same kind while we write must not come back here.
    ignoreSignal(signalNumber);

    if (g_build.load() == ServiceBuild::Scanner) {
        // 48 bytes fits the 24-character prefix, at most 10 digits of an unsigned value and the
        // terminator.
        char message[48] = "scanner crashed because ";
        size_t length = std::strlen(message);
        char digits[12];
        int count = 0;
        unsigned value = signalNumber < 0 ? 0u : unsigned(signalNumber);
        // do-while so that 0 still writes one digit; digits come out least significant first and
        // are copied back in reverse, so 11 ends the text with "because 11".
        do {
            digits[count++] = char('0' + value % 10);
            value /= 10;
        } while (value > 0);
        while (count > 0)
            message[length++] = digits[--count];
        message[length] = '\0';
        LogWriter::writeOutAfterFault("scanner", message, "scanner.log");
    }
    ::_exit(0);
}

namespace {
std::atomic<bool> crashHandlerEnabled { true };
} // namespace

void setCrashHandlerEnabled(bool enabled)
{
    crashHandlerEnabled = enabled;
}

bool installCrashHandler(int signalNumber)
{
    return installCrashHandler(signalNumber, &crashHandler);
}

bool installCrashHandler(int signalNumber, void (*handler)(int))
{
    // While disabled, it reports success and leaves the signal's current disposition in place.
    if (!crashHandlerEnabled)
        return true;
    // Called on each install, before the handler can first run.
    LogWriter::prepareForFault();
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    // An empty mask and zero flags: no other signal is blocked while the handler runs, and neither
    // SA_RESTART nor SA_SIGINFO is set.
    sigemptyset(&action.sa_mask);
    return ::sigaction(signalNumber, &action, nullptr) == 0;
}

} // namespace kv
