#include "installer/updatesinstaller.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QSharedMemory>
#include <QTimer>

#include "common/filereplace.h"
#include "common/inisettings.h"
#include "common/log.h"
#include "common/mailbox.h"
#include "common/processservices.h"
#include "common/programfolder.h"
#include "common/settingskeys.h"
#include "installer/databaseupgrade.h"
#include "installer/patchertimings.h"
#include "installer/temporaryfiles.h"

namespace kv::patcher {

namespace {

void log(const QString &message)
{
    Log::instance()->write(message);
}

QString updatesFolder()
{
    return QStringLiteral("updates");
}

// The files and folders at the top of the program folder that belong to the
// users: an update that carried them would overwrite every user's data.
bool isUserData(const QString &name)
{
    return name == ProgramFolder::usersFolder() || name == ProgramFolder::usersFile()
        || name == QLatin1String("pid.dat") || name == ProgramFolder::configsFile();
}

// Whether a program still holds its segment: the close command reached it.
bool sendClose(const QString &segment, const QByteArray &command)
{
    const QSharedMemory::SharedMemoryError result = Mailbox::sendMessage(segment, command);
    return result == QSharedMemory::NoError || result == QSharedMemory::LockError;
}

} // namespace

UpdatesInstaller::UpdatesInstaller(QObject *parent)
    : QObject(parent)
    , m_folder(QDir::currentPath())
{
    closeServer();
    closeScanner();
    Log::setVariant(Log::Variant::Patcher);
    Log::instance(); // empties the log of the last update
    setFolderNoticeHandler([](const QString &notice) {
        log(notice);
    });
    const QString lockFile = patcherLockFile();
    if (!lockFile.isEmpty()) {
        m_lock = std::make_unique<QLockFile>(lockFile);
        if (!m_lock->tryLock(0))
            log(QStringLiteral("Another patcher holds ") + lockFile);
    }
    QTimer::singleShot(PatcherTimings::current().closeWait, this, &UpdatesInstaller::checkPrograms);
}

UpdatesInstaller::~UpdatesInstaller() = default;

bool UpdatesInstaller::closeServer()
{
    return sendClose(QStringLiteral("_KV_SERVER_PROCESS_"), QByteArrayLiteral("_KV_SERVER_CLOSE_"));
}

bool UpdatesInstaller::closeScanner()
{
    return sendClose(QStringLiteral("_KV_SCANNER_PROCESS_"), QByteArrayLiteral("_KV_SCANNER_CLOSE_"));
}

bool UpdatesInstaller::trayRunning()
{
    const QString file = trayLockFile();
    if (file.isEmpty())
        return false; // without a private folder kv_tray has no lock either
    QLockFile lock(file);
    if (lock.tryLock(0)) {
        lock.unlock();
        return false;
    }
    return lock.error() == QLockFile::LockFailedError;
}

QStringList UpdatesInstaller::runningPrograms() const
{
    QStringList running;
    // The commands go out again at every look: a program that had not read
    // its mailbox yet, or was just starting, gets them too.
    if (closeServer())
        running << QStringLiteral("kv_server");
    if (closeScanner())
        running << QStringLiteral("kv_scanner");
    if (trayRunning())
        running << QStringLiteral("kv_tray");
    return running;
}

void UpdatesInstaller::checkPrograms()
{
    const PatcherTimings &timings = PatcherTimings::current();
    const bool first = !m_waiting.isValid();
    if (first)
        m_waiting.start();
    const QStringList running = runningPrograms();
    if (running.isEmpty()) {
        installer();
        return;
    }
    if (first)
        log(QStringLiteral("Waiting for the end of: ") + running.join(QStringLiteral(", ")));
    if (m_waiting.elapsed() >= timings.giveUp) {
        log(QStringLiteral("Still running after %1 ms, the update goes on: %2")
                .arg(timings.giveUp)
                .arg(running.join(QStringLiteral(", "))));
        installer();
        return;
    }
    QTimer::singleShot(timings.poll, this, &UpdatesInstaller::checkPrograms);
}

void UpdatesInstaller::installer()
{
    removeLeftovers(m_folder);
    if (updateDatabase()) {
        const QString source = QDir(m_folder).absoluteFilePath(updatesFolder() + QStringLiteral("/tray"));
        log(QStringLiteral("Moving the new files of ") + source);
        if (moveDirectory(source, QStringLiteral("/"), m_folder))
            recordVersion();
    } else {
        log(QStringLiteral("The databases were not upgraded; the new files stay in ") + updatesFolder()
            + QStringLiteral("/tray"));
    }
    startTray();
    QCoreApplication::exit(0);
}

bool UpdatesInstaller::updateDatabase()
{
    DatabaseUpgrade upgrade(m_folder, PatcherTimings::current().busyTimeout);
    return upgrade.run();
}

bool UpdatesInstaller::moveDirectory(const QString &source, const QString &relative, const QString &target)
{
    const bool top = relative == QLatin1String("/");
    const QString to = target + relative;
    if (!QFileInfo(to).isDir())
        QDir().mkpath(to); // when this fails, every file below fails to copy and says so
    bool whole = true;
    QDir from(source + relative);
    const QFileInfoList files = from.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo &file : files) {
        if (top && isUserData(file.fileName())) {
            log(QStringLiteral("Not moved, user data stays as it is: ") + file.absoluteFilePath());
            continue;
        }
        if (!moveFile(file.absoluteFilePath(), to + file.fileName()))
            whole = false;
    }
    const QFileInfoList folders = from.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    for (const QFileInfo &folder : folders) {
        if (top && isUserData(folder.fileName())) {
            log(QStringLiteral("Not moved, user data stays as it is: ") + folder.absoluteFilePath());
            continue;
        }
        if (!moveDirectory(source, relative + folder.fileName() + QLatin1Char('/'), target))
            whole = false;
        from.rmdir(folder.fileName()); // stays while a file in it could not be moved
    }
    return whole;
}

bool UpdatesInstaller::moveFile(const QString &source, const QString &target)
{
    // The target is replaced by a rename, so it is always either the old or
    // the new file; the source goes only once the new file is in place.
    QString reason;
    if (!copyOver(source, target, &reason, temporaryName(target))) {
        log(QStringLiteral("Error of copying file ") + source);
        log(QStringLiteral("Cause: ") + reason);
        return false;
    }
    if (!QFile::remove(source))
        log(QStringLiteral("Error of removing file ") + source);
    return true;
}

void UpdatesInstaller::recordVersion()
{
    // A patcher started by hand has no description; writing a made-up version
    // would make every later check offer any version.
    IniSettings description(QDir(m_folder).absoluteFilePath(updatesFolder() + QStringLiteral("/config.ini")));
    bool valid = false;
    const int version = description.value(QStringLiteral("config/version")).toString().trimmed().toInt(&valid);
    if (!valid) {
        log(QStringLiteral("The update names no version; about/version stays as it was"));
        return;
    }
    IniSettings configs(QDir(m_folder).absoluteFilePath(ProgramFolder::configsFile()));
    configs.setValue(ConfigKeys::version(), version);
}

void UpdatesInstaller::startTray()
{
    const QString tray = QDir(m_folder).absoluteFilePath(QStringLiteral("kv_tray"));
    qint64 pid = 0;
    if (!QProcess::startDetached(tray, {}, m_folder, &pid)) {
        log(QStringLiteral("Error of starting ") + tray);
        return;
    }
    // The patcher ends once the new kv_tray holds its lock (or has ended): the
    // start script sees one of them running all along.
    waitForLockHolder(trayLockFile(), pid);
}

} // namespace kv::patcher
