#pragma once

#include <functional>
#include <memory>
#include <unordered_map>

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <QVector>

class QThread;

namespace kv {

struct SqlQuery;

// The waits and bounds of the programs' database access, in one place so that
// tests can shorten them. Connections take busyTimeout when they open.
struct DataBaseTimings
{
    int busyTimeout = 5000; // ms SQLite waits on a locked database before it reports "database is locked"
    // kv_scanner
    int retryInterval = 1000; // ms before statements kept after a locked database are tried again
    int retryLimit = 5; // further attempts before such statements are given up
    int keptLimit = 1000; // statements kept at most; beyond that the oldest are given up
    // kv_server: a write that meets a locked database waits within the call
    int serverRetryInterval = 200; // ms between its attempts
    int serverRetryLimit = 3; // further attempts before it is given up
};

DataBaseTimings dataBaseTimings();
void setDataBaseTimings(const DataBaseTimings &timings);

// How a connection is set up beyond its file. By default it keeps a small page
// cache: SQLite's own, 2000 KiB, filled up in every connection of a process
// that reads a growing link table, and the file's pages stay in the system's
// file cache anyway. A writer of long lists of rows sets its own.
struct ConnectionTuning
{
    int pageCacheKiB = 256;
    int walAutoCheckpoint = 0; // pages of write-ahead log that start a checkpoint; 0 keeps SQLite's 1000
};

// Names a database file on a QSQLITE connection before it opens: the file is
// opened for reading and writing and must exist (a missing one fails to open
// and is never made anew empty), and a locked database is waited on for up to
// busyTimeout ms.
void setDatabaseFile(QSqlDatabase &db, const QString &file, int busyTimeout);

// One SQLite connection of one thread, with the statements it has prepared. An
// existing database file is opened for reading and writing; a missing one (or
// an empty name) is an error: no file is ever created empty.
class Connection
{
    Q_DISABLE_COPY_MOVE(Connection)

public:
    explicit Connection(const QString &file, const ConnectionTuning &tuning = {});
    ~Connection();

    QString name() const { return m_name; }
    bool isOpen() const { return m_db.isOpen(); }
    QString openError() const { return m_openError; }
    // The error of the last statement that failed.
    QSqlError lastError() const { return m_lastError; }

    // Prepares the text (once per text), binds the query's values by name and
    // runs it. A value InsertedId{k} is bound as insertedIds[k] (0 when out of
    // range). Returns the statement, positioned before its first row, or nullptr
    // with the error text; `rowId` receives the id of the row an insert stored
    // (0 for other statements). Call finish() on it when done.
    QSqlQuery *execute(
        const SqlQuery &query, QString *error, const QVector<qint64> &insertedIds = {}, qint64 *rowId = nullptr);

    // Runs a statement text without values or preparation ("BEGIN IMMEDIATE").
    bool executeText(const QString &text, QString *error);

    // Runs a select and reads every row as a map from the column names SQLite
    // reports ("max(id)" for an unnamed aggregate) to the values; a later
    // column of the same name replaces an earlier one. False with the error
    // text when the statement failed.
    bool select(const SqlQuery &query, QList<QVariantMap> *rows, QString *error);

    // The column names of a table or view that the schema lists, from
    // "select * from <the quoted name> " + `rest`; empty for any other name,
    // which never reaches the statement's text, and when the statement fails.
    QStringList columns(const QString &relation, const QString &rest);

private:
    struct Statement
    {
        QSqlQuery query;
        QHash<QString, QVariant> bound; // the values of the last use
        bool insert = false;
    };

    QSqlQuery *run(
        Statement &statement, const SqlQuery &query, QString *error, const QVector<qint64> &insertedIds, qint64 *rowId);

    QSqlQuery *failed(const QSqlError &failure, QString *error);

    QString m_name;
    QSqlDatabase m_db;
    QString m_openError;
    QSqlError m_lastError;
    std::unordered_map<QString, std::unique_ptr<Statement>> m_statements;
    Statement *m_last = nullptr;
    QString m_lastText;
};

// One connection per thread to one database file: each thread that asks gets
// its own, opened on first use and closed when the thread finishes (or with
// this object).
class ThreadConnections : public QObject
{
public:
    // Told of every opening: an empty text when it succeeded, else the error.
    using OpenReport = std::function<void(const QString &error)>;

    ThreadConnections(const QString &file, OpenReport report, const ConnectionTuning &tuning = {});
    ~ThreadConnections() override;

    QString fileName() const { return m_file; }
    // The calling thread's connection.
    Connection &local();

    // Closes every connection of the calling thread, of every object of the
    // process; each opens again on its next use. A thread that waits long for
    // its next task then holds none of their memory (caches, prepared
    // statements, the schema). No statement of the thread may be in use.
    static void closeLocal();

private:
    void dropThread(QThread *thread);

    const QString m_file;
    const OpenReport m_report;
    const ConnectionTuning m_tuning;
    QMutex m_mutex; // guards the map only; each connection is used by its own thread
    std::unordered_map<QThread *, std::unique_ptr<Connection>> m_connections;
    QSet<QThread *> m_watched; // threads whose end drops their connection
};

bool isLockedError(const QString &error);

} // namespace kv
