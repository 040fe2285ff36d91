#pragma once

#include <QString>

namespace kv::patcher {

// Every file the patcher makes on its way (a copy before its rename, the
// template's upgraded copy, a backup being written, and SQLite's journals of
// those) carries this in its name. No other file does, so the next run can
// remove what a killed one left, and none is ever taken for a program file,
// a backup or a database.
inline QString temporarySuffix()
{
    return QStringLiteral(".kv-patching");
}

// The temporary name beside a file.
inline QString temporaryName(const QString &path)
{
    return path + temporarySuffix();
}

// Removes every temporary file below the folder; each one that stays is logged.
void removeLeftovers(const QString &folder);

// Writes what the system holds of the file or folder to disk; false on failure.
bool syncToDisk(const QString &path);

} // namespace kv::patcher
