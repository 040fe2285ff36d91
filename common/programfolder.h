#pragma once

#include <QString>

namespace kv {

// Names inside the program folder. Every program runs with the program folder as
// its working directory and addresses these relative to it.
namespace ProgramFolder {

inline QString configsFile()
{
    return QStringLiteral("configs.ini");
}
inline QString userSettingsFile()
{
    return QStringLiteral("u_settings.ini");
}
inline QString templateDatabase()
{
    return QStringLiteral("scan.db3");
}
inline QString usersFile()
{
    return QStringLiteral("users.xml");
}
inline QString usersFolder()
{
    return QStringLiteral("users");
}
// The stages each page's scan passes through, one line each: kv_scanner
// writes it, kv_tray's page log view reads it.
inline QString pageStageLog()
{
    return QStringLiteral("log.log");
}

// "users/" + the user id written as 10 digits with leading zeros.
QString userFolder(qint64 userId);
// The user's database, "users/<10 digits>/scan.db3".
QString userDatabase(qint64 userId);

// Absolute path of a sibling program: the folder of the running executable plus
// the program's file name.
QString programPath(const QString &programName);

} // namespace ProgramFolder

} // namespace kv
