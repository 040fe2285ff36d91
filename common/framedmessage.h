#pragma once

#include <QByteArray>
#include <QtGlobal>

class QIODevice;

namespace kv {

// One message on a connection to the account or synchronisation server: a byte
// array serialised with QDataStream version 12, i.e. a 4-byte big-endian length
// followed by that many bytes. The length 0xffffffff is the null array and
// reads as an empty message.
namespace FramedMessage {

// The largest length a reader accepts unless told otherwise: 16 MiB. Replies
// are JSON texts of a few kilobytes; a larger length means a broken or hostile
// peer, and the reader stops before buffering it.
constexpr quint32 defaultMaxLength = 16u * 1024u * 1024u;
constexpr int headerSize = 4;

QByteArray encode(const QByteArray &message);

} // namespace FramedMessage

// Gathers one frame from bytes that arrive in pieces of any size.
class FrameReader
{
public:
    enum Status
    {
        Incomplete, // more bytes are needed
        Complete, // message() holds the whole message
        TooLong // the length exceeds the limit; nothing more is read until reset()
    };

    explicit FrameReader(quint32 maxLength = FramedMessage::defaultMaxLength);

    // Adds received bytes. Bytes past the end of the frame stay buffered for
    // the next frame (see takeMessage()). Ignored once the status is TooLong.
    Status append(const QByteArray &bytes);
    // Reads from the device only the bytes the current frame still needs, so
    // that whatever follows the frame stays in the device.
    Status readFrom(QIODevice *device);

    Status status() const { return m_status; }
    quint32 maxLength() const { return m_maxLength; }
    // The length announced by the frame's header, once its 4 bytes have arrived.
    quint32 announcedLength() const { return m_length; }
    bool hasHeader() const { return m_buffer.size() >= FramedMessage::headerSize; }
    // The bytes received and not yet taken as a message.
    qint64 bufferedBytes() const { return m_buffer.size(); }

    // The message of a complete frame (empty for the null array); empty otherwise.
    QByteArray message() const;
    // Returns the message and starts on the next frame with the bytes already
    // received beyond it.
    QByteArray takeMessage();
    void reset();

private:
    void update();
    int frameSize() const;

    QByteArray m_buffer;
    quint32 m_maxLength;
    quint32 m_length = 0;
    Status m_status = Incomplete;
};

} // namespace kv
