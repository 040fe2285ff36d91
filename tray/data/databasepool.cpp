#include "tray/data/databasepool.h"

#include <QHash>
#include <QLoggingCategory>
#include <QMutexLocker>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include "common/log.h"
#include "tray/data/database.h"

namespace kv::tray {

namespace {

// The queue's trace of every statement ("Executed!!! ", retries); switch it off
// with QT_LOGGING_RULES="kv.tray.pool.debug=false".
Q_LOGGING_CATEGORY(lcPool, "kv.tray.pool")

// One line of that trace, its parts written without spaces between them;
// nothing is formatted while the category's debug output is off.
template<typename... Parts> void trace(const Parts &...parts)
{
    if (lcPool().isDebugEnabled())
        (QMessageLogger(nullptr, 0, nullptr, lcPool().categoryName()).debug().nospace() << ... << parts);
}

QString runLine(const char *end)
{
    return QStringLiteral("void dataBasePool::executeRequest()") + QLatin1String(end);
}

// Another connection (kv_scanner, kv_server, kv_sync) holds the file for the moment.
bool isLocked(const QSqlError &error)
{
    const QString code = error.nativeErrorCode();
    if (code == QLatin1String("5") || code == QLatin1String("6"))
        return true;
    return error.databaseText().contains(QLatin1String("database is locked"))
        || error.databaseText().contains(QLatin1String("database table is locked"));
}

// Runs one statement of the queue on the run's connection. Texts run on one shared
// query; statements with values are prepared once per run and text.
class StatementRunner
{
public:
    explicit StatementRunner(const QSqlDatabase &connection)
        : m_connection(connection)
        , m_query(connection)
    { }

    bool run(const QString &sql, const QVariantList &values)
    {
        if (values.isEmpty()) {
            if (m_query.exec(sql))
                return true;
            m_error = m_query.lastError();
            return false;
        }
        auto it = m_prepared.find(sql);
        if (it == m_prepared.end()) {
            QSqlQuery query(m_connection);
            if (!query.prepare(sql)) {
                m_error = query.lastError();
                return false;
            }
            it = m_prepared.insert(sql, query);
        }
        QSqlQuery &query = it.value();
        for (int i = 0; i < values.size(); ++i)
            query.bindValue(i, values.at(i));
        if (query.exec())
            return true;
        m_error = query.lastError();
        return false;
    }

    QSqlError lastError() const { return m_error; }

private:
    QSqlDatabase m_connection;
    QSqlQuery m_query;
    QHash<QString, QSqlQuery> m_prepared;
    QSqlError m_error;
};

// Runs the statements of a group in order up to the first that fails; its
// error goes to `error`.
bool runGroup(StatementRunner &runner, const QList<dataBasePool::Request> &group, QSqlError *error)
{
    for (const dataBasePool::Request &request : group) {
        if (!runner.run(request.sql, request.values)) {
            *error = runner.lastError();
            return false;
        }
    }
    return true;
}

} // namespace

dataBasePool::dataBasePool(QObject *parent)
    : QObject(parent)
    , m_db(DataBase::instance())
    , m_log(Log::instance())
{ }

dataBasePool::~dataBasePool()
{
    dropAll(QStringLiteral("dropped: the write queue ends"));
    m_db->close();
}

void dataBasePool::dropAll(const QString &reason)
{
    QList<Group> dropped;
    {
        QMutexLocker locker(&m_queueMutex);
        dropped.swap(m_queue);
        m_count = 0;
    }
    for (const Group &group : qAsConst(dropped))
        logDropped(group, reason);
}

void dataBasePool::logDropped(const Group &group, const QString &reason)
{
    for (const Request &request : group)
        m_log->write(runLine("\tPool execute error: \"") + request.sql + QStringLiteral("\" ") + reason);
}

void dataBasePool::executeWithin(int limitMs)
{
    m_deadline = QDeadlineTimer(qMax(0, limitMs));
    executeRequest();
    m_deadline = QDeadlineTimer(QDeadlineTimer::Forever);

    dropAll(QStringLiteral("given up: no time left before the end"));
}

void dataBasePool::setBusyWait(const QSqlDatabase &connection, qint64 ms)
{
    QSqlQuery pragma(connection);
    pragma.exec(QStringLiteral("PRAGMA busy_timeout = ") + QString::number(qMax<qint64>(0, ms)));
}

void dataBasePool::addRequest(const QString &sql)
{
    addRequest(sql, QVariantList());
}

void dataBasePool::addRequest(const QString &sql, const QVariantList &values)
{
    addGroup({ Request { sql, values } });
}

void dataBasePool::addGroup(const QList<Request> &statements)
{
    if (statements.isEmpty())
        return;
    QMutexLocker locker(&m_queueMutex);
    m_queue.append(statements);
    m_count += statements.size();
}

bool dataBasePool::isEmpty() const
{
    QMutexLocker locker(&m_queueMutex);
    return m_queue.isEmpty();
}

int dataBasePool::count() const
{
    QMutexLocker locker(&m_queueMutex);
    return m_count;
}

void dataBasePool::executeRequest()
{
    // One run at a time: a second one would execute the same statements again.
    bool idle = false;
    if (!m_busy.compare_exchange_strong(idle, true)) {
        trace("Pool is busy: a run is in progress");
        return;
    }
    m_log->write(runLine("\tstart"));

    if (isEmpty()) {
        // Nothing to write is no failure (every normal end of kv_tray runs
        // the queue one last time).
        trace("Pool is empty!!!");
        m_busy = false;
        m_log->write(runLine("\tend: nothing queued"));
        return;
    }

    // The database's connection belongs to the thread that opened it; anywhere
    // else the run opens its own connection to the same file.
    QSqlDatabase shared = m_db->database();
    const bool onOwnerThread = !shared.driver() || shared.driver()->thread() == QThread::currentThread();
    bool committed = false;
    if (onOwnerThread) {
        m_db->open();
        committed = runTransaction(shared);
    } else {
        QString name;
        {
            QSqlDatabase own = DataBase::newConnection(m_db->fileName());
            name = own.connectionName();
            if (own.isOpen())
                committed = runTransaction(own);
            else
                m_log->write(QStringLiteral("database"),
                    QStringLiteral("write queue cannot open the database: ") + own.lastError().text());
        }
        QSqlDatabase::removeDatabase(name);
    }

    emit finished();
    m_busy = false;
    m_log->write(runLine(committed ? "\tend" : "\tend with error"));
}

bool dataBasePool::runTransaction(const QSqlDatabase &connection)
{
    // A failed BEGIN leaves every statement queued for the next run.
    if (!m_db->transaction(connection))
        return false;

    QList<bool> applied; // per group of the run, in queue order
    bool transactionLost = false;
    {
        // The run's statements are finished before the transaction ends.
        QSqlQuery savepoint(connection);
        QSqlQuery release(connection);
        QSqlQuery rollbackTo(connection);
        savepoint.prepare(QStringLiteral("SAVEPOINT pool_statement"));
        release.prepare(QStringLiteral("RELEASE SAVEPOINT pool_statement"));
        rollbackTo.prepare(QStringLiteral("ROLLBACK TO SAVEPOINT pool_statement"));
        StatementRunner runner(connection);
        const DataBaseTimings timings = dataBaseTimings();

        for (;;) {
            // What a limited run has not reached by its end stays queued.
            if (outOfTime())
                break;
            Group group;
            {
                QMutexLocker locker(&m_queueMutex);
                if (applied.size() >= m_queue.size())
                    break;
                group = m_queue.at(applied.size());
            }
            if (!m_deadline.isForever())
                setBusyWait(connection, m_deadline.remainingTime());
            if (!savepoint.exec()) {
                m_log->write(
                    QStringLiteral("database"), QStringLiteral("SAVEPOINT failed: ") + savepoint.lastError().text());
                transactionLost = true;
                break;
            }

            QSqlError error;
            bool ok = runGroup(runner, group, &error);
            // A group that meets another program's lock is undone and tried again
            // from its first statement: at once, then after a pause each time.
            for (int counter = 0; !ok && isLocked(error) && counter < timings.retries && !outOfTime(); ++counter) {
                if (!rollbackTo.exec()) {
                    transactionLost = true;
                    break;
                }
                if (counter > 0) {
                    qint64 pause = timings.retryPauseMs;
                    if (!m_deadline.isForever())
                        pause = qMin(pause, m_deadline.remainingTime());
                    QThread::msleep(static_cast<unsigned long>(pause));
                    if (!m_deadline.isForever())
                        setBusyWait(connection, m_deadline.remainingTime());
                }
                ok = runGroup(runner, group, &error);
                if (!ok)
                    trace("Pool execute process: counter = ", counter);
            }
            if (transactionLost)
                break;

            if (ok) {
                for (const Request &request : qAsConst(group))
                    trace("Executed!!! ", request.sql);
                applied << true;
                if (!release.exec()) {
                    m_log->write(QStringLiteral("database"),
                        QStringLiteral("RELEASE SAVEPOINT failed: ") + release.lastError().text());
                    transactionLost = true;
                    break;
                }
                continue;
            }

            // Locked until the end of a limited run: undone and left queued.
            if (isLocked(error) && outOfTime()) {
                if (!rollbackTo.exec() || !release.exec())
                    transactionLost = true;
                break;
            }
            // The whole group is undone and dropped.
            for (const Request &request : qAsConst(group))
                trace("Pool execute error: ", request.sql, " ", error);
            logDropped(group, error.text());
            applied << false;
            if (!rollbackTo.exec() || !release.exec()) {
                // SQLite ended the whole transaction (a trigger's RAISE(ROLLBACK), a full disk).
                transactionLost = true;
                break;
            }
        }
    }

    bool committed = false;
    if (!m_deadline.isForever())
        setBusyWait(connection, m_deadline.remainingTime());
    if (transactionLost)
        m_db->rollback();
    else
        committed = m_db->commit();
    if (!m_deadline.isForever())
        setBusyWait(connection, dataBaseTimings().busyTimeoutMs);

    // Groups leave the queue once committed or dropped; those undone with a
    // failed transaction stay at the head of the queue, in their order.
    QMutexLocker locker(&m_queueMutex);
    int kept = 0;
    int keptStatements = 0;
    for (int i = 0; i < applied.size(); ++i) {
        if (!committed && applied.at(i)) {
            keptStatements += m_queue.at(i).size();
            m_queue[kept++] = m_queue.at(i);
        } else {
            m_count -= m_queue.at(i).size();
        }
    }
    m_queue.erase(m_queue.begin() + kept, m_queue.begin() + applied.size());
    if (!committed && keptStatements > 0)
        m_log->write(runLine("\t") + QString::number(keptStatements) + QStringLiteral(" statements stay queued"));
    return committed;
}

} // namespace kv::tray
