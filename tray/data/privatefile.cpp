/*
 * Writes small files so that a reader finds either the old content or the complete new one. Each
 * goes through a QSaveFile, which is closed to everyone but the owner before its first byte and
 * renamed over the target only on commit. write() and copy() share these opening and committing
 * steps, while encodeId() and readId() store and read back one 32-bit id.
 */
#include "tray/data/privatefile.h"

#include <QDataStream>
#include <QFile>
#include <QSaveFile>

namespace kv::tray::PrivateFile {

namespace {

constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// Opens the temporary file of `target` and closes it to everyone but the owner
// before anything is written into it.
bool openPrivate(QSaveFile &file, QString *error)
{
    if (!file.open(QIODevice::WriteOnly)) {
        setError(error, QStringLiteral("Can't write %1: %2").arg(file.fileName(), file.errorString()));
        return false;
    }
    // Permissions are set before anything is written, so the content is never open to others; on
    // failure cancelWriting() discards the temporary file and the target stays as it was.
    if (!file.setPermissions(ownerOnly)) {
        setError(error, QStringLiteral("Can't protect %1: %2").arg(file.fileName(), file.errorString()));
        file.cancelWriting();
        return false;
    }
    return true;
}

bool commit(QSaveFile &file, QString *error)
{
    if (file.commit())
        return true;
    setError(error, QStringLiteral("Can't write %1: %2").arg(file.fileName(), file.errorString()));
    return false;
}

} // namespace

bool write(const QString &path, const QByteArray &data, QString *error)
{
    QSaveFile file(path);
    if (!openPrivate(file, error))
        return false;
    // A short write cancels the save, so commit never renames a partial file over the target.
    if (file.write(data) != data.size()) {
        setError(error, QStringLiteral("Can't write %1: %2").arg(path, file.errorString()));
        file.cancelWriting();
        return false;
    }
    return commit(file, error);
}

bool copy(const QString &source, const QString &target, QString *error)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("Can't read %1: %2").arg(source, in.errorString()));
        return false;
    }
    if (in.size() == 0) {
        setError(error, QStringLiteral("%1 is empty").arg(source));
        return false;
    }
    QSaveFile out(target);
    if (!openPrivate(out, error))
        return false;
    qint64 copied = 0;
    QByteArray chunk;
    // read() returns an empty array both at the end and on a read error, so the loop alone cannot
    // tell them apart; the size check after it does. A 150 KiB source goes through in chunks of
    // 64, 64 and 22 KiB.
    while (!(chunk = in.read(64 * 1024)).isEmpty()) {
        if (out.write(chunk) != chunk.size()) {
            setError(error, QStringLiteral("Can't write %1: %2").arg(target, out.errorString()));
            out.cancelWriting();
            return false;
        }
        copied += chunk.size();
    }
    if (copied != in.size()) {
        setError(error, QStringLiteral("Can't read %1: %2").arg(source, in.errorString()));
        out.cancelWriting();
        return false;
    }
    return commit(out, error);
}

QByteArray encodeId(int id)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    // The fixed stream version keeps writer and reader on one byte layout: id 1 becomes the four
    // bytes 00 00 00 01.
    stream.setVersion(QDataStream::Qt_4_8);
    stream << qint32(id);
    return bytes;
}

int readId(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    QDataStream stream(&file);
    stream.setVersion(QDataStream::Qt_4_8);
    qint32 id = 0;
    stream >> id;
    // Fewer than 4 bytes leave the stream past its end rather than Ok, so a truncated file reads
    // as 0, like a missing one.
    return stream.status() == QDataStream::Ok ? id : 0;
}

} // namespace kv::tray::PrivateFile
