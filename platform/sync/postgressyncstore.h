#pragma once

#include <memory>

#include <QByteArrayList>
#include <QSet>

#include "platform/sync/sqlsyncstore.h"

struct pg_conn;
struct pg_result;

namespace kv::platform {

// The store in a PostgreSQL database that several server processes share.
// Every connection writes, its writes locking the rows they change; a reply
// is read whole in one statement. Deadlocks and serialization failures are
// retried a few times, and a connection that was lost is opened again.
class PostgresSyncStore final : public SqlSyncStore
{
public:
    // `address` as SyncStore::create() takes it.
    explicit PostgresSyncStore(const QString &address);
    ~PostgresSyncStore() override;

    bool open(int busyWaitMs, QString *error) override;
    std::unique_ptr<SyncStore> openBeside(QString *error) override;
    void close() override;
    QString database() const override;

    bool sharedByProcesses() const override { return true; }
    bool writesSideBySide() const override { return true; }
    // A lock of this connection's session.
    bool holdDevice(int uid, int pid, bool *held, QString *error) override;
    void releaseDevice(int uid, int pid) override;

    // The device's pass is noted by deliver().
    bool store(const PassRequest &request,
        qint64 now,
        const StorageQuota &quota,
        QByteArrayList *channelIds,
        bool *full,
        QString *error) override;
    bool acknowledge(const Delivery &delivery, qint64 now, QString *error) override;

    bool beginWrites(QString *) override { return true; }
    bool writesLost() const override { return false; }
    bool commitWrites(QString *) override { return true; }

private:
    class Reader;

    bool openConnection(QString *error);
    bool setUpSession(); // the settings of each connection
    bool isConnected(); // a statement still reaches the database
    bool reconnect();

    bool begin(Scope scope) override;
    bool finish(Scope scope) override;
    // Once more after a deadlock or serialization failure, or on a new
    // connection after the connection was lost, a few times at most.
    bool again(int attempt) override;
    using SqlSyncStore::fail;
    void fail(const QString &text, const QString &state) override;
    // The driver has a result's rows all at once either way.
    bool readsRowsOnce() const override { return false; }
    // A few round trips to the database server instead of one per row.
    int rowsPerInsert() const override { return 100; }

    // The client library's connection under QtSql's, for a statement read
    // without QtSql; nullptr when there is none.
    pg_conn *handle() const;
    struct ResultFree
    {
        void operator()(pg_result *result) const;
    };
    using Result = std::unique_ptr<pg_result, ResultFree>;
    // Runs a statement, prepared once per connection under `name`, with its
    // positional values, after `settings` ("SET LOCAL ...;"), all in one
    // round trip and one transaction: the settings hold for that statement
    // alone. The values are numbers, written into the call. Its rows, or
    // none (with m_ok false) when it or an earlier statement of the
    // transaction failed.
    Result execWith(const char *settings, const char *name, const char *sql, const QList<qint64> &values);
    // Runs a statement, prepared once per connection under `name`, with its
    // values sent apart from it as text (UTF-8), as they stand: large values
    // are neither escaped here nor read as SQL there. The statement names
    // them by position (?) or, to use one more than once, by number ($1, $2,
    // ...). Its rows, or none (with m_ok false) as for execWith().
    Result execParams(const char *name, const char *sql, const QByteArrayList &values);
    // The connection, with the statement prepared on it under `name` (once
    // per connection; in lower case, as SQL names it); nullptr (with m_ok
    // false) when that failed or an earlier statement of the transaction
    // did.
    pg_conn *preparedOn(const char *name, const char *sql);
    // The numbered parameters ($1, $2, ...) for QtSql's positional ones.
    static QByteArray numbered(const char *sql);
    // The result when it has the status expected (an ExecStatusType);
    // otherwise none, the failure noted.
    Result succeeded(Result result, int expected);

    void startStore() override;
    void storeLinks(const PassRequest &request) override;
    // A request of links alone, stored in one statement, user's lock and
    // count and all; false when it stored nothing and takes the long way.
    bool storeLinksAlone(const PassRequest &request, const StorageQuota &quota);
    // Reads the sizes of the items' bodies stored, in one statement.
    void aboutToPut(const QList<QPair<int, QString>> &items) override;
    void put(Kind kind,
        const QString &key,
        const QByteArray &body,
        qint64 channel,
        qint64 number,
        bool removed,
        bool onlyNew) override;

    std::unique_ptr<DeliveryReader> deliveryReader(const DeliveryQuery &query) override;

    QSet<QByteArray> m_prepared; // by the names preparedOn() gave them, on this connection
    // While a request is stored: the size of the body of each of its items
    // that aboutToPut() found stored (none: not stored), as put() leaves it.
    QHash<QPair<int, QString>, qint64> m_storedSizes;
    bool m_retry = false; // the failure asks for the transaction to run again
};

} // namespace kv::platform
