/*
 * A scripted server for framed messages, used in tests. Each accepted socket gets a Peer entry
 * with its number and a frame reader. onReadyRead takes whole frames one by one and records each.
 * It answers every frame except the acknowledgement with the next queued Reply, otherwise the
 * handler's, otherwise nothing. answer() cuts a Reply's bytes into pieces and writePieces sends
 * them one after another on single-shot timers, closing afterwards if asked. Connections this
 * server closes are marked closing first, so onClosed counts only closes made by the client.
 */
#include "tests/support/fakeframedserver.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include "common/framedmessage.h"
#include "common/serverlistener.h"
#include "tests/support/refusingport.h"

namespace kv::test {

// Only the framed kind carries a delay from here; the other makers leave delayMs at 0.
FakeFramedServer::Reply FakeFramedServer::Reply::text(const QByteArray &message, int delayMs)
{
    Reply reply;
    reply.kind = Frame;
    reply.bytes = message;
    reply.delayMs = delayMs;
    return reply;
}

FakeFramedServer::Reply FakeFramedServer::Reply::split(const QByteArray &message, int firstBytes, int pauseMs)
{
    // One cut gives two writes of the framed bytes, length prefix included, so a small firstBytes
    // splits the length field itself.
    return text(message).inPieces({ firstBytes }, pauseMs);
}

FakeFramedServer::Reply FakeFramedServer::Reply::raw(const QByteArray &bytes)
{
    Reply reply;
    reply.kind = Raw;
    reply.bytes = bytes;
    return reply;
}

FakeFramedServer::Reply FakeFramedServer::Reply::emptyFrame()
{
    // Written raw so the four zero bytes are the whole frame: a length field of 0 and no text
    // after it.
    return raw(QByteArray(4, '\0'));
}

FakeFramedServer::Reply FakeFramedServer::Reply::none()
{
    // A default Reply is Silent, so this reads the frame and writes nothing.
    return Reply();
}

FakeFramedServer::Reply FakeFramedServer::Reply::close()
{
    Reply reply;
    reply.kind = Close;
    return reply;
}

FakeFramedServer::Reply FakeFramedServer::Reply::inPieces(const QList<int> &offsets, int pause) const
{
    // Returns a changed copy, so a base reply can be queued several times in different shapes.
    Reply reply = *this;
    reply.cuts = offsets;
    reply.pauseMs = pause;
    return reply;
}

FakeFramedServer::Reply FakeFramedServer::Reply::thenClose() const
{
    Reply reply = *this;
    reply.closeAfter = true;
    return reply;
}

FakeFramedServer::FakeFramedServer(QObject *parent)
    : FakeFramedServer(QHostAddress(QHostAddress::LocalHost), parent)
{ }

FakeFramedServer::FakeFramedServer(const QHostAddress &address, QObject *parent)
    : FakeFramedServer(address, QString(), QString(), parent)
{ }

FakeFramedServer::FakeFramedServer(
    const QHostAddress &address, const QString &certificate, const QString &key, QObject *parent)
    : QObject(parent)
    , m_server(new ServerListener(this))
{
    ListenerOptions options;
    options.address = address;
    options.connectionsPerAddress = 0;
    QString error;
    // When the TLS files fail to load, the constructor returns before start() and before any
    // signal is connected, so isListening() stays false.
    if (!certificate.isEmpty() && !ListenerOptions::loadTls(certificate, key, &options.tls, &error)) {
        qWarning("FakeFramedServer: %s", qPrintable(error));
        return;
    }
    // A failed start only warns; the signals are still connected and isListening() reports the
    // failure.
    if (!m_server->start(options, 50, &error))
        qWarning("FakeFramedServer: %s", qPrintable(error));
    connect(m_server, &QTcpServer::newConnection, this, &FakeFramedServer::onNewConnection);
    connect(m_server, &ServerListener::refused, this, [this] {
        ++m_refusedHandshakes;
    });
}

FakeFramedServer::~FakeFramedServer() = default;

bool FakeFramedServer::isListening() const
{
    return m_server->isListening();
}

quint16 FakeFramedServer::serverPort() const
{
    return m_server->serverPort();
}

void FakeFramedServer::queueReply(const Reply &reply)
{
    m_queue.enqueue(reply);
}

void FakeFramedServer::setHandler(Handler handler)
{
    m_handler = std::move(handler);
}

void FakeFramedServer::setAcknowledgementHook(AcknowledgementHook hook)
{
    m_acknowledgementHook = std::move(hook);
}

int FakeFramedServer::openConnections() const
{
    int open = 0;
    // Counts the listener's socket children that are still connected. Sockets handed to
    // deleteLater stay counted until they are deleted, but by then they are unconnected.
    for (const QTcpSocket *socket : m_server->findChildren<QTcpSocket *>())
        open += socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
    return open;
}

quint16 FakeFramedServer::refusedPort()
{
    // Held until the test program ends, so that no parallel test's server
    // is given the port meanwhile.
    static const RefusingPort held;
    // A function-local static is made on the first call, so every call returns the same port.
    return held.port();
}

void FakeFramedServer::onNewConnection()
{
    // Drains every pending connection, because one newConnection signal can stand for several.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        Peer peer;
        // Numbering starts at 1 and is never reused.
        peer.number = ++m_connectionCount;
        m_peers.insert(socket, peer);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            onReadyRead(socket);
        });
        // Every way a connection ends (a close by either side, a reset) leaves
        // it unconnected.
        connect(socket, &QAbstractSocket::stateChanged, this, [this, socket](QAbstractSocket::SocketState state) {
            // Reaching the unconnected state is the only way a connection counts as closed.
            if (state == QAbstractSocket::UnconnectedState)
                onClosed(socket);
        });
    }
}

void FakeFramedServer::onClosed(QTcpSocket *socket)
{
    // Unknown sockets are ignored. The entry is erased before the signal, so a connection is
    // reported at most once.
    const auto peer = m_peers.find(socket);
    if (peer == m_peers.end())
        return;
    const int number = peer->number;
    // closeConnection sets closing, so closes started by this server are not recorded as the
    // client's.
    const bool byClient = !peer->closing;
    m_peers.erase(peer);
    // deleteLater, since this runs inside a signal of the same socket.
    socket->deleteLater();
    if (byClient) {
        m_closedByClient.insert(number);
        emit clientClosed(number);
    }
}

void FakeFramedServer::onReadyRead(QTcpSocket *socket)
{
    for (;;) {
        // Looked up each time: answering may close the connection and drop it.
        const auto peer = m_peers.find(socket);
        if (peer == m_peers.end())
            return;
        // The reader keeps a partial frame across readyRead calls and completes it when more bytes
        // arrive.
        const FrameReader::Status status = peer->reader.readFrom(socket);
        if (status == FrameReader::TooLong) // as the real servers do
            closeConnection(socket);
        // After TooLong the connection is closing and the loop ends, because the status is not
        // Complete.
        if (status != FrameReader::Complete)
            return;
        const int number = peer->number;
        const QByteArray message = peer->reader.takeMessage();
        m_requests.append(message);
        // The frame is encoded again from the text, so frames() holds the canonical framing rather
        // than the bytes as received.
        m_frames.append(FramedMessage::encode(message));
        m_frameConnections.append(number);
        emit requestReceived(message);
        if (message == acknowledgement()) {
            if (m_acknowledgementHook)
                m_acknowledgementHook(number);
            // Takes no reply, so the queue stays aligned with the real requests.
            continue;
        }
        Reply reply;
        if (!m_queue.isEmpty())
            reply = m_queue.dequeue();
        else if (m_handler)
            reply = m_handler(message);
        // answer() may close and drop the connection, which the lookup at the top of the loop
        // detects.
        answer(socket, reply);
    }
}

void FakeFramedServer::closeConnection(QTcpSocket *socket)
{
    const auto peer = m_peers.find(socket);
    // Marked before disconnectFromHost, because the state change to unconnected, and so onClosed,
    // can run inside that call.
    if (peer != m_peers.end())
        peer->closing = true;
    socket->disconnectFromHost(); // what is still to be written goes out first
}

void FakeFramedServer::answer(QTcpSocket *socket, const Reply &reply)
{
    QByteArray bytes;
    switch (reply.kind) {
    case Reply::Silent:
        return;
    case Reply::Close:
        closeConnection(socket);
        return;
    case Reply::Raw:
        bytes = reply.bytes;
        break;
    case Reply::Frame:
        bytes = FramedMessage::encode(reply.bytes);
        break;
    }
    QList<QByteArray> pieces;
    int start = 0;
    for (const int cut : reply.cuts) {
        // qBound keeps each cut between the previous one and the end. For example, cuts {5, 3} on
        // 14 bytes give a 5-byte piece, an empty piece and a 9-byte tail; cuts {2, 100} give 2
        // bytes and then 12.
        const int end = qBound(start, cut, bytes.size());
        pieces.append(bytes.mid(start, end - start));
        start = end;
    }
    // Even empty bytes with no cuts give one (empty) piece, so writePieces has something to take
    // and closeAfter still runs.
    if (start < bytes.size() || pieces.isEmpty())
        pieces.append(bytes.mid(start));
    // The lambda checks that the socket still exists before writing, however late the timer fires.
    QPointer<QTcpSocket> target(socket);
    const int pause = reply.pauseMs;
    const bool closeAfter = reply.closeAfter;
    auto writeAll = [this, target, pieces, pause, closeAfter] {
        if (target)
            writePieces(target, pieces, pause, closeAfter);
    };
    if (reply.delayMs > 0)
        QTimer::singleShot(reply.delayMs, socket, writeAll);
    else
        writeAll();
}

void FakeFramedServer::writePieces(QTcpSocket *socket, QList<QByteArray> pieces, int pauseMs, bool closeAfter)
{
    // If the connection ended during a pause, the remaining pieces are dropped and no close
    // follows.
    if (socket->state() != QAbstractSocket::ConnectedState)
        return;
    // pieces arrives by value. Each step writes the first piece and passes the rest on to the next
    // timer.
    socket->write(pieces.takeFirst());
    socket->flush();
    if (pieces.isEmpty()) {
        if (closeAfter)
            closeConnection(socket);
        return;
    }
    QPointer<QTcpSocket> target(socket);
    // A pause of 0 still goes through the event loop, so the pieces leave as separate writes.
    QTimer::singleShot(pauseMs, socket, [this, target, pieces, pauseMs, closeAfter] {
        if (target)
            writePieces(target, pieces, pauseMs, closeAfter);
    });
}

} // namespace kv::test
