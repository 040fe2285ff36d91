#pragma once

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QPointer>
#include <QTcpServer>

#include "common/framedmessage.h"

class QCommandLineParser;
class QThread;
class QTimer;

namespace kv {

class ConnectionCloser;
class ServerTlsContext;

// Where and how a server of the suite listens, as its command line gives it:
// --address, --port, --tls-cert and --tls-key, --frame-budget,
// --connections-per-address and --max-connections. A server that is to
// listen on anything but a loopback address must have a certificate and key:
// its clients' passwords and credentials would cross the network in the clear
// otherwise.
struct ListenerOptions
{
    static constexpr qint64 defaultFrameBudget = 256LL * 1024 * 1024;
    static constexpr int defaultConnectionsPerAddress = 64;
    static constexpr int defaultHandshakeWait = 5000; // ms
    static constexpr int defaultReservedFiles = 64;
    // Connections at once unless set otherwise: an idle TLS connection
    // takes about 25 KiB, so these take about 200 MiB.
    static constexpr int defaultMaxConnections = 8192;
    // Fewer connections at once than this serve not even a household: a
    // server whose open files leave room for fewer, unless maxConnections
    // asks for fewer still, does not start (ServerListener::start()).
    static constexpr int leastConnections = 16;

    QHostAddress address;
    quint16 port = 0;
    QString certificateFile;
    QString keyFile;
    std::shared_ptr<const ServerTlsContext> tls; // none unless a certificate and key were given
    // Bytes of requests not yet complete that all connections together may hold.
    qint64 frameBudget = defaultFrameBudget;
    // Open connections of one client address; 0 for no limit.
    int connectionsPerAddress = defaultConnectionsPerAddress;
    // A TLS handshake not finished by then ends its connection.
    int handshakeWait = defaultHandshakeWait;
    // Connections open at once, at most (connectionBound()); 0 for
    // defaultMaxConnections.
    int maxConnections = 0;
    // Open files the server keeps besides its connections (its database,
    // logs and threads, its own connections to other servers), and files
    // each connection holds besides its socket (and, with TLS, its socket
    // pair).
    int reservedFiles = defaultReservedFiles;
    int extraFilesPerConnection = 0;

    bool usesTls() const { return tls != nullptr; }
    // The files one connection holds: its socket (with TLS, its socket pair
    // too) and extraFilesPerConnection.
    int filesPerConnection() const;
    // The connections that may be open at once when the process may have
    // `openFiles` files open: maxConnections, or fewer when what is left of
    // the files after reservedFiles holds fewer.
    int connectionBound(qint64 openFiles) const;
    // Connections beyond the bound that may still be closing, closed to make
    // room for new ones: they hold their files until they are gone, out of
    // the reserved files (a quarter of them), at least one. When `openFiles`
    // leave room beyond the bound (a bound lower than the files hold), up to
    // an eighth of the bound more: a flood at the bound closes connections
    // as fast as it opens them, and a new client must not find them all
    // still closing.
    int closingSlack(qint64 openFiles = 0) const;
    // Why `openFiles` files are too few (see leastConnections), with the
    // limit that would do; empty when they will do.
    QString tooFewFiles(qint64 openFiles) const;

    // Raises the process's limit of open files as far as it may (its soft
    // limit to its hard one), and returns the limit it has then.
    static qint64 raiseOpenFileLimit();
    static qint64 openFileLimit();

    // Adds the options to the parser; the address option defaults to `address`.
    static void addTo(QCommandLineParser &parser, const QString &address, const QString &addressHelp);
    // Reads them from a parser that has processed its arguments. False, with
    // the reason, for a value that cannot be used, a certificate or key that
    // cannot be read, a certificate out of its dates, or an address off
    // loopback without them.
    bool read(const QCommandLineParser &parser, QString *error);

    // The certificate (with the chain after it, if any) and the private key,
    // both PEM files, as the context of the server's TLS connections. A
    // certificate that comes alone is sent with its issuers, as far as the
    // system's authorities have them.
    static bool loadTls(const QString &certificateFile,
        const QString &keyFile,
        std::shared_ptr<const ServerTlsContext> *tls,
        QString *error);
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
// TLS, a connection is handed out (newConnection(), nextPendingConnection())
// only once its handshake is done, and closed when the handshake fails or
// takes longer than the limit. Sockets handed out are plain QTcpSocket to
// their user either way, on the listener's thread, with the client's address
// and port as their peer's.
//
// Every connection counts against one bound of the whole server (so that
// its open files never run out), from its accept until all its files are
// closed: a plain one until its socket is deleted, a TLS one until both its
// TLS connection and the socket handed out (if any) are. A new connection
// beyond the bound closes a connection of the client that holds the most,
// counted by its wider network first (clientNetworkKey(), an IPv6 /48) and
// then by its clientAddressKey(), so that a client holding many cannot keep
// one that holds few out. Of that client's connections, the one that waited
// longest for a request goes first, then one whose request is queued behind
// the client's own; one with a request being served never does. When the
// new connection's own client holds as many as that one, or none can be
// closed, or closingSlack() connections beyond the bound are still closing,
// the new one is closed instead. Its user says what each connection does
// (requestQueued(), requestTaken(), awaitingRequest()).
//
// TLS runs on a few threads of the listener's own, so that the thread that
// serves the connections never spends its time on it: each connection stays
// on one of them from its handshake to its close (ServerTlsConnection), and
// the socket handed out is the local end of a socket pair that carries the
// connection's decrypted bytes. Request bytes that came with the handshake
// wait there, and a readyRead() follows its newConnection().
class ServerListener : public QTcpServer
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ServerListener)

public:
    explicit ServerListener(QObject *parent = nullptr);
    // Ends the TLS connections on its threads, and the threads.
    ~ServerListener() override;

    // The connections the system keeps for it before it accepts them, at
    // most (the system may keep fewer: net.core.somaxconn). A flood of
    // connections that fills the queue has the system drop the next
    // client's first packet, which a real client then sends again a second
    // or more later: the queue holds the flood's connections and room
    // beside them while they are taken and closed.
    static constexpr int connectionQueue = 4096;

    // Listens with a queue of `backlog` connections not yet accepted. False,
    // with the reason, when it cannot, or when the process's limit of open
    // files is too low (ListenerOptions::tooFewFiles()).
    bool start(const ListenerOptions &options, int backlog, QString *error);

    // Takes back a connection handed out whose last reply is written (it may
    // still be going out): the reply is sent, the client's framed answer of
    // at most `answerLimit` bytes read, and the client's close awaited, each
    // within `wait` ms, and the socket freed. `done` runs once on `receiver`'s
    // thread with the outcome (EndingConnection::Outcome) and the answer;
    // not once `receiver` is gone.
    void awaitAnswer(QTcpSocket *socket,
        quint32 answerLimit,
        int wait,
        QObject *receiver,
        std::function<void(int outcome, const QByteArray &answer)> done);

    // Open connections of the client address (an IPv6 address: of its /64
    // network, clientAddressKey()), as counted now.
    int connectionsOf(const QHostAddress &address) const;
    // Open connections (those closing included, until their files are),
    // and how many may be open at once.
    int connections() const { return int(m_connections.size()); }
    int connectionBound() const { return m_bound; }

    // The connection handed out has a whole request that waits its turn
    // behind requests of its client, no work started for it: it may give
    // way to a new connection, after its client's connections that wait for
    // a request.
    void requestQueued(QTcpSocket *socket);
    // How a connection with a request queued is ended when it gives way to
    // a new one: `end` tells its client what it must know (its request was
    // not served) and closes the socket. Without it, the connection is shut
    // down as one that waits for a request.
    void setQueuedGivingWay(std::function<void(QTcpSocket *socket)> end) { m_queuedGivingWay = std::move(end); }
    // Whether a new connection of the client (its address `peer`, as
    // clientAddressKey() and clientNetworkKey(), empty for IPv4) is taken at
    // all: `admit` answers the reason it is not, or an empty text. Asked as
    // it is accepted, before its TLS handshake; one held back is closed at
    // once.
    using Admission = std::function<QString(const QHostAddress &peer, const QString &address, const QString &network)>;
    void setAdmission(Admission admit) { m_admission = std::move(admit); }
    // The connection handed out has a request being served: it does not give
    // way to a new one meanwhile.
    void requestTaken(QTcpSocket *socket);
    // The connection handed out waits for its next request from now on (a
    // connection taken back through awaitAnswer() does so by itself).
    void awaitingRequest(QTcpSocket *socket);

    // For a server that stops: takes in what the system has accepted and
    // stops listening (a client that connects later is refused), lets the
    // TLS handshakes under way end (within the handshake wait; those that
    // take longer are closed, their clients sent nothing yet) and hands out
    // every connection whose handshake is done (newConnection()), so that
    // the server can answer each one before it goes. Call it while
    // listening, then close().
    void endHandshakes();

signals:
    // A connection closed before it was handed out (or to make room), and
    // why; `client` is its clientAddressKey(), empty when none is known.
    void refused(const QString &peer, const QString &reason, const QString &client);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    enum class State
    {
        Idle, // waiting for a request (or in its TLS handshake)
        Queued, // a whole request waits its turn
        Served, // a request is being served
        Closing, // closed here, its files not yet
    };
    struct Connection
    {
        quint64 id = 0;
        QString key; // clientAddressKey()
        QString peer;
        std::shared_ptr<ConnectionCloser> tls; // null for a plain connection
        QPointer<QTcpSocket> socket; // once handed out
        State state = State::Idle;
        quint64 since = 0; // when it came to its state, in m_tick
        std::list<quint64>::iterator place; // in its client's list of the state (idle or queued)
        // Objects still holding its files: its socket; with TLS, its TLS
        // connection and the socket handed out.
        int holders = 1;
    };
    // A client that holds a connection that can be closed, as the one to
    // close is chosen: the most connections of its network, then of its
    // address, one idle before one queued, the longer waiting first.
    struct Rank
    {
        int network = 0;
        int address = 0;
        bool idle = false;
        quint64 since = 0;
        QString networkKey;
        QString addressKey;
        bool operator<(const Rank &other) const;
    };
    struct Client
    {
        QString network; // the key of its Network
        int count = 0;
        std::list<quint64> idle; // the longest waiting first
        std::list<quint64> queued;
        std::optional<Rank> rank; // as its network holds it, when it has one to close
    };
    struct Network
    {
        int count = 0;
        std::set<Rank> clients; // those with a connection to close
        std::optional<Rank> rank; // as m_candidates holds it
    };

    // Counts a new connection of the address, unless the address has its
    // number of them already, or the server has and none can give way
    // (refused()). Its id, or 0.
    quint64 admit(const QHostAddress &address, quint16 port);
    bool makeRoom(const QString &peer, const QString &key, const QString &network);
    // Shuts the connection down: it ends on its own thread (or at its
    // socket's next read notice). False when it is going already.
    static bool shutDown(const Connection &connection);
    // "2001:2:0:1::/64 holds 3, 2001:2::/48 holds 5", as counted now.
    QString holding(const QString &key, const QString &network) const;
    void setState(Connection &connection, State state);
    // Ranks the client again, and its network, after its counts or its
    // connections to close changed.
    void rank(const QString &key);
    // One of the connection's holders is gone; the connection with the last.
    void release(quint64 id);
    void forgetWhenGone(QObject *connection, quint64 id);
    // On a TLS thread: the accepted connection, owned there by `owner`, an
    // object of that thread, starts its handshake.
    void handshake(QObject *owner,
        qintptr descriptor,
        const QHostAddress &address,
        quint16 port,
        quint64 id,
        std::shared_ptr<ConnectionCloser> closer);
    // On this listener's thread: the local ends of the connections whose
    // handshakes are done become sockets, handed out.
    void takeHandedOver();
    // The owner of the TLS thread whose turn it is.
    QObject *nextTlsOwner();
    void stopTlsThreads();

    ListenerOptions m_options;
    std::function<void(QTcpSocket *)> m_queuedGivingWay;
    Admission m_admission;
    QHash<quint64, Connection> m_connections; // every open one, by id
    QHash<QString, Client> m_clients; // by clientAddressKey()
    // By clientNetworkKey(), or the client's own key where that is its network.
    QHash<QString, Network> m_networks;
    // Each network with a connection to close, by its client to close it of.
    std::set<Rank> m_candidates;
    QHash<QTcpSocket *, quint64> m_handedOut;
    quint64 m_lastId = 0;
    quint64 m_tick = 0;
    int m_bound = 0;
    int m_slack = 1;
    // One thread and one owner of its TLS connections for each.
    std::vector<QThread *> m_tlsThreads;
    std::vector<QObject *> m_tlsOwners;
    size_t m_nextTlsThread = 0;
    QMutex m_handedOverLock;
    struct HandedOver
    {
        int descriptor; // the local end of the connection's socket pair
        QHostAddress address;
        quint16 port;
        quint64 id;
    };
    QList<HandedOver> m_handedOver; // from the TLS threads, not yet handed out
};

} // namespace kv
