// One connection's pass: its request read and checked, its device vouched
// for, its items stored, its reply written and its acknowledgement noted.
#include "platform/sync/syncserverpass.h"

#include <QDateTime>
#include <QTcpSocket>
#include <QTimer>

#include "common/clientaddress.h"
#include "common/framedmessage.h"
#include "common/serverlistener.h"
#include "platform/sync/passkinds.h"
#include "platform/sync/passrequest.h"

namespace kv::platform {

namespace {

const QByteArray acknowledgement = QByteArrayLiteral("{\"ok\":null}");
// The first byte of every reply (the top byte of its length): what a pass
// that cannot be served now sends before its close. A client takes a reply it
// saw begin and never end as a pass that failed, and sends the same items
// again; a close before any byte of a reply is a refusal of its device.
const QByteArray replyBegun = QByteArray(1, '\0');
constexpr quint32 acknowledgementLimit = 1024; // bytes of a client's answer to its reply

// How often a pass asks again for its device while another process has it.
constexpr int holdRetryMs = 20;
// What a connection's socket takes in before its request reader has room
// for it: the request is held (and counted) there, not in the socket.
constexpr qint64 socketReadBuffer = 256 * 1024;
// A request of this many bytes and more (a pass that carries links or blocks)
// is read on a store worker, its lists with it: the serving thread, which
// every connection waits for, would spend longer on it than on handing it
// over. A smaller one, such as a device's poll, is read here, and so is every
// request where the workers that read also write (PostgreSQL): there the
// writes queued go first, and a stream of them would hold the reading back.
constexpr int requestReadOnWorker = 8 * 1024;

} // namespace

using detail::seconds;

SyncServer::Pass::Pass(SyncServer *server, QTcpSocket *socket)
    : QObject(server)
    , m_server(server)
    , m_socket(socket)
    , m_timer(new QTimer(this))
    , m_peer(socket->peerAddress().toString() + QLatin1Char(':') + QString::number(socket->peerPort()))
    , m_address(clientAddressKey(socket->peerAddress()))
    , m_network(clientNetworkKey(socket->peerAddress()))
{
    m_socket->setParent(this);
    m_socket->setReadBufferSize(socketReadBuffer);
    m_clock.start();
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &Pass::onTimeout);
    connect(m_socket, &QTcpSocket::readyRead, this, &Pass::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &Pass::onDisconnected);
    m_timer->start(timings().requestWait);
}

bool SyncServer::Pass::awaitsAcknowledgement(int uid, int pid) const
{
    return (m_inFlight || m_state == State::AwaitingAcknowledgement) && m_request.uid == uid && m_request.pid == pid;
}

void SyncServer::Pass::resumeIfWaiting(int uid, int pid)
{
    if (m_waiting && m_state == State::Checking && m_request.uid == uid && m_request.pid == pid) {
        m_waiting = false;
        m_timer->stop();
        serve();
    }
}

bool SyncServer::Pass::waitsFor(int uid, int pid) const
{
    return m_waiting && m_state == State::Checking && m_request.uid == uid && m_request.pid == pid;
}

void SyncServer::Pass::giveWay()
{
    if (m_state == State::Checking)
        breakOff(QStringLiteral("closed for a new connection, the server holding as many as it may"));
    else
        end();
}

bool SyncServer::Pass::drop()
{
    m_inFlight = false; // its job, if any, has run and reports nothing
    switch (m_state) {
    case State::Reading:
    case State::Checking:
    case State::Serving:
        breakOff(QStringLiteral("the server is stopping"));
        return true;
    case State::AwaitingAcknowledgement:
        logPass(QStringLiteral("not acknowledged (server stopping)"));
        break;
    default:
        break;
    }
    end();
    return false;
}

QString SyncServer::Pass::who() const
{
    QString text = QStringLiteral("peer ") + m_peer;
    if (m_request.uid > 0)
        text += QStringLiteral(" uid ") + QString::number(m_request.uid);
    if (m_request.pid > 0)
        text += QStringLiteral(" pid ") + QString::number(m_request.pid);
    return text;
}

void SyncServer::Pass::reject(const QString &reason)
{
    m_server->note(QStringLiteral("closed without a reply"),
        m_address,
        who() + QStringLiteral(": closed without a reply: ") + reason);
    end();
}

void SyncServer::Pass::breakOff(const QString &reason)
{
    m_server->note(QStringLiteral("broken off"),
        m_address,
        who() + QStringLiteral(": reply broken off, for the device to try again: ") + reason);
    if (m_socket) {
        m_socket->write(replyBegun);
        // Handed to the system now: the close that follows drops what
        // the socket still holds.
        m_socket->flush();
    }
    end();
}

void SyncServer::Pass::end()
{
    if (m_state == State::Ended)
        return;
    const bool awaited = awaitsAcknowledgement(m_request.uid, m_request.pid);
    m_state = State::Ended;
    m_timer->stop();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
    // What it held goes now, not with the object.
    m_reader.reset();
    m_server->m_budget.release(this);
    // A job on a worker uses the pass until it reports back: the device's
    // next pass waits for that too.
    if (!m_inFlight)
        finish(awaited);
}

void SyncServer::Pass::finish(bool awaited)
{
    letGoOfDevice();
    m_server->m_passes.remove(this);
    if (m_named)
        m_server->m_passesOfDevice.remove(qMakePair(m_request.uid, m_request.pid), this);
    deleteLater();
    if (awaited)
        m_server->resumeWaiting(m_request.uid, m_request.pid);
    emit m_server->passEnded();
}

void SyncServer::Pass::post(StoreWorkers::Job read)
{
    m_inFlight = true;
    m_server->m_workers.post(std::move(read));
}

void SyncServer::Pass::post(StoreWorkers::Job work, StoreWorkers::Done done, StoreWorkers::Size size)
{
    m_inFlight = true;
    m_server->m_workers.post(std::move(work), std::move(done), size);
}

void SyncServer::Pass::noteCommit(bool committed, const QString &error, const QString &what)
{
    if (!committed && m_failure.isEmpty())
        m_failure = what + error;
}

void SyncServer::Pass::report(void (Pass::*step)())
{
    QMetaObject::invokeMethod(
        this,
        [this, step] {
            if (!m_inFlight)
                return; // dropped after the workers stopped
            m_inFlight = false;
            if (m_state == State::Ended)
                finish(true);
            else
                (this->*step)();
        },
        Qt::QueuedConnection);
}

void SyncServer::Pass::onReadyRead()
{
    if (m_state == State::Reading) {
        m_started = m_started || m_socket->bytesAvailable() > 0;
        const FrameReader::Status status = m_reader.readFrom(m_socket);
        if (status == FrameReader::TooLong) {
            reject(QStringLiteral("frame too long"));
        } else if (status == FrameReader::Complete) {
            // Its request waits for its turn: it may give way to a new
            // connection (its reply broken off) until it is served.
            m_server->m_server->requestQueued(m_socket);
            m_timer->stop();
            m_state = State::Checking;
            const QByteArray text = m_reader.takeMessage();
            // What the request holds counts against the budget until the
            // pass is done with it, not only while it arrives.
            if (!m_server->m_budget.hold(this, text.size(), [this] {
                    giveWayForMemory();
                })) {
                breakOff(QStringLiteral("the requests held hold the memory budget"));
                return;
            }
            // Its address and network pay for its reading; its device
            // and account once it is known whose it is.
            if (!admit(PassKind::Pass, {}, GateStep::Address))
                return;
            read(text);
        } else if (!m_server->m_budget.hold(this, m_reader.bufferedBytes(), [this] {
                       breakOff(QStringLiteral("closed for a smaller request: the requests not yet complete "
                                               "hold the memory budget"));
                   })) {
            // Room, not the device, is wanting: its device may have sent
            // the whole request already, and tries again.
            breakOff(QStringLiteral("the requests not yet complete hold the memory budget"));
        }
    }
}

void SyncServer::Pass::onDisconnected()
{
    onReadyRead(); // what arrived with the close
    switch (m_state) {
    case State::Reading:
        reject(m_started ? QStringLiteral("frame cut short") : QStringLiteral("closed before a request"));
        break;
    case State::Checking:
    case State::Serving:
        reject(QStringLiteral("closed before the reply"));
        break;
    default:
        end();
        break;
    }
}

void SyncServer::Pass::onTimeout()
{
    switch (m_state) {
    case State::Reading:
        reject(QStringLiteral("no request within %1 s").arg(seconds(timings().requestWait)));
        break;
    case State::Checking:
        // It waited for the device's earlier pass longer than it may.
        breakOff(QStringLiteral("the device's earlier pass was still open after %1 s")
                     .arg(seconds(timings().waitForDevice)));
        break;
    default:
        end();
        break;
    }
}

void SyncServer::Pass::read(const QByteArray &text)
{
    if (text.size() < requestReadOnWorker || !m_server->m_workers.writerApart()) {
        QString reason;
        if (!m_request.readEnvelope(text, &m_object, &reason)) {
            unreadable(reason);
            return;
        }
        check();
        return;
    }
    // The worker reads into m_read, which this thread leaves alone until
    // the job reports: who() reads m_request meanwhile.
    post([this, text](SyncStore *) {
        m_read.envelope = m_read.request.readEnvelope(text, &m_read.object, &m_read.reason);
        // Its lists too, but what they hold is stored, and a list that
        // does not read said so, only once the device is checked.
        if (m_read.envelope)
            m_read.lists = m_read.request.readLists(m_read.object, &m_read.reason);
        // The writer, whom every pass's writes wait for, only stores them.
        if (m_read.lists)
            m_read.request.makeLinkBodies();
        m_read.object = QJsonObject();
        report(&Pass::onRead);
    });
}

void SyncServer::Pass::onRead()
{
    Read read = std::move(m_read);
    m_read = Read();
    if (!read.envelope) {
        unreadable(read.reason);
        return;
    }
    m_request = std::move(read.request);
    m_itemsIn = m_request.itemCount();
    m_listsRead = true;
    if (!read.lists)
        m_failure = read.reason;
    check();
}

bool SyncServer::Pass::admit(PassKind kind, RequestSource source, GateStep step)
{
    source.address = m_address;
    source.network = m_network;
    const PassKindRow &row = passKindRow(kind);
    const RequestGate::Verdict verdict = m_server->m_gate.charge(int(row.budget), source, m_server->now(), step);
    if (verdict.admitted)
        return true;
    const QString why = QStringLiteral("held back: too many of its kind (%1) for its %2, for %3 s")
                            .arg(row.name, RequestGate::scopeName(verdict.scope), seconds(int(verdict.retryMs)));
    if (row.brokenOffWhenHeld)
        breakOff(why);
    else
        reject(why);
    return false;
}

void SyncServer::Pass::unreadable(const QString &reason)
{
    if (admit(PassKind::Unreadable, {}))
        reject(reason);
}

void SyncServer::Pass::admitted()
{
    RequestSource source;
    source.account = m_request.uid;
    source.device = (qint64(m_request.uid) << 32) | quint32(m_request.pid);
    source.known = true;
    if (admit(PassKind::Pass, source, GateStep::Identity))
        serve();
}

void SyncServer::Pass::check()
{
    m_named = true;
    m_server->m_passesOfDevice.insert(qMakePair(m_request.uid, m_request.pid), this);
    if (m_request.key.isEmpty()) {
        if (!admit(PassKind::WithoutCredential, {}))
            return;
        m_server->note(QStringLiteral("no credential"),
            m_address,
            QStringLiteral("refused uid %1 pid %2: the request carries no device credential (a device "
                           "that logged in before credentials were issued must log in again)")
                .arg(m_request.uid)
                .arg(m_request.pid));
        reject(QStringLiteral("refused device"));
        return;
    }
    // A verdict kept answers at once; one to ask costs the account
    // server a question, and is counted (with strangers', unless the
    // device proved itself with this credential before).
    bool allowed = false;
    if (m_server->m_deviceCheck->knows(m_request.uid, m_request.pid, m_request.key, &allowed)) {
        if (allowed)
            admitted();
        else if (admit(PassKind::WithoutCredential, {}))
            refuse();
        return;
    }
    RequestSource source;
    source.known = m_server->provedBefore(m_request.uid, m_request.pid, m_request.key);
    if (!admit(PassKind::DeviceCheck, source))
        return;
    m_server->m_deviceCheck->check(
        m_request.uid, m_request.pid, m_request.key, this, [this](bool allowed, const QString &why) {
            if (m_state != State::Checking)
                return;
            if (!allowed && !why.isEmpty()) {
                // No verdict: the account server could not be asked.
                m_server->note(QStringLiteral("not checked"),
                    m_address,
                    QStringLiteral("not checked uid %1 pid %2: %3").arg(m_request.uid).arg(m_request.pid).arg(why));
                breakOff(QStringLiteral("device not checked"));
                return;
            }
            if (!allowed) {
                refuse();
                return;
            }
            m_server->proved(m_request.uid, m_request.pid, m_request.key, m_address);
            admitted();
        });
}

void SyncServer::Pass::refuse()
{
    m_server->note(QStringLiteral("refused"),
        m_address,
        QStringLiteral("refused uid %1 pid %2: not a device of the user with this credential")
            .arg(m_request.uid)
            .arg(m_request.pid));
    reject(QStringLiteral("refused device"));
}

void SyncServer::Pass::giveWayForMemory()
{
    breakOff(QStringLiteral("closed for a smaller request: the requests held hold the memory budget"));
}

void SyncServer::Pass::serve()
{
    // A device's passes are served one after the other: a pass that comes
    // while the device's last reply is not yet acknowledged here (the
    // acknowledgement may still be on its way on the other connection)
    // would be given again what that reply carried.
    if (m_server->awaitsAcknowledgement(m_request.uid, m_request.pid)) {
        // One pass of a device waits at most, and not for ever.
        if (m_server->waitsFor(m_request.uid, m_request.pid, this)) {
            breakOff(QStringLiteral("another pass of the device waits already"));
            return;
        }
        m_waiting = true;
        m_timer->start(timings().waitForDevice);
        return;
    }
    // The same across the processes that share a PostgreSQL store: while
    // another process has the device's last pass open, this one asks
    // again shortly, the event loop going on meanwhile, for as long as
    // that pass may wait for its acknowledgement.
    // (An SQLite file, which one process serves, always holds.)
    if (!m_holding && !m_server->m_store->asksForDevices())
        m_holding = true;
    if (!m_holding) {
        // Asked on a connection of its own, which keeps the devices' locks
        // of this process: this thread waits for no database.
        m_inFlight = true;
        m_server->m_deviceLocks.post([this](SyncStore *locks) {
            if (!locks->holdDevice(m_request.uid, m_request.pid, &m_holding, &m_holdError))
                m_holding = false;
            report(&Pass::onHoldAnswered);
        });
        return;
    }
    m_now = QDateTime::currentMSecsSinceEpoch();
    m_state = State::Serving;
    // Served from now on: it does not give way to a new connection.
    m_server->m_server->requestTaken(m_socket);
    // Tests look at the store between the commit and the reply, on this
    // thread. Where every worker writes, the reply is read on the
    // connection that stored.
    const bool hooked = m_server->m_storedHook || m_server->m_pointHook;
    const bool sameWorker = m_server->m_store->writesSideBySide();
    if (m_listsRead) {
        // Read with the envelope, on a worker.
        if (!m_failure.isEmpty()) {
            reject(m_failure);
            return;
        }
        post(
            [this](SyncStore *store) {
                storeOn(store);
            },
            stored(hooked, sameWorker));
    } else if (m_server->m_workers.writerApart() && PassRequest::hasLists(m_object)) {
        // A reader reads the request's lists and makes its links'
        // bodies: the writer, whom every pass's writes wait for, only
        // stores them. (A request without lists goes to the writer at
        // once.)
        post([this, hooked](SyncStore *) {
            if (!readLists()) {
                report(&Pass::onFailed);
                return;
            }
            m_request.makeLinkBodies();
            m_server->m_workers.post(
                [this](SyncStore *store) {
                    storeOn(store);
                },
                stored(hooked, false));
        });
    } else {
        // A poll notes no more than its device's pass: a small write.
        post(
            [this](SyncStore *store) {
                if (readLists())
                    storeOn(store);
            },
            stored(hooked, sameWorker),
            PassRequest::hasLists(m_object) ? StoreWorkers::Size::Large : StoreWorkers::Size::Small);
    }
}

StoreWorkers::Done SyncServer::Pass::stored(bool hooked, bool sameWorker)
{
    return [this, hooked, sameWorker](SyncStore *store, bool committed, const QString &error) {
        noteCommit(committed, error, QStringLiteral("storing failed: "));
        if (!m_failure.isEmpty()) {
            report(&Pass::onFailed);
        } else if (hooked) {
            report(&Pass::onStored);
        } else if (sameWorker) {
            deliverOn(store);
            report(&Pass::onDelivered);
        } else {
            m_server->m_workers.post([this](SyncStore *reader) {
                deliverOn(reader);
                report(&Pass::onDelivered);
            });
        }
    };
}

bool SyncServer::Pass::readLists()
{
    const bool read = m_request.readLists(m_object, &m_failure);
    m_unreadable = !read;
    m_object = QJsonObject();
    m_itemsIn = m_request.itemCount();
    return read;
}

void SyncServer::Pass::storeOn(SyncStore *store)
{
    QString error;
    if (!store->store(m_request, m_now, m_server->m_options.quota, &m_reply.channelIds, &m_reply.full, &error))
        m_failure = QStringLiteral("storing failed: ") + error;
}

void SyncServer::Pass::deliverOn(SyncStore *store)
{
    // The items go on a worker, not on the serving thread, whose heap
    // would grow and shrink on every pass.
    // (Its ids, which the serving thread reads, stay as they are.)
    {
        const PassRequest items = std::move(m_request);
    }
    QString error;
    if (!store->deliver(
            m_request.uid, m_request.pid, m_now, m_server->m_options.rules, &m_reply, &m_delivery, &error)) {
        m_failure = QStringLiteral("reading the reply failed: ") + error;
        return;
    }
    m_itemsOut = m_reply.itemCount();
    m_frame = FramedMessage::encode(m_reply.text());
    m_reply = PassReply();
}

void SyncServer::Pass::onFailed()
{
    // A request that does not read is refused; a store that failed may
    // take it at the device's next pass.
    if (m_unreadable)
        reject(m_failure);
    else
        breakOff(m_failure);
}

void SyncServer::Pass::onStored()
{
    // The reply promises that the items are kept: it goes out only after
    // they are committed.
    if (m_server->m_storedHook)
        m_server->m_storedHook();
    if (m_server->m_pointHook)
        m_server->m_pointHook(PassPoint::Stored);
    post([this](SyncStore *store) {
        deliverOn(store);
        report(&Pass::onDelivered);
    });
}

void SyncServer::Pass::onDelivered()
{
    // The request's items are stored and gone.
    m_server->m_budget.release(this);
    if (!m_failure.isEmpty()) {
        breakOff(m_failure);
        return;
    }
    m_state = State::AwaitingAcknowledgement;
    m_socket->write(m_frame);
    // Its first bytes are the system's now: a stop that ends the
    // connection before the next turn of the event loop leaves the
    // client a reply begun, never a close that reads as a refusal.
    m_socket->flush();
    m_frame.clear();
    if (m_server->m_pointHook) {
        // Out of the process's hands first, so that the reply arrives
        // whatever the hook does.
        while (m_socket->bytesToWrite() > 0 && m_socket->waitForBytesWritten(1000)) { }
        m_server->m_pointHook(PassPoint::Replied);
    }
    m_socket->disconnect(this);
    m_server->m_server->awaitAnswer(m_socket,
        acknowledgementLimit,
        timings().acknowledgementWait,
        this,
        [this](int outcome, const QByteArray &answer) {
            onAnswer(outcome, answer);
        });
    m_socket = nullptr;
}

void SyncServer::Pass::onAnswer(int outcome, const QByteArray &answer)
{
    if (m_state != State::AwaitingAcknowledgement)
        return; // the pass was dropped meanwhile
    switch (outcome) {
    case EndingConnection::Answered:
        acknowledge(answer);
        return;
    case EndingConnection::AnswerTooLong:
        logPass(QStringLiteral("not acknowledged (frame too long)"));
        break;
    case EndingConnection::ClosedFirst:
        logPass(QStringLiteral("not acknowledged (closed)"));
        break;
    default:
        logPass(QStringLiteral("not acknowledged (no acknowledgement within %1 s)")
                    .arg(seconds(timings().acknowledgementWait)));
        break;
    }
    end();
}

void SyncServer::Pass::acknowledge(const QByteArray &answer)
{
    if (answer != acknowledgement) {
        logPass(QStringLiteral("not acknowledged (no acknowledgement)"));
        end();
        return;
    }
    m_state = State::Acknowledging;
    m_timer->stop();
    const QString failed = QStringLiteral("storing the acknowledgement failed: ");
    post(
        [this, failed](SyncStore *store) {
            QString error;
            if (!store->acknowledge(m_delivery, QDateTime::currentMSecsSinceEpoch(), &error))
                m_failure = failed + error;
        },
        [this, failed](SyncStore *, bool committed, const QString &error) {
            noteCommit(committed, error, failed);
            report(&Pass::onAcknowledged);
        },
        StoreWorkers::Size::Small);
}

void SyncServer::Pass::onAcknowledged()
{
    if (!m_failure.isEmpty()) {
        logPass(QStringLiteral("not acknowledged (%1)").arg(m_failure));
        m_state = State::AwaitingAcknowledgement; // what it carried comes again
        end();
        return;
    }
    logPass(QStringLiteral("acknowledged"));
    if (m_server->m_pointHook)
        m_server->m_pointHook(PassPoint::Acknowledged);
    letGoOfDevice();
    m_server->resumeWaiting(m_request.uid, m_request.pid);
    end();
}

void SyncServer::Pass::onHoldAnswered()
{
    if (!m_holdError.isEmpty()) {
        breakOff(QStringLiteral("storing failed: ") + m_holdError);
        return;
    }
    if (!m_holding) {
        if (!m_holdWait.isValid())
            m_holdWait.start();
        if (m_holdWait.elapsed() > timings().acknowledgementWait) {
            breakOff(QStringLiteral("the device's last pass did not end elsewhere"));
            return;
        }
        QTimer::singleShot(holdRetryMs, this, [this] {
            if (m_state == State::Checking)
                serve();
        });
        return;
    }
    serve();
}

void SyncServer::Pass::letGoOfDevice()
{
    // After any hold this process asked for the device before: the
    // device locks' connection takes its jobs in turn.
    if (m_holding && m_server->m_store->asksForDevices()) {
        m_server->m_deviceLocks.post([uid = m_request.uid, pid = m_request.pid](SyncStore *locks) {
            locks->releaseDevice(uid, pid);
        });
    }
    m_holding = false;
}

void SyncServer::Pass::logPass(const QString &outcome)
{
    m_server->note(QStringLiteral("pass"),
        QStringLiteral("uid %1 pid %2").arg(m_request.uid).arg(m_request.pid),
        QStringLiteral("pass %1: in %2 (dropped %3), out %4, %5, %6 ms")
            .arg(who())
            .arg(m_itemsIn)
            .arg(m_request.dropped)
            .arg(m_itemsOut)
            .arg(outcome)
            .arg(m_clock.elapsed()));
}

} // namespace kv::platform
