/*
 * Builds per-user paths under the users folder and absolute paths of sibling programs; ids are
 * zero-padded, so 42 gives users/0000000042.
 */
#include "common/programfolder.h"

#include <QCoreApplication>
#include <QDir>

namespace kv::ProgramFolder {

QString userFolder(qint64 userId)
{
    return usersFolder() + QLatin1Char('/') + QStringLiteral("%1").arg(userId, 10, 10, QLatin1Char('0'));
}

QString userDatabase(qint64 userId)
{
    return userFolder(userId) + QLatin1Char('/') + templateDatabase();
}

QString programPath(const QString &programName)
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(programName);
}

} // namespace kv::ProgramFolder
