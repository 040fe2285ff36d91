#include "tests/support/fakeframedserver.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "common/framedmessage.h"

namespace kv::test {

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
    Reply reply = text(message);
    reply.splitAt = firstBytes;
    reply.pauseMs = pauseMs;
    return reply;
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
    return raw(QByteArray(4, '\0'));
}

FakeFramedServer::Reply FakeFramedServer::Reply::none()
{
    return Reply();
}

FakeFramedServer::Reply FakeFramedServer::Reply::close()
{
    Reply reply;
    reply.kind = Close;
    return reply;
}

FakeFramedServer::FakeFramedServer(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    m_server->listen(QHostAddress::LocalHost, 0);
    connect(m_server, &QTcpServer::newConnection, this, &FakeFramedServer::onNewConnection);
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

int FakeFramedServer::openConnections() const
{
    int open = 0;
    for (const QTcpSocket *socket : m_server->findChildren<QTcpSocket *>())
        open += socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
    return open;
}

quint16 FakeFramedServer::refusedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

void FakeFramedServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        ++m_connectionCount;
        m_readers.insert(socket, FrameReader());
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            onReadyRead(socket);
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_readers.remove(socket);
            socket->deleteLater();
        });
    }
}

void FakeFramedServer::onReadyRead(QTcpSocket *socket)
{
    for (;;) {
        // Looked up each time: answering may close the connection and drop it.
        const auto reader = m_readers.find(socket);
        if (reader == m_readers.end() || reader->readFrom(socket) != FrameReader::Complete)
            return;
        const QByteArray message = reader->takeMessage();
        m_requests.append(message);
        m_frames.append(FramedMessage::encode(message));
        emit requestReceived(message);
        Reply reply;
        if (!m_queue.isEmpty())
            reply = m_queue.dequeue();
        else if (m_handler)
            reply = m_handler(message);
        answer(socket, reply);
    }
}

void FakeFramedServer::answer(QTcpSocket *socket, const Reply &reply)
{
    QPointer<QTcpSocket> target(socket);
    QByteArray bytes;
    switch (reply.kind) {
    case Reply::Silent:
        return;
    case Reply::Close:
        socket->disconnectFromHost();
        return;
    case Reply::Raw:
        bytes = reply.bytes;
        break;
    case Reply::Frame:
        bytes = FramedMessage::encode(reply.bytes);
        break;
    }
    const int first = reply.splitAt >= 0 ? qMin(reply.splitAt, bytes.size()) : bytes.size();
    const QByteArray head = bytes.left(first);
    const QByteArray tail = bytes.mid(first);
    const int pause = reply.pauseMs;
    auto writeAll = [target, head, tail, pause] {
        if (!target)
            return;
        target->write(head);
        target->flush();
        if (tail.isEmpty())
            return;
        QTimer::singleShot(pause, target, [target, tail] {
            if (target)
                target->write(tail);
        });
    };
    if (reply.delayMs > 0)
        QTimer::singleShot(reply.delayMs, socket, writeAll);
    else
        writeAll();
}

} // namespace kv::test
