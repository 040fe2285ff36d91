#pragma once

#include "sync/syncparent.h"

namespace kv::sync {

// One kind of data in the exchange with the synchronisation server (links,
// read marks, channels, pages and blocks, favourites, filter groups, e-mail
// addresses). Sync drives each step, in its fixed order, through two kinds of
// operation, which each step class names after its data:
//
// collect, while Sync builds a request:
//   Returns the step's items that are new on this device, each in its request
//   form, joined by "," without the enclosing brackets; an empty text when
//   there is nothing to send. It takes at most its kind's cap a pass
//   (selectForRequest()), and leaves out, marked all the same, an item with a
//   text longer than a pass carries (see SyncParent). For each item it
//   appends to `queue` the statement that marks the row as sent (prepared on
//   the step's own connection with database.prepare()); Sync clears the queue
//   just before the collects. A mark statement also requires the row still to hold what was
//   sent, so a row edited meanwhile keeps its flag at 0 and goes out again.
//   The statement that stores the key an item is first sent under goes to
//   `keyQueue` instead: it runs with the queue, and alone for a reply whose
//   server stored nothing of the request ("full"), whose items go again.
//   The queue runs (commitQueue()) only while Sync applies the reply to that
//   very request, at the step's place in the order of application; a pass
//   without a complete reply runs none, and its items go out again.
//
// apply, while Sync applies a reply:
//   Takes one list of the reply exactly as JsonExtractor::arrayOf() cut it,
//   brackets included (never "[]": Sync skips those), and writes what it holds
//   in one transaction of the step's connection (database.runInTransaction(),
//   or transaction() ... commit()). Rows received are stored already marked as
//   sent. The same list can come again, since a reply is acknowledged only
//   once all of it is stored, so an apply must be idempotent. It returns false
//   only when its transaction could not begin or commit; Sync then leaves the
//   reply unacknowledged, and the server sends it again at the next pass.
//
// A step never touches the socket, the timers or the busy flag of its
// SyncParent part; only Sync does.
class SyncStep : public SyncParent
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SyncStep)

public:
    using SyncParent::SyncParent;

protected:
    void checkSync() override { }
    void processReply(const QString &) override { }
};

} // namespace kv::sync
