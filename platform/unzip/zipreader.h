#pragma once

#include <memory>

#include <QString>
#include <QVector>

#include "platform/unzip/zipentry.h"
#include "platform/unzip/zipsource.h"

namespace kv {

// Reads a ZIP archive: the central directory, then each entry's data in chunks
// of a fixed size, so that no entry is ever held whole in memory. Bytes put in
// front of an archive without correcting its offsets (a browser-extension
// package) are allowed for. Stored and deflated entries are read; the length
// and CRC-32 of each are checked against the central directory.
class ZipReader
{
public:
    static constexpr qint64 chunkSize = 64 * 1024;

    explicit ZipReader(std::unique_ptr<ArchiveSource> source);

    // Reads the central directory.
    UnZipResult open();
    const QVector<ZipEntry> &entries() const { return m_entries; }

    // First checks every entry (names, types, methods, the local headers) and
    // lets the sink check them all; only then hands each entry to the sink in
    // the archive's order. Stops at the first failure.
    UnZipResult extract(EntrySink &sink);

    // The entry and the reason of the last failure.
    QString errorString() const { return m_error; }

private:
    UnZipResult fail(UnZipResult result, const QString &reason);
    UnZipResult failEntry(UnZipResult result, const ZipEntry &entry, const QString &reason);
    UnZipResult readLocalHeader(ZipEntry &entry);
    UnZipResult extractFile(const ZipEntry &entry, EntrySink &sink);
    UnZipResult copyStored(const ZipEntry &entry, EntrySink &sink, quint32 *crc, QString *reason);
    UnZipResult inflateData(const ZipEntry &entry, EntrySink &sink, quint32 *crc, QString *reason);

    std::unique_ptr<ArchiveSource> m_source;
    QVector<ZipEntry> m_entries;
    qint64 m_centralStart = 0;
    bool m_open = false;
    QString m_error;
};

} // namespace kv
