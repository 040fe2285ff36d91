/*
 * Test file helpers: whole-file reads and writes, modes set with chmod and read with stat, and
 * patterned test bytes.
 */
#include "tests/support/filebytes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace kv::test {

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    // A folder that cannot be made shows up as a failed open below.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

bool writeBytes(const QString &path, const QByteArray &bytes, mode_t mode)
{
    return writeBytes(path, bytes) && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

mode_t modeOf(const QString &path)
{
    struct stat status;
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

QByteArray countedBytes(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    // Byte i is (7i + seed) mod 251, so seed 1 gives 1, 8, 15; the pattern repeats only every 251
    // bytes.
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + seed) % 251);
    return bytes;
}

} // namespace kv::test
