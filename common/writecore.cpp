/*
 * Runs one writer call's statements as a single immediate transaction on the calling thread's own
 * connection, retrying while the database is locked. write holds the mutex, lets the owner veto
 * the attempt, calls run, and on a locked outcome asks the handler for a pause, sleeping without
 * the lock. run begins, executes each statement not yet dropped, reports and drops those that fail
 * on their own, and commits. A lock at any step rolls the attempt back.
 */
#include "common/writecore.h"

#include <QSqlQuery>
#include <QThread>

namespace kv {

WriteCore::WriteCore(
    const QString &file, ThreadConnections::OpenReport report, Owner *owner, const ConnectionTuning &tuning)
    : m_connections(file, std::move(report), tuning)
    , m_owner(owner)
{ }

// dropped is refilled with false at each call, so a drop carries over only to later attempts of
// this same call.
bool WriteCore::write(Unit &unit, QVector<qint64> *ids, const LockedHandler &locked)
{
    if (ids)
        ids->fill(0, unit.queries.size());
    unit.dropped.fill(false, unit.queries.size());

    QMutexLocker lock(&m_mutex);
    // Taken once, under the lock, and reused by every attempt of the call.
    Connection &connection = m_connections.local();
    for (;;) {
        // A false from beforeAttempt skips run and goes straight to the locked handler, like a
        // Locked outcome.
        if (m_owner->beforeAttempt(connection, unit)) {
            const Outcome outcome = run(connection, unit, ids);
            if (outcome != Outcome::Locked)
                return outcome == Outcome::Stored;
        }
        // For example, a handler returning 50 sleeps 50 ms without the lock, then tries again; any
        // negative value ends the call with false.
        const int pause = locked(unit);
        if (pause < 0)
            return false;
        // Others may write while this call waits.
        lock.unlock();
        QThread::msleep(ulong(pause));
        lock.relock();
    }
}

WriteCore::Outcome WriteCore::run(Connection &connection, Unit &unit, QVector<qint64> *ids)
{
    QString failure;
    m_owner->stepping(Step::Begin);
    bool begun = connection.executeText(QStringLiteral("BEGIN IMMEDIATE"), &failure);
    if (!begun && failure.contains(QLatin1String("within a transaction"))) {
        // A transaction left open (its rollback failed) would swallow this one.
        QString ignored;
        connection.executeText(QStringLiteral("ROLLBACK"), &ignored);
        begun = connection.executeText(QStringLiteral("BEGIN IMMEDIATE"), &failure);
    }
    if (!begun) {
        if (isLockedError(failure)) {
            unit.lockError = failure;
            return Outcome::Locked;
        }
        m_owner->transactionFailed(unit, Step::Begin, failure);
        return Outcome::Failed;
    }

    // Indexed like unit.queries; dropped statements and statements that are not inserts keep 0.
    QVector<qint64> rowIds(unit.queries.size(), 0);
    for (int i = 0; i < unit.queries.size(); ++i) {
        if (unit.dropped.at(i))
            continue;
        qint64 rowId = 0;
        QSqlQuery *statement = connection.execute(unit.queries.at(i), &failure, rowIds, &rowId);
        if (!statement) {
            if (isLockedError(failure)) {
                QString ignored;
                // Undoes every statement this attempt already ran; their dropped marks stay false,
                // so the next attempt runs them again.
                connection.executeText(QStringLiteral("ROLLBACK"), &ignored);
                unit.lockError = failure;
                return Outcome::Locked;
            }
            m_owner->statementFailed(unit, i, failure);
            unit.dropped[i] = true;
            unit.failed = true;
            continue;
        }
        rowIds[i] = rowId;
        // Ends the statement's activity so no open cursor is left behind when COMMIT runs.
        statement->finish();
    }

    m_owner->stepping(Step::Commit);
    if (!connection.executeText(QStringLiteral("COMMIT"), &failure)) {
        QString ignored;
        connection.executeText(QStringLiteral("ROLLBACK"), &ignored);
        if (isLockedError(failure)) {
            unit.lockError = failure;
            return Outcome::Locked;
        }
        m_owner->transactionFailed(unit, Step::Commit, failure);
        return Outcome::Failed;
    }
    // ids is written only after a commit; on Locked or Failed it keeps the zeros that write filled
    // in.
    if (ids)
        *ids = rowIds;
    // A statement dropped in an attempt that then met a lock is skipped in the
    // later ones; the call has still lost it.
    return unit.failed ? Outcome::Failed : Outcome::Stored;
}

} // namespace kv
