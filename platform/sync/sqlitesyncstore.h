#pragma once

#include <memory>
#include <mutex>

#include "platform/sync/sqlitecheckpointer.h"
#include "platform/sync/sqlitestatement.h"
#include "platform/sync/sqlsyncstore.h"

struct sqlite3;

namespace kv::platform {

// The store in an SQLite file, which one server process serves: created
// owner-only and used in WAL mode, its log copied into the file off the
// serving thread. The process's connections write one at a time; the
// statements that store and deliver items in bulk bypass QtSql (see
// SqliteStatement).
class SqliteSyncStore final : public SqlSyncStore
{
public:
    explicit SqliteSyncStore(const QString &file);
    ~SqliteSyncStore() override;

    // The 64-bit hash the store finds an item by, of the key's UTF-8 bytes;
    // hashOfKey(key) in its SQL. Stores keep it: it never changes.
    static qint64 keyHash(const QByteArray &key);
    // For a server process, before it opens any SQLite file: SQLite keeps no
    // count of the memory it holds. Keeping it takes one lock, shared by every
    // thread, around each of SQLite's allocations and frees, with the heap's
    // own work and page faults inside it: the writer and the readers would
    // take turns at it.
    static void tuneForServer();

    bool open(int busyWaitMs, QString *error) override;
    // Its log is copied by this store's checkpointer. Its writes take turns
    // with every connection of this store's: one writer at a time in the
    // process, not a wait on the file's lock.
    std::unique_ptr<SyncStore> openBeside(QString *error) override;
    void close() override;
    QString database() const override { return m_database; }

    bool sharedByProcesses() const override { return false; }
    bool writesSideBySide() const override { return false; }
    // One process serves the file: it always holds.
    bool holdDevice(int, int, bool *held, QString *) override
    {
        *held = true;
        return true;
    }
    void releaseDevice(int, int) override { }

    // The device's pass is noted here.
    bool store(const PassRequest &request,
        qint64 now,
        const StorageQuota &quota,
        QByteArrayList *channelIds,
        bool *full,
        QString *error) override;
    bool acknowledge(const Delivery &delivery, qint64 now, QString *error) override;

    bool beginWrites(QString *error) override;
    bool writesLost() const override { return m_writesLost; }
    bool commitWrites(QString *error) override;

private:
    class Reader;

    bool openConnection(QString *error);
    // Makes hashOfKey() known to the connection.
    bool addKeyHashFunction(QString *error);

    // A writer takes its turn in the process first, unless it shares the
    // transaction of writes that hold it already.
    bool transaction(Scope scope, QString *error, const std::function<void()> &work) override;
    bool begin(Scope scope) override;
    bool finish(Scope scope) override;
    // finish() of a write in a shared transaction: its savepoint released,
    // or undone.
    bool releaseSavepoint();
    bool readsRowsOnce() const override { return true; }
    // One statement of one row, run for each: in the process, that builds
    // no large statement and copies no values.
    int rowsPerInsert() const override { return 1; }
    using SqlSyncStore::fail;
    void fail(const SqliteStatement &statement);

    // The connection's own handle, for the statements that bypass QtSql.
    sqlite3 *handle() const;
    // Such a statement, prepared on first use, or nullptr (with m_ok false)
    // when it or an earlier statement of the transaction failed.
    SqliteStatement *prepared(SqliteStatement &statement, const char *sql);
    bool prepare(SqliteStatement &statement, const char *sql); // once; false (with m_error) when it fails
    // Runs a statement of SQLite's own transactions, prepared on first use;
    // false (with m_error) when it fails, whatever failed before.
    bool control(SqliteStatement &statement, const char *sql);
    // Runs a statement whose values are bound, once, and makes it ready to
    // run again; false (with m_ok false) when it fails. changes() still
    // counts its rows.
    bool execute(SqliteStatement *statement);

    void startStore() override;
    void storeLinks(const PassRequest &request) override;
    void put(Kind kind,
        const QString &key,
        const QByteArray &body,
        qint64 channel,
        qint64 number,
        bool removed,
        bool onlyNew) override;
    // Inserts an item of the stored request's user and device unless one of
    // that user and kind has the key (whose hash is given). 1 when it was
    // inserted, 0 when it was there, -1 on a failure.
    int insertItem(Kind kind,
        const QByteArray &key,
        qint64 hash,
        qint64 change,
        qint64 channel,
        qint64 number,
        const QByteArray &body);
    // What looking for an item found.
    static constexpr qint64 notStored = -1;
    static constexpr qint64 lookupFailed = -2;
    // The first column of `find` (prepared from `sql`) for the stored
    // request's user's item of that kind and key (whose hash is given), or
    // notStored, or lookupFailed.
    qint64 lookUp(SqliteStatement &find, const char *sql, Kind kind, const QByteArray &key, qint64 hash);
    // Inserts an item of the stored request's user and device that is not
    // stored, and counts it; false on a failure.
    bool insertNew(Kind kind,
        const QByteArray &key,
        qint64 hash,
        qint64 change,
        qint64 channel,
        qint64 number,
        const QByteArray &body);
    // The cursor moved and recorded.
    void moveCursor(const Delivery &delivery, qint64 now);

    std::unique_ptr<DeliveryReader> deliveryReader(const DeliveryQuery &query) override;

    SqliteSyncStore *m_first = nullptr; // the store this connection was opened beside
    // Held by the transaction that writes, of this store and those opened
    // beside it.
    std::shared_ptr<std::mutex> m_writeLock = std::make_shared<std::mutex>();
    // The statements that store items (an item that is new, the change of
    // one that is stored) and deliver them in bulk, with the channels they
    // name.
    SqliteStatement m_findItem;
    SqliteStatement m_findItemSize; // the size of its body, for the user's count
    SqliteStatement m_insertItem;
    SqliteStatement m_updateItem;
    SqliteStatement m_readChanges;
    SqliteStatement m_findChannel;
    // The statements of an acknowledgement.
    SqliteStatement m_moveCursor;
    SqliteStatement m_recordCursor;
    // The statements that begin and end transactions, prepared once.
    SqliteStatement m_beginRead;
    SqliteStatement m_beginWrite;
    SqliteStatement m_commit;
    SqliteStatement m_rollback;
    // Each write of a shared transaction, in a savepoint.
    SqliteStatement m_savepoint;
    SqliteStatement m_release;
    SqliteStatement m_rollbackTo;
    bool m_sharing = false; // between beginWrites() and commitWrites()
    bool m_writesLost = false;
    QString m_lostError; // why the shared transaction was undone
    std::unique_lock<std::mutex> m_sharedLock; // the write lock, while sharing
    // Copies the log into the file off the serving thread.
    SqliteCheckpointer m_checkpointer;
};

} // namespace kv::platform
