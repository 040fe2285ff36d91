#include "platform/account/accountserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTextStream>
#include <QTimer>

#include "common/jsonreader.h"
#include "common/protocolid.h"
#include "platform/account/accountstore.h"

namespace kv::platform {

namespace {

// Requests are a few hundred bytes.
constexpr quint32 maxRequestLength = 64u * 1024u;

const QByteArray fail = QByteArrayLiteral("\"fail\"");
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
}

} // namespace

AccountServer::AccountServer(AccountStore *store, const QString &srv, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_srv(srv)
    , m_server(new ServerListener(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &AccountServer::onNewConnection);
    connect(m_server, &ServerListener::refused, this, [](const QString &peer, const QString &reason) {
        note(QStringLiteral("refused %1: %2").arg(peer, reason));
    });
}

AccountServer::~AccountServer() = default;

bool AccountServer::listen(const ListenerOptions &options, QString *error)
{
    m_budget = FrameBudget(options.frameBudget);
    // Every pass of every device of several synchronisation server
    // processes asks here at once: a queue as long as theirs.
    QString reason;
    if (m_server->start(options, 1024, &reason))
        return true;
    if (error)
        *error = reason;
    return false;
}

quint16 AccountServer::serverPort() const
{
    return m_server->serverPort();
}

void AccountServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        m_readers.insert(socket, FrameReader(maxRequestLength));
        auto *idle = new QTimer(socket);
        idle->setSingleShot(true);
        idle->start(idleTimeoutMs);
        connect(idle, &QTimer::timeout, socket, &QTcpSocket::abort);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, idle] {
            idle->start(idleTimeoutMs);
            onReadyRead(socket);
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            drop(socket);
        });
    }
}

void AccountServer::drop(QTcpSocket *socket)
{
    m_budget.release(socket);
    m_readers.remove(socket);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void AccountServer::onReadyRead(QTcpSocket *socket)
{
    for (;;) {
        const auto reader = m_readers.find(socket);
        if (reader == m_readers.end())
            return;
        const FrameReader::Status status = reader->readFrom(socket);
        if (status == FrameReader::TooLong) {
            drop(socket);
            return;
        }
        if (status != FrameReader::Complete) {
            if (!m_budget.hold(socket, reader->bufferedBytes(), [this, socket] {
                    note(QStringLiteral("closed a connection: requests not yet complete hold the memory budget"));
                    drop(socket);
                })) {
                note(QStringLiteral("refused a request: requests not yet complete hold the memory budget"));
                drop(socket);
            }
            return;
        }
        m_budget.release(socket);
        const QByteArray reply = handle(reader->takeMessage());
        // The whole reply in one write; the client closes the connection. It
        // leaves now rather than at the next write notice: a client that has
        // closed its writing side is seen as gone at the next read notice,
        // and what is still buffered then is dropped.
        socket->write(FramedMessage::encode(reply));
        socket->flush();
    }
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
    const QJsonObject object = parse(request);
    if (object.value(QStringLiteral("reg")).isObject())
        return registration(object.value(QStringLiteral("reg")).toObject());
    if (object.value(QStringLiteral("auth")).isObject())
        return login(object.value(QStringLiteral("auth")).toObject());
    if (object.value(QStringLiteral("devcheck")).isObject())
        return deviceCheck(object.value(QStringLiteral("devcheck")).toObject());
    if (object.contains(QStringLiteral("uid")) && object.contains(QStringLiteral("pid")))
        return byDevice(object);
    // Program registration names a user without any proof: not served.
    return fail;
}

QByteArray AccountServer::registration(const QJsonObject &reg)
{
    const QString login = reg.value(QStringLiteral("login")).toString();
    const QString pass = reg.value(QStringLiteral("pass")).toString();
    const bool pidGiven = reg.contains(QStringLiteral("pid"));
    const qint64 knownPid = protocolId(reg.value(QStringLiteral("pid")));
    if (pidGiven && knownPid == 0)
        return fail;
    qint64 uid = 0;
    qint64 pid = 0;
    QString key;
    const bool ok = m_store->transaction([&] {
        const std::optional<qint64> added = m_store->addUser(
            login, pass, reg.value(QStringLiteral("lang")).toString(), reg.value(QStringLiteral("name")).toString());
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
        key = m_store->issueDeviceKey(uid, pid);
        return !key.isEmpty();
    });
    if (!ok)
        return fail;
    note(QStringLiteral("registered user %1 on device %2").arg(uid).arg(pid));
    return identity(uid, pid, key);
}

QByteArray AccountServer::login(const QJsonObject &auth)
{
    const bool newDevice = auth.contains(QStringLiteral("type"));
    const bool pidGiven = !newDevice && auth.contains(QStringLiteral("pid"));
    qint64 pid = pidGiven ? protocolId(auth.value(QStringLiteral("pid"))) : 0;
    if (pidGiven && pid == 0)
        return fail;
    const std::optional<qint64> uid = m_store->checkPassword(
        auth.value(QStringLiteral("login")).toString(), auth.value(QStringLiteral("pass")).toString());
    if (!uid)
        return fail;
    QString key;
    if (newDevice || pidGiven) {
        const bool ok = m_store->transaction([&] {
            if (newDevice) {
                pid = m_store->addDevice(
                    *uid, auth.value(QStringLiteral("type")).toInt(), auth.value(QStringLiteral("ver")).toString());
                if (pid <= 0)
                    return false;
            } else if (!m_store->attachDevice(*uid, pid)) {
                return false;
            }
            // The device's earlier credential ends here.
            key = m_store->issueDeviceKey(*uid, pid);
            return !key.isEmpty();
        });
        if (!ok)
            return fail;
    }
    note(QStringLiteral("user %1 logged in on device %2").arg(*uid).arg(pid));
    return identity(*uid, pid, key);
}

QByteArray AccountServer::deviceCheck(const QJsonObject &ids)
{
    // The synchronisation server's question; the answer reveals nothing else.
    const qint64 uid = protocolId(ids.value(QStringLiteral("uid")));
    const qint64 pid = protocolId(ids.value(QStringLiteral("pid")));
    const bool allowed = uid > 0 && pid > 0 && m_store->usesDevice(uid, pid)
        && m_store->checkDeviceKey(uid, pid, ids.value(QStringLiteral("key")).toString());
    return allowed ? QByteArrayLiteral("{\"dev\":1}") : QByteArrayLiteral("{\"dev\":0}");
}

QByteArray AccountServer::byDevice(const QJsonObject &request)
{
    const qint64 uid = protocolId(request.value(QStringLiteral("uid")));
    const qint64 pid = protocolId(request.value(QStringLiteral("pid")));
    if (uid == 0 || pid == 0 || !m_store->usesDevice(uid, pid)
        || !m_store->checkDeviceKey(uid, pid, request.value(QStringLiteral("key")).toString()))
        return fail;
    const std::optional<AccountStore::User> user = m_store->user(uid);
    if (!user)
        return fail;

    const QJsonValue userinf = request.value(QStringLiteral("userinf"));
    if (userinf.isNull()) {
        return compact(QJsonArray { user->login, QString(), user->lang, user->name, user->confirmed });
    }
    if (userinf.isObject()) {
        const QJsonObject data = userinf.toObject();
        const bool updated = m_store->updateUser(uid,
            data.value(QStringLiteral("login")).toString(),
            data.value(QStringLiteral("pass")).toString(),
            data.value(QStringLiteral("lang")).toString(),
            data.value(QStringLiteral("name")).toString());
        return updated ? done : fail;
    }
    if (request.contains(QStringLiteral("proglist"))) {
        QJsonArray list;
        for (const AccountStore::Device &device : m_store->devices(uid))
            list.append(QJsonArray { device.pid, 0, device.version });
        return compact(list);
    }
    if (request.contains(QStringLiteral("sendconfirm"))) {
        // This server sends no mail; it records the request.
        note(QStringLiteral("confirmation letter requested for user %1").arg(uid));
        return done;
    }
    return fail;
}

} // namespace kv::platform
