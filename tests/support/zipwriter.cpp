#include "tests/support/zipwriter.h"

#include <QFile>

#include <zlib.h>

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

constexpr quint32 dosTime = (12 << 11) | (30 << 5); // 12:30:00
constexpr quint32 dosDate = ((2013 - 1980) << 9) | (3 << 5) | 5; // 5 March 2013

} // namespace

ZipWriter::Entry ZipWriter::file(const QByteArray &name, const QByteArray &data, quint32 mode, quint16 method)
{
    Entry entry;
    entry.name = name;
    entry.data = data;
    entry.method = method;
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
    QByteArray out = m_prefix;
    QByteArray central;
    for (const Entry &entry : m_entries) {
        const QByteArray stored = entry.method == 8 ? deflateRaw(entry.data) : entry.data;
        const quint32 crc = entry.crc.value_or(static_cast<quint32>(
            crc32(0, reinterpret_cast<const Bytef *>(entry.data.constData()), static_cast<uInt>(entry.data.size()))));
        const quint32 size = entry.size.value_or(static_cast<quint32>(entry.data.size()));
        const bool descriptor = entry.flags & 0x0008;
        const quint32 offset = static_cast<quint32>(out.size() - m_prefix.size());

        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, entry.flags);
        put16(out, entry.method);
        put16(out, dosTime);
        put16(out, dosDate);
        put32(out, descriptor ? 0 : crc);
        put32(out, descriptor ? 0 : static_cast<quint32>(stored.size()));
        put32(out, descriptor ? 0 : size);
        put16(out, static_cast<quint32>(entry.name.size()));
        put16(out, 0);
        out.append(entry.name);
        out.append(stored);
        if (descriptor) {
            put32(out, 0x08074b50);
            put32(out, crc);
            put32(out, static_cast<quint32>(stored.size()));
            put32(out, size);
        }

        put32(central, 0x02014b50);
        put16(central, (static_cast<quint32>(entry.host) << 8) | 30);
        put16(central, 20);
        put16(central, entry.flags);
        put16(central, entry.method);
        put16(central, dosTime);
        put16(central, dosDate);
        put32(central, crc);
        put32(central, static_cast<quint32>(stored.size()));
        put32(central, size);
        put16(central, static_cast<quint32>(entry.name.size()));
        put16(central, 0); // extra field
        put16(central, 0); // comment
        put16(central, 0); // disk
        put16(central, 0); // internal attributes
        put32(central, (entry.host == 3 ? entry.unixMode << 16 : 0) | entry.dosAttributes);
        put32(central, offset);
        central.append(entry.name);
    }
    const quint32 centralOffset = static_cast<quint32>(out.size() - m_prefix.size());
    out.append(central);
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<quint32>(m_entries.size()));
    put16(out, static_cast<quint32>(m_entries.size()));
    put32(out, static_cast<quint32>(central.size()));
    put32(out, centralOffset);
    put16(out, 0);
    return out;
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
    QByteArray header = QByteArrayLiteral("Cr24");
    put32(header, 3);
    put32(header, static_cast<quint32>(body.size()));
    header.append(body);
    return header;
}

} // namespace kv::test
