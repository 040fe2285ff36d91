#include "server/web/tcpconnectionthread.h"

#include <QDebug>
#include <QTcpSocket>
#include <QTimer>

#include <unistd.h>

#include "common/logwriter.h"
#include "server/web/connectionworker.h"
#include "server/web/httprequest.h"
#include "server/web/servertimings.h"

namespace kv::server {

namespace {

const QByteArray kForbidden = QByteArrayLiteral("HTTP/1.1 403 Forbidden\r\n"
                                                "Content-Length: 0\r\n"
                                                "Connection: close\r\n\r\n");

} // namespace

TcpConnectionThread::TcpConnectionThread(const QString &htmlFolder, quint16 port)
    : m_htmlFolder(htmlFolder)
    , m_port(port)
    , m_readTimer(new QTimer(this))
{
    Http::setupRequestHandling();
    m_readTimer->setSingleShot(true);
    connect(m_readTimer, &QTimer::timeout, this, &TcpConnectionThread::readLimitPassed);
}

TcpConnectionThread::~TcpConnectionThread()
{
    // Sockets still closing are children of this object and go with it.
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
    delete m_worker;
}

void TcpConnectionThread::init()
{
    m_worker = new ConnectionWorker(m_htmlFolder, m_port);
    connect(m_worker, &ConnectionWorker::ready, this, &TcpConnectionThread::readyWorker);
}

void TcpConnectionThread::setListeningPort(quint16 port)
{
    m_port = port;
    if (m_worker)
        m_worker->setListeningPort(port);
}

void TcpConnectionThread::newConnection(qintptr descriptor)
{
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        qDebug() << socket->errorString();
        delete socket;
        ::close(int(descriptor));
        emit readyConnection();
        return;
    }
    m_socket = socket;
    connect(socket, &QTcpSocket::readyRead, this, &TcpConnectionThread::socketReadyRead);
    connect(socket, &QAbstractSocket::errorOccurred, this, &TcpConnectionThread::socketError);
    connect(socket, &QAbstractSocket::disconnected, this, &TcpConnectionThread::socketDisconnected);
    m_worker->dropRequest();

    const std::optional<uint> owner = m_owner.ownerOf(*socket);
    m_refusing = !owner || *owner != uint(::geteuid());
    if (m_refusing) {
        const QString user = owner ? QString::number(*owner) : QStringLiteral("unknown");
        LogWriter::instance()->write(QStringLiteral("server"),
            QStringLiteral("refuse connection of user ") + user,
            QStringLiteral("server.log"));
    }
    m_readTimer->start(ServerTimings::current().readLimit);
}

void TcpConnectionThread::socketReadyRead()
{
    if (!m_socket)
        return;
    const QByteArray data = m_socket->readAll();
    if (m_refusing) {
        // The refusal waits for the whole head: closing with unread bytes
        // would reset the connection and lose the reply.
        m_refusedHead += data;
        if (Http::headEnd(m_refusedHead, &m_refusedScan) >= 0 || m_refusedHead.size() > Http::headLimit)
            finishConnection(kForbidden);
        return;
    }
    m_worker->readData(data);
}

void TcpConnectionThread::readyWorker()
{
    if (!m_socket)
        return;
    const QByteArray reply = m_worker->takeOutput();
    finishConnection(m_failed ? QByteArray() : reply);
}

void TcpConnectionThread::socketError()
{
    if (!m_socket)
        return;
    m_failed = true;
    qDebug() << m_socket->errorString();
    // Once the request is complete its handler finishes; before that the
    // connection is given up.
    if (!m_worker->isHandling())
        dropConnection();
}

void TcpConnectionThread::socketDisconnected()
{
    if (!m_socket)
        return;
    m_failed = true;
    if (!m_worker->isHandling())
        dropConnection();
}

void TcpConnectionThread::readLimitPassed()
{
    if (!m_socket)
        return;
    if (m_refusing)
        finishConnection(kForbidden);
    else if (!m_worker->isHandling())
        dropConnection();
}

QTcpSocket *TcpConnectionThread::releaseSocket()
{
    QTcpSocket *socket = m_socket;
    m_socket = nullptr;
    m_readTimer->stop();
    m_refusing = false;
    m_refusedHead.clear();
    m_refusedScan = {};
    socket->disconnect(this);
    return socket;
}

void TcpConnectionThread::finishConnection(const QByteArray &reply)
{
    QTcpSocket *socket = releaseSocket();
    // The whole reply at once: the buffered write path would send a large
    // file in pieces over several turns of the event loop.
    if (!reply.isEmpty()) {
        socket->write(reply);
        socket->flush();
    }
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        socket->deleteLater();
    } else {
        // A client that never reads the rest of its reply does not keep the
        // socket open for ever.
        QTimer::singleShot(ServerTimings::current().readLimit, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
    }
    emit readyConnection();
}

void TcpConnectionThread::dropConnection()
{
    QTcpSocket *socket = releaseSocket();
    m_worker->dropRequest();
    socket->abort();
    socket->deleteLater();
    emit readyConnection();
}

} // namespace kv::server
