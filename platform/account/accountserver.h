#pragma once

#include <QHash>
#include <QObject>
#include <QString>

#include "common/framedmessage.h"

class QJsonObject;
class QTcpServer;
class QTcpSocket;

namespace kv::platform {

class AccountStore;

// The account server on 127.0.0.1. Each connection carries framed JSON
// requests; each gets one framed reply, and the client closes the connection.
//
//   registration     {"reg":{...}}                 -> {"uid":U,"pid":P,"srv":S} or "fail"
//   login            {"auth":{...}}                -> {"uid":U,"pid":P,"srv":S} or "fail"
//   user information {"uid":U,"pid":P,"userinf":null}  -> [login,"",lang,name,confirmed] or "fail"
//   profile update   {"uid":U,"pid":P,"userinf":{...}} -> "done" or "fail"
//   program list     {"uid":U,"pid":P,"proglist":null} -> [[pid,0,version],...] or "fail"
//   confirmation     {"uid":U,"pid":P,"sendconfirm":null} -> "done" or "fail"
//   device check     {"devcheck":{"uid":U,"pid":P}}  -> {"dev":1} or {"dev":0}
//                    (asked by the synchronisation server, whose clients carry no credential)
//
// Requests that name a user by id must come from a device of that user. The
// server never hands out a password digest: the user information holds an empty
// text in its place, and a profile update with an empty "pass" keeps the password.
class AccountServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AccountServer)

public:
    // srv is the synchronisation server's host given to every client.
    AccountServer(AccountStore *store, const QString &srv, QObject *parent = nullptr);
    ~AccountServer() override;

    bool listen(quint16 port, QString *error = nullptr);
    quint16 serverPort() const;

    // The reply text to one request text.
    QByteArray handle(const QByteArray &request);

    static constexpr int idleTimeoutMs = 60000; // an idle connection is closed after this

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);

    QByteArray registration(const QJsonObject &reg);
    QByteArray login(const QJsonObject &auth);
    QByteArray deviceCheck(const QJsonObject &ids);
    QByteArray byDevice(const QJsonObject &request);
    QByteArray identity(qint64 uid, qint64 pid) const;

    AccountStore *m_store;
    QString m_srv;
    QTcpServer *m_server;
    QHash<QTcpSocket *, FrameReader> m_readers;
};

} // namespace kv::platform
