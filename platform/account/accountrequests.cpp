/*
 * Every request is parsed and classified by handle(), which sends it down the registration, login,
 * device or synchronisation path. Each path charges the request gate through admit before doing
 * work, and answers through request->reply. Slow work is split into a password-hashing job and a
 * store write, queued by hashThen and writeThen, and their completion callbacks carry the answer
 * on. Logins also pass the LoginGuard. A login whose address is busy waits in m_waiting until
 * finishCheck retries it or its timer holds it back. The byte-array handle() runs the same code
 * inline, without gate or guard limits.
 */
#include <optional>
#include <tuple>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include "common/jsonreader.h"
#include "common/protocolid.h"
#include "platform/account/accountserver.h"
#include "platform/account/accountserverinternal.h"
#include "platform/account/accountstore.h"
#include "platform/account/workqueue.h"

// The account server's answers to each kind of request: the gate every
// request passes, registration, login and what follows a right password,
// the requests of a proven device (profile updates among them) and the
// synchronisation servers' questions; and the hashing and writing threads
// their work goes to.

namespace kv::platform {

using namespace detail;

namespace {

// Whole reply bodies, each a JSON string value: "fail" for a refusal and "done" for a written
// profile.
const QByteArray fail = QByteArrayLiteral("\"fail\"");
const QByteArray done = QByteArrayLiteral("\"done\"");

QJsonObject parse(const QByteArray &request)
{
    QJsonParseError error;
    QJsonDocument doc = kv::readJson(request, &error);
    // If the second reading fails too, doc.object() gives an empty object, which is then
    // classified like any other.
    if (error.error != QJsonParseError::NoError) // an older client's Latin-1 bytes
        doc = kv::readJson(QString::fromLatin1(request).toUtf8(), &error);
    return doc.object();
}

} // namespace

// Builds the identity reply. The key is left out when empty, as for a login that names no device
// (pid 0).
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

// Runs one request synchronously. The reply lambda captures result by reference, so this depends
// on the inline queues finishing the request's work before they are switched back. result stays
// empty if nothing replied. m_inline also makes admit let everything through and makes login skip
// the guard and trust checks.
QByteArray AccountServer::handle(const QByteArray &request)
{
    QByteArray result;
    m_inline = true;
    m_hashing->runInline(true);
    m_writer->runInline(true);
    const auto inlineRequest = std::make_shared<Request>();
    inlineRequest->reply = [&result](const QByteArray &reply) {
        result = reply;
    };
    handle(inlineRequest, request);
    m_hashing->runInline(false);
    m_writer->runInline(false);
    m_inline = false;
    return result;
}

void AccountServer::noteUnwritten(const RequestPtr &request)
{
    // A request without a wanted callback is always noted.
    if (request->wanted && !request->wanted())
        return; // its client left: nothing was written for it
    note(QStringLiteral("store failed"),
        request->peer.address,
        QStringLiteral("closed a %1 of %2 unanswered: the store could not be written")
            .arg(requestKindRow(request->kind).name, request->peer.address));
}

// The address and network are always overwritten from the peer, so callers fill only the account,
// device and known fields. On refusal heldBack has already answered, and the caller must just
// return.
bool AccountServer::admit(const RequestPtr &request, AccountBudget budget, RequestSource source, GateStep step)
{
    if (m_inline)
        return true;
    source.address = request->peer.address;
    source.network = request->peer.network;
    const RequestGate::Verdict verdict = m_gate.charge(int(budget), source, now(), step);
    if (verdict.admitted)
        return true;
    heldBack(request,
        verdict.scope,
        verdict.retryMs,
        QStringLiteral("too many of its kind for its %1").arg(RequestGate::scopeName(verdict.scope)));
    return false;
}

void AccountServer::heldBack(const RequestPtr &request, GateScope scope, qint64 retryMs, const QString &why)
{
    const RequestKindRow &row = requestKindRow(request->kind);
    note(QStringLiteral("held back"),
        request->peer.address,
        QStringLiteral("held back a %1 of %2: %3, for %4 s")
            .arg(row.name, request->peer.address, why)
            .arg(double(retryMs) / 1000.0, 0, 'f', 1));
    // These kinds get an empty reply. Every other kind gets heldReply, which carries the full
    // retryMs.
    if (!row.answeredWhenHeld) {
        request->reply(QByteArray());
        return;
    }
    // The pause is clamped to the range [0, heldPause]. For example, retryMs 5000 with heldPause
    // 2000 gives 2000, and a negative retryMs gives 0.
    request->pauseMs = qMax<qint64>(0, qMin<qint64>(retryMs, m_timings.heldPause));
    request->reply(heldReply(retryMs, RequestGate::scopeName(scope)));
}

void AccountServer::handle(const RequestPtr &request, const QByteArray &text)
{
    const QJsonObject object = parse(text);
    // The second argument is true for a synchronisation server's connection or an inline call.
    request->kind = requestKindOf(object, request->peer.syncServer || m_inline);
    switch (request->kind) {
    case RequestKind::Registration:
        registration(request, object.value(QStringLiteral("reg")).toObject());
        return;
    case RequestKind::Login:
    case RequestKind::LoginOfDevice:
    case RequestKind::LoginWithCredential:
    case RequestKind::LoginOfNewDevice:
        login(request, object.value(QStringLiteral("auth")).toObject());
        return;
    case RequestKind::UserInformation:
    case RequestKind::ProfileUpdate:
    case RequestKind::PasswordChange:
    case RequestKind::ProgramList:
    case RequestKind::ConfirmationLetter:
    case RequestKind::UnprovenDevice:
        byDevice(request, object);
        return;
    case RequestKind::DeviceCheck:
        // The gate is charged first; only an admitted question reads the store.
        if (admit(request, AccountBudget::SyncQuestion, {}))
            request->reply(deviceCheck(object.value(QStringLiteral("devcheck")).toObject()));
        return;
    case RequestKind::ReplacedSince:
        if (admit(request, AccountBudget::SyncQuestion, {}))
            request->reply(compact(m_replaced.since(object.value(QStringLiteral("replaced")).toObject())));
        return;
    case RequestKind::ProgramRegistration: // names a user without any proof: not served
    case RequestKind::Connection: // never a request's kind
    case RequestKind::Unknown:
        if (admit(request, AccountBudget::Unknown, {}))
            request->reply(fail);
        return;
    }
}

void AccountServer::hashThen(const RequestPtr &request,
    int lane,
    const QString &owner,
    std::function<void()> work,
    std::function<void(bool done)> then)
{
    // The request's working callback is told false while the job waits in the queue, and true from
    // the job's start callback.
    if (request->working)
        request->working(false);
    // The job's deadline is the hashing clock plus workWait. The request's wanted callback goes
    // along with the job. Callers treat the flag passed to then as whether the work ran.
    const bool queued = m_hashing->add(WorkQueue::Job { lane,
        owner,
        m_hashing->clock() + m_timings.workWait,
        request->wanted,
        [request] {
            if (request->working)
                request->working(true);
        },
        std::move(work),
        std::move(then) });
    if (!queued)
        heldBack(request,
            GateScope::Total,
            busyRetryMs,
            QStringLiteral("the hashing threads have all the work they can take"));
}

void AccountServer::writeThen(const RequestPtr &request,
    int lane,
    const QString &owner,
    std::function<bool(AccountStore &store)> write,
    std::function<void(bool written)> then)
{
    // The write's result and the completion callback run as separate steps, so the result passes
    // between them through a shared flag.
    const auto written = std::make_shared<bool>(false);
    // Writer jobs get deadline 0 and no start callback.
    const bool queued = m_writer->add(WorkQueue::Job { lane,
        owner,
        0,
        request->wanted,
        {},
        [this, write = std::move(write), written] {
            *written = write(writerStore());
        },
        [then, written](bool done) {
            // then sees true only if the job ran and the write itself returned true.
            then(done && *written);
        } });
    if (!queued)
        heldBack(
            request, GateScope::Total, busyRetryMs, QStringLiteral("the store's writer has all the work it can take"));
}

void AccountServer::registration(const RequestPtr &request, const QJsonObject &reg)
{
    const QString login = reg.value(QStringLiteral("login")).toString();
    const QString pass = reg.value(QStringLiteral("pass")).toString();
    const QString lang = reg.value(QStringLiteral("lang")).toString();
    const QString name = reg.value(QStringLiteral("name")).toString();
    const bool pidGiven = reg.contains(QStringLiteral("pid"));
    // A pid that is present but reads as 0 makes the whole registration fail.
    const qint64 knownPid = protocolId(reg.value(QStringLiteral("pid")));
    // Refused before anything is charged or stretched for nothing.
    if ((pidGiven && knownPid == 0) || !AccountStore::isValidLogin(login) || !AccountStore::isValidDigest(pass)
        || !AccountStore::isValidLanguage(lang) || !AccountStore::isValidName(name)) {
        request->reply(fail);
        return;
    }
    // Each address, network and the server register a few accounts at once
    // and one more now and then: no client can fill the disk, and a
    // client held back costs the database nothing.
    if (!admit(request, AccountBudget::Registration, {}))
        return;
    // This cheap check stops a taken login before any hashing. The transaction below checks again,
    // since another registration may add the same login meanwhile.
    if (m_store->user(login)) {
        request->reply(fail);
        return;
    }
    const QString address = request->peer.address;
    // Work is accounted to the peer's network when it has one, and to its address otherwise.
    const QString owner = request->peer.network.isEmpty() ? address : request->peer.network;
    // The hash is filled on a hashing thread and read later in the callback, so it is shared
    // through a pointer.
    const auto password = std::make_shared<AccountStore::PasswordHash>();
    hashThen(
        request,
        RegistrationLane,
        owner,
        [password, pass] {
            *password = AccountStore::hashPassword(pass);
        },
        [this, request, reg, address, owner, login, lang, name, pidGiven, knownPid, password](bool hashed) {
            // Once the client has gone, nothing is sent.
            if (!hashed) {
                if (request->wanted && request->wanted())
                    heldBack(request, GateScope::Total, busyRetryMs, QStringLiteral("its work waited too long"));
                return;
            }
            // These are filled inside the write and read by its callback: the new ids and key, any
            // credential the key replaced, and whether the login turned out to be taken.
            const auto made = std::make_shared<std::tuple<qint64, qint64, QString>>();
            const auto replaced = std::make_shared<QByteArray>();
            const auto taken = std::make_shared<bool>(false);
            // Written only while its client still waits: a registration is
            // answered, or not stored.
            writeThen(
                request,
                RegistrationWrites,
                owner,
                [=](AccountStore &store) {
                    return store.transaction([&] {
                        const std::optional<qint64> added = store.addUser(login, *password, lang, name);
                        if (!added) {
                            // By a registration that came first; a store it
                            // could not write (locked, full) takes nothing.
                            *taken = store.user(login).has_value();
                            return false;
                        }
                        qint64 pid = 0;
                        // A pid given by the client is attached to the new user. Otherwise a new
                        // device is made from type and ver, and a pid of 0 or less means adding it
                        // failed.
                        if (pidGiven) {
                            pid = knownPid;
                            if (!store.attachDevice(*added, pid))
                                return false;
                        } else {
                            pid = store.addDevice(*added,
                                reg.value(QStringLiteral("type")).toInt(),
                                reg.value(QStringLiteral("ver")).toString());
                            if (pid <= 0)
                                return false;
                        }
                        // An empty key counts as failure. The address is trusted only when the
                        // peer has one.
                        const QString key = store.issueDeviceKey(*added, pid, replaced.get());
                        if (key.isEmpty() || (!address.isEmpty() && !store.trust(*added, address, wallClock())))
                            return false;
                        *made = { *added, pid, key };
                        return true;
                    });
                },
                [this, request, made, replaced, taken](bool written) {
                    if (!written) {
                        // A taken login is "fail"; a store that failed is
                        // no answer of the user's, and is not told as one.
                        if (!*taken)
                            noteUnwritten(request);
                        request->reply(*taken ? fail : QByteArray());
                        return;
                    }
                    // A replaced credential is recorded before the reply, for the synchronisation
                    // servers' since() queries.
                    if (!replaced->isEmpty())
                        m_replaced.add(*replaced, now());
                    const auto &[uid, pid, key] = *made;
                    knownAt(request->peer.address);
                    note(QStringLiteral("registered"),
                        request->peer.address,
                        QStringLiteral("registered user %1 on device %2").arg(uid).arg(pid));
                    request->reply(identity(uid, pid, key));
                });
        });
}

void AccountServer::finishCheck(const LoginGuard::Check &check, bool checked, bool succeeded)
{
    // A check whose work never ran is cancelled rather than counted as a failure.
    if (checked)
        m_guard.finish(check, succeeded, now());
    else
        m_guard.cancel(check, now());
    // Only address checks free a waiting login's budget; device checks return here.
    if (check.device > 0)
        return;
    // Every login of the address that waited is tried again, in turn: those
    // its budget now lets through are checked, the others go on waiting in
    // the same order.
    const QList<Waiting> waiting = m_waiting.take(check.address);
    for (const Waiting &login : waiting)
        login.retry(login.id);
}

void AccountServer::await(const RequestPtr &request, quint64 id, std::function<void(quint64 id)> retry)
{
    const QString address = request->peer.address;
    QList<Waiting> &waiting = m_waiting[address];
    // A non-zero id marks a retry. It gets no new timer, and its first timer still finds it
    // because the timer searches by address and id.
    if (id != 0) {
        // Tried again, and still its address's checks hold its budget: its
        // deadline stays.
        waiting.append(Waiting { id, std::move(retry), request });
        return;
    }
    id = ++m_lastWaiting;
    // Queued behind its address's own: it may give way to a new connection.
    if (request->working)
        request->working(false);
    waiting.append(Waiting { id, std::move(retry), request });
    // When the timer fires it does nothing if the id is gone, for example because a retry was let
    // through. Otherwise it removes the entry, drops an emptied list and holds the request back by
    // the address's wait.
    QTimer::singleShot(m_timings.requestWait, this, [this, address, id] {
        const auto it = m_waiting.find(address);
        if (it == m_waiting.end())
            return;
        for (int i = 0; i < it->size(); ++i) {
            if (it->at(i).id != id)
                continue;
            const RequestPtr request = it->takeAt(i).request;
            if (it->isEmpty())
                m_waiting.erase(it);
            // Not "fail": its password was never checked, and may be right.
            heldBack(request,
                GateScope::Address,
                m_guard.addressWait(address, now()),
                QStringLiteral("its address's earlier logins were still being checked after %1 ms")
                    .arg(m_timings.requestWait));
            return;
        }
    });
}

void AccountServer::login(const RequestPtr &request, const QJsonObject &auth, quint64 waiting)
{
    // Only these two kinds must carry a pid. A missing one or a pid of 0 fails at once.
    const bool pidGiven =
        request->kind == RequestKind::LoginOfDevice || request->kind == RequestKind::LoginWithCredential;
    if (pidGiven && protocolId(auth.value(QStringLiteral("pid"))) == 0) {
        request->reply(fail);
        return;
    }
    const QString login = auth.value(QStringLiteral("login")).toString();
    const QString pass = auth.value(QStringLiteral("pass")).toString();
    const QString &address = request->peer.address;
    // Inline calls skip the guard and the trust lookup.
    const bool limited = !m_inline;
    // Its address pays for the rows read to tell who it is.
    if (waiting == 0 && !admit(request, AccountBudget::Login, {}, GateStep::Address))
        return;
    // Who the login is, as far as one row of the store tells: its user, and
    // whether the request comes from where the user logged in before or
    // proves the device it names.
    const std::optional<AccountStore::StoredPassword> stored = m_store->storedPassword(login);
    LoginParty party;
    party.uid = stored ? stored->uid : 0;
    party.pid = pidGiven ? protocolId(auth.value(QStringLiteral("pid"))) : 0;
    // A credential counts only for LoginWithCredential by a known user, and only when the device
    // is in use and its key checks out.
    if (party.uid > 0 && request->kind == RequestKind::LoginWithCredential)
        party.credential = m_store->usesDevice(party.uid, party.pid)
            && m_store->checkDeviceKey(party.uid, party.pid, auth.value(QStringLiteral("key")).toString());
    if (party.uid > 0 && !party.credential && limited)
        party.trusted = m_store->isTrusted(party.uid, address, wallClock(), m_timings.loginTrust);
    const bool known = party.credential || party.trusted;
    if (waiting == 0) {
        RequestSource source;
        source.known = known;
        // The account is charged only for a known party, and a device only for one that proved a
        // credential.
        source.account = known ? party.uid : 0;
        source.device = party.credential ? party.pid : 0;
        if (!admit(request, AccountBudget::Login, source, GateStep::Identity))
            return;
    }
    LoginGuard::Check check;
    // The guard check runs even for an unknown login (uid 0), so guessing logins costs the address
    // as failures do.
    if (limited) {
        const LoginGuard::Verdict verdict = party.credential
            ? m_guard.beginDevice(address, party.uid, party.pid, now(), &check)
            : m_guard.begin(address, party.uid, party.trusted, now(), &check);
        switch (verdict) {
        case LoginGuard::Verdict::Checked:
            break;
        case LoginGuard::Verdict::AddressBusy:
            // Its budget is held by its own logins being checked: a right
            // password is not held back for them.
            await(request, waiting, [this, request, auth](quint64 id) {
                this->login(request, auth, id);
            });
            return;
        case LoginGuard::Verdict::AddressHeldBack:
            heldBack(request,
                GateScope::Address,
                m_guard.addressWait(address, now()),
                QStringLiteral("too many failed logins from the address"));
            return;
        case LoginGuard::Verdict::LoginHeldBack: {
            const qint64 wait = m_guard.waitOf(party.uid, address, now());
            heldBack(request,
                GateScope::Account,
                wait,
                QStringLiteral("the login failed too often and waits %1 s").arg(double(wait) / 1000.0, 0, 'f', 1));
            return;
        }
        case LoginGuard::Verdict::DeviceHeldBack:
            heldBack(request,
                GateScope::Device,
                m_guard.deviceWait(party.uid, party.pid, now()),
                QStringLiteral("too many failed logins of the device"));
            return;
        }
    }
    if (!stored) {
        // An unknown login is recorded as a checked failure.
        if (limited)
            finishCheck(check, true, false);
        request->reply(fail);
        return;
    }
    const auto matched = std::make_shared<bool>(false);
    // Known parties hash per user on KnownLane; others hash per network or address on OtherLane.
    const QString owner = known ? QStringLiteral("user %1").arg(party.uid)
                                : (request->peer.network.isEmpty() ? address : request->peer.network);
    hashThen(
        request,
        known ? KnownLane : OtherLane,
        owner,
        [matched, pass, password = stored->password] {
            *matched = AccountStore::matches(pass, password);
        },
        [this, request, auth, check, limited, matched, party](bool hashed) {
            if (!hashed) {
                // Not checked: as if it had not been tried.
                if (limited)
                    finishCheck(check, false, false);
                if (request->wanted && request->wanted())
                    heldBack(request, GateScope::Total, busyRetryMs, QStringLiteral("its work waited too long"));
                return;
            }
            if (limited)
                finishCheck(check, true, *matched);
            if (*matched)
                loggedIn(request, auth, party);
            else
                request->reply(fail);
        });
}

void AccountServer::loggedIn(const RequestPtr &request, const QJsonObject &auth, const LoginParty &party)
{
    const qint64 uid = party.uid;
    qint64 pid = party.pid;
    const bool newDevice = request->kind == RequestKind::LoginOfNewDevice;
    const QString address = request->peer.address;
    const bool addressNew = !party.trusted && !address.isEmpty();
    // A device the account does not have yet is a row or two: an account
    // adds a few at once and one more now and then, and keeps at most
    // mostDevices.
    const bool adds = newDevice || (pid > 0 && !party.credential && !m_store->usesDevice(uid, pid));
    if (adds && !m_inline) {
        // At mostDevices or more the reply is a "full" object rather than "fail".
        if (m_store->deviceCount(uid) >= m_timings.mostDevices) {
            note(QStringLiteral("devices full"),
                address,
                QStringLiteral("a new device of user %1 answered full: it has %2 devices")
                    .arg(uid)
                    .arg(m_timings.mostDevices));
            QJsonObject full;
            full.insert(QStringLiteral("full"), QStringLiteral("devices"));
            full.insert(QStringLiteral("most"), m_timings.mostDevices);
            request->reply(compact(full));
            return;
        }
        RequestSource source;
        source.address = address;
        source.network = request->peer.network;
        source.account = uid;
        source.known = true;
        // This charges the NewDevice budget. A refusal in the account scope is reported to the
        // client as "devices".
        const RequestGate::Verdict verdict = m_gate.charge(int(AccountBudget::NewDevice), source, now());
        if (!verdict.admitted) {
            note(QStringLiteral("held back"),
                address,
                QStringLiteral("held back a new device of user %1 from %2: too many new devices for its %3")
                    .arg(uid)
                    .arg(address, RequestGate::scopeName(verdict.scope)));
            request->reply(heldReply(verdict.retryMs,
                verdict.scope == GateScope::Account ? QStringLiteral("devices")
                                                    : RequestGate::scopeName(verdict.scope)));
            return;
        }
    }
    // Credentials are issued for a new device, or for any login that names a pid.
    const bool issues = newDevice || pid > 0;
    if (!issues) {
        // A login that names no device: nothing to wait for but the address
        // kept with the user.
        if (addressNew) {
            // The trust write is queued and its result ignored, and the reply below does not wait
            // for it.
            writeThen(
                request,
                OtherWrites,
                QStringLiteral("user %1").arg(uid),
                [uid, address](AccountStore &store) {
                    return store.transaction([&] {
                        return store.trust(uid, address, wallClock());
                    });
                },
                [](bool) {});
        }
        knownAt(address);
        note(QStringLiteral("logged in"), address, QStringLiteral("user %1 logged in on device 0").arg(uid));
        request->reply(identity(uid, 0, QString()));
        return;
    }
    // The pair starts with the given pid. A new device replaces the pid, and the issued key fills
    // the string.
    const auto made = std::make_shared<QPair<qint64, QString>>(pid, QString());
    const auto replaced = std::make_shared<QByteArray>();
    const int type = auth.value(QStringLiteral("type")).toInt();
    const QString version = auth.value(QStringLiteral("ver")).toString();
    writeThen(
        request,
        LoginWrites,
        QStringLiteral("user %1").arg(uid),
        [=](AccountStore &store) {
            return store.transaction([&] {
                qint64 device = made->first;
                if (newDevice) {
                    // A result of 0 or less means the device could not be added.
                    device = store.addDevice(uid, type, version);
                    if (device <= 0)
                        return false;
                } else if (!store.attachDevice(uid, device)) {
                    return false;
                }
                // The device's earlier credential ends here.
                const QString key = store.issueDeviceKey(uid, device, replaced.get());
                if (key.isEmpty() || (addressNew && !store.trust(uid, address, wallClock())))
                    return false;
                *made = { device, key };
                return true;
            });
        },
        [this, request, uid, made, replaced](bool written) {
            if (!written) {
                // Its password was right: not "fail".
                noteUnwritten(request);
                request->reply(QByteArray());
                return;
            }
            if (!replaced->isEmpty())
                m_replaced.add(*replaced, now()); // noted before the reply: never too late
            knownAt(request->peer.address);
            note(QStringLiteral("logged in"),
                request->peer.address,
                QStringLiteral("user %1 logged in on device %2").arg(uid).arg(made->first));
            request->reply(identity(uid, made->first, made->second));
        });
}

QByteArray AccountServer::deviceCheck(const QJsonObject &ids)
{
    // The synchronisation server's question; the answer reveals nothing else.
    const qint64 uid = protocolId(ids.value(QStringLiteral("uid")));
    const qint64 pid = protocolId(ids.value(QStringLiteral("pid")));
    // dev is 1 only when both ids are positive, the device is in use and its key checks out.
    const bool allowed = uid > 0 && pid > 0 && m_store->usesDevice(uid, pid)
        && m_store->checkDeviceKey(uid, pid, ids.value(QStringLiteral("key")).toString());
    QJsonObject answer;
    answer.insert(QStringLiteral("dev"), allowed ? 1 : 0);
    // As of which replaced credential the answer holds.
    m_replaced.stamp(&answer);
    return compact(answer);
}

void AccountServer::byDevice(const RequestPtr &request, const QJsonObject &object)
{
    const qint64 uid = protocolId(object.value(QStringLiteral("uid")));
    const qint64 pid = protocolId(object.value(QStringLiteral("pid")));
    const AccountBudget budget = requestKindRow(request->kind).budget;
    // Two rows read and a hash of the credential: its address pays for them,
    // and the device proves itself before it is charged as the user's.
    if (!admit(request, budget, {}, GateStep::Address))
        return;
    // A zero id, a device not in use or a bad key fails the proof.
    if (uid == 0 || pid == 0 || !m_store->usesDevice(uid, pid)
        || !m_store->checkDeviceKey(uid, pid, object.value(QStringLiteral("key")).toString())) {
        // The request is reclassified and charged as Unknown, so it is never charged to the
        // account it claimed.
        request->kind = RequestKind::UnprovenDevice;
        if (admit(request, AccountBudget::Unknown, {}))
            request->reply(fail);
        return;
    }
    RequestSource source;
    source.account = uid;
    source.device = pid;
    source.known = true;
    // The same budget is charged again, now against the proven user and device.
    if (!admit(request, budget, source, GateStep::Identity))
        return;
    switch (request->kind) {
    case RequestKind::UserInformation: {
        const std::optional<AccountStore::User> user = m_store->user(uid);
        request->reply(
            user ? compact(QJsonArray { user->login, QString(), user->lang, user->name, user->confirmed }) : fail);
        return;
    }
    case RequestKind::ProfileUpdate:
    case RequestKind::PasswordChange:
        updateProfile(request, uid, object.value(QStringLiteral("userinf")).toObject());
        return;
    case RequestKind::ProgramList: {
        // As many rows as an account may have devices, whatever an older
        // store holds.
        QJsonArray list;
        for (const AccountStore::Device &device : m_store->devices(uid, m_timings.mostDevices))
            list.append(QJsonArray { device.pid, 0, device.version });
        request->reply(compact(list));
        return;
    }
    case RequestKind::ConfirmationLetter:
        // This server sends no mail: it records the request and says that no
        // letter went out. Its administrator confirms the address (--confirm).
        note(QStringLiteral("confirmation letter"),
            request->peer.address,
            QStringLiteral("confirmation letter requested for user %1, none sent").arg(uid));
        request->reply(fail);
        return;
    default:
        request->reply(fail);
        return;
    }
}

void AccountServer::updateProfile(const RequestPtr &request, qint64 uid, const QJsonObject &data)
{
    const QString login = data.value(QStringLiteral("login")).toString();
    const QString pass = data.value(QStringLiteral("pass")).toString();
    const QString lang = data.value(QStringLiteral("lang")).toString();
    const QString name = data.value(QStringLiteral("name")).toString();
    // An empty pass keeps the password. A non-empty one must be a valid digest.
    if ((!pass.isEmpty() && !AccountStore::isValidDigest(pass)) || !AccountStore::isValidLogin(login)
        || !AccountStore::isValidLanguage(lang) || !AccountStore::isValidName(name)) {
        request->reply(fail);
        return;
    }
    const QString owner = QStringLiteral("user %1").arg(uid);
    // The row is written by the writer, after the logins' writes: a flood
    // of profile changes never holds up a login.
    const auto write = [this, request, owner, uid, login, lang, name](
                           const std::optional<AccountStore::PasswordHash> &password) {
        writeThen(
            request,
            OtherWrites,
            owner,
            [uid, login, lang, name, password](AccountStore &store) {
                return store.transaction([&] {
                    // The addresses where the old password worked, perhaps
                    // a thief's, are the user's no more.
                    return store.updateUser(uid, login, password, lang, name) && (!password || store.forgetTrust(uid));
                });
            },
            [request](bool written) {
                // The reply is "done" only for a write that ran and succeeded.
                request->reply(written ? done : fail);
            });
    };
    if (pass.isEmpty()) {
        write(std::nullopt);
        return;
    }
    const auto password = std::make_shared<AccountStore::PasswordHash>();
    hashThen(
        request,
        KnownLane,
        owner,
        [password, pass] {
            *password = AccountStore::hashPassword(pass);
        },
        [this, request, password, write](bool hashed) {
            if (!hashed) {
                if (request->wanted && request->wanted())
                    heldBack(request, GateScope::Total, busyRetryMs, QStringLiteral("its work waited too long"));
                return;
            }
            // Runs on the hashing callback, so the write is queued only after the new hash exists.
            write(*password);
        });
}

} // namespace kv::platform
