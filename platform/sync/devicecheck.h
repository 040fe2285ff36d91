#pragma once

#include <functional>

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QQueue>

#include "common/clienttls.h"

namespace kv::platform {

// Asks the account server whether a device is one of a user's and the
// credential it sent is the device's current one:
// {"devcheck":{"uid":U,"pid":P,"key":K}} answered {"dev":1} or {"dev":0}, on a
// connection of its own, over TLS where `tls` wants it (always off loopback),
// the account server's certificate verified. A yes is kept for allowedCacheMs,
// a no for refusedCacheMs, each for that credential only; an account server
// that cannot be reached or verified, or does not answer within waitMs,
// refuses, and that refusal is not kept. At most `maxAsking` checks are asked
// at once, all from this server's one address, so that a burst of devices
// stays within the account server's connections per address; the others wait
// their turn.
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

    DeviceCheck(const QString &host,
        quint16 port,
        const ClientTls &tls,
        const Timings &timings,
        int maxAsking,
        QObject *parent = nullptr);

    // Calls `answer` once, from the event loop or at once when the cache knows.
    // `context` ends the wait when it is destroyed first.
    void check(int uid, int pid, const QString &key, QObject *context, Answer answer);

private:
    struct Waiting
    {
        int uid = 0;
        int pid = 0;
        QString key;
        QPointer<QObject> context;
        bool hasContext = false;
        Answer answer;
    };

    void ask(int uid, int pid, const QString &key, QObject *context, Answer answer);
    // Asks for the waiting checks while there is room.
    void askWaiting();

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
    int m_maxAsking;
    int m_asking = 0;
    QQueue<Waiting> m_waiting;
};

} // namespace kv::platform
