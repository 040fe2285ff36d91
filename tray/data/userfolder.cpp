/*
 * Creates and completes the folder of one user inside a program folder, copying the template
 * database and settings into it and writing the user's id and device key. checkPersonalData()
 * drives the single steps in order: folder, database, settings, uid file, then the configs.ini
 * entry. Each step logs its own failure, and keepFirst() keeps the earliest reason for the caller.
 * Every file goes through PrivateFile, so a failed step leaves the earlier file untouched.
 */
#include "tray/data/userfolder.h"

#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include "common/devicekey.h"
#include "common/inisettings.h"
#include "common/log.h"
#include "common/programfolder.h"
#include "common/settingskeys.h"
#include "tray/data/privatefile.h"

namespace kv::tray {

namespace {

QString inFolder(const QString &folder, const QString &name)
{
    return folder + QLatin1Char('/') + name;
}

QString uidFile()
{
    return QStringLiteral("uid.dat");
}

// Only the first failure reaches the caller: when the database copy fails with reason A and the
// settings copy with B, `error` holds A.
void keepFirst(QString *error, const QString &reason)
{
    if (error && error->isEmpty())
        *error = reason;
}

} // namespace

UserFolder::UserFolder(const QString &programFolder)
    : m_folder(programFolder)
{ }

QString UserFolder::filePath(const QString &relative) const
{
    // An empty program folder leaves the path relative, resolved against the working directory;
    // QDir::filePath returns an absolute `relative` unchanged.
    return m_folder.isEmpty() ? relative : QDir(m_folder).filePath(relative);
}

bool UserFolder::checkPersonalData(int userId, QString *error)
{
    const QString function = QStringLiteral("void AuthWindow::checkPersonalData(int)");
    Log *log = Log::instance();
    log->write(function + QStringLiteral("\tstart"));
    if (error)
        error->clear();

    bool ok = true;
    const QString folder = ProgramFolder::userFolder(userId);
    // A non-positive id is refused, and with it the file steps below and the configs.ini update
    // are skipped.
    if (userId <= 0) {
        const QString reason = QStringLiteral("No folder for the user id %1").arg(userId);
        log->write(reason);
        keepFirst(error, reason);
        ok = false;
    } else if (!QFileInfo(filePath(folder)).isDir()) {
        // One level only: the "users" folder itself belongs to the installation.
        if (::mkdir(QFile::encodeName(filePath(folder)).constData(), S_IRWXU) != 0) {
            // errno is read in this statement, right after mkdir, before the log write can change
            // it.
            const QString reason = QStringLiteral("Can't create the folder %1: %2")
                                       .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
            log->write(reason);
            keepFirst(error, reason);
            ok = false;
        }
    }

    // The file steps run only when the folder exists or was just made; each missing file is made
    // on its own, so a failed database copy still lets the settings and uid file be created.
    if (ok) {
        // A database of 0 bytes is what an interrupted copy left: it has no tables.
        const QFileInfo database(filePath(inFolder(folder, ProgramFolder::templateDatabase())));
        QString reason;
        // `reason` is shared by the three steps but read only after a step has failed and filled
        // it.
        if ((!database.exists() || database.size() == 0) && !createUserDatabase(userId, &reason)) {
            keepFirst(error, reason);
            ok = false;
        }
        if (!QFile::exists(filePath(inFolder(folder, ProgramFolder::userSettingsFile())))
            && !createUserSettings(userId, &reason)) {
            keepFirst(error, reason);
            ok = false;
        }
        if (!QFile::exists(filePath(inFolder(folder, uidFile()))) && !writeUid(userId, &reason)) {
            keepFirst(error, reason);
            ok = false;
        }
    }

    // dbPath is switched only after every step succeeded, so configs.ini never names a database
    // that could not be made.
    if (ok) {
        auto configs = IniSettings::configs(m_folder);
        configs->setValue(ConfigKeys::dbPath(), ProgramFolder::userDatabase(userId));
    }
    log->write(function + QStringLiteral("\tend"));
    return ok;
}

bool UserFolder::createUserDatabase(int userId, QString *error)
{
    const QString target = inFolder(ProgramFolder::userFolder(userId), ProgramFolder::templateDatabase());
    QString reason;
    if (PrivateFile::copy(filePath(ProgramFolder::templateDatabase()), filePath(target), &reason)) {
        Log::instance()->write(QStringLiteral("DataBase Scan created successfully!!!"));
        return true;
    }
    Log::instance()->write(QStringLiteral("Error copy file scan.db3"));
    Log::instance()->write(reason);
    if (error)
        *error = QStringLiteral("Can't create the database %1: %2").arg(target, reason);
    return false;
}

bool UserFolder::createUserSettings(int userId, QString *error)
{
    const QString folder = ProgramFolder::userFolder(userId);
    const QString target = inFolder(folder, ProgramFolder::userSettingsFile());
    QString reason;
    if (!PrivateFile::copy(filePath(ProgramFolder::userSettingsFile()), filePath(target), &reason)) {
        Log::instance()->write(QStringLiteral("Error copy file u_settings.ini"));
        Log::instance()->write(reason);
        if (error)
            *error = QStringLiteral("Can't create the settings %1: %2").arg(target, reason);
        return false;
    }
    Log::instance()->write(QStringLiteral("IniFile created successfully!!!"));

    // A record of the installation's proxy when the folder was made. The proxy
    // password stays in configs.ini alone: nothing reads this copy.
    auto configs = IniSettings::configs(m_folder);
    IniSettings user(filePath(target));
    // The copied settings are pointed at the user's own database before the proxy values are
    // recorded.
    user.setValue(UserKeys::pathScanDB(), ProgramFolder::userDatabase(userId));
    user.setValue(UserKeys::useProxy(), configs->value(ConfigKeys::useProxy()).toBool());
    user.setValue(UserKeys::proxyServer(), configs->value(ConfigKeys::proxyHost()).toString());
    user.setValue(UserKeys::proxyPort(), int(configs->readProxyPort()));
    user.setValue(UserKeys::proxyUser(), configs->value(ConfigKeys::proxyUser()).toString());
    // A failure to store these keys is only logged: the settings file itself was already made, so
    // the step still reports success.
    if (user.status() != QSettings::NoError)
        Log::instance()->write(QStringLiteral("Can't write the keys of %1").arg(target));
    return true;
}

bool UserFolder::writeUid(int userId, QString *error)
{
    const QString target = inFolder(ProgramFolder::userFolder(userId), uidFile());
    QString reason;
    // The id is stored in the same 4-byte form that UserStore::readUid reads back through
    // PrivateFile::readId.
    if (PrivateFile::write(filePath(target), PrivateFile::encodeId(userId), &reason))
        return true;
    Log::instance()->write(reason);
    if (error)
        *error = reason;
    return false;
}

bool UserFolder::writeDeviceKey(int userId, const QString &key, QString *error)
{
    QString reason;
    // The key's text is stored as Latin-1 bytes, replacing any earlier device.key of the user.
    if (PrivateFile::write(filePath(DeviceKey::pathForUser(userId)), key.toLatin1(), &reason))
        return true;
    // The reason names the file only, never the key.
    Log::instance()->write(reason);
    if (error)
        *error = reason;
    return false;
}

} // namespace kv::tray
