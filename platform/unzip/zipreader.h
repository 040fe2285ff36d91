#pragma once

#include <memory>

#include <QString>
#include <QVector>

#include "platform/unzip/zipentry.h"
#include "platform/unzip/zipsource.h"

namespace kv {

// Reads a ZIP archive through minizip: the central directory, then each
// entry's data in chunks of a fixed size, so that no entry is ever held whole
// in memory. Bytes put in front of an archive without correcting its offsets
// (a browser-extension package) are allowed for. Stored and deflated entries
// are read; the length and CRC-32 of each are checked against the central
// directory.
class ZipReader
{
public:
    static constexpr qint64 chunkSize = 64 * 1024;

    explicit ZipReader(std::unique_ptr<ArchiveSource> source);
    ~ZipReader();
    ZipReader(const ZipReader &) = delete;
    ZipReader &operator=(const ZipReader &) = delete;

    // Reads the central directory.
    UnZipResult open();
    const QVector<ZipEntry> &entries() const { return m_entries; }

    // First checks every entry (names, types, methods, the local headers) and
    // lets the sink check them all; only then hands each entry to the sink in
    // the archive's order. Stops at the first failure.
    UnZipResult extract(EntrySink &sink);

    // The entry and the reason of the last failure.
    QString errorString() const { return m_error; }

    // What minizip's input functions read from: the source and where they stand.
    struct Stream
    {
        ArchiveSource *source = nullptr;
        qint64 position = 0;
        bool readFailed = false; // the source could not be read
        bool shortRead = false; // the last read ran past the end
    };

private:
    void close();
    UnZipResult fail(UnZipResult result, const QString &reason);
    UnZipResult failEntry(UnZipResult result, const ZipEntry &entry, const QString &reason);
    // Makes `entry` minizip's current entry and opens its data (which reads
    // and checks its local header).
    UnZipResult openEntry(const ZipEntry &entry, QString *reason);
    UnZipResult checkEntry(ZipEntry &entry);
    UnZipResult extractFile(const ZipEntry &entry, EntrySink &sink);
    UnZipResult copyData(const ZipEntry &entry, EntrySink &sink, QString *reason);

    std::unique_ptr<ArchiveSource> m_source;
    Stream m_stream;
    void *m_archive = nullptr; // minizip's handle
    QVector<ZipEntry> m_entries;
    QString m_error;
};

} // namespace kv
