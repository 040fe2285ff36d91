#pragma once

#include <functional>

#include <QElapsedTimer>
#include <QMultiHash>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QThread>

#include "common/clienttls.h"
#include "common/framebudget.h"
#include "common/logthrottle.h"
#include "common/requestgate.h"
#include "common/serverlistener.h"
#include "platform/sync/devicecheck.h"
#include "platform/sync/storeworkers.h"
#include "platform/sync/syncservertimings.h"
#include "platform/sync/syncstore.h"

class QTimer;

namespace kv::platform {

// The synchronisation server: one pass per connection. It reads one framed
// request, has the account server vouch for the device and the credential the
// request carries ("key"; a request without one is refused), stores the request's
// items, answers with one framed reply holding what the user's other devices
// changed, and moves the device's cursor once the acknowledgement {"ok":null}
// arrives. A request it cannot take (too long, not JSON, a refused device, ...)
// gets no reply at all: the connection is closed and the reason logged, since
// a client takes any reply as success, and a close before any byte of a reply
// as a refusal of its device. A pass it cannot serve now (the account server
// could not be asked, the store failed, another process holds the device)
// gets the first byte of a reply and then the close: the client drops the
// pass and sends its items again. Connections, device checks, timers and
// the order of a device's passes are kept on this object's thread; the
// statements of passes (stored items, replies, acknowledgements) run on the
// store's workers, several passes at a time. Once a reply is written, its
// connection is the listener's (ServerListener::awaitAnswer()), which hands
// the acknowledgement back here: over TLS, the reply's encryption and the
// end of the connection are off this thread.
class SyncServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SyncServer)

public:
    struct Options
    {
        Options() { listener.address = QHostAddress(QStringLiteral("127.0.0.2")); }

        ListenerOptions listener;
        // The account server that vouches for devices, and how it is reached.
        QString accountsHost = QStringLiteral("127.0.0.1");
        quint16 accountsPort = 0;
        ClientTls accountsTls;
        // Connections to the account server for device checks, at most.
        int accountsConnections = DeviceCheck::defaultConnections;
        DeliveryRules rules;
        SyncServerTimings timings;
        // Threads that run the passes' statements, each on a connection of
        // its own (see StoreWorkers).
        int storeWorkers = StoreWorkers::defaultCount(QThread::idealThreadCount());
    };

    SyncServer(SyncStore *store, const Options &options, QObject *parent = nullptr);
    ~SyncServer() override;

    // Credentials with a good history kept at most.
    static constexpr int mostProved = 65536;

    // Prunes the store and listens; prunes again at every pruning interval.
    bool start(QString *error);
    quint16 serverPort() const;
    // The connections it keeps open at once, at most.
    int connectionBound() const;
    // Stops accepting and drops every open pass; what was not acknowledged
    // is carried again by the device's next pass. Returns how many passes
    // had their reply broken off (those not answered yet).
    int stop();

    // Writes a line to the server's log, "Logs/syncserver.log".
    void log(const QString &line);

    // Connections open now.
    int connectionCount() const { return m_server->connections(); }
    // The device check's verdicts kept now.
    int deviceVerdictsKept() const { return m_deviceCheck->verdictsKept(); }

    // For tests: runs after a request's items were committed and before its
    // reply is read, on this object's thread.
    void setStoredHook(std::function<void()> hook) { m_storedHook = std::move(hook); }

    // The points of a pass a test can stop the process at: its items are
    // committed (no reply yet), its reply is handed to the system, its
    // acknowledgement is committed (the client has not closed yet).
    enum class PassPoint
    {
        Stored,
        Replied,
        Acknowledged,
    };
    // For tests: runs at each of those points of every pass, on this
    // object's thread.
    void setPointHook(std::function<void(PassPoint)> hook) { m_pointHook = std::move(hook); }

signals:
    // Each line the server has to say, for whoever watches: those about a
    // client reach the log through its throttle (see note()).
    void logged(const QString &line);
    // A pass ended: its connection is gone, acknowledged or not.
    void passEnded();

private:
    class Pass;
    friend class Pass;

    void onNewConnection();
    // Whether a pass of the device waits for the acknowledgement of its reply.
    bool awaitsAcknowledgement(int uid, int pid) const;
    // Serves the device's passes that waited for that.
    void resumeWaiting(int uid, int pid);
    // Whether a pass of the device other than `except` waits for that.
    bool waitsFor(int uid, int pid, const Pass *except) const;
    void prune();
    // A line about a client (its address key, or its device): at most one
    // for each kind and client an interval reaches the log, through the
    // throttle, and a summary of those held back; every one is told to
    // logged().
    void note(const QString &kind, const QString &client, const QString &line);
    // A pass whose request is whole, closed for a new connection: its reply
    // breaks off (the device tries again), never the close of a refusal.
    void giveWay(QTcpSocket *socket);
    // Whether the device proved itself with this credential before (a good
    // history: its checks are not counted with strangers'), and noting that
    // it did.
    bool provedBefore(int uid, int pid, const QString &key) const;
    void proved(int uid, int pid, const QString &key);
    qint64 now() const { return m_clock.elapsed(); }

    SyncStore *m_store;
    Options m_options;
    StoreWorkers m_workers;
    // PostgreSQL: the connection on which this process holds the devices
    // whose passes it serves (see SyncStore::holdDevice()), in a thread of
    // its own.
    StoreWorkers m_deviceLocks;
    ServerListener *m_server;
    FrameBudget m_budget;
    DeviceCheck *m_deviceCheck;
    QTimer *m_pruneTimer;
    QSet<Pass *> m_passes;
    QElapsedTimer m_clock;
    RequestGate m_gate;
    LogThrottle m_logThrottle;
    QTimer *m_logTimer;
    // Credentials the account server vouched for, by their hash with the
    // device, and when: at most mostProved, the oldest forgotten first.
    QHash<QByteArray, qint64> m_proved;
    // The passes whose request named its device, by (uid, pid): a device's
    // passes are found without a look at every open connection.
    QMultiHash<QPair<int, int>, Pass *> m_passesOfDevice;
    std::function<void()> m_storedHook;
    std::function<void(PassPoint)> m_pointHook;
};

} // namespace kv::platform
