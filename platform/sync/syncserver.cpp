#include "platform/sync/syncserver.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>

#include "common/framedmessage.h"
#include "common/logwriter.h"
#include "platform/sync/devicecheck.h"
#include "platform/sync/passrequest.h"

namespace kv::platform {

namespace {

const QByteArray acknowledgement = QByteArrayLiteral("{\"ok\":null}");
const int connectionQueue = 1024; // connections waiting to be accepted

// Processes that share a PostgreSQL store each have their own device-check
// cache. A yes kept in one would go on admitting a device the account server
// has since dropped, while the next process refuses it: so no yes is kept,
// and a no for a few seconds at most.
constexpr int sharedRefusedCacheMs = 5000;
// How often a pass asks again for its device while another process has it.
constexpr int holdRetryMs = 20;
// What a connection's socket takes in before its request reader has room
// for it: the request is held (and counted) there, not in the socket.
constexpr qint64 socketReadBuffer = 256 * 1024;

DeviceCheck::Timings deviceCheckTimings(const SyncStore *store, const SyncServerTimings &timings)
{
    DeviceCheck::Timings check { timings.accountWait, timings.allowedDeviceCache, timings.refusedDeviceCache };
    if (store->backend() == SyncStore::Backend::PostgreSQL) {
        check.allowedCacheMs = 0;
        check.refusedCacheMs = qMin(check.refusedCacheMs, sharedRefusedCacheMs);
    }
    return check;
}

QString seconds(int ms)
{
    return QString::number(ms / 1000.0);
}

} // namespace

// One connection: the request, the device check, the stored items, the reply,
// the acknowledgement and the client's close.
class SyncServer::Pass : public QObject
{
public:
    Pass(SyncServer *server, QTcpSocket *socket)
        : QObject(server)
        , m_server(server)
        , m_socket(socket)
        , m_timer(new QTimer(this))
        , m_peer(socket->peerAddress().toString() + QLatin1Char(':') + QString::number(socket->peerPort()))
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

    // Whether this pass of the device waits for the acknowledgement of its reply.
    bool awaitsAcknowledgement(int uid, int pid) const
    {
        return m_state == State::AwaitingAcknowledgement && m_request.uid == uid && m_request.pid == pid;
    }
    // Serves the pass if it waited for an earlier pass of the device.
    void resumeIfWaiting(int uid, int pid)
    {
        if (m_waiting && m_state == State::Checking && m_request.uid == uid && m_request.pid == pid) {
            m_waiting = false;
            serve();
        }
    }

    // Drops the pass: the connection is closed, nothing more is stored.
    void drop()
    {
        if (m_state == State::AwaitingAcknowledgement)
            logPass(QStringLiteral("not acknowledged (server stopping)"));
        end();
    }

private:
    enum class State
    {
        Reading,
        Checking,
        AwaitingAcknowledgement,
        AwaitingClose,
        Ended,
    };

    const SyncServerTimings &timings() const { return m_server->m_options.timings; }

    QString who() const
    {
        QString text = QStringLiteral("peer ") + m_peer;
        if (m_request.uid > 0)
            text += QStringLiteral(" uid ") + QString::number(m_request.uid);
        if (m_request.pid > 0)
            text += QStringLiteral(" pid ") + QString::number(m_request.pid);
        return text;
    }

    void reject(const QString &reason)
    {
        m_server->log(who() + QStringLiteral(": closed without a reply: ") + reason);
        end();
    }

    void end()
    {
        if (m_state == State::Ended)
            return;
        const bool awaited = m_state == State::AwaitingAcknowledgement;
        m_state = State::Ended;
        m_timer->stop();
        m_socket->disconnect(this);
        m_socket->abort();
        // What it held goes now, not with the object.
        m_reader.reset();
        m_server->m_budget.release(this);
        letGoOfDevice();
        m_server->m_passes.remove(this);
        deleteLater();
        if (awaited)
            m_server->resumeWaiting(m_request.uid, m_request.pid);
        emit m_server->passEnded();
    }

    void onReadyRead()
    {
        if (m_state == State::Reading) {
            m_started = m_started || m_socket->bytesAvailable() > 0;
            const FrameReader::Status status = m_reader.readFrom(m_socket);
            if (status == FrameReader::TooLong) {
                reject(QStringLiteral("frame too long"));
            } else if (status == FrameReader::Complete) {
                m_server->m_budget.release(this);
                m_timer->stop();
                m_state = State::Checking;
                check(m_reader.takeMessage());
            } else if (!m_server->m_budget.hold(this, m_reader.bufferedBytes(), [this] {
                           reject(QStringLiteral("closed for a smaller request: the requests not yet complete hold "
                                                 "the memory budget"));
                       })) {
                reject(QStringLiteral("the requests not yet complete hold the memory budget"));
            }
        } else if (m_state == State::AwaitingAcknowledgement) {
            const FrameReader::Status status = m_answer.readFrom(m_socket);
            if (status == FrameReader::TooLong) {
                logPass(QStringLiteral("not acknowledged (frame too long)"));
                end();
            } else if (status == FrameReader::Complete) {
                acknowledge(m_answer.takeMessage());
            }
        } else if (m_state == State::AwaitingClose) {
            m_socket->readAll(); // nothing more is expected
        }
    }

    void onDisconnected()
    {
        onReadyRead(); // what arrived with the close
        switch (m_state) {
        case State::Reading:
            reject(m_started ? QStringLiteral("frame cut short") : QStringLiteral("closed before a request"));
            break;
        case State::Checking:
            reject(QStringLiteral("closed before the reply"));
            break;
        case State::AwaitingAcknowledgement:
            logPass(QStringLiteral("not acknowledged (closed)"));
            end();
            break;
        case State::AwaitingClose:
        case State::Ended:
            end();
            break;
        }
    }

    void onTimeout()
    {
        switch (m_state) {
        case State::Reading:
            reject(QStringLiteral("no request within %1 s").arg(seconds(timings().requestWait)));
            break;
        case State::AwaitingAcknowledgement:
            logPass(QStringLiteral("not acknowledged (no acknowledgement within %1 s)")
                        .arg(seconds(timings().acknowledgementWait)));
            end();
            break;
        default:
            end();
            break;
        }
    }

    void check(const QByteArray &text)
    {
        QString reason;
        if (!m_request.readEnvelope(text, &m_object, &reason)) {
            reject(reason);
            return;
        }
        if (m_request.key.isEmpty()) {
            m_server->log(QStringLiteral("refused uid %1 pid %2: the request carries no device credential (a device "
                                         "that logged in before credentials were issued must log in again)")
                              .arg(m_request.uid)
                              .arg(m_request.pid));
            reject(QStringLiteral("refused device"));
            return;
        }
        m_server->m_deviceCheck->check(
            m_request.uid, m_request.pid, m_request.key, this, [this](bool allowed, const QString &why) {
                if (m_state != State::Checking)
                    return;
                if (!allowed) {
                    m_server->log(
                        QStringLiteral("refused uid %1 pid %2: %3")
                            .arg(m_request.uid)
                            .arg(m_request.pid)
                            .arg(
                                why.isEmpty() ? QStringLiteral("not a device of the user with this credential") : why));
                    reject(QStringLiteral("refused device"));
                    return;
                }
                serve();
            });
    }

    void serve()
    {
        // A device's passes are served one after the other: a pass that comes
        // while the device's last reply is not yet acknowledged here (the
        // acknowledgement may still be on its way on the other connection)
        // would be given again what that reply carried.
        if (m_server->awaitsAcknowledgement(m_request.uid, m_request.pid)) {
            m_waiting = true;
            return;
        }
        // The same across the processes that share a PostgreSQL store: while
        // another process has the device's last pass open, this one asks
        // again shortly, the event loop going on meanwhile, for as long as
        // that pass may wait for its acknowledgement.
        if (!m_holding) {
            QString error;
            if (!m_server->m_store->holdDevice(m_request.uid, m_request.pid, &m_holding, &error)) {
                reject(QStringLiteral("storing failed: ") + error);
                return;
            }
            if (!m_holding) {
                if (!m_holdWait.isValid())
                    m_holdWait.start();
                if (m_holdWait.elapsed() > timings().acknowledgementWait) {
                    reject(QStringLiteral("the device's last pass did not end elsewhere"));
                    return;
                }
                QTimer::singleShot(holdRetryMs, this, [this] {
                    if (m_state == State::Checking)
                        serve();
                });
                return;
            }
        }
        QString reason;
        if (!m_request.readLists(m_object, &reason)) {
            reject(reason);
            return;
        }
        m_object = QJsonObject();
        SyncStore *store = m_server->m_store;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        PassReply reply;
        QString error;
        if (!store->store(m_request, now, &reply.channelIds, &error)) {
            reject(QStringLiteral("storing failed: ") + error);
            return;
        }
        // The reply promises that the items are kept: it goes out only after
        // they are committed.
        if (m_server->m_storedHook)
            m_server->m_storedHook();
        if (m_server->m_pointHook)
            m_server->m_pointHook(PassPoint::Stored);
        if (!store->deliver(
                m_request.uid, m_request.pid, now, m_server->m_options.rules, &reply, &m_delivery, &error)) {
            reject(QStringLiteral("reading the reply failed: ") + error);
            return;
        }
        m_itemsOut = reply.itemCount();
        m_state = State::AwaitingAcknowledgement;
        m_socket->write(FramedMessage::encode(reply.text()));
        if (m_server->m_pointHook) {
            // Out of the process's hands first, so that the reply arrives
            // whatever the hook does.
            while (m_socket->bytesToWrite() > 0 && m_socket->waitForBytesWritten(1000)) { }
            m_server->m_pointHook(PassPoint::Replied);
        }
        m_timer->start(timings().acknowledgementWait);
    }

    void acknowledge(const QByteArray &answer)
    {
        if (answer != acknowledgement) {
            logPass(QStringLiteral("not acknowledged (no acknowledgement)"));
            end();
            return;
        }
        QString error;
        if (!m_server->m_store->acknowledge(m_delivery, QDateTime::currentMSecsSinceEpoch(), &error)) {
            logPass(QStringLiteral("not acknowledged (storing the acknowledgement failed: %1)").arg(error));
            end();
            return;
        }
        logPass(QStringLiteral("acknowledged"));
        if (m_server->m_pointHook)
            m_server->m_pointHook(PassPoint::Acknowledged);
        m_state = State::AwaitingClose;
        m_timer->start(timings().acknowledgementWait);
        letGoOfDevice();
        m_server->resumeWaiting(m_request.uid, m_request.pid);
        onReadyRead();
    }

    void letGoOfDevice()
    {
        if (m_holding)
            m_server->m_store->releaseDevice(m_request.uid, m_request.pid);
        m_holding = false;
    }

    void logPass(const QString &outcome)
    {
        m_server->log(QStringLiteral("pass %1: in %2 (dropped %3), out %4, %5, %6 ms")
                          .arg(who())
                          .arg(m_request.itemCount())
                          .arg(m_request.dropped)
                          .arg(m_itemsOut)
                          .arg(outcome)
                          .arg(m_clock.elapsed()));
    }

    SyncServer *m_server;
    QTcpSocket *m_socket;
    QTimer *m_timer;
    QString m_peer;
    QElapsedTimer m_clock;
    QElapsedTimer m_holdWait; // since when another process holds the device
    State m_state = State::Reading;
    FrameReader m_reader; // the request
    bool m_started = false; // a byte of it arrived
    FrameReader m_answer { 1024 }; // the acknowledgement
    PassRequest m_request;
    QJsonObject m_object;
    Delivery m_delivery;
    int m_itemsOut = 0;
    bool m_waiting = false; // for the acknowledgement of an earlier pass of the device
    bool m_holding = false; // the store holds the device for this pass
};

SyncServer::SyncServer(SyncStore *store, const Options &options, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_options(options)
    , m_server(new ServerListener(this))
    , m_budget(options.listener.frameBudget)
    , m_deviceCheck(new DeviceCheck(options.accountsHost,
          options.accountsPort,
          options.accountsTls,
          deviceCheckTimings(store, options.timings),
          this))
    , m_pruneTimer(new QTimer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &SyncServer::onNewConnection);
    connect(m_server, &ServerListener::refused, this, [this](const QString &peer, const QString &reason) {
        log(QStringLiteral("peer %1: closed without a reply: %2").arg(peer, reason));
    });
    connect(m_pruneTimer, &QTimer::timeout, this, &SyncServer::prune);
}

SyncServer::~SyncServer()
{
    stop();
}

bool SyncServer::start(QString *error)
{
    prune();
    // Every device of a busy machine may connect at once.
    if (!m_server->start(m_options.listener, connectionQueue, error))
        return false;
    m_pruneTimer->start(m_options.timings.pruneInterval);
    log(QStringLiteral("listening on %1%2")
            .arg(endpointText(m_options.listener.address, serverPort()),
                m_options.listener.usesTls() ? QStringLiteral(" (TLS)") : QString()));
    return true;
}

quint16 SyncServer::serverPort() const
{
    return m_server->serverPort();
}

void SyncServer::stop()
{
    m_pruneTimer->stop();
    m_server->close();
    const QSet<Pass *> passes = m_passes;
    for (Pass *pass : passes)
        pass->drop();
}

void SyncServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection())
        m_passes.insert(new Pass(this, socket));
}

bool SyncServer::awaitsAcknowledgement(int uid, int pid) const
{
    for (const Pass *pass : m_passes) {
        if (pass->awaitsAcknowledgement(uid, pid))
            return true;
    }
    return false;
}

void SyncServer::resumeWaiting(int uid, int pid)
{
    const QSet<Pass *> passes = m_passes;
    for (Pass *pass : passes) {
        // A pass served here may have ended another one.
        if (m_passes.contains(pass))
            pass->resumeIfWaiting(uid, pid);
    }
}

void SyncServer::prune()
{
    QString error;
    if (!m_store->prune(QDateTime::currentMSecsSinceEpoch(), m_options.rules, &error))
        log(QStringLiteral("pruning failed: ") + error);
}

void SyncServer::log(const QString &line)
{
    LogWriter::instance()->write(QStringLiteral("syncserver"), line, QStringLiteral("syncserver.log"));
    emit logged(line);
}

} // namespace kv::platform
