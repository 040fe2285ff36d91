#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// What the account server's connections and its request handlers both use:
// the lanes of its work, the wait a client is told when the server is busy,
// and the compact JSON its replies are written in.

namespace kv::platform::detail {

// The lanes of the hashing threads: clients with a good history (an
// address where the user logged in, a device that proved itself) first;
// registrations have a share of their own, not what the rest leaves; then
// everybody else.
enum HashLane
{
    KnownLane,
    RegistrationLane,
    OtherLane,
};
// The writer's: what a login waits for first, then registrations, then the
// rest (profiles, passwords, addresses kept).
enum WriteLane
{
    LoginWrites,
    RegistrationWrites,
    OtherWrites,
};

// What a client is told to wait when the server had no time for its request.
constexpr qint64 busyRetryMs = 5000;

inline QByteArray compact(const QJsonValue &value)
{
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
}

inline QByteArray heldReply(qint64 retryMs, const QString &of)
{
    QJsonObject reply;
    reply.insert(QStringLiteral("held"), qMax<qint64>(1, (retryMs + 999) / 1000));
    reply.insert(QStringLiteral("of"), of);
    return compact(reply);
}

// The time kept with the addresses a user logged in from: it outlives the
// server's run.
inline qint64 wallClock()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace kv::platform::detail
