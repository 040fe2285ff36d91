#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QQueue>
#include <QString>
#include <QTcpServer>

#include "server/web/peerowner.h"

class QThread;

namespace kv {
class LogWriter;
}

namespace kv::server {

class IncomingConnections;
class TcpConnectionThread;

// kv_server's HTTP listener on 127.0.0.1 with its pool of connection threads.
//
// Only processes of the server's own account are served: a connection whose
// client belongs to another account, or whose owner cannot be told, is closed
// as it is accepted, unread, and never reaches a thread. The others are read
// in this thread until their request is whole (IncomingConnections), so a
// client that sends nothing holds no thread; up to 1024 connections wait in
// the system's queue before they are accepted. A connection that cannot be
// accepted (the process is out of open files) is logged, and accepting goes
// on shortly after (keepAccepting()).
//
// A whole request goes to a free connection thread. The pool starts with one
// thread and grows by one whenever a request arrives while every thread is
// busy, up to ServerTimings::poolLimit; while all of those are busy, requests
// wait here in their order. Every tick each thread ages by one while the pool
// holds two or more, and a free thread that has aged past
// ServerTimings::idleTicks goes. A thread keeps little while it waits: once it
// has aged ServerTimings::releaseTicks it closes its database connections, and
// after a whole tick without a request that followed served ones (or such
// closes) the memory left free goes back to the system. The pool's
// bookkeeping runs in the thread that created the server; connections are
// handed over by queued calls.
class LocalServer : public QTcpServer
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LocalServer)

public:
    // Port 0 lets the system choose (tests). `htmlFolder` holds the static
    // files. A port that cannot be opened is only logged.
    explicit LocalServer(
        quint16 port = 3000, const QString &htmlFolder = QStringLiteral("html"), QObject *parent = nullptr);
    // Quits every connection thread and waits for it.
    ~LocalServer() override;

    const QList<TcpConnectionThread *> &pool() const { return m_pool; }
    TcpConnectionThread *createConnectionThread();
    // The first free thread of the pool, else a new one while the pool is
    // below its limit; null when the pool is full and busy.
    TcpConnectionThread *freeConnectionThread();
    // One tick of the reaping; the server's timer runs it every tick.
    void reapIdleThreads();

    // Connections whose request has not fully arrived.
    int incomingCount() const;

protected:
    void incomingConnection(qintptr descriptor) override;
    void timerEvent(QTimerEvent *event) override;

private slots:
    void readyConnection();

private:
    using Request = QPair<qintptr, QByteArray>; // a connection and its request's bytes

    void requestArrived(qintptr descriptor, const QByteArray &bytes);
    void handOver(TcpConnectionThread *connection, const Request &request);
    void releaseMemory();

    LogWriter *m_log;
    PeerOwner m_owner;
    IncomingConnections *m_incoming;
    QList<TcpConnectionThread *> m_pool;
    // Whole requests that wait for a free thread, in the order they came.
    QQueue<Request> m_waiting;
    // Threads reaped but not yet deleted.
    QList<QPointer<QThread>> m_retiring;
    QString m_htmlFolder;
    quint16 m_port;
    int m_timerId = 0;
    // Requests served: in all, at the last tick and at the last release of memory.
    quint64 m_served = 0;
    quint64 m_servedAtLastTick = 0;
    quint64 m_servedAtRelease = 0;
    bool m_threadsReleased = false; // since the last release of memory
};

} // namespace kv::server
