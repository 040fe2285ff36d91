#include "platform/account/accountserver.h"

#include <memory>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRunnable>
#include <QTcpSocket>
#include <QTextStream>
#include <QThread>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include "common/clientaddress.h"
#include "common/jsonreader.h"
#include "common/logwriter.h"
#include "common/protocolid.h"
#include "common/servertls.h"
#include "platform/account/accountstore.h"

namespace kv::platform {

namespace {

// Requests are a few hundred bytes.
constexpr quint32 maxRequestLength = 64u * 1024u;

const QByteArray fail = QByteArrayLiteral("\"fail\"");

// Below every login's priority (an address's failed logins in hand): a
// registration's password is stretched once no login waits, and a new
// password of a profile once no registration waits either.
constexpr int registrationPriority = -1;
constexpr int passwordChangePriority = -2;
const QByteArray done = QByteArrayLiteral("\"done\"");

QByteArray compact(const QJsonValue &value)
{
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
}

QJsonObject parse(const QByteArray &request)
{
    QJsonParseError error;
    QJsonDocument doc = kv::readJson(request, &error);
    if (error.error != QJsonParseError::NoError) // an older client's Latin-1 bytes
        doc = kv::readJson(QString::fromLatin1(request).toUtf8(), &error);
    return doc.object();
}

void note(const QString &line)
{
    QTextStream(stdout) << "kv_account_server: " << line << Qt::endl;
    AccountServer::log(line);
}

// " (N more not shown)" for a line that stands for those held back before it.
QString more(int held)
{
    return held > 0 ? QStringLiteral(" (%1 more since the last line)").arg(held) : QString();
}

} // namespace

AccountServer::AccountServer(
    AccountStore *store, const QString &srv, const AccountServerTimings &timings, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_srv(srv)
    , m_timings(timings)
    , m_server(new ServerListener(this))
    , m_guard(timings)
    , m_refusedLog(timings.logInterval)
    , m_closedInHandshakeLog(timings.logInterval)
    , m_heldBackLog(timings.logInterval)
    , m_heldBackRegistrations(timings.logInterval)
    , m_heldBackChanges(timings.logInterval)
    , m_unansweredLog(timings.logInterval)
    , m_pruneTimer(new QTimer(this))
{
    m_clock.start();
    // Stretching a password is the processor's work alone: a thread for each
    // core, and at least two, so that one slow check never holds up another.
    m_hashing.setMaxThreadCount(qMax(2, QThread::idealThreadCount()));
    connect(m_server, &QTcpServer::newConnection, this, &AccountServer::onNewConnection);
    connect(m_server,
        &ServerListener::refused,
        this,
        [this](const QString &peer, const QString &reason, const QString &client) {
            // One line for each client and interval, however many connections
            // it opens, from however many addresses of its network.
            const QString &key = client.isEmpty() ? peer : client;
            int held = 0;
            // A client that gave up during its handshake (a synchronisation
            // server that stopped waiting while this one stalled) was not refused.
            if (reason == ServerTlsConnection::closedInHandshake()) {
                if (m_closedInHandshakeLog.take(key, now(), &held))
                    note(QStringLiteral("peer %1: %2%3").arg(peer, reason, more(held)));
                return;
            }
            if (m_refusedLog.take(key, now(), &held))
                note(QStringLiteral("refused %1: %2%3").arg(peer, reason, more(held)));
        });
    m_pruneTimer->start(timings.logInterval);
    connect(m_pruneTimer, &QTimer::timeout, this, [this] {
        m_guard.prune(now());
        // What was held back of the lines of an interval that is over.
        const std::pair<LogThrottle *, QString> throttled[] = {
            { &m_refusedLog, QStringLiteral("refused %1 more connections of %2 since the last line") },
            { &m_closedInHandshakeLog,
                QStringLiteral("%1 more connections of %2 closed by the client during the TLS handshake since the "
                               "last line") },
            { &m_heldBackLog,
                QStringLiteral("%1 more logins from %2 answered \"fail\" unchecked since the last line") },
            { &m_heldBackRegistrations,
                QStringLiteral("%1 more registrations from %2 answered \"fail\" since the last line") },
            { &m_unansweredLog, QStringLiteral("%1 more logins of %2 closed unanswered since the last line") },
            { &m_heldBackChanges,
                QStringLiteral("%1 more password changes from %2 answered \"fail\" since the last line") },
        };
        for (const auto &[throttle, line] : throttled) {
            for (const auto &held : throttle->due(now()))
                note(line.arg(held.second).arg(held.first));
        }
    });
}

void AccountServer::log(const QString &line)
{
    LogWriter::instance()->write(QStringLiteral("accountserver"), line, QStringLiteral("accountserver.log"));
}

AccountServer::~AccountServer()
{
    // What is being hashed refers to this server when it is done.
    m_hashing.clear();
    m_hashing.waitForDone();
    for (const Client &client : qAsConst(m_clients)) {
        if (client.spare >= 0)
            ::close(client.spare);
    }
}

bool AccountServer::listen(const ListenerOptions &options, QString *error)
{
    m_budget = FrameBudget(options.frameBudget);
    // A connection whose reply is being worked out keeps a second
    // descriptor of its socket (Client::spare).
    ListenerOptions own = options;
    own.extraFilesPerConnection += 1;
    // Every pass of every device of several synchronisation server
    // processes asks here at once: a queue as long as theirs.
    QString reason;
    if (m_server->start(own, 1024, &reason))
        return true;
    if (error)
        *error = reason;
    return false;
}

quint16 AccountServer::serverPort() const
{
    return m_server->serverPort();
}

int AccountServer::connectionBound() const
{
    return m_server->connectionBound();
}

void AccountServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        Client client { FrameReader(maxRequestLength),
            nullptr,
            Peer { clientAddressKey(socket->peerAddress()), clientNetworkKey(socket->peerAddress()) } };
        client.timer = new QTimer(socket);
        client.timer->setSingleShot(true);
        // The first request is due at once.
        client.reading = true;
        client.timer->start(m_timings.requestWait);
        connect(client.timer, &QTimer::timeout, this, [this, socket] {
            const auto it = m_clients.constFind(socket);
            if (it == m_clients.cend())
                return;
            if (it->reading) {
                int held = 0;
                const QString peer = socket->peerAddress().toString();
                if (m_refusedLog.take(it->peer.address, now(), &held)) {
                    note(QStringLiteral("closed a connection of %1: no whole request within %2 ms%3")
                             .arg(peer)
                             .arg(m_timings.requestWait)
                             .arg(more(held)));
                }
            }
            drop(socket);
        });
        m_clients.insert(socket, client);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            onReadyRead(socket);
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // A client that closed its writing side after its request still
            // has its reply, if one is being worked out.
            const auto it = m_clients.constFind(socket);
            if (it == m_clients.cend() || it->spare < 0)
                drop(socket);
        });
    }
}

void AccountServer::drop(QTcpSocket *socket)
{
    const auto it = m_clients.find(socket);
    if (it != m_clients.end() && it->spare >= 0)
        ::close(it->spare);
    m_budget.release(socket);
    m_clients.remove(socket);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void AccountServer::answer(QTcpSocket *socket, const QByteArray &reply)
{
    const auto it = m_clients.find(socket);
    if (it == m_clients.end())
        return;
    if (reply.isNull()) {
        drop(socket);
        return;
    }
    const QByteArray frame = FramedMessage::encode(reply);
    if (socket->state() != QAbstractSocket::ConnectedState) {
        // Only the writing side is left: the reply goes out whole or not at all.
        if (it->spare >= 0)
            ::send(it->spare, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        drop(socket);
        return;
    }
    if (it->spare >= 0) {
        ::close(it->spare);
        it->spare = -1;
    }
    it->busy = false;
    it->timer->start(m_timings.idleWait);
    // Waiting for its next request, it may give way to a new connection.
    m_server->awaitingRequest(socket);
    // The whole reply in one write; the client closes the connection. It
    // leaves now rather than at the next write notice: a client that has
    // closed its writing side is seen as gone at the next read notice, and
    // what is still buffered then is dropped. The write comes last: against
    // a client already gone it ends the connection (drop()), and with it the
    // client's entry.
    socket->write(frame);
    socket->flush();
}

void AccountServer::onReadyRead(QTcpSocket *socket)
{
    for (;;) {
        const auto client = m_clients.find(socket);
        if (client == m_clients.end() || client->busy)
            return; // a request is being answered: what follows it waits in the connection
        if (!client->reading && (client->reader.bufferedBytes() > 0 || socket->bytesAvailable() > 0)) {
            // A new request: its deadline runs from its first byte, and no
            // later byte moves it.
            client->reading = true;
            client->timer->start(m_timings.requestWait);
        }
        const FrameReader::Status status = client->reader.readFrom(socket);
        if (status == FrameReader::TooLong) {
            drop(socket);
            return;
        }
        if (status != FrameReader::Complete) {
            // A client that left before its request was whole.
            if (socket->state() != QAbstractSocket::ConnectedState) {
                drop(socket);
                return;
            }
            if (!m_budget.hold(socket, client->reader.bufferedBytes(), [this, socket] {
                    note(QStringLiteral("closed a connection: requests not yet complete hold the memory budget"));
                    drop(socket);
                })) {
                note(QStringLiteral("refused a request: requests not yet complete hold the memory budget"));
                drop(socket);
            }
            return;
        }
        m_budget.release(socket);
        client->reading = false;
        client->busy = true;
        client->timer->stop();
        m_server->requestTaken(socket);
        const QByteArray request = client->reader.takeMessage();
        // Whether the reply came before handle() returned: the loop then
        // goes on to what follows the request.
        const auto answered = std::make_shared<bool>(false);
        const auto inCall = std::make_shared<bool>(true);
        const QPointer<QTcpSocket> guard(socket);
        handle(request, client->peer, [this, guard, answered, inCall](const QByteArray &reply) {
            if (!guard)
                return;
            answer(guard, reply);
            if (*inCall)
                *answered = true;
            else
                onReadyRead(guard);
        });
        *inCall = false;
        if (!*answered) {
            // The reply is worked out elsewhere, and events come meanwhile.
            const auto waiting = m_clients.find(socket);
            if (waiting != m_clients.end())
                waiting->spare = ::dup(int(socket->socketDescriptor()));
            return;
        }
    }
}

int AccountServer::loginPriority(const QString &address)
{
    // Addresses with more failed logins in hand go first: a flood of wrong
    // passwords waits behind everybody else's.
    return address.isEmpty() ? m_timings.addressBudget : m_guard.budgetLeft(address, now());
}

void AccountServer::hashThen(int priority, std::function<void()> work, std::function<void()> then)
{
    if (m_inline) {
        work();
        then();
        return;
    }
    m_hashing.start(QRunnable::create([this, work = std::move(work), then = std::move(then)] {
        work();
        QMetaObject::invokeMethod(this, then, Qt::QueuedConnection);
    }),
        priority);
}

QByteArray AccountServer::identity(qint64 uid, qint64 pid, const QString &key) const
{
    QJsonObject reply;
    reply.insert(QStringLiteral("uid"), uid);
    reply.insert(QStringLiteral("pid"), pid);
    reply.insert(QStringLiteral("srv"), m_srv);
    if (!key.isEmpty())
        reply.insert(QStringLiteral("key"), key);
    return compact(reply);
}

QByteArray AccountServer::handle(const QByteArray &request)
{
    QByteArray result;
    m_inline = true;
    handle(request, Peer(), [&result](const QByteArray &reply) {
        result = reply;
    });
    m_inline = false;
    return result;
}

void AccountServer::handle(const QByteArray &request, const Peer &peer, Reply reply)
{
    const QJsonObject object = parse(request);
    const QString &address = peer.address;
    if (object.value(QStringLiteral("reg")).isObject())
        registration(object.value(QStringLiteral("reg")).toObject(), peer, std::move(reply));
    else if (object.value(QStringLiteral("auth")).isObject())
        login(object.value(QStringLiteral("auth")).toObject(), address, std::move(reply));
    else if (object.value(QStringLiteral("devcheck")).isObject())
        reply(deviceCheck(object.value(QStringLiteral("devcheck")).toObject()));
    else if (object.value(QStringLiteral("replaced")).isObject())
        reply(compact(m_replaced.since(object.value(QStringLiteral("replaced")).toObject())));
    else if (object.contains(QStringLiteral("uid")) && object.contains(QStringLiteral("pid")))
        byDevice(object, address, std::move(reply));
    else
        reply(fail); // program registration names a user without any proof: not served
}

QString AccountServer::issueKey(qint64 uid, qint64 pid)
{
    QByteArray replaced;
    const QString key = m_store->issueDeviceKey(uid, pid, &replaced);
    if (!key.isEmpty() && !replaced.isEmpty())
        m_replaced.add(replaced, now()); // noted before the commit: never too late
    return key;
}

void AccountServer::registration(const QJsonObject &reg, const Peer &peer, Reply reply)
{
    const QString login = reg.value(QStringLiteral("login")).toString();
    const QString pass = reg.value(QStringLiteral("pass")).toString();
    const QString lang = reg.value(QStringLiteral("lang")).toString();
    const QString name = reg.value(QStringLiteral("name")).toString();
    const bool pidGiven = reg.contains(QStringLiteral("pid"));
    const qint64 knownPid = protocolId(reg.value(QStringLiteral("pid")));
    const QString &address = peer.address;
    // Refused before the password is stretched for nothing.
    if ((pidGiven && knownPid == 0) || !AccountStore::isValidLogin(login) || !AccountStore::isValidDigest(pass)
        || !AccountStore::isValidLanguage(lang) || !AccountStore::isValidName(name)) {
        reply(fail);
        return;
    }
    // Each address (and each IPv6 /48) registers a few accounts at once and
    // one more now and then: one client can neither fill the disk nor keep
    // the hashing threads from the logins. Asked before the store is: a
    // client held back costs the database nothing.
    if (!address.isEmpty() && !m_guard.beginRegistration(address, peer.network, now())) {
        noteOnce(m_heldBackRegistrations,
            address,
            QStringLiteral("registrations from %1 answered \"fail\": too many from the address").arg(address));
        reply(fail);
        return;
    }
    if (m_store->user(login)) {
        reply(fail);
        return;
    }
    const auto password = std::make_shared<AccountStore::PasswordHash>();
    hashThen(
        registrationPriority,
        [password, pass] {
            *password = AccountStore::hashPassword(pass);
        },
        [this, reg, address, login, lang, name, pidGiven, knownPid, password, reply] {
            qint64 uid = 0;
            qint64 pid = 0;
            QString key;
            const bool ok = m_store->transaction([&] {
                const std::optional<qint64> added = m_store->addUser(login, *password, lang, name);
                if (!added)
                    return false;
                uid = *added;
                if (pidGiven) {
                    pid = knownPid;
                    if (!m_store->attachDevice(uid, pid))
                        return false;
                } else {
                    pid = m_store->addDevice(
                        uid, reg.value(QStringLiteral("type")).toInt(), reg.value(QStringLiteral("ver")).toString());
                    if (pid <= 0)
                        return false;
                }
                key = issueKey(uid, pid);
                return !key.isEmpty();
            });
            if (!ok) {
                reply(fail);
                return;
            }
            if (!address.isEmpty())
                m_guard.registered(address, uid, now());
            note(QStringLiteral("registered user %1 on device %2").arg(uid).arg(pid));
            reply(identity(uid, pid, key));
        });
}

void AccountServer::noteOnce(LogThrottle &throttle, const QString &key, const QString &line)
{
    int held = 0;
    if (throttle.take(key, now(), &held))
        note(line + more(held));
}

void AccountServer::noteHeldBack(const QString &address, LoginGuard::Verdict verdict, qint64 uid)
{
    int held = 0;
    if (!m_heldBackLog.take(address, now(), &held))
        return;
    const QString why = verdict == LoginGuard::Verdict::AddressHeldBack
        ? QStringLiteral("too many failed logins from the address")
        : QStringLiteral("the login failed too often and waits %1 s")
              .arg(double(m_guard.waitOf(uid, address, now())) / 1000.0, 0, 'f', 1);
    note(QStringLiteral("logins from %1 answered \"fail\" unchecked: %2%3").arg(address, why, more(held)));
}

void AccountServer::finishCheck(const LoginGuard::Check &check, bool succeeded)
{
    m_guard.finish(check, succeeded, now());
    // Every login of the address that waited is tried again, in turn: those
    // its budget now lets through are checked, the others go on waiting in
    // the same order.
    const QList<Waiting> waiting = m_waiting.take(check.address);
    for (const Waiting &login : waiting)
        login.retry(login.id);
}

void AccountServer::await(const QString &address, quint64 id, std::function<void(quint64 id)> retry, Reply reply)
{
    QList<Waiting> &waiting = m_waiting[address];
    if (id != 0) {
        // Tried again, and still its address's checks hold its budget: its
        // deadline stays.
        waiting.append(Waiting { id, std::move(retry), std::move(reply) });
        return;
    }
    id = ++m_lastWaiting;
    waiting.append(Waiting { id, std::move(retry), std::move(reply) });
    QTimer::singleShot(m_timings.requestWait, this, [this, address, id] {
        const auto it = m_waiting.find(address);
        if (it == m_waiting.end())
            return;
        for (int i = 0; i < it->size(); ++i) {
            if (it->at(i).id != id)
                continue;
            const Reply reply = it->takeAt(i).reply;
            if (it->isEmpty())
                m_waiting.erase(it);
            // Not "fail": its password was never checked, and may be right.
            noteOnce(m_unansweredLog,
                address,
                QStringLiteral("closed a login of %1 unanswered: its address's earlier logins were still being "
                               "checked after %2 ms")
                    .arg(address)
                    .arg(m_timings.requestWait));
            reply(QByteArray());
            return;
        }
    });
}

void AccountServer::login(const QJsonObject &auth, const QString &address, Reply reply, quint64 waiting)
{
    const bool newDevice = auth.contains(QStringLiteral("type"));
    const bool pidGiven = !newDevice && auth.contains(QStringLiteral("pid"));
    if (pidGiven && protocolId(auth.value(QStringLiteral("pid"))) == 0) {
        reply(fail);
        return;
    }
    const QString login = auth.value(QStringLiteral("login")).toString();
    const QString pass = auth.value(QStringLiteral("pass")).toString();
    const bool limited = !address.isEmpty();
    // Looked up only once the address has a failed login in hand: an address
    // held back costs the database nothing, however fast it sends.
    std::optional<AccountStore::StoredPassword> stored;
    bool lookedUp = false;
    const auto lookUp = [&]() -> qint64 {
        stored = m_store->storedPassword(login);
        lookedUp = true;
        return stored ? stored->uid : 0;
    };
    LoginGuard::Check check;
    if (limited) {
        const LoginGuard::Verdict verdict = m_guard.begin(address, lookUp, now(), &check);
        if (verdict == LoginGuard::Verdict::AddressBusy) {
            // Its budget is held by its own logins being checked: a right
            // password is not answered "fail" for them.
            await(
                address,
                waiting,
                [this, auth, address, reply](quint64 id) {
                    this->login(auth, address, reply, id);
                },
                reply);
            return;
        }
        if (verdict != LoginGuard::Verdict::Checked) {
            noteHeldBack(address, verdict, check.uid);
            reply(fail);
            return;
        }
    }
    if (!lookedUp)
        lookUp();
    if (!stored) {
        if (limited)
            finishCheck(check, false);
        reply(fail);
        return;
    }
    const auto matched = std::make_shared<bool>(false);
    hashThen(
        loginPriority(address),
        [matched, pass, password = stored->password] {
            *matched = AccountStore::matches(pass, password);
        },
        [this, auth, check, limited, matched, uid = stored->uid, reply] {
            if (limited)
                finishCheck(check, *matched);
            reply(*matched ? loggedIn(auth, uid, protocolId(auth.value(QStringLiteral("pid")))) : fail);
        });
}

QByteArray AccountServer::loggedIn(const QJsonObject &auth, qint64 uid, qint64 pid)
{
    const bool newDevice = auth.contains(QStringLiteral("type"));
    const bool pidGiven = !newDevice && auth.contains(QStringLiteral("pid"));
    if (!pidGiven)
        pid = 0;
    QString key;
    if (newDevice || pidGiven) {
        const bool ok = m_store->transaction([&] {
            if (newDevice) {
                pid = m_store->addDevice(
                    uid, auth.value(QStringLiteral("type")).toInt(), auth.value(QStringLiteral("ver")).toString());
                if (pid <= 0)
                    return false;
            } else if (!m_store->attachDevice(uid, pid)) {
                return false;
            }
            // The device's earlier credential ends here.
            key = issueKey(uid, pid);
            return !key.isEmpty();
        });
        if (!ok)
            return fail;
    }
    note(QStringLiteral("user %1 logged in on device %2").arg(uid).arg(pid));
    return identity(uid, pid, key);
}

QByteArray AccountServer::deviceCheck(const QJsonObject &ids)
{
    // The synchronisation server's question; the answer reveals nothing else.
    const qint64 uid = protocolId(ids.value(QStringLiteral("uid")));
    const qint64 pid = protocolId(ids.value(QStringLiteral("pid")));
    const bool allowed = uid > 0 && pid > 0 && m_store->usesDevice(uid, pid)
        && m_store->checkDeviceKey(uid, pid, ids.value(QStringLiteral("key")).toString());
    QJsonObject answer;
    answer.insert(QStringLiteral("dev"), allowed ? 1 : 0);
    // As of which replaced credential the answer holds.
    m_replaced.stamp(&answer);
    return compact(answer);
}

void AccountServer::byDevice(const QJsonObject &request, const QString &address, Reply reply)
{
    const qint64 uid = protocolId(request.value(QStringLiteral("uid")));
    const qint64 pid = protocolId(request.value(QStringLiteral("pid")));
    if (uid == 0 || pid == 0 || !m_store->usesDevice(uid, pid)
        || !m_store->checkDeviceKey(uid, pid, request.value(QStringLiteral("key")).toString())) {
        reply(fail);
        return;
    }
    const std::optional<AccountStore::User> user = m_store->user(uid);
    if (!user) {
        reply(fail);
        return;
    }

    const QJsonValue userinf = request.value(QStringLiteral("userinf"));
    if (userinf.isNull()) {
        reply(compact(QJsonArray { user->login, QString(), user->lang, user->name, user->confirmed }));
        return;
    }
    if (userinf.isObject()) {
        updateProfile(uid, userinf.toObject(), address, std::move(reply));
        return;
    }
    if (request.contains(QStringLiteral("proglist"))) {
        QJsonArray list;
        for (const AccountStore::Device &device : m_store->devices(uid))
            list.append(QJsonArray { device.pid, 0, device.version });
        reply(compact(list));
        return;
    }
    if (request.contains(QStringLiteral("sendconfirm"))) {
        // This server sends no mail: it records the request and says that no
        // letter went out. Its administrator confirms the address (--confirm).
        note(QStringLiteral("confirmation letter requested for user %1, none sent").arg(uid));
        reply(fail);
        return;
    }
    reply(fail);
}

void AccountServer::updateProfile(qint64 uid, const QJsonObject &data, const QString &address, Reply reply)
{
    const QString pass = data.value(QStringLiteral("pass")).toString();
    const auto update = [this, uid, data, reply](const std::optional<AccountStore::PasswordHash> &password) {
        const bool updated = m_store->updateUser(uid,
            data.value(QStringLiteral("login")).toString(),
            password,
            data.value(QStringLiteral("lang")).toString(),
            data.value(QStringLiteral("name")).toString());
        // The addresses where the old password worked, perhaps a thief's,
        // are trusted no more.
        if (updated && password)
            m_guard.passwordChanged(uid);
        reply(updated ? done : fail);
    };
    if (pass.isEmpty()) {
        update(std::nullopt);
        return;
    }
    if (!AccountStore::isValidDigest(pass)) {
        reply(fail);
        return;
    }
    // Each change stretches a password: a few for each user and each
    // address, and after every login and registration waiting.
    if (!address.isEmpty() && !m_guard.beginPasswordChange(address, uid, now())) {
        noteOnce(m_heldBackChanges,
            address,
            QStringLiteral("password changes from %1 answered \"fail\": too many from the address or for user %2")
                .arg(address)
                .arg(uid));
        reply(fail);
        return;
    }
    const auto password = std::make_shared<AccountStore::PasswordHash>();
    hashThen(
        passwordChangePriority,
        [password, pass] {
            *password = AccountStore::hashPassword(pass);
        },
        [password, update] {
            update(*password);
        });
}

} // namespace kv::platform
