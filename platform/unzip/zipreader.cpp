/*
 * Bridges minizip to an ArchiveSource through callbacks over a shared Stream; every read and seek
 * moves the Stream's position, and its flags tell a source that cannot be read from a truncated
 * archive. open() lists the central directory into m_entries. extract() works in two passes:
 * checkEntry() applies the rules and opens each file's local header, then checkEntryPaths() and
 * the sink's prepare() judge all entries together, and only then does each entry reach the sink.
 * For a file, extractFile() begins it in the sink, opens the entry and streams it through
 * copyData(); the length check and minizip's CRC-32 check then decide between finishFile() and
 * abandonFile().
 */
#include "platform/unzip/zipreader.h"

#include <algorithm>
#include <utility>

#include <minizip/unzip.h>

#include "platform/unzip/entryrules.h"

namespace kv {

namespace {

// minizip's input functions over an ArchiveSource: a file, or bytes in memory.
// The "file name" minizip passes to open is the reader's stream.
voidpf ZCALLBACK openStream(voidpf, const void *stream, int mode)
{
    // Only reading is served; a request to write or create gets no stream, which minizip takes as
    // a failed open.
    if (mode & (ZLIB_FILEFUNC_MODE_WRITE | ZLIB_FILEFUNC_MODE_CREATE))
        return nullptr;
    auto *s = static_cast<ZipReader::Stream *>(const_cast<void *>(stream));
    // Each open starts at the front of the source.
    s->position = 0;
    return s;
}

uLong ZCALLBACK readStream(voidpf, voidpf stream, void *buffer, uLong size)
{
    auto *s = static_cast<ZipReader::Stream *>(stream);
    // The read is clamped to what remains: with 100 bytes left and 4096 asked, 100 bytes are read
    // and shortRead is set, so streamError() reports the shortfall.
    const qint64 length = std::min<qint64>(static_cast<qint64>(size), s->source->size() - s->position);
    // minizip's byte and number readers take a short read for success unless
    // the error function says otherwise, and then use a value never set.
    s->shortRead = length < static_cast<qint64>(size);
    if (length <= 0)
        return 0;
    // readFailed stays set until the next open(), which lets later messages tell an unreadable
    // source from broken data.
    if (!s->source->readAt(s->position, static_cast<char *>(buffer), length)) {
        s->readFailed = true;
        return 0;
    }
    s->position += length;
    return static_cast<uLong>(length);
}

uLong ZCALLBACK writeStream(voidpf, voidpf, const void *, uLong)
{
    return 0;
}

ZPOS64_T ZCALLBACK tellStream(voidpf, voidpf stream)
{
    return static_cast<ZPOS64_T>(static_cast<ZipReader::Stream *>(stream)->position);
}

long ZCALLBACK seekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    auto *s = static_cast<ZipReader::Stream *>(stream);
    const qint64 size = s->source->size();
    // The offset is checked while still unsigned, before the cast to qint64 could turn a huge
    // value negative.
    if (offset > static_cast<ZPOS64_T>(size))
        return -1;
    const qint64 distance = static_cast<qint64>(offset);
    qint64 target = 0;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        target = distance;
        break;
    case ZLIB_FILEFUNC_SEEK_CUR:
        target = s->position + distance;
        break;
    case ZLIB_FILEFUNC_SEEK_END:
        // From the end, only an offset of 0 passes the range check below, since any positive
        // distance lands past the size.
        target = size + distance;
        break;
    default:
        return -1;
    }
    // Seeking exactly to the end is allowed; seeking beyond it is not.
    if (target < 0 || target > size)
        return -1;
    s->position = target;
    return 0;
}

int ZCALLBACK closeStream(voidpf, voidpf)
{
    // The stream belongs to the reader, so closing it does nothing.
    return 0;
}

int ZCALLBACK streamError(voidpf, voidpf stream)
{
    const auto *s = static_cast<ZipReader::Stream *>(stream);
    // A nonzero result makes minizip treat a failed or short read as an error.
    return s->readFailed || s->shortRead ? 1 : 0;
}

QString readError(int status)
{
    // UNZ_ERRNO means the source failed; any other status is reported as broken compressed data.
    return status == UNZ_ERRNO ? QStringLiteral("the data cannot be read")
                               : QStringLiteral("the compressed data is broken");
}

} // namespace

QString ZipEntry::displayName() const
{
    QString text = QString::fromUtf8(rawName.constData(), rawName.size());
    // A zero byte in a stored name is shown as a visible "\0" in messages.
    text.replace(QChar(0), QStringLiteral("\\0"));
    return text;
}

ZipReader::ZipReader(std::unique_ptr<ArchiveSource> source)
    : m_source(std::move(source))
{
    // The stream points at the source that m_source owns, so it stays valid for as long as the
    // reader lives.
    m_stream.source = m_source.get();
}

ZipReader::~ZipReader()
{
    close();
}

void ZipReader::close()
{
    if (m_archive)
        unzClose(m_archive);
    m_archive = nullptr;
}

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
    // Reopening resets everything, including flags that an earlier archive left set.
    close();
    m_entries.clear();
    m_error.clear();
    m_stream.readFailed = false;
    m_stream.shortRead = false;

    zlib_filefunc64_def functions {};
    functions.zopen64_file = &openStream;
    functions.zread_file = &readStream;
    functions.zwrite_file = &writeStream;
    functions.ztell64_file = &tellStream;
    functions.zseek64_file = &seekStream;
    functions.zclose_file = &closeStream;
    functions.zerror_file = &streamError;
    // minizip finds the end record, allows for bytes in front of the archive
    // and refuses an archive that spans several disks.
    m_archive = unzOpen2_64(&m_stream, &functions);
    if (!m_archive) {
        if (m_stream.readFailed)
            return fail(UnZipResult::CannotOpen, QStringLiteral("the archive cannot be read"));
        return fail(UnZipResult::Damaged, QStringLiteral("the file is not a ZIP archive, or it spans several disks"));
    }

    unz_global_info64 global {};
    if (unzGetGlobalInfo64(m_archive, &global) != UNZ_OK)
        return fail(UnZipResult::Damaged, QStringLiteral("the central directory is damaged"));
    QVector<ZipEntry> entries;
    // The buffer is allocated once at the largest possible name size, so no name is cut short, and
    // it is reused for every entry.
    QByteArray name(0x10000, Qt::Uninitialized); // a stored name has at most 0xffff bytes
    // An empty archive skips the loop and counts as fully read.
    int status = global.number_entry == 0 ? UNZ_END_OF_LIST_OF_FILE : unzGoToFirstFile(m_archive);
    while (status == UNZ_OK) {
        unz_file_info64 info {};
        unz64_file_pos position {};
        // A failure here leaves status at UNZ_OK, which the test after the loop reports as damage.
        if (unzGetCurrentFileInfo64(m_archive, &info, name.data(), name.size(), nullptr, 0, nullptr, 0) != UNZ_OK
            || unzGetFilePos64(m_archive, &position) != UNZ_OK)
            break;
        ZipEntry entry;
        // The stored length, not the text up to a zero byte.
        entry.rawName = QByteArray(name.constData(), static_cast<int>(std::min<uLong>(info.size_filename, 0xffff)));
        entry.madeBy = static_cast<quint16>(info.version);
        entry.flags = static_cast<quint16>(info.flag);
        entry.method = static_cast<quint16>(info.compression_method);
        entry.crc = static_cast<quint32>(info.crc);
        entry.compressedSize = info.compressed_size;
        entry.size = info.uncompressed_size;
        entry.externalAttributes = static_cast<quint32>(info.external_fa);
        entry.disk = static_cast<quint16>(info.disk_num_start);
        // The directory position lets openEntry() return to this entry later without walking the
        // list again.
        entry.directoryPosition = position.pos_in_zip_directory;
        entry.number = position.num_of_file;
        entries.append(entry);
        status = unzGoToNextFile(m_archive);
    }
    // Example: a failure while reading the third entry leaves two entries in the list, so the
    // message names entry 3.
    if (status != UNZ_END_OF_LIST_OF_FILE) {
        close();
        if (m_stream.readFailed)
            return fail(UnZipResult::CannotOpen, QStringLiteral("the archive cannot be read"));
        return fail(UnZipResult::Damaged,
            QStringLiteral("the central directory is damaged at entry %1").arg(entries.size() + 1));
    }
    // Entries are kept only when the whole directory was read.
    m_entries = std::move(entries);
    return UnZipResult::Done;
}

UnZipResult ZipReader::openEntry(const ZipEntry &entry, QString *reason)
{
    unz64_file_pos position {};
    position.pos_in_zip_directory = entry.directoryPosition;
    position.num_of_file = entry.number;
    // Each file entry is reached twice, once in the check pass and once during extraction, so it
    // is found again by its position and not by its order.
    if (unzGoToFilePos64(m_archive, &position) != UNZ_OK) {
        *reason = QStringLiteral("the entry cannot be found again in the central directory");
        return UnZipResult::Damaged;
    }
    if (unzOpenCurrentFile(m_archive) != UNZ_OK) {
        *reason = m_stream.readFailed ? QStringLiteral("the data cannot be read")
                                      : QStringLiteral("the entry's local header is missing or differs from the "
                                                       "central directory");
        return UnZipResult::Damaged;
    }
    return UnZipResult::Done;
}

UnZipResult ZipReader::checkEntry(ZipEntry &entry)
{
    QString reason;
    if (!applyEntryRules(entry, &reason))
        return failEntry(UnZipResult::Refused, entry, reason);
    // An entry whose local header lies on any disk other than the first refuses the whole archive.
    if (entry.disk != 0)
        return failEntry(UnZipResult::Refused, entry, QStringLiteral("the archive spans several disks"));
    // Folders have no data, so their local header is not opened.
    if (entry.folder)
        return UnZipResult::Done;
    // minizip would read the shorter of the two and call the entry whole.
    if (entry.method == 0 && entry.compressedSize != entry.size)
        return failEntry(UnZipResult::Damaged, entry, QStringLiteral("the stored entry's two sizes differ"));
    const UnZipResult opened = openEntry(entry, &reason);
    if (opened != UnZipResult::Done)
        return failEntry(opened, entry, reason);
    unzCloseCurrentFile(m_archive); // nothing read yet: no CRC-32 to compare
    return UnZipResult::Done;
}

UnZipResult ZipReader::extract(EntrySink &sink)
{
    if (!m_archive)
        return fail(UnZipResult::CannotOpen, QStringLiteral("no archive is open"));
    m_error.clear();

    // First pass: every entry is checked before anything is written.
    QVector<ZipEntry> entries = m_entries;
    // The checks run on a copy because checkEntry() fills in path, folder and mode, while
    // m_entries keeps what the directory held. The first refused or damaged entry ends the call
    // before the sink is touched.
    for (ZipEntry &entry : entries) {
        const UnZipResult checked = checkEntry(entry);
        if (checked != UnZipResult::Done)
            return checked;
    }
    int index = 0;
    QString reason;
    // This relies on the paths set by the rules, so it has to come after the loop.
    if (!checkEntryPaths(entries, &index, &reason))
        return failEntry(UnZipResult::Refused, entries.at(index), reason);
    // prepare() sees the complete, checked list, and a refusal there still comes before any write.
    const UnZipResult prepared = sink.prepare(entries, &reason);
    if (prepared != UnZipResult::Done)
        return fail(prepared, reason);

    for (const ZipEntry &entry : entries) {
        const UnZipResult result = entry.folder ? sink.makeFolder(entry, &reason) : extractFile(entry, sink);
        // The entry's name is added here for folders; extractFile() has already added it for
        // files, so a file's result passes through unchanged.
        if (result != UnZipResult::Done)
            return entry.folder ? failEntry(result, entry, reason) : result;
    }
    return UnZipResult::Done;
}

UnZipResult ZipReader::extractFile(const ZipEntry &entry, EntrySink &sink)
{
    QString reason;
    // From here on, each path ends in finishFile() or abandonFile(), except when beginFile()
    // itself fails.
    UnZipResult result = sink.beginFile(entry, &reason);
    if (result == UnZipResult::Done)
        result = openEntry(entry, &reason);
    else
        return failEntry(result, entry, reason);
    if (result == UnZipResult::Done) {
        result = copyData(entry, sink, &reason);
        // minizip compares the CRC-32 only once the declared size was read.
        const int closed = unzCloseCurrentFile(m_archive);
        if (result == UnZipResult::Done && closed != UNZ_OK) {
            result = UnZipResult::Damaged;
            reason = closed == UNZ_CRCERROR ? QStringLiteral("the CRC-32 differs") : readError(closed);
        }
    }
    // Only a file whose length and CRC-32 were found right is renamed into place; any failure
    // drops the temporary.
    if (result == UnZipResult::Done)
        result = sink.finishFile(&reason);
    else
        sink.abandonFile();
    return result == UnZipResult::Done ? result : failEntry(result, entry, reason);
}

UnZipResult ZipReader::copyData(const ZipEntry &entry, EntrySink &sink, QString *reason)
{
    // A single buffer of chunkSize bytes is reused, so memory stays fixed however large the entry
    // is.
    QByteArray chunk(static_cast<int>(chunkSize), Qt::Uninitialized);
    quint64 written = 0;
    for (;;) {
        // A negative status is an error, and 0 marks the end of the data.
        const int n = unzReadCurrentFile(m_archive, chunk.data(), static_cast<unsigned>(chunk.size()));
        if (n < 0) {
            *reason = m_stream.readFailed ? readError(UNZ_ERRNO) : readError(n);
            return UnZipResult::Damaged;
        }
        if (n == 0)
            break;
        // minizip stops at the declared size; this only guards the count.
        if (static_cast<quint64>(n) > entry.size - written) {
            *reason = QStringLiteral("the data is longer than its declared size");
            return UnZipResult::Damaged;
        }
        // The subtraction in the check above cannot underflow, because written never exceeds
        // entry.size; with size 100, 60 written and n = 50, the chunk is refused since 50 > 40.
        written += static_cast<quint64>(n);
        // The sink's own kind is passed on, so a full disk stays CannotWrite rather than Damaged.
        const UnZipResult result = sink.writeData(chunk.constData(), n, reason);
        if (result != UnZipResult::Done)
            return result;
    }
    // Data that ends early (a stored entry, or a deflated one whose sizes
    // follow it) is returned by minizip without an error.
    if (written != entry.size) {
        *reason = QStringLiteral("the data is shorter than its declared size");
        return UnZipResult::Damaged;
    }
    return UnZipResult::Done;
}

} // namespace kv
