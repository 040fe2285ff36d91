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
    return run(writeOne, { query }, nullptr);
}

bool Write::write(const QList<SqlQuery> &queries)
{
    return run(writeList, queries, nullptr);
}

bool Write::insert(const SqlQuery &query, qint64 *id)
{
    QVector<qint64> ids;
    const bool stored = run(insertOne, { query }, &ids);
    if (id)
        *id = ids.value(0);
    return stored;
}

QString Write::renderQuery(const SqlQuery &query)
{
    return kv::renderQuery(query);
}

bool Write::run(const QString &function, const QList<SqlQuery> &queries, QVector<qint64> *ids)
{
    Unit unit;
    unit.function = function;
    unit.queries = queries;
    return m_core.write(unit, ids, [this](Unit &unit) {
        return locked(unit);
    });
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
    // The file line leaves the values out: they can hold the cookies of
    // watched pages.
    QSet<QString> logged;
    for (int i = 0; i < unit.queries.size(); ++i) {
        if (unit.dropped.at(i))
            continue;
        const QString &text = unit.queries.at(i).text;
        if (!logged.contains(text)) {
            logged.insert(text);
            Log::instance()->write(
                QStringLiteral("error database write"), unit.lockError + QStringLiteral(" in: ") + text);
        }
        statementFailed(unit, i, unit.lockError);
    }
    return -1;
}

void Write::statementFailed(const Unit &unit, int index, const QString &error)
{
    const SqlQuery &query = unit.queries.at(index);
    if (unit.function == writeList) {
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
    if (step == WriteCore::Step::Commit)
        qDebug() << qUtf8Printable(unit.function) << error;
    emit this->error(unit.function, error);
}

} // namespace kv::server
