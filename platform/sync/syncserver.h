#pragma once

#include <functional>

#include <QObject>
#include <QSet>

#include "common/clienttls.h"
#include "common/framebudget.h"
#include "common/serverlistener.h"
#include "platform/sync/syncservertimings.h"
#include "platform/sync/syncstore.h"

class QTimer;

namespace kv::platform {

class DeviceCheck;

// The synchronisation server: one pass per connection. It reads one framed
// request, has the account server vouch for the device and the credential the
// request carries ("key"; a request without one is refused), stores the request's
// items, answers with one framed reply holding what the user's other devices
// changed, and moves the device's cursor once the acknowledgement {"ok":null}
// arrives. A request it cannot take (too long, not JSON, a refused device, ...)
// gets no reply at all: the connection is closed and the reason logged, since
// a client takes any reply as success. Passes queue on the event loop; every
// statement runs on one connection of this thread.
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
        DeliveryRules rules;
        SyncServerTimings timings;
    };

    SyncServer(SyncStore *store, const Options &options, QObject *parent = nullptr);
    ~SyncServer() override;

    // Prunes the store and listens; prunes again at every pruning interval.
    bool start(QString *error);
    quint16 serverPort() const;
    // Stops accepting and drops every open pass; what was not acknowledged
    // is carried again by the device's next pass.
    void stop();

    // For tests: runs after a request's items were committed and before its
    // reply is written.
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
    // For tests: runs at each of those points of every pass.
    void setPointHook(std::function<void(PassPoint)> hook) { m_pointHook = std::move(hook); }

signals:
    // Each line written to the log, for whoever watches.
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
    void prune();
    void log(const QString &line);

    SyncStore *m_store;
    Options m_options;
    ServerListener *m_server;
    FrameBudget m_budget;
    DeviceCheck *m_deviceCheck;
    QTimer *m_pruneTimer;
    QSet<Pass *> m_passes;
    std::function<void()> m_storedHook;
    std::function<void(PassPoint)> m_pointHook;
};

} // namespace kv::platform
