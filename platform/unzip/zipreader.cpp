#include "platform/unzip/zipreader.h"

#include <algorithm>
#include <utility>

#include <zlib.h>

#include "platform/unzip/entryrules.h"

namespace kv {

namespace {

constexpr quint32 endSignature = 0x06054b50;
constexpr quint32 zip64LocatorSignature = 0x07064b50;
constexpr quint32 centralSignature = 0x02014b50;
constexpr quint32 localSignature = 0x04034b50;
constexpr qint64 endRecordSize = 22;
constexpr qint64 zip64LocatorSize = 20;
constexpr qint64 centralHeaderSize = 46;
constexpr qint64 localHeaderSize = 30;
constexpr qint64 maxCommentSize = 0xffff;

quint16 le16(const char *p)
{
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    return static_cast<quint16>(b[0] | (b[1] << 8));
}

quint32 le32(const char *p)
{
    const auto *b = reinterpret_cast<const unsigned char *>(p);
    return static_cast<quint32>(b[0]) | (static_cast<quint32>(b[1]) << 8) | (static_cast<quint32>(b[2]) << 16)
        | (static_cast<quint32>(b[3]) << 24);
}

// Counts what an entry yields, keeps its CRC-32 and passes it to the sink;
// more than the declared size is damage.
class DataCounter
{
public:
    DataCounter(const ZipEntry &entry, EntrySink &sink)
        : m_entry(entry)
        , m_sink(sink)
    { }

    UnZipResult take(const char *data, qint64 size, QString *reason)
    {
        if (size > static_cast<qint64>(m_entry.size - m_written)) {
            *reason = QStringLiteral("the data is longer than its declared size");
            return UnZipResult::Damaged;
        }
        m_crc = static_cast<quint32>(crc32(m_crc, reinterpret_cast<const Bytef *>(data), static_cast<uInt>(size)));
        m_written += static_cast<quint64>(size);
        return m_sink.writeData(data, size, reason);
    }

    quint64 written() const { return m_written; }
    quint32 crc() const { return m_crc; }

private:
    const ZipEntry &m_entry;
    EntrySink &m_sink;
    quint64 m_written = 0;
    quint32 m_crc = static_cast<quint32>(crc32(0, nullptr, 0));
};

} // namespace

QString ZipEntry::displayName() const
{
    QString text = QString::fromUtf8(rawName.constData(), rawName.size());
    text.replace(QChar(0), QStringLiteral("\\0"));
    return text;
}

ZipReader::ZipReader(std::unique_ptr<ArchiveSource> source)
    : m_source(std::move(source))
{ }

UnZipResult ZipReader::fail(UnZipResult result, const QString &reason)
{
    m_error = reason;
    return result;
}

UnZipResult ZipReader::failEntry(UnZipResult result, const ZipEntry &entry, const QString &reason)
{
    return fail(result, QStringLiteral("\"%1\": %2").arg(entry.displayName(), reason));
}

UnZipResult ZipReader::open()
{
    m_open = false;
    m_entries.clear();
    m_error.clear();

    // The end record is the last thing in the archive, followed only by the
    // archive's comment.
    const qint64 size = m_source->size();
    const qint64 tailSize = std::min(size, endRecordSize + maxCommentSize);
    if (tailSize < endRecordSize)
        return fail(UnZipResult::Damaged, QStringLiteral("the file is not a ZIP archive"));
    const qint64 tailStart = size - tailSize;
    QByteArray tail(static_cast<int>(tailSize), Qt::Uninitialized);
    if (!m_source->readAt(tailStart, tail.data(), tailSize))
        return fail(UnZipResult::CannotOpen, QStringLiteral("the archive cannot be read"));
    qint64 end = -1;
    for (qint64 p = tailSize - endRecordSize; p >= 0; --p) {
        const char *record = tail.constData() + p;
        if (le32(record) == endSignature && tailStart + p + endRecordSize + le16(record + 20) <= size) {
            end = p;
            break;
        }
    }
    if (end < 0)
        return fail(UnZipResult::Damaged, QStringLiteral("the file is not a ZIP archive"));

    const char *record = tail.constData() + end;
    const qint64 endPosition = tailStart + end;
    const quint16 disk = le16(record + 4);
    const quint16 centralDisk = le16(record + 6);
    const quint16 entriesHere = le16(record + 8);
    const quint16 entryCount = le16(record + 10);
    const qint64 directorySize = le32(record + 12);
    const qint64 centralOffset = le32(record + 16);
    if (disk != 0 || centralDisk != 0 || entriesHere != entryCount)
        return fail(UnZipResult::Refused, QStringLiteral("the archive spans several disks"));
    char locator[zip64LocatorSize];
    if (endPosition >= zip64LocatorSize && m_source->readAt(endPosition - zip64LocatorSize, locator, zip64LocatorSize)
        && le32(locator) == zip64LocatorSignature)
        return fail(UnZipResult::Refused, QStringLiteral("ZIP64 archives are not supported"));

    // Bytes put in front of the archive shift every offset it records.
    m_centralStart = endPosition - directorySize;
    const qint64 shift = m_centralStart - centralOffset;
    if (m_centralStart < 0 || shift < 0)
        return fail(UnZipResult::Damaged, QStringLiteral("the central directory lies outside the archive"));

    qint64 position = m_centralStart;
    QVector<ZipEntry> entries;
    entries.reserve(entryCount);
    for (int i = 0; i < entryCount; ++i) {
        char header[centralHeaderSize];
        if (endPosition - position < centralHeaderSize || !m_source->readAt(position, header, centralHeaderSize)
            || le32(header) != centralSignature)
            return fail(
                UnZipResult::Damaged, QStringLiteral("the central directory is damaged at entry %1").arg(i + 1));
        const qint64 nameSize = le16(header + 28);
        const qint64 recordSize = centralHeaderSize + nameSize + le16(header + 30) + le16(header + 32);
        if (endPosition - position < recordSize)
            return fail(
                UnZipResult::Damaged, QStringLiteral("the central directory is damaged at entry %1").arg(i + 1));
        ZipEntry entry;
        entry.rawName.resize(static_cast<int>(nameSize));
        if (!m_source->readAt(position + centralHeaderSize, entry.rawName.data(), nameSize))
            return fail(
                UnZipResult::Damaged, QStringLiteral("the central directory is damaged at entry %1").arg(i + 1));
        entry.madeBy = le16(header + 4);
        entry.flags = le16(header + 8);
        entry.method = le16(header + 10);
        entry.crc = le32(header + 16);
        entry.compressedSize = le32(header + 20);
        entry.size = le32(header + 24);
        entry.externalAttributes = le32(header + 38);
        const quint32 localOffset = le32(header + 42);
        if (le16(header + 34) != 0)
            return failEntry(UnZipResult::Refused, entry, QStringLiteral("the archive spans several disks"));
        if (entry.compressedSize == 0xffffffff || entry.size == 0xffffffff || localOffset == 0xffffffff)
            return failEntry(UnZipResult::Refused, entry, QStringLiteral("ZIP64 entries are not supported"));
        entry.localHeaderOffset = shift + localOffset;
        entries.append(entry);
        position += recordSize;
    }
    m_entries = std::move(entries);
    m_open = true;
    return UnZipResult::Done;
}

UnZipResult ZipReader::readLocalHeader(ZipEntry &entry)
{
    char header[localHeaderSize];
    if (entry.localHeaderOffset > m_centralStart - localHeaderSize
        || !m_source->readAt(entry.localHeaderOffset, header, localHeaderSize) || le32(header) != localSignature)
        return failEntry(UnZipResult::Damaged, entry, QStringLiteral("the entry's local header is missing"));
    if (le16(header + 8) != entry.method || le16(header + 26) != entry.rawName.size())
        return failEntry(
            UnZipResult::Damaged, entry, QStringLiteral("the entry's local header differs from the central directory"));
    entry.dataOffset = entry.localHeaderOffset + localHeaderSize + le16(header + 26) + le16(header + 28);
    if (entry.dataOffset > m_centralStart
        || entry.compressedSize > static_cast<quint64>(m_centralStart - entry.dataOffset))
        return failEntry(UnZipResult::Damaged, entry, QStringLiteral("the entry's data runs past its end"));
    if (!entry.folder && entry.method == 0 && entry.compressedSize != entry.size)
        return failEntry(UnZipResult::Damaged, entry, QStringLiteral("the stored entry's two sizes differ"));
    return UnZipResult::Done;
}

UnZipResult ZipReader::extract(EntrySink &sink)
{
    if (!m_open)
        return fail(UnZipResult::CannotOpen, QStringLiteral("no archive is open"));
    m_error.clear();

    // First pass: every entry is checked before anything is written.
    QVector<ZipEntry> entries = m_entries;
    for (ZipEntry &entry : entries) {
        QString reason;
        if (!applyEntryRules(entry, &reason))
            return failEntry(UnZipResult::Refused, entry, reason);
        const UnZipResult read = readLocalHeader(entry);
        if (read != UnZipResult::Done)
            return read;
    }
    int index = 0;
    QString reason;
    if (!checkEntryPaths(entries, &index, &reason))
        return failEntry(UnZipResult::Refused, entries.at(index), reason);
    const UnZipResult prepared = sink.prepare(entries, &reason);
    if (prepared != UnZipResult::Done)
        return fail(prepared, reason);

    for (const ZipEntry &entry : entries) {
        const UnZipResult result = entry.folder ? sink.makeFolder(entry, &reason) : extractFile(entry, sink);
        if (result != UnZipResult::Done)
            return entry.folder ? failEntry(result, entry, reason) : result;
    }
    return UnZipResult::Done;
}

UnZipResult ZipReader::extractFile(const ZipEntry &entry, EntrySink &sink)
{
    QString reason;
    UnZipResult result = sink.beginFile(entry, &reason);
    if (result != UnZipResult::Done)
        return failEntry(result, entry, reason);
    quint32 crc = 0;
    result = entry.method == 0 ? copyStored(entry, sink, &crc, &reason) : inflateData(entry, sink, &crc, &reason);
    if (result == UnZipResult::Done && crc != entry.crc) {
        result = UnZipResult::Damaged;
        reason = QStringLiteral("the CRC-32 differs");
    }
    if (result == UnZipResult::Done)
        result = sink.finishFile(&reason);
    else
        sink.abandonFile();
    return result == UnZipResult::Done ? result : failEntry(result, entry, reason);
}

UnZipResult ZipReader::copyStored(const ZipEntry &entry, EntrySink &sink, quint32 *crc, QString *reason)
{
    DataCounter counter(entry, sink);
    QByteArray chunk(static_cast<int>(chunkSize), Qt::Uninitialized);
    qint64 position = entry.dataOffset;
    qint64 left = static_cast<qint64>(entry.compressedSize);
    while (left > 0) {
        const qint64 n = std::min(left, chunkSize);
        if (!m_source->readAt(position, chunk.data(), n)) {
            *reason = QStringLiteral("the data cannot be read");
            return UnZipResult::Damaged;
        }
        const UnZipResult result = counter.take(chunk.constData(), n, reason);
        if (result != UnZipResult::Done)
            return result;
        position += n;
        left -= n;
    }
    *crc = counter.crc();
    return UnZipResult::Done;
}

UnZipResult ZipReader::inflateData(const ZipEntry &entry, EntrySink &sink, quint32 *crc, QString *reason)
{
    DataCounter counter(entry, sink);
    if (entry.compressedSize == 0 && entry.size == 0) { // an empty file some writers store so
        *crc = counter.crc();
        return UnZipResult::Done;
    }
    z_stream stream {};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
        *reason = QStringLiteral("the decompressor cannot start");
        return UnZipResult::CannotWrite;
    }
    QByteArray in(static_cast<int>(chunkSize), Qt::Uninitialized);
    QByteArray out(static_cast<int>(chunkSize), Qt::Uninitialized);
    qint64 position = entry.dataOffset;
    qint64 left = static_cast<qint64>(entry.compressedSize);
    UnZipResult result = UnZipResult::Done;
    for (;;) {
        if (stream.avail_in == 0 && left > 0) {
            const qint64 n = std::min(left, chunkSize);
            if (!m_source->readAt(position, in.data(), n)) {
                *reason = QStringLiteral("the data cannot be read");
                result = UnZipResult::Damaged;
                break;
            }
            stream.next_in = reinterpret_cast<Bytef *>(in.data());
            stream.avail_in = static_cast<uInt>(n);
            position += n;
            left -= n;
        }
        stream.next_out = reinterpret_cast<Bytef *>(out.data());
        stream.avail_out = static_cast<uInt>(chunkSize);
        const int status = inflate(&stream, Z_NO_FLUSH);
        const qint64 produced = chunkSize - stream.avail_out;
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            *reason = QStringLiteral("the compressed data is broken");
            result = UnZipResult::Damaged;
            break;
        }
        if (produced > 0) {
            result = counter.take(out.constData(), produced, reason);
            if (result != UnZipResult::Done)
                break;
        }
        if (status == Z_STREAM_END)
            break;
        if (produced == 0 && stream.avail_in == 0 && left == 0) {
            *reason = QStringLiteral("the compressed data ends early");
            result = UnZipResult::Damaged;
            break;
        }
    }
    inflateEnd(&stream);
    if (result != UnZipResult::Done)
        return result;
    if (counter.written() != entry.size) {
        *reason = QStringLiteral("the data is shorter than its declared size");
        return UnZipResult::Damaged;
    }
    *crc = counter.crc();
    return UnZipResult::Done;
}

} // namespace kv
