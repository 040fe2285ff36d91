// For the TLS comparison of bench_syncserver (--tls-servers) only: the
// listener as it served TLS through QSslSocket (a socket per connection,
// handshakes on threads of its own, the connection then on the serving
// thread), built into kv_sync_server_qssl in place of common/'s. No program
// of the suite uses it.
#include "common/serverlistener.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkInterface>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/listenqueue.h"

namespace kv {

namespace {

// Option names used both when registering the options in addTo and when reading them back in read,
// so each pair must stay identical.
const QString addressName = QStringLiteral("address");
const QString portName = QStringLiteral("port");
const QString certificateName = QStringLiteral("tls-cert");
const QString keyName = QStringLiteral("tls-key");
const QString budgetName = QStringLiteral("frame-budget");
const QString perAddressName = QStringLiteral("connections-per-address");

// Parses the whole text as an integer and accepts it only within [min, max], both ends included.
// *value is written even when the text is rejected: for example, "70000" against 0..65535 gives
// false with *value set to 70000.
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

QString peerOf(const QTcpSocket *socket)
{
    return peerText(socket->peerAddress(), socket->peerPort());
}

// The client of an accepted connection, as its socket would give it (an
// IPv6 scope by its interface's name), without one; false when the
// connection is gone already.
bool peerOf(qintptr descriptor, QHostAddress *address, quint16 *port)
{
    sockaddr_storage peer {};
    socklen_t size = sizeof peer;
    // Fails when the client has already gone or the descriptor is not a connected socket.
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&peer), &size) != 0)
        return false;
    if (peer.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&peer);
        // s6_addr holds the 16 bytes in network order, which is the form setAddress takes for an
        // IPv6 address.
        address->setAddress(v6->sin6_addr.s6_addr);
        if (v6->sin6_scope_id != 0) {
            QString scope = QNetworkInterface::interfaceNameFromIndex(int(v6->sin6_scope_id));
            // Uses the interface name when the index resolves, or else the index as text: for
            // example, scope 3 with no known interface gives "3".
            address->setScopeId(scope.isEmpty() ? QString::number(v6->sin6_scope_id) : scope);
        }
        *port = ntohs(v6->sin6_port);
        return true;
    }
    if (peer.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&peer);
        // sin_addr is in network order while setAddress(quint32) takes host order, hence ntohl.
        address->setAddress(ntohl(v4->sin_addr.s_addr));
        *port = ntohs(v4->sin_port);
        return true;
    }
    // Any other family is treated like a connection that is already gone.
    return false;
}

} // namespace

void ListenerOptions::addTo(QCommandLineParser &parser, const QString &address, const QString &addressHelp)
{
    // The port has no default, and read() refuses to go on without it. The address defaults to the
    // caller's value, and the budget and per-address limit keep their defaults unless given.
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
    // The budget is given in MiB and stored in bytes: for example, 64 becomes 67108864.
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
    // A certificate without a key, or a key without a certificate, is refused.
    if (certificateFile.isEmpty() != keyFile.isEmpty()) {
        *error = QStringLiteral("--tls-cert and --tls-key go together");
        return false;
    }
    if (!certificateFile.isEmpty() && !loadTls(certificateFile, keyFile, &tls, error))
        return false;
    // This check comes after loadTls, so a non-loopback address whose TLS files fail to load
    // reports the load error instead.
    if (!address.isLoopback() && !usesTls()) {
        *error = QStringLiteral("%1 is not a loopback address: listening there needs --tls-cert and --tls-key, "
                                "since clients send passwords and credentials")
                     .arg(address.toString());
        return false;
    }
    return true;
}

// Raises the soft limit on open descriptors to the hard limit, since each connection takes one. It
// returns the limit now set in the struct, or 0 when the limits cannot be read.
qint64 ListenerOptions::raiseOpenFileLimit()
{
    rlimit files {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
        return 0;
    if (files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    return qint64(files.rlim_cur);
}

// Builds the server's TLS configuration from a PEM certificate chain and an unencrypted PEM
// private key. *tls is only written once every step has succeeded.
bool ListenerOptions::loadTls(
    const QString &certificateFile, const QString &keyFile, QSslConfiguration *tls, QString *error)
{
    if (!QSslSocket::supportsSsl()) {
        *error = QStringLiteral("this system's Qt has no TLS support");
        return false;
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(certificateFile, QSsl::Pem);
    if (chain.isEmpty()) {
        *error = QStringLiteral("no certificate could be read from %1").arg(certificateFile);
        return false;
    }
    QFile file(keyFile);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(keyFile, file.errorString());
        return false;
    }
    const QByteArray pem = file.readAll();
    QSslKey key;
    // The key's algorithm is not known from the file, so RSA, EC and DSA are tried in turn until
    // one parses.
    for (const QSsl::KeyAlgorithm algorithm : { QSsl::Rsa, QSsl::Ec, QSsl::Dsa }) {
        key = QSslKey(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
        if (!key.isNull())
            break;
    }
    if (key.isNull()) {
        *error = QStringLiteral("no private key (RSA, EC or DSA, unencrypted PEM) could be read from %1").arg(keyFile);
        return false;
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setProtocol(QSsl::TlsV1_2OrLater);
    config.setPeerVerifyMode(QSslSocket::VerifyNone); // clients prove themselves inside the protocol
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(key);
    *tls = config;
    return true;
}

// The helper is a child of its socket, so deleting the socket in finish() also destroys the helper
// and its timer.
EndingConnection::EndingConnection(QTcpSocket *socket, quint32 answerLimit, int wait)
    : QObject(socket)
    , m_socket(socket)
    , m_reader(answerLimit)
    , m_timer(new QTimer(this))
    , m_wait(wait)
{
    m_timer->setSingleShot(true);
}

// The timer bounds the wait. When it fires, the connection is aborted, with NoAnswerInTime
// reported only if no outcome was reported before.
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
    // Data or a close that came before these connections were made would raise no signal, so it is
    // handled here once by hand.
    if (m_socket->state() == QAbstractSocket::ConnectedState)
        onReadyRead(); // what came before the socket got here
    else
        onDisconnected();
}

void EndingConnection::onReadyRead()
{
    // After the answer, further bytes are drained and ignored.
    if (m_answered) {
        m_socket->readAll(); // nothing more is expected
        return;
    }
    // An incomplete frame leaves the status neither TooLong nor Complete, and it waits for the
    // next readyRead.
    const FrameReader::Status status = m_reader.readFrom(m_socket);
    if (status == FrameReader::TooLong) {
        report(AnswerTooLong);
        finish(true);
    } else if (status == FrameReader::Complete) {
        report(Answered, m_reader.takeMessage());
        // Once answered, a timeout only aborts, because m_answered is already set.
        m_timer->start(m_wait); // for the client's close
        m_socket->readAll();
    }
}

void EndingConnection::onDisconnected()
{
    // Reads what came with the close first, so an answer in the last packet still counts as
    // Answered.
    onReadyRead(); // what arrived with the close
    if (!m_answered)
        report(ClosedFirst);
    // The client already closed, so the socket is not aborted.
    finish(false);
}

void EndingConnection::report(Outcome outcome, const QByteArray &answer)
{
    // Set before emitting, so the timeout and close paths never report a second outcome.
    m_answered = true;
    emit answered(outcome, answer);
}

void EndingConnection::finish(bool abort)
{
    m_timer->stop();
    // Disconnecting before abort keeps the abort's disconnected signal from re-entering
    // onDisconnected.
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
    // Handshake threads are joined and their sockets deleted before close().
    stopHandshakes();
    // Connections not taken yet end here, while their count can still be kept.
    close();
}

bool ServerListener::start(const ListenerOptions &options, int backlog, QString *error)
{
    // Threads from an earlier start are stopped first, so start can be called again. Without TLS
    // no threads are made, and every connection stays on the listener's thread.
    stopHandshakes();
    m_options = options;
    if (options.usesTls()) {
        // A handshake is mostly the processor's work: a few threads take the
        // handshakes of many devices at once.
        const int threads = qBound(2, QThread::idealThreadCount() / 2, 8);
        for (int i = 0; i < threads; ++i) {
            auto *thread = new QThread;
            thread->setObjectName(QStringLiteral("tls handshakes"));
            // Each thread's owner object parents the sockets living on that thread.
            // nextHandshakeOwner hands the owners out in turn.
            auto *owner = new QObject;
            owner->moveToThread(thread);
            thread->start();
            m_handshakeThreads.push_back(thread);
            m_handshakeOwners.push_back(owner);
        }
    }
    return listenWithQueue(this, options.address, options.port, backlog, error);
}

void ServerListener::endHandshakes()
{
    // First accepts what is already queued, without waiting. It then waits up to handshakeWait for
    // unfinished handshakes, and finally takes the sockets handed over.
    waitForNewConnection(0);
    QElapsedTimer waited;
    waited.start();
    for (bool underWay = !m_handshakeOwners.empty(); underWay;) {
        underWay = false;
        // The deadline is checked once per round. A round run after it deletes every unfinished
        // TLS socket, and since underWay then stays false, the loop ends.
        const bool last = waited.hasExpired(m_options.handshakeWait);
        for (QObject *owner : m_handshakeOwners) {
            // Blocking, so underWay, captured by reference, is only written on the owner's thread
            // while this thread waits.
            QMetaObject::invokeMethod(
                owner,
                [owner, last, &underWay] {
                    // Those done with their handshakes move here first.
                    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
                    const QObjectList children = owner->children();
                    for (QObject *child : children) {
                        auto *tls = qobject_cast<QSslSocket *>(child);
                        // Non-TLS children and sockets already encrypted, which are on their way
                        // to handOver, are left alone.
                        if (!tls || tls->isEncrypted())
                            continue;
                        if (last)
                            delete tls;
                        else
                            underWay = true;
                    }
                },
                Qt::BlockingQueuedConnection);
        }
        if (underWay)
            QThread::msleep(5);
    }
    takeHandedOver();
}

void ServerListener::stopHandshakes()
{
    // The owner is deleted only after its thread has ended, and the thread object after the owner.
    for (size_t i = 0; i < m_handshakeThreads.size(); ++i) {
        QObject *owner = m_handshakeOwners.at(i);
        // The sockets end on their own thread. What was queued to it first
        // runs first (a descriptor to make a socket of, a socket handed back,
        // one done with its handshake): every socket is then the owner's or
        // handed over, and no queued call names a socket after it is gone.
        QMetaObject::invokeMethod(
            owner,
            [owner] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
                const QObjectList sockets = owner->children();
                qDeleteAll(sockets);
            },
            Qt::BlockingQueuedConnection);
        m_handshakeThreads.at(i)->quit();
        m_handshakeThreads.at(i)->wait();
        delete owner;
        delete m_handshakeThreads.at(i);
    }
    m_handshakeThreads.clear();
    m_handshakeOwners.clear();
    // Moved here by the threads, and not yet handed out.
    QMutexLocker locker(&m_handedOverLock);
    // Sockets that handOver queued but takeHandedOver has not taken are deleted here, under the
    // lock.
    qDeleteAll(m_handedOver);
    m_handedOver.clear();
}

bool ServerListener::admit(const QHostAddress &address, quint16 port)
{
    // Counts a connection against its address's limit. A refused connection is announced and not
    // counted. With connectionsPerAddress 0, every connection is counted and none is refused; with
    // a limit of 2, a third connection from the same address is refused.
    int &count = m_perAddress[address.toString()];
    if (m_options.connectionsPerAddress > 0 && count >= m_options.connectionsPerAddress) {
        emit refused(peerText(address, port),
            QStringLiteral("more than %1 connections of the address").arg(m_options.connectionsPerAddress));
        return false;
    }
    ++count;
    return true;
}

void ServerListener::uncount(const QString &address)
{
    // Drops one connection of the address and removes the entry at zero, so the map only holds
    // addresses with open connections. An unknown address is ignored.
    const auto it = m_perAddress.find(address);
    if (it != m_perAddress.end() && --*it <= 0)
        m_perAddress.erase(it);
}

void ServerListener::uncountWhenGone(QTcpSocket *socket, const QString &address)
{
    // From a handshake thread, this comes to the listener's thread.
    connect(socket, &QObject::destroyed, this, [this, address] {
        uncount(address);
    });
}

void ServerListener::incomingConnection(qintptr descriptor)
{
    if (!m_options.usesTls()) {
        auto *socket = new QTcpSocket(this);
        // No socket owns a descriptor it could not take, so the descriptor is closed here.
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            ::close(int(descriptor));
            return;
        }
        // A refused connection is aborted and never reaches the pending queue.
        if (!admit(socket->peerAddress(), socket->peerPort())) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        // From here on, the count drops whenever the socket is destroyed, whoever deletes it.
        uncountWhenGone(socket, socket->peerAddress().toString());
        addPendingConnection(socket);
        return; // QTcpServer announces it
    }

    // The TLS socket is made on its handshake thread: this thread only
    // counts the connection.
    QHostAddress address;
    quint16 port = 0;
    // No socket exists yet on this thread, so the peer is read from the descriptor. A connection
    // that is already gone, or one that is refused, is closed straight away.
    if (!peerOf(descriptor, &address, &port) || !admit(address, port)) {
        ::close(int(descriptor));
        return;
    }
    QObject *owner = nextHandshakeOwner();
    // Queued to the owner's thread, where the descriptor becomes a QSslSocket. The address goes as
    // text, for uncount.
    QMetaObject::invokeMethod(
        owner,
        [this, owner, descriptor, address = address.toString()] {
            handshake(owner, descriptor, address);
        },
        Qt::QueuedConnection);
}

void ServerListener::handshake(QObject *owner, qintptr descriptor, const QString &address)
{
    auto *tls = new QSslSocket(owner);
    // The count made by admit is undone on the listener's thread, because this call runs on a
    // handshake thread.
    if (!tls->setSocketDescriptor(descriptor)) {
        delete tls;
        ::close(int(descriptor));
        QMetaObject::invokeMethod(
            this,
            [this, address] {
                uncount(address);
            },
            Qt::QueuedConnection);
        return;
    }
    uncountWhenGone(tls, address);
    tls->setSslConfiguration(m_options.tls);
    // The handshake's connections all have the timer as their context: they
    // end with it.
    auto *limit = new QTimer(tls);
    limit->setSingleShot(true);
    // Shared by timeout and error. Cutting the handshake's connections first keeps the error
    // raised by abort from calling fail again. The peer text is taken before the abort, and the
    // socket's deletion then undoes the count through uncountWhenGone.
    const auto fail = [this, tls, limit](const QString &reason) {
        tls->disconnect(limit);
        limit->deleteLater();
        QMetaObject::invokeMethod(
            this,
            [this, peer = peerOf(tls), reason] {
                emit refused(peer, reason);
            },
            Qt::QueuedConnection);
        tls->abort();
        tls->deleteLater();
    };
    connect(limit, &QTimer::timeout, limit, [fail, wait = m_options.handshakeWait] {
        fail(QStringLiteral("no TLS handshake within %1 ms").arg(wait));
    });
    connect(tls, &QSslSocket::encrypted, limit, [this, owner, tls, limit] {
        tls->disconnect(limit);
        limit->stop();
        // The socket is still at work in this call: it moves once it is done.
        QMetaObject::invokeMethod(
            owner,
            [this, tls, limit] {
                // The timer, a child of the socket, is deleted on this thread before handOver
                // moves the socket.
                delete limit;
                handOver(tls);
            },
            Qt::QueuedConnection);
    });
    connect(tls, &QAbstractSocket::errorOccurred, limit, [tls, fail] {
        fail(QStringLiteral("TLS handshake failed: ") + tls->errorString());
    });
    limit->start(m_options.handshakeWait);
    // The limit starts before the handshake, so it covers all of it.
    tls->startServerEncryption();
}

void ServerListener::handOver(QSslSocket *tls)
{
    // Runs on the owner's thread.
    if (tls->state() != QAbstractSocket::ConnectedState) {
        delete tls; // its client left: nobody to serve
        return;
    }
    // moveToThread refuses an object that has a parent, and it must be called from the object's
    // current thread, which this is.
    tls->setParent(nullptr);
    tls->moveToThread(thread());
    {
        QMutexLocker locker(&m_handedOverLock);
        // Under the lock, since takeHandedOver and stopHandshakes swap or empty the list from the
        // listener's thread.
        m_handedOver.append(tls);
    }
    // One queued call per socket. Each call takes whatever has gathered, so later calls may find
    // the list empty and return.
    QMetaObject::invokeMethod(
        this,
        [this] {
            takeHandedOver();
        },
        Qt::QueuedConnection);
}

// Passes a connection to an EndingConnection, which waits for one answer frame of at most
// answerLimit bytes and for the client's close, then calls done on receiver's thread. The socket
// loses its parent so that it can change thread.
void ServerListener::awaitAnswer(QTcpSocket *socket,
    quint32 answerLimit,
    int wait,
    QObject *receiver,
    std::function<void(int outcome, const QByteArray &answer)> done)
{
    socket->setParent(nullptr);
    auto *ending = new EndingConnection(socket, answerLimit, wait);
    connect(ending, &EndingConnection::answered, receiver, std::move(done), Qt::QueuedConnection);
    // Without handshake threads, the wait runs on this thread, with the socket back under the
    // listener.
    if (m_handshakeOwners.empty()) {
        socket->setParent(this);
        ending->start();
        return;
    }
    QObject *owner = nextHandshakeOwner();
    // The socket is moved before the call is queued, and the helper, its child, moves with it.
    // start() therefore runs on the owner's thread with both already there.
    socket->moveToThread(owner->thread());
    QMetaObject::invokeMethod(
        owner,
        [owner, socket, ending] {
            socket->setParent(owner);
            ending->start();
        },
        Qt::QueuedConnection);
}

QObject *ServerListener::nextHandshakeOwner()
{
    // Round robin: with 4 owners, calls go to 0, 1, 2, 3, 0 and so on. Callers only reach this on
    // paths where owners exist.
    return m_handshakeOwners.at(m_nextHandshakeThread++ % m_handshakeOwners.size());
}

void ServerListener::takeHandedOver()
{
    QList<QSslSocket *> sockets;
    {
        QMutexLocker locker(&m_handedOverLock);
        // Swapping keeps the lock held only for the exchange.
        sockets.swap(m_handedOver);
    }
    if (sockets.isEmpty())
        return;
    for (QSslSocket *tls : sockets) {
        tls->setParent(this);
        addPendingConnection(tls);
    }
    // One newConnection signal announces the whole batch.
    emit newConnection();
    for (QSslSocket *tls : sockets) {
        // What arrived with the handshake was read on its thread, where
        // nobody listened yet.
        QMetaObject::invokeMethod(
            tls,
            [tls] {
                if (tls->bytesAvailable() > 0)
                    emit tls->readyRead();
            },
            Qt::QueuedConnection);
    }
}

} // namespace kv
