#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <QByteArrayList>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include "platform/sync/passreply.h"
#include "platform/sync/passrequest.h"
#include "platform/sync/sqlitecheckpointer.h"
#include "platform/sync/sqlitestatement.h"

class QSqlDatabase;
class QSqlError;
class QSqlQuery;
struct sqlite3;
struct pg_conn;
struct pg_result;

namespace kv::platform {

class DeliveryReader;
struct DeliveryQuery;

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

// The synchronisation server's store: an SQLite file for one server process,
// or a PostgreSQL database that several server processes share. Per user it
// keeps the current
// state of every item under the identity devices share (links and read marks
// by syncHash, channels by server id and name, pages by URL, blocks by page
// URL and path, favourites and filter groups by key, addresses by text). Each
// item carries the device it last came from and a number from the user's
// change sequence; a change takes a new number only when it changes what is
// stored. A reply carries what other devices changed after the device's
// cursor, and the cursor moves only when that reply is acknowledged. Read
// marks are delivered one by one, each once per device. Every statement is
// bound to one user id.
//
// Nothing lives in the process between calls, so any process may serve any
// pass. Storing a request locks its user's row first: the requests of one user
// are stored one after the other and take their change numbers in commit
// order. A reply is read from one snapshot, so its cursor never passes a
// change it did not carry. PostgreSQL's deadlocks and serialization failures
// are retried a few times, and a connection that was lost is opened again.
class SyncStore
{
public:
    static constexpr int readMarkLimit = 150; // read marks per reply
    // A removal is kept until every device that passed within this time has
    // acknowledged past it.
    static constexpr qint64 removalWindowMs = 90LL * 24 * 3600 * 1000;

    enum class Backend
    {
        SQLite,
        PostgreSQL,
    };

    // `database` is a file name, or a PostgreSQL address
    // "postgresql://USER@HOST[:PORT]/DATABASE[?sslmode=...]" whose password,
    // if any, comes from PGPASSWORD or ~/.pgpass as for every PostgreSQL
    // client (never from the address: command lines are visible to others).
    explicit SyncStore(const QString &database);
    ~SyncStore();
    SyncStore(const SyncStore &) = delete;
    SyncStore &operator=(const SyncStore &) = delete;

    static bool isPostgresAddress(const QString &database);
    // The 64-bit hash an SQLite store finds an item by, of the key's UTF-8
    // bytes; hashOfKey(key) in its SQL. Stores keep it: it never changes.
    static qint64 keyHash(const QByteArray &key);
    // For a server process, before it opens any SQLite file: SQLite keeps no
    // count of the memory it holds. Keeping it takes one lock, shared by every
    // thread, around each of SQLite's allocations and frees, with the heap's
    // own work and page faults inside it: the writer and the readers would
    // take turns at it.
    static void tuneSqliteForServer();

    // Opens the database and creates or upgrades its tables. An SQLite file
    // is created owner-only and used in WAL mode. A statement waits up to
    // busyWaitMs on a locked database (on a locked row, for PostgreSQL).
    bool open(int busyWaitMs, QString *error);
    // Opens another connection to the store `first` has open, for another
    // thread (on that thread): its schema is in place, and its log is
    // copied by `first`'s checkpointer. SQLite writes take turns with every
    // connection of `first`'s: one writer at a time in the process, not a
    // wait on the file's lock. Close it before `first`.
    bool openBeside(SyncStore &first, QString *error);
    void close();
    Backend backend() const { return m_backend; }
    // The file, or the PostgreSQL address without any password: fit for a
    // log line.
    QString database() const;

    // A device's passes are served one at a time, whichever processes take
    // them: a pass holds its device from before its items are stored until
    // its acknowledgement is stored or it ends. `held` is false while another
    // process still has the device's last pass open (its acknowledgement may
    // be on the way); the pass asks again later. A process that dies lets go
    // of its devices. An SQLite file, which one process serves, always holds.
    // False when the database cannot be asked.
    bool holdDevice(int uid, int pid, bool *held, QString *error);
    void releaseDevice(int uid, int pid);
    // Whether holdDevice() asks the database (PostgreSQL), or always holds.
    bool asksForDevices() const { return m_backend == Backend::PostgreSQL; }

    // Stores the request's items in one transaction (nothing of it when it
    // fails) and answers its new channels with their ids. The device's pass
    // is noted for how long removals are kept: here on SQLite, by deliver()
    // on PostgreSQL.
    bool store(const PassRequest &request, qint64 now, QByteArrayList *channelIds, QString *error);
    // Fills the reply to the device (all but the channel answers) with what
    // its user's other devices changed after its cursor, oldest first.
    bool deliver(
        int uid, int pid, qint64 now, const DeliveryRules &rules, PassReply *reply, Delivery *delivery, QString *error);
    // Moves the device's cursor past what the acknowledged reply carried.
    bool acknowledge(const Delivery &delivery, qint64 now, QString *error);
    // Deletes links and read marks past their keeping time, and removals that
    // every recent device of their user has acknowledged.
    bool prune(qint64 now, const DeliveryRules &rules, QString *error);

    // SQLite: the writes (store, acknowledge, prune) until commitWrites()
    // share one transaction, each in a savepoint of its own. A write that
    // fails is undone alone and returns false; one that returns true is
    // committed only when commitWrites() returns true. The process's other
    // writers wait meanwhile.
    bool beginWrites(QString *error);
    // Whether the shared transaction was undone as a whole (by a failure
    // SQLite does not confine to a savepoint): every write of it is lost,
    // and no more may join it.
    bool writesLost() const { return m_writesLost; }
    // False (with the error) when the writes that returned true were not
    // committed.
    bool commitWrites(QString *error);

private:
    enum Kind
    {
        Channel = 1,
        Link = 2,
        Page = 3,
        Block = 4,
        Favorite = 5,
        Group = 6,
        Address = 7,
    };

    QSqlDatabase db() const;
    bool openSqlite(int busyWaitMs, QString *error);
    bool openPostgres(QString *error);
    bool createSchema(QString *error);
    // The statement of this back end: most are shared, some differ.
    const char *dialect(const char *sqlite, const char *postgres) const
    {
        return m_backend == Backend::SQLite ? sqlite : postgres;
    }
    enum class Scope
    {
        Write, // a transaction that writes
        Snapshot, // a transaction that reads one snapshot
        Statement, // one statement, a transaction of its own
        // The reply's statement: on PostgreSQL one statement with settings
        // of its own (see execWith()), on SQLite as Snapshot.
        Reply,
    };
    // Snapshot and Reply only read; on SQLite the others write.
    static bool readsOnly(Scope scope) { return scope == Scope::Snapshot || scope == Scope::Reply; }
    // Whether the scope is one statement, which is a transaction of its own.
    bool singleStatement(Scope scope) const
    {
        return scope == Scope::Statement || (scope == Scope::Reply && m_backend == Backend::PostgreSQL);
    }
    // Runs the work in its scope, again when PostgreSQL asks for a retry
    // (deadlock, serialization failure) or the connection was lost.
    bool transaction(Scope scope, QString *error, const std::function<void()> &work);
    bool isConnected(); // a statement still reaches the database
    bool reconnect();
    bool setUpSession(); // PostgreSQL's settings of each connection
    // Runs a statement (prepared once per connection) with its positional
    // values and returns it for reading, or nullptr (with m_ok false) when it
    // or an earlier statement of the transaction failed.
    QSqlQuery *exec(const char *sql, const QVariantList &values);
    QSqlQuery *exec(const QByteArray &sql, const QVariantList &values);
    // Inserts the rows (each its column values): on PostgreSQL with as few
    // statements as may be, "HEAD VALUES (...), (...) TAIL"; on SQLite one
    // prepared row at a time. What a RETURNING tail returns.
    QList<QVariantList> insertRows(const char *head, const char *tail, const QList<QVariantList> &rowValues);
    // Runs a statement without values as it stands (PostgreSQL prepares no
    // schema statement).
    void run(const char *sql);
    // The rows of a query, each a list of its columns.
    QList<QVariantList> rows(const char *sql, const QVariantList &values);
    bool begin(Scope scope);
    bool finish(Scope scope); // commits, or rolls back after a failure
    // finish() of a write in a shared transaction: its savepoint released,
    // or undone.
    bool releaseSavepoint();
    void fail(const QSqlError &error);
    void fail(const SqliteStatement &statement);
    // A failure with PostgreSQL's text and SQLSTATE code.
    void fail(const QString &text, const QString &state);

    // PostgreSQL: the client library's connection under QtSql's, for a
    // statement read without QtSql; nullptr when there is none.
    pg_conn *postgresHandle() const;
    struct PostgresResultFree
    {
        void operator()(pg_result *result) const;
    };
    using PostgresResult = std::unique_ptr<pg_result, PostgresResultFree>;
    // PostgreSQL: runs a statement, prepared once per connection under
    // `name`, with its positional values, after `settings` ("SET LOCAL ...;"),
    // all in one round trip and one transaction: the settings hold for that
    // statement alone. The values are numbers, written into the call. Its
    // rows, or none (with m_ok false) when it or an earlier statement of the
    // transaction failed.
    PostgresResult execWith(const char *settings, const char *name, const char *sql, const QList<qint64> &values);
    // PostgreSQL: runs a statement, prepared once per connection under
    // `name`, with its values sent apart from it as text (UTF-8), as they
    // stand: large values are neither escaped here nor read as SQL there.
    // The statement names them by position (?) or, to use one more than
    // once, by number ($1, $2, ...). Its rows, or none (with m_ok false) as
    // for execWith().
    PostgresResult execParams(const char *name, const char *sql, const QByteArrayList &values);
    // PostgreSQL: the connection, with the statement prepared on it under
    // `name` (once per connection; in lower case, as SQL names it); nullptr
    // (with m_ok false) when that failed or an earlier statement of the
    // transaction did.
    pg_conn *preparedOn(const char *name, const char *sql);
    // PostgreSQL's numbered parameters ($1, $2, ...) for QtSql's positional
    // ones.
    static QByteArray numbered(const char *sql);
    // The result when it has the status expected (an ExecStatusType);
    // otherwise none, the failure noted.
    PostgresResult succeeded(PostgresResult result, int expected);
    // The SQLite connection's own handle, for the statements that bypass
    // QtSql; and such a statement, prepared on first use, or nullptr (with
    // m_ok false) when it or an earlier statement of the transaction failed.
    sqlite3 *sqliteHandle() const;
    SqliteStatement *sqlite(SqliteStatement &statement, const char *sql);
    bool prepare(SqliteStatement &statement, const char *sql); // once; false (with m_error) when it fails
    // Runs a statement of SQLite's own transactions, prepared on first use;
    // false (with m_error) when it fails, whatever failed before.
    bool control(SqliteStatement &statement, const char *sql);

    // Runs a statement whose values are bound, once, and makes it ready to
    // run again; false (with m_ok false) when it fails. changes() still
    // counts its rows.
    bool execute(SqliteStatement *statement);

    // SQLite: makes hashOfKey() known to the connection.
    bool addKeyHashFunction(QString *error);

    qint64 nextChange() { return ++m_lastChange; }
    // Stores one item's state: inserted when new (unless it is a removal),
    // updated with a new change number when it differs from what is stored.
    // With onlyNew, an existing item stays as it is.
    void put(Kind kind,
        const QString &key,
        const QByteArray &body,
        qint64 channel = 0,
        qint64 number = 0,
        bool removed = false,
        bool onlyNew = false);
    // SQLite: inserts an item of the stored request's user and device
    // unless one of that user and kind has the key (whose hash is given).
    // 1 when it was inserted, 0 when it was there, -1 on a failure.
    int insertItem(Kind kind,
        const QByteArray &key,
        qint64 hash,
        qint64 change,
        qint64 channel,
        qint64 number,
        const QByteArray &body);
    // put() on SQLite, through the item statements below.
    void putSqlite(Kind kind,
        const QString &key,
        const QByteArray &body,
        qint64 channel,
        qint64 number,
        bool removed,
        bool onlyNew);
    // acknowledge() on SQLite: the cursor moved and recorded.
    void acknowledgeSqlite(const Delivery &delivery, qint64 now);
    qint64 ownChannel(qint64 id) const { return m_channels.contains(id) ? id : 0; }

    void storeChannels(const PassRequest &request, QByteArrayList *channelIds);
    void storeLinks(const PassRequest &request);
    // PostgreSQL: locks the user and reads its last change number and
    // channels, in one statement.
    void startPostgresStore();
    // Stores the links (and notes those the device held already) and moves
    // the user's row past them.
    void storePostgresLinks(const PassRequest &request);
    // PostgreSQL: a request of links alone, stored in one statement, user's
    // lock and all; false when it stored nothing and takes the long way.
    bool storePostgresLinksAlone(const PassRequest &request);
    void storeReadMarks(const PassRequest &request);
    void storeBlocks(const PassRequest &request);
    void storeFavorites(const PassRequest &request);
    // Each back end's reader of a reply (deliveryreader.h), for deliverIn().
    class SqliteDeliveryReader;
    class PostgresDeliveryReader;
    std::unique_ptr<DeliveryReader> sqliteDeliveryReader(const DeliveryQuery &query);
    std::unique_ptr<DeliveryReader> postgresDeliveryReader(const DeliveryQuery &query);
    void deliverIn(int uid, int pid, qint64 now, const DeliveryRules &rules, PassReply *reply, Delivery *delivery);

    QString m_database;
    Backend m_backend;
    SyncStore *m_first = nullptr; // the store this connection was opened beside
    // SQLite: held by the transaction that writes, of this store and those
    // opened beside it.
    std::shared_ptr<std::mutex> m_writeLock = std::make_shared<std::mutex>();
    int m_busyWaitMs = 5000;
    QString m_connection;
    QHash<QByteArray, QSqlQuery *> m_statements; // by their text
    QSet<QByteArray> m_prepared; // PostgreSQL: by the names preparedOn() gave them, on this connection
    // SQLite: the statements that store items (an item that is new, the
    // change of one that is stored) and deliver them in bulk, with the
    // channels they name.
    SqliteStatement m_findItem;
    SqliteStatement m_insertItem;
    SqliteStatement m_updateItem;
    SqliteStatement m_readChanges;
    SqliteStatement m_findChannel;
    // SQLite: the statements of an acknowledgement.
    SqliteStatement m_moveCursor;
    SqliteStatement m_recordCursor;
    // SQLite: the statements that begin and end transactions, prepared once.
    SqliteStatement m_beginRead;
    SqliteStatement m_beginWrite;
    SqliteStatement m_commit;
    SqliteStatement m_rollback;
    // SQLite: each write of a shared transaction, in a savepoint.
    SqliteStatement m_savepoint;
    SqliteStatement m_release;
    SqliteStatement m_rollbackTo;
    bool m_sharing = false; // between beginWrites() and commitWrites()
    bool m_writesLost = false;
    QString m_lostError; // why the shared transaction was undone
    std::unique_lock<std::mutex> m_sharedLock; // the write lock, while sharing
    // SQLite: copies the log into the file off the serving thread.
    SqliteCheckpointer m_checkpointer;
    bool m_ok = true; // no statement of the current transaction failed
    QString m_error;
    bool m_retry = false; // the failure asks for the transaction to run again
    // While a request is stored: its user and device, the time, the user's
    // last change number and the ids of the user's channels.
    int m_uid = 0;
    int m_pid = 0;
    qint64 m_now = 0;
    qint64 m_lastChange = 0;
    qint64 m_savedChange = 0; // PostgreSQL: the last change number in the user's row
    QSet<qint64> m_channels;
};

} // namespace kv::platform
