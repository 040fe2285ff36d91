/*
 * Acts as a minimal HTTP CONNECT proxy on a free local port for tests. Each client's bytes are
 * gathered until the blank line that ends the header. The request line and any Proxy-Authorization
 * value are then recorded and announced, and the request is either refused with a status or handed
 * to openTunnel(). Once the upstream connection is made, the client gets 200 and bytes are copied
 * both ways until either side closes, with m_tunnels counting the tunnels that opened.
 */
#include "tests/support/connectproxy.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace kv::test {

namespace {

// Dynamic property names that keep per-socket state on the sockets themselves, so the proxy needs
// no map of connections.
const char headerBufferProperty[] = "kvProxyHeader";
const char tunnelOpenProperty[] = "kvTunnelOpen";

} // namespace

ConnectProxy::ConnectProxy(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &ConnectProxy::onNewConnection);
    m_server->listen(QHostAddress::LocalHost, 0);
}

ConnectProxy::~ConnectProxy() = default;

bool ConnectProxy::isListening() const
{
    return m_server->isListening();
}

quint16 ConnectProxy::serverPort() const
{
    return m_server->serverPort();
}

void ConnectProxy::requireCredentials(const QString &user, const QString &password)
{
    // The exact header value expected; e.g. user u and password p give "Basic dTpw".
    m_requiredAuthorization = QByteArrayLiteral("Basic ") + (user + QLatin1Char(':') + password).toUtf8().toBase64();
}

void ConnectProxy::onNewConnection()
{
    while (QTcpSocket *client = m_server->nextPendingConnection()) {
        // Parenting each socket to the proxy deletes any socket still open when the proxy is
        // destroyed.
        client->setParent(this);
        connect(client, &QTcpSocket::readyRead, this, [this, client] {
            onClientData(client);
        });
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    }
}

void ConnectProxy::onClientData(QTcpSocket *client)
{
    // Until the header is complete the bytes are kept on the socket itself.
    QByteArray buffer = client->property(headerBufferProperty).toByteArray() + client->readAll();
    const int end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        client->setProperty(headerBufferProperty, buffer);
        return;
    }
    // Once the header is complete its handler is dropped, so later bytes are not parsed again; the
    // tunnel's own handler forwards them instead.
    disconnect(client, &QTcpSocket::readyRead, this, nullptr);
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    const QByteArray requestLine = lines.first().trimmed();
    QByteArray authorization;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        // Header names are compared without regard to case; each line was split on \n and trimmed,
        // which also removes the \r.
        if (colon > 0 && line.left(colon).trimmed().toLower() == "proxy-authorization")
            authorization = line.mid(colon + 1).trimmed();
    }
    m_requestLines.append(requestLine);
    m_authorizations.append(authorization);
    emit requestReceived(requestLine);

    const QList<QByteArray> parts = requestLine.split(' ');
    if (parts.size() != 3 || parts.at(0) != "CONNECT") {
        refuse(client, "405 Method Not Allowed");
        return;
    }
    // When no credentials are required, any request is accepted, with or without a
    // Proxy-Authorization header.
    if (!m_requiredAuthorization.isEmpty() && authorization != m_requiredAuthorization) {
        refuse(client, "407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"kv\"\r\n");
        return;
    }
    // Bytes that arrived after the header in the same read are passed on, to reach the upstream
    // once it connects.
    openTunnel(client, parts.at(1), buffer.mid(end + 4));
}

void ConnectProxy::refuse(QTcpSocket *client, const QByteArray &status, const QByteArray &extraHeaders)
{
    client->write("HTTP/1.1 " + status + "\r\n" + extraHeaders + "Content-Length: 0\r\nConnection: close\r\n\r\n");
    client->disconnectFromHost();
}

void ConnectProxy::openTunnel(QTcpSocket *client, const QByteArray &target, const QByteArray &rest)
{
    const int colon = target.lastIndexOf(':');
    bool ok = false;
    // lastIndexOf takes the port after the final colon; a target with no colon, or a port that is
    // not a number, ends in 400.
    const quint16 port = colon > 0 ? static_cast<quint16>(target.mid(colon + 1).toUInt(&ok)) : 0;
    if (!ok) {
        refuse(client, "400 Bad Request");
        return;
    }
    // As the client's child, the upstream socket is deleted along with the client.
    auto *upstream = new QTcpSocket(client);
    connect(upstream, &QTcpSocket::connected, this, [this, client, upstream, rest] {
        ++m_tunnels;
        upstream->setProperty(tunnelOpenProperty, true);
        client->write("HTTP/1.1 200 Connection established\r\n\r\n");
        if (!rest.isEmpty())
            upstream->write(rest);
        connect(client, &QTcpSocket::readyRead, upstream, [client, upstream] {
            upstream->write(client->readAll());
        });
        connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] {
            client->write(upstream->readAll());
        });
        connect(upstream, &QTcpSocket::disconnected, client, [client] {
            client->disconnectFromHost();
        });
        connect(client, &QTcpSocket::disconnected, upstream, [upstream] {
            upstream->disconnectFromHost();
        });
        // Bytes the client sent while the upstream was connecting stayed unread, since no handler
        // was attached, and are forwarded here.
        if (client->bytesAvailable() > 0)
            upstream->write(client->readAll());
    });
    connect(upstream, &QTcpSocket::errorOccurred, this, [this, client, upstream](QAbstractSocket::SocketError) {
        // Once the tunnel is open an error is only its end.
        if (!upstream->property(tunnelOpenProperty).toBool() && client->state() == QAbstractSocket::ConnectedState)
            refuse(client, "502 Bad Gateway");
    });
    upstream->connectToHost(QString::fromLatin1(target.left(colon)), port);
}

} // namespace kv::test
