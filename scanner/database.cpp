/*
 * Implements DataBase on top of a ThreadConnections for the chosen file and the Write that
 * Write::getWrite returns for that file name. The file is the one databasePath() names, or the
 * default file when that path is empty. Reads run on the calling thread's own connection, and
 * their failures are logged to "scanner.log" with the rendered query. Writes and inserts are
 * handed to the shared writer, and the object's send signals are connected to it as well.
 */
#include "scanner/database.h"

#include <QSqlQuery>

#include "common/logwriter.h"
#include "common/settings.h"
#include "scanner/write.h"

namespace kv::scanner {

namespace {

QString chooseFile(const QString &defaultFile)
{
    const QString path = databasePath();
    return path.isEmpty() ? defaultFile : path;
}

void log(const QString &message)
{
    LogWriter::instance()->write(QStringLiteral("database"), message, QStringLiteral("scanner.log"));
}

} // namespace

DataBase::DataBase(const QString &defaultFile)
    : m_connections(chooseFile(defaultFile), [](const QString &error) {
        // The open callback may also be called with empty text, which is not logged.
        if (!error.isEmpty())
            log(QStringLiteral("error open database ") + error);
    })
{
    m_writer = Write::getWrite(m_connections.fileName());
    registerSqlQueryTypes();
    connectSendsToWriter(this, m_writer);
    // Asks for the constructing thread's connection as soon as the writer is wired up, before the
    // first select needs it.
    m_connections.local();
}

DataBase::~DataBase() = default;

QList<QVariantMap> DataBase::select(const QString &text)
{
    return select(SqlQuery(text));
}

QList<QVariantMap> DataBase::select(const SqlQuery &query, bool *ok)
{
    QList<QVariantMap> rows;
    QString failure;
    const bool done = m_connections.local().select(query, &rows, &failure);
    // `ok` tells an empty result apart from a failed select, since both return no rows.
    if (ok)
        *ok = done;
    if (!done)
        log(QStringLiteral("error select ") + failure + QStringLiteral(" in: ") + renderQuery(query));
    return rows;
}

bool DataBase::selectRows(const SqlQuery &query, const std::function<void(const QSqlQuery &)> &row)
{
    QString failure;
    QSqlQuery *statement = m_connections.local().execute(query, &failure);
    if (!statement) {
        log(QStringLiteral("error select ") + failure + QStringLiteral(" in: ") + renderQuery(query));
        return false;
    }
    // Each row reaches the callback as soon as it is read, so a failure inside `row` cannot stop
    // the loop.
    while (statement->next())
        row(*statement);
    statement->finish(); // a statement left open would hold its read lock
    return true;
}

QVariantMap DataBase::selectOne(const SqlQuery &query)
{
    const QList<QVariantMap> rows = select(query);
    // The whole result is still read: a select of three rows loads all three and keeps only the
    // first.
    return rows.isEmpty() ? QVariantMap() : rows.first();
}

QVariantMap DataBase::selectOne(const QString &text)
{
    return selectOne(SqlQuery(text));
}

bool DataBase::write(const SqlQuery &query)
{
    return m_writer->write(query);
}

bool DataBase::write(const QList<SqlQuery> &queries)
{
    return m_writer->write(queries);
}

bool DataBase::insert(const QList<SqlQuery> &queries, QVector<qint64> *ids)
{
    return m_writer->insert(queries, ids);
}

QStringList DataBase::columns(const QString &table)
{
    return m_connections.local().columns(table, QStringLiteral("limit 0"));
}

} // namespace kv::scanner
