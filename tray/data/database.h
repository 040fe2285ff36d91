#pragma once

#include <QAtomicPointer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>

class QSqlQuery;
class QThread;

namespace kv {
class Log;
}

namespace kv::tray {

// Waits of kv_tray's database access, in one place so that tests can shorten them.
// Set them before the first DataBase::instance().
struct DataBaseTimings
{
    int busyTimeoutMs = 5000; // how long a statement waits for another program's lock
    int retryPauseMs = 50; // the pause between two retries of a locked statement (write queue, dialogs)
    int retries = 32; // retries of a statement that keeps meeting a locked database
};
DataBaseTimings &dataBaseTimings();

// One condition of DataBase::selectRecord: column, operator, bound value.
struct Condition
{
    QString column;
    QVariant value;
    QString op; // "=", "<>", "<", "LIKE", ...
};

// kv_tray's one connection to the logged-in user's database ("about/dbPath" of
// configs.ini, "scan.db3" of the program folder when the key is missing), opened
// once per process on the thread that first asks for it, in write-ahead-log mode.
//
// The connection belongs to that thread (the GUI thread). Another thread that must
// write opens a connection of its own with newConnection(fileName()) and runs its
// transaction on it with transaction(connection).
//
// One process-wide, non-recursive lock guards the creation of the object and is
// held from transaction() to the matching commit() or rollback(), on the thread
// that took it, so that the transactions of two threads never interleave. It is
// released exactly once per transaction; a thread that does not hold it can never
// release it.
//
// Every value is bound. The record operations take table and column names from
// code, never from outside; names that are not plain identifiers are refused.
class DataBase : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DataBase)

public:
    ~DataBase() override;

    static DataBase *instance();

    // A copy of the connection handle, for queries on the owner thread.
    QSqlDatabase database() const;
    QString fileName() const;
    bool open();
    void close();

    // Take the lock, then "BEGIN DEFERRED TRANSACTION" on the connection (or on the
    // calling thread's own one). False, with the lock free again and the failure
    // logged, when the statement fails or this thread already holds the lock.
    bool transaction();
    bool transaction(const QSqlDatabase &connection);
    // "COMMIT TRANSACTION" / "ROLLBACK TRANSACTION" on the connection of the open
    // transaction, then release the lock. False, logged, when the statement fails
    // (a failed commit is rolled back, so nothing is left half-done) or when this
    // thread holds no transaction (the lock is then left alone).
    bool commit();
    bool rollback();
    // The same lock without any statement.
    void lock();
    void unlock();
    // Whether the calling thread holds the lock.
    bool holdsLock() const;

    // Record operations.
    int insertRecord(const QString &table, const QVariantMap &values);
    QList<QVariantMap> selectRecord(const QString &table, const QString &columns, const QList<Condition> &conditions);
    QList<QVariantMap> selectRecords(const QString &table,
        const QString &columns,
        const QVariantMap &conditions,
        bool matchAll = true,
        const QString &groupBy = QString(),
        const QString &orderBy = QString(),
        bool ascending = true,
        const QString &limit = QString());
    QVariantMap selectSingle(const QString &table,
        const QString &columns,
        const QVariantMap &conditions,
        bool matchAll = true,
        const QString &groupBy = QString(),
        const QString &orderBy = QString(),
        bool ascending = true,
        const QString &limit = QString());
    void deleteRecord(const QString &table, const QVariantMap &conditions);
    // With matchAll false only the first condition counts: its value is a list of
    // values ("3,4" or a QVariantList), matched with IN and bound one by one.
    void updateRecord(const QString &table, const QVariantMap &values, const QVariantMap &conditions, bool matchAll);
    QList<QVariantList> easyExec(QSqlQuery *query);
    void execSql(const QString &sql);
    QList<QVariantMap> fetchAll(QSqlQuery *query);
    // A further connection to a file, opened on (and owned by) the calling thread.
    // The caller closes it and removes it with QSqlDatabase::removeDatabase.
    static QSqlDatabase newConnection(const QString &file);
    void addQuery(const QString &name, const QList<QSqlQuery *> &queries);
    void execQueries(const QString &name);
    static QSqlQuery *prepareQuery(const QSqlDatabase &connection, const QString &sql, const QVariantList &values);
    QSqlQuery *chainedQuery(
        const QSqlDatabase &first, const QSqlDatabase &second, const QString &firstSql, const QString &secondSql);

private:
    DataBase();
    bool runTransactionStatement(const QString &statement);
    void releaseLock();
    void logFailure(const QString &error, const QString &marker, const QString &detail = QString());
    QList<QVariantMap> runSelect(QSqlQuery &query, const QString &marker);
    // Prepares the statement of selectRecords/selectSingle with its values bound;
    // false (logged) when a name or clause is refused.
    bool prepareSelect(QSqlQuery &query,
        const QString &marker,
        const QString &table,
        const QString &columns,
        const QVariantMap &conditions,
        bool matchAll,
        const QString &groupBy,
        const QString &orderBy,
        bool ascending,
        const QString &limit);
    bool checkNames(const QString &table, const QStringList &names, const QString &marker);

    QSqlDatabase m_db;
    Log *m_log = nullptr;
    QHash<QString, QList<QSqlQuery *>> m_batches;
    QString m_fileName;
    QSqlDatabase m_transactionConnection; // the connection of the open transaction
    QAtomicPointer<QThread> m_lockHolder;
};

} // namespace kv::tray
