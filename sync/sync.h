#pragma once

#include <memory>

#include <QString>
#include <QTimer>

#include "sync/syncblocks.h"
#include "sync/syncchannels.h"
#include "sync/syncemail.h"
#include "sync/syncfav.h"
#include "sync/syncfilters.h"
#include "sync/syncnewlinks.h"
#include "sync/syncparent.h"
#include "sync/syncreaded.h"
#include "sync/synctimings.h"

namespace kv {
class Log;
}

namespace kv::sync {

// The steps of a pass, one object per kind of data, each with its own
// database connection and queue. Sync makes every step not given here, in
// this order.
struct SyncSteps
{
    std::unique_ptr<SyncBlocks> blocks;
    std::unique_ptr<SyncNewLinks> newLinks;
    std::unique_ptr<SyncReaded> readed;
    std::unique_ptr<SyncChannels> channels;
    std::unique_ptr<SyncFav> favorites;
    std::unique_ptr<SyncEmail> emails;
    std::unique_ptr<SyncFilters> filters;
};

// kv_sync's pass cycle. A chain of single-shot timers runs checks; a check
// that finds "network/useSync" on and no pass in flight starts a pass: one
// request with what is new on this device, one reply with what is new on the
// user's other devices, stored step by step, then the acknowledgement.
//
// Planning:
// - The first check comes checkInterval after the start. A check plans the
//   next regular one checkInterval later while needToPlanNextSync holds.
// - A reply that holds "get_me_more", that answers a pass started while a
//   channel waited for its server id, or whose request left items of this
//   device for a later pass (each kind has its cap a pass, see SyncParent),
//   clears needToPlanNextSync and plans a follow-up check followUpInterval
//   later: a device with thousands of items to send sends them in a few
//   quick passes. Any other reply sets it again, and its "stime_delay" (whole
//   seconds, 1 to 86400) makes the next check only postpone the one after by
//   that much.
// - Whenever a check, a reply or a failure leaves no check planned, a regular
//   one is planned, so the chain never ends.
// - A pass without a complete reply within passLimit fails ("timed out").
//
// A reply is stored before it is acknowledged: when any step's transaction
// could not begin or commit, the reply goes unacknowledged ("not
// acknowledged") and the server sends the same items again at the next pass.
//
// A reply that holds "full" (the account's storage on the server is full)
// delivers and is acknowledged as any other, but the server stored none of
// what the pass added: no step's queue runs but for the keys items went out
// under, so every item of the request stays unmarked and goes again at the
// next passes under the same key; neither a channel waiting for its id,
// which cannot come then, nor items left for a later pass plan a follow-up.
// Its cause is left for kv_tray (SyncState::Cause::StorageFull) until a reply
// without it.
class Sync : public SyncParent
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Sync)

public:
    Sync(const QString &userId,
        const QString &deviceId,
        const SyncTimings &timings = SyncTimings::current(),
        SyncSteps steps = {});
    ~Sync() override;

    bool passInFlight() const { return isBusy; }

protected:
    void checkSync() override;
    void processReply(const QString &reply) override;
    void exchangeFailed() override;

private:
    void startSync();
    // Each clears its steps' queues, collects their items and appends the
    // fragment of the request.
    void appendChannels(QString &request);
    void appendBlocks(QString &request);
    void appendFilters(QString &request);
    void appendFavorites(QString &request);
    void appendEmails(QString &request);
    void appendLinks(QString &request);
    // Adds the part to the request, unless the request would then hold more
    // than a pass carries: the steps' items then wait for the next pass.
    void appendWithin(QString &request, const QString &part, std::initializer_list<SyncParent *> steps);
    // Stores the reply's lists and runs the steps' queues, in their order;
    // with `keepUnmarked`, only their key statements. False when a
    // transaction could not begin or commit.
    bool applyServerData(const QString &reply, bool keepUnmarked);

    void planCheck(int ms);
    void keepACheckPlanned();
    void note(const QString &category, const QString &message);

    Log *m_log;
    SyncSteps m_steps;
    bool needToPlanNextSync = true;
    bool dependsOnChannels = false;
    bool itemsLeft = false; // the pass in flight left items of this device for the next
    int delay = 0; // ms
    int m_plannedChecks = 0;
    QTimer m_passLimit;
};

} // namespace kv::sync
