#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <QVariantList>

namespace kv {
class Log;
}

namespace kv::sync {

// kv_sync's access to the user database: one SQLite connection of its own,
// named so that no other connection of the process shares it. Statements take
// their values as positional bindings ("?"). Every failure is logged here;
// callers go on with the next statement.
//
// Writes that belong together run in one transaction:
//   transaction() ... easyExec() for each statement ... commit()
// which logs "DataBase: Start transaction" and "DataBase: End transaction"
// around them. A statement that fails inside is logged and skipped; the others
// are committed. BEGIN takes the write lock at once, so a database that another
// program keeps locked past the busy wait fails the transaction before any of
// its statements has run.
class DataBase
{
    Q_DISABLE_COPY_MOVE(DataBase)

public:
    // How long a statement waits on a database that another connection has
    // locked before it fails with "database is locked".
    static constexpr int defaultBusyTimeout = 5000; // ms

    explicit DataBase(int busyTimeout = defaultBusyTimeout);
    ~DataBase();

    // Opens the database file `path` unless the connection is open already.
    // Each attempt adds a connection under a fresh name. A failure is logged
    // under "database"; the connection stays closed until the next init().
    void init(const QString &path);
    bool isOpen() const { return m_db.isOpen(); }
    // The file of the last init(), as given.
    QString path() const { return m_path; }
    QString connectionName() const { return m_name; }
    QSqlDatabase connection() const { return m_db; }

    // A statement on this connection, prepared with `sql` and bound to `values`
    // in order. A statement that does not prepare fails when it runs.
    QSqlQuery prepare(const QString &sql, const QVariantList &values = {}) const;
    // Runs a prepared statement; false (and a log line) when it failed.
    bool easyExec(QSqlQuery &query);
    // Runs a prepared select: one list of column values per row. A failure is
    // logged as by easyExec() and gives no rows.
    QList<QVariantList> select(QSqlQuery &query);

    // Starts a write transaction; false (logged) when it could not begin.
    bool transaction();
    // Commits it; a commit that fails is logged and rolled back, and gives false.
    bool commit();
    // The whole pattern over `queries`, in order: true when the transaction
    // began and was committed, whatever became of single statements.
    bool runInTransaction(QList<QSqlQuery> &queries);

private:
    bool run(QSqlQuery &query); // logs a failure
    void dropConnection();

    Log *m_log;
    const int m_busyTimeout;
    QString m_name;
    QString m_path;
    QSqlDatabase m_db;
};

} // namespace kv::sync
