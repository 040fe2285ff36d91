#include "scanner/write.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHash>
#include <QThread>

#include "common/debugoutput.h"
#include "common/logwriter.h"

namespace kv::scanner {

namespace {

// Made once and never destroyed: writers live until the process ends.
WriterRegistry<Write> &registry()
{
    static auto *instance = new WriterRegistry<Write>;
    return *instance;
}

const QString category = QStringLiteral("database");
const QString logFile = QStringLiteral("scanner.log");

// The writer's connections (one per thread that writes: the main thread and
// the link store's) store the link store's lists. Each row of a list changes a
// page of every index of the link table, and the next list the same pages
// again: they stay in a 4 MiB page cache from one list to the next, where the
// readers' 256 KiB would read most of them back from the file on every list.
// A checkpoint copies each changed page once however often it changed since the
// last one: after 4000 pages of log (about 16 MB, the size the log file then
// keeps) rather than SQLite's 1000, a busy scan's lists copy far fewer pages.
constexpr ConnectionTuning writerTuning { 4096, 4000 };

} // namespace

Write *Write::getWrite(const QString &file)
{
    return registry().get(file, [&file] {
        return new Write(file);
    });
}

void Write::removeWrite(const QString &file)
{
    registry().remove(file);
}

Write::Write(const QString &file)
    : m_core(
        file,
        [this](const QString &error) {
            log(error.isEmpty() ? QStringLiteral("open write connection")
                                : QStringLiteral("open write connection error ") + error);
        },
        this,
        writerTuning)
    , m_retryTimer(this)
{
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &Write::retryKept);
    // Kept statements are retried from the main thread's event loop, even when
    // a worker thread asked for the writer first.
    if (QCoreApplication *app = QCoreApplication::instance(); app && thread() != app->thread()) {
        moveToThread(app->thread());
        m_core.connections().moveToThread(app->thread());
    }
    m_core.connections().local();
}

Write::~Write()
{
    const QMutexLocker lock(&m_core.mutex());
    for (const Unit &unit : qAsConst(lockedQueries))
        giveUp(unit, QStringLiteral("writer removed"));
    lockedQueries.clear();
}

void Write::log(const QString &message)
{
    LogWriter::instance()->write(category, message, logFile);
}

void Write::fail(const QString &function, const QString &message)
{
    log(QStringLiteral("error query ") + message);
    if (logEcho().isDebugEnabled())
        qDebug().noquote() << message;
    emit error(function, message);
}

bool Write::write(const SqlQuery &query)
{
    const QString function = QStringLiteral("bool Write::write(SqlQuery)");
    return writeUnit(function, { query }, nullptr, true);
}

bool Write::write(const QList<SqlQuery> &queries)
{
    const QString function = QStringLiteral("bool Write::write(QList<SqlQuery>)");
    return writeUnit(function, queries, nullptr, true);
}

bool Write::insert(const QList<SqlQuery> &queries, QVector<qint64> *ids)
{
    const QString function = QStringLiteral("bool Write::insert(QList<SqlQuery>)");
    return writeUnit(function, queries, ids, false);
}

bool Write::writeUnit(const QString &function, const QList<SqlQuery> &queries, QVector<qint64> *ids, bool keepLocked)
{
    log(function);
    Unit unit;
    unit.function = function;
    unit.queries = queries;
    return m_core.write(unit, ids, [this, keepLocked](Unit &locked) {
        if (keepLocked) {
            keep(locked);
            return -1;
        }
        if (locked.rounds >= dataBaseTimings().retryLimit) {
            giveUp(locked, locked.lockError);
            return -1;
        }
        ++locked.rounds;
        return dataBaseTimings().retryInterval;
    });
}

void Write::stepping(WriteCore::Step step)
{
    log(step == WriteCore::Step::Begin ? QStringLiteral("begin transaction") : QStringLiteral("commit transaction"));
}

void Write::statementFailed(const Unit &unit, int index, const QString &error)
{
    fail(unit.function, error + QStringLiteral(" in: ") + renderQuery(unit.queries.at(index)));
}

void Write::transactionFailed(const Unit &unit, WriteCore::Step step, const QString &error)
{
    fail(unit.function,
        error
            + (step == WriteCore::Step::Begin ? QStringLiteral(" (begin transaction)")
                                              : QStringLiteral(" (commit transaction)")));
    giveUp(unit, error);
}

// Calls kept earlier go first, in order.
bool Write::beforeAttempt(Connection &connection, Unit &unit)
{
    if (runKept(connection))
        return true;
    unit.lockError = lockedQueries.last().lockError;
    return false;
}

// Runs the kept calls in order; true when none is left. The first that still
// meets a locked database ends the round, which counts for every kept call.
bool Write::runKept(Connection &connection)
{
    if (lockedQueries.isEmpty())
        return true;
    log(QStringLiteral("retry statements kept after a locked database"));
    while (!lockedQueries.isEmpty()) {
        if (m_core.run(connection, lockedQueries.first(), nullptr) != Outcome::Locked) {
            lockedQueries.removeFirst();
            continue;
        }
        const int limit = dataBaseTimings().retryLimit;
        const QString lockError = lockedQueries.first().lockError;
        for (int i = 0; i < lockedQueries.size();) {
            Unit &unit = lockedQueries[i];
            if (++unit.rounds > limit) {
                giveUp(unit, lockError);
                lockedQueries.removeAt(i);
            } else {
                unit.lockError = lockError;
                ++i;
            }
        }
        break;
    }
    countKept();
    if (!lockedQueries.isEmpty())
        scheduleRetry();
    return lockedQueries.isEmpty();
}

void Write::keep(Unit unit)
{
    unit.rounds = 0;
    const int count = int(unit.dropped.count(false));
    log(QStringLiteral("database is locked: %1 statement(s) kept for another attempt").arg(count));
    lockedQueries.append(std::move(unit));
    while (countKept() > dataBaseTimings().keptLimit && lockedQueries.size() > 1)
        giveUp(lockedQueries.takeFirst(), QStringLiteral("too many statements kept after a locked database"));
    countKept();
    scheduleRetry();
}

int Write::countKept()
{
    int total = 0;
    for (const Unit &unit : qAsConst(lockedQueries))
        total += int(unit.dropped.count(false));
    m_lockedCount = total;
    return total;
}

void Write::giveUp(const Unit &unit, const QString &reason)
{
    for (int i = 0; i < unit.queries.size(); ++i) {
        if (!unit.dropped.at(i))
            fail(unit.function, reason + QStringLiteral(", not written: ") + renderQuery(unit.queries.at(i)));
    }
}

void Write::scheduleRetry()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!m_retryTimer.isActive())
                m_retryTimer.start(dataBaseTimings().retryInterval);
        },
        Qt::QueuedConnection);
}

void Write::retryKept()
{
    const QMutexLocker lock(&m_core.mutex());
    if (!lockedQueries.isEmpty())
        runKept(m_core.connections().local());
}

bool Write::beginTransaction()
{
    m_core.mutex().lock();
    log(QStringLiteral("begin transaction"));
    QString failure;
    if (m_core.connections().local().executeText(QStringLiteral("BEGIN IMMEDIATE"), &failure))
        return true;
    fail(QStringLiteral("bool Write::beginTransaction()"), failure + QStringLiteral(" (begin transaction)"));
    return false;
}

bool Write::endTransaction(bool commit)
{
    Connection &connection = m_core.connections().local();
    QString failure;
    bool ok = true;
    if (commit) {
        log(QStringLiteral("commit transaction"));
        ok = connection.executeText(QStringLiteral("COMMIT"), &failure);
        if (!ok)
            fail(QStringLiteral("bool Write::endTransaction(bool)"), failure + QStringLiteral(" (commit transaction)"));
    }
    if (!commit || !ok) {
        QString ignored;
        connection.executeText(QStringLiteral("ROLLBACK"), &ignored);
    }
    m_core.mutex().unlock();
    return ok;
}

QString Write::renderQuery(const SqlQuery &query)
{
    return kv::renderQuery(query);
}

} // namespace kv::scanner
