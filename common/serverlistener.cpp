#include "common/serverlistener.h"

#include <csignal>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QNetworkInterface>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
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
{ }

ServerListener::~ServerListener()
{
    stopTlsThreads();
    // Connections not taken yet end here, while their count can still be kept.
    close();
}

bool ServerListener::start(const ListenerOptions &options, int backlog, QString *error)
{
    stopTlsThreads();
    m_options = options;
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
    return m_perAddress.value(clientAddressKey(address));
}

bool ServerListener::admit(const QHostAddress &address, quint16 port)
{
    // Whoever holds an IPv6 network can connect from as many of its
    // addresses as it likes: the limit is the network's.
    int &count = m_perAddress[clientAddressKey(address)];
    if (m_options.connectionsPerAddress > 0 && count >= m_options.connectionsPerAddress) {
        emit refused(peerText(address, port),
            QStringLiteral("more than %1 connections of the address").arg(m_options.connectionsPerAddress));
        return false;
    }
    ++count;
    return true;
}

void ServerListener::uncount(const QString &key)
{
    const auto it = m_perAddress.find(key);
    if (it != m_perAddress.end() && --*it <= 0)
        m_perAddress.erase(it);
}

void ServerListener::uncountWhenGone(QObject *connection, const QHostAddress &address)
{
    // From a TLS thread, this comes to the listener's thread.
    connect(connection, &QObject::destroyed, this, [this, key = clientAddressKey(address)] {
        uncount(key);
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
        if (!admit(socket->peerAddress(), socket->peerPort())) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        uncountWhenGone(socket, socket->peerAddress());
        addPendingConnection(socket);
        return; // QTcpServer announces it
    }

    // The TLS connection is made on its own thread: this thread only counts
    // it.
    QHostAddress address;
    quint16 port = 0;
    if (!peerOf(descriptor, &address, &port) || !admit(address, port)) {
        ::close(int(descriptor));
        return;
    }
    QObject *owner = nextTlsOwner();
    QMetaObject::invokeMethod(
        owner,
        [this, owner, descriptor, address, port] {
            handshake(owner, descriptor, address, port);
        },
        Qt::QueuedConnection);
}

void ServerListener::handshake(QObject *owner, qintptr descriptor, const QHostAddress &address, quint16 port)
{
    const QString peer = peerText(address, port);
    auto *connection = new ServerTlsConnection(
        m_options.tls,
        int(descriptor),
        m_options.handshakeWait,
        owner,
        [this, peer](const QString &reason) {
            QMetaObject::invokeMethod(
                this,
                [this, peer, reason] {
                    emit refused(peer, reason);
                },
                Qt::QueuedConnection);
        },
        [this, address, port](int local) {
            bool first = false;
            {
                QMutexLocker locker(&m_handedOverLock);
                first = m_handedOver.isEmpty();
                m_handedOver.append({ local, address, port });
            }
            if (first)
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        takeHandedOver();
                    },
                    Qt::QueuedConnection);
        });
    uncountWhenGone(connection, address);
}

void ServerListener::awaitAnswer(QTcpSocket *socket,
    quint32 answerLimit,
    int wait,
    QObject *receiver,
    std::function<void(int outcome, const QByteArray &answer)> done)
{
    socket->setParent(this);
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
        addPendingConnection(socket);
        any = true;
    }
    if (any)
        emit newConnection();
}

} // namespace kv
