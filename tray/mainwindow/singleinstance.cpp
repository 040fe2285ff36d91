/*
 * Keeps one kv_tray per folder. The first object to take the lock file listens on a local socket
 * beside it, and later ones send framed UTF-8 messages there. Incoming messages pass through
 * deliver(), which either emits messageReceived() or holds them until connectNotify() sees a
 * receiver and queues releaseHeld(). The session end follows the same path: a SIGTERM handler
 * writes to a process-wide self-pipe, a socket notifier reads it in the event loop, and the
 * session manager's commit request is joined to it.
 */
#include "tray/mainwindow/singleinstance.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QMetaMethod>
#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/framedmessage.h"
#include "common/processservices.h"

namespace kv::tray {

namespace {

// Messages are short texts; a longer frame is not from our own program.
constexpr quint32 maxMessageLength = 64 * 1024;

// The self-pipe of SIGTERM: the handler writes one byte, the watching object
// reads it in its event loop. Made once and kept for the life of the process.
int g_sessionPipe[2] = { -1, -1 };
// The object whose notifier reads the pipe. When it is non-null, the SIGTERM handler is already
// installed.
SingleInstance *g_watcher = nullptr;
// Put back by the watcher's destructor.
struct sigaction g_previousTermAction;

void onTermSignal(int)
{
    // Only write() is called, which a signal handler may use, and errno is restored so the
    // interrupted code sees its own value. The pipe is non-blocking, so a full pipe drops the byte
    // instead of hanging the handler.
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_sessionPipe[1], &byte, 1);
    errno = savedErrno;
}

QMetaMethod messageSignal()
{
    return QMetaMethod::fromSignal(&SingleInstance::messageReceived);
}

} // namespace

SingleInstance::SingleInstance(const QString &folder, QObject *parent)
    : QObject(parent)
    , m_folder(folder)
    , m_lock(std::make_unique<QLockFile>(trayLockFile(folder)))
{ }

SingleInstance::~SingleInstance()
{
    // Only the watcher puts back the previous SIGTERM action; the pipe stays open for a later
    // watcher.
    if (g_watcher == this) {
        ::sigaction(SIGTERM, &g_previousTermAction, nullptr);
        g_watcher = nullptr;
    }
    // The socket file goes before the lock is given up.
    delete m_server;
    m_server = nullptr;
    m_lock.reset();
    // The descriptor backs the /proc alias of the socket address and is closed only here.
    if (m_folderDescriptor >= 0)
        ::close(m_folderDescriptor);
}

bool SingleInstance::isRunning()
{
    if (!m_decided) {
        m_decided = true;
        // An empty folder counts as another instance running, so no lock or socket is ever made.
        // tryLock(0) returns at once instead of waiting.
        m_running = m_folder.isEmpty() || !m_lock->tryLock(0);
        if (!m_running)
            listen();
    }
    return m_running;
}

void SingleInstance::release()
{
    // Only a holder that has not released yet gives anything up; a second call does nothing.
    if (!m_decided || m_running || m_released)
        return;
    // The socket file goes before the lock is given up.
    delete m_server;
    m_server = nullptr;
    m_lock->unlock();
    m_released = true;
}

bool SingleInstance::reacquire()
{
    if (!m_released || !m_lock->tryLock(0))
        return false;
    m_released = false;
    // The old listen error is dropped, and listen() records a new one if it fails again.
    m_error.clear();
    listen();
    return true;
}

void SingleInstance::listen()
{
    const QString address = socketAddress();
    // Only a holder of the lock gets here, so a socket file is one that a
    // killed holder left behind.
    QLocalServer::removeServer(address);
    m_server = new QLocalServer(this);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    if (!m_server->listen(address))
        m_error = m_server->errorString();
}

bool SingleInstance::sendMessage(const QString &message, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(socketAddress());
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(FramedMessage::encode(message.toUtf8()));
    // Writing goes on until the buffer is empty or one wait times out. Each wait gets the full
    // timeoutMs, so the total time may exceed it.
    while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(timeoutMs)) { }
    const bool sent = socket.bytesToWrite() == 0;
    socket.disconnectFromServer();
    return sent;
}

void SingleInstance::onNewConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // One reader per connection, shared with the lambda so that it lives as long as that
        // connection to readyRead.
        auto reader = std::make_shared<FrameReader>(maxMessageLength);
        const auto read = [this, socket, reader] {
            switch (reader->readFrom(socket)) {
            case FrameReader::Incomplete:
                return;
            case FrameReader::Complete:
                // Only the first frame of a connection is taken, and the socket is closed before
                // the message is delivered.
                socket->disconnectFromServer();
                deliver(QString::fromUtf8(reader->takeMessage()));
                return;
            case FrameReader::TooLong:
                // A frame over 64 KiB ends the connection with nothing delivered.
                socket->abort();
                return;
            }
        };
        connect(socket, &QLocalSocket::readyRead, this, read);
        // What came with the connection is already buffered.
        if (socket->bytesAvailable() > 0)
            read();
    }
}

void SingleInstance::watchSessionEnd()
{
    // The pipe is made once per process and reused by later watchers. It is non-blocking, so
    // neither the handler's write nor the drain's read can block.
    if (g_sessionPipe[0] < 0 && ::pipe2(g_sessionPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    // A previous watcher loses its notifier, so only one object reads the pipe. The handler is
    // installed only when there was no watcher, so g_previousTermAction keeps the action from
    // before this program's own.
    if (g_watcher && g_watcher != this) {
        delete g_watcher->m_sessionEnd;
        g_watcher->m_sessionEnd = nullptr;
    } else if (!g_watcher) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = &onTermSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, &g_previousTermAction);
    }
    g_watcher = this;
    if (!m_sessionEnd) {
        m_sessionEnd = new QSocketNotifier(g_sessionPipe[0], QSocketNotifier::Read, this);
        connect(m_sessionEnd, &QSocketNotifier::activated, this, &SingleInstance::onSessionEnd);
    }
    if (auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        // UniqueConnection keeps repeated calls from delivering two messages for one request.
        connect(application,
            &QGuiApplication::commitDataRequest,
            this,
            &SingleInstance::onSessionEnd,
            Qt::UniqueConnection);
    }
}

void SingleInstance::onSessionEnd()
{
    char bytes[64];
    // Drains every pending byte, so several SIGTERMs read together give one message; the read
    // returns -1 once the non-blocking pipe is empty.
    while (::read(g_sessionPipe[0], bytes, sizeof bytes) > 0) { }
    deliver(sessionEndMessage());
}

void SingleInstance::deliver(const QString &message)
{
    if (isSignalConnected(messageSignal()))
        emit messageReceived(message);
    else
        m_held.append(message);
}

void SingleInstance::connectNotify(const QMetaMethod &signal)
{
    // Queued, so the held messages are emitted only after connect() has returned and the new
    // connection is in place.
    if (signal == messageSignal() && !m_held.isEmpty())
        QMetaObject::invokeMethod(this, &SingleInstance::releaseHeld, Qt::QueuedConnection);
}

void SingleInstance::releaseHeld()
{
    // Stops if the last receiver disconnects part-way through, and keeps the rest held.
    while (!m_held.isEmpty() && isSignalConnected(messageSignal()))
        emit messageReceived(m_held.takeFirst());
}

QString SingleInstance::socketAddress()
{
    const QString path = m_folder + QStringLiteral("/kv_tray.socket");
    // Strictly less, to leave a byte for the terminating NUL of sun_path.
    if (QFile::encodeName(path).size() < int(sizeof(sockaddr_un::sun_path)))
        return path;
    // A socket address holds about a hundred bytes, less than a deep folder
    // name may need; /proc/self/fd/N names the same folder in a few.
    if (m_folderDescriptor < 0)
        m_folderDescriptor = ::open(QFile::encodeName(m_folder).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // When the folder cannot be opened, the long path is returned, and listening or connecting on
    // it fails.
    if (m_folderDescriptor < 0)
        return path;
    return QStringLiteral("/proc/self/fd/%1/kv_tray.socket").arg(m_folderDescriptor);
}

} // namespace kv::tray
