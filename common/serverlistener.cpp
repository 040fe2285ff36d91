#include "common/serverlistener.h"

#include <csignal>
#include <limits>
#include <tuple>
#include <utility>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/certificatefile.h"
#include "common/clientaddress.h"
#include "common/listenqueue.h"
#include "common/servertls.h"

namespace kv {

namespace {

const QString addressName = QStringLiteral("address");
const QString portName = QStringLiteral("port");
const QString certificateName = QStringLiteral("tls-cert");
const QString keyName = QStringLiteral("tls-key");
const QString budgetName = QStringLiteral("frame-budget");
const QString perAddressName = QStringLiteral("connections-per-address");
const QString maxConnectionsName = QStringLiteral("max-connections");

// Not more than this many connections however many files the process may
// open.
constexpr qint64 mostConnections = 1000000;

bool readNumber(const QString &text, qint64 min, qint64 max, qint64 *value)
{
    bool ok = false;
    *value = text.toLongLong(&ok);
    return ok && *value >= min && *value <= max;
}

QString peerText(const QHostAddress &address, quint16 port)
{
    return address.toString() + QLatin1Char(':') + QString::number(port);
}

// The client of an accepted connection, as its socket would give it (an
// IPv6 scope by its interface's name), without one; false when the
// connection is gone already.
bool peerOf(qintptr descriptor, QHostAddress *address, quint16 *port)
{
    sockaddr_storage peer {};
    socklen_t size = sizeof peer;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&peer), &size) != 0)
        return false;
    if (peer.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&peer);
        address->setAddress(v6->sin6_addr.s6_addr);
        if (v6->sin6_scope_id != 0) {
            QString scope = QNetworkInterface::interfaceNameFromIndex(int(v6->sin6_scope_id));
            address->setScopeId(scope.isEmpty() ? QString::number(v6->sin6_scope_id) : scope);
        }
        *port = ntohs(v6->sin6_port);
        return true;
    }
    if (peer.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&peer);
        address->setAddress(ntohl(v4->sin_addr.s_addr));
        *port = ntohs(v4->sin_port);
        return true;
    }
    return false;
}

// The local end of a TLS connection's socket pair, with the client's
// address and port as its peer's.
class LocalEndSocket : public QTcpSocket
{
public:
    using QTcpSocket::QTcpSocket;

    bool adopt(int descriptor, const QHostAddress &address, quint16 port)
    {
        if (!setSocketDescriptor(descriptor))
            return false;
        setPeerAddress(address);
        setPeerPort(port);
        return true;
    }
};

} // namespace

void ListenerOptions::addTo(QCommandLineParser &parser, const QString &address, const QString &addressHelp)
{
    parser.addOptions({
        { addressName, addressHelp, QStringLiteral("ADDRESS"), address },
        { portName, QStringLiteral("Port to listen on (0: any free port)."), QStringLiteral("N") },
        { certificateName,
            QStringLiteral("PEM file of the server's certificate (its chain may follow it): clients are served over "
                           "TLS. Needed on any address that is not a loopback address."),
            QStringLiteral("FILE") },
        { keyName, QStringLiteral("PEM file of the certificate's private key."), QStringLiteral("FILE") },
        { budgetName,
            QStringLiteral("MiB that the requests not yet complete of all connections may hold together "
                           "(default: %1).")
                .arg(defaultFrameBudget / (1024 * 1024)),
            QStringLiteral("MIB") },
        { perAddressName,
            QStringLiteral("Open connections of one client address; 0: no limit (default: %1).")
                .arg(defaultConnectionsPerAddress),
            QStringLiteral("N") },
        { maxConnectionsName,
            QStringLiteral("Open connections at most, and fewer when the limit of open files leaves room for fewer "
                           "(default: %1); beyond, the one that waited longest for a request is closed.")
                .arg(defaultMaxConnections),
            QStringLiteral("N") },
    });
}

bool ListenerOptions::read(const QCommandLineParser &parser, QString *error)
{
    const QString addressText = parser.value(addressName);
    if (!address.setAddress(addressText)) {
        *error = QStringLiteral("--address needs an IPv4 or IPv6 address; refused: %1").arg(addressText);
        return false;
    }
    qint64 number = 0;
    if (!parser.isSet(portName) || !readNumber(parser.value(portName), 0, 65535, &number)) {
        *error = QStringLiteral("--port needs a number from 0 to 65535");
        return false;
    }
    port = static_cast<quint16>(number);
    if (parser.isSet(budgetName)) {
        if (!readNumber(parser.value(budgetName), 1, 1024 * 1024, &number)) {
            *error = QStringLiteral("--frame-budget needs a number of MiB from 1 to 1048576");
            return false;
        }
        frameBudget = number * 1024 * 1024;
    }
    if (parser.isSet(perAddressName)) {
        if (!readNumber(parser.value(perAddressName), 0, 1000000, &number)) {
            *error = QStringLiteral("--connections-per-address needs a number from 0 to 1000000");
            return false;
        }
        connectionsPerAddress = static_cast<int>(number);
    }
    if (parser.isSet(maxConnectionsName)) {
        if (!readNumber(parser.value(maxConnectionsName), 1, mostConnections, &number)) {
            *error = QStringLiteral("--max-connections needs a number from 1 to %1").arg(mostConnections);
            return false;
        }
        maxConnections = static_cast<int>(number);
    }
    certificateFile = parser.value(certificateName);
    keyFile = parser.value(keyName);
    if (certificateFile.isEmpty() != keyFile.isEmpty()) {
        *error = QStringLiteral("--tls-cert and --tls-key go together");
        return false;
    }
    if (!certificateFile.isEmpty() && !loadTls(certificateFile, keyFile, &tls, error))
        return false;
    // Clients refuse a certificate out of its dates: listening with one would
    // only fail each of them later.
    if (!certificateFile.isEmpty() && !CertificateFile::isValidNow(certificateFile, error))
        return false;
    if (!address.isLoopback() && !usesTls()) {
        *error = QStringLiteral("%1 is not a loopback address: listening there needs --tls-cert and --tls-key, "
                                "since clients send passwords and credentials")
                     .arg(address.toString());
        return false;
    }
    return true;
}

bool ListenerOptions::loadTls(const QString &certificateFile,
    const QString &keyFile,
    std::shared_ptr<const ServerTlsContext> *tls,
    QString *error)
{
    std::shared_ptr<const ServerTlsContext> context = ServerTlsContext::load(certificateFile, keyFile, error);
    if (!context)
        return false;
    *tls = std::move(context);
    return true;
}

int ListenerOptions::filesPerConnection() const
{
    return (usesTls() ? 3 : 1) + qMax(0, extraFilesPerConnection);
}

int ListenerOptions::connectionBound(qint64 openFiles) const
{
    const qint64 room = qBound<qint64>(1, (openFiles - reservedFiles) / filesPerConnection(), mostConnections);
    return int(qMin<qint64>(maxConnections > 0 ? maxConnections : defaultMaxConnections, room));
}

int ListenerOptions::closingSlack(qint64 openFiles) const
{
    const int perConnection = filesPerConnection();
    const int reserved = qMax(1, reservedFiles / 4 / perConnection);
    if (openFiles <= 0)
        return reserved;
    const int bound = connectionBound(openFiles);
    const qint64 beyond = (openFiles - reservedFiles - qint64(bound) * perConnection) / perConnection;
    return reserved + int(qBound<qint64>(0, beyond, bound / 8));
}

QString ListenerOptions::tooFewFiles(qint64 openFiles) const
{
    const int wanted = qMin(leastConnections, maxConnections > 0 ? maxConnections : defaultMaxConnections);
    const int bound = connectionBound(openFiles);
    if (bound >= wanted)
        return QString();
    const qint64 perConnection = filesPerConnection();
    const qint64 needed = reservedFiles + wanted * perConnection;
    return QStringLiteral("its limit of open files, %1, leaves room for %2 at once (%3 files each, and %4 for the "
                          "server itself), fewer than the %5 it needs at least: raise the limit to %6 or more (ulimit "
                          "-n %6 in the shell that starts it, as root where its hard limit, ulimit -Hn, is lower; or "
                          "start it through prlimit --nofile=%6:%6 --)")
        .arg(openFiles)
        .arg(bound == 1 ? QStringLiteral("1 connection") : QStringLiteral("%1 connections").arg(bound))
        .arg(perConnection)
        .arg(reservedFiles)
        .arg(wanted)
        .arg(needed);
}

qint64 ListenerOptions::raiseOpenFileLimit()
{
    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    return openFileLimit();
}

qint64 ListenerOptions::openFileLimit()
{
    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
        return 1024;
    return files.rlim_cur == RLIM_INFINITY ? mostConnections * 4 : qint64(files.rlim_cur);
}

EndingConnection::EndingConnection(QTcpSocket *socket, quint32 answerLimit, int wait)
    : QObject(socket)
    , m_socket(socket)
    , m_reader(answerLimit)
    , m_timer(new QTimer(this))
    , m_wait(wait)
{
    m_timer->setSingleShot(true);
}

void EndingConnection::start()
{
    connect(m_socket, &QIODevice::readyRead, this, &EndingConnection::onReadyRead);
    connect(m_socket, &QAbstractSocket::disconnected, this, &EndingConnection::onDisconnected);
    connect(m_timer, &QTimer::timeout, this, [this] {
        if (!m_answered)
            report(NoAnswerInTime);
        finish(true);
    });
    m_timer->start(m_wait);
    if (m_socket->state() == QAbstractSocket::ConnectedState)
        onReadyRead(); // what came before the socket got here
    else
        onDisconnected();
}

void EndingConnection::onReadyRead()
{
    if (m_answered) {
        m_socket->readAll(); // nothing more is expected
        return;
    }
    const FrameReader::Status status = m_reader.readFrom(m_socket);
    if (status == FrameReader::TooLong) {
        report(AnswerTooLong);
        finish(true);
    } else if (status == FrameReader::Complete) {
        report(Answered, m_reader.takeMessage());
        m_timer->start(m_wait); // for the client's close
        m_socket->readAll();
    }
}

void EndingConnection::onDisconnected()
{
    if (!m_socket->isOpen())
        return; // closed on this side (the listener going): nothing to read or tell
    onReadyRead(); // what arrived with the close
    if (!m_answered)
        report(ClosedFirst);
    finish(false);
}

void EndingConnection::report(Outcome outcome, const QByteArray &answer)
{
    m_answered = true;
    emit answered(outcome, answer);
}

void EndingConnection::finish(bool abort)
{
    m_timer->stop();
    m_socket->disconnect(this);
    if (abort)
        m_socket->abort();
    m_socket->deleteLater();
}

ServerListener::ServerListener(QObject *parent)
    : QTcpServer(parent)
{
    keepAccepting(this, [this](const QString &line) {
        emit refused(QStringLiteral("(not accepted)"), line, QString());
    });
}

ServerListener::~ServerListener()
{
    stopTlsThreads();
    // Connections not taken yet end here, while their count can still be kept.
    close();
}

bool ServerListener::start(const ListenerOptions &options, int backlog, QString *error)
{
    stopTlsThreads();
    const qint64 openFiles = ListenerOptions::openFileLimit();
    if (const QString tooFew = options.tooFewFiles(openFiles); !tooFew.isEmpty()) {
        *error = tooFew;
        return false;
    }
    m_options = options;
    m_bound = options.connectionBound(openFiles);
    m_slack = options.closingSlack(openFiles);
    if (options.usesTls()) {
        // TLS is mostly the processor's work: a few threads take the
        // connections of many devices at once.
        const int threads = qBound(2, QThread::idealThreadCount() / 2, 8);
        for (int i = 0; i < threads; ++i) {
            auto *thread = new QThread;
            thread->setObjectName(QStringLiteral("tls"));
            auto *owner = new QObject;
            owner->moveToThread(thread);
            thread->start();
            // A client gone before a write to it makes that write fail, not
            // end the process (OpenSSL writes to the connection itself).
            QMetaObject::invokeMethod(owner, [] {
                sigset_t pipe;
                sigemptyset(&pipe);
                sigaddset(&pipe, SIGPIPE);
                pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            });
            m_tlsThreads.push_back(thread);
            m_tlsOwners.push_back(owner);
        }
    }
    return listenWithQueue(this, options.address, options.port, backlog, error);
}

void ServerListener::endHandshakes()
{
    // What the system has accepted is taken in, and then nothing more: a
    // connection left in the system's queue would be reset when the
    // listener closes, which its client takes for a refusal (or, in its TLS
    // handshake, for a server it cannot verify), while one that comes later
    // is refused before it connects, as by a server that is not there.
    setMaxPendingConnections(std::numeric_limits<int>::max());
    waitForNewConnection(0);
    pauseAccepting();
    ::shutdown(int(socketDescriptor()), SHUT_RD);
    // The handshakes under way have the time any handshake has: a client
    // done with its side may send its request before this side is done.
    QElapsedTimer waited;
    waited.start();
    for (bool underWay = !m_tlsOwners.empty(); underWay;) {
        underWay = false;
        const bool last = waited.hasExpired(m_options.handshakeWait);
        for (QObject *owner : m_tlsOwners) {
            QMetaObject::invokeMethod(
                owner,
                [owner, last, &underWay] {
                    // The connections queued to it are made first.
                    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
                    const QObjectList connections = owner->children();
                    for (QObject *child : connections) {
                        auto *connection = dynamic_cast<ServerTlsConnection *>(child);
                        if (!connection || connection->isEstablished())
                            continue;
                        if (last)
                            delete connection;
                        else
                            underWay = true;
                    }
                },
                Qt::BlockingQueuedConnection);
        }
        if (underWay)
            QThread::msleep(5);
    }
    // No handshake ends after this: what was done is handed out now.
    takeHandedOver();
}

void ServerListener::stopTlsThreads()
{
    for (size_t i = 0; i < m_tlsThreads.size(); ++i) {
        QObject *owner = m_tlsOwners.at(i);
        // The connections end on their own thread. What was queued to it
        // first runs first (a descriptor to make a connection of): every
        // connection is then the owner's, and no queued call names one after
        // it is gone.
        QMetaObject::invokeMethod(
            owner,
            [owner] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
                // What came to a connection with its local end's close (the
                // byte of a reply broken off as a server stops) goes out first.
                QCoreApplication::processEvents();
                const QObjectList sockets = owner->children();
                qDeleteAll(sockets);
            },
            Qt::BlockingQueuedConnection);
        m_tlsThreads.at(i)->quit();
        m_tlsThreads.at(i)->wait();
        delete owner;
        delete m_tlsThreads.at(i);
    }
    m_tlsThreads.clear();
    m_tlsOwners.clear();
    // Done with their handshakes, and not yet handed out.
    QMutexLocker locker(&m_handedOverLock);
    for (const HandedOver &connection : qAsConst(m_handedOver))
        ::close(connection.descriptor);
    m_handedOver.clear();
}

int ServerListener::connectionsOf(const QHostAddress &address) const
{
    return m_clients.value(clientAddressKey(address)).count;
}

bool ServerListener::Rank::operator<(const Rank &other) const
{
    // The one that came to its state first ranks higher.
    return std::tie(network, address, idle, other.since, networkKey, addressKey)
        < std::tie(other.network, other.address, other.idle, since, other.networkKey, other.addressKey);
}

quint64 ServerListener::admit(const QHostAddress &address, quint16 port)
{
    // Whoever holds an IPv6 network can connect from as many of its
    // addresses as it likes: the limit is the network's.
    const QString key = clientAddressKey(address);
    QString network = clientNetworkKey(address);
    if (network.isEmpty())
        network = key;
    const QString peer = peerText(address, port);
    const int count = m_clients.value(key).count;
    if (m_options.connectionsPerAddress > 0 && count >= m_options.connectionsPerAddress) {
        emit refused(
            peer, QStringLiteral("more than %1 connections of the address").arg(m_options.connectionsPerAddress), key);
        return 0;
    }
    // Each connection costs its handshake and its request's reading: the
    // server's gate may hold the client back before any of it.
    if (m_admission) {
        const QString why = m_admission(address, key, clientNetworkKey(address));
        if (!why.isEmpty()) {
            emit refused(peer, why, key);
            return 0;
        }
    }
    if (!makeRoom(peer, key, network))
        return 0;
    Client &client = m_clients[key];
    client.network = network;
    ++client.count;
    ++m_networks[network].count;
    const quint64 id = ++m_lastId;
    Connection &connection = m_connections[id];
    connection.id = id;
    connection.key = key;
    connection.peer = peer;
    connection.since = ++m_tick;
    connection.place = client.idle.insert(client.idle.end(), id);
    rank(key);
    return id;
}

bool ServerListener::makeRoom(const QString &peer, const QString &key, const QString &network)
{
    const int open = int(m_connections.size());
    if (open < m_bound)
        return true;
    // Those closed for earlier ones still hold their files: no more may
    // be closing at once than the reserved files hold.
    if (open >= m_bound + m_slack) {
        emit refused(peer,
            QStringLiteral("%1 connections open, and %2 more closing that still hold their files")
                .arg(m_bound)
                .arg(open - m_bound),
            key);
        return false;
    }
    const int ownNetwork = m_networks.value(network).count;
    const int ownAddress = m_clients.value(key).count;
    while (!m_candidates.empty()) {
        const Rank best = *m_candidates.rbegin();
        // A client never takes the place of one that holds fewer, and one
        // that holds as many keeps what it has rather than trading it.
        if (std::make_pair(ownNetwork, ownAddress) >= std::make_pair(best.network, best.address)) {
            emit refused(peer,
                QStringLiteral("%1 connections open, and its client holds as many as any whose connection could "
                               "be closed (%2)")
                    .arg(m_bound)
                    .arg(holding(key, network)),
                key);
            return false;
        }
        const Client &client = m_clients[best.addressKey];
        Connection &connection = m_connections[best.idle ? client.idle.front() : client.queued.front()];
        setState(connection, State::Closing);
        const QString closedPeer = connection.peer;
        const QString closedKey = connection.key;
        if (!best.idle && connection.socket && m_queuedGivingWay) {
            // Its client is told that its request was not served; the
            // socket closes (later: the connection counts until it is gone).
            const QPointer<QTcpSocket> socket = connection.socket;
            m_queuedGivingWay(socket);
        } else if (!shutDown(connection)) {
            continue; // going already, and counted until it is gone
        }
        emit refused(closedPeer,
            QStringLiteral("closed for a new connection: %1 connections open, and its client holds the most of "
                           "those that can be closed (%2); it %3")
                .arg(m_bound)
                .arg(holding(closedKey, best.networkKey),
                    best.idle ? QStringLiteral("waited longest for a request")
                              : QStringLiteral("had a request queued, not yet served")),
            closedKey);
        return true;
    }
    emit refused(peer,
        QStringLiteral("%1 connections open, each with a request being served%2")
            .arg(m_bound)
            .arg(open > m_bound ? QStringLiteral(" or closing") : QString()),
        key);
    return false;
}

bool ServerListener::shutDown(const Connection &connection)
{
    // Once its TLS side is gone the socket handed out may still be open.
    if (connection.tls && connection.tls->shutDown())
        return true;
    return connection.socket && connection.socket->socketDescriptor() >= 0
        && ::shutdown(int(connection.socket->socketDescriptor()), SHUT_RDWR) == 0;
}

QString ServerListener::holding(const QString &key, const QString &network) const
{
    QString text = QStringLiteral("%1 holds %2").arg(key).arg(m_clients.value(key).count);
    if (network != key)
        text += QStringLiteral(", %1 holds %2").arg(network).arg(m_networks.value(network).count);
    return text;
}

void ServerListener::setState(Connection &connection, State state)
{
    if (connection.state == State::Closing || connection.state == state)
        return;
    Client &client = m_clients[connection.key];
    if (connection.state == State::Idle)
        client.idle.erase(connection.place);
    else if (connection.state == State::Queued)
        client.queued.erase(connection.place);
    connection.state = state;
    connection.since = ++m_tick;
    if (state == State::Idle)
        connection.place = client.idle.insert(client.idle.end(), connection.id);
    else if (state == State::Queued)
        connection.place = client.queued.insert(client.queued.end(), connection.id);
    rank(connection.key);
}

void ServerListener::rank(const QString &key)
{
    const auto client = m_clients.find(key);
    if (client == m_clients.end())
        return;
    const QString networkKey = client->network;
    const auto network = m_networks.find(networkKey);
    if (client->rank) {
        network->clients.erase(*client->rank);
        client->rank.reset();
    }
    if (!client->idle.empty() || !client->queued.empty()) {
        Rank own;
        own.address = client->count;
        own.idle = !client->idle.empty();
        own.since = m_connections.value(own.idle ? client->idle.front() : client->queued.front()).since;
        own.addressKey = key;
        network->clients.insert(own);
        client->rank = own;
    }
    if (network->rank) {
        m_candidates.erase(*network->rank);
        network->rank.reset();
    }
    if (!network->clients.empty()) {
        Rank best = *network->clients.rbegin();
        best.network = network->count;
        best.networkKey = networkKey;
        m_candidates.insert(best);
        network->rank = best;
    }
    if (client->count == 0)
        m_clients.erase(client);
    if (network->count == 0)
        m_networks.erase(network);
}

void ServerListener::requestQueued(QTcpSocket *socket)
{
    const auto it = m_connections.find(m_handedOut.value(socket));
    if (it != m_connections.end())
        setState(*it, State::Queued);
}

void ServerListener::requestTaken(QTcpSocket *socket)
{
    const auto it = m_connections.find(m_handedOut.value(socket));
    if (it != m_connections.end())
        setState(*it, State::Served);
}

void ServerListener::awaitingRequest(QTcpSocket *socket)
{
    const auto it = m_connections.find(m_handedOut.value(socket));
    if (it != m_connections.end())
        setState(*it, State::Idle);
}

void ServerListener::release(quint64 id)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end() || --it->holders > 0)
        return;
    const QString key = it->key;
    const auto client = m_clients.find(key);
    if (client != m_clients.end()) {
        if (it->state == State::Idle)
            client->idle.erase(it->place);
        else if (it->state == State::Queued)
            client->queued.erase(it->place);
        --client->count;
        --m_networks[client->network].count;
    }
    m_connections.erase(it);
    rank(key);
}

void ServerListener::forgetWhenGone(QObject *connection, quint64 id)
{
    // From a TLS thread, this comes to the listener's thread.
    connect(connection, &QObject::destroyed, this, [this, id] {
        release(id);
    });
}

void ServerListener::incomingConnection(qintptr descriptor)
{
    if (!m_options.usesTls()) {
        auto *socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            ::close(int(descriptor));
            return;
        }
        const quint64 id = admit(socket->peerAddress(), socket->peerPort());
        if (id == 0) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        m_connections[id].socket = socket;
        m_handedOut.insert(socket, id);
        connect(socket, &QObject::destroyed, this, [this, socket, id] {
            m_handedOut.remove(socket);
            release(id);
        });
        addPendingConnection(socket);
        return; // QTcpServer announces it
    }

    // The TLS connection is made on its own thread: this thread only counts
    // it.
    QHostAddress address;
    quint16 port = 0;
    const quint64 id = peerOf(descriptor, &address, &port) ? admit(address, port) : 0;
    if (id == 0) {
        ::close(int(descriptor));
        return;
    }
    const auto closer = std::make_shared<ConnectionCloser>(int(descriptor));
    m_connections[id].tls = closer;
    QObject *owner = nextTlsOwner();
    QMetaObject::invokeMethod(
        owner,
        [this, owner, descriptor, address, port, id, closer] {
            handshake(owner, descriptor, address, port, id, closer);
        },
        Qt::QueuedConnection);
}

void ServerListener::handshake(QObject *owner,
    qintptr descriptor,
    const QHostAddress &address,
    quint16 port,
    quint64 id,
    std::shared_ptr<ConnectionCloser> closer)
{
    const QString peer = peerText(address, port);
    auto *connection = new ServerTlsConnection(
        m_options.tls,
        int(descriptor),
        m_options.handshakeWait,
        owner,
        [this, peer, key = clientAddressKey(address)](const QString &reason) {
            QMetaObject::invokeMethod(
                this,
                [this, peer, reason, key] {
                    emit refused(peer, reason, key);
                },
                Qt::QueuedConnection);
        },
        [this, address, port, id](int local) {
            bool first = false;
            {
                QMutexLocker locker(&m_handedOverLock);
                first = m_handedOver.isEmpty();
                m_handedOver.append({ local, address, port, id });
            }
            if (first)
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        takeHandedOver();
                    },
                    Qt::QueuedConnection);
        },
        std::move(closer));
    forgetWhenGone(connection, id);
}

void ServerListener::awaitAnswer(QTcpSocket *socket,
    quint32 answerLimit,
    int wait,
    QObject *receiver,
    std::function<void(int outcome, const QByteArray &answer)> done)
{
    socket->setParent(this);
    // Waiting for the client's answer, it may give way to a new connection.
    awaitingRequest(socket);
    auto *ending = new EndingConnection(socket, answerLimit, wait);
    connect(ending, &EndingConnection::answered, receiver, std::move(done), Qt::QueuedConnection);
    ending->start();
}

QObject *ServerListener::nextTlsOwner()
{
    return m_tlsOwners.at(m_nextTlsThread++ % m_tlsOwners.size());
}

void ServerListener::takeHandedOver()
{
    QList<HandedOver> connections;
    {
        QMutexLocker locker(&m_handedOverLock);
        connections.swap(m_handedOver);
    }
    bool any = false;
    for (const HandedOver &connection : qAsConst(connections)) {
        auto *socket = new LocalEndSocket(this);
        if (!socket->adopt(connection.descriptor, connection.address, connection.port)) {
            delete socket;
            ::close(connection.descriptor); // its TLS connection closes with it
            continue;
        }
        // Its TLS connection's close comes here after this (both are queued
        // to this thread in turn): the connection is still counted, and
        // counts until its socket is gone too.
        const auto it = m_connections.find(connection.id);
        if (it != m_connections.end()) {
            it->socket = socket;
            ++it->holders;
        }
        m_handedOut.insert(socket, connection.id);
        connect(socket, &QObject::destroyed, this, [this, socket, id = connection.id] {
            m_handedOut.remove(socket);
            release(id);
        });
        addPendingConnection(socket);
        any = true;
    }
    if (any)
        emit newConnection();
}

} // namespace kv
