#include "platform/account/accountserver.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <QPointer>
#include <QTcpSocket>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/clientaddress.h"
#include "common/logwriter.h"
#include "common/servertls.h"
#include "platform/account/accountserverinternal.h"
#include "platform/account/accountstore.h"
#include "platform/account/workqueue.h"

// The account server's connections: taking them in and admitting them,
// reading one request at a time off each, writing the replies and dropping
// the connections; and what the server keeps and logs about its clients.

namespace kv::platform {

using namespace detail;

namespace {

// Requests are a few hundred bytes.
constexpr quint32 maxRequestLength = 64u * 1024u;
// What a connection's socket takes in ahead of its request reader: a request
// or two. A longer request passes through it as the reader takes it in.
constexpr qint64 socketReadBuffer = 4 * 1024;

// Work that may wait in each lane at most.
constexpr int mostWaiting = 1024;

// The writer's store, on its own thread.
thread_local AccountStore *writerThreadStore = nullptr;

void print(const QString &line)
{
    QTextStream(stdout) << "kv_account_server: " << line << Qt::endl;
    AccountServer::log(line);
}

} // namespace

AccountServer::AccountServer(
    AccountStore *store, const QString &srv, const AccountServerTimings &timings, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_srv(srv)
    , m_timings(timings)
    , m_server(new ServerListener(this))
    , m_gate(timings.budgets)
    , m_guard(timings)
    , m_log(timings.logInterval)
    , m_pruneTimer(new QTimer(this))
{
    m_clock.start();
    // Stretching a password is the processor's work alone: a thread for each
    // core, and at least two, so that one slow check never holds up another.
    m_hashing = new WorkQueue(QStringLiteral("hashing"),
        timings.hashingThreads > 0 ? timings.hashingThreads : qMax(2, QThread::idealThreadCount()),
        { 8, 4, 2 },
        mostWaiting,
        {},
        {},
        this);
    // One writer, with a connection of its own, so that no write (and its
    // wait for the disk) holds up the thread that reads requests.
    const QString file = store->fileName();
    m_writer = new WorkQueue(
        QStringLiteral("writer"),
        1,
        { 8, 4, 2 },
        mostWaiting,
        [this, file] {
            m_writerStore = std::make_unique<AccountStore>(file);
            QString error;
            if (!m_writerStore->open(&error))
                print(QStringLiteral("the store's writer cannot open %1: %2").arg(file, error));
            writerThreadStore = m_writerStore.get();
        },
        [this] {
            writerThreadStore = nullptr;
            m_writerStore.reset();
        },
        this);
    connect(m_server, &QTcpServer::newConnection, this, &AccountServer::onNewConnection);
    // A request that waited its turn, closed for a new connection: its
    // client is told the server had no time for it, not left to guess.
    m_server->setQueuedGivingWay([this](QTcpSocket *socket) {
        answer(socket, heldReply(busyRetryMs, RequestGate::scopeName(GateScope::Total)));
        if (m_clients.contains(socket))
            drop(socket);
    });
    m_server->setAdmission([this](const QHostAddress &peer, const QString &address, const QString &network) {
        return admitConnection(peer, address, network);
    });
    connect(m_server,
        &ServerListener::refused,
        this,
        [this](const QString &peer, const QString &reason, const QString &client) {
            // A client that gave up during its handshake (a synchronisation
            // server that stopped waiting while this one stalled) was not refused.
            const QString &key = client.isEmpty() ? peer : client;
            if (reason == ServerTlsConnection::closedInHandshake())
                note(QStringLiteral("closed in handshake"), key, QStringLiteral("peer %1: %2").arg(peer, reason));
            else
                note(QStringLiteral("refused"), key, QStringLiteral("refused %1: %2").arg(peer, reason));
        });
    // Where users logged in before this start keep their good history: a
    // flood under way as the server starts does not keep them out before
    // their first login.
    const qint64 wallNow = wallClock();
    for (const auto &[address, at] : store->trustedAddresses(wallNow - timings.loginTrust, mostKnownAddresses))
        m_knownAddresses.insert(address, now() - (wallNow - at));
    m_pruneTimer->start(timings.logInterval);
    connect(m_pruneTimer, &QTimer::timeout, this, [this] {
        m_guard.prune(now());
        m_gate.prune(now());
        const qint64 before = wallClock() - m_timings.loginTrust;
        m_writer->add(WorkQueue::Job { OtherWrites,
            QString(),
            0,
            {},
            {},
            [this, before] {
                writerStore().forgetTrustBefore(before);
            },
            [](bool) {} });
        // What was held back of the lines of an interval that is over.
        for (const LogThrottle::Summary &held : m_log.due(now()))
            print(held.line(m_timings.logInterval));
    });
}

void AccountServer::log(const QString &line)
{
    LogWriter::instance()->write(QStringLiteral("accountserver"), line, QStringLiteral("accountserver.log"));
}

AccountServer::~AccountServer()
{
    // What is being worked out refers to this server when it is done.
    delete m_hashing;
    delete m_writer;
    for (const Client &client : qAsConst(m_clients)) {
        if (client.spare >= 0)
            ::close(client.spare);
    }
}

AccountStore &AccountServer::writerStore()
{
    return writerThreadStore ? *writerThreadStore : *m_store;
}

bool AccountServer::listen(const ListenerOptions &options, QString *error)
{
    m_budget = FrameBudget(options.frameBudget);
    // A connection whose reply is being worked out keeps a second
    // descriptor of its socket (Client::spare).
    ListenerOptions own = options;
    own.extraFilesPerConnection += 1;
    // Every pass of every device of several synchronisation server
    // processes asks here at once: a queue as long as theirs.
    QString reason;
    if (m_server->start(own, ServerListener::connectionQueue, &reason))
        return true;
    if (error)
        *error = reason;
    return false;
}

quint16 AccountServer::serverPort() const
{
    return m_server->serverPort();
}

int AccountServer::connectionBound() const
{
    return m_server->connectionBound();
}

QString AccountServer::admitConnection(const QHostAddress &peer, const QString &address, const QString &network)
{
    RequestSource source;
    source.address = address;
    source.network = network;
    // The synchronisation servers' connections are not strangers': a flood
    // of those must not keep their device checks out.
    source.known = m_knownAddresses.contains(address) || isSyncServer(peer);
    const RequestGate::Verdict verdict = m_gate.charge(int(AccountBudget::Connection), source, now());
    if (verdict.admitted)
        return QString();
    return QStringLiteral("held back: too many connections for its %1 lately, for %2 s")
        .arg(RequestGate::scopeName(verdict.scope))
        .arg(double(verdict.retryMs) / 1000.0, 0, 'f', 1);
}

void AccountServer::knownAt(const QString &address)
{
    if (address.isEmpty())
        return;
    if (!m_knownAddresses.contains(address) && m_knownAddresses.size() >= mostKnownAddresses) {
        std::vector<std::pair<qint64, QString>> oldest;
        oldest.reserve(size_t(m_knownAddresses.size()));
        for (auto it = m_knownAddresses.cbegin(); it != m_knownAddresses.cend(); ++it)
            oldest.emplace_back(it.value(), it.key());
        std::sort(oldest.begin(), oldest.end());
        for (size_t i = 0; i < oldest.size() / 4; ++i)
            m_knownAddresses.remove(oldest.at(i).second);
    }
    m_knownAddresses.insert(address, now());
}

bool AccountServer::isSyncServer(const QHostAddress &address) const
{
    if (m_syncServers.isEmpty())
        return address.isLoopback();
    bool ok = false;
    const QHostAddress plain(address.toIPv4Address(&ok));
    for (const QHostAddress &server : m_syncServers) {
        if (server.isEqual(address, QHostAddress::TolerantConversion) || (ok && server == plain))
            return true;
    }
    return false;
}

void AccountServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        const QHostAddress from = socket->peerAddress();
        Client client { FrameReader(maxRequestLength),
            nullptr,
            Peer { clientAddressKey(from), clientNetworkKey(from), isSyncServer(from) } };
        // What a client sends beyond the request being read waits in the
        // system's buffers, not in this process.
        socket->setReadBufferSize(socketReadBuffer);
        client.timer = new QTimer(socket);
        client.timer->setSingleShot(true);
        // The first request is due at once.
        client.reading = true;
        client.timer->start(m_timings.requestWait);
        connect(client.timer, &QTimer::timeout, this, [this, socket] {
            const auto it = m_clients.constFind(socket);
            if (it == m_clients.cend())
                return;
            if (it->reading) {
                note(QStringLiteral("request deadline"),
                    it->peer.address,
                    QStringLiteral("closed a connection of %1: no whole request within %2 ms")
                        .arg(socket->peerAddress().toString())
                        .arg(m_timings.requestWait));
            }
            drop(socket);
        });
        m_clients.insert(socket, client);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            onReadyRead(socket);
        });
        // A reply written whole lets the next request be read.
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] {
            if (socket->bytesToWrite() == 0)
                onReadyRead(socket);
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // A client that closed its writing side after its request still
            // has its reply, if one is being worked out.
            const auto it = m_clients.constFind(socket);
            if (it == m_clients.cend() || it->spare < 0)
                drop(socket);
        });
    }
}

void AccountServer::drop(QTcpSocket *socket)
{
    const auto it = m_clients.find(socket);
    if (it != m_clients.end() && it->spare >= 0)
        ::close(it->spare);
    m_budget.release(socket);
    m_clients.remove(socket);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

bool AccountServer::isGone(QTcpSocket *socket) const
{
    const auto it = m_clients.constFind(socket);
    if (it == m_clients.cend())
        return true;
    if (socket->state() == QAbstractSocket::ConnectedState || it->spare < 0)
        return false;
    // Only its writing side may be closed: it waits for its reply unless
    // the connection is gone both ways (reset, or its TLS side closed).
    pollfd descriptor { it->spare, POLLOUT, 0 };
    return ::poll(&descriptor, 1, 0) > 0 && (descriptor.revents & (POLLHUP | POLLERR)) != 0;
}

void AccountServer::answer(QTcpSocket *socket, const QByteArray &reply, qint64 pauseMs)
{
    const auto it = m_clients.find(socket);
    if (it == m_clients.end())
        return;
    if (reply.isNull()) {
        drop(socket);
        return;
    }
    const QByteArray frame = FramedMessage::encode(reply);
    if (socket->state() != QAbstractSocket::ConnectedState) {
        // Only the writing side is left: the reply goes out whole or not at all.
        if (it->spare >= 0)
            ::send(it->spare, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        drop(socket);
        return;
    }
    if (it->spare >= 0) {
        ::close(it->spare);
        it->spare = -1;
    }
    it->busy = false;
    it->timer->start(m_timings.idleWait);
    if (pauseMs > 0) {
        // A client told to wait that asks again at once would have its next
        // requests read, and held back, as fast as it sends them: it waits.
        it->paused = true;
        QTimer::singleShot(pauseMs, socket, [this, socket] {
            const auto client = m_clients.find(socket);
            if (client == m_clients.end())
                return;
            client->paused = false;
            onReadyRead(socket);
        });
    }
    // Waiting for its next request, it may give way to a new connection.
    m_server->awaitingRequest(socket);
    // The whole reply in one write; the client closes the connection. It
    // leaves now rather than at the next write notice: a client that has
    // closed its writing side is seen as gone at the next read notice, and
    // what is still buffered then is dropped. The write comes last: against
    // a client already gone it ends the connection (drop()), and with it the
    // client's entry.
    socket->write(frame);
    socket->flush();
}

void AccountServer::onReadyRead(QTcpSocket *socket)
{
    for (;;) {
        const auto client = m_clients.find(socket);
        // One request at a time: what follows a request waits in the
        // connection until its reply is written, so that a client that
        // sends many and reads none piles up neither work nor replies.
        if (client == m_clients.end() || client->busy || client->paused || socket->bytesToWrite() > 0)
            return;
        if (!client->reading && (client->reader.bufferedBytes() > 0 || socket->bytesAvailable() > 0)) {
            // A new request: its deadline runs from its first byte, and no
            // later byte moves it.
            client->reading = true;
            client->timer->start(m_timings.requestWait);
        }
        const FrameReader::Status status = client->reader.readFrom(socket);
        if (status == FrameReader::TooLong) {
            drop(socket);
            return;
        }
        if (status != FrameReader::Complete) {
            // A client that left before its request was whole.
            if (socket->state() != QAbstractSocket::ConnectedState) {
                drop(socket);
                return;
            }
            const QString address = client->peer.address;
            if (!m_budget.hold(socket, client->reader.bufferedBytes(), [this, socket, address] {
                    note(QStringLiteral("memory budget"),
                        address,
                        QStringLiteral("closed a connection of %1: requests not yet complete hold the memory budget")
                            .arg(address));
                    drop(socket);
                })) {
                note(QStringLiteral("memory budget"),
                    address,
                    QStringLiteral("refused a request of %1: requests not yet complete hold the memory budget")
                        .arg(address));
                drop(socket);
            }
            return;
        }
        m_budget.release(socket);
        client->reading = false;
        client->busy = true;
        client->timer->stop();
        m_server->requestTaken(socket);
        const QByteArray text = client->reader.takeMessage();
        // Whether the reply came before handle() returned: the loop then
        // goes on to what follows the request.
        const auto answered = std::make_shared<bool>(false);
        const auto inCall = std::make_shared<bool>(true);
        const QPointer<QTcpSocket> guard(socket);
        const auto request = std::make_shared<Request>();
        request->peer = client->peer;
        request->reply = [this, guard, answered, inCall, self = std::weak_ptr<Request>(request)](
                             const QByteArray &reply) {
            if (!guard)
                return;
            const RequestPtr held = self.lock();
            answer(guard, reply, held ? held->pauseMs : 0);
            if (*inCall)
                *answered = true;
            else
                onReadyRead(guard);
        };
        request->wanted = [this, guard] {
            return guard && !isGone(guard);
        };
        request->working = [this, guard](bool started) {
            if (!guard)
                return;
            if (started)
                m_server->requestTaken(guard);
            else
                m_server->requestQueued(guard);
        };
        handle(request, text);
        *inCall = false;
        if (!*answered) {
            // The reply is worked out elsewhere, and events come meanwhile.
            const auto waiting = m_clients.find(socket);
            if (waiting != m_clients.end())
                waiting->spare = ::dup(int(socket->socketDescriptor()));
            return;
        }
    }
}

void AccountServer::note(const QString &kind, const QString &client, const QString &line)
{
    if (m_log.take(kind, client, now()))
        print(line);
}

} // namespace kv::platform
