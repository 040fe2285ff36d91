#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

namespace kv {

// Random access to the bytes of an archive: a file, or a buffer in memory.
class ArchiveSource
{
public:
    virtual ~ArchiveSource() = default;

    virtual qint64 size() const = 0;
    // Reads exactly `length` bytes at `position`; false when they are not all
    // there or cannot be read.
    virtual bool readAt(qint64 position, char *data, qint64 length) = 0;
};

class FileSource : public ArchiveSource
{
public:
    explicit FileSource(const QString &fileName);

    // False with a reason when the file cannot be opened for reading.
    bool open(QString *reason);
    qint64 size() const override;
    bool readAt(qint64 position, char *data, qint64 length) override;

private:
    QFile m_file;
};

// Reads an archive held in memory; nothing touches the file system.
class MemorySource : public ArchiveSource
{
public:
    explicit MemorySource(QByteArray bytes);

    qint64 size() const override { return m_bytes.size(); }
    bool readAt(qint64 position, char *data, qint64 length) override;

private:
    QByteArray m_bytes;
};

} // namespace kv
