// The pass of one connection, shared by the server (syncserver.cpp), which
// opens, gives way and drops passes, and the pass's own steps
// (syncserverpass.cpp). Private to kv_sync_server_core.
#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include "common/framedmessage.h"
#include "common/requestgate.h"
#include "platform/sync/passkinds.h"
#include "platform/sync/passreply.h"
#include "platform/sync/passrequest.h"
#include "platform/sync/storeworkers.h"
#include "platform/sync/syncserver.h"
#include "platform/sync/syncservertimings.h"
#include "platform/sync/syncstore.h"

class QTcpSocket;
class QTimer;

namespace kv::platform {

namespace detail {

inline QString seconds(int ms)
{
    return QString::number(ms / 1000.0);
}

} // namespace detail

// One connection: the request, the device check, the stored items, the reply
// and the acknowledgement. Once the reply is written, the socket is the
// listener's (ServerListener::awaitAnswer()): it sends the reply, reads the
// acknowledgement for this pass and awaits the client's close.
class SyncServer::Pass : public QObject
{
public:
    Pass(SyncServer *server, QTcpSocket *socket);

    // Whether this pass of the device is being served or waits for the
    // acknowledgement of its reply.
    bool awaitsAcknowledgement(int uid, int pid) const;
    // Serves the pass if it waited for an earlier pass of the device.
    void resumeIfWaiting(int uid, int pid);
    // Whether this pass of the device waits for the device's earlier one.
    bool waitsFor(int uid, int pid) const;

    // Closed for a new connection: a pass whose request is whole has its
    // reply broken off, for its device to try again.
    void giveWay();

    // Drops the pass once the workers stopped: the connection is closed,
    // nothing more is stored. A pass not yet replied to is not refused: its
    // reply breaks off, and the device sends its items again to the server
    // that comes next. True for such a pass.
    bool drop();

private:
    enum class State
    {
        Reading,
        Checking,
        Serving, // its items are stored and its reply read, on a worker
        AwaitingAcknowledgement, // the socket is the listener's from here on
        Acknowledging, // on a worker
        Ended,
    };

    const SyncServerTimings &timings() const { return m_server->m_options.timings; }
    QString who() const;

    // The request is refused: its device (or the request itself) is not
    // served, now or later.
    void reject(const QString &reason);

    // The pass cannot be served now (the account server could not vouch for
    // the device, the store failed, another process holds the device): the
    // reply begins and breaks off, and the device tries again by itself
    // rather than being told it was refused.
    void breakOff(const QString &reason);

    void end();
    void finish(bool awaited);

    // Runs the job on a worker of the store. Only the job touches the pass
    // until it reports, through report(), to this thread.
    void post(StoreWorkers::Job read);
    void post(StoreWorkers::Job work, StoreWorkers::Done done, StoreWorkers::Size size = StoreWorkers::Size::Large);
    // On the worker, once a write is committed or not: why it failed, if it
    // did, kept first.
    void noteCommit(bool committed, const QString &error, const QString &what);
    // On the worker, at the end of its job: the step that follows, on this
    // thread, unless the pass ended meanwhile.
    void report(void (Pass::*step)());

    void onReadyRead();
    void onDisconnected();
    void onTimeout();
    void read(const QByteArray &text);
    void onRead();

    // Charges the request to the gate as `kind`: false when it is held back
    // (its reply then broken off, or its connection closed).
    bool admit(PassKind kind, RequestSource source, GateStep step = GateStep::Whole);

    // A request that is none of a device: charged as such (so that a flood
    // of them is counted like any other), and closed.
    void unreadable(const QString &reason);

    // A pass of a device the account server vouches for: charged to the
    // device, its account and the server (its address paid as it was read).
    void admitted();

    // The request's envelope is read: the device is checked.
    void check();

    void refuse();

    // The memory budget wants room: the pass breaks off (its device tries
    // again; what a job of it stores meanwhile is stored again then, to the
    // same effect), and what it holds goes once its job is done.
    void giveWayForMemory();

    void serve();

    // What follows the stored items' commit, on the writer.
    StoreWorkers::Done stored(bool hooked, bool sameWorker);

    // On a worker: the request's lists; false (with m_failure) when they do
    // not read.
    bool readLists();

    // On the writer: the request's items, stored (committed once the write
    // is done); m_failure says why not.
    void storeOn(SyncStore *store);

    // On a worker: the reply, framed.
    void deliverOn(SyncStore *store);

    void onFailed();
    void onStored();
    void onDelivered();
    void onAnswer(int outcome, const QByteArray &answer);
    void acknowledge(const QByteArray &answer);
    void onAcknowledged();
    void onHoldAnswered();
    void letGoOfDevice();
    void logPass(const QString &outcome);

    SyncServer *m_server;
    QTcpSocket *m_socket; // null once the listener's
    QTimer *m_timer;
    QString m_peer;
    QString m_address; // clientAddressKey()
    QString m_network; // clientNetworkKey()
    QElapsedTimer m_clock;
    QElapsedTimer m_holdWait; // since when another process holds the device
    State m_state = State::Reading;
    FrameReader m_reader; // the request
    bool m_started = false; // a byte of it arrived
    PassRequest m_request;
    QJsonObject m_object;
    bool m_listsRead = false; // with the envelope, on a worker (m_failure: they did not read)
    bool m_unreadable = false; // the request's lists did not read (m_failure says why)
    // Between this thread and the pass's job on a worker (never both at once):
    struct Read
    {
        PassRequest request;
        QJsonObject object;
        QString reason; // why the envelope or a list did not read
        bool envelope = false;
        bool lists = false;
    };
    Read m_read; // a large request, read on a worker
    qint64 m_now = 0; // the time of the pass
    PassReply m_reply;
    QByteArray m_frame; // the reply as sent
    QString m_failure; // why the job failed
    Delivery m_delivery;
    int m_itemsIn = 0;
    int m_itemsOut = 0;
    bool m_inFlight = false; // a job of the pass is queued or running
    bool m_waiting = false; // for the acknowledgement of an earlier pass of the device
    bool m_holding = false; // the store holds the device for this pass
    QString m_holdError; // why asking for the device failed
    bool m_named = false; // in m_passesOfDevice
};

} // namespace kv::platform
