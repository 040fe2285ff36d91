#pragma once

#include <QList>
#include <QPointer>
#include <QQueue>
#include <QString>
#include <QTcpServer>

class QThread;

namespace kv {
class LogWriter;
}

namespace kv::server {

class TcpConnectionThread;

// kv_server's HTTP listener on 127.0.0.1 with its pool of connection threads.
// The pool starts with one thread and grows by one whenever a connection
// arrives while every thread is busy, up to ServerTimings::poolLimit; while
// all of those are busy the server stops accepting, so further clients wait
// in the kernel's backlog. Every tick each thread ages by one while the pool
// holds two or more, and a free thread that has aged past
// ServerTimings::idleTicks goes. The pool's bookkeeping runs in the thread
// that created the server; connections are handed over by queued calls.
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

protected:
    void incomingConnection(qintptr descriptor) override;
    void timerEvent(QTimerEvent *event) override;

private slots:
    void readyConnection();

private:
    void handOver(TcpConnectionThread *connection, qintptr descriptor);
    bool poolIsFullAndBusy() const;

    LogWriter *m_log;
    QList<TcpConnectionThread *> m_pool;
    // Connections accepted in the same burst in which the pool filled up.
    QQueue<qintptr> m_waiting;
    // Threads reaped but not yet deleted.
    QList<QPointer<QThread>> m_retiring;
    QString m_htmlFolder;
    quint16 m_port;
    int m_timerId = 0;
    bool m_paused = false;
};

} // namespace kv::server
