#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>

#include "server/web/httprequest.h"

class QSocketNotifier;

namespace kv::server {

// The accepted connections of kv_server whose request has not fully arrived
// yet, read in the listener's thread without a connection thread: a client
// that opens a connection and sends nothing, or only part of its request (a
// browser's speculative connection, say), holds a descriptor and a timer,
// never a thread of the pool.
//
// A connection is handed on with the bytes read so far once its head has ended
// and, for a POST or PUT, the body its Content-Length announces has come; or
// at once when the head or the announced body is over its limit, so that the
// connection thread answers 413. Nothing is read beyond the request. One that
// is still incomplete after ServerTimings::readLimit, or that the client
// closes or that fails before, is closed without a reply.
class IncomingConnections : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(IncomingConnections)

public:
    explicit IncomingConnections(QObject *parent = nullptr);
    // Closes every connection still held.
    ~IncomingConnections() override;

    // Takes an accepted connection over.
    void add(qintptr descriptor);
    int count() const { return int(m_pending.size()); }

signals:
    // The request of a connection has come; the descriptor is the receiver's
    // now.
    void requestArrived(qintptr descriptor, const QByteArray &bytes);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    struct Pending
    {
        QSocketNotifier *notifier = nullptr;
        int timerId = 0;
        QByteArray bytes;
        Http::HeadScan scan;
        qint64 size = -1; // of the whole request, once its head is read
    };

    void readFrom(qintptr descriptor);
    // Whether the bytes hold the whole request (or more than may be waited for).
    static bool isComplete(Pending &pending);
    // Stops watching the connection; `close` also closes its descriptor.
    void forget(qintptr descriptor, bool close);

    QHash<qintptr, Pending> m_pending;
    QHash<int, qintptr> m_byTimer;
    QByteArray m_chunk; // what one read takes in, before it joins its connection's bytes
};

} // namespace kv::server
