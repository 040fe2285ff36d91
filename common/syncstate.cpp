/*
 * Records why synchronisation stopped as a one-word file beside a user's database, and reads it
 * back. write replaces the whole file through QSaveFile's commit and makes it owner-only. read
 * maps the word back to a Cause and turns a missing, unreadable or unknown file into Cause::None.
 */
#include "common/syncstate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "common/programfolder.h"

namespace kv::SyncState {

namespace {

const char *wordOf(Cause cause)
{
    switch (cause) {
    case Cause::Credential:
        return "credential";
    case Cause::Identity:
        return "identity";
    case Cause::Name:
        return "name";
    case Cause::StorageFull:
        return "full";
    case Cause::None:
        break;
    }
    // Cause::None, and any value the switch does not name, is written as "ok", which read returns
    // as None.
    return "ok";
}

} // namespace

QString pathForDatabase(const QString &database)
{
    // "users/0000000001/scan.db3" gives fileName() inside "users/0000000001".
    return QFileInfo(database).dir().filePath(fileName());
}

QString pathForUser(qint64 userId)
{
    return ProgramFolder::userFolder(userId) + QLatin1Char('/') + fileName();
}

bool write(const QString &path, Cause cause)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(wordOf(cause));
    file.write("\n");
    return file.commit();
}

Cause read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Cause::None;
    // At most 64 bytes are read; trimming drops the newline that write adds, so "full\n" matches
    // "full".
    const QByteArray word = file.read(64).trimmed();
    if (word == wordOf(Cause::Credential))
        return Cause::Credential;
    if (word == wordOf(Cause::Identity))
        return Cause::Identity;
    if (word == wordOf(Cause::Name))
        return Cause::Name;
    if (word == wordOf(Cause::StorageFull))
        return Cause::StorageFull;
    return Cause::None;
}

} // namespace kv::SyncState
