#pragma once

#include <functional>
#include <memory>

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>

#include "common/clienttls.h"

class QTimer;

namespace kv::platform {

// Asks the account server whether a device is one of a user's and the
// credential it sent is the device's current one:
// {"devcheck":{"uid":U,"pid":P,"key":K}} answered {"dev":1,...} or
// {"dev":0,...}, over TLS where `tls` wants it (always off loopback), the
// account server's certificate verified. A yes is kept for allowedCacheMs, a
// no for refusedCacheMs, each for that credential only (a no for one
// credential of a device leaves a yes for another as it was); an account server that
// cannot be reached or verified, or does not answer within waitMs, refuses, and
// that refusal is not kept. At most maxKnown verdicts are kept, none past its
// time.
//
// A new login replaces the device's credential, and the old one must stop
// serving at once: while yeses are kept, the account server is asked every
// replacedCheckMs which credentials were replaced since it was last asked
// ({"replaced":...}, see the account server), and their yeses are dropped. A
// kept yes serves only while the account server was last asked so less than
// replacedWithinMs before; otherwise the device is checked again. So a
// replaced credential is refused within replacedWithinMs of the new login,
// while a device's passes are not each asked about.
//
// The checks share a few connections that stay open while they are used, each
// carrying its checks one after the other and their answers in the same order:
// a busy server asks without a connection (and a handshake) per pass, and
// holds no more connections of the account server than its limit per address
// allows. A check on a connection that closed is asked once more when the
// connection had answered before (the account server closes idle ones) or
// another connection is open (the account server refused one more).
class DeviceCheck : public QObject
{
    Q_OBJECT

public:
    struct Timings
    {
        int waitMs = 5000;
        int allowedCacheMs = 600000;
        int refusedCacheMs = 30000;
        int replacedCheckMs = 1000;
        int replacedWithinMs = 4000;
        int maxKnown = 10000;
        // A connection without a check for this long is closed (the account
        // server closes them after a minute).
        int idleCloseMs = 20000;
    };
    // `why` is empty when the account server answered, else the reason it
    // could not be asked.
    using Answer = std::function<void(bool allowed, const QString &why)>;

    // Connections to the account server at most, unless told otherwise.
    static constexpr int defaultConnections = 4;

    // `maxConnections`: connections to the account server at most, all from
    // this server's one address; keep it below the account server's limit per
    // address.
    DeviceCheck(const QString &host,
        quint16 port,
        const ClientTls &tls,
        const Timings &timings,
        int maxConnections = defaultConnections,
        QObject *parent = nullptr);
    ~DeviceCheck() override;

    // The address the checks come from (the account server answers them
    // only from the synchronisation servers it is told of): this server's
    // own address, when it listens on one.
    void setLocalAddress(const QHostAddress &address) { m_localAddress = address; }

    // Calls `answer` once, from the event loop or at once when the cache knows.
    // `context` ends the wait when it is destroyed first.
    void check(int uid, int pid, const QString &key, QObject *context, Answer answer);
    // Whether a verdict on the credential is kept that check() would answer
    // at once, and which (no question to the account server).
    bool knows(int uid, int pid, const QString &key, bool *allowed) const;

    // The verdicts kept now.
    int verdictsKept() const { return int(m_known.size()); }

private:
    struct Known
    {
        QByteArray keyHash; // of the credential the verdict is about
        bool allowed = false;
        qint64 until = 0;
    };
    // A verdict is about one credential of one device: a no for a forged
    // credential never touches the yes of the device's own.
    using KnownKey = QPair<QPair<int, int>, QByteArray>; // (uid, pid), the credential's hash
    const Known *knownOf(int uid, int pid, const QByteArray &keyHash) const;
    qint64 now() const { return m_clock.elapsed(); }
    struct Asked;
    struct Connection;

    // Sends the check on the connection with the fewest checks waiting, on a
    // new one while there are fewer than maxConnections and mayOpen (or none).
    void send(const std::shared_ptr<Asked> &asked, bool mayOpen = true);
    Connection *open(QString *error);
    void onReadyRead(Connection *connection);
    // The connection is gone: its checks are asked again or refused.
    void lose(Connection *connection, const QString &why);
    // Answers the check once; verdict 1 or 0 from the account server, -1 when
    // it could not be asked; `answer` is the account server's.
    void finish(const std::shared_ptr<Asked> &asked,
        int verdict,
        const QString &why,
        const QJsonObject &answer = QJsonObject());
    // Keeps the account server's verdict on the check.
    void remember(const Asked &asked, bool allowed, const QJsonObject &answer);
    // Asks which credentials were replaced since the last time.
    void askReplaced();
    void dropReplaced(const Asked &asked, const QJsonObject &answer);
    void forgetAllowed();
    // Drops the verdicts past their time; with `room`, as many more as it
    // takes to keep fewer than maxKnown.
    void prune(bool room);

    QString m_host;
    quint16 m_port;
    ClientTls m_tls;
    Timings m_timings;
    QElapsedTimer m_clock;
    QHash<KnownKey, Known> m_known;
    // The account server's run and the number of credentials it had
    // replaced when it was last asked, and when that was.
    QString m_run;
    qint64 m_at = 0;
    qint64 m_askedReplacedAt = -1;
    bool m_askingReplaced = false;
    QTimer *m_replacedTimer;
    QTimer *m_pruneTimer;
    QList<Connection *> m_connections; // the oldest first
    // Connections opened at most: fewer after the account server refused one.
    int m_maxConnections;
    int m_openLimit;
    QHostAddress m_localAddress;
};

} // namespace kv::platform
