#include "common/serverlistener.h"

#include <QCommandLineParser>
#include <QFile>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>

#include <malloc.h>

#include "common/listenqueue.h"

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

QString peerOf(const QTcpSocket *socket)
{
    return socket->peerAddress().toString() + QLatin1Char(':') + QString::number(socket->peerPort());
}

} // namespace

void keepLargeBuffersOffTheHeap()
{
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

QString endpointText(const QHostAddress &address, quint16 port)
{
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
        ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
        : address.toString();
    return host + QLatin1Char(':') + QString::number(port);
}

bool splitEndpoint(const QString &text, QString *host, quint16 *port)
{
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0)
        return false;
    QString name = text.left(colon);
    if (name.startsWith(QLatin1Char('[')) && name.endsWith(QLatin1Char(']')))
        name = name.mid(1, name.size() - 2);
    else if (name.contains(QLatin1Char(':')))
        return false; // an IPv6 address needs its brackets
    qint64 number = 0;
    if (name.isEmpty() || !readNumber(text.mid(colon + 1), 1, 65535, &number))
        return false;
    *host = name;
    *port = static_cast<quint16>(number);
    return true;
}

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
    if (!address.isLoopback() && !usesTls()) {
        *error = QStringLiteral("%1 is not a loopback address: listening there needs --tls-cert and --tls-key, "
                                "since clients send passwords and credentials")
                     .arg(address.toString());
        return false;
    }
    return true;
}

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

ServerListener::ServerListener(QObject *parent)
    : QTcpServer(parent)
{ }

bool ServerListener::start(const ListenerOptions &options, int backlog, QString *error)
{
    m_options = options;
    return listenWithQueue(this, options.address, options.port, backlog, error);
}

void ServerListener::count(QTcpSocket *socket, const QString &address)
{
    ++m_perAddress[address];
    connect(socket, &QObject::destroyed, this, [this, address] {
        const auto it = m_perAddress.find(address);
        if (it != m_perAddress.end() && --*it <= 0)
            m_perAddress.erase(it);
    });
}

void ServerListener::incomingConnection(qintptr descriptor)
{
    QTcpSocket *socket = m_options.usesTls() ? new QSslSocket(this) : new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    const QString address = socket->peerAddress().toString();
    if (m_options.connectionsPerAddress > 0 && m_perAddress.value(address) >= m_options.connectionsPerAddress) {
        emit refused(peerOf(socket),
            QStringLiteral("more than %1 connections of the address").arg(m_options.connectionsPerAddress));
        socket->abort();
        socket->deleteLater();
        return;
    }
    count(socket, address);
    if (!m_options.usesTls()) {
        addPendingConnection(socket);
        return; // QTcpServer announces it
    }

    auto *tls = static_cast<QSslSocket *>(socket);
    tls->setSslConfiguration(m_options.tls);
    // The handshake's connections all have the timer as their context: they
    // end with it.
    auto *limit = new QTimer(tls);
    limit->setSingleShot(true);
    const auto fail = [this, tls, limit](const QString &reason) {
        tls->disconnect(limit);
        limit->deleteLater();
        emit refused(peerOf(tls), reason);
        tls->abort();
        tls->deleteLater();
    };
    connect(limit, &QTimer::timeout, limit, [fail, wait = m_options.handshakeWait] {
        fail(QStringLiteral("no TLS handshake within %1 ms").arg(wait));
    });
    connect(tls, &QSslSocket::encrypted, limit, [this, tls, limit] {
        tls->disconnect(limit);
        limit->stop();
        limit->deleteLater();
        addPendingConnection(tls);
        emit newConnection();
    });
    connect(tls, &QAbstractSocket::errorOccurred, limit, [tls, fail] {
        fail(QStringLiteral("TLS handshake failed: ") + tls->errorString());
    });
    limit->start(m_options.handshakeWait);
    tls->startServerEncryption();
}

} // namespace kv
