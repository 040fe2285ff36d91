#pragma once

#include <functional>
#include <memory>

#include <QMutex>
#include <QObject>
#include <QString>

struct ssl_ctx_st;
struct ssl_st;
class QSocketNotifier;
class QTimer;

namespace kv {

// The server's side of TLS, made once for all its connections: the
// certificate with its chain, the private key, TLS 1.2 or later, no
// certificate asked of clients (they prove themselves inside the protocol).
// TLS 1.2 takes only suites of forward secrecy (ECDHE) and authenticated
// encryption (AES-GCM, ChaCha20-Poly1305), in the server's order; TLS 1.3
// its own suites. The tickets by which clients resume their sessions are
// sealed with a key made anew every ticketKeyPeriodMs; the one before still
// opens tickets for one more period, after which its tickets are no longer
// honoured. A resumed session is given a new ticket, of the current key.
class ServerTlsContext
{
public:
    static constexpr qint64 defaultTicketKeyPeriodMs = 3600 * 1000;
    class TicketKeys; // the ticket keys, for the TLS library's call

    // The certificate (with the chain after it, if any) and the private key,
    // both PEM files. A certificate that comes alone has its issuers found
    // here, once, among the system's authorities, and sent along with it.
    static std::shared_ptr<const ServerTlsContext> load(const QString &certificateFile,
        const QString &keyFile,
        QString *error,
        qint64 ticketKeyPeriodMs = defaultTicketKeyPeriodMs);

    ~ServerTlsContext();
    ServerTlsContext(const ServerTlsContext &) = delete;
    ServerTlsContext &operator=(const ServerTlsContext &) = delete;

    ssl_ctx_st *handle() const { return m_context; }

private:
    ServerTlsContext(ssl_ctx_st *context, qint64 ticketKeyPeriodMs);

    ssl_ctx_st *m_context;
    std::unique_ptr<TicketKeys> m_ticketKeys;
};

// Lets another thread end a connection that lives on a thread of its own:
// it shuts the client's connection down, and the connection ends there as if
// the client had left. Made with the accepted descriptor, before the
// connection is; once the connection closes the descriptor (never while it
// shuts it down), it does nothing.
class ConnectionCloser
{
public:
    explicit ConnectionCloser(int descriptor)
        : m_descriptor(descriptor)
    { }
    ConnectionCloser(const ConnectionCloser &) = delete;
    ConnectionCloser &operator=(const ConnectionCloser &) = delete;

    // By the connection, before it closes the descriptor.
    void detach();
    // From any thread: false when the connection has closed already.
    bool shutDown();
    bool wasShutDown() const;

private:
    mutable QMutex m_lock;
    int m_descriptor = -1;
    bool m_shutDown = false;
};

// One TLS connection, on the thread it is made on from its handshake to its
// close. Once the handshake is done, it hands out the other end of a local
// socket pair and carries the bytes between the two: what the client sends
// arrives there decrypted, what is written there goes to the client
// encrypted. Neither side is read while the other cannot take more. When the
// client leaves, the local end sees its close; when the local end is closed,
// the client gets what was written before it (within the handshake's wait),
// a TLS close and its connection's close. The object deletes itself then.
class ServerTlsConnection : public QObject
{
public:
    // Takes the accepted descriptor; the handshake starts at once. Through
    // `closer` (may be null) another thread may end the connection; one it
    // ended is not reported refused.
    ServerTlsConnection(std::shared_ptr<const ServerTlsContext> context,
        int descriptor,
        int handshakeWait,
        QObject *parent,
        std::function<void(const QString &reason)> refused,
        std::function<void(int localDescriptor)> established,
        std::shared_ptr<ConnectionCloser> closer = nullptr);
    // Closes the connection without a TLS close, if it is still open.
    ~ServerTlsConnection() override;

    // The reason `refused` is given when the client closed the connection
    // before the handshake was done.
    static QString closedInHandshake();
    // Whether the handshake is done (the local end handed out).
    bool isEstablished() const { return m_open; }
    ServerTlsConnection(const ServerTlsConnection &) = delete;
    ServerTlsConnection &operator=(const ServerTlsConnection &) = delete;

private:
    enum class Want
    {
        Nothing,
        Read,
        Write,
    };

    void step();
    bool handshake();
    bool pump();
    void watch();
    void fail(const QString &reason);
    void close(bool tlsClose);
    void release();

    std::shared_ptr<const ServerTlsContext> m_context;
    ssl_st *m_ssl = nullptr;
    int m_net; // the client's connection
    int m_local = -1; // this side of the socket pair
    int m_wait;
    QSocketNotifier *m_netRead;
    QSocketNotifier *m_netWrite;
    QSocketNotifier *m_localRead = nullptr;
    QSocketNotifier *m_localWrite = nullptr;
    QTimer *m_timer;
    std::function<void(const QString &)> m_refused;
    std::function<void(int)> m_established;
    std::shared_ptr<ConnectionCloser> m_closer;

    bool m_open = false; // the handshake is done
    bool m_localEnded = false; // the local end was closed
    Want m_readWants = Want::Read;
    Want m_writeWants = Want::Nothing;
    // What is read each way goes on at once where it can, through one
    // buffer of the thread; what the other end did not take yet waits here:
    // decrypted, not yet taken by the local end, and written there, not yet
    // taken by TLS. One TLS record at most each, held only while it waits,
    // so that an idle connection holds no buffer of its own.
    static constexpr int bufferSize = 16 * 1024;
    struct Waiting
    {
        std::unique_ptr<char[]> data;
        int start = 0;
        int end = 0;

        bool isEmpty() const { return start == end; }
        const char *begin() const { return data.get() + start; }
        int size() const { return end - start; }
        // Keeps what is left of `bytes` after the first `taken`.
        void keep(const char *bytes, int taken, int length);
        // `count` of it went on; an empty buffer is given back.
        void took(int count);
        void clear();
    };
    // Where the connections of the calling thread read one record at a time.
    static char *threadBuffer();
    Waiting m_toLocal;
    Waiting m_toNet;
};

} // namespace kv
