#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace kv::test {

// The whole file; empty when it cannot be read.
QByteArray readBytes(const QString &path);
// Writes the file whole, making its folder when missing; with a mode, the file
// gets exactly that mode.
bool writeBytes(const QString &path, const QByteArray &bytes);
bool writeBytes(const QString &path, const QByteArray &bytes, mode_t mode);
// The mode bits of a file (permissions, set-id and sticky bits); 0 when it is missing.
mode_t modeOf(const QString &path);

// Bytes whose every position can be told from its neighbours': a piece lost,
// repeated or out of order shows.
QByteArray countedBytes(int size, int seed);

} // namespace kv::test
