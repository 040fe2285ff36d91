#include "tests/support/tempinstall.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTcpServer>

#include <unistd.h>

#include "common/devicekey.h"
#include "common/programfolder.h"
#include "tests/support/orphansegments.h"
#include "tests/support/sqlconnection.h"
#include "tests/support/testpaths.h"

namespace kv::test {

// Recursive, and includes hidden entries. It stops at the first failure, which leaves a partial
// copy. Copied files are made owner read-write, so read-only template files can later be changed
// and deleted.
bool copyTree(const QString &from, const QString &to)
{
    QDir source(from);
    if (!source.exists() || !QDir().mkpath(to))
        return false;
    const auto entries = source.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QFileInfo &entry : entries) {
        const QString target = QDir(to).filePath(entry.fileName());
        if (entry.isDir()) {
            if (!copyTree(entry.filePath(), target))
                return false;
        } else if (!QFile::copy(entry.filePath(), target)) {
            return false;
        } else {
            QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner);
        }
    }
    return true;
}

QString programPath(const QString &name)
{
    return QDir(kv::test::buildPath(QStringLiteral("bin"))).filePath(name);
}

bool placeProgram(const QString &from, const QString &to)
{
    // A hard link first, which shares the file rather than copying it. If linking fails, for
    // example across file systems, it copies the file and makes it owner read-write-execute.
    if (::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    return QFile::copy(from, to)
        && QFile::setPermissions(to, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TempInstall::TempInstall()
{
    if (!m_dir.isValid())
        return;
    // Valid only when the template copy and the tmp folder both succeeded.
    m_valid = copyTree(kv::test::templatePath(), m_dir.path()) && QDir(m_dir.path()).mkpath(QStringLiteral("tmp"));
}

TempInstall::~TempInstall()
{
    // Runs while the folder still exists, because m_dir removes it only after this body.
    if (m_dir.isValid())
        removeOrphanSegments(m_dir.path());
}

QString TempInstall::filePath(const QString &relative) const
{
    return QDir(m_dir.path()).filePath(relative);
}

QString TempInstall::addUser(qint64 userId, Journal journal)
{
    const QString folder = ProgramFolder::userFolder(userId);
    const QString database = ProgramFolder::userDatabase(userId);
    QDir(path()).mkpath(folder);
    // An existing database or settings file is kept, so calling this again for the same user does
    // not overwrite it.
    if (!QFile::exists(filePath(database))) {
        QFile::copy(filePath(ProgramFolder::templateDatabase()), filePath(database));
        QFile::setPermissions(filePath(database), QFile::ReadOwner | QFile::WriteOwner);
    }
    const QString settings = folder + QStringLiteral("/u_settings.ini");
    if (!QFile::exists(filePath(settings)))
        QFile::copy(filePath(ProgramFolder::userSettingsFile()), filePath(settings));
    // When WAL is asked for, the journal mode is switched and read back. Any answer but "wal"
    // returns an empty path and records nothing.
    if (journal == Journal::Wal
        && SqlConnection(filePath(database)).value(QStringLiteral("pragma journal_mode = wal")).toString()
            != QLatin1String("wal"))
        return QString();
    setSetting(QStringLiteral("about/dbPath"), database);
    m_databasePath = filePath(database);
    return m_databasePath;
}

void TempInstall::setSetting(const QString &key, const QVariant &value, const QString &file)
{
    QSettings settings(filePath(file), QSettings::IniFormat);
    // An invalid QVariant removes the key. sync() writes the file at once, so a program started
    // next reads the change.
    if (value.isValid())
        settings.setValue(key, value);
    else
        settings.remove(key);
    settings.sync();
}

QVariant TempInstall::setting(const QString &key, const QString &file) const
{
    QSettings settings(filePath(file), QSettings::IniFormat);
    return settings.value(key);
}

QString TempInstall::tempPath() const
{
    return filePath(QStringLiteral("tmp"));
}

QProcessEnvironment TempInstall::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), tempPath());
    return env;
}

bool TempInstall::startProgram(
    QProcess &process, const QString &program, QProcessEnvironment env, const QStringList &launcher) const
{
    // A non-empty env replaces the default whole, so callers build theirs from environment() to
    // keep TMPDIR.
    process.setProcessEnvironment(env.isEmpty() ? environment() : env);
    process.setWorkingDirectory(path());
    process.setStandardOutputFile(QProcess::nullDevice());
    // kv_sync, for example, writes its standard error to "kv_sync.err" in the folder.
    process.setStandardErrorFile(filePath(QFileInfo(program).fileName() + QStringLiteral(".err")));
    const QStringList command = launcher + QStringList { program };
    process.start(command.first(), command.mid(1));
    return process.waitForStarted(10000);
}

bool TempInstall::setDeviceKey(qint64 userId, const QString &key)
{
    QFile file(filePath(DeviceKey::pathForUser(userId)));
    // Owner-only permissions. The write must cover key.size() bytes, which equals the Latin-1 byte
    // count.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        && file.write(key.toLatin1()) == key.size();
}

quint16 freeSuitePort()
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        QTcpServer first;
        if (!first.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0))
            return 0;
        QTcpServer second;
        if (second.listen(QHostAddress(QStringLiteral("127.0.0.2")), first.serverPort()))
            return first.serverPort();
    }
    return 0;
}

} // namespace kv::test
