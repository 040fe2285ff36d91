/*
 * Asks an account server whether a device's credential is valid, over a small pool of connections
 * carrying framed JSON, and caches each verdict keyed by user, device and the key's SHA-256.
 * check() answers from the cache or creates an Asked, which send() queues on a connection.
 * onReadyRead() pairs answers with that queue in order, and finish() ends each question once,
 * whether by answer, timeout, lost context or lost connection. A cached yes serves only while the
 * last question about replaced credentials, sent by askReplaced() on a timer, is recent; its
 * answer drops the yes of each replaced key, or every yes.
 */
#include "platform/sync/devicecheck.h"

#include <algorithm>
#include <memory>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include "common/framedmessage.h"
#include "common/jsonreader.h"
#include "common/tlssocket.h"

namespace kv::platform {

namespace {

// The account server's answer is a few bytes.
constexpr quint32 maxAnswerLength = 1024;

} // namespace

// One question in flight, held by its connection's queue and reached by its timer and context
// hooks through weak pointers; done makes finish() act once.
struct DeviceCheck::Asked
{
    int uid = 0;
    int pid = 0;
    QString key;
    QByteArray keyHash;
    bool withContext = false;
    QPointer<QObject> context;
    QMetaObject::Connection contextGone;
    Answer answer;
    QTimer *timer = nullptr;
    bool done = false;
    bool abandoned = false; // its context went first
    bool askedAgain = false;
    // Which credentials were replaced since `since` of `run`, rather than a
    // device's check.
    bool replaced = false;
    QString run;
    qint64 since = 0;
    qint64 askedAt = 0; // before it went out

    // Encoded afresh each time, so a question asked again on another connection is written the
    // same way.
    QByteArray request() const
    {
        if (replaced) {
            QJsonObject since;
            since.insert(QStringLiteral("run"), run);
            since.insert(QStringLiteral("since"), this->since);
            QJsonObject request;
            request.insert(QStringLiteral("replaced"), since);
            return FramedMessage::encode(QJsonDocument(request).toJson(QJsonDocument::Compact));
        }
        QJsonObject ids;
        ids.insert(QStringLiteral("uid"), uid);
        ids.insert(QStringLiteral("pid"), pid);
        ids.insert(QStringLiteral("key"), key);
        QJsonObject request;
        request.insert(QStringLiteral("devcheck"), ids);
        return FramedMessage::encode(QJsonDocument(request).toJson(QJsonDocument::Compact));
    }
};

struct DeviceCheck::Connection
{
    TlsSocket *socket = nullptr;
    QTimer *idle = nullptr;
    FrameReader reader { maxAnswerLength };
    bool ready = false; // connected (and the handshake done): checks go out at once
    bool answered = false; // an answer came over it
    QElapsedTimer lastAnswer;
    // The checks sent or to be sent, in order: the answers come in this order.
    QList<std::shared_ptr<Asked>> waiting;
};

DeviceCheck::DeviceCheck(const QString &host,
    quint16 port,
    const ClientTls &tls,
    const Timings &timings,
    int maxConnections,
    QObject *parent)
    : QObject(parent)
    , m_host(host)
    , m_port(port)
    , m_tls(tls)
    , m_timings(timings)
    , m_replacedTimer(new QTimer(this))
    , m_pruneTimer(new QTimer(this))
    , m_maxConnections(qMax(1, maxConnections))
    , m_openLimit(m_maxConnections)
{
    m_clock.start();
    connect(m_replacedTimer, &QTimer::timeout, this, &DeviceCheck::askReplaced);
    connect(m_pruneTimer, &QTimer::timeout, this, [this] {
        prune(false);
    });
}

DeviceCheck::~DeviceCheck()
{
    // The sockets go with this object.
    qDeleteAll(m_connections);
}

const DeviceCheck::Known *DeviceCheck::knownOf(int uid, int pid, const QByteArray &keyHash) const
{
    const auto known = m_known.constFind(KnownKey(QPair<int, int>(uid, pid), keyHash));
    // A yes serves only while no new login can have replaced the credential
    // unnoticed.
    const bool fresh = m_askedReplacedAt >= 0 && now() - m_askedReplacedAt < m_timings.replacedWithinMs;
    // Refusals serve until their time runs out; a yes also needs the last replaced question to
    // have gone out within replacedWithinMs, or the account server is asked again.
    if (known != m_known.cend() && known->until > now() && (!known->allowed || fresh))
        return &*known;
    return nullptr;
}

bool DeviceCheck::knows(int uid, int pid, const QString &key, bool *allowed) const
{
    const Known *known = knownOf(uid, pid, QCryptographicHash::hash(key.toLatin1(), QCryptographicHash::Sha256));
    if (known)
        *allowed = known->allowed;
    return known != nullptr;
}

void DeviceCheck::check(int uid, int pid, const QString &key, QObject *context, Answer answer)
{
    const QByteArray keyHash = QCryptographicHash::hash(key.toLatin1(), QCryptographicHash::Sha256);
    // A hit answers before check() returns, within the caller's own call.
    if (const Known *known = knownOf(uid, pid, keyHash)) {
        answer(known->allowed, QString());
        return;
    }

    auto asked = std::make_shared<Asked>();
    asked->askedAt = now();
    asked->uid = uid;
    asked->pid = pid;
    asked->key = key;
    asked->keyHash = keyHash;
    asked->withContext = context != nullptr;
    asked->context = context;
    asked->answer = std::move(answer);
    asked->timer = new QTimer(this);
    asked->timer->setSingleShot(true);
    // Weak, so these hooks do not keep the question alive; once it is done, finish() ignores them.
    const std::weak_ptr<Asked> weak = asked;
    connect(asked->timer, &QTimer::timeout, this, [this, weak] {
        const std::shared_ptr<Asked> late = weak.lock();
        if (!late)
            return;
        // Finished first, so the lose() below skips it rather than asking it again.
        finish(late, -1, QStringLiteral("the account server did not answer in time"));
        // A connection that answered nothing for as long is stuck.
        for (Connection *connection : qAsConst(m_connections)) {
            if (connection->waiting.contains(late)) {
                if (!connection->lastAnswer.isValid() || connection->lastAnswer.hasExpired(m_timings.waitMs))
                    lose(connection, QStringLiteral("the account server did not answer in time"));
                break;
            }
        }
    });
    if (context) {
        // The context going ends the question without a word: abandoned keeps finish() from
        // calling the answer.
        asked->contextGone = connect(context, &QObject::destroyed, this, [this, weak] {
            if (const std::shared_ptr<Asked> gone = weak.lock()) {
                gone->abandoned = true;
                finish(gone, -1, QString());
            }
        });
    }
    asked->timer->start(m_timings.waitMs);
    send(asked);
}

void DeviceCheck::send(const std::shared_ptr<Asked> &asked, bool mayOpen)
{
    Connection *chosen = nullptr;
    for (Connection *connection : qAsConst(m_connections)) {
        // Ties keep the earlier connection, the one opened longest ago.
        if (!chosen || connection->waiting.size() < chosen->waiting.size())
            chosen = connection;
    }
    // Asked again after a connection the account server refused: on the
    // connection open longest.
    if (!mayOpen && !m_connections.isEmpty())
        chosen = m_connections.first();
    // Opens a connection when none is open, or when the least busy one already has questions
    // waiting and the limit allows more. Example: limit 3, two open with one waiting each: a third
    // opens.
    if (!chosen || (mayOpen && !chosen->waiting.isEmpty() && m_connections.size() < m_openLimit)) {
        QString error;
        Connection *opened = open(&error);
        if (!opened) {
            // Deferred so the failure reaches the caller after check() returns, never inside it.
            QTimer::singleShot(0, this, [this, asked, error] {
                finish(asked, -1, QStringLiteral("the account server could not be asked: ") + error);
            });
            return;
        }
        chosen = opened;
    }
    chosen->idle->stop();
    chosen->waiting.append(asked);
    // Before the handshake the question just waits; the ready handler writes the whole queue.
    if (chosen->ready)
        chosen->socket->write(asked->request());
}

DeviceCheck::Connection *DeviceCheck::open(QString *error)
{
    // Whether m_tls is used for this host decides between encrypted and plain connecting, and
    // which signal marks the connection ready.
    const bool secure = m_tls.isUsedFor(m_host);
    auto *socket = new TlsSocket(this);
    if (secure && !m_tls.prepare(socket, error)) {
        delete socket;
        return nullptr;
    }
    // From this server's own address, unless the account server's is of the
    // other family.
    const QHostAddress literal(m_host);
    // A host name gives a null literal, so binding is tried; an unset or any-address local address
    // leaves the choice to the system.
    if (!m_localAddress.isNull() && m_localAddress != QHostAddress::Any && m_localAddress != QHostAddress::AnyIPv4
        && m_localAddress != QHostAddress::AnyIPv6
        && (literal.isNull() || literal.protocol() == m_localAddress.protocol()) && !socket->bind(m_localAddress)) {
        *error = QStringLiteral("cannot connect from %1: %2").arg(m_localAddress.toString(), socket->errorString());
        delete socket;
        return nullptr;
    }
    auto *connection = new Connection;
    connection->socket = socket;
    // Parented to the socket, so it goes when the socket is deleted.
    connection->idle = new QTimer(socket);
    connection->idle->setSingleShot(true);
    m_connections.append(connection);
    connect(connection->idle, &QTimer::timeout, this, [this, connection] {
        if (connection->waiting.isEmpty())
            lose(connection, QString());
    });
    const auto ready = [connection] {
        connection->ready = true;
        // Those that ended meanwhile (in time or by their context) need no answer.
        connection->waiting.erase(std::remove_if(connection->waiting.begin(),
                                      connection->waiting.end(),
                                      [](const std::shared_ptr<Asked> &asked) {
                                          return asked->done;
                                      }),
            connection->waiting.end());
        QByteArray requests;
        for (const std::shared_ptr<Asked> &asked : qAsConst(connection->waiting))
            requests += asked->request();
        // The queued questions go out in one write, in queue order, which is the order their
        // answers must come in.
        connection->socket->write(requests);
    };
    connect(socket, secure ? &TlsSocket::encrypted : &TlsSocket::connected, this, ready);
    connect(socket, &TlsSocket::readyRead, this, [this, connection] {
        onReadyRead(connection);
    });
    // lose() disconnects the socket's signals from this object, so a disconnected after an error
    // no longer arrives.
    connect(socket, &TlsSocket::errorOccurred, this, [this, connection] {
        lose(connection, QStringLiteral("the account server could not be asked: ") + connection->socket->errorString());
    });
    connect(socket, &TlsSocket::disconnected, this, [this, connection] {
        lose(connection, QStringLiteral("the account server closed the connection"));
    });
    if (secure)
        socket->connectToHostEncrypted(m_host, m_port);
    else
        socket->connectToHost(m_host, m_port);
    return connection;
}

void DeviceCheck::onReadyRead(Connection *connection)
{
    // Looked for each time: an answer may have ended the connection.
    while (m_connections.contains(connection)) {
        const FrameReader::Status status = connection->reader.readFrom(connection->socket);
        // An oversize answer fails only the first question, whose answer it was; lose() asks the
        // rest again or fails them.
        if (status == FrameReader::TooLong) {
            if (!connection->waiting.isEmpty())
                finish(connection->waiting.takeFirst(), -1, QStringLiteral("the account server's answer was too long"));
            lose(connection, QStringLiteral("the account server's answer was too long"));
            return;
        }
        if (status != FrameReader::Complete)
            return;
        if (connection->waiting.isEmpty()) {
            lose(connection, QStringLiteral("the account server answered what was not asked"));
            return;
        }
        connection->answered = true;
        connection->lastAnswer.start();
        // Taken even if that question already ended by timeout, so that later answers stay paired
        // with their questions.
        const std::shared_ptr<Asked> asked = connection->waiting.takeFirst();
        const QJsonObject object = kv::readJson(connection->reader.takeMessage()).object();
        const QJsonValue dev = object.value(QStringLiteral("dev"));
        // dev 1 is a yes, 0 a refusal; anything else, a missing dev included, is -1.
        int verdict = dev == QJsonValue(1) ? 1 : dev == QJsonValue(0) ? 0 : -1;
        // A replaced answer needs only its run to be a string here; dropReplaced() checks the
        // rest.
        if (asked->replaced)
            verdict = object.value(QStringLiteral("run")).isString() ? 1 : -1;
        // With nothing waiting, the idle timer closes the connection after idleCloseMs unless
        // send() stops it first.
        if (connection->waiting.isEmpty())
            connection->idle->start(m_timings.idleCloseMs);
        finish(asked,
            verdict,
            verdict < 0 ? QStringLiteral("the account server's answer could not be read") : QString(),
            object);
    }
}

void DeviceCheck::lose(Connection *connection, const QString &why)
{
    if (!m_connections.removeOne(connection))
        return;
    // Cut off first, so closing the socket does not call back into lose() or onReadyRead().
    connection->socket->disconnect(this);
    // Closed for being idle, the connection ends with a TLS close: the next
    // one resumes its session rather than making a new one.
    if (why.isEmpty())
        connection->socket->close();
    else
        connection->socket->abort();
    connection->socket->deleteLater();
    const QList<std::shared_ptr<Asked>> waiting = connection->waiting;
    // Whether it ever answered decides both the open limit and whether its questions are asked
    // again. Example: at most 4, a connection closed before any answer while three others stay
    // open: the limit drops to 3; when the last one goes, the full limit returns.
    const bool answered = connection->answered;
    delete connection;
    // Closed before it answered while others are open: the account server
    // takes no more connections of ours than those.
    if (m_connections.isEmpty())
        m_openLimit = m_maxConnections;
    else if (!answered)
        m_openLimit = qMax(1, int(m_connections.size()));
    for (const std::shared_ptr<Asked> &asked : waiting) {
        if (asked->done)
            continue;
        // It may have met the account server's close of an idle connection,
        // or its limit of connections per address while others of ours are open.
        if (!asked->askedAgain && (answered || !m_connections.isEmpty())) {
            // Asked only once again: on any connection if the lost one had answered, else on the
            // oldest one still open.
            asked->askedAgain = true;
            send(asked, answered);
        } else {
            finish(asked, -1, why);
        }
    }
}

void DeviceCheck::finish(
    const std::shared_ptr<Asked> &asked, int verdict, const QString &why, const QJsonObject &answer)
{
    if (asked->done)
        return;
    // The first ending wins; any later timer, context, answer or loss is ignored.
    asked->done = true;
    asked->timer->stop();
    asked->timer->deleteLater();
    disconnect(asked->contextGone);
    if (asked->replaced) {
        // Clears the flag so askReplaced() can send the next; a failed answer drops nothing, and
        // every yes goes stale once replacedWithinMs passes.
        m_askingReplaced = false;
        if (verdict > 0)
            dropReplaced(*asked, answer);
        return;
    }
    if (verdict >= 0)
        remember(*asked, verdict == 1, answer);
    // Moved out and cleared so its captures are released even while the Asked stays in a
    // connection's queue.
    const Answer told = std::move(asked->answer);
    asked->answer = nullptr;
    if (!asked->abandoned && (!asked->withContext || asked->context))
        told(verdict == 1, why);
}

void DeviceCheck::remember(const Asked &asked, bool allowed, const QJsonObject &answer)
{
    const int keptMs = allowed ? m_timings.allowedCacheMs : m_timings.refusedCacheMs;
    // A time of 0 or less caches nothing of that kind.
    if (keptMs <= 0)
        return;
    if (allowed) {
        // A yes holds as of the account server's count of replaced
        // credentials: kept only where the next question about them takes
        // it in.
        const QString run = answer.value(QStringLiteral("run")).toString();
        const qint64 at = qint64(answer.value(QStringLiteral("at")).toDouble(-1));
        // A yes whose answer lacks run or at is passed on once and not kept.
        if (run.isEmpty() || at < 0)
            return;
        if (run != m_run) {
            // The account server started again: what it said before is void.
            forgetAllowed();
            m_run = run;
            m_at = at;
            // Freshness counts from when this check went out, since its answer gives the new run's
            // count.
            m_askedReplacedAt = asked.askedAt;
        } else if (at < m_at) {
            return; // a replacement since may have been told already
        }
        if (!m_replacedTimer->isActive())
            m_replacedTimer->start(m_timings.replacedCheckMs);
    }
    const KnownKey key(QPair<int, int>(asked.uid, asked.pid), asked.keyHash);
    // Full and the key is new: prune() clears expired verdicts and then brings the map below three
    // quarters of maxKnown.
    if (m_known.size() >= m_timings.maxKnown && !m_known.contains(key))
        prune(true);
    m_known.insert(key, { asked.keyHash, allowed, now() + keptMs });
    if (!m_pruneTimer->isActive()) {
        // Verdicts past their time go within the shorter of their times, or
        // a minute.
        const int shorter = m_timings.refusedCacheMs > 0 && m_timings.allowedCacheMs > 0
            ? qMin(m_timings.refusedCacheMs, m_timings.allowedCacheMs)
            : qMax(m_timings.refusedCacheMs, m_timings.allowedCacheMs);
        // Example: refusals kept 30 s and yes 300 s give 30 s; with only one of them above 0, that
        // one is used; the result is bounded to between 100 ms and 60 s.
        m_pruneTimer->start(qBound(100, shorter, 60000));
    }
}

void DeviceCheck::askReplaced()
{
    bool anyAllowed = false;
    for (auto it = m_known.cbegin(); it != m_known.cend() && !anyAllowed; ++it)
        anyAllowed = it->allowed;
    // With no yes cached there is nothing to keep fresh; remember() starts the timer again with
    // the next yes.
    if (!anyAllowed) {
        m_replacedTimer->stop();
        return;
    }
    // Only one replaced question at a time; finish() clears the flag.
    if (m_askingReplaced)
        return;
    m_askingReplaced = true;
    auto asked = std::make_shared<Asked>();
    asked->replaced = true;
    asked->run = m_run;
    asked->since = m_at;
    asked->askedAt = now();
    // A no-op, as finish() never calls the answer of a replaced question.
    asked->answer = [](bool, const QString &) {};
    asked->timer = new QTimer(this);
    asked->timer->setSingleShot(true);
    const std::weak_ptr<Asked> weak = asked;
    connect(asked->timer, &QTimer::timeout, this, [this, weak] {
        if (const std::shared_ptr<Asked> late = weak.lock())
            finish(late, -1, QString());
    });
    asked->timer->start(m_timings.waitMs);
    send(asked);
}

void DeviceCheck::dropReplaced(const Asked &asked, const QJsonObject &answer)
{
    const QString run = answer.value(QStringLiteral("run")).toString();
    const qint64 at = qint64(answer.value(QStringLiteral("at")).toDouble(-1));
    // A reply without a count changes nothing, not even freshness.
    if (at < 0)
        return;
    // Every yes goes when the server names another run, when m_run changed while this question was
    // out, or when the server says to drop all.
    if (run != m_run || asked.run != m_run || answer.value(QStringLiteral("all")).toBool()) {
        forgetAllowed();
    } else {
        QSet<QByteArray> replaced;
        // Keys come as hex of the SHA-256, the same hash that check() keeps.
        for (const QJsonValue &key : answer.value(QStringLiteral("keys")).toArray())
            replaced.insert(QByteArray::fromHex(key.toString().toLatin1()));
        for (auto it = m_known.begin(); !replaced.isEmpty() && it != m_known.end();) {
            // Matched by hash alone, across all users and devices; refusals are kept.
            if (it->allowed && replaced.contains(it->keyHash))
                it = m_known.erase(it);
            else
                ++it;
        }
    }
    m_at = run == m_run ? qMax(m_at, at) : at;
    m_run = run;
    // Counted from when the question went out, so freshness never covers time after its answer
    // could have known.
    m_askedReplacedAt = qMax(m_askedReplacedAt, asked.askedAt);
}

void DeviceCheck::forgetAllowed()
{
    for (auto it = m_known.begin(); it != m_known.end();) {
        if (it->allowed)
            it = m_known.erase(it);
        else
            ++it;
    }
}

void DeviceCheck::prune(bool room)
{
    const qint64 at = now();
    for (auto it = m_known.begin(); it != m_known.end();) {
        if (it->until <= at)
            it = m_known.erase(it);
        else
            ++it;
    }
    // Full of live verdicts (a flood of forged devices): the refusals go
    // first, then whatever comes first; a verdict dropped is asked again.
    for (int pass = 0; room && pass < 2 && m_known.size() >= m_timings.maxKnown * 3 / 4; ++pass) {
        // Example: maxKnown 1000: erasing stops once 749 remain; pass 0 takes only refusals, pass
        // 1 takes anything, in hash order.
        for (auto it = m_known.begin(); it != m_known.end() && m_known.size() >= m_timings.maxKnown * 3 / 4;) {
            if (pass == 1 || !it->allowed)
                it = m_known.erase(it);
            else
                ++it;
        }
    }
    // Stopped when empty; remember() starts it again with the next verdict.
    if (m_known.isEmpty())
        m_pruneTimer->stop();
}

} // namespace kv::platform
