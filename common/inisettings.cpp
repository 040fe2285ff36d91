#include "common/inisettings.h"

#include <cerrno>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include "common/programfolder.h"
#include "common/settingskeys.h"

namespace kv {

namespace {

QString inFolder(const QString &programFolder, const QString &relative)
{
    return programFolder.isEmpty() ? relative : QDir(programFolder).filePath(relative);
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

QVariant IniSettings::value(const QString &key, const QVariant &defaultValue)
{
    const QMutexLocker lock(&m_mutex);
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
    m_settings.setValue(key, value);
    m_settings.sync();
}

void IniSettings::sync()
{
    const QMutexLocker lock(&m_mutex);
    m_settings.sync();
}

bool IniSettings::createPrivateFile(const QString &fileName)
{
    if (QFileInfo::exists(fileName))
        return true;
    QDir().mkpath(QFileInfo(fileName).absolutePath());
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
