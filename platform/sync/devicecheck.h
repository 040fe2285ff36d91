#pragma once

#include <functional>

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPair>

#include "common/clienttls.h"

namespace kv::platform {

// Asks the account server whether a device is one of a user's and the
// credential it sent is the device's current one:
// {"devcheck":{"uid":U,"pid":P,"key":K}} answered {"dev":1} or {"dev":0}, on a
// connection of its own, over TLS where `tls` wants it (always off loopback),
// the account server's certificate verified. A yes is kept for allowedCacheMs,
// a no for refusedCacheMs, each for that credential only; an account server
// that cannot be reached or verified, or does not answer within waitMs,
// refuses, and that refusal is not kept.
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
    // `why` is empty when the account server answered, else the reason it
    // could not be asked.
    using Answer = std::function<void(bool allowed, const QString &why)>;

    DeviceCheck(
        const QString &host, quint16 port, const ClientTls &tls, const Timings &timings, QObject *parent = nullptr);

    // Calls `answer` once, from the event loop or at once when the cache knows.
    // `context` ends the wait when it is destroyed first.
    void check(int uid, int pid, const QString &key, QObject *context, Answer answer);

private:
    struct Known
    {
        QByteArray keyHash; // of the credential the verdict is about
        bool allowed = false;
        qint64 until = 0;
    };

    QString m_host;
    quint16 m_port;
    ClientTls m_tls;
    Timings m_timings;
    QHash<QPair<int, int>, Known> m_known;
};

} // namespace kv::platform
