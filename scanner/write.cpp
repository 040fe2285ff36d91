#include "scanner/write.h"

#include <QCoreApplication>
#include <QDebug>
#include <QHash>
#include <QSqlQuery>
#include <QThread>

#include "common/logwriter.h"

namespace kv::scanner {

namespace {

struct Registry
{
    QMutex mutex;
    QHash<QString, Write *> writers;
};

// Made once and never destroyed: writers live until the process ends.
Registry &registry()
{
    static Registry *instance = new Registry;
    return *instance;
}

const QString category = QStringLiteral("database");
const QString logFile = QStringLiteral("scanner.log");

} // namespace

Write *Write::getWrite(const QString &file)
{
    Registry &r = registry();
    const QMutexLocker lock(&r.mutex);
    Write *&writer = r.writers[file];
    if (!writer)
        writer = new Write(file);
    return writer;
}

void Write::removeWrite(const QString &file)
{
    Registry &r = registry();
    Write *writer = nullptr;
    {
        const QMutexLocker lock(&r.mutex);
        writer = r.writers.take(file);
    }
    delete writer;
}

Write::Write(const QString &file)
    : m_connections(file,
        [this](const QString &error) {
            log(error.isEmpty() ? QStringLiteral("open write connection")
                                : QStringLiteral("open write connection error ") + error);
        })
    , m_retryTimer(this)
{
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &Write::retryKept);
    // Kept statements are retried from the main thread's event loop, even when
    // a worker thread asked for the writer first.
    if (QCoreApplication *app = QCoreApplication::instance(); app && thread() != app->thread()) {
        moveToThread(app->thread());
        m_connections.moveToThread(app->thread());
    }
    m_connections.local();
}

Write::~Write()
{
    const QMutexLocker lock(&mutex);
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
    if (ids)
        ids->fill(0, queries.size());
    Unit unit;
    unit.function = function;
    unit.queries = queries;
    unit.dropped.fill(false, queries.size());

    QMutexLocker lock(&mutex);
    Connection &connection = m_connections.local();
    for (;;) {
        if (runKept(connection)) {
            const Outcome outcome = run(connection, unit, ids);
            if (outcome != Outcome::Locked)
                return outcome == Outcome::Stored;
        } else {
            unit.lockError = lockedQueries.last().lockError;
        }
        if (keepLocked) {
            keep(unit);
            return false;
        }
        if (unit.rounds >= dataBaseTimings().retryLimit) {
            giveUp(unit, unit.lockError);
            return false;
        }
        ++unit.rounds;
        // Others may write while this call waits.
        lock.unlock();
        QThread::msleep(ulong(dataBaseTimings().retryInterval));
        lock.relock();
    }
}

Write::Outcome Write::run(Connection &connection, Unit &unit, QVector<qint64> *ids)
{
    QString failure;
    log(QStringLiteral("begin transaction"));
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
        fail(unit.function, failure + QStringLiteral(" (begin transaction)"));
        giveUp(unit, failure);
        return Outcome::Failed;
    }

    QVector<qint64> rowIds(unit.queries.size(), 0);
    bool failed = false;
    for (int i = 0; i < unit.queries.size(); ++i) {
        if (unit.dropped.at(i))
            continue;
        const SqlQuery &query = unit.queries.at(i);
        qint64 rowId = 0;
        QSqlQuery *statement = connection.execute(query, &failure, rowIds, &rowId);
        if (!statement) {
            if (isLockedError(failure)) {
                QString ignored;
                connection.executeText(QStringLiteral("ROLLBACK"), &ignored);
                unit.lockError = failure;
                return Outcome::Locked;
            }
            fail(unit.function, failure + QStringLiteral(" in: ") + renderQuery(query));
            unit.dropped[i] = true;
            failed = true;
            continue;
        }
        rowIds[i] = rowId;
        statement->finish();
    }

    log(QStringLiteral("commit transaction"));
    if (!connection.executeText(QStringLiteral("COMMIT"), &failure)) {
        QString ignored;
        connection.executeText(QStringLiteral("ROLLBACK"), &ignored);
        if (isLockedError(failure)) {
            unit.lockError = failure;
            return Outcome::Locked;
        }
        fail(unit.function, failure + QStringLiteral(" (commit transaction)"));
        giveUp(unit, failure);
        return Outcome::Failed;
    }
    if (ids)
        *ids = rowIds;
    return failed ? Outcome::Failed : Outcome::Stored;
}

// Runs the kept calls in order; true when none is left. The first that still
// meets a locked database ends the round, which counts for every kept call.
bool Write::runKept(Connection &connection)
{
    if (lockedQueries.isEmpty())
        return true;
    log(QStringLiteral("retry statements kept after a locked database"));
    while (!lockedQueries.isEmpty()) {
        if (run(connection, lockedQueries.first(), nullptr) != Outcome::Locked) {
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
    const QMutexLocker lock(&mutex);
    if (!lockedQueries.isEmpty())
        runKept(m_connections.local());
}

bool Write::beginTransaction()
{
    mutex.lock();
    log(QStringLiteral("begin transaction"));
    QString failure;
    if (m_connections.local().executeText(QStringLiteral("BEGIN IMMEDIATE"), &failure))
        return true;
    fail(QStringLiteral("bool Write::beginTransaction()"), failure + QStringLiteral(" (begin transaction)"));
    return false;
}

bool Write::endTransaction(bool commit)
{
    Connection &connection = m_connections.local();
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
    mutex.unlock();
    return ok;
}

QString Write::renderQuery(const SqlQuery &query)
{
    QString text = query.text;
    // Longer names first, so ":id" does not eat the start of ":idx".
    QStringList names = query.values.keys();
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) {
        return a.size() > b.size();
    });
    for (const QString &name : qAsConst(names)) {
        const QVariant value = query.values.value(name);
        QString shown = value.userType() == qMetaTypeId<InsertedId>()
            ? QStringLiteral("<id of statement %1>").arg(value.value<InsertedId>().index)
            : value.toString();
        shown.replace(QLatin1Char('"'), QStringLiteral("\"\""));
        text.replace(name, QLatin1Char('"') + shown + QLatin1Char('"'));
    }
    return text;
}

} // namespace kv::scanner
