#include "common/mailbox.h"

#include <cstring>

#include <QDataStream>
#include <QIODevice>
#include <QtEndian>

#include <unistd.h>

namespace kv {

Mailbox::Mailbox(const QString &name)
    : m_name(name)
{
    m_memory.setKey(keyFor(name));
}

Mailbox::~Mailbox()
{
    if (m_memory.isAttached())
        m_memory.detach();
}

QString Mailbox::keyFor(const QString &name)
{
    return name + QLatin1Char('-') + QString::number(static_cast<qulonglong>(::getuid()));
}

bool Mailbox::create(int size)
{
    if (m_memory.isAttached())
        m_memory.detach();
    // A segment outlives a holder that crashed or was killed. Attaching and
    // detaching removes it when no other process is attached; a live holder
    // keeps it, and create() below then refuses.
    if (m_memory.attach())
        m_memory.detach();
    if (!m_memory.create(size, QSharedMemory::ReadWrite)) {
        // The system key comes from the inode of a key file in the temporary
        // folder, and attach() finds nothing while that file is missing. A
        // key file made afresh (its folder was cleaned) can get the inode, and
        // so the key, of a segment a killed process left behind; create() has
        // made the file by now, so the same clean-up works once more.
        if (m_memory.error() != QSharedMemory::AlreadyExists || !m_memory.attach())
            return false;
        m_memory.detach();
        if (!m_memory.create(size, QSharedMemory::ReadWrite))
            return false;
    }
    // New segments are zero-filled by the system; make it explicit all the same.
    if (m_memory.lock()) {
        std::memset(m_memory.data(), 0, static_cast<size_t>(m_memory.size()));
        m_memory.unlock();
    }
    return true;
}

bool Mailbox::attach()
{
    if (m_memory.isAttached())
        return true;
    return m_memory.attach(QSharedMemory::ReadWrite);
}

bool Mailbox::detach()
{
    return !m_memory.isAttached() || m_memory.detach();
}

QByteArray Mailbox::copy()
{
    if (!m_memory.isAttached() || !m_memory.lock())
        return QByteArray();
    QByteArray bytes(static_cast<const char *>(m_memory.constData()), m_memory.size());
    m_memory.unlock();
    return bytes;
}

QByteArray Mailbox::peek() const
{
    if (!m_memory.isAttached())
        return QByteArray();
    return QByteArray(static_cast<const char *>(m_memory.constData()), m_memory.size());
}

bool Mailbox::write(const QByteArray &bytes)
{
    if (!m_memory.isAttached() || !m_memory.lock())
        return false;
    const int count = qMin(bytes.size(), m_memory.size());
    std::memcpy(m_memory.data(), bytes.constData(), static_cast<size_t>(count));
    m_memory.unlock();
    return true;
}

bool Mailbox::writeMessage(const QByteArray &message)
{
    return write(encodeMessage(message));
}

QByteArray Mailbox::readMessage() const
{
    return decodeMessage(peek());
}

QByteArray Mailbox::textOf(const char *data, int size)
{
    const void *zero = std::memchr(data, 0, static_cast<size_t>(size));
    const int length = zero ? static_cast<int>(static_cast<const char *>(zero) - data) : size;
    return QByteArray(data, length);
}

QByteArray Mailbox::readText()
{
    if (!m_memory.isAttached() || !m_memory.lock())
        return QByteArray();
    const QByteArray text = textOf(static_cast<const char *>(m_memory.constData()), m_memory.size());
    m_memory.unlock();
    return text;
}

bool Mailbox::replaceText(const QByteArray &expected, const QByteArray &replacement)
{
    if (!m_memory.isAttached() || !m_memory.lock())
        return false;
    const bool matches = textOf(static_cast<const char *>(m_memory.constData()), m_memory.size()) == expected;
    if (matches) {
        const int count = qMin(replacement.size(), m_memory.size());
        std::memcpy(m_memory.data(), replacement.constData(), static_cast<size_t>(count));
    }
    m_memory.unlock();
    return matches;
}

QByteArray Mailbox::encodeMessage(const QByteArray &message)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_4_8);
    stream << message;
    return bytes;
}

QByteArray Mailbox::decodeMessage(const QByteArray &segment)
{
    if (segment.size() < 4)
        return QByteArray();
    const quint32 length = qFromBigEndian<quint32>(segment.constData());
    // 0xffffffff is the null array; it and a zero length carry no command.
    if (length == 0 || length == 0xffffffffu || length > static_cast<quint32>(segment.size() - 4))
        return QByteArray();
    return segment.mid(4, static_cast<int>(length));
}

QSharedMemory::SharedMemoryError Mailbox::sendBytes(const QString &name, const QByteArray &bytes)
{
    Mailbox mailbox(name);
    if (!mailbox.attach())
        return mailbox.error();
    if (!mailbox.write(bytes))
        return mailbox.error() == QSharedMemory::NoError ? QSharedMemory::LockError : mailbox.error();
    mailbox.detach();
    return QSharedMemory::NoError;
}

QSharedMemory::SharedMemoryError Mailbox::sendMessage(const QString &name, const QByteArray &message)
{
    return sendBytes(name, encodeMessage(message));
}

QSharedMemory::SharedMemoryError Mailbox::sendText(const QString &name, const QByteArray &text)
{
    return sendBytes(name, text);
}

} // namespace kv
