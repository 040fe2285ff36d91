#include "server/web/localserver.h"

#include <algorithm>

#include <QHostAddress>
#include <QThread>
#include <QTimerEvent>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include "common/listenqueue.h"
#include "common/logwriter.h"
#include "server/web/incomingconnections.h"
#include "server/web/servertimings.h"
#include "server/web/tcpconnectionthread.h"

namespace kv::server {

namespace {

// Each connection thread holds a socket and the database connections of its
// handlers; the usual soft limit of 1024 open files is reached near 64 threads.
void raiseOpenFileLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Connections not yet accepted that the system keeps waiting, as kv_sync_server does.
constexpr int listenQueue = 1024;

} // namespace

LocalServer::LocalServer(quint16 port, const QString &htmlFolder, QObject *parent)
    : QTcpServer(parent)
    , m_log(LogWriter::instance())
    , m_incoming(new IncomingConnections(this))
    , m_htmlFolder(htmlFolder)
    , m_port(port)
{
    raiseOpenFileLimit();
    // Out of open files, say, the listener would stop for good; it takes up
    // again once connections have ended.
    keepAccepting(this, [this](const QString &line) {
        m_log->write(QStringLiteral("server"), line, QStringLiteral("server.log"));
    });
    connect(m_incoming, &IncomingConnections::requestArrived, this, &LocalServer::requestArrived);
    createConnectionThread();
    if (listen(QHostAddress::LocalHost, port)) {
        m_log->write(QStringLiteral("server"), QStringLiteral("local port open"), QStringLiteral("server.log"));
        raiseListenQueue(this, listenQueue);
        m_port = serverPort();
        // With a port chosen by the system, the first thread learns it now.
        if (m_port != port) {
            for (TcpConnectionThread *connection : qAsConst(m_pool)) {
                const quint16 chosen = m_port;
                QMetaObject::invokeMethod(connection, [connection, chosen] {
                    connection->setListeningPort(chosen);
                });
            }
        }
    } else {
        m_log->write(QStringLiteral("server"),
            QStringLiteral("local port can't be open because ") + errorString(),
            QStringLiteral("server.log"));
    }
    m_timerId = startTimer(ServerTimings::current().tick);
}

LocalServer::~LocalServer()
{
    killTimer(m_timerId);
    close();
    delete m_incoming;
    while (!m_waiting.isEmpty())
        ::close(int(m_waiting.dequeue().first));

    QList<QThread *> threads;
    for (TcpConnectionThread *connection : qAsConst(m_pool)) {
        QThread *thread = connection->thread();
        // Deleted in its own thread once its event loop has ended. A
        // deleteLater() from here could be run by a loop nested in a handler
        // (a worker waiting for a link description), under that handler.
        connect(thread, &QThread::finished, connection, &QObject::deleteLater);
        thread->quit();
        threads.append(thread);
    }
    m_pool.clear();
    for (const QPointer<QThread> &thread : qAsConst(m_retiring)) {
        if (thread)
            threads.append(thread.data());
    }
    for (QThread *thread : qAsConst(threads)) {
        thread->wait();
        delete thread;
    }
}

TcpConnectionThread *LocalServer::createConnectionThread()
{
    auto *connection = new TcpConnectionThread(m_htmlFolder, m_port);
    m_log->write(QStringLiteral("server"), QStringLiteral("create connection thread"), QStringLiteral("server.log"));
    auto *thread = new QThread;
    connection->moveToThread(thread);
    connect(thread, &QThread::started, connection, &TcpConnectionThread::init);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start(QThread::InheritPriority);
    connect(connection, &TcpConnectionThread::readyConnection, this, &LocalServer::readyConnection);
    m_pool.append(connection);
    return connection;
}

TcpConnectionThread *LocalServer::freeConnectionThread()
{
    TcpConnectionThread *found = nullptr;
    for (TcpConnectionThread *connection : qAsConst(m_pool)) {
        if (!connection->m_busy) {
            found = connection;
            break;
        }
    }
    if (!found && m_pool.size() < ServerTimings::current().poolLimit)
        found = createConnectionThread();
    if (found)
        found->m_idle = 0;
    return found;
}

int LocalServer::incomingCount() const
{
    return m_incoming->count();
}

void LocalServer::incomingConnection(qintptr descriptor)
{
    const std::optional<uint> owner = m_owner.ownerOf(descriptor, serverAddress(), m_port);
    if (!owner || *owner != uint(::geteuid())) {
        const QString user = owner ? QString::number(*owner) : QStringLiteral("unknown");
        m_log->write(QStringLiteral("server"),
            QStringLiteral("refuse connection of user ") + user,
            QStringLiteral("server.log"));
        ::close(int(descriptor));
        return;
    }
    m_incoming->add(descriptor);
}

void LocalServer::requestArrived(qintptr descriptor, const QByteArray &bytes)
{
    const Request request(descriptor, bytes);
    TcpConnectionThread *connection = m_waiting.isEmpty() ? freeConnectionThread() : nullptr;
    if (connection)
        handOver(connection, request);
    else
        m_waiting.enqueue(request);
}

void LocalServer::handOver(TcpConnectionThread *connection, const Request &request)
{
    connection->m_descriptor = request.first;
    connection->m_busy = true;
    ++connection->m_handed;
    QMetaObject::invokeMethod(connection, [connection, request] {
        connection->newConnection(request.first, request.second);
    });
}

void LocalServer::readyConnection()
{
    auto *connection = qobject_cast<TcpConnectionThread *>(sender());
    if (!connection || !m_pool.contains(connection))
        return;
    connection->m_busy = false;
    connection->m_failed = false;
    connection->m_descriptor = 0;
    ++m_served;

    if (!m_waiting.isEmpty()) {
        connection->m_idle = 0;
        handOver(connection, m_waiting.dequeue());
    }
}

void LocalServer::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_timerId) {
        QTcpServer::timerEvent(event);
        return;
    }
    reapIdleThreads();
    releaseMemory();
}

void LocalServer::releaseMemory()
{
    // A whole tick without a request after some were served, or after threads
    // closed their connections: what that left free in the heaps goes back to
    // the system, however it lies.
    const bool quiet = m_served == m_servedAtLastTick && m_waiting.isEmpty()
        && std::none_of(m_pool.cbegin(), m_pool.cend(), [](const TcpConnectionThread *connection) {
               return connection->m_busy;
           });
    if (quiet && (m_served != m_servedAtRelease || m_threadsReleased)) {
        m_servedAtRelease = m_served;
        m_threadsReleased = false;
        ::malloc_trim(0);
    }
    m_servedAtLastTick = m_served;

    // Threads that have waited a while close their database connections; the
    // heaps are trimmed at the next quiet tick.
    for (TcpConnectionThread *connection : qAsConst(m_pool)) {
        if (connection->m_busy || connection->m_idle != ServerTimings::current().releaseTicks)
            continue;
        QMetaObject::invokeMethod(connection, &TcpConnectionThread::releaseIdleMemory);
        m_threadsReleased = true;
    }
}

void LocalServer::reapIdleThreads()
{
    m_retiring.removeAll(QPointer<QThread>());
    if (m_pool.size() == 1)
        return;
    const int limit = ServerTimings::current().idleTicks;
    for (auto it = m_pool.begin(); it != m_pool.end();) {
        TcpConnectionThread *connection = *it;
        ++connection->m_idle;
        if (connection->m_busy || connection->m_idle <= limit) {
            ++it;
            continue;
        }
        QThread *thread = connection->thread();
        thread->quit();
        connection->deleteLater();
        m_retiring.append(thread);
        it = m_pool.erase(it);
    }
}

} // namespace kv::server
