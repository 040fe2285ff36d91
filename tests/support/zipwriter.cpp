/*
 * Builds zip archives in memory, including ones a plain writer refuses: any method number, names
 * with zero bytes, forced CRC and size values, Unix modes, links and a prefix in front. archive()
 * has minizip write the entries into a Buffer through the callbacks below, then patches the
 * finished bytes by walking the central directory in the order add() queued the entries.
 */
#include "tests/support/zipwriter.h"

#include <algorithm>
#include <cstring>

#include <QFile>

#include <minizip/zip.h>

namespace kv::test {

namespace {

void put16(QByteArray &out, quint32 value)
{
    out.append(static_cast<char>(value & 0xff));
    out.append(static_cast<char>((value >> 8) & 0xff));
}

void put32(QByteArray &out, quint32 value)
{
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

quint32 get16(const QByteArray &in, int at)
{
    return static_cast<quint8>(in.at(at)) | (static_cast<quint32>(static_cast<quint8>(in.at(at + 1))) << 8);
}

quint32 get32(const QByteArray &in, int at)
{
    return get16(in, at) | (get16(in, at + 2) << 16);
}

void set16(QByteArray &out, int at, quint32 value)
{
    char *field = out.data() + at;
    field[0] = static_cast<char>(value & 0xff);
    field[1] = static_cast<char>((value >> 8) & 0xff);
}

// Negative window bits make zlib write raw deflate data with no zlib header or checksum, which is
// the form a zip entry stores; one Z_FINISH call is enough because out is sized by deflateBound().
QByteArray deflateRaw(const QByteArray &data)
{
    z_stream stream {};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(static_cast<int>(deflateBound(&stream, static_cast<uLong>(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(static_cast<int>(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// minizip's output functions over a byte array; the "file name" minizip passes
// to open is the buffer itself.
struct Buffer
{
    QByteArray bytes;
    qint64 position = 0;
};

// The pointer minizip passes where a file name would go is the Buffer itself; opening rewinds it.
voidpf ZCALLBACK openBuffer(voidpf, const void *buffer, int)
{
    auto *b = static_cast<Buffer *>(const_cast<void *>(buffer));
    b->position = 0;
    return b;
}

uLong ZCALLBACK readBuffer(voidpf, voidpf stream, void *data, uLong size)
{
    auto *b = static_cast<Buffer *>(stream);
    const qint64 length = std::min<qint64>(static_cast<qint64>(size), b->bytes.size() - b->position);
    if (length <= 0)
        return 0;
    std::memcpy(data, b->bytes.constData() + b->position, static_cast<size_t>(length));
    b->position += length;
    return static_cast<uLong>(length);
}

// A write past the end grows the array, and a write after a seek back overwrites bytes in place.
uLong ZCALLBACK writeBuffer(voidpf, voidpf stream, const void *data, uLong size)
{
    auto *b = static_cast<Buffer *>(stream);
    const qint64 end = b->position + static_cast<qint64>(size);
    if (end > b->bytes.size())
        b->bytes.resize(static_cast<int>(end));
    std::memcpy(b->bytes.data() + b->position, data, size);
    b->position = end;
    return size;
}

ZPOS64_T ZCALLBACK tellBuffer(voidpf, voidpf stream)
{
    return static_cast<ZPOS64_T>(static_cast<Buffer *>(stream)->position);
}

long ZCALLBACK seekBuffer(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    auto *b = static_cast<Buffer *>(stream);
    const qint64 base = origin == ZLIB_FILEFUNC_SEEK_CUR ? b->position
        : origin == ZLIB_FILEFUNC_SEEK_END               ? b->bytes.size()
                                                         : 0;
    const qint64 target = base + static_cast<qint64>(offset);
    if (target < 0 || target > b->bytes.size())
        return -1;
    b->position = target;
    return 0;
}

int ZCALLBACK closeBuffer(voidpf, voidpf)
{
    return 0;
}

int ZCALLBACK bufferError(voidpf, voidpf)
{
    return 0;
}

constexpr int headerSize = 30; // a local header before its name
constexpr int centralHeaderSize = 46;

} // namespace

ZipWriter::Entry ZipWriter::file(const QByteArray &name, const QByteArray &data, quint32 mode, quint16 method)
{
    Entry entry;
    entry.name = name;
    entry.data = data;
    entry.method = method;
    // Regular-file type bits join the permissions, so mode 0644 becomes 0100644.
    entry.unixMode = 0100000 | mode;
    return entry;
}

ZipWriter::Entry ZipWriter::folder(const QByteArray &name, quint32 mode)
{
    Entry entry;
    entry.name = name;
    entry.method = 0;
    entry.unixMode = 0040000 | mode;
    entry.dosAttributes = 0x10;
    return entry;
}

ZipWriter::Entry ZipWriter::symlink(const QByteArray &name, const QByteArray &target)
{
    Entry entry;
    entry.name = name;
    entry.data = target;
    entry.method = 0;
    entry.unixMode = 0120777;
    return entry;
}

ZipWriter &ZipWriter::add(const Entry &entry)
{
    m_entries.append(entry);
    return *this;
}

QByteArray ZipWriter::archive() const
{
    zlib_filefunc64_def functions {};
    functions.zopen64_file = &openBuffer;
    functions.zread_file = &readBuffer;
    functions.zwrite_file = &writeBuffer;
    functions.ztell64_file = &tellBuffer;
    functions.zseek64_file = &seekBuffer;
    functions.zclose_file = &closeBuffer;
    functions.zerror_file = &bufferError;

    Buffer buffer;
    zipFile zip = zipOpen2_64(&buffer, APPEND_STATUS_CREATE, nullptr, &functions);
    Q_ASSERT(zip);
    for (const Entry &entry : m_entries) {
        // minizip takes the name as C text and only methods 0 and 8: a zero
        // byte and any other method are put into the headers afterwards.
        QByteArray name = entry.name;
        name.replace('\0', '?');
        const bool deflated = entry.method == 8;
        // Opening an entry raw makes minizip store the bytes it is given and take the CRC and size
        // at close, instead of working them out.
        const bool raw = entry.crc.has_value() || entry.size.has_value();
        zip_fileinfo info {};
        info.tmz_date = tm_zip { 0, 30, 12, 5, 2, 2013 };
        // The Unix mode goes into the high 16 bits only when host is 3 (Unix), and the DOS
        // attributes fill the low bits.
        info.external_fa = (entry.host == 3 ? entry.unixMode << 16 : 0) | entry.dosAttributes;
        int status = zipOpenNewFileInZip4_64(zip,
            name.constData(),
            &info,
            nullptr,
            0,
            nullptr,
            0,
            nullptr,
            deflated ? Z_DEFLATED : 0,
            Z_DEFAULT_COMPRESSION,
            raw ? 1 : 0,
            -MAX_WBITS,
            DEF_MEM_LEVEL,
            Z_DEFAULT_STRATEGY,
            nullptr,
            0,
            (static_cast<uLong>(entry.host) << 8) | 30,
            entry.flags,
            0);
        // Raw entries need data that is already compressed, so a deflated raw entry is compressed
        // here; otherwise minizip gets entry.data as it is.
        const QByteArray data = raw && deflated ? deflateRaw(entry.data) : entry.data;
        if (status == ZIP_OK && !data.isEmpty())
            status = zipWriteInFileInZip(zip, data.constData(), static_cast<unsigned>(data.size()));
        if (status == ZIP_OK) {
            // By default the CRC is that of the uncompressed data and the size is its length;
            // values set on the entry can disagree with the data.
            const quint32 crc = entry.crc.value_or(static_cast<quint32>(crc32(
                0, reinterpret_cast<const Bytef *>(entry.data.constData()), static_cast<uInt>(entry.data.size()))));
            status = raw
                ? zipCloseFileInZipRaw64(zip, entry.size.value_or(static_cast<quint32>(entry.data.size())), crc)
                : zipCloseFileInZip(zip);
        }
        Q_ASSERT(status == ZIP_OK);
    }
    zipClose(zip, nullptr);

    // Walk the central directory to put in what minizip would not write.
    QByteArray &out = buffer.bytes;
    // With no archive comment, the end record is the last 22 bytes, and the start of the central
    // directory is at its offset 16.
    const int end = out.size() - 22;
    int central = static_cast<int>(get32(out, end + 16));
    for (const Entry &entry : m_entries) {
        // Offset 42 holds where the local header starts, counted from the start of out.
        const int local = static_cast<int>(get32(out, central + 42));
        if (entry.method != 0 && entry.method != 8) {
            set16(out, central + 10, entry.method);
            set16(out, local + 8, entry.method);
        }
        // Each zero byte became a single '?', so the real name has the same length and overwrites
        // the placeholder in both headers.
        out.replace(central + centralHeaderSize, entry.name.size(), entry.name);
        out.replace(local + headerSize, entry.name.size(), entry.name);
        // A central header is 46 bytes plus the name, extra-field and comment lengths read at
        // offsets 28, 30 and 32.
        central += centralHeaderSize
            + static_cast<int>(get16(out, central + 28) + get16(out, central + 30) + get16(out, central + 32));
    }
    // Offsets in the headers still count from the first byte after the prefix.
    return m_prefix + out;
}

bool ZipWriter::save(const QString &fileName) const
{
    QFile file(fileName);
    const QByteArray bytes = archive();
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size() && file.flush();
}

QByteArray extensionPackageHeader()
{
    const QByteArray body = QByteArrayLiteral("package signature and key, not read by the archive reader");
    // Magic "Cr24", then version 3 and the body's length as four little-endian bytes each, then
    // the body.
    QByteArray header = QByteArrayLiteral("Cr24");
    put32(header, 3);
    put32(header, static_cast<quint32>(body.size()));
    header.append(body);
    return header;
}

} // namespace kv::test
