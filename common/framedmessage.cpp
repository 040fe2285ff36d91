#include "common/framedmessage.h"

#include <limits>
#include <utility>

#include <QIODevice>
#include <QtEndian>

namespace kv {

namespace {
constexpr quint32 nullLength = 0xffffffffu;
constexpr qint64 readAhead = 64 * 1024;
} // namespace

QByteArray FramedMessage::encode(const QByteArray &message)
{
    // What QDataStream writes for a byte array, in one copy.
    QByteArray frame;
    frame.reserve(headerSize + message.size());
    char header[headerSize];
    qToBigEndian<quint32>(message.isNull() ? nullLength : quint32(message.size()), header);
    frame.append(header, headerSize);
    frame.append(message);
    return frame;
}

FrameReader::FrameReader(quint32 maxLength)
    // A frame must fit one QByteArray together with its header.
    : m_maxLength(qMin(maxLength, static_cast<quint32>(std::numeric_limits<int>::max() - FramedMessage::headerSize)))
{ }

int FrameReader::frameSize() const
{
    return m_length == nullLength ? FramedMessage::headerSize : FramedMessage::headerSize + static_cast<int>(m_length);
}

void FrameReader::update()
{
    if (m_status == TooLong)
        return;
    if (!hasHeader()) {
        m_length = 0;
        m_status = Incomplete;
        return;
    }
    m_length = qFromBigEndian<quint32>(m_buffer.constData());
    if (m_length != nullLength && m_length > m_maxLength) {
        m_status = TooLong;
        return;
    }
    m_status = m_buffer.size() >= frameSize() ? Complete : Incomplete;
}

FrameReader::Status FrameReader::append(const QByteArray &bytes)
{
    if (m_status == TooLong)
        return m_status;
    m_buffer.append(bytes);
    update();
    return m_status;
}

FrameReader::Status FrameReader::readFrom(QIODevice *device)
{
    while (m_status == Incomplete) {
        const qint64 needed = hasHeader() ? frameSize() - m_buffer.size() : FramedMessage::headerSize - m_buffer.size();
        // Not much more than has arrived: room is made for all that is asked
        // for. Asking for more than the device holds lets a socket whose
        // buffer is limited take in the next bytes. Read straight into the
        // buffer, which grows by steps.
        const int wanted = int(qMin(needed, device->bytesAvailable() + readAhead));
        const int had = m_buffer.size();
        m_buffer.resize(had + wanted);
        const qint64 got = device->read(m_buffer.data() + had, wanted);
        m_buffer.resize(had + int(qMax<qint64>(0, got)));
        if (got <= 0)
            break;
        update();
    }
    return m_status;
}

QByteArray FrameReader::message() const
{
    if (m_status != Complete || m_length == nullLength)
        return QByteArray();
    return m_buffer.mid(FramedMessage::headerSize, static_cast<int>(m_length));
}

QByteArray FrameReader::takeMessage()
{
    if (m_status != Complete)
        return QByteArray();
    if (m_buffer.size() > frameSize()) {
        const QByteArray result = message();
        m_buffer.remove(0, frameSize());
        update();
        return result;
    }
    // The buffer holds this frame only: it becomes the message.
    QByteArray result = m_length == nullLength ? QByteArray() : std::move(m_buffer);
    result.remove(0, FramedMessage::headerSize);
    reset();
    return result;
}

void FrameReader::reset()
{
    m_buffer.clear();
    m_length = 0;
    m_status = Incomplete;
}

} // namespace kv
