/*
 * Runs one connection at a time: newConnection() wraps the handed descriptor in a socket, feeds
 * the worker and arms the read timer. The worker's ready signal ends it through
 * finishConnection(); an error, a disconnect or the timer ends it through dropConnection() while
 * the worker is not handling. Both paths go through releaseSocket() and emit readyConnection().
 */
#include "server/web/tcpconnectionthread.h"

#include <QDebug>
#include <QTcpSocket>
#include <QTimer>

#include <unistd.h>

#include "common/threadconnections.h"
#include "server/web/connectionworker.h"
#include "server/web/httprequest.h"
#include "server/web/replysender.h"
#include "server/web/servertimings.h"
#include "server/web/staticfolder.h"

namespace kv::server {

TcpConnectionThread::TcpConnectionThread(const QString &htmlFolder, quint16 port)
    : m_htmlFolder(htmlFolder)
    , m_port(port)
    , m_readTimer(new QTimer(this))
{
    Http::setupRequestHandling();
    // Single shot: the read limit runs once per connection, from newConnection() to the end of
    // that connection.
    m_readTimer->setSingleShot(true);
    connect(m_readTimer, &QTimer::timeout, this, &TcpConnectionThread::readLimitPassed);
}

TcpConnectionThread::~TcpConnectionThread()
{
    // Sockets still closing are children of this object and go with it.
    if (m_socket) {
        // Disconnected first, so the signals abort() may emit do not reach the slots of an object
        // being destroyed.
        m_socket->disconnect(this);
        m_socket->abort();
    }
    // The server ended before this thread's loop reached the connection it
    // was handed: nothing else would close it.
    if (m_taken != m_handed && m_descriptor > 0)
        ::close(int(m_descriptor));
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
    // The port can arrive before init() has made the worker; m_port keeps it for init().
    if (m_worker)
        m_worker->setListeningPort(port);
}

void TcpConnectionThread::releaseIdleMemory()
{
    ThreadConnections::closeLocal();
}

void TcpConnectionThread::newConnection(qintptr descriptor, const QByteArray &bytes)
{
    // Counted before the descriptor is checked, so a descriptor that fails here is already closed
    // by this method and the destructor does not close it again.
    ++m_taken;
    auto *socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        qDebug() << socket->errorString();
        delete socket;
        ::close(int(descriptor));
        // The thread is free again even though no connection was served.
        emit readyConnection();
        return;
    }
    m_socket = socket;
    connect(socket, &QTcpSocket::readyRead, this, &TcpConnectionThread::socketReadyRead);
    connect(socket, &QAbstractSocket::errorOccurred, this, &TcpConnectionThread::socketError);
    connect(socket, &QAbstractSocket::disconnected, this, &TcpConnectionThread::socketDisconnected);
    // Clears whatever the previous connection left in the worker before the new bytes arrive.
    m_worker->dropRequest();
    // Read afresh for each connection, so a change to current() applies to the next connection.
    m_readTimer->start(ServerTimings::current().readLimit);
    if (!bytes.isEmpty())
        m_worker->readData(bytes);
}

void TcpConnectionThread::socketReadyRead()
{
    if (!m_socket)
        return;
    m_worker->readData(m_socket->readAll());
}

void TcpConnectionThread::readyWorker()
{
    if (!m_socket)
        return;
    const QByteArray reply = m_worker->takeOutput();
    std::unique_ptr<StaticFile> file = m_worker->takeFile();
    // Output and file are taken in both cases, so nothing carries over to the next connection; a
    // failed connection only gets its socket closed.
    if (m_failed)
        finishConnection(QByteArray(), nullptr);
    else
        finishConnection(reply, std::move(file));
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
    if (m_socket && !m_worker->isHandling())
        dropConnection();
}

QTcpSocket *TcpConnectionThread::releaseSocket()
{
    QTcpSocket *socket = m_socket;
    m_socket = nullptr;
    // With m_socket null and the signals disconnected, no slot acts on this socket any more.
    m_readTimer->stop();
    socket->disconnect(this);
    return socket;
}

void TcpConnectionThread::finishConnection(const QByteArray &reply, std::unique_ptr<StaticFile> file)
{
    ReplySender::send(releaseSocket(), reply, std::move(file));
    emit readyConnection();
}

void TcpConnectionThread::dropConnection()
{
    QTcpSocket *socket = releaseSocket();
    m_worker->dropRequest();
    socket->abort();
    // Deferred deletion, since this can run inside a slot of the socket's own signal.
    socket->deleteLater();
    emit readyConnection();
}

} // namespace kv::server
