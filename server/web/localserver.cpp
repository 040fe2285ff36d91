#include "server/web/localserver.h"

#include <QHostAddress>
#include <QThread>
#include <QTimerEvent>

#include <sys/resource.h>
#include <unistd.h>

#include "common/logwriter.h"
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

} // namespace

LocalServer::LocalServer(quint16 port, const QString &htmlFolder, QObject *parent)
    : QTcpServer(parent)
    , m_log(LogWriter::instance())
    , m_htmlFolder(htmlFolder)
    , m_port(port)
{
    raiseOpenFileLimit();
    createConnectionThread();
    if (listen(QHostAddress::LocalHost, port)) {
        m_log->write(QStringLiteral("server"), QStringLiteral("local port open"), QStringLiteral("server.log"));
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
    while (!m_waiting.isEmpty())
        ::close(int(m_waiting.dequeue()));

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

void LocalServer::incomingConnection(qintptr descriptor)
{
    TcpConnectionThread *connection = m_waiting.isEmpty() ? freeConnectionThread() : nullptr;
    if (!connection) {
        m_waiting.enqueue(descriptor);
    } else {
        handOver(connection, descriptor);
    }
    if (!m_paused && poolIsFullAndBusy()) {
        pauseAccepting();
        m_paused = true;
    }
}

void LocalServer::handOver(TcpConnectionThread *connection, qintptr descriptor)
{
    connection->m_descriptor = descriptor;
    connection->m_busy = true;
    QMetaObject::invokeMethod(connection, [connection, descriptor] {
        connection->newConnection(descriptor);
    });
}

bool LocalServer::poolIsFullAndBusy() const
{
    if (m_pool.size() < ServerTimings::current().poolLimit)
        return false;
    for (const TcpConnectionThread *connection : m_pool) {
        if (!connection->m_busy)
            return false;
    }
    return true;
}

void LocalServer::readyConnection()
{
    auto *connection = qobject_cast<TcpConnectionThread *>(sender());
    if (!connection || !m_pool.contains(connection))
        return;
    connection->m_busy = false;
    connection->m_failed = false;
    connection->m_descriptor = 0;

    if (!m_waiting.isEmpty()) {
        connection->m_idle = 0;
        handOver(connection, m_waiting.dequeue());
    } else if (m_paused) {
        m_paused = false;
        resumeAccepting();
    }
}

void LocalServer::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_timerId)
        reapIdleThreads();
    else
        QTcpServer::timerEvent(event);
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
