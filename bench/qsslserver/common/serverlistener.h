// For the TLS comparison of bench_syncserver (--tls-servers) only: the
// listener as it served TLS through QSslSocket (a socket per connection,
// handshakes on threads of its own, the connection then on the serving
// thread), built into kv_sync_server_qssl in place of common/'s. No program
// of the suite uses it.
#pragma once

#include <functional>
#include <vector>

#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QSslConfiguration>
#include <QTcpServer>

#include "common/framedmessage.h"

class QCommandLineParser;
class QSslSocket;
class QThread;
class QTimer;

namespace kv {

// Where and how a server of the suite listens, as its command line gives it:
// --address, --port, --tls-cert and --tls-key, --frame-budget and
// --connections-per-address. A server that is to listen on anything but a
// loopback address must have a certificate and key: its clients' passwords and
// credentials would cross the network in the clear otherwise.
struct ListenerOptions
{
    static constexpr qint64 defaultFrameBudget = 256LL * 1024 * 1024;
    static constexpr int defaultConnectionsPerAddress = 64;
    static constexpr int defaultHandshakeWait = 5000; // ms

    QHostAddress address;
    quint16 port = 0;
    QString certificateFile;
    QString keyFile;
    QSslConfiguration tls; // null unless a certificate and key were given
    // Bytes of requests not yet complete that all connections together may hold.
    qint64 frameBudget = defaultFrameBudget;
    // Open connections of one client address; 0 for no limit.
    int connectionsPerAddress = defaultConnectionsPerAddress;
    // A TLS handshake not finished by then ends its connection.
    int handshakeWait = defaultHandshakeWait;
    // Kept as the suite's listener has them, so that the same server builds
    // on this one; this listener counts no bound of connections.
    int maxConnections = 0;
    int reservedFiles = 64;
    int extraFilesPerConnection = 0;

    bool usesTls() const { return !tls.isNull(); }

    // Adds the options to the parser; the address option defaults to `address`.
    static void addTo(QCommandLineParser &parser, const QString &address, const QString &addressHelp);
    // Reads them from a parser that has processed its arguments. False, with
    // the reason, for a value that cannot be used, a certificate or key that
    // cannot be read, or an address off loopback without them.
    bool read(const QCommandLineParser &parser, QString *error);

    // The certificate (with the chain after it, if any) and the private key,
    // both PEM files, as a server configuration.
    static bool loadTls(const QString &certificateFile, const QString &keyFile, QSslConfiguration *tls, QString *error);
    static qint64 raiseOpenFileLimit();
};

// A connection handed back to its listener (ServerListener::awaitAnswer()):
// on the socket's thread, it reads the client's one framed answer, then waits
// for the client's close, dropping whatever else comes, and frees the socket.
class EndingConnection : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(EndingConnection)

public:
    enum Outcome
    {
        Answered,
        AnswerTooLong,
        ClosedFirst, // the client closed before its answer was complete
        NoAnswerInTime,
    };

    // A child of the socket, it goes where the socket goes.
    EndingConnection(QTcpSocket *socket, quint32 answerLimit, int wait);
    void start();

signals:
    // Once: the answer, or why none came.
    void answered(int outcome, const QByteArray &answer);

private:
    void onReadyRead();
    void onDisconnected();
    void report(Outcome outcome, const QByteArray &answer = QByteArray());
    void finish(bool abort);

    QTcpSocket *m_socket;
    FrameReader m_reader;
    QTimer *m_timer;
    int m_wait;
    bool m_answered = false;
};

// A QTcpServer that enforces ListenerOptions on every connection: a client
// address with too many open connections has the new one closed at once; with
// TLS, each connection is a QSslSocket that is handed out (newConnection(),
// nextPendingConnection()) only once its handshake is done, and closed when
// the handshake fails or takes longer than the limit. Sockets handed out are
// QTcpSocket to their user either way, on the listener's thread.
//
// The handshakes run on a few threads of the listener's own, so that the
// thread that serves the connections never spends its time on them; a
// connection whose client left before its handshake was handed over is
// closed there. Request bytes that came with the handshake wait in the socket
// handed out, and a readyRead() follows its newConnection().
class ServerListener : public QTcpServer
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ServerListener)

public:
    explicit ServerListener(QObject *parent = nullptr);
    // Ends the handshakes under way, with their connections, and their threads.
    ~ServerListener() override;

    // The queue of connections not yet accepted, as the suite's listener's.
    static constexpr int connectionQueue = 4096;

    // Listens with a queue of `backlog` connections not yet accepted.
    bool start(const ListenerOptions &options, int backlog, QString *error);

    // Takes back a connection handed out whose last reply is written (it may
    // still be going out): the reply is sent, the client's framed answer of
    // at most `answerLimit` bytes read, and the client's close awaited, each
    // within `wait` ms, and the socket freed. With TLS that runs on a
    // handshake thread, where the reply is encrypted, the answer decrypted
    // and the connection's TLS state freed. `done` runs once on `receiver`'s
    // thread with the outcome (EndingConnection::Outcome) and the answer;
    // not once `receiver` is gone.
    void awaitAnswer(QTcpSocket *socket,
        quint32 answerLimit,
        int wait,
        QObject *receiver,
        std::function<void(int outcome, const QByteArray &answer)> done);

    // Open connections per client address, as counted now.
    int connectionsOf(const QHostAddress &address) const { return m_perAddress.value(address.toString()); }
    int connections() const
    {
        int open = 0;
        for (const int count : m_perAddress)
            open += count;
        return open;
    }
    // What the suite's listener bounds its connections by; nothing here.
    int connectionBound() const { return 0; }
    void requestTaken(QTcpSocket *) { }
    void requestQueued(QTcpSocket *) { }
    void awaitingRequest(QTcpSocket *) { }
    // This reference listener closes nothing to make room.
    void setQueuedGivingWay(std::function<void(QTcpSocket *)>) { }
    void setAdmission(std::function<QString(const QHostAddress &, const QString &, const QString &)>) { }

    // For a server that stops: takes in what the system has accepted, lets
    // the handshakes under way end (within the handshake wait) and hands out
    // every connection whose handshake is done (newConnection()). Call it
    // while listening, then close().
    void endHandshakes();

signals:
    // A connection closed before it was handed out, and why.
    // `client` is always empty here: this listener keys no clients.
    void refused(const QString &peer, const QString &reason, const QString &client = QString());

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    // Counts a new connection of the address, unless the address has its
    // number of them already (refused()).
    bool admit(const QHostAddress &address, quint16 port);
    void uncount(const QString &address);
    void uncountWhenGone(QTcpSocket *socket, const QString &address);
    // On a handshake thread: the accepted connection's socket, made there
    // and owned by `owner`, an object of that thread, starts its handshake.
    void handshake(QObject *owner, qintptr descriptor, const QString &address);
    // On the handshake thread, once the socket's own work is done: the socket
    // moves to this listener's thread and is handed out there.
    void handOver(QSslSocket *socket);
    void takeHandedOver();
    // The owner of the handshake thread whose turn it is.
    QObject *nextHandshakeOwner();
    void stopHandshakes();

    ListenerOptions m_options;
    QHash<QString, int> m_perAddress;
    // One thread and one owner of the sockets in handshake for each.
    std::vector<QThread *> m_handshakeThreads;
    std::vector<QObject *> m_handshakeOwners;
    size_t m_nextHandshakeThread = 0;
    QMutex m_handedOverLock;
    QList<QSslSocket *> m_handedOver; // moved here, not yet handed out
};

} // namespace kv
