#include "server/web/replysender.h"

#include <atomic>
#include <cerrno>

#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>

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
    , m_stall(new QTimer(this))
{
    m_stall->setSingleShot(true);
    connect(m_stall, &QTimer::timeout, this, &ReplySender::stalled);
    connect(socket, &QIODevice::readyRead, this, [socket] {
        socket->skip(socket->bytesAvailable());
    });
    connect(socket, &QAbstractSocket::disconnected, this, &ReplySender::stop);
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
}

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

    m_writable = new QSocketNotifier(m_descriptor, QSocketNotifier::Write, this);
    m_writable->setEnabled(false);
    connect(m_writable, &QSocketNotifier::activated, this, &ReplySender::onWritable);
    m_stall->start(timings.readLimit);
    if (pump())
        finish();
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
    if (progress)
        m_stall->start();
    const bool done = m_sent == m_bytes.size() && (!m_file || m_fileOffset == m_file->size());
    if (!done)
        m_writable->setEnabled(true);
    return done;
}

void ReplySender::onWritable()
{
    m_writable->setEnabled(false);
    if (m_descriptor >= 0 && pump())
        finish();
}

void ReplySender::finish()
{
    // The system sends what it holds, then the end of the reply; the
    // connection closes once the client has closed its end.
    m_file.reset();
    ::shutdown(m_descriptor, SHUT_WR);
    m_finished = true;
    m_unsent = unsent();
    m_stall->start();
}

int ReplySender::unsent() const
{
    int bytes = 0;
    return m_descriptor >= 0 && ::ioctl(m_descriptor, SIOCOUTQ, &bytes) == 0 ? bytes : 0;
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
        if (left < m_unsent) {
            m_unsent = left;
            m_stall->start();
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
    m_stall->stop();
    if (m_writable)
        m_writable->setEnabled(false);
    m_descriptor = -1;
}

} // namespace kv::server
