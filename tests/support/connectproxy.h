#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

class QTcpServer;
class QTcpSocket;

namespace kv::test {

// An HTTP proxy on 127.0.0.1 (port chosen by the system) that knows one method,
// CONNECT: it records the request line and the Proxy-Authorization header,
// connects to the named host and port, answers "200 Connection established" and
// then passes bytes both ways until either side closes.
class ConnectProxy : public QObject
{
    Q_OBJECT

public:
    explicit ConnectProxy(QObject *parent = nullptr);
    ~ConnectProxy() override;

    bool isListening() const;
    quint16 serverPort() const;

    // From now on a CONNECT without these Basic credentials is answered with
    // "407 Proxy Authentication Required" and a Basic challenge.
    void requireCredentials(const QString &user, const QString &password);

    // Every request line received ("CONNECT host:port HTTP/1.1"), and the
    // Proxy-Authorization value that came with it (empty when none).
    QList<QByteArray> requestLines() const { return m_requestLines; }
    QList<QByteArray> authorizations() const { return m_authorizations; }
    // Tunnels that were opened to their target.
    int tunnelCount() const { return m_tunnels; }

signals:
    void requestReceived(const QByteArray &requestLine);

private:
    void onNewConnection();
    void onClientData(QTcpSocket *client);
    void openTunnel(QTcpSocket *client, const QByteArray &target, const QByteArray &rest);
    void refuse(QTcpSocket *client, const QByteArray &status, const QByteArray &extraHeaders = QByteArray());

    QTcpServer *m_server;
    QByteArray m_requiredAuthorization; // "Basic ..." or empty
    QList<QByteArray> m_requestLines;
    QList<QByteArray> m_authorizations;
    int m_tunnels = 0;
};

} // namespace kv::test
