#include "server/web/write.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSet>
#include <QThread>

#include "common/log.h"

namespace kv::server {

namespace {

// Made once and never destroyed: writers live until the process ends.
WriterRegistry<Write> &registry()
{
    static auto *instance = new WriterRegistry<Write>;
    return *instance;
}

const QString writeOne = QStringLiteral("bool Write::write(SqlQuery)");
const QString writeList = QStringLiteral("bool Write::write(QList<SqlQuery>)");
const QString insertOne = QStringLiteral("bool Write::insert(SqlQuery)");
const QString storeList = QStringLiteral("Write::Result Write::store(QList<SqlQuery>)");

// The statement's text for the file log: the values stay out, since they can
// hold the cookies of watched pages.
void logFailure(const QString &error, const QString &text)
{
    Log::instance()->write(QStringLiteral("error database write"), error + QStringLiteral(" in: ") + text);
}

} // namespace

Write *Write::getWrite(const QString &name)
{
    return registry().get(name, [&name] {
        return new Write(name);
    });
}

void Write::removeWrite(const QString &name)
{
    registry().remove(name);
}

Write::Write(const QString &name)
    : m_core(
        name,
        [this](const QString &error) {
            reportOpening(error);
        },
        this)
{
    registerSqlQueryTypes();
    // Statements sent by signal are written from the main thread's event loop,
    // even when a worker thread asked for the writer first.
    if (QCoreApplication *app = QCoreApplication::instance(); app && thread() != app->thread()) {
        moveToThread(app->thread());
        m_core.connections().moveToThread(app->thread());
    }
    m_core.connections().local();
}

Write::~Write() = default;

// The first opening is logged whatever its outcome; the connections of later
// writing threads only when they fail.
void Write::reportOpening(const QString &error)
{
    const bool first = !m_openReported.exchange(true);
    if (error.isEmpty() && !first)
        return;
    Log::instance()->write(
        error.isEmpty() ? QStringLiteral("database write open") : QStringLiteral("error database write open"), error);
}

bool Write::write(const SqlQuery &query)
{
    return run(writeOne, { query }, nullptr) == Result::Stored;
}

bool Write::write(const QList<SqlQuery> &queries)
{
    return run(writeList, queries, nullptr) == Result::Stored;
}

bool Write::insert(const SqlQuery &query, qint64 *id)
{
    QVector<qint64> ids;
    const bool stored = run(insertOne, { query }, &ids) == Result::Stored;
    if (id)
        *id = ids.value(0);
    return stored;
}

Write::Result Write::store(const QList<SqlQuery> &queries, QVector<qint64> *ids)
{
    return run(storeList, queries, ids);
}

QString Write::renderQuery(const SqlQuery &query)
{
    return kv::renderQuery(query);
}

Write::Result Write::run(const QString &function, const QList<SqlQuery> &queries, QVector<qint64> *ids)
{
    Unit unit;
    unit.function = function;
    unit.queries = queries;
    bool gaveUp = false;
    const bool stored = m_core.write(unit, ids, [this, &gaveUp](Unit &unit) {
        const int pause = locked(unit);
        gaveUp = pause < 0;
        return pause;
    });
    if (stored)
        return Result::Stored;
    return gaveUp ? Result::Locked : Result::Failed;
}

// A locked database is waited for within the call; a call still locked after
// the last attempt is given up.
int Write::locked(Unit &unit)
{
    const DataBaseTimings timings = dataBaseTimings();
    if (unit.rounds < timings.serverRetryLimit) {
        ++unit.rounds;
        return timings.serverRetryInterval;
    }
    QSet<QString> logged;
    for (int i = 0; i < unit.queries.size(); ++i) {
        if (unit.dropped.at(i))
            continue;
        const QString &text = unit.queries.at(i).text;
        if (!logged.contains(text)) {
            logged.insert(text);
            logFailure(unit.lockError, text);
        }
        showFailure(unit, i, unit.lockError);
    }
    return -1;
}

void Write::statementFailed(const Unit &unit, int index, const QString &error)
{
    logFailure(error, unit.queries.at(index).text);
    showFailure(unit, index, error);
}

void Write::showFailure(const Unit &unit, int index, const QString &error)
{
    const SqlQuery &query = unit.queries.at(index);
    if (unit.function == writeList || unit.function == storeList) {
        qDebug() << qUtf8Printable(unit.function) << error;
        qDebug() << qUtf8Printable(unit.function) << query.text;
        return;
    }
    qDebug() << renderQuery(query);
    qDebug() << error;
    qDebug() << m_core.connections().local().lastError().driverText();
}

void Write::transactionFailed(const Unit &unit, WriteCore::Step step, const QString &error)
{
    logFailure(error, step == WriteCore::Step::Begin ? QStringLiteral("BEGIN IMMEDIATE") : QStringLiteral("COMMIT"));
    if (step == WriteCore::Step::Commit)
        qDebug() << qUtf8Printable(unit.function) << error;
    emit this->error(unit.function, error);
}

} // namespace kv::server
