#pragma once

#include <functional>

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPair>

namespace kv::platform {

// Asks the account server whether a device is one of a user's:
// {"devcheck":{"uid":U,"pid":P}} answered {"dev":1} or {"dev":0}, on a
// connection of its own. A yes is kept for allowedCacheMs, a no for
// refusedCacheMs; an account server that cannot be reached, or does not answer
// within waitMs, refuses, and that refusal is not kept.
class DeviceCheck : public QObject
{
    Q_OBJECT

public:
    struct Timings
    {
        int waitMs = 5000;
        int allowedCacheMs = 600000;
        int refusedCacheMs = 30000;
    };
    using Answer = std::function<void(bool allowed)>;

    DeviceCheck(const QHostAddress &address, quint16 port, const Timings &timings, QObject *parent = nullptr);

    // Calls `answer` once, from the event loop or at once when the cache knows.
    // `context` ends the wait when it is destroyed first.
    void check(int uid, int pid, QObject *context, Answer answer);

private:
    struct Known
    {
        bool allowed = false;
        qint64 until = 0;
    };

    QHostAddress m_address;
    quint16 m_port;
    Timings m_timings;
    QHash<QPair<int, int>, Known> m_known;
};

} // namespace kv::platform
