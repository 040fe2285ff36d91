#include "tests/support/roundrobinrelay.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

namespace kv::test {

namespace {

QList<RoundRobinRelay::Endpoint> onLoopback(const QList<quint16> &ports)
{
    QList<RoundRobinRelay::Endpoint> servers;
    for (quint16 port : ports)
        servers.append({ QHostAddress(QHostAddress::LocalHost), port });
    return servers;
}

} // namespace

RoundRobinRelay::RoundRobinRelay(const QList<quint16> &ports, QObject *parent)
    : RoundRobinRelay(onLoopback(ports), QHostAddress(QHostAddress::LocalHost), 0, parent)
{ }

RoundRobinRelay::RoundRobinRelay(
    const QList<Endpoint> &servers, const QHostAddress &address, quint16 port, QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
    , m_servers(servers)
{
    for (int i = 0; i < servers.size(); ++i)
        m_connections.append(0);
    connect(m_server, &QTcpServer::newConnection, this, &RoundRobinRelay::onNewConnection);
    m_server->listen(address, port);
}

RoundRobinRelay::~RoundRobinRelay()
{
    // The connections go with the relay: what their close would pass on or
    // record has nowhere to go.
    for (QTcpSocket *socket : findChildren<QTcpSocket *>(QString(), Qt::FindDirectChildrenOnly))
        socket->disconnect();
}

quint16 RoundRobinRelay::serverPort() const
{
    return m_server->serverPort();
}

void RoundRobinRelay::onNewConnection()
{
    while (QTcpSocket *client = m_server->nextPendingConnection()) {
        // What the client sends before its server is connected waits in
        // its buffer.
        client->setParent(this);
        const int number = int(m_recorded.size());
        m_recorded.append(Recorded());
        connect(client, &QTcpSocket::disconnected, this, [this, number] {
            m_recorded[number].clientClosed = true;
        });
        connectNext(client, number, m_servers.size());
    }
}

void RoundRobinRelay::connectNext(QTcpSocket *client, int number, int attemptsLeft)
{
    if (attemptsLeft == 0 || client->state() != QAbstractSocket::ConnectedState) {
        client->abort();
        client->deleteLater();
        return;
    }
    const int index = m_next;
    m_next = (m_next + 1) % m_servers.size();
    auto *server = new QTcpSocket(this);
    QPointer<QTcpSocket> guard(client);
    const auto pass = [this, index, number](QTcpSocket *from, QTcpSocket *to, bool fromServer) {
        const QByteArray bytes = from->readAll();
        (fromServer ? m_recorded[number].fromServer : m_recorded[number].fromClient) += bytes;
        if (!bytes.isEmpty() && to->state() == QAbstractSocket::ConnectedState) {
            to->write(bytes);
            emit relayed(index, fromServer);
        }
    };
    connect(server, &QTcpSocket::connected, this, [this, client, server, index, pass] {
        ++m_connections[index];
        connect(client, &QTcpSocket::readyRead, server, [client, server, pass] {
            pass(client, server, false);
        });
        connect(server, &QTcpSocket::readyRead, client, [client, server, pass] {
            pass(server, client, true);
        });
        // Either side's close is passed on once what it sent before is.
        connect(client, &QTcpSocket::disconnected, server, [client, server, pass] {
            pass(client, server, false);
            server->disconnectFromHost();
            client->deleteLater();
        });
        connect(server, &QTcpSocket::disconnected, client, [client, server, pass] {
            pass(server, client, true);
            client->disconnectFromHost();
            server->deleteLater();
        });
        pass(client, server, false);
        if (client->state() != QAbstractSocket::ConnectedState) {
            server->disconnectFromHost();
            client->deleteLater();
        }
    });
    connect(server, &QTcpSocket::errorOccurred, this, [this, server, guard, number, attemptsLeft] {
        if (server->state() == QAbstractSocket::ConnectedState || server->property("kvConnected").toBool())
            return;
        server->setProperty("kvConnected", true); // handled once
        server->deleteLater();
        // That server is gone: the next one takes the connection.
        if (guard)
            connectNext(guard, number, attemptsLeft - 1);
    });
    connect(server, &QTcpSocket::connected, server, [server] {
        server->setProperty("kvConnected", true);
    });
    server->connectToHost(m_servers.at(index).address, m_servers.at(index).port);
}

} // namespace kv::test
