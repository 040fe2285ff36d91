#include "platform/sync/devicecheck.h"

#include <algorithm>
#include <memory>

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>

#include "common/framedmessage.h"
#include "common/jsonreader.h"

namespace kv::platform {

namespace {

// The account server's answer is a few bytes.
constexpr quint32 maxAnswerLength = 1024;

} // namespace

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

    QByteArray request() const
    {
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
    , m_maxConnections(qMax(1, maxConnections))
    , m_openLimit(m_maxConnections)
{ }

DeviceCheck::~DeviceCheck()
{
    // The sockets go with this object.
    qDeleteAll(m_connections);
}

void DeviceCheck::check(int uid, int pid, const QString &key, QObject *context, Answer answer)
{
    const QPair<int, int> device(uid, pid);
    const QByteArray keyHash = QCryptographicHash::hash(key.toLatin1(), QCryptographicHash::Sha256);
    const auto known = m_known.constFind(device);
    if (known != m_known.cend() && known->keyHash == keyHash && known->until > QDateTime::currentMSecsSinceEpoch()) {
        answer(known->allowed, QString());
        return;
    }

    auto asked = std::make_shared<Asked>();
    asked->uid = uid;
    asked->pid = pid;
    asked->key = key;
    asked->keyHash = keyHash;
    asked->withContext = context != nullptr;
    asked->context = context;
    asked->answer = std::move(answer);
    asked->timer = new QTimer(this);
    asked->timer->setSingleShot(true);
    const std::weak_ptr<Asked> weak = asked;
    connect(asked->timer, &QTimer::timeout, this, [this, weak] {
        const std::shared_ptr<Asked> late = weak.lock();
        if (!late)
            return;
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
        if (!chosen || connection->waiting.size() < chosen->waiting.size())
            chosen = connection;
    }
    // Asked again after a connection the account server refused: on the
    // connection open longest.
    if (!mayOpen && !m_connections.isEmpty())
        chosen = m_connections.first();
    if (!chosen || (mayOpen && !chosen->waiting.isEmpty() && m_connections.size() < m_openLimit)) {
        QString error;
        Connection *opened = open(&error);
        if (!opened) {
            QTimer::singleShot(0, this, [this, asked, error] {
                finish(asked, -1, QStringLiteral("the account server could not be asked: ") + error);
            });
            return;
        }
        chosen = opened;
    }
    chosen->idle->stop();
    chosen->waiting.append(asked);
    if (chosen->ready)
        chosen->socket->write(asked->request());
}

DeviceCheck::Connection *DeviceCheck::open(QString *error)
{
    const bool secure = m_tls.isUsedFor(m_host);
    auto *socket = new TlsSocket(this);
    if (secure && !m_tls.prepare(socket, error)) {
        delete socket;
        return nullptr;
    }
    auto *connection = new Connection;
    connection->socket = socket;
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
        connection->socket->write(requests);
    };
    connect(socket, secure ? &TlsSocket::encrypted : &TlsSocket::connected, this, ready);
    connect(socket, &TlsSocket::readyRead, this, [this, connection] {
        onReadyRead(connection);
    });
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
        const std::shared_ptr<Asked> asked = connection->waiting.takeFirst();
        const QJsonObject object = kv::readJson(connection->reader.takeMessage()).object();
        const QJsonValue dev = object.value(QStringLiteral("dev"));
        const int verdict = dev == QJsonValue(1) ? 1 : dev == QJsonValue(0) ? 0 : -1;
        if (connection->waiting.isEmpty())
            connection->idle->start(idleCloseMs);
        finish(
            asked, verdict, verdict < 0 ? QStringLiteral("the account server's answer could not be read") : QString());
    }
}

void DeviceCheck::lose(Connection *connection, const QString &why)
{
    if (!m_connections.removeOne(connection))
        return;
    connection->socket->disconnect(this);
    connection->socket->abort();
    connection->socket->deleteLater();
    const QList<std::shared_ptr<Asked>> waiting = connection->waiting;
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
            asked->askedAgain = true;
            send(asked, answered);
        } else {
            finish(asked, -1, why);
        }
    }
}

void DeviceCheck::finish(const std::shared_ptr<Asked> &asked, int verdict, const QString &why)
{
    if (asked->done)
        return;
    asked->done = true;
    asked->timer->stop();
    asked->timer->deleteLater();
    disconnect(asked->contextGone);
    if (verdict >= 0) {
        const bool allowed = verdict == 1;
        m_known.insert(qMakePair(asked->uid, asked->pid),
            { asked->keyHash,
                allowed,
                QDateTime::currentMSecsSinceEpoch()
                    + (allowed ? m_timings.allowedCacheMs : m_timings.refusedCacheMs) });
    }
    const Answer answer = std::move(asked->answer);
    asked->answer = nullptr;
    if (!asked->abandoned && (!asked->withContext || asked->context))
        answer(verdict == 1, why);
}

} // namespace kv::platform
