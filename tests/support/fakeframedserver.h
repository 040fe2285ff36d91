#pragma once

#include <functional>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QQueue>

#include "common/framedmessage.h"

class QTcpServer;
class QTcpSocket;

namespace kv::test {

// A server on 127.0.0.1 (port chosen by the system) that speaks framed messages:
// every frame a client sends is recorded and answered as the test scripted it.
// Serves the tests of the account-server client and of the synchronisation
// client. Connections stay open until the client closes them.
class FakeFramedServer : public QObject
{
    Q_OBJECT

public:
    // What the server does with one received frame.
    struct Reply
    {
        enum Kind
        {
            Frame, // the text, framed, in one write (or two, see splitAt)
            Raw, // these bytes exactly, unframed
            Silent, // nothing; the connection stays open
            Close, // close the connection without a reply
        };

        Kind kind = Silent;
        QByteArray bytes;
        int delayMs = 0; // before the (first) write
        int splitAt = -1; // Frame: write the first splitAt bytes, pause, then the rest
        int pauseMs = 0;

        // A framed reply; delayMs > 0 makes it a late one.
        static Reply text(const QByteArray &message, int delayMs = 0);
        // The frame in two writes, the first of firstBytes bytes, pauseMs apart.
        static Reply split(const QByteArray &message, int firstBytes, int pauseMs);
        static Reply raw(const QByteArray &bytes);
        static Reply emptyFrame(); // length 0, no text
        static Reply none(); // accept, read, never answer
        static Reply close(); // close right after the request
    };
    using Handler = std::function<Reply(const QByteArray &message)>;

    explicit FakeFramedServer(QObject *parent = nullptr);
    ~FakeFramedServer() override;

    bool isListening() const;
    quint16 serverPort() const;

    // Replies are taken from the queue first, one per received frame; when it
    // is empty, from the handler; without a handler the server stays silent.
    void queueReply(const Reply &reply);
    void queueReply(const QByteArray &message) { queueReply(Reply::text(message)); }
    void setHandler(Handler handler);

    // The texts of all received frames, and the frames with their length.
    QList<QByteArray> requests() const { return m_requests; }
    QList<QByteArray> frames() const { return m_frames; }
    int connectionCount() const { return m_connectionCount; }
    int openConnections() const;

    // A port on 127.0.0.1 where nothing listens (it was free a moment ago).
    static quint16 refusedPort();

signals:
    void requestReceived(const QByteArray &message);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Reply &reply);

    QTcpServer *m_server;
    QHash<QTcpSocket *, FrameReader> m_readers; // the frame each connection is receiving
    QQueue<Reply> m_queue;
    Handler m_handler;
    QList<QByteArray> m_requests;
    QList<QByteArray> m_frames;
    int m_connectionCount = 0;
};

} // namespace kv::test
