#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <sys/types.h>

namespace kv {

enum class UnZipResult
{
    Done,
    CannotOpen, // the archive file cannot be opened or read
    Refused, // the archive breaks a rule of extraction; nothing was written
    Damaged, // the archive's structure or an entry's data is broken
    CannotWrite // the target folder or a file in it cannot be written
};

// One entry of an archive's central directory, with what the rules made of it.
struct ZipEntry
{
    QByteArray rawName; // as stored
    quint16 madeBy = 0; // "version made by": the host in the high byte
    quint16 flags = 0;
    quint16 method = 0;
    quint32 crc = 0;
    quint64 compressedSize = 0;
    quint64 size = 0;
    quint32 externalAttributes = 0;
    quint16 disk = 0; // the disk its local header is on
    // Where the reader finds the entry again in the central directory.
    quint64 directoryPosition = 0;
    quint64 number = 0;

    // Set by the rules: the relative, "/"-separated path, whether the entry is
    // a folder, and the mode bits to give it.
    QString path;
    bool folder = false;
    mode_t mode = 0;

    // The stored name as text for messages.
    QString displayName() const;
};

// Receives what the reader extracts, one entry at a time. prepare() sees every
// entry once all have passed the archive's own checks and before anything is
// written; a sink that refuses there leaves everything as it was. A file's data
// arrives in chunks between beginFile() and finishFile(); finishFile() is called
// only when its length and CRC-32 were found right, abandonFile() otherwise.
// On failure a method returns the kind and sets the reason (without the entry's
// name, which the reader adds).
class EntrySink
{
public:
    virtual ~EntrySink() = default;

    virtual UnZipResult prepare(const QVector<ZipEntry> &entries, QString *reason) = 0;
    virtual UnZipResult makeFolder(const ZipEntry &entry, QString *reason) = 0;
    virtual UnZipResult beginFile(const ZipEntry &entry, QString *reason) = 0;
    virtual UnZipResult writeData(const char *data, qint64 size, QString *reason) = 0;
    virtual UnZipResult finishFile(QString *reason) = 0;
    virtual void abandonFile() = 0;
};

} // namespace kv
