#pragma once

#include <QByteArray>
#include <QString>

namespace kv::tray {

// Small files of the program folder and of a user's folder that only their owner
// may read ("users.xml", "pid.dat", a user's database, settings and "uid.dat").
// Each is written into a temporary file beside the target and renamed over it once
// complete, so a crash never leaves half a file; the result has mode 0600.
namespace PrivateFile {

// Replaces (or creates) `path` with `data`.
bool write(const QString &path, const QByteArray &data, QString *error = nullptr);

// Copies `source` onto `target`, replacing it. An empty or missing source is a
// failure: a copy must carry something.
bool copy(const QString &source, const QString &target, QString *error = nullptr);

// A 32-bit signed big-endian integer, as a QDataStream writes it.
QByteArray encodeId(int id);
// The id at the start of the file; 0 when it is missing, unreadable or shorter
// than 4 bytes.
int readId(const QString &path);

} // namespace PrivateFile

} // namespace kv::tray
