#pragma once

#include <functional>

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QThreadPool>

#include "common/framebudget.h"
#include "common/framedmessage.h"
#include "common/serverlistener.h"
#include "platform/account/accountservertimings.h"
#include "platform/account/loginguard.h"
#include "platform/account/replacedcredentials.h"

class QJsonObject;
class QTcpSocket;
class QTimer;

namespace kv::platform {

class AccountStore;

// The account server. Each connection carries framed JSON requests; each gets
// one framed reply, in the order of the requests, and the client closes the
// connection.
//
//   registration     {"reg":{...}}                 -> {"uid":U,"pid":P,"srv":S,"key":K} or "fail"
//   login            {"auth":{...}}                -> {"uid":U,"pid":P,"srv":S,"key":K} or "fail"
//   user information {"uid":U,"pid":P,"key":K,"userinf":null}  -> [login,"",lang,name,confirmed] or "fail"
//   profile update   {"uid":U,"pid":P,"key":K,"userinf":{...}} -> "done" or "fail"
//   program list     {"uid":U,"pid":P,"key":K,"proglist":null} -> [[pid,0,version],...] or "fail"
//   confirmation     {"uid":U,"pid":P,"key":K,"sendconfirm":null} -> "fail" (no letter is sent)
//   device check     {"devcheck":{"uid":U,"pid":P,"key":K}}  -> {"dev":1,"run":R,"at":N} or {"dev":0,...}
//   replaced since   {"replaced":{"run":R,"since":N}} -> {"run":R,"at":N,"keys":[...]} or {...,"all":true}
//                    (both asked by the synchronisation server: the first
//                    for a pass it serves, the second to learn which of the
//                    yeses it keeps a new login made worthless; see
//                    ReplacedCredentials)
//
// K is the device's credential: a registration or a login on a known device
// issues a new one (a login that names no device gets none), and every request
// that names a user by id must carry the current credential of that user's
// device. The server never hands out a password digest: the user information
// holds an empty text in its place, and a profile update with an empty "pass"
// keeps the password. Off loopback it speaks TLS only (ListenerOptions).
//
// Passwords are stretched and checked on threads of their own, so that a
// flood of logins holds up no other request: logins first, then
// registrations, then password changes. Failed logins are limited by client
// address and by user, registrations by client address, password changes by
// client address and by user (LoginGuard). A request has requestWait from
// its first byte to its last; a connection between requests has idleWait.
class AccountServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AccountServer)

public:
    // srv is the synchronisation server's host given to every client.
    AccountServer(AccountStore *store,
        const QString &srv,
        const AccountServerTimings &timings = AccountServerTimings(),
        QObject *parent = nullptr);
    // Waits for the passwords being checked.
    ~AccountServer() override;

    bool listen(const ListenerOptions &options, QString *error = nullptr);
    quint16 serverPort() const;
    // The connections it keeps open at once, at most.
    int connectionBound() const;

    // The reply text to one request text, worked out on this thread, as no
    // client address limits it.
    QByteArray handle(const QByteArray &request);

    // A line of the server's log, "Logs/accountserver.log" of the working
    // folder (the data folder), beside what it prints.
    static void log(const QString &line);

private:
    // The reply text; a null one closes the connection without a reply.
    using Reply = std::function<void(const QByteArray &reply)>;
    // Who sent a request, as the limits key it; empty for no limit.
    struct Peer
    {
        QString address; // kv::clientAddressKey()
        QString network; // kv::clientNetworkKey()
    };
    struct Client
    {
        FrameReader reader;
        QTimer *timer = nullptr; // the request's deadline, or the wait for the next one
        Peer peer;
        bool reading = false; // a request has begun
        bool busy = false; // a request is being answered
        // While a reply is being worked out elsewhere: the connection's
        // descriptor, kept open for it even if the client closes its
        // writing side meanwhile, which ends the socket.
        int spare = -1;
    };
    // A login whose address's budget its own checks under way hold: it is
    // tried again when one of them ends, or answered by closing the
    // connection at its deadline.
    struct Waiting
    {
        quint64 id = 0;
        std::function<void(quint64 id)> retry;
        Reply reply;
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    // Writes the reply to the request of the connection, and reads on.
    void answer(QTcpSocket *socket, const QByteArray &reply);
    void drop(QTcpSocket *socket);

    // Answers the request through `reply`, at once or once a password is
    // checked.
    void handle(const QByteArray &request, const Peer &peer, Reply reply);
    void registration(const QJsonObject &reg, const Peer &peer, Reply reply);
    // `waiting`: the id it waits under, when it waited for a check to end.
    void login(const QJsonObject &auth, const QString &address, Reply reply, quint64 waiting = 0);
    QByteArray loggedIn(const QJsonObject &auth, qint64 uid, qint64 pid);
    QByteArray deviceCheck(const QJsonObject &ids);
    void byDevice(const QJsonObject &request, const QString &address, Reply reply);
    void updateProfile(qint64 uid, const QJsonObject &data, const QString &address, Reply reply);
    QByteArray identity(qint64 uid, qint64 pid, const QString &key) const;
    // A new credential for the device, the one it replaces noted.
    QString issueKey(qint64 uid, qint64 pid);
    // Runs `work` on a hashing thread (on this one for handle(request)), then
    // `then` here; the highest priority goes first.
    void hashThen(int priority, std::function<void()> work, std::function<void()> then);
    // The priority of a login's hashing from the address: the failed logins
    // it has in hand.
    int loginPriority(const QString &address);
    // The check's outcome, and the next login of its address that waited
    // for a check to end is tried again.
    void finishCheck(const LoginGuard::Check &check, bool succeeded);
    void await(const QString &address, quint64 id, std::function<void(quint64 id)> retry, Reply reply);
    void noteHeldBack(const QString &address, LoginGuard::Verdict verdict, qint64 uid);
    // A line at most for each key and interval of `throttle`.
    void noteOnce(LogThrottle &throttle, const QString &key, const QString &line);
    qint64 now() const { return m_clock.elapsed(); }

    AccountStore *m_store;
    QString m_srv;
    AccountServerTimings m_timings;
    ServerListener *m_server;
    FrameBudget m_budget { ListenerOptions::defaultFrameBudget };
    QHash<QTcpSocket *, Client> m_clients;
    QElapsedTimer m_clock;
    LoginGuard m_guard;
    LogThrottle m_refusedLog; // by kv::clientAddressKey()
    LogThrottle m_closedInHandshakeLog; // by kv::clientAddressKey()
    LogThrottle m_heldBackLog;
    LogThrottle m_heldBackRegistrations;
    LogThrottle m_heldBackChanges;
    LogThrottle m_unansweredLog;
    QHash<QString, QList<Waiting>> m_waiting; // by address, the first first
    quint64 m_lastWaiting = 0;
    ReplacedCredentials m_replaced;
    QThreadPool m_hashing;
    bool m_inline = false; // handle(request) is at work
    QTimer *m_pruneTimer;
};

} // namespace kv::platform
