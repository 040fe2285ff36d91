// The server: its connections, the order of each device's passes, the device
// checks' credentials and addresses it remembers, and its log. One connection's
// pass is in syncserverpass.cpp.
#include "platform/sync/syncserver.h"

#include <algorithm>
#include <vector>

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTimer>

#include "common/endpoint.h"
#include "common/logwriter.h"
#include "platform/sync/devicecheck.h"
#include "platform/sync/passkinds.h"
#include "platform/sync/syncserverpass.h"

namespace kv::platform {

namespace {

// The clients whose lines of one kind reach the log an interval, at most:
// a household's devices each have theirs.
constexpr int clientsLoggedPerKind = 100;

// Processes that share a PostgreSQL store each have their own device-check
// cache. A yes kept in one would go on admitting a device the account server
// has since dropped, while the next process refuses it: so no yes is kept,
// and a no for a few seconds at most.
constexpr int sharedRefusedCacheMs = 5000;

DeviceCheck::Timings deviceCheckTimings(const SyncStore *store, const SyncServerTimings &timings)
{
    DeviceCheck::Timings check { timings.accountWait,
        timings.allowedDeviceCache,
        timings.refusedDeviceCache,
        timings.replacedCheck,
        timings.replacedWithin,
        timings.deviceVerdicts,
        timings.accountIdle };
    if (store->sharedByProcesses()) {
        check.allowedCacheMs = 0;
        check.refusedCacheMs = qMin(check.refusedCacheMs, sharedRefusedCacheMs);
    }
    return check;
}

} // namespace

using detail::seconds;

SyncServer::SyncServer(SyncStore *store, const Options &options, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_options(options)
    , m_workers(store, options.storeWorkers)
    , m_deviceLocks(store, 1)
    , m_server(new ServerListener(this))
    , m_budget(options.listener.frameBudget)
    , m_deviceCheck(new DeviceCheck(options.accountsHost,
          options.accountsPort,
          options.accountsTls,
          deviceCheckTimings(store, options.timings),
          options.accountsConnections,
          this))
    , m_pruneTimer(new QTimer(this))
    , m_gate(options.timings.budgets)
    , m_logThrottle(options.timings.logInterval, clientsLoggedPerKind)
    , m_logTimer(new QTimer(this))
{
    m_clock.start();
    m_deviceCheck->setLocalAddress(options.listener.address);
    connect(m_server, &QTcpServer::newConnection, this, &SyncServer::onNewConnection);
    connect(m_server,
        &ServerListener::refused,
        this,
        [this](const QString &peer, const QString &reason, const QString &client) {
            note(QStringLiteral("connection refused"),
                client.isEmpty() ? peer : client,
                QStringLiteral("peer %1: closed without a reply: %2").arg(peer, reason));
        });
    m_server->setQueuedGivingWay([this](QTcpSocket *socket) {
        giveWay(socket);
    });
    m_server->setAdmission([this](const QHostAddress &, const QString &address, const QString &network) {
        return admitConnection(address, network);
    });
    // What was held back of the lines of an interval that is over.
    connect(m_logTimer, &QTimer::timeout, this, [this] {
        for (const LogThrottle::Summary &held : m_logThrottle.due(now()))
            log(held.line(m_options.timings.logInterval));
        m_gate.prune(now());
    });
    // A minute's summaries come a minute apart: at most once a second,
    // however short a test makes the interval.
    m_logTimer->start(qMax(1000, m_options.timings.logInterval));
    connect(m_pruneTimer, &QTimer::timeout, this, &SyncServer::prune);
}

SyncServer::~SyncServer()
{
    stop();
}

bool SyncServer::start(QString *error)
{
    prune();
    if (!m_workers.start(error))
        return false;
    if (m_store->asksForDevices() && !m_deviceLocks.start(error))
        return false;
    // Every device of a busy machine may connect at once. Besides its
    // connections the server keeps open the store's connections (with
    // SQLite the database file, its write-ahead log and its shared memory
    // file each) and those to the account server.
    ListenerOptions listener = m_options.listener;
    listener.reservedFiles += 3 * (m_options.storeWorkers + 2) + m_options.accountsConnections;
    if (!m_server->start(listener, ServerListener::connectionQueue, error))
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

int SyncServer::connectionBound() const
{
    return m_server->connectionBound();
}

int SyncServer::stop()
{
    m_pruneTimer->stop();
    // No statement of a pass runs past here.
    m_workers.stop();
    // The devices this process held are let go with its connection.
    m_deviceLocks.stop();
    int brokenOff = 0;
    const auto dropAll = [this, &brokenOff] {
        const QSet<Pass *> passes = m_passes;
        for (Pass *pass : passes)
            brokenOff += pass->drop() ? 1 : 0;
    };
    dropAll();
    // Then every connection whose client may have sent its request: a
    // close without a reply would read as a refusal.
    if (m_server->isListening()) {
        m_server->endHandshakes();
        onNewConnection();
        dropAll();
    }
    m_server->close();
    return brokenOff;
}

void SyncServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection())
        m_passes.insert(new Pass(this, socket));
}

bool SyncServer::awaitsAcknowledgement(int uid, int pid) const
{
    const QPair<int, int> device(uid, pid);
    for (auto it = m_passesOfDevice.constFind(device); it != m_passesOfDevice.cend() && it.key() == device; ++it) {
        if (it.value()->awaitsAcknowledgement(uid, pid))
            return true;
    }
    return false;
}

void SyncServer::resumeWaiting(int uid, int pid)
{
    const QList<Pass *> passes = m_passesOfDevice.values(qMakePair(uid, pid));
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

void SyncServer::note(const QString &kind, const QString &client, const QString &line)
{
    if (m_logThrottle.take(kind, client, now()))
        LogWriter::instance()->write(QStringLiteral("syncserver"), line, QStringLiteral("syncserver.log"));
    emit logged(line);
}

void SyncServer::giveWay(QTcpSocket *socket)
{
    auto *pass = dynamic_cast<Pass *>(socket->parent());
    if (pass && m_passes.contains(pass))
        pass->giveWay();
    else
        socket->abort();
}

bool SyncServer::waitsFor(int uid, int pid, const Pass *except) const
{
    const QPair<int, int> device(uid, pid);
    for (auto it = m_passesOfDevice.constFind(device); it != m_passesOfDevice.cend() && it.key() == device; ++it) {
        if (it.value() != except && it.value()->waitsFor(uid, pid))
            return true;
    }
    return false;
}

namespace {

QByteArray provedKey(int uid, int pid, const QString &key)
{
    return QByteArray::number(uid) + ':' + QByteArray::number(pid) + ':'
        + QCryptographicHash::hash(key.toLatin1(), QCryptographicHash::Sha256);
}

} // namespace

bool SyncServer::provedBefore(int uid, int pid, const QString &key) const
{
    return m_proved.contains(provedKey(uid, pid, key));
}

namespace {

// Keeps the key with its time, at most `most` keys: beyond, the quarter
// quiet longest make room. Only what devices the account server vouched
// for did comes here: nobody else can push them out.
template<typename Key> void keepRecent(QHash<Key, qint64> &kept, const Key &key, qint64 now, int most)
{
    if (!kept.contains(key) && kept.size() >= most) {
        std::vector<std::pair<qint64, Key>> oldest;
        oldest.reserve(size_t(kept.size()));
        for (auto it = kept.cbegin(); it != kept.cend(); ++it)
            oldest.emplace_back(it.value(), it.key());
        std::sort(oldest.begin(), oldest.end());
        for (size_t i = 0; i < oldest.size() / 4; ++i)
            kept.remove(oldest.at(i).second);
    }
    kept.insert(key, now);
}

} // namespace

void SyncServer::proved(int uid, int pid, const QString &key, const QString &address)
{
    keepRecent(m_proved, provedKey(uid, pid, key), now(), mostProved);
    keepRecent(m_provedAddresses, address, now(), mostProved);
}

QString SyncServer::admitConnection(const QString &address, const QString &network)
{
    RequestSource source;
    source.address = address;
    source.network = network;
    source.known = m_provedAddresses.contains(address);
    const RequestGate::Verdict verdict = m_gate.charge(int(PassBudget::Connection), source, now());
    if (verdict.admitted)
        return QString();
    return QStringLiteral("held back: too many connections for its %1 lately, for %2 s")
        .arg(RequestGate::scopeName(verdict.scope), seconds(int(verdict.retryMs)));
}

void SyncServer::log(const QString &line)
{
    LogWriter::instance()->write(QStringLiteral("syncserver"), line, QStringLiteral("syncserver.log"));
    emit logged(line);
}

} // namespace kv::platform
