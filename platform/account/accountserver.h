#pragma once

#include <QHash>
#include <QObject>
#include <QString>

#include "common/framebudget.h"
#include "common/framedmessage.h"
#include "common/serverlistener.h"

class QJsonObject;
class QTcpSocket;

namespace kv::platform {

class AccountStore;

// The account server. Each connection carries framed JSON requests; each gets
// one framed reply, and the client closes the connection.
//
//   registration     {"reg":{...}}                 -> {"uid":U,"pid":P,"srv":S,"key":K} or "fail"
//   login            {"auth":{...}}                -> {"uid":U,"pid":P,"srv":S,"key":K} or "fail"
//   user information {"uid":U,"pid":P,"key":K,"userinf":null}  -> [login,"",lang,name,confirmed] or "fail"
//   profile update   {"uid":U,"pid":P,"key":K,"userinf":{...}} -> "done" or "fail"
//   program list     {"uid":U,"pid":P,"key":K,"proglist":null} -> [[pid,0,version],...] or "fail"
//   confirmation     {"uid":U,"pid":P,"key":K,"sendconfirm":null} -> "done" or "fail"
//   device check     {"devcheck":{"uid":U,"pid":P,"key":K}}  -> {"dev":1} or {"dev":0}
//                    (asked by the synchronisation server for each pass it serves)
//
// K is the device's credential: a registration or a login on a known device
// issues a new one (a login that names no device gets none), and every request
// that names a user by id must carry the current credential of that user's
// device. The server never hands out a password digest: the user information
// holds an empty text in its place, and a profile update with an empty "pass"
// keeps the password. Off loopback it speaks TLS only (ListenerOptions).
class AccountServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AccountServer)

public:
    // srv is the synchronisation server's host given to every client.
    AccountServer(AccountStore *store, const QString &srv, QObject *parent = nullptr);
    ~AccountServer() override;

    bool listen(const ListenerOptions &options, QString *error = nullptr);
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
    QByteArray identity(qint64 uid, qint64 pid, const QString &key) const;
    void drop(QTcpSocket *socket);

    AccountStore *m_store;
    QString m_srv;
    ServerListener *m_server;
    FrameBudget m_budget { ListenerOptions::defaultFrameBudget };
    QHash<QTcpSocket *, FrameReader> m_readers;
};

} // namespace kv::platform
