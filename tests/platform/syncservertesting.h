#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QTest>

#include "common/clienttls.h"
#include "common/framedmessage.h"
#include "common/tlssocket.h"

namespace kv::test {

// One side of a synchronisation pass as a device speaks it, over a real
// connection, waiting through the event loop so that a server in the same
// process keeps running.
class SyncTestClient
{
public:
    static QByteArray acknowledgement() { return QByteArrayLiteral("{\"ok\":null}"); }

    // From `from` when it is given (another loopback address, say).
    bool connectTo(const QHostAddress &address, quint16 port, const QHostAddress &from = QHostAddress())
    {
        if (!from.isNull())
            m_socket.bind(from);
        m_socket.connectToHost(address, port);
        return QTest::qWaitFor(
            [this] {
                return m_socket.state() == QAbstractSocket::ConnectedState;
            },
            5000);
    }
    // Over TLS, trusting the authorities of caFile as a device does; false
    // when the handshake did not succeed.
    bool connectEncrypted(const QString &host, quint16 port, const QString &caFile)
    {
        QString error;
        if (!ClientTls(ClientTls::Mode::On, caFile).prepare(&m_socket, &error))
            return false;
        m_socket.connectToHostEncrypted(host, port);
        return QTest::qWaitFor(
                   [this] {
                       return m_socket.isEncrypted() || m_socket.state() == QAbstractSocket::UnconnectedState;
                   },
                   5000)
            && m_socket.isEncrypted();
    }
    void send(const QByteArray &bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }
    void sendFrame(const QByteArray &text) { send(FramedMessage::encode(text)); }
    // Waits for the reply frame: true with its text, false when the server
    // closed the connection (or nothing came in time) instead.
    bool awaitReply(QByteArray *text, int timeoutMs = 10000)
    {
        [[maybe_unused]] const bool done = QTest::qWaitFor(
            [this] {
                return m_reader.readFrom(&m_socket) != FrameReader::Incomplete
                    || m_socket.state() == QAbstractSocket::UnconnectedState;
            },
            timeoutMs);
        // What came with the close.
        if (m_reader.status() == FrameReader::Incomplete)
            m_reader.readFrom(&m_socket);
        if (m_reader.status() != FrameReader::Complete)
            return false;
        *text = m_reader.takeMessage();
        return true;
    }
    // After awaitReply() found no reply: whether one had begun (the server
    // broke it off) rather than none at all (the server refused).
    bool replyBegan() const { return m_reader.bufferedBytes() > 0; }
    // Whether the server closed the connection within the time.
    bool awaitClose(int timeoutMs = 10000)
    {
        return QTest::qWaitFor(
            [this] {
                m_socket.readAll();
                return m_socket.state() == QAbstractSocket::UnconnectedState;
            },
            timeoutMs);
    }
    void close() { m_socket.disconnectFromHost(); }
    // Whether the server has ended the connection, keeping what came before
    // the close for awaitReply() and replyBegan() (looking once).
    bool hasEnded()
    {
        m_reader.readFrom(&m_socket);
        return m_socket.state() == QAbstractSocket::UnconnectedState;
    }
    // Whether the connection is gone (looking at the socket once).
    bool isClosed()
    {
        m_socket.readAll();
        return m_socket.state() == QAbstractSocket::UnconnectedState;
    }

private:
    TlsSocket m_socket;
    FrameReader m_reader;
};

} // namespace kv::test
