/*
 * Wraps QSettings for INI files that several processes hold open at once. Each read syncs first,
 * under a mutex, so that it sees other processes' writes. Each write first makes sure the file
 * exists as owner-only, then writes and syncs, and moves the modification time on when the rewrite
 * kept both the size and the millisecond. configs and userSettings build their paths relative to
 * an optional program folder.
 */
#include "common/inisettings.h"

#include <cerrno>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/programfolder.h"
#include "common/settingskeys.h"

namespace kv {

namespace {

QString inFolder(const QString &programFolder, const QString &relative)
{
    // An empty folder leaves the path relative, resolved against the working directory.
    return programFolder.isEmpty() ? relative : QDir(programFolder).filePath(relative);
}

qint64 modifiedMs(const struct stat &info)
{
    // 12 s and 345678901 ns give 12345 ms.
    return static_cast<qint64>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

// Another process's QSettings reads the file again only when its size or its
// modification time (in milliseconds) changed. A value rewritten with one of
// the same length within the same millisecond (a port "9963" becoming "4000")
// would leave the others with the old text, so a rewrite that kept both moves
// the time on by a millisecond past the one the readers hold.
void markRewrite(const QByteArray &file, const struct stat &before)
{
    struct stat after
    {
    };
    // A failed stat, a changed size or a time already past the old one needs nothing: readers
    // notice those.
    if (::stat(file.constData(), &after) != 0 || after.st_size != before.st_size
        || modifiedMs(after) > modifiedMs(before))
        return;
    // 12345 ms becomes 12346, that is tv_sec 12 and tv_nsec 346000000.
    const qint64 next = modifiedMs(before) + 1;
    struct timespec times[2] = {};
    // The access time is kept as it is; only the modification time is set.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(next / 1000);
    times[1].tv_nsec = static_cast<long>((next % 1000) * 1000000);
    ::utimensat(AT_FDCWD, file.constData(), times, 0);
}

} // namespace

IniSettings::IniSettings()
    : IniSettings(ProgramFolder::configsFile())
{ }

IniSettings::IniSettings(const QString &fileName)
    : m_settings(fileName, QSettings::IniFormat)
{ }

std::unique_ptr<IniSettings> IniSettings::configs(const QString &programFolder)
{
    return std::make_unique<IniSettings>(inFolder(programFolder, ProgramFolder::configsFile()));
}

std::unique_ptr<IniSettings> IniSettings::userSettings(qint64 userId, const QString &programFolder)
{
    const QString relative = ProgramFolder::userFolder(userId) + QLatin1Char('/') + ProgramFolder::userSettingsFile();
    return std::make_unique<IniSettings>(inFolder(programFolder, relative));
}

int IniSettings::readServerPort()
{
    const QVariant port = value(ConfigKeys::serverPort());
    // Only a missing key gives the default; a value that is not a number reads as 0.
    return port.isNull() ? ConfigDefaults::serverPort : port.toInt();
}

QString IniSettings::readServerIp()
{
    const QVariant host = value(ConfigKeys::serverIp());
    return host.isNull() ? ConfigDefaults::serverIp() : host.toString();
}

unsigned int IniSettings::readProxyPort()
{
    return value(ConfigKeys::proxyPort()).toUInt();
}

QString IniSettings::readBuild()
{
    return value(ConfigKeys::build()).toString();
}

int IniSettings::readVersion()
{
    return value(ConfigKeys::version()).toInt();
}

void IniSettings::writeSyncServer(const QString &host)
{
    setValue(ConfigKeys::syncServer(), host);
}

QString IniSettings::readSyncServer()
{
    const QVariant host = value(ConfigKeys::syncServer());
    // A key that is present with an empty value stays empty; only a missing key gives the default.
    return host.isValid() ? host.toString() : ConfigDefaults::syncServer();
}

QVariant IniSettings::value(const QString &key, const QVariant &defaultValue)
{
    const QMutexLocker lock(&m_mutex);
    // The mutex keeps another thread's write from coming between this sync and the read.
    m_settings.sync();
    return m_settings.value(key, defaultValue);
}

bool IniSettings::contains(const QString &key)
{
    const QMutexLocker lock(&m_mutex);
    m_settings.sync();
    return m_settings.contains(key);
}

void IniSettings::setValue(const QString &key, const QVariant &value)
{
    const QMutexLocker lock(&m_mutex);
    // QSettings keeps the mode of the file it rewrites.
    createPrivateFile(m_settings.fileName());
    // The file exists by now, so even a first write is compared with the empty file's size and
    // time.
    const QByteArray file = QFile::encodeName(m_settings.fileName());
    struct stat before
    {
    };
    const bool existed = ::stat(file.constData(), &before) == 0;
    m_settings.setValue(key, value);
    // Writing at once lets other processes see the value as soon as setValue returns.
    m_settings.sync();
    if (existed)
        markRewrite(file, before);
}

void IniSettings::sync()
{
    const QMutexLocker lock(&m_mutex);
    m_settings.sync();
}

bool IniSettings::createPrivateFile(const QString &fileName)
{
    // An existing file keeps its mode untouched.
    if (QFileInfo::exists(fileName))
        return true;
    QDir().mkpath(QFileInfo(fileName).absolutePath());
    // O_EXCL fails if another process made the file since the check above; EEXIST then counts as
    // success. The umask can only narrow mode 0600.
    const int fd = ::open(QFile::encodeName(fileName).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    return errno == EEXIST;
}

QString IniSettings::fileName() const
{
    return m_settings.fileName();
}

QSettings::Status IniSettings::status()
{
    const QMutexLocker lock(&m_mutex);
    return m_settings.status();
}

} // namespace kv
