/*
 * Builds a counted request and reply several megabytes long and, on each served socket, reads one
 * framed request and writes the framed reply.
 */
#include "tests/support/largeframes.h"

#include <memory>

#include <QTcpSocket>

#include "common/framedmessage.h"
#include "tests/support/filebytes.h"

namespace kv::test {

LargeFrames::LargeFrames()
    : m_request(countedBytes(3 * 1024 * 1024 + 17, 1))
    , m_reply(countedBytes(5 * 1024 * 1024 + 3, 2))
{ }

void LargeFrames::serve(QTcpSocket *socket, qint64 readBufferSize)
{
    if (readBufferSize > 0)
        socket->setReadBufferSize(readBufferSize);
    // Shared with the lambda so a frame read in parts survives between readyRead signals until the
    // socket goes.
    auto reader = std::make_shared<FrameReader>(m_request.size());
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, reader] {
        if (reader->readFrom(socket) == FrameReader::Complete) {
            m_received = reader->takeMessage();
            socket->write(FramedMessage::encode(m_reply));
        }
    });
}

} // namespace kv::test
