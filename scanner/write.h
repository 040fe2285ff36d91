#pragma once

#include <atomic>

#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVector>

#include "common/sqlquery.h"
#include "common/threadconnections.h"
#include "common/writecore.h"

namespace kv::scanner {

using kv::DataBaseTimings;
using kv::dataBaseTimings;
using kv::InsertedId;
using kv::setDataBaseTimings;
using kv::SqlQuery;

// kv_scanner's writer of one database file: every write of the process to
// that file goes through it, one call at a time behind one lock, each call in
// one immediate transaction ("BEGIN IMMEDIATE" ... "COMMIT"). Each thread
// writes through a connection of its own, opened on its first write.
//
// A statement that fails is logged ("error query ...", category "database",
// "scanner.log") and the others of the call go on; the call then reports
// false. A call that meets a database locked by another process (after the
// connection's busy timeout) is rolled back whole and kept: it is tried again,
// in order, before the next write to the same file and after
// DataBaseTimings::retryInterval, and given up (logged with its statements'
// text, error() emitted) after DataBaseTimings::retryLimit further rounds that
// still found the database locked. Such a call returns false: its statements
// are not stored yet, and must not be handed over again.
class Write : public QObject, private WriteCore::Owner
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Write)

public:
    // The writer of a file, made on first request; writers live until the
    // process ends. Two spellings of one file get two writers.
    static Write *getWrite(const QString &file);
    // Deletes the writer of a file. Nothing may use it any more.
    static void removeWrite(const QString &file);

    ~Write() override;

    QString fileName() const { return m_core.fileName(); }

    // Takes the write lock and begins a transaction on the calling thread's
    // connection; false when the transaction could not begin. The lock is held
    // in either case until endTransaction(); the thread must not call write()
    // or insert() in between.
    bool beginTransaction();
    // Commits (or, when `commit` is false, rolls back) and releases the lock.
    // False when the commit failed; the transaction is then rolled back.
    bool endTransaction(bool commit);

    // Runs the statements in one transaction, like write(QList<SqlQuery>), and
    // gives in `ids` the row id SQLite assigned to each insert (0 for other
    // statements and for inserts that stored nothing), in list order. Values
    // InsertedId{k} refer to the row of the k-th statement. A locked database is
    // waited for here, up to retryLimit further attempts retryInterval apart,
    // and the call is not kept: false means nothing of it was stored but the
    // statements that failed on their own (each logged).
    bool insert(const QList<SqlQuery> &queries, QVector<qint64> *ids = nullptr);

    // The statement with each placeholder replaced by its value in double
    // quotes (double quotes inside doubled), for messages.
    static QString renderQuery(const SqlQuery &query);

    // Statements kept after a locked database, waiting for another attempt.
    int lockedCount() const { return m_lockedCount.load(); }

public slots:
    bool write(const kv::SqlQuery &query);
    bool write(const QList<kv::SqlQuery> &queries);

signals:
    void error(const QString &function, const QString &error);

private:
    explicit Write(const QString &file);

    using Unit = WriteCore::Unit;
    using Outcome = WriteCore::Outcome;

    bool writeUnit(const QString &function, const QList<SqlQuery> &queries, QVector<qint64> *ids, bool keep);
    void stepping(WriteCore::Step step) override;
    void statementFailed(const Unit &unit, int index, const QString &error) override;
    void transactionFailed(const Unit &unit, WriteCore::Step step, const QString &error) override;
    bool beforeAttempt(Connection &connection, Unit &unit) override;
    bool runKept(Connection &connection);
    void keep(Unit unit);
    int countKept();
    void giveUp(const Unit &unit, const QString &reason);
    void fail(const QString &function, const QString &message);
    void scheduleRetry();
    void retryKept();
    void log(const QString &message);

    WriteCore m_core;
    QList<Unit> lockedQueries;
    std::atomic<int> m_lockedCount { 0 };
    QTimer m_retryTimer;
};

} // namespace kv::scanner
