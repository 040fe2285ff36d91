#pragma once

#include <memory>

#include <QByteArrayList>
#include <QString>
#include <QStringList>

#include "platform/sync/passreply.h"
#include "platform/sync/passrequest.h"

namespace kv::platform {

// What a reply carried, for the device's acknowledgement to confirm.
struct Delivery
{
    int uid = 0;
    int pid = 0;
    qint64 cursor = 0; // where the device's cursor goes
    QStringList marks; // syncHashes of the read marks delivered
};

// What decides which items a reply carries.
struct DeliveryRules
{
    int replyLimit = 300; // items per reply, channel answers and read marks aside
    qint64 holdBackMs = 60000; // a read mark waits this long after its link reached the device
    qint64 keepMs = 30LL * 24 * 3600 * 1000; // links and read marks are kept this long
};

// What one account may keep: rows of its items (channels, links, read marks,
// pages, blocks, favourites, filter groups, addresses, removals) and bytes of
// their texts (keys, bodies, names, hashes). 0: no limit.
struct StorageQuota
{
    qint64 rows = 0;
    qint64 bytes = 0;

    // Whether an account that keeps `usedRows` rows of `usedBytes` bytes has
    // reached it.
    bool reachedBy(qint64 usedRows, qint64 usedBytes) const
    {
        return (rows > 0 && usedRows >= rows) || (bytes > 0 && usedBytes >= bytes);
    }
};

// The synchronisation server's store: an SQLite file for one server process
// (SqliteSyncStore), or a PostgreSQL database that several server processes
// share (PostgresSyncStore). Per user it keeps the current state of every
// item under the identity devices share (links and read marks by syncHash,
// channels by server id and name, pages by URL, blocks by page URL and path,
// favourites and filter groups by key, addresses by text). Each item carries
// the device it last came from and a number from the user's change sequence;
// a change takes a new number only when it changes what is stored. A reply
// carries what other devices changed after the device's cursor, and the
// cursor moves only when that reply is acknowledged. Read marks are delivered
// one by one, each once per device. Every statement is bound to one user id.
//
// Nothing lives in the process between calls, so any process may serve any
// pass. Storing a request locks its user's row first: the requests of one user
// are stored one after the other and take their change numbers in commit
// order. A reply is read from one snapshot, so its cursor never passes a
// change it did not carry.
//
// What each user keeps is counted with the user's row as its items are stored
// (a row and its texts' bytes for each item added, the difference for each
// item changed) and pruned (what was deleted), so that a pass learns whether
// its account has reached its quota from the row it locks anyway, without a
// look at its items. Where a store could only count high (an item changed
// whose former size it had not read), the row says so: when such a count
// reaches the quota, the user's items are counted exactly before anything is
// left out, and that count stands as exact from then on, so that a full
// account is not counted again on its next passes.
//
// One object is one connection, used on one thread at a time.
class SyncStore
{
public:
    static constexpr int readMarkLimit = 150; // read marks per reply
    // A removal is kept until every device that passed within this time has
    // acknowledged past it.
    static constexpr qint64 removalWindowMs = 90LL * 24 * 3600 * 1000;

    // The store `database` names, not yet open: a file name, or a PostgreSQL
    // address "postgresql://USER@HOST[:PORT]/DATABASE[?sslmode=...]" whose
    // password, if any, comes from PGPASSWORD or ~/.pgpass as for every
    // PostgreSQL client (never from the address: command lines are visible to
    // others).
    static std::unique_ptr<SyncStore> create(const QString &database);
    static bool isPostgresAddress(const QString &database);

    virtual ~SyncStore() = default;
    SyncStore(const SyncStore &) = delete;
    SyncStore &operator=(const SyncStore &) = delete;

    // Opens the database and creates or upgrades its tables. A statement
    // waits up to busyWaitMs on a locked database (or row).
    virtual bool open(int busyWaitMs, QString *error) = 0;
    // Another connection to the store this one has open, for another thread
    // (and opened on it): its schema is in place. Close it before this one.
    // Null (with the error) when it does not open.
    virtual std::unique_ptr<SyncStore> openBeside(QString *error) = 0;
    virtual void close() = 0;
    // The file, or the PostgreSQL address without any password: fit for a
    // log line.
    virtual QString database() const = 0;

    // Whether several server processes may serve this store at once (each
    // with its own caches, and none sure to have a device's last pass).
    virtual bool sharedByProcesses() const = 0;
    // Whether connections to this store write at the same time, each write
    // a transaction of its own, or one after another (so that writes queued
    // together can share one transaction: beginWrites()).
    virtual bool writesSideBySide() const = 0;

    // A device's passes are served one at a time, whichever processes take
    // them: a pass holds its device from before its items are stored until
    // its acknowledgement is stored or it ends. `held` is false while another
    // process still has the device's last pass open (its acknowledgement may
    // be on the way); the pass asks again later. A process that dies lets go
    // of its devices. A store that one process serves always holds.
    // False when the database cannot be asked.
    virtual bool holdDevice(int uid, int pid, bool *held, QString *error) = 0;
    virtual void releaseDevice(int uid, int pid) = 0;
    // Whether holdDevice() asks the database, or always holds.
    bool asksForDevices() const { return sharedByProcesses(); }

    // Stores the request's items in one transaction (nothing of it when it
    // fails) and answers its new channels with their ids. The device's pass
    // is noted for how long removals are kept (here or by deliver()).
    // When the request adds items (channels new or renamed, links, pages,
    // blocks, favourites, filter groups, addresses) and its user has reached
    // the quota, those are left out and `full` is true: only what does not
    // make the account grow is stored (read marks, removals of blocks and
    // favourites). A request that takes the account past its quota is stored
    // whole.
    virtual bool store(const PassRequest &request,
        qint64 now,
        const StorageQuota &quota,
        QByteArrayList *channelIds,
        bool *full,
        QString *error) = 0;
    // Fills the reply to the device (all but the channel answers and `full`,
    // which it keeps) with what its user's other devices changed after its
    // cursor, oldest first.
    virtual bool deliver(int uid,
        int pid,
        qint64 now,
        const DeliveryRules &rules,
        PassReply *reply,
        Delivery *delivery,
        QString *error) = 0;
    // Moves the device's cursor past what the acknowledged reply carried.
    virtual bool acknowledge(const Delivery &delivery, qint64 now, QString *error) = 0;
    // Deletes links and read marks past their keeping time, and removals that
    // every recent device of their user has acknowledged, and takes what it
    // deleted off each user's count.
    virtual bool prune(qint64 now, const DeliveryRules &rules, QString *error) = 0;

    // The writes (store, acknowledge, prune) until commitWrites() share one
    // transaction, each in a savepoint of its own. A write that fails is
    // undone alone and returns false; one that returns true is committed
    // only when commitWrites() returns true. The process's other writers
    // wait meanwhile. Where writes run side by side, each is a transaction
    // of its own, committed when it returns true: these have nothing to do.
    virtual bool beginWrites(QString *error) = 0;
    // Whether the shared transaction was undone as a whole (by a failure the
    // database does not confine to a savepoint): every write of it is lost,
    // and no more may join it.
    virtual bool writesLost() const = 0;
    // False (with the error) when the writes that returned true were not
    // committed.
    virtual bool commitWrites(QString *error) = 0;

protected:
    SyncStore() = default;
};

} // namespace kv::platform
