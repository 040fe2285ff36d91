#pragma once

#include <memory>

#include <QByteArray>
#include <QObject>

class QSocketNotifier;
class QTcpSocket;

namespace kv::server {

class StaticFile;

// Sends one reply over a connection thread's socket as fast as the client
// takes it, then closes the connection: the reply's bytes, then for a static
// file the file's content, straight from the file to the socket (sendfile),
// so that a file's reply holds no copy of the file. Once the system holds the
// whole reply the connection is closed; after a reply over 64 KiB the
// server's end is first shut for writing, and the connection closes when the
// client has closed its end. It lives as a child of the socket, which is
// deleted once it has closed.
//
// What waits for a client is bounded. A reply whose bytes exceed
// ServerTimings::outputLimit KiB, or whose bytes would take those of every
// reply not yet handed to the system above ServerTimings::outputTotal KiB, is
// not sent: its connection is closed at once. A client that takes nothing of
// its reply for ServerTimings::readLimit ms is dropped with a reset, which also
// frees what the system holds for it. Bytes the client sends meanwhile are
// read and dropped.
class ReplySender : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ReplySender)

public:
    // Starts sending; empty bytes and no file close the connection at once.
    static void send(QTcpSocket *socket, const QByteArray &bytes, std::unique_ptr<StaticFile> file);

    // The bytes of the replies still being sent that have not been handed to
    // the system yet, over every connection.
    static qint64 waitingBytes();

    ~ReplySender() override;

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    ReplySender(QTcpSocket *socket, const QByteArray &bytes, std::unique_ptr<StaticFile> file);

    void start();
    // From now on the client's bytes are dropped, its end is watched and the
    // stall timer runs.
    void watchClient();
    // Hands the system what it takes now; true when it has taken everything.
    bool pump();
    void onWritable();
    // The system holds the whole reply.
    void finish();
    // The bytes the system holds that the client has not taken yet.
    int unsent() const;
    // Nothing went on for the read limit.
    void stalled();
    void restartStallTimer();
    void drop();
    // The socket has closed: its descriptor is no longer ours.
    void stop();

    QTcpSocket *m_socket;
    int m_descriptor;
    QByteArray m_bytes;
    qint64 m_sent = 0;
    std::unique_ptr<StaticFile> m_file;
    qint64 m_fileOffset = 0;
    qint64 m_reserved = 0; // of the bound on every reply's bytes
    bool m_watching = false;
    bool m_finished = false;
    int m_unsent = -1; // when the stall timer last found progress after finish()
    QSocketNotifier *m_writable = nullptr; // made once the system takes no more
    int m_stallLimit = 0;
    int m_stallTimer = 0;
};

} // namespace kv::server
