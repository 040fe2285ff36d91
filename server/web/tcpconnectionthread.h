#pragma once

#include <memory>

#include <QByteArray>
#include <QObject>
#include <QString>

class QTcpSocket;
class QTimer;

namespace kv::server {

class ConnectionWorker;
class StaticFile;

// One connection thread of kv_server's pool: lives in a QThread of its own
// and serves one connection at a time with its ConnectionWorker. A connection
// carries one request, which the listener hands over whole; after the reply
// (sent by a ReplySender) the connection is closed and the thread is free for
// the next while the reply goes on. A connection whose request is not complete
// within the read limit, or that closes or fails before that, is dropped
// without a reply.
//
// The main thread owns idle, busy and descriptor; the socket and the worker
// belong to the connection thread.
class TcpConnectionThread : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TcpConnectionThread)

public:
    // `htmlFolder` and `port` are handed to the worker.
    TcpConnectionThread(const QString &htmlFolder, quint16 port);
    ~TcpConnectionThread() override;

    // Ticks of the pool's reaping since the thread was last handed a connection.
    int idle() const { return m_idle; }
    qintptr descriptor() const { return m_descriptor; }
    bool isBusy() const { return m_busy; }
    bool isFailed() const { return m_failed; }

signals:
    // The current connection has ended; the thread is free again.
    void readyConnection();

public slots:
    void init();
    // The connection and the bytes of it the listener has read.
    void newConnection(qintptr descriptor, const QByteArray &bytes);
    // The port the server listens on, once it is known.
    void setListeningPort(quint16 port);
    // The thread has waited long: its database connections close, to open
    // again on their next use.
    void releaseIdleMemory();

private slots:
    void readyWorker();
    void socketReadyRead();
    void socketError();
    void socketDisconnected();
    void readLimitPassed();

private:
    friend class LocalServer;

    // Sends the reply (when there is one), then closes the connection.
    void finishConnection(const QByteArray &reply, std::unique_ptr<StaticFile> file);
    // Ends a connection whose request did not complete, without a reply.
    void dropConnection();
    QTcpSocket *releaseSocket();

    int m_idle = 0;
    qintptr m_descriptor = 0;
    // Connections LocalServer handed to the thread, and those the thread took
    // up: one handed on just before the server ends may never be reached.
    int m_handed = 0;
    int m_taken = 0;
    bool m_busy = false;
    bool m_failed = false;
    QTcpSocket *m_socket = nullptr;
    ConnectionWorker *m_worker = nullptr;

    QString m_htmlFolder;
    quint16 m_port;
    QTimer *m_readTimer;
};

} // namespace kv::server
