#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>

class QTcpSocket;

namespace kv::test {

// A reply as it came over the wire, split into its parts.
struct RawHttpReply
{
    QByteArray bytes; // everything received
    QByteArray statusLine; // without its line end
    QList<QByteArray> headerLines; // in order, without line ends
    QByteArray body; // what follows the empty line
    bool closed = false; // the server closed the connection

    // The value of the first header line of that name (ignoring letter case);
    // null when there is none.
    QByteArray header(const QByteArray &name) const;
    static RawHttpReply split(const QByteArray &bytes);
};

// A raw HTTP client on 127.0.0.1 for kv_server's tests: it sends bytes in
// chosen pieces and reads until the server closes. Every wait runs the
// calling thread's event loop, so a server living in the same thread goes on
// accepting and answering.
class RawHttpClient : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RawHttpClient)

public:
    // Starts connecting at once.
    explicit RawHttpClient(quint16 port, QObject *parent = nullptr);
    ~RawHttpClient() override;

    bool waitForConnected(int timeoutMs = 5000);
    // Writes one piece and hands it to the system at once (once connected).
    void send(const QByteArray &piece);
    // Sends the pieces with a pause between two of them.
    void sendPieces(const QList<QByteArray> &pieces, int pauseMs = 50);
    // The client gives up: closes its end.
    void close();

    // Whether the connection has ended: the server closed it, it failed, or
    // the client closed it.
    bool isClosed() const { return m_closed; }
    bool waitForClosed(int timeoutMs = 5000);
    QByteArray received() const { return m_received; }
    RawHttpReply reply() const;
    QTcpSocket *socket() const { return m_socket; }

    // Connects, sends the pieces and reads until the server closes (or the
    // time runs out, and then `closed` is false).
    static RawHttpReply exchange(quint16 port, const QList<QByteArray> &pieces, int timeoutMs = 5000);

private:
    QTcpSocket *m_socket;
    QByteArray m_pending; // written before the connection was up
    QByteArray m_received;
    bool m_closed = false;
};

} // namespace kv::test
