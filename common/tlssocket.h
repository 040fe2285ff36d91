#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QIODevice>
#include <QString>

struct ssl_ctx_st;
struct ssl_st;
class QHostAddress;
class QNetworkProxy;
class QTcpSocket;

namespace kv {

// A client's connection, plain or TLS, with the part of QTcpSocket's ways
// that the clients use. Over TLS (connectToHostEncrypted(), after
// ClientTls::prepare()): TLS 1.2 or later, the server's chain verified
// against the prepared authorities and its certificate against the host
// asked for. A later connection to the same host and port with the same
// authorities resumes the session that server gave, which spares both sides
// the certificates' work; a server that cannot resume it (another one, or
// the same started again) is verified in full. connected() comes when the TCP
// connection is made, encrypted() when the handshake is done; what is
// written before that waits, so nothing reaches a server that could not be
// verified. A handshake that fails, or that the server ends, is
// errorOccurred(SslHandshakeFailedError), its reason in errorString(). The
// server's TLS close reads as RemoteHostClosedError, as a plain close does;
// what came before it can still be read.
//
// The TLS runs on one context per set of trusted authorities for the whole
// process, on the socket's thread; the TCP connection (through a proxy, if
// one is set) is a QTcpSocket of its own.
class TlsSocket : public QIODevice
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TlsSocket)

public:
    explicit TlsSocket(QObject *parent = nullptr);
    ~TlsSocket() override;

    void setProxy(const QNetworkProxy &proxy);
    // The local address to connect from (before connecting).
    bool bind(const QHostAddress &address);

    void connectToHost(const QString &host, quint16 port, OpenMode mode = ReadWrite);
    void connectToHost(const QHostAddress &address, quint16 port, OpenMode mode = ReadWrite);
    void connectToHostEncrypted(const QString &host, quint16 port, OpenMode mode = ReadWrite);
    // What was written goes out (after a TLS close, over TLS), then the
    // connection closes. An exchange that ended normally ends so (or with
    // close()): only a session closed with a TLS close is resumed later.
    void disconnectFromHost();
    // Ends the connection at once; what was not sent is dropped, and the
    // connection's session is never resumed.
    void abort();
    // Hands what is waiting to the system without waiting.
    bool flush();

    QAbstractSocket::SocketState state() const;
    QAbstractSocket::SocketError error() const { return m_error; }
    bool isEncrypted() const { return m_encrypted; }
    // Whether the last handshake failed because the server's certificate,
    // one of a trusted authority, does not name the host (or address)
    // asked for: for the server's administrator to mend, not the client.
    bool isNameMismatch() const { return m_nameMismatch; }
    // Whether the last handshake ended because the connection closed before
    // it was done, with no word against the server's certificate: a server
    // with no room for the connection now, one that does not speak TLS
    // there, or a network that dropped it.
    // Nothing was sent either way, but it says nothing of who the server is.
    bool isClosedInHandshake() const { return m_closedInHandshake; }
    // Whether the handshake resumed a session of an earlier connection.
    bool isResumed() const;

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override;
    void close() override;

signals:
    void connected();
    void encrypted();
    void disconnected();
    void errorOccurred(QAbstractSocket::SocketError error);

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 size) override;

private:
    friend class ClientTls;

    // Trusts the authorities of `caFile` (the system's for none) for the
    // connections to come; false, with the reason, when it holds none.
    bool trust(const QString &caFile, QString *error);
    void start(OpenMode mode);
    void onConnected();
    void onTcpError(QAbstractSocket::SocketError error);
    void onDisconnected();
    void onBytesWritten(qint64 bytes);
    // Takes what arrived on the connection through TLS; false when the
    // connection was ended or made again meanwhile.
    bool receive();
    bool encrypt(const char *data, qint64 size);
    // The TLS close, when the connection is open.
    void closeTls();
    void send();
    void fail(QAbstractSocket::SocketError error, const QString &text);
    bool emitReadyRead();
    // Ends what this side holds of the connection: its TLS, what waits to
    // be sent and what was not read. Whatever the connection signals later
    // is not reported.
    void forget();
    void release();

    QTcpSocket *m_tcp;
    ssl_ctx_st *m_context = nullptr; // set by trust(), a reference of its own
    ssl_st *m_ssl = nullptr; // the TLS of the connection
    QByteArray m_place; // where it goes, for the sessions kept to resume
    QAbstractSocket::SocketError m_error = QAbstractSocket::UnknownSocketError;
    quint64 m_connection = 0; // counts the connections begun
    bool m_tls = false; // the connection is over TLS
    bool m_encrypted = false; // its handshake is done
    bool m_nameMismatch = false; // its handshake failed on the certificate's names alone
    bool m_closedInHandshake = false; // its handshake ended with the connection's close
    bool m_closeReported = false; // the server's close was told, or this side closes
    bool m_inReadyRead = false;
    QByteArray m_waiting; // written before the handshake was done
    QByteArray m_received; // decrypted, read from m_readPosition on
    int m_readPosition = 0;
    qint64 m_unreported = 0; // written over TLS, not yet told by bytesWritten()
};

} // namespace kv
