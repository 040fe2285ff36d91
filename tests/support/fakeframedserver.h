#pragma once

#include <functional>

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QQueue>
#include <QSet>

#include "common/framedmessage.h"

class QTcpSocket;

namespace kv {
class ServerListener;
}

namespace kv::test {

// A server on 127.0.0.1 (port chosen by the system) that speaks framed messages:
// every frame a client sends is recorded and answered as the test scripted it.
// Serves the tests of the account-server client and of the synchronisation
// client. Connections stay open until the client closes them.
//
// The synchronisation client's acknowledgement ({"ok":null}) is recorded like
// any frame but never answered: it takes no reply from the queue, and runs the
// acknowledgement hook instead.
class FakeFramedServer : public QObject
{
    Q_OBJECT

public:
    // What the server does with one received frame.
    struct Reply
    {
        enum Kind
        {
            Frame, // the text, framed
            Raw, // these bytes exactly, unframed
            Silent, // nothing; the connection stays open
            Close, // close the connection without a reply
        };

        Kind kind = Silent;
        QByteArray bytes;
        int delayMs = 0; // before the (first) write
        // The bytes (of the frame, for Frame) are written in pieces cut at
        // these offsets, pauseMs apart.
        QList<int> cuts;
        int pauseMs = 0;
        bool closeAfter = false; // close the connection once everything is written

        // A framed reply; delayMs > 0 makes it a late one.
        static Reply text(const QByteArray &message, int delayMs = 0);
        // The frame in two writes, the first of firstBytes bytes, pauseMs apart.
        static Reply split(const QByteArray &message, int firstBytes, int pauseMs);
        static Reply raw(const QByteArray &bytes);
        static Reply emptyFrame(); // length 0, no text
        static Reply none(); // accept, read, never answer
        static Reply close(); // close right after the request

        // This reply written in pieces: cut at each offset, pauseMs between.
        Reply inPieces(const QList<int> &offsets, int pause) const;
        // This reply, then the server closes the connection.
        Reply thenClose() const;
    };
    using Handler = std::function<Reply(const QByteArray &message)>;
    using AcknowledgementHook = std::function<void(int connection)>;

    // The acknowledgement the synchronisation client sends after a reply.
    static QByteArray acknowledgement() { return QByteArrayLiteral("{\"ok\":null}"); }

    explicit FakeFramedServer(QObject *parent = nullptr);
    // On another loopback address, such as 127.0.0.2.
    explicit FakeFramedServer(const QHostAddress &address, QObject *parent = nullptr);
    // Over TLS with this certificate and key (PEM files): only connections
    // whose handshake succeeded reach the server.
    FakeFramedServer(
        const QHostAddress &address, const QString &certificate, const QString &key, QObject *parent = nullptr);
    ~FakeFramedServer() override;

    bool isListening() const;
    quint16 serverPort() const;

    // Replies are taken from the queue first, one per received frame; when it
    // is empty, from the handler; without a handler the server stays silent.
    void queueReply(const Reply &reply);
    void queueReply(const QByteArray &message) { queueReply(Reply::text(message)); }
    void setHandler(Handler handler);

    // Runs when an acknowledgement arrives, with the number of its connection.
    void setAcknowledgementHook(AcknowledgementHook hook);

    // The texts of all received frames, and the frames with their length.
    QList<QByteArray> requests() const { return m_requests; }
    QList<QByteArray> frames() const { return m_frames; }
    // For each received frame, the connection it came on: connections are
    // numbered from 1 in the order they were accepted.
    QList<int> frameConnections() const { return m_frameConnections; }
    int connectionCount() const { return m_connectionCount; }
    // Connections closed before they were served (a failed TLS handshake).
    int refusedHandshakes() const { return m_refusedHandshakes; }
    int openConnections() const;
    // Whether the client (not this server) closed connection number n.
    bool closedByClient(int connection) const { return m_closedByClient.contains(connection); }

    // A port on 127.0.0.1 where nothing listens (it was free a moment ago).
    static quint16 refusedPort();

signals:
    void requestReceived(const QByteArray &message);
    void clientClosed(int connection);

private:
    struct Peer
    {
        int number = 0;
        FrameReader reader; // the frame the connection is receiving
        bool closing = false; // this server is closing it
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void onClosed(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Reply &reply);
    void writePieces(QTcpSocket *socket, QList<QByteArray> pieces, int pauseMs, bool closeAfter);
    void closeConnection(QTcpSocket *socket);

    ServerListener *m_server;
    QHash<QTcpSocket *, Peer> m_peers;
    QQueue<Reply> m_queue;
    Handler m_handler;
    AcknowledgementHook m_acknowledgementHook;
    QList<QByteArray> m_requests;
    QList<QByteArray> m_frames;
    QList<int> m_frameConnections;
    QSet<int> m_closedByClient;
    int m_connectionCount = 0;
    int m_refusedHandshakes = 0;
};

} // namespace kv::test
