#include "server/web/replysender.h"

#include <atomic>
#include <cerrno>

#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimerEvent>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include "common/logwriter.h"
#include "server/web/servertimings.h"
#include "server/web/staticfolder.h"

namespace kv::server {

namespace {

std::atomic<qint64> g_waiting { 0 };

// The most one sendfile call hands over.
constexpr qint64 fileChunk = 1024 * 1024;

// A reply up to this size is closed at once once the system holds it; a
// larger one waits for the client's end, which the system delivered markedly
// faster than the rest of a closed connection's reply.
constexpr qint64 closeAtOnce = 64 * 1024;

bool wouldBlock()
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

} // namespace

void ReplySender::send(QTcpSocket *socket, const QByteArray &bytes, std::unique_ptr<StaticFile> file)
{
    (new ReplySender(socket, bytes, std::move(file)))->start();
}

qint64 ReplySender::waitingBytes()
{
    return g_waiting.load();
}

ReplySender::ReplySender(QTcpSocket *socket, const QByteArray &bytes, std::unique_ptr<StaticFile> file)
    : QObject(socket)
    , m_socket(socket)
    , m_descriptor(int(socket->socketDescriptor()))
    , m_bytes(bytes)
    , m_file(std::move(file))
{ }

ReplySender::~ReplySender()
{
    g_waiting -= m_reserved;
}

void ReplySender::start()
{
    if (m_descriptor < 0 || m_socket->state() != QAbstractSocket::ConnectedState) {
        drop();
        return;
    }
    const ServerTimings &timings = ServerTimings::current();
    const qint64 size = m_bytes.size();
    QString refusal;
    if (size > qint64(timings.outputLimit) * 1024) {
        refusal = QStringLiteral("too large");
    } else if (g_waiting.fetch_add(size) + size > qint64(timings.outputTotal) * 1024) {
        g_waiting -= size;
        refusal = QStringLiteral("too many bytes wait for clients");
    } else {
        m_reserved = size;
    }
    if (!refusal.isEmpty()) {
        LogWriter::instance()->write(QStringLiteral("server"),
            QStringLiteral("reply of %1 bytes not sent, %2").arg(size).arg(refusal),
            QStringLiteral("server.log"));
        drop();
        return;
    }
    m_stallLimit = timings.readLimit;
    if (pump())
        finish();
}

void ReplySender::watchClient()
{
    if (m_watching)
        return;
    m_watching = true;
    QTcpSocket *socket = m_socket;
    connect(socket, &QIODevice::readyRead, this, [socket] {
        socket->skip(socket->bytesAvailable());
    });
    connect(socket, &QAbstractSocket::disconnected, this, &ReplySender::stop);
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    restartStallTimer();
}

bool ReplySender::pump()
{
    bool progress = false;
    while (m_sent < m_bytes.size()) {
        // With a file to follow, the system may put the two into the same packets.
        const int flags = MSG_NOSIGNAL | (m_file ? MSG_MORE : 0);
        const ssize_t sent = ::send(m_descriptor, m_bytes.constData() + m_sent, size_t(m_bytes.size() - m_sent), flags);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && wouldBlock())
            break;
        if (sent < 0) {
            drop();
            return false;
        }
        m_sent += sent;
        m_reserved -= sent;
        g_waiting -= sent;
        progress = true;
    }
    if (m_sent == m_bytes.size() && m_file) {
        while (m_fileOffset < m_file->size()) {
            off_t offset = m_fileOffset;
            const ssize_t sent = ::sendfile(
                m_descriptor, m_file->descriptor(), &offset, size_t(qMin(m_file->size() - m_fileOffset, fileChunk)));
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && wouldBlock())
                break;
            // The file became shorter than its Content-Length: the client
            // sees the reply cut short.
            if (sent <= 0) {
                drop();
                return false;
            }
            m_fileOffset += sent;
            progress = true;
        }
    }
    const bool done = m_sent == m_bytes.size() && (!m_file || m_fileOffset == m_file->size());
    if (done)
        return true;
    // The system takes no more for now: on when the socket can take more.
    watchClient();
    if (progress)
        restartStallTimer();
    if (!m_writable) {
        m_writable = new QSocketNotifier(m_descriptor, QSocketNotifier::Write, this);
        connect(m_writable, &QSocketNotifier::activated, this, &ReplySender::onWritable);
    }
    m_writable->setEnabled(true);
    return false;
}

void ReplySender::onWritable()
{
    m_writable->setEnabled(false);
    if (m_descriptor >= 0 && pump())
        finish();
}

void ReplySender::finish()
{
    const qint64 size = m_bytes.size() + (m_file ? m_file->size() : 0);
    m_file.reset();
    if (size <= closeAtOnce) {
        // The system sends the rest, then the end of the connection.
        stop();
        m_socket->disconnectFromHost();
        m_socket->deleteLater();
        return;
    }
    // The system sends what it holds and then the end of the reply; the
    // connection closes once the client has closed its end.
    ::shutdown(m_descriptor, SHUT_WR);
    m_finished = true;
    m_unsent = -1;
    watchClient();
    restartStallTimer();
}

int ReplySender::unsent() const
{
    int bytes = 0;
    return m_descriptor >= 0 && ::ioctl(m_descriptor, SIOCOUTQ, &bytes) == 0 ? bytes : 0;
}

void ReplySender::restartStallTimer()
{
    if (m_stallTimer != 0)
        killTimer(m_stallTimer);
    m_stallTimer = startTimer(m_stallLimit);
}

void ReplySender::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_stallTimer)
        stalled();
}

void ReplySender::stalled()
{
    if (m_finished) {
        const int left = unsent();
        if (left == 0) {
            // The client has everything and keeps its end open.
            stop();
            m_socket->abort();
            m_socket->deleteLater();
            return;
        }
        // Still going on since the last look?
        if (m_unsent < 0 || left < m_unsent) {
            m_unsent = left;
            restartStallTimer();
            return;
        }
    }
    drop();
}

void ReplySender::drop()
{
    // A reset, which also frees what the system still holds for the client.
    if (m_descriptor >= 0) {
        const linger reset { 1, 0 };
        ::setsockopt(m_descriptor, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    stop();
    m_socket->abort();
    m_socket->deleteLater();
}

void ReplySender::stop()
{
    if (m_stallTimer != 0)
        killTimer(m_stallTimer);
    m_stallTimer = 0;
    if (m_writable)
        m_writable->setEnabled(false);
    m_descriptor = -1;
}

} // namespace kv::server
