#pragma once

#include <functional>
#include <memory>

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include "common/framebudget.h"
#include "common/framedmessage.h"
#include "common/logthrottle.h"
#include "common/requestgate.h"
#include "common/serverlistener.h"
#include "platform/account/accountservertimings.h"
#include "platform/account/loginguard.h"
#include "platform/account/replacedcredentials.h"
#include "platform/account/requestkinds.h"

class QJsonObject;
class QTcpSocket;
class QTimer;

namespace kv::platform {

class AccountStore;
class WorkQueue;

// The account server. Each connection carries framed JSON requests; each gets
// one framed reply, in the order of the requests, and the client closes the
// connection.
//
//   registration     {"reg":{...}}                 -> {"uid":U,"pid":P,"srv":S,"key":K} or "fail"
//   login            {"auth":{...}}                -> {"uid":U,"pid":P,"srv":S,"key":K} or "fail"
//                    (a device that logged in before may add its credential:
//                    {"auth":{"login":L,"pass":D,"pid":P,"key":K}})
//   user information {"uid":U,"pid":P,"key":K,"userinf":null}  -> [login,"",lang,name,confirmed] or "fail"
//   profile update   {"uid":U,"pid":P,"key":K,"userinf":{...}} -> "done" or "fail"
//   program list     {"uid":U,"pid":P,"key":K,"proglist":null} -> [[pid,0,version],...] or "fail"
//   confirmation     {"uid":U,"pid":P,"key":K,"sendconfirm":null} -> "fail" (no letter is sent)
//   device check     {"devcheck":{"uid":U,"pid":P,"key":K}}  -> {"dev":1,"run":R,"at":N} or {"dev":0,...}
//   replaced since   {"replaced":{"run":R,"since":N}} -> {"run":R,"at":N,"keys":[...]} or {...,"all":true}
//                    (both asked by the synchronisation servers the server
//                    is told of, and answered to them only: the first for a
//                    pass, the second to learn which of the yeses it keeps a
//                    new login made worthless; see ReplacedCredentials)
//
// A request the server's limits hold back is answered {"held":S,"of":W}:
// it may be served in S seconds, and W says whose limit held it ("device",
// "account", "devices", "address", "network" or "server"); a login of a new
// device of an account that has as many as it may keep is answered
// {"full":"devices","most":N}. A request no client of ours sends is closed
// without a reply when held back. A wrong password, a taken login or a
// missing credential is "fail"; a password the server did not check is never
// answered so.
//
// K is the device's credential: a registration or a login on a known device
// issues a new one (a login that names no device gets none), and every request
// that names a user by id must carry the current credential of that user's
// device. The server never hands out a password digest: the user information
// holds an empty text in its place, and a profile update with an empty "pass"
// keeps the password. Off loopback it speaks TLS only (ListenerOptions).
//
// Every request passes one gate (RequestGate) before any work is done for
// it: it is charged, by its kind (requestKinds()), to its device and account
// (those it proved), its client address and network and the whole server.
// A connection has one request served at a time; the next is read once the
// reply is written. Passwords are stretched, and the store written, on
// threads of their own (WorkQueue), known clients first, registrations with
// a share of their own, and within each, the owner that had least done
// lately first; work whose client left, or that waited longer than
// workWait, is not done. Failed logins are limited by LoginGuard. A request
// has requestWait from its first byte to its last; a connection between
// requests has idleWait. What the server logs about its clients goes through
// one LogThrottle.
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
    // Waits for the work under way.
    ~AccountServer() override;

    // The addresses of the synchronisation servers whose questions it
    // answers; none: those of this machine's loopback.
    void setSyncServers(const QList<QHostAddress> &servers) { m_syncServers = servers; }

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
    // Who sent a request, as the limits key it; empty for no limit.
    struct Peer
    {
        QString address; // kv::clientAddressKey()
        QString network; // kv::clientNetworkKey()
        bool syncServer = false;
    };
    // One request being answered, and where its reply goes.
    struct Request
    {
        Peer peer;
        RequestKind kind = RequestKind::Unknown;
        // Sends the reply (a null one closes the connection); once.
        std::function<void(const QByteArray &reply)> reply;
        // A held-back reply: the connection's next request is read this
        // long after it, at the soonest.
        qint64 pauseMs = 0;
        // Whether its client still waits for the reply.
        std::function<bool()> wanted;
        // Its work waits its turn, or has begun.
        std::function<void(bool started)> working;
    };
    using RequestPtr = std::shared_ptr<Request>;
    struct Client
    {
        FrameReader reader;
        QTimer *timer = nullptr; // the request's deadline, or the wait for the next one
        Peer peer;
        bool reading = false; // a request has begun
        bool busy = false; // a request is being answered
        bool paused = false; // held back: its next request waits
        // While a reply is being worked out elsewhere: the connection's
        // descriptor, kept open for it even if the client closes its
        // writing side meanwhile, which ends the socket.
        int spare = -1;
    };
    // A login whose address's budget its own checks under way hold: it is
    // tried again when one of them ends, or told it is held back at its
    // deadline.
    struct Waiting
    {
        quint64 id = 0;
        std::function<void(quint64 id)> retry;
        RequestPtr request;
    };
    // What the store knows of a login's user before its password is checked.
    struct LoginParty
    {
        qint64 uid = 0;
        qint64 pid = 0;
        bool credential = false; // the request proved the device
        bool trusted = false; // its address is one of the user's
    };

    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    // Writes the reply to the request of the connection; the next request is
    // read once it is written, and `pauseMs` after it.
    void answer(QTcpSocket *socket, const QByteArray &reply, qint64 pauseMs = 0);
    void drop(QTcpSocket *socket);
    bool isGone(QTcpSocket *socket) const;

    void handle(const RequestPtr &request, const QByteArray &text);
    // Charges the request to the gate: false when it is held back (then
    // answered so, or closed).
    bool admit(const RequestPtr &request, AccountBudget budget, RequestSource source, GateStep step = GateStep::Whole);
    void heldBack(const RequestPtr &request, GateScope scope, qint64 retryMs, const QString &why);
    void registration(const RequestPtr &request, const QJsonObject &reg);
    // `waiting`: the id it waits under, when it waited for a check to end.
    void login(const RequestPtr &request, const QJsonObject &auth, quint64 waiting = 0);
    void loggedIn(const RequestPtr &request, const QJsonObject &auth, const LoginParty &party);
    QByteArray deviceCheck(const QJsonObject &ids);
    void byDevice(const RequestPtr &request, const QJsonObject &object);
    void updateProfile(const RequestPtr &request, qint64 uid, const QJsonObject &data);
    QByteArray identity(qint64 uid, qint64 pid, const QString &key) const;
    // Stretches or checks a password on the hashing threads, then `then`
    // here (false: not done, its client gone or its wait over).
    void hashThen(const RequestPtr &request,
        int lane,
        const QString &owner,
        std::function<void()> work,
        std::function<void(bool done)> then);
    // Writes the store on its writer thread, then `then` here with whether
    // `write` succeeded (false also when not done: its client gone).
    void writeThen(const RequestPtr &request,
        int lane,
        const QString &owner,
        std::function<bool(AccountStore &store)> write,
        std::function<void(bool written)> then);
    // The store the writer writes with: its own, on its thread.
    AccountStore &writerStore();
    // The check's outcome (`checked` false: it was not checked after all),
    // and the logins of its address that waited for a check to end are
    // tried again.
    void finishCheck(const LoginGuard::Check &check, bool checked, bool succeeded);
    void await(const RequestPtr &request, quint64 id, std::function<void(quint64 id)> retry);
    // A line about a client: at most one for each kind and client an
    // interval, through the throttle.
    void note(const QString &kind, const QString &client, const QString &line);
    // A request whose write failed (not one whose client left) is closed
    // unanswered: logged.
    void noteUnwritten(const RequestPtr &request);
    bool isSyncServer(const QHostAddress &address) const;
    // A new connection of the client: whether the gate takes it (the
    // reason it does not, or an empty text).
    QString admitConnection(const QHostAddress &peer, const QString &address, const QString &network);
    // A user logged in or registered from the address: a good history.
    void knownAt(const QString &address);
    qint64 now() const { return m_clock.elapsed(); }

    AccountStore *m_store;
    QString m_srv;
    AccountServerTimings m_timings;
    ServerListener *m_server;
    FrameBudget m_budget { ListenerOptions::defaultFrameBudget };
    QHash<QTcpSocket *, Client> m_clients;
    QElapsedTimer m_clock;
    RequestGate m_gate;
    LoginGuard m_guard;
    LogThrottle m_log;
    QHash<QString, QList<Waiting>> m_waiting; // by address, the first first
    quint64 m_lastWaiting = 0;
    ReplacedCredentials m_replaced;
    QList<QHostAddress> m_syncServers;
    // Addresses where a user logged in or registered (those the store
    // trusts at the start, and since), and when: their connections are not
    // counted with strangers'. At most
    // mostKnownAddresses, the quarter quiet longest making room; only a
    // right password brings one here.
    QHash<QString, qint64> m_knownAddresses;
    static constexpr int mostKnownAddresses = 65536;
    WorkQueue *m_hashing;
    WorkQueue *m_writer;
    std::unique_ptr<AccountStore> m_writerStore; // made and used on the writer's thread
    bool m_inline = false; // handle(request) is at work
    QTimer *m_pruneTimer;
};

} // namespace kv::platform
