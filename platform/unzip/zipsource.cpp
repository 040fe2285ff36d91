/*
 * Reads archive bytes at given offsets, either from a file opened read-only or from a byte buffer
 * held in memory. Both readAt versions turn down negative or out-of-range requests before touching
 * any data. FileSource needs open() to succeed first; otherwise seek fails and readAt returns
 * false.
 */
#include "platform/unzip/zipsource.h"

#include <cstring>
#include <utility>

namespace kv {

FileSource::FileSource(const QString &fileName)
    : m_file(fileName)
{ }

bool FileSource::open(QString *reason)
{
    if (m_file.open(QIODevice::ReadOnly))
        return true;
    *reason = m_file.errorString();
    return false;
}

qint64 FileSource::size() const
{
    return m_file.size();
}

bool FileSource::readAt(qint64 position, char *data, qint64 length)
{
    // Comparing length with size() - position keeps position + length from overflowing. For
    // example, with size 10, position 8 and length 3, 3 > 2 is rejected.
    if (position < 0 || length < 0 || position > size() || length > size() - position)
        return false;
    if (!m_file.seek(position))
        return false;
    qint64 done = 0;
    while (done < length) {
        // A read may return fewer bytes than asked for, so the loop goes on. A result of 0 or -1
        // means end of file or an error.
        const qint64 n = m_file.read(data + done, length - done);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

MemorySource::MemorySource(QByteArray bytes)
    : m_bytes(std::move(bytes))
{ }

bool MemorySource::readAt(qint64 position, char *data, qint64 length)
{
    if (position < 0 || length < 0 || position > size() || length > size() - position)
        return false;
    // A zero length is allowed with position equal to size(), and then nothing is copied.
    if (length > 0)
        std::memcpy(data, m_bytes.constData() + position, static_cast<size_t>(length));
    return true;
}

} // namespace kv
