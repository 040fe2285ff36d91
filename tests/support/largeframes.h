#pragma once

#include <QByteArray>

class QTcpSocket;

namespace kv::test {

// A request and a reply far larger than a TLS record and than the sockets on
// the way hold, of counted bytes (a piece lost, repeated or out of order
// shows), and a server's side of their exchange: a connection served reads
// the request whole and answers it with the reply, both framed. It outlives
// the connections it serves.
class LargeFrames
{
public:
    LargeFrames();
    LargeFrames(const LargeFrames &) = delete;
    LargeFrames &operator=(const LargeFrames &) = delete;

    const QByteArray &request() const { return m_request; }
    const QByteArray &reply() const { return m_reply; }
    // The last request read whole.
    const QByteArray &received() const { return m_received; }

    // Serves a connection a listener handed out. With a `readBufferSize`, its
    // socket holds no more than that many bytes, as the servers' sockets do:
    // the client's bytes wait on the way while it is full.
    void serve(QTcpSocket *socket, qint64 readBufferSize = 0);

private:
    QByteArray m_request;
    QByteArray m_reply;
    QByteArray m_received;
};

} // namespace kv::test
