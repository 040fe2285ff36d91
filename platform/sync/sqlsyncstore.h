#pragma once

#include <functional>
#include <memory>

#include <QHash>
#include <QSet>
#include <QVariantList>

#include "platform/sync/syncstore.h"

class QSqlDatabase;
class QSqlError;
class QSqlQuery;

namespace kv::platform {

class DeliveryReader;
class StoreSchema;
struct DeliveryQuery;

// What the SQLite and PostgreSQL stores share: a QtSql connection with its
// statements prepared once, transactions that begin and end the back end's
// way, and the passes' logic (a request's items stored, a reply put together,
// the schema brought up to date, the store pruned) written once around the
// steps each back end takes its own way.
class SqlSyncStore : public SyncStore
{
public:
    ~SqlSyncStore() override;

    bool deliver(
        int uid, int pid, qint64 now, const DeliveryRules &rules, PassReply *reply, Delivery *delivery, QString *error)
        override;
    bool prune(qint64 now, const DeliveryRules &rules, QString *error) override;

protected:
    // The item kinds, as stored.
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

    enum class Scope
    {
        Write, // a transaction that writes
        Snapshot, // a transaction that reads one snapshot
        Statement, // one statement, a transaction of its own
        // The reply's statements: one snapshot, or one statement with
        // settings of its own where the back end reads the reply whole.
        Reply,
    };
    // Snapshot and Reply only read.
    static bool readsOnly(Scope scope) { return scope == Scope::Snapshot || scope == Scope::Reply; }

    explicit SqlSyncStore(const QString &database);

    QSqlDatabase db() const;
    // The connection's name for QtSql, this object's own.
    const QString &connectionName() const { return m_connection; }
    // Forgets the statements prepared on the connection, and closes it.
    void closeConnection();
    // Forgets the statements prepared on the connection (before it is
    // opened again).
    void forgetStatements();
    bool createSchema(const StoreSchema &schema, QString *error);

    // Runs the work in its scope, and again as long as again() says so.
    virtual bool transaction(Scope scope, QString *error, const std::function<void()> &work);
    // Begins the scope (with m_ok true and no error); false when that fails.
    virtual bool begin(Scope scope) = 0;
    // Commits, or rolls back after a failure; false when the work is not
    // committed.
    virtual bool finish(Scope scope) = 0;
    // Whether a transaction that failed on its attempt-th run runs again.
    virtual bool again(int attempt)
    {
        Q_UNUSED(attempt)
        return false;
    }
    // Notes a failure of the current transaction: m_ok false, m_error its
    // text. `state` is the database's code of it, when it has one.
    virtual void fail(const QString &text, const QString &state);
    void fail(const QSqlError &error);

    // Whether a statement's rows are read once, in order (none kept after it
    // was read).
    virtual bool readsRowsOnce() const = 0;
    // Rows an insert of many takes per statement.
    virtual int rowsPerInsert() const = 0;

    // Runs a statement (prepared once per connection) with its positional
    // values and returns it for reading, or nullptr (with m_ok false) when it
    // or an earlier statement of the transaction failed.
    QSqlQuery *exec(const char *sql, const QVariantList &values);
    QSqlQuery *exec(const QByteArray &sql, const QVariantList &values);
    // Inserts the rows (each its column values), rowsPerInsert() to a
    // statement, "HEAD VALUES (...), (...) TAIL". What a RETURNING tail
    // returns.
    QList<QVariantList> insertRows(const char *head, const char *tail, const QList<QVariantList> &rowValues);
    // Runs a statement without values as it stands (not prepared).
    void run(const char *sql);
    // The rows of a query, each a list of its columns.
    QList<QVariantList> rows(const char *sql, const QVariantList &values);

    // Locks the user's row (made when it is new) until the commit, and
    // returns its last change number and what the user keeps (readUser()).
    static constexpr const char *lockUser = "INSERT INTO syncUser(uid, lastChange) VALUES (?, 0)"
                                            " ON CONFLICT(uid) DO UPDATE SET lastChange=syncUser.lastChange"
                                            " RETURNING lastChange, usedRows, usedBytes, usageExact";

    // What a user keeps, as its row counts it (see SyncStore).
    struct Usage
    {
        qint64 rows = 0;
        qint64 bytes = 0;
        bool exact = true; // false: may be high (see SyncStore)
        bool operator==(const Usage &other) const
        {
            return rows == other.rows && bytes == other.bytes && exact == other.exact;
        }
        bool operator!=(const Usage &other) const { return !(*this == other); }
    };

    // A request's items, stored in a write transaction: the steps below in
    // the order the items may refer to one another.
    bool storeItems(const PassRequest &request,
        qint64 now,
        const StorageQuota &quota,
        QByteArrayList *channelIds,
        bool *full,
        QString *error);
    // Locks the request's user (m_uid) and reads its last change number,
    // what it keeps and its channels into m_lastChange, m_usage and
    // m_channels (readUser()); m_savedChange and m_savedUsage are what its
    // row holds. A back end that notes the device's pass with its items does
    // so here.
    virtual void startStore() = 0;
    // Reads lockUser's columns, from the first.
    void readUser(const QVariantList &row, int first = 0);
    // Stores the request's links: a link is only ever added. The device holds
    // them all from now on (see the held table).
    virtual void storeLinks(const PassRequest &request) = 0;
    // Stores one item's state: inserted when new (unless it is a removal),
    // updated with a new change number when it differs from what is stored.
    // With onlyNew, an existing item stays as it is. Counts what it adds or
    // changes (count()).
    virtual void put(Kind kind,
        const QString &key,
        const QByteArray &body,
        qint64 channel = 0,
        qint64 number = 0,
        bool removed = false,
        bool onlyNew = false) = 0;
    // Before the request's items are put: the kind and key of each that may
    // be stored already (not new channels, addresses or removals), for a
    // back end to read what it needs of them at once.
    virtual void aboutToPut(const QList<QPair<int, QString>> &items) { Q_UNUSED(items) }
    // Notes that the device has these read marks: they are never sent to it.
    void noteMarksSent(int uid, int pid, const QStringList &hashes, qint64 now);
    // Adds to the stored user's count: an item added (1 row, the bytes of its
    // texts) or changed (no row, the difference of its texts' bytes). A back
    // end that counts high clears m_usage.exact.
    void count(qint64 rows, qint64 bytes)
    {
        m_usage.rows += rows;
        m_usage.bytes += bytes;
    }

    // The back end's reader of a reply (deliveryreader.h).
    virtual std::unique_ptr<DeliveryReader> deliveryReader(const DeliveryQuery &query) = 0;

    qint64 nextChange() { return ++m_lastChange; }
    qint64 ownChannel(qint64 id) const { return m_channels.contains(id) ? id : 0; }

    QString m_database;
    int m_busyWaitMs = 5000;
    bool m_ok = true; // no statement of the current transaction failed
    QString m_error;
    // While a request is stored: its user and device, the time, the user's
    // last change number and the ids of the user's channels.
    int m_uid = 0;
    int m_pid = 0;
    qint64 m_now = 0;
    qint64 m_lastChange = 0;
    qint64 m_savedChange = 0; // the last change number in the user's row
    Usage m_usage; // what the user keeps, counted as its items are stored
    Usage m_savedUsage; // as the user's row holds it
    QSet<qint64> m_channels;

private:
    // Whether the stored user has reached the quota. A count that may be
    // high is replaced by an exact one (the user's items counted through the
    // indexes by user) before it says so.
    bool reachedQuota(const StorageQuota &quota);
    void storeChannels(const PassRequest &request, QByteArrayList *channelIds);
    void storeReadMarks(const PassRequest &request);
    // Its blocks when `adding`, and its removals of blocks; its favourites
    // likewise.
    void storeBlocks(const PassRequest &request, bool adding);
    void storeFavorites(const PassRequest &request, bool adding);
    // Runs a deletion that returns the user and the texts' bytes of each
    // row it deleted, and takes those off the users' counts.
    void deleteCounted(const char *sql, const QVariantList &values);
    void deliverIn(int uid, int pid, qint64 now, const DeliveryRules &rules, PassReply *reply, Delivery *delivery);

    QString m_connection;
    QHash<QByteArray, QSqlQuery *> m_statements; // by their text
};

} // namespace kv::platform
