/*
 * Collects the bytes of each accepted socket until a whole request has arrived, then hands them on
 * through requestArrived. Each descriptor has a Pending entry with its bytes, expected size, head
 * scan, read notifier and timer; readFrom drains the socket, isComplete decides when to stop, and
 * forget removes the entry, closing the socket only on failure or timeout. A completed descriptor
 * is left open for the signal's receiver.
 */
#include "server/web/incomingconnections.h"

#include <cerrno>

#include <QSocketNotifier>
#include <QTimerEvent>

#include <sys/socket.h>
#include <unistd.h>

#include "server/web/servertimings.h"

namespace kv::server {

namespace {

// The most one read takes in.
constexpr int readChunk = 64 * 1024;

} // namespace

IncomingConnections::IncomingConnections(QObject *parent)
    : QObject(parent)
    , m_chunk(readChunk, Qt::Uninitialized)
{ }

IncomingConnections::~IncomingConnections()
{
    const QList<qintptr> descriptors = m_pending.keys();
    for (const qintptr descriptor : descriptors)
        forget(descriptor, true);
}

void IncomingConnections::add(qintptr descriptor)
{
    m_pending.insert(descriptor, Pending());
    // The request has often come with the connection: then it needs no watch.
    readFrom(descriptor);
    // readFrom erases the entry when the request is already whole or the socket failed; then no
    // notifier or timer is set up.
    const auto found = m_pending.find(descriptor);
    if (found == m_pending.end())
        return;
    found->notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    connect(found->notifier, &QSocketNotifier::activated, this, [this, descriptor] {
        readFrom(descriptor);
    });
    // If the request is not whole within readLimit, timerEvent closes the socket.
    found->timerId = startTimer(ServerTimings::current().readLimit);
    m_byTimer.insert(found->timerId, descriptor);
}

void IncomingConnections::readFrom(qintptr descriptor)
{
    const auto found = m_pending.find(descriptor);
    if (found == m_pending.end())
        return;
    Pending &pending = found.value();
    for (;;) {
        // Up to the end of the request once its size is known, else up to one
        // byte over the head's limit.
        const qint64 wanted = pending.size >= 0 ? pending.size - pending.bytes.size()
                                                : Http::headLimit + 1 - qint64(pending.bytes.size());
        // Before the head's end is known, reading stops one byte past headLimit: with 100 bytes
        // held, 65437 are wanted, capped at the 65536-byte chunk.
        const qint64 room = qMin<qint64>(wanted, m_chunk.size());
        if (room <= 0)
            break;
        const ssize_t got = ::recv(int(descriptor), m_chunk.data(), size_t(room), MSG_DONTWAIT);
        if (got > 0)
            pending.bytes.append(m_chunk.constData(), int(got));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (got <= 0) {
            // Closed or failed before the request was whole.
            forget(descriptor, true);
            return;
        }
        if (isComplete(pending))
            break;
    }
    if (!isComplete(pending))
        return;
    // Copied first because forget erases the entry that holds the bytes.
    const QByteArray bytes = pending.bytes;
    forget(descriptor, false);
    emit requestArrived(descriptor, bytes);
}

bool IncomingConnections::isComplete(Pending &pending)
{
    if (pending.size < 0) {
        const int end = Http::headEnd(pending.bytes, &pending.scan);
        if (end < 0)
            return pending.bytes.size() > Http::headLimit;
        pending.size = end;
        if (end <= Http::headLimit) {
            const HttpRequest head = Http::parseRequest(pending.bytes.left(end));
            if (head.method == Http::Post || head.method == Http::Put) {
                const qint64 length = Http::contentLength(head);
                // An announced body over bodyLimit is not waited for; the bytes go on as they
                // stand.
                if (length > Http::bodyLimit)
                    return true;
                // A head ending at 120 with Content-Length 30 needs 150 bytes; for other methods
                // no body is waited for.
                pending.size += length;
            }
        }
    }
    return pending.bytes.size() >= pending.size;
}

void IncomingConnections::timerEvent(QTimerEvent *event)
{
    const auto found = m_byTimer.constFind(event->timerId());
    if (found == m_byTimer.constEnd()) {
        QObject::timerEvent(event);
        return;
    }
    forget(found.value(), true);
}

void IncomingConnections::forget(qintptr descriptor, bool close)
{
    const auto found = m_pending.find(descriptor);
    if (found == m_pending.end())
        return;
    if (found->timerId != 0) {
        killTimer(found->timerId);
        m_byTimer.remove(found->timerId);
    }
    if (found->notifier) {
        // Perhaps within its own signal.
        found->notifier->setEnabled(false);
        found->notifier->deleteLater();
    }
    m_pending.erase(found);
    if (close)
        ::close(int(descriptor));
}

} // namespace kv::server
