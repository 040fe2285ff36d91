#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include "server/web/httprequest.h"
#include "server/web/peerowner.h"

class QTcpSocket;
class QTimer;

namespace kv::server {

class ConnectionWorker;

// One connection thread of kv_server's pool: lives in a QThread of its own
// and serves one connection at a time with its ConnectionWorker. A connection
// carries one request; after the reply the connection is closed.
//
// Only processes of the server's own account are served: a client owned by
// another account, or whose owner cannot be told, gets "403 Forbidden" once
// its head has arrived (its bytes are read and dropped) and reaches no
// handler. A connection whose request is not complete within the read limit,
// or that closes or fails before that, is dropped without a reply.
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
    void newConnection(qintptr descriptor);
    // The port the server listens on, once it is known.
    void setListeningPort(quint16 port);

private slots:
    void readyWorker();
    void socketReadyRead();
    void socketError();
    void socketDisconnected();
    void readLimitPassed();

private:
    friend class LocalServer;

    // Writes the reply (when there is one), then closes the connection.
    void finishConnection(const QByteArray &reply);
    // Ends a connection whose request did not complete, without a reply.
    void dropConnection();
    QTcpSocket *releaseSocket();

    int m_idle = 0;
    qintptr m_descriptor = 0;
    bool m_busy = false;
    bool m_failed = false;
    QTcpSocket *m_socket = nullptr;
    ConnectionWorker *m_worker = nullptr;

    QString m_htmlFolder;
    quint16 m_port;
    PeerOwner m_owner;
    QTimer *m_readTimer;
    bool m_refusing = false;
    QByteArray m_refusedHead;
    Http::HeadScan m_refusedScan; // how far m_refusedHead was read
};

} // namespace kv::server
