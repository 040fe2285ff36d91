#pragma once

#include <atomic>

#include <QDeadlineTimer>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>

namespace kv {
class Log;
}

namespace kv::tray {

class DataBase;

// The write queue of kv_tray's main window: the user's actions (marks, deletions,
// archiving, locks, scan settings) only append statements here; a run executes
// everything queued in one transaction on the user's database.
//
// The owner builds the queue without a parent, moves it into a thread of its own
// and asks for one run there through the event queue; later runs come from its
// 100 ms timer on the GUI thread, started only while the queue is neither busy
// nor empty. A run on a thread other than the database's owner thread opens a
// connection of its own for the run.
//
// Every statement runs under a savepoint of its own: one that fails is dropped and
// logged without undoing the others. A statement that meets another program's lock
// is retried after a pause (dataBaseTimings()). Statements leave the queue only
// once their transaction has been committed; when the commit fails, they stay
// queued for the next run.
//
// Statements that must stand or fall together (a copy of rows and the deletion
// of the originals) are queued as one group, which runs under one savepoint: a
// group that meets a lock is undone and run again from its first statement, and
// a group that fails, or is given up when its retries or the time of a limited
// run are used up, is undone whole, each of its statements logged.
class dataBasePool : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(dataBasePool)

public:
    explicit dataBasePool(QObject *parent = nullptr);
    // Drops the statements still queued, each logged, and closes the database
    // connection. Stop the queue's thread first.
    ~dataBasePool() override;

    // A complete statement, appended at the end of the queue; nothing runs here.
    // Only for texts made entirely by the program: never paste outside text in.
    void addRequest(const QString &sql);
    // A statement with "?" (or ":name") placeholders and the values to bind to them
    // in order: the form for any value that comes from outside the program.
    void addRequest(const QString &sql, const QVariantList &values);

    // One statement with the values bound to its placeholders.
    struct Request
    {
        QString sql;
        QVariantList values;
    };
    // Statements that take effect together or not at all, appended in order at
    // the end of the queue. An empty list adds nothing.
    void addGroup(const QList<Request> &statements);

    bool isBusy() const { return m_busy.load(); }
    bool isEmpty() const;
    // Statements queued, those of groups counted one by one.
    int count() const;

    // The last run, before the program ends, on a queue that nothing else runs
    // any more (its thread stopped): executeRequest() within `limitMs`. No
    // retry starts after the limit, and SQLite waits for another program's
    // lock no longer than what is left of it. Every statement not applied by
    // then is logged as given up and dropped: the queue is empty afterwards.
    void executeWithin(int limitMs);

public slots:
    // One run: every queued statement, those added meanwhile included, in one
    // transaction. Returns at once when a run is already in progress.
    void executeRequest();

signals:
    // At the end of every run that found statements.
    void finished();

private:
    using Group = QList<Request>;
    bool runTransaction(const QSqlDatabase &connection);
    // The end of a limited run's time; forever otherwise.
    bool outOfTime() const { return !m_deadline.isForever() && m_deadline.hasExpired(); }
    void setBusyWait(const QSqlDatabase &connection, qint64 ms);
    void logDropped(const Group &group, const QString &reason);
    // Empties the queue, each statement logged as dropped for `reason`.
    void dropAll(const QString &reason);

    DataBase *m_db = nullptr;
    QList<Group> m_queue;
    int m_count = 0; // statements in m_queue
    std::atomic<bool> m_busy { false };
    Log *m_log = nullptr;
    mutable QMutex m_queueMutex;
    QDeadlineTimer m_deadline { QDeadlineTimer::Forever }; // set by executeWithin() only
};

} // namespace kv::tray
