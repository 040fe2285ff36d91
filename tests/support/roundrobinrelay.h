#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>

class QTcpServer;
class QTcpSocket;

namespace kv::test {

// A TCP relay in front of several servers, as a load balancer stands in front
// of several server processes: each connection goes to the next server in
// turn, or to the one after it when that one refuses, and bytes pass both ways
// until either side closes. It runs on the event loop of its thread.
class RoundRobinRelay : public QObject
{
    Q_OBJECT

public:
    struct Endpoint
    {
        QHostAddress address;
        quint16 port = 0;
    };

    // On 127.0.0.1 (port chosen by the system), in front of servers of 127.0.0.1.
    explicit RoundRobinRelay(const QList<quint16> &ports, QObject *parent = nullptr);
    // On `address`:`port` (0: chosen by the system), in front of the servers.
    RoundRobinRelay(
        const QList<Endpoint> &servers, const QHostAddress &address, quint16 port = 0, QObject *parent = nullptr);
    ~RoundRobinRelay() override;

    quint16 serverPort() const;
    // The connections each server was given (by index of `ports`).
    QList<int> connections() const { return m_connections; }

    // Every byte that crossed, each connection by itself, in the order the
    // clients connected.
    struct Recorded
    {
        QByteArray fromClient;
        QByteArray fromServer;
        bool clientClosed = false;
    };
    QList<Recorded> recorded() const { return m_recorded; }

signals:
    // Bytes were passed on, from a client to server `index` or back.
    void relayed(int index, bool fromServer);

private:
    void onNewConnection();
    void connectNext(QTcpSocket *client, int number, int attemptsLeft);

    QTcpServer *m_server;
    QList<Endpoint> m_servers;
    QList<int> m_connections;
    QList<Recorded> m_recorded;
    int m_next = 0;
};

} // namespace kv::test
