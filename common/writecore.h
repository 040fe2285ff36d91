#pragma once

#include <functional>

#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QVector>

#include "common/sqlquery.h"
#include "common/threadconnections.h"

namespace kv {

// The writing of one database file that every program's writer shares: one
// call at a time behind one lock, each call in one immediate transaction
// ("BEGIN IMMEDIATE" ... "COMMIT"), each thread on a connection of its own.
//
// A statement that fails on its own is reported and skipped; the others of the
// call are committed. A failed COMMIT is rolled back. "database is locked" at
// BEGIN, at a statement or at COMMIT rolls the whole call back and counts as
// locked; what then becomes of the call is the caller's choice (a pause and
// another attempt, or an end with false). Where failures are reported is the
// owner's choice.
class WriteCore
{
    Q_DISABLE_COPY_MOVE(WriteCore)

public:
    // One call of a writer and what became of it so far.
    struct Unit
    {
        QString function; // the writer's call, for messages
        QList<SqlQuery> queries;
        QVector<bool> dropped; // failed on their own: reported, not run again
        bool failed = false; // a statement failed on its own, in this attempt or an earlier one
        int rounds = 0; // further attempts after a locked database
        QString lockError;
    };

    enum class Outcome
    {
        Stored,
        Failed,
        Locked,
    };

    enum class Step
    {
        Begin,
        Commit,
    };

    // What a writer makes of a run.
    class Owner
    {
    public:
        virtual ~Owner() = default;
        // Told right before BEGIN and before COMMIT.
        virtual void stepping(Step step) { Q_UNUSED(step) }
        // Statement `index` of the unit failed on its own; the others go on.
        virtual void statementFailed(const Unit &unit, int index, const QString &error) = 0;
        // BEGIN or COMMIT failed for another reason than a lock: nothing of the
        // unit was stored.
        virtual void transactionFailed(const Unit &unit, Step step, const QString &error) = 0;
        // Runs ahead of every attempt, with the write lock held. False makes
        // the attempt count as locked; it then sets unit.lockError.
        virtual bool beforeAttempt(Connection &connection, Unit &unit)
        {
            Q_UNUSED(connection)
            Q_UNUSED(unit)
            return true;
        }
    };

    // The answer to an attempt that met a locked database (unit.lockError
    // tells how): the pause in ms before the next attempt, or a negative value
    // to end the call with false.
    using LockedHandler = std::function<int(Unit &unit)>;

    WriteCore(const QString &file,
        ThreadConnections::OpenReport report,
        Owner *owner,
        const ConnectionTuning &tuning = ConnectionTuning());

    QString fileName() const { return m_connections.fileName(); }
    ThreadConnections &connections() { return m_connections; }
    // The write lock: held from the start of a transaction to its end.
    QMutex &mutex() { return m_mutex; }

    // Runs a unit under the write lock until it is stored, has failed, or
    // `locked` ends it. The lock is released during the pauses, so that other
    // threads write meanwhile. `ids` receives the row id of each insert (0 for
    // other statements and inserts that stored nothing), in list order. True
    // when every statement was stored.
    bool write(Unit &unit, QVector<qint64> *ids, const LockedHandler &locked);

    // One attempt; the caller holds the write lock.
    Outcome run(Connection &connection, Unit &unit, QVector<qint64> *ids);

private:
    ThreadConnections m_connections;
    QMutex m_mutex;
    Owner *const m_owner;
};

// Connects a database object's two send signals to the write slots of its
// writer, so that statements sent by signal are written by it.
template<class Source, class Writer> void connectSendsToWriter(Source *source, Writer *writer)
{
    QObject::connect(
        source, qOverload<const SqlQuery &>(&Source::send), writer, qOverload<const SqlQuery &>(&Writer::write));
    QObject::connect(source,
        qOverload<const QList<SqlQuery> &>(&Source::send),
        writer,
        qOverload<const QList<SqlQuery> &>(&Writer::write));
}

// A program's writers, one per database file, each made on first request and
// kept until it is removed. Two spellings of one file get two writers.
template<class Writer> class WriterRegistry
{
public:
    Writer *get(const QString &file, const std::function<Writer *()> &make)
    {
        const QMutexLocker lock(&m_mutex);
        Writer *&writer = m_writers[file];
        if (!writer)
            writer = make();
        return writer;
    }

    // Deletes the writer of a file; nothing may use it any more.
    void remove(const QString &file)
    {
        Writer *writer = nullptr;
        {
            const QMutexLocker lock(&m_mutex);
            writer = m_writers.take(file);
        }
        delete writer;
    }

private:
    QMutex m_mutex;
    QHash<QString, Writer *> m_writers;
};

} // namespace kv
