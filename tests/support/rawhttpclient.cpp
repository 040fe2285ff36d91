#include "tests/support/rawhttpclient.h"

#include <utility>

#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>

namespace kv::test {

QByteArray RawHttpReply::header(const QByteArray &name) const
{
    for (const QByteArray &line : headerLines) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

RawHttpReply RawHttpReply::split(const QByteArray &bytes)
{
    RawHttpReply reply;
    reply.bytes = bytes;
    const int headEnd = bytes.indexOf("\r\n\r\n");
    const QByteArray head = headEnd < 0 ? bytes : bytes.left(headEnd);
    if (headEnd >= 0)
        reply.body = bytes.mid(headEnd + 4);
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
    }
    if (!head.isEmpty())
        reply.statusLine = lines.takeFirst();
    reply.headerLines = lines;
    return reply;
}

RawHttpClient::RawHttpClient(quint16 port, QObject *parent)
    : QObject(parent)
    , m_socket(new QTcpSocket(this))
{
    connect(m_socket, &QTcpSocket::readyRead, this, [this] {
        m_received += m_socket->readAll();
    });
    connect(m_socket, &QTcpSocket::disconnected, this, [this] {
        m_received += m_socket->readAll();
        m_closed = true;
    });
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this] {
        m_received += m_socket->readAll();
        m_closed = true;
    });
    connect(m_socket, &QTcpSocket::connected, this, [this] {
        if (!m_pending.isEmpty())
            send(std::exchange(m_pending, QByteArray()));
    });
    m_socket->connectToHost(QHostAddress::LocalHost, port);
}

RawHttpClient::~RawHttpClient() = default;

bool RawHttpClient::waitForConnected(int timeoutMs)
{
    return QTest::qWaitFor(
               [this] {
                   return m_socket->state() == QAbstractSocket::ConnectedState || m_closed;
               },
               timeoutMs)
        && m_socket->state() == QAbstractSocket::ConnectedState;
}

void RawHttpClient::send(const QByteArray &piece)
{
    if (m_socket->state() != QAbstractSocket::ConnectedState) {
        m_pending += piece;
        return;
    }
    m_socket->write(piece);
    m_socket->flush();
}

void RawHttpClient::sendPieces(const QList<QByteArray> &pieces, int pauseMs)
{
    for (int i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            QTest::qWait(pauseMs);
        send(pieces.at(i));
    }
}

void RawHttpClient::close()
{
    m_socket->disconnectFromHost();
}

bool RawHttpClient::waitForClosed(int timeoutMs)
{
    return QTest::qWaitFor(
        [this] {
            return m_closed;
        },
        timeoutMs);
}

RawHttpReply RawHttpClient::reply() const
{
    RawHttpReply reply = RawHttpReply::split(m_received);
    reply.closed = m_closed;
    return reply;
}

RawHttpReply RawHttpClient::exchange(quint16 port, const QList<QByteArray> &pieces, int timeoutMs)
{
    RawHttpClient client(port);
    client.waitForConnected(timeoutMs);
    client.sendPieces(pieces);
    client.waitForClosed(timeoutMs);
    return client.reply();
}

} // namespace kv::test
